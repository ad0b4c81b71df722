/*
 * Finds the main window in a list by its identifier; null entries are passed over, and no match
 * gives null.
 */
#include "app/main/WindowRouting.h"

namespace tandrel::WindowRouting {

ApplicationWindow* mainWindow(const std::vector<ApplicationWindow*>& windows) {
    for (ApplicationWindow* window : windows) {
        if (!window) continue;
        const auto identifier = window->identifier();
        if (identifier && *identifier == mainWindowIdentifier) return window;
    }
    return nullptr;
}

}  // namespace tandrel::WindowRouting
