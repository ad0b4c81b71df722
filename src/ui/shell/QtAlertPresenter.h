#pragma once

#include "app/AppDelegate.h"

namespace tandrel {

// Alerts as message boxes opened without a nested event loop; the answer arrives when the user
// closes the box.
class QtAlertPresenter final : public AlertPresenting {
public:
    void present(const AlertRequest& alert, std::function<void(int button)> answered) override;
};

}  // namespace tandrel
