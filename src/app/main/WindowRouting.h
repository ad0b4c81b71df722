#pragma once

#include <string_view>
#include <vector>

#include "app/shell/ApplicationWindows.h"

namespace tandrel {

// Names the main window and finds it among the application's windows.
namespace WindowRouting {

inline constexpr std::string_view mainWindowIdentifier = "tandrel.mainWindow";
inline constexpr std::string_view preferencesWindowIdentifier = "preferences";

// The first window whose identifier is exactly "tandrel.mainWindow" (letter case counts); windows
// without an identifier are skipped. Visibility, minimisation and key status are not looked at.
ApplicationWindow* mainWindow(const std::vector<ApplicationWindow*>& windows);

}  // namespace WindowRouting

}  // namespace tandrel
