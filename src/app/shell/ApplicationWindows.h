#pragma once

#include <optional>
#include <string>
#include <vector>

#include "settings/DisplaySettings.h"

namespace tandrel {

// One open window of the application, as the shell sees it. Main thread only.
class ApplicationWindow {
public:
    virtual ~ApplicationWindow() = default;
    // The window's identifier, or none when it has none.
    virtual std::optional<std::string> identifier() const = 0;
    virtual bool isSheet() const = 0;
    virtual bool isVisible() const = 0;
    // Shows the window (also when hidden or minimised), raises it and gives it the keyboard.
    virtual void makeKeyAndOrderFront() = 0;
};

// The running application: its windows and the few things the shell asks of it. The Qt side
// implements it; tests use a fake. Main thread only.
class ApplicationControl {
public:
    virtual ~ApplicationControl() = default;
    // The application's windows in the application's order (the order they were opened in).
    virtual std::vector<ApplicationWindow*> windows() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void activateIgnoringOtherApps() = 0;
    // The action of the application menu's Command-comma item, run when it exists; false when the
    // application menu has no such item.
    virtual bool performApplicationMenuSettingsItem() = 0;
    // Opens the Preferences window, or brings it forward when it is open.
    virtual void showSettingsWindow() = 0;
    // Opens a new main window (the reopen of a program whose main window was closed).
    virtual void openMainWindow() = 0;
    // Ends the event loop; the program then tears its object graph down and exits.
    virtual void terminate() = 0;
    // The user's Quit: ends the program as terminate does, unless the program asks first (updates
    // still running) and the user keeps it running. True when the program ends.
    virtual bool requestQuit() {
        terminate();
        return true;
    }
};

}  // namespace tandrel
