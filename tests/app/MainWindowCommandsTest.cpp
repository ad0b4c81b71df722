/*
 * Runs the window's menu commands, shortcut context and toolbar model against fake services. The
 * context reads app state, engine rows, preferences and the Homebrew state, and publishes a set of
 * named actions to the hub. The menu builder joins that set with the selection's set and the
 * stored shortcuts to decide titles, enablement and key combinations. Running a command goes back
 * through the hub into callbacks whose calls are recorded. The toolbar, search toggle and export
 * error tests call free functions and need no context.
 */
#include "app/main/MainWindowCommands.h"

#include <gtest/gtest.h>

#include "ListFakes.h"
#include "app/main/KeyboardShortcutStore.h"

namespace tandrel {
namespace {

using namespace EventModifiers;
using test::allFilterIds;
using test::listRow;
using test::withUpdate;

// The callbacks handed to the context capture this frame and touch homebrew and calls. The context
// is therefore declared last: members are destroyed in reverse order, so it goes before the state
// its callbacks reach. The same order lets shortcuts be built from services.defaults.
struct Frame {
    test::ListServices services;
    KeyboardShortcutStore shortcuts{services.defaults};
    ShortcutActionHub hub;
    HomebrewListsState homebrew;
    std::vector<std::string> calls;
    std::unique_ptr<MainWindowShortcutContext> context;

    Frame() {
        // Every navigation filter starts out visible, so a test that expects one to be missing
        // must hide it or switch off its source itself.
        services.preferences->setSidebarVisibleFilters(allFilterIds());
        // The Homebrew state is passed as a function returning a copy, so the context sees the
        // values of the moment it asks. Writing to the homebrew field afterwards notifies nobody;
        // a test must follow it with update() or with a change the context listens to.
        MainWindowShortcutContext::Dependencies d{services.appState, services.engine, *services.preferences, hub,
                                                  [this] { return homebrew; }, {}, [this] { calls.push_back("sidebar"); },
                                                  [this] { calls.push_back("exportLogs"); }};
        // Each Homebrew callback only appends its own name, which lets a test check both which
        // commands ran and in what order.
        d.homebrewCommands.upgradeAllFormulae = [this] { calls.push_back("upgradeAllFormulae"); };
        d.homebrewCommands.upgradeAllCasks = [this] { calls.push_back("upgradeAllCasks"); };
        d.homebrewCommands.refreshFormulae = [this] { calls.push_back("refreshFormulae"); };
        d.homebrewCommands.refreshCasks = [this] { calls.push_back("refreshCasks"); };
        d.homebrewCommands.loadPackages = [this] { calls.push_back("loadPackages"); };
        d.homebrewCommands.toggleTerminal = [this] { calls.push_back("toggleTerminal"); };
        context = std::make_unique<MainWindowShortcutContext>(std::move(d));
    }

