/*
 * Turns the state of the main window into what the user can invoke: menu items, shortcuts and
 * toolbar entries. MainWindowShortcutContext builds a set of functions keyed by id and publishes
 * it to the hub; the menus are then derived on demand from the hub's three sets. An action is
 * withheld by leaving its id out of the set, so the conditions in makeActions() are the enabling
 * rules. Drawing a menu and running an item each resolve the id afresh. The toolbar model applies
 * similar conditions to values passed in, so a changed rule usually has to be changed in both
 * places.
 */
#include "app/main/MainWindowCommands.h"

#include <memory>

#include "app/list/AppListEngine.h"
#include "app/list/AppListView.h"
#include "base/SensitiveTextRedaction.h"
#include "model/OtherSourceGroup.h"
#include "settings/LogExportService.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

// ---- ShortcutActionHub ----

void ShortcutActionHub::publishWindow(std::optional<TandrelShortcutActions> set) {
    window_ = std::move(set);
    // Emitted after the set is stored, so an observer that reads the hub back sees the new one.
    // Nothing is compared with the old set, so publishing the same content again also signals.
    changed.emit();
}

void ShortcutActionHub::publishSelection(std::optional<TandrelShortcutActions> set) {
    selection_ = std::move(set);
    changed.emit();
}

void ShortcutActionHub::publishTerminal(std::optional<TandrelShortcutActions> set) {
    terminal_ = std::move(set);
    changed.emit();
}

// ---- menus ----

namespace TandrelKeyboardCommands {

// Go and Sort are generated from the same tables that name the shortcuts, so a new navigation
// entry or sort option gets its item without a change here. Being in the shortcut table is not
// enough for the fixed menus: "preferences" and "releaseNotes" have rows there but no place in
// this list.
std::vector<std::pair<Placement, std::vector<std::string>>> layout() {
    std::vector<std::string> go;
    for (const NavigationEntry& entry : ShortcutDefinition::navigationEntries()) go.emplace_back(rawValue(entry.filter));
    std::vector<std::string> sort;
    for (SortOption option : kAllSortOptions) sort.push_back(ShortcutDefinition::sortId(option));
    return {
        {Placement::editMenu, {"search", "focusSearch"}},
        {Placement::viewMenu, {"sidebar", "terminal", "minimizeTerminal", "growTerminal", "shrinkTerminal"}},
        {Placement::goMenu, go},
        {Placement::sortMenu, sort},
        {Placement::updatesMenu,
         {"scan", "progress", "", "updateAll", "formulae", "casks", "", "updateSelected", "checkSelected",
          "cancelSelected", "skipSelected"}},
        {Placement::itemMenu, {"openSelected", "revealSelected", "ignoreSelected", "copyPath", "copyName"}},
        {Placement::terminalMenu, {"previousJob", "nextJob", "cancelJob", "copyLog", "autoScroll", "clearJobs"}},
        {Placement::applicationMenu, {"exportLogs"}},
    };
}

namespace {

std::string menuTitle(Placement placement) {
    switch (placement) {
        case Placement::editMenu: return "Edit";
        case Placement::viewMenu: return "View";
        case Placement::goMenu: return "Go";
        case Placement::sortMenu: return "Sort";
        case Placement::updatesMenu: return "Updates";
        case Placement::itemMenu: return "Item";
        case Placement::terminalMenu: return "Terminal";
        case Placement::applicationMenu: return "Tandrel";
    }
    // Reached only by a value that is none of the enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators points here when a placement is added.
    return {};
}

}  // namespace

// Two table rows share one action so that each can have its own chord, by default Ctrl+F and
// Ctrl+L, and be reassigned separately.
std::string actionId(std::string_view id) { return id == "focusSearch" ? "search" : std::string(id); }

std::function<void()> resolve(std::string_view id, const ShortcutActionHub& hub) {
    // The window set acts as the master switch: once it is withdrawn, selection and terminal
    // actions stop resolving too, even though their sets are still published.
    if (!hub.window()) return {};
    const std::string wanted = actionId(id);
    for (const auto* set : {&hub.window(), &hub.selection(), &hub.terminal()}) {
        if (!*set) continue;
        const auto found = (*set)->actions.find(wanted);
        // An entry holding an empty function counts as absent, and the search goes on to the next
        // set. If two sets define the same id, the earlier one wins.
        if (found != (*set)->actions.end() && found->second) return found->second;
    }
    return {};
}

std::vector<Menu> build(const KeyboardShortcutStore& shortcuts, const ShortcutActionHub& hub) {
    std::vector<Menu> menus;
    for (const auto& [placement, ids] : layout()) {
        Menu menu{placement, menuTitle(placement), {}};
        for (const std::string& id : ids) {
            if (id.empty()) {
                // A default Item has an empty id, which is what isSeparator() tests.
                menu.items.push_back({});
                continue;
            }
            const ShortcutDefinition* definition = ShortcutDefinition::lookup(id);
            Item item;
            item.id = id;
            // An id without a table row is shown as its own title instead of being dropped.
            item.title = definition ? definition->title : id;
            // Only the selection set may rename items. The label is looked up by the item's own
            // id, not by actionId(), so a label for "search" would leave "focusSearch" unchanged.
            if (hub.selection()) {
                if (const auto label = hub.selection()->labels.find(id); label != hub.selection()->labels.end()) {
                    item.title = label->second;
                }
            }
            // Set whether or not the item is enabled, so a greyed item still shows its chord;
            // configuredShortcut() gives none while a shortcut is being recorded.
            item.shortcut = shortcuts.configuredShortcut(id);
            // Keep these conditions in step with run(), which decides again when the item is
            // chosen.
            item.enabled = hub.window() && resolve(id, hub) && !shortcuts.recordingID();
            menu.items.push_back(std::move(item));
        }
        menus.push_back(std::move(menu));
    }
    return menus;
}

bool run(std::string_view id, const KeyboardShortcutStore& shortcuts, const ShortcutActionHub& hub) {
    // Tested here as well as in build(), because menus built before recording began may still show
    // the item as enabled.
    if (shortcuts.recordingID()) return false;
    // A copy of the function, not a reference into the set: the action may change state that makes
    // the window publish a new set, which would destroy the original in the middle of the call.
    const auto action = resolve(id, hub);
    if (!action) return false;
    action();
    return true;
}

}  // namespace TandrelKeyboardCommands

