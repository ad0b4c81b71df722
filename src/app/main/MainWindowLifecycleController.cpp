/*
 * Answers a close request: quits only if both callbacks are set and no tray item shows, and
 * otherwise hides the window.
 */
#include "app/main/MainWindowLifecycleController.h"

#include "app/shell/ApplicationWindows.h"

namespace tandrel {

bool MainWindowLifecycleController::windowShouldClose(const std::function<void()>& orderOut) {
    if (trayShown_ && !trayShown_() && quit_) return quit_();
    if (orderOut) orderOut();
    application_.setActivationPolicy(ActivationPolicy::accessory);
    return false;
}

}  // namespace tandrel
