#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/KeyboardShortcutStore.h"
#include "app/main/TandrelShortcutActions.h"
#include "base/Observable.h"
#include "model/AppWithUpdate.h"
#include "settings/AppState.h"

namespace tandrel {

class AppListEngine;
class PreferencesStore;

// What the main window reads of the Homebrew lists and the job queue (the program fills it from the
// graph's Homebrew lists, ui/homebrew/HomebrewScreens).
struct HomebrewListsState {
    std::size_t outdatedFormulae = 0;
    std::size_t outdatedCasks = 0;
    bool formulaeLoading = false;
    bool casksLoading = false;
    bool formulaeUpgradingAll = false;
    bool casksUpgradingAll = false;
    bool packagesLoading = false;
    std::size_t installedFormulae = 0;
    std::size_t installedCasks = 0;
    std::size_t jobs = 0;
    bool terminalVisible = false;
    bool operator==(const HomebrewListsState&) const = default;
};

// What the main window asks of the Homebrew lists; an empty function does nothing.
struct HomebrewListCommands {
    std::function<void()> upgradeAllFormulae;
    std::function<void()> upgradeAllCasks;
    std::function<void()> refreshFormulae;  // force
    std::function<void()> refreshCasks;     // force
    std::function<void()> loadPackages;     // force
    std::function<void()> toggleTerminal;
};

// The action sets the focused views publish for the menus: the main window's, the focused list's
// selection and the terminal panel's. Publishing none removes a set. Main thread only.
class ShortcutActionHub {
public:
    Signal<> changed;

    const std::optional<TandrelShortcutActions>& window() const { return window_; }
    const std::optional<TandrelShortcutActions>& selection() const { return selection_; }
    const std::optional<TandrelShortcutActions>& terminal() const { return terminal_; }
    void publishWindow(std::optional<TandrelShortcutActions> set);
    void publishSelection(std::optional<TandrelShortcutActions> set);
    void publishTerminal(std::optional<TandrelShortcutActions> set);

private:
    std::optional<TandrelShortcutActions> window_;
    std::optional<TandrelShortcutActions> selection_;
    std::optional<TandrelShortcutActions> terminal_;
};

// The program's own menu items: every item is a row of the shortcut table; its action is looked
// up in the published sets (window, then selection, then terminal); it is enabled only while the
// window set is published, an action resolves and no shortcut is being recorded.
namespace TandrelKeyboardCommands {

enum class Placement { editMenu, viewMenu, goMenu, sortMenu, updatesMenu, itemMenu, terminalMenu, applicationMenu };

struct Item {
    std::string id;  // empty for a separator
    std::string title;
    bool enabled = false;
    std::optional<KeyboardShortcut> shortcut;
    bool isSeparator() const { return id.empty(); }
};

struct Menu {
    Placement placement;
    std::string title;  // "Edit", "View", "Go", "Sort", "Updates", "Item", "Terminal", "Tandrel"
    std::vector<Item> items;
};

// The ids of each menu, in order ("" is a separator).
std::vector<std::pair<Placement, std::vector<std::string>>> layout();
// "focusSearch" runs the "search" action; every other id its own.
std::string actionId(std::string_view id);
// The resolved action of an item, or none.
std::function<void()> resolve(std::string_view id, const ShortcutActionHub& hub);
std::vector<Menu> build(const KeyboardShortcutStore& shortcuts, const ShortcutActionHub& hub);
// Runs the item's action when it is enabled; false when it is not.
bool run(std::string_view id, const KeyboardShortcutStore& shortcuts, const ShortcutActionHub& hub);

}  // namespace TandrelKeyboardCommands

// The main window's shortcut actions: the set it publishes while nothing covers the window.
class MainWindowShortcutContext {
public:
    struct Dependencies {
        AppState& appState;
        AppListEngine& engine;
        PreferencesStore& preferences;
        ShortcutActionHub& hub;
        std::function<HomebrewListsState()> homebrew;  // none: nothing listed
        HomebrewListCommands homebrewCommands;
        std::function<void()> toggleSidebar;
        std::function<void()> exportLogs;
    };

    explicit MainWindowShortcutContext(Dependencies dependencies);
    ~MainWindowShortcutContext();
    MainWindowShortcutContext(const MainWindowShortcutContext&) = delete;
    MainWindowShortcutContext& operator=(const MainWindowShortcutContext&) = delete;

    // Publishes nothing while blocked, else a fresh set; republished on every change of what it is
    // made from (the filter, the rows, the settings) and whenever the window calls update().
    void setBlocked(bool blocked);
    bool isBlocked() const { return blocked_; }
    void update();

    TandrelShortcutActions makeActions() const;

    // The manual refresh of the list a filter shows.
    static void startRefreshTask(AppFilter filter, AppListEngine& engine, const HomebrewListCommands& homebrew);
    // Whether the window offers a navigation filter: shown in the sidebar settings and its source on.
    static bool isFilterOffered(AppFilter filter, const PreferencesStore& preferences,
                                const std::vector<AppWithUpdate>& apps);
    // Whether the Homebrew list the filter shows is loading (no "scan" meanwhile).
    static bool isRefreshBusy(AppFilter filter, const HomebrewListsState& homebrew);
    // The rows "Update All" hands on, in list order.
    static std::vector<AppWithUpdate> updatableRows(const std::vector<AppWithUpdate>& apps);

private:
    Dependencies d_;
    bool blocked_ = false;
    std::vector<SignalSubscription> subscriptions_;
};

// The toolbar group: Refresh, Search and the "Updates" menu, derived from the state.
namespace MainWindowToolbarContent {

struct MenuEntry {
    std::string id;  // "formulae", "casks", "updateAll", "progress"; empty for the divider
    std::string title;
    std::string symbol;
    bool enabled = false;
};

struct Model {
    bool present = false;  // false: no item at all
    bool refreshEnabled = true;
    std::string searchSymbol;
    std::vector<MenuEntry> menu;
};

Model model(AppFilter filter, bool isSearchActive, const std::vector<AppWithUpdate>& apps,
            const std::set<Uuid>& ignoredAppIds, const HomebrewListsState& homebrew, bool activeOperationsEmpty);

// The Search button: toggles search; switching off clears the text, switching on asks for focus
// 0.1 s later through `afterDelay` (which runs its argument once, later, on the main thread).
void toggleSearch(AppState& appState, const std::function<void(std::function<void()>)>& afterDelay);

}  // namespace MainWindowToolbarContent

// The list column's trailing toolbar buttons: the terminal toggle and Settings.
namespace ListColumnToolbarContent {

struct TerminalToggle {
    std::string symbol;  // "terminal.fill" while the terminal shows, else "terminal"
    std::string help;    // "Hide Terminal" / "Show Terminal"
};
// Present only while Homebrew has jobs.
std::optional<TerminalToggle> terminalToggle(const HomebrewListsState& homebrew);

}  // namespace ListColumnToolbarContent

// The informative text of the "Couldn’t export logs" alert: the error's description with secrets
// and user paths redacted.
std::string exportLogsErrorText(std::string_view description);

}  // namespace tandrel