    // Builds all menus anew on each call, so the result shows the hub and the store as they are
    // now. The returned reference points into the static vector and lasts only until the next
    // call, which replaces its contents; read a field at once and do not keep two items. An
    // unknown id throws, so a misspelt one fails the test instead of passing a check for a
    // disabled item.
    const TandrelKeyboardCommands::Item& item(const std::string& id) {
        static std::vector<TandrelKeyboardCommands::Menu> menus;
        menus = TandrelKeyboardCommands::build(shortcuts, hub);
        for (const auto& menu : menus) {
            for (const auto& entry : menu.items) {
                if (entry.id == id) return entry;
            }
        }
        throw std::runtime_error("no item " + id);
    }
};

TEST(MenuCommands, LayoutHoldsFortySixItemsInTheirMenus) {
    Frame f;
    const auto menus = TandrelKeyboardCommands::build(f.shortcuts, f.hub);
    std::vector<std::string> titles;
    std::size_t items = 0;
    for (const auto& menu : menus) {
        titles.push_back(menu.title);
        // Separators add 0, so the total of 46 counts real commands only, whereas the sizes
        // checked below are those of the raw entry lists.
        for (const auto& item : menu.items) items += item.isSeparator() ? 0 : 1;
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Edit", "View", "Go", "Sort", "Updates", "Item", "Terminal", "Tandrel"}));
    EXPECT_EQ(items, 46u);
    EXPECT_EQ(menus[2].items.size(), 13u);
    EXPECT_EQ(menus[2].items.back().title, "Other");
    EXPECT_EQ(menus[4].items[2].isSeparator(), true);
}

TEST(MenuCommands, EnablementFollowsThePublishedSetsAndTheRecording) {
    Frame f;
    f.context.reset();  // the hub holds only what the test publishes
    int windowScans = 0, selectionScans = 0, opens = 0;
    TandrelShortcutActions selection;
    selection.actions["openSelected"] = [&] { ++opens; };
    selection.actions["scan"] = [&] { ++selectionScans; };
    // A label can come with the selection set apart from the action of the same id; the title
    // check below depends on the label alone.
    selection.labels["updateSelected"] = "Upgrade Selected Packages";
    selection.actions["updateSelected"] = [] {};

    // A selection set without the window set enables nothing.
    f.hub.publishSelection(selection);
    EXPECT_FALSE(f.item("openSelected").enabled);
    // The label is already in use although the item cannot run yet: titles follow the selection
    // set by itself, enablement needs the window set too.
    EXPECT_EQ(f.item("updateSelected").title, "Upgrade Selected Packages");

    TandrelShortcutActions window;
    // Both sets now carry "scan", each with its own counter, so the run further down shows which
    // of the two is chosen.
    window.actions["scan"] = [&] { ++windowScans; };
    window.actions["search"] = [] {};
    f.hub.publishWindow(window);
    EXPECT_TRUE(f.item("openSelected").enabled);
    EXPECT_TRUE(f.item("scan").enabled);
    EXPECT_EQ(f.item("scan").shortcut, (KeyboardShortcut{"r", command}));
    // Neither set has this id, so it stays disabled even with both published.
    EXPECT_FALSE(f.item("copyName").enabled);
    EXPECT_TRUE(f.item("focusSearch").enabled);  // runs the "search" action
    EXPECT_EQ(f.item("focusSearch").shortcut, (KeyboardShortcut{"l", command}));
    EXPECT_TRUE(TandrelKeyboardCommands::run("scan", f.shortcuts, f.hub));
    EXPECT_EQ(windowScans, 1);  // the window's action wins
    EXPECT_EQ(selectionScans, 0);

    // While a shortcut is being recorded, every item loses its enablement and its key combination,
    // including items unrelated to the recorded id. A pressed combination then cannot start a
    // command by way of the menus, and run() refuses as well.
    f.shortcuts.setRecordingID("updateAll");
    for (const auto& menu : TandrelKeyboardCommands::build(f.shortcuts, f.hub)) {
        for (const auto& item : menu.items) {
            EXPECT_FALSE(item.enabled) << item.id;
            EXPECT_EQ(item.shortcut, std::nullopt) << item.id;
        }
    }
    EXPECT_FALSE(TandrelKeyboardCommands::run("scan", f.shortcuts, f.hub));
    // Ending the recording is enough to bring the items back; neither set has to be published
    // again.
    f.shortcuts.endRecording("updateAll");
    EXPECT_TRUE(f.item("scan").enabled);

    // Publishing no selection drops its labels too, and the item returns to its default title.
    f.hub.publishSelection(std::nullopt);
    EXPECT_EQ(f.item("updateSelected").title, "Update Selected Items");
}

TEST(MainWindowShortcutContext, PublishesWhatMakesSenseNow) {
    Frame f;
    auto& engine = f.services.engine;
    // Asks the hub afresh on each call and so sees the latest published set. It is also false when
    // no set is published at all, which is why the blocked case at the end checks the optional
    // itself.
    const auto has = [&](const std::string& id) { return f.hub.window() && f.hub.window()->has(id); };

    for (const char* id : {"sidebar", "search", "progress", "exportLogs", "scan", "sort.name", "sort.architecture",
                           "updates_apps", "app_store"}) {
        EXPECT_TRUE(has(id)) << id;
    }
    // With no rows and an untouched Homebrew state these have nothing to act on or show.
    // "formulae" and "terminal" turn up further down, once the state holds two outdated formulae
    // and one job.
    for (const char* id : {"updateAll", "formulae", "casks", "terminal", "homebrew_adoptable"}) {
        EXPECT_FALSE(has(id)) << id;
    }

    // "updateAll": only rows with an update count; a row without information but with the flag does.
    const AppWithUpdate outside = listRow("Current");
    // Setting rows is enough for the context to publish again; unlike the Homebrew state, the
    // engine needs no update() call here.
    engine.setRows({outside});
    EXPECT_FALSE(has("updateAll"));
    AppWithUpdate unanswered = listRow("Unanswered");
    unanswered.updateInfo.reset();
    unanswered.baseIsUpdateAvailable = true;
    engine.setRows({outside, unanswered});
    ASSERT_TRUE(has("updateAll"));
    f.hub.window()->run("updateAll");
    ASSERT_EQ(engine.updateAllCalls.size(), 1u);
    // Only the row that counts is handed over. With one current row and one flagged row in the
    // engine, the call carries a single name, so the action filters the rows and does not pass the
    // whole list.
    EXPECT_EQ(test::names(engine.updateAllCalls[0]), std::vector<std::string>{"Unanswered"});

    // The navigation filters follow the sidebar settings and the source switches.
    f.services.preferences->setEnableAppStore(false);
    // The filter is still visible in the sidebar settings at this point; switching off its source
    // alone withdraws the action.
    EXPECT_FALSE(has("app_store"));
    auto visible = allFilterIds();
    visible.erase("github");
    f.services.preferences->setSidebarVisibleFilters(visible);
    EXPECT_FALSE(has("github"));

    // "scan" is withheld while the Homebrew list the filter shows loads.
    f.homebrew.casksLoading = true;
    f.services.appState.setFilter(AppFilter::updatesCommandLine);
    EXPECT_FALSE(has("scan"));
    f.homebrew.casksLoading = false;
    f.homebrew.outdatedFormulae = 2;
    // Three plain field writes changed the state since the last publish, so the explicit update()
    // below is needed for "scan" to return and for "formulae" and "terminal" to appear.
    f.homebrew.jobs = 1;
    f.context->update();
    ASSERT_TRUE(has("scan"));
    EXPECT_TRUE(has("formulae"));
    EXPECT_TRUE(has("terminal"));
    f.hub.window()->run("scan");
    // Under this filter the scan is a Homebrew matter: formulae first, then casks. The next check
    // makes sure no engine scan was started beside them.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"refreshFormulae", "refreshCasks"}));
    EXPECT_TRUE(engine.calls.empty() || engine.calls.back() == "updateAll");

    // Any other filter: force, scan without the automatic check, then check.
    f.services.appState.setFilter(AppFilter::upToDate);
    engine.calls.clear();
    f.hub.window()->run("scan");
    // The fake engine keeps the completion instead of calling it. Calling it by hand shows that
    // the update check is started by the end of the scan and not right after its start.
    ASSERT_TRUE(engine.pendingScanDone);
    engine.pendingScanDone();
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"forceManualRefresh", "scanForApps false", "checkForUpdates"}));

