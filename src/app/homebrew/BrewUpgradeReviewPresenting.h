#pragma once

#include <functional>

#include "homebrew/HomebrewUpgradePreflight.h"

namespace tandrel {

// Shows the review of one upgrade batch on the main window ("Review selected upgrades", the
// batch's verdicts, "Cancel" and the confirm button). Main thread; `answer` is called once, later:
// true only for the confirm button. When the review cannot be shown (no window, another sheet on
// it) the answer is false.
class BrewUpgradeReviewPresenting {
public:
    virtual ~BrewUpgradeReviewPresenting() = default;
    virtual void presentReview(const BrewUpgradeReviewText& review, std::function<void(bool)> answer) = 0;
};

}  // namespace tandrel