// ---- the main window's actions ----

MainWindowShortcutContext::MainWindowShortcutContext(Dependencies dependencies) : d_(std::move(dependencies)) {
    // The generic parameter lets one lambda serve signals with different payloads; the payload
    // itself is ignored because the whole set is rebuilt.
    const auto republish = [this](auto) { update(); };
    // Of the window's own state only the filter changes what is offered (a refresh is withheld
    // while the list the filter shows loads): a search keystroke, a selection or a sort change
    // makes no new set, so the menus are not gone through again on the way.
    subscriptions_.push_back(d_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::filter) update();
    }));
    subscriptions_.push_back(d_.engine.didChange.subscribe(republish));
    subscriptions_.push_back(d_.preferences.didChange.subscribe(republish));
    // The signals report later changes only, so the first set is published by hand. Homebrew state
    // comes from a polled function with no subscription here, so a change in it shows only at the
    // next update().
    update();
}

MainWindowShortcutContext::~MainWindowShortcutContext() {
    // Cleared before the set is withdrawn: publishing notifies observers, and a state change they
    // cause could otherwise call update() and publish a set for a window that is going away.
    subscriptions_.clear();
    d_.hub.publishWindow(std::nullopt);
}

void MainWindowShortcutContext::setBlocked(bool blocked) {
    if (blocked_ == blocked) return;
    blocked_ = blocked;
    update();
}

void MainWindowShortcutContext::update() {
    // Changes that arrive while blocked publish none again; nothing is queued, since unblocking
    // builds the set from the state of that moment. The optional is spelled out because the two
    // branches would otherwise have no common type.
    d_.hub.publishWindow(blocked_ ? std::nullopt : std::optional<TandrelShortcutActions>(makeActions()));
}

std::vector<AppWithUpdate> MainWindowShortcutContext::updatableRows(const std::vector<AppWithUpdate>& apps) {
    std::vector<AppWithUpdate> rows;
    for (const AppWithUpdate& row : apps) {
        // The same test decides whether "updateAll" is offered, so at that moment the list has at
        // least one row.
        if (AppListView::hasUpdate(row)) rows.push_back(row);
    }
    return rows;
}

bool MainWindowShortcutContext::isFilterOffered(AppFilter filter, const PreferencesStore& preferences,
                                                const std::vector<AppWithUpdate>& apps) {
    const Settings& settings = preferences.settings();
    // The sidebar setting comes first and applies to every filter; the switch below can only
    // narrow the answer further.
    if (!settings.sidebarVisibleFilters.contains(std::string(rawValue(filter)))) return false;
    switch (filter) {
        case AppFilter::appStore: return settings.enableAppStore;
        case AppFilter::sparkle: return settings.enableSparkle;
        case AppFilter::homebrew: return settings.enableHomebrew;
        case AppFilter::homebrewAdoptable:
            // Homebrew being on is not enough: with no adoptable row the filter would lead to an
            // empty list, so it is not offered.
            return settings.enableHomebrew && std::ranges::any_of(apps, [](const AppWithUpdate& row) {
                       return isAdoptableViaHomebrew(row.installation);
                   });
        case AppFilter::github: return settings.enableGitHub;
        default: return true;
    }
}