    // "search" always raises the focus tick; sort stores the option.
    f.hub.window()->run("search");
    f.hub.window()->run("search");
    // Two runs give 2, although search was already active at the second one. A counter registers a
    // repeated request where a flag that is already set would show no change.
    EXPECT_EQ(f.services.appState.focusSearchTick(), 2);
    EXPECT_TRUE(f.services.appState.isSearchActive());
    f.hub.window()->run("sort.last_updated");
    EXPECT_EQ(f.services.defaults.stringForKey("sortOption"), "last_updated");

    // A search keystroke, a selection or a sort change offers nothing new: no set is published.
    int published = 0;
    const auto counted = f.hub.changed.subscribe([&] { ++published; });
    // All three are real changes, the sort option going from last_updated to status, for example.
    // They alter which rows are shown or their order, not which commands are available, so
    // publishing would only rebuild equal menus.
    f.services.appState.setSearchText("a");
    f.services.appState.setSelectedAppId(Uuid::random());
    f.services.appState.setSortOption(SortOption::status);
    EXPECT_EQ(published, 0);

    // Blocked: no set at all.
    f.context->setBlocked(true);
    EXPECT_FALSE(f.hub.window().has_value());
    f.context->setBlocked(false);
    EXPECT_TRUE(has("scan"));
}

