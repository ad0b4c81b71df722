#include "app/main/MainWindowLifecycleController.h"

#include "app/shell/ApplicationWindows.h"

namespace tandrel {

bool MainWindowLifecycleController::windowShouldClose(const std::function<void()>& orderOut) {
    if (orderOut) orderOut();
    application_.setActivationPolicy(ActivationPolicy::accessory);
    return false;
}

}  // namespace tandrel