// The cases pair with those of startRefreshTask(): each reads the loading flags of the lists that
// refresh would reload. "updatesCommandLine" reloads two lists, so either one still loading makes
// it busy. Filters served by the engine are never busy, as their refresh takes over running work.
bool MainWindowShortcutContext::isRefreshBusy(AppFilter filter, const HomebrewListsState& homebrew) {
    switch (filter) {
        case AppFilter::homebrewOutdatedCasks: return homebrew.casksLoading;
        case AppFilter::homebrewOutdatedFormulae: return homebrew.formulaeLoading;
        case AppFilter::homebrewPackages:
        case AppFilter::libraryCommandLine: return homebrew.packagesLoading;
        case AppFilter::updatesCommandLine: return homebrew.formulaeLoading || homebrew.casksLoading;
        default: return false;
    }
}

void MainWindowShortcutContext::startRefreshTask(AppFilter filter, AppListEngine& engine,
                                                 const HomebrewListCommands& homebrew) {
    const auto call = [](const std::function<void()>& f) {
        // Calling an empty std::function would throw std::bad_function_call.
        if (f) f();
    };
    switch (filter) {
        case AppFilter::homebrewOutdatedCasks: call(homebrew.refreshCasks); return;
        case AppFilter::homebrewOutdatedFormulae: call(homebrew.refreshFormulae); return;
        case AppFilter::homebrewPackages:
        case AppFilter::libraryCommandLine: call(homebrew.loadPackages); return;
        case AppFilter::updatesCommandLine:
            call(homebrew.refreshFormulae);
            call(homebrew.refreshCasks);
            return;
        default: break;
    }
    // The manual refresh takes over from engine work in progress: scan without the automatic
    // follow-up check, then check.
    engine.forceManualRefresh();
    // The callback holds a reference, so the engine must outlive the scan it starts.
    engine.scanForApps(false, [&engine] { engine.checkForUpdates(); });
}

// Which ids are present is settled now, while the functions read the state when they run. They
// refer to the app state and the engine, which must therefore outlive the published set and the
// copies resolve() hands out.
TandrelShortcutActions MainWindowShortcutContext::makeActions() const {
    TandrelShortcutActions set;
    // Without a provider all counts are zero, which leaves out the Homebrew upgrade and terminal
    // actions.
    const HomebrewListsState homebrew = d_.homebrew ? d_.homebrew() : HomebrewListsState{};
    AppState& appState = d_.appState;
    AppListEngine& engine = d_.engine;
    auto& actions = set.actions;

    actions["sidebar"] = [toggle = d_.toggleSidebar] {
        if (toggle) toggle();
    };
    actions["search"] = [&appState] {
        appState.setIsSearchActive(true);
        appState.setSearchFieldShouldFocus(true);
        // The tick differs on each call, so a repeated Find is a visible change even when both
        // flags are already true.
        appState.setFocusSearchTick(appState.focusSearchTick() + 1);
    };
    actions["progress"] = [&appState] { appState.setShowUpdateProgress(true); };
    actions["exportLogs"] = [exportLogs = d_.exportLogs] {
        if (exportLogs) exportLogs();
    };
    if (!isRefreshBusy(appState.filter(), homebrew)) {
        actions["scan"] = [&appState, &engine, commands = d_.homebrewCommands] {
            startRefreshTask(appState.filter(), engine, commands);
        };
    }
    if (std::ranges::any_of(engine.apps(), &AppListView::hasUpdate)) {
        // The rows are collected when the action runs.
        actions["updateAll"] = [&engine] { engine.updateAll(updatableRows(engine.apps())); };
    }
    // With 3 outdated formulae and no upgrade running the action is offered; once
    // formulaeUpgradingAll is set, the next update() drops it, so a second upgrade of everything
    // is not started from the menu.
    if (homebrew.outdatedFormulae > 0 && !homebrew.formulaeUpgradingAll && d_.homebrewCommands.upgradeAllFormulae) {
        actions["formulae"] = d_.homebrewCommands.upgradeAllFormulae;
    }
    if (homebrew.outdatedCasks > 0 && !homebrew.casksUpgradingAll && d_.homebrewCommands.upgradeAllCasks) {
        actions["casks"] = d_.homebrewCommands.upgradeAllCasks;
    }
    if (homebrew.jobs > 0 && d_.homebrewCommands.toggleTerminal) actions["terminal"] = d_.homebrewCommands.toggleTerminal;
    for (SortOption option : kAllSortOptions) {
        actions[ShortcutDefinition::sortId(option)] = [&appState, option] { appState.setSortOption(option); };
    }
    for (const NavigationEntry& entry : ShortcutDefinition::navigationEntries()) {
        if (!isFilterOffered(entry.filter, d_.preferences, engine.apps())) continue;
        // The key must equal the raw value used by layout() and the shortcut table; with any other
        // spelling the Go item would stay disabled.
        actions[std::string(rawValue(entry.filter))] = [&appState, filter = entry.filter] { appState.setFilter(filter); };
    }
    return set;
}