TEST(MainWindowToolbarContent, GroupsAndEnablementPerFilter) {
    using MainWindowToolbarContent::model;
    // The id is fixed here so that the ignored set passed to the model can name this very row.
    const Uuid ignoredId = Uuid::random();
    AppWithUpdate ignored = withUpdate(listRow("Ignored"));
    ignored.installation.id = ignoredId;
    AppWithUpdate cellar = withUpdate(listRow("Cellar"));
    cellar.isCellarApp = true;
    const std::vector<AppWithUpdate> onlyIgnoredOrCellar = {ignored, cellar};
    HomebrewListsState brew;

    // Writes each entry as its id followed by + or - for enabled or disabled. A separator has an
    // empty id and is not enabled, so it reads as a lone "-".
    const auto ids = [](const MainWindowToolbarContent::Model& m) {
        std::vector<std::string> out;
        for (const auto& entry : m.menu) out.push_back(entry.id + (entry.enabled ? "+" : "-"));
        return out;
    };

    struct Case {
        std::string name;
        AppFilter filter;
        std::vector<AppWithUpdate> apps;
        HomebrewListsState brew;
        bool present;
        std::vector<std::string> menu;
    };
    HomebrewListsState formulaeOnly;
    formulaeOnly.outdatedFormulae = 1;
    // The first and last cases use the same two rows. The updatesApps filter counts neither the
    // ignored nor the cellar one, so its toolbar is absent; the libraryApps filter always had its
    // toolbar in these cases and still offers Update All for them.
    const std::vector<Case> cases = {
        {"updatesApps with only ignored or cellar updates", AppFilter::updatesApps, onlyIgnoredOrCellar, brew, false, {}},
        {"updatesApps with an update", AppFilter::updatesApps, {withUpdate(listRow("A"))}, brew, true,
         {"updateAll+", "-", "progress-"}},
        {"updatesCommandLine, both lists empty", AppFilter::updatesCommandLine, {}, brew, false, {}},
        {"updatesCommandLine, formulae only", AppFilter::updatesCommandLine, {}, formulaeOnly, true,
         {"formulae+", "casks-", "-", "progress-"}},
        {"all with no rows", AppFilter::all, {}, brew, true, {"updateAll-", "-", "progress-"}},
        {"ignored and cellar updates still enable Update All", AppFilter::libraryApps, onlyIgnoredOrCellar, brew, true,
         {"updateAll+", "-", "progress-"}},
    };
    for (const Case& c : cases) {
        const auto m = model(c.filter, false, c.apps, {ignoredId}, c.brew, true);
        EXPECT_EQ(m.present, c.present) << c.name;
        // Cases with an absent toolbar state no expected menu, so only present ones are compared.
        if (c.present) {
            EXPECT_EQ(ids(m), c.menu) << c.name;
        }
    }

    HomebrewListsState loading;
    loading.packagesLoading = true;
    // Loading packages blocks the refresh only for the filter that shows those packages;
    // libraryApps keeps its refresh with the same state.
    EXPECT_FALSE(model(AppFilter::libraryCommandLine, false, {}, {}, loading, true).refreshEnabled);
    EXPECT_TRUE(model(AppFilter::libraryApps, false, {}, {}, loading, true).refreshEnabled);
    // The last argument decides the progress entry: true disabled it in every case above, false
    // enables it.
    EXPECT_TRUE(model(AppFilter::all, false, {}, {}, brew, false).menu.back().enabled);
    EXPECT_EQ(model(AppFilter::all, true, {}, {}, brew, true).searchSymbol, "magnifyingglass.circle.fill");
}

TEST(MainWindowToolbarContent, SearchToggleClearsTextAndAsksForFocusLater) {
    test::ListServices s;
    std::vector<std::function<void()>> later;
    // Stores the delayed block instead of running it, so the state between opening the search and
    // focusing its field can be checked.
    const auto afterDelay = [&](std::function<void()> block) { later.push_back(std::move(block)); };
    s.appState.setSearchText("kept");
    MainWindowToolbarContent::toggleSearch(s.appState, afterDelay);
    EXPECT_TRUE(s.appState.isSearchActive());
    EXPECT_EQ(s.appState.searchText(), "kept");
    EXPECT_FALSE(s.appState.searchFieldShouldFocus());
    ASSERT_EQ(later.size(), 1u);
    later[0]();
    EXPECT_TRUE(s.appState.searchFieldShouldFocus());
    // The second toggle closes the search, and only closing clears the text; opening kept "kept"
    // above.
    MainWindowToolbarContent::toggleSearch(s.appState, afterDelay);
    EXPECT_FALSE(s.appState.isSearchActive());
    EXPECT_EQ(s.appState.searchText(), "");
}

TEST(ExportLogs, ErrorTextHidesUserPaths) {
    // The whole path goes, file name included, up to the comma or semicolon that ends it. The
    // delimiter and the reason after it stay readable, and both home directory roots are covered.
    EXPECT_EQ(exportLogsErrorText("cannot write /home/alice/x.log, disk full"), "cannot write [redacted path], disk full");
    EXPECT_EQ(exportLogsErrorText("cannot write /Users/alice/x.log; retry"), "cannot write [redacted path]; retry");
}

}  // namespace
}  // namespace tandrel
