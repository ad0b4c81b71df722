#pragma once

#include <functional>

namespace tandrel {

class ApplicationControl;

// What closing the main window does. Where the program has its item in the system tray, the
// close is a hide: the window leaves the screen with its state kept, and the program goes on
// running from the tray item (accessory activation policy) until the tray item or a second launch
// shows the window again. Where no tray shows the item (many Linux desktops have none), nothing
// would bring the window back, so closing it quits the program as its Quit command does.
// Main thread only.
class MainWindowLifecycleController {
public:
    // `trayShown` answers whether the tray item is on screen now (none: it is); `quit` is the
    // user's Quit and answers whether the program ends (it may ask first and be kept running).
    MainWindowLifecycleController(ApplicationControl& application, std::function<bool()> trayShown = {},
                                  std::function<bool()> quit = {})
        : application_(application), trayShown_(std::move(trayShown)), quit_(std::move(quit)) {}

    // The window asks to close: with the tray item shown, `orderOut` hides it (it is not destroyed)
    // and the answer is false (the window is not closed); without one the program quits and the
    // answer is true, unless the user kept it running: then the window stays as it is (false).
    bool windowShouldClose(const std::function<void()>& orderOut);

private:
    ApplicationControl& application_;
    std::function<bool()> trayShown_;
    std::function<bool()> quit_;
};

}  // namespace tandrel