// ---- toolbar ----

namespace ListColumnToolbarContent {

std::optional<TerminalToggle> terminalToggle(const HomebrewListsState& homebrew) {
    // Having no jobs outweighs terminalVisible, the same rule that withholds the "terminal"
    // action.
    if (homebrew.jobs == 0) return std::nullopt;
    if (homebrew.terminalVisible) return TerminalToggle{"terminal.fill", "Hide Terminal"};
    return TerminalToggle{"terminal", "Show Terminal"};
}

}  // namespace ListColumnToolbarContent

namespace MainWindowToolbarContent {

Model model(AppFilter filter, bool isSearchActive, const std::vector<AppWithUpdate>& apps,
            const std::set<Uuid>& ignoredAppIds, const HomebrewListsState& homebrew, bool activeOperationsEmpty) {
    Model result;
    const bool anyUpdatable = std::ranges::any_of(apps, &AppListView::hasUpdate);
    switch (filter) {
        case AppFilter::homebrewOutdatedCasks: result.present = homebrew.outdatedCasks > 0; break;
        case AppFilter::homebrewOutdatedFormulae: result.present = homebrew.outdatedFormulae > 0; break;
        case AppFilter::updatesCommandLine:
            result.present = homebrew.outdatedFormulae > 0 || homebrew.outdatedCasks > 0;
            break;
        case AppFilter::updatesApps:
            // Stricter than anyUpdatable: if the only row with an update is ignored, the group is
            // absent under this filter, while under "upToDate" it is present with "Update All"
            // enabled.
            result.present = std::ranges::any_of(apps, [&](const AppWithUpdate& row) {
                return AppListView::hasUpdate(row) && !row.isCellarApp && !ignoredAppIds.contains(row.installation.id);
            });
            break;
        default: result.present = true; break;
    }
    result.refreshEnabled = !MainWindowShortcutContext::isRefreshBusy(filter, homebrew);
    result.searchSymbol = isSearchActive ? "magnifyingglass.circle.fill" : "magnifyingglass";
    // The ids are those of the shortcut table. The menu is filled in even when present is false,
    // so callers have to look at present first.
    const MenuEntry formulae{"formulae", "Upgrade All Formulae", "arrow.up.circle.fill",
                             homebrew.outdatedFormulae > 0 && !homebrew.formulaeUpgradingAll};
    const MenuEntry casks{"casks", "Upgrade All Casks", "arrow.up.circle.fill",
                          homebrew.outdatedCasks > 0 && !homebrew.casksUpgradingAll};
    switch (filter) {
        case AppFilter::updatesCommandLine: result.menu = {formulae, casks}; break;
        case AppFilter::homebrewOutdatedFormulae: result.menu = {formulae}; break;
        case AppFilter::homebrewOutdatedCasks: result.menu = {casks}; break;
        default: result.menu = {{"updateAll", "Update All", "square.and.arrow.down", anyUpdatable}}; break;
    }
    result.menu.push_back({});
    result.menu.push_back({"progress", "View Update Progress", "list.bullet", !activeOperationsEmpty});
    return result;
}

void toggleSearch(AppState& appState, const std::function<void(std::function<void()>)>& afterDelay) {
    appState.setIsSearchActive(!appState.isSearchActive());
    // Read after the switch, so this is the new state: false means search was just closed.
    if (!appState.isSearchActive()) {
        appState.setSearchText("");
    } else if (afterDelay) {
        // The reference is used after this function has returned, so the app state must outlive
        // the delay.
        afterDelay([&appState] { appState.setSearchFieldShouldFocus(true); });
    }
}

}  // namespace MainWindowToolbarContent

std::string exportLogsErrorText(std::string_view description) {
    // The path rule also covers the Linux home folders, so the alert names no user folder.
    return LogExportService::redactUserPaths(redactSensitiveText(description));
}

}  // namespace tandrel
