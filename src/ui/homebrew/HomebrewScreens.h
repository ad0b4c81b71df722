#pragma once

#include <vector>

#include "app/main/MainWindowCommands.h"
#include "base/Observable.h"

class QDialog;
class QWidget;

namespace tandrel {

class AppState;
class AppWorkspace;
class MainWindow;
class TandrelApp;

// The Homebrew lists as the toolbar, sidebar and menus read them, and their commands.
HomebrewListsState homebrewListsState(const TandrelApp& app);
HomebrewListCommands homebrewListCommands(TandrelApp& app);
// Puts the Homebrew screens into the main window: the outdated lists, the combined view and the
// installed packages for their sidebar rows, the terminal panel along the bottom and the
// selection guide's sheet; the window follows the lists and the jobs (while the returned
// subscriptions live).
std::vector<SignalSubscription> installHomebrewScreens(MainWindow& window, TandrelApp& app, AppState& appState,
                                                       AppWorkspace& workspace);
// Opens the first-use selection guide as a sheet of `parent`; closing it clears the app state's
// flag.
QDialog* showHomebrewSelectionGuide(QWidget* parent, AppState& appState);

}  // namespace tandrel
