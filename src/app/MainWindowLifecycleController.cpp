/*
 * Turns closing the main window into hiding it: the false answer refuses the close.
 */
#include "app/MainWindowLifecycleController.h"

#include "app/ApplicationWindows.h"

namespace tandrel {

bool MainWindowLifecycleController::windowShouldClose(const std::function<void()>& orderOut) {
    if (orderOut) orderOut();
    application_.setActivationPolicy(ActivationPolicy::accessory);
    return false;
}

}  // namespace tandrel
