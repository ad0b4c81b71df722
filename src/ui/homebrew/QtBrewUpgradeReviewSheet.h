#pragma once

#include "app/homebrew/BrewUpgradeReviewPresenting.h"

namespace tandrel {

// The review of a Homebrew upgrade batch as a window-modal warning box on the key (or main)
// window: "Review selected upgrades", the count, the verdicts in a scrolling read-only text,
// "Cancel" (the default button, Return) and the confirm button.
class QtBrewUpgradeReviewSheet final : public BrewUpgradeReviewPresenting {
public:
    void presentReview(const BrewUpgradeReviewText& review, std::function<void(bool)> answer) override;
};

}  // namespace tandrel
