#pragma once

#include <functional>

namespace tandrel {

class ApplicationControl;

// Turns a close of the main window into a hide: the window leaves the screen with its state kept,
// and the program goes on running from its tray item (accessory activation policy) until the tray
// item or a second launch shows the window again. Main thread only.
class MainWindowLifecycleController {
public:
    explicit MainWindowLifecycleController(ApplicationControl& application) : application_(application) {}

    // The window asks to close: `orderOut` hides it (it is not destroyed). Returns false: the window
    // is not closed.
    bool windowShouldClose(const std::function<void()>& orderOut);

private:
    ApplicationControl& application_;
};

}  // namespace tandrel
