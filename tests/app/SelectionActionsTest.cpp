/*
 * Covers the app list view without a widget: the shortcut actions and context menu for a selected
 * row, and the screen description a widget draws from. The view takes a row and a filter, looks at
 * engine operations, preferences and its own pending migration, and returns actions that call into
 * fakes. Drawing goes in two steps, deriving the rows from the current inputs and then describing
 * the screen for them. The last test covers the keys and comparisons that keep the list and the
 * menus from being refreshed needlessly.
 */
#include <gtest/gtest.h>

#include "app/list/AppListView.h"
#include "app/ListFakes.h"

namespace tandrel {
namespace {

using test::listRow;
using test::withUpdate;

// The view is built from members of services, so services must come first in the declaration
// order: it is then created before the view and destroyed after it.
struct SelectionActions : ::testing::Test {
    test::ListServices services;
    AppListView view{AppListView::Dependencies{services.engine, services.appState, *services.preferences,
                                               services.workspace, services.main, services.clock, services.pool}};
    AppWithUpdate row = withUpdate(listRow("Pixel"));

    // A missing set and a set without actions both come out empty. Tests that care about the
    // difference check the optional itself.
    std::set<std::string> ids(const std::optional<TandrelShortcutActions>& set) {
        std::set<std::string> out;
        if (set)
            for (const auto& [id, action] : set->actions) out.insert(id);
        return out;
    }
    // Leaves exactly one operation in the engine, replacing any from before.
    void operation(UpdateOperationState state, Uuid installation) {
        services.engine.operations = {AppListOperation{Uuid::random(), installation, state}};
    }
};

TEST_F(SelectionActions, SetFollowsTheRowsOperation) {
    // These five do not depend on the operation. The cases below differ only in whether update and
    // skip, cancel, or neither join them.
    const std::set<std::string> base = {"openSelected", "revealSelected", "copyPath", "checkSelected",
                                        "ignoreSelected"};
    auto with = [&](std::initializer_list<std::string> more) {
        auto all = base;
        all.insert(more);
        return all;
    };
    struct Case {
        std::optional<UpdateOperationState> state;
        bool otherApplication;
        std::set<std::string> expected;
    };
    // Queued and downloading work can be cancelled, so cancel takes the place of update and skip.
    // Rolling back and cancelling allow neither. Completed and failed operations count as over and
    // give the same set as no operation. In the last case the operation belongs to another
    // installation and has no effect on this row.
    const Case cases[] = {
        {std::nullopt, false, with({"updateSelected", "skipSelected"})},
        {UpdateOperationState::downloading, false, with({"cancelSelected"})},
        {UpdateOperationState::queued, false, with({"cancelSelected"})},
        {UpdateOperationState::rollingBack, false, base},
        {UpdateOperationState::cancelling, false, base},
        {UpdateOperationState::completed, false, with({"updateSelected", "skipSelected"})},
        {UpdateOperationState::failed, false, with({"updateSelected", "skipSelected"})},
        {UpdateOperationState::downloading, true, with({"updateSelected", "skipSelected"})},
    };
    for (const Case& c : cases) {
        services.engine.operations.clear();
        // A random id stands for an installation other than the row's own.
        if (c.state) operation(*c.state, c.otherApplication ? Uuid::random() : row.installation.id);
        EXPECT_EQ(ids(view.selectionShortcutActions(row, AppFilter::all)), c.expected)
            << (c.state ? rawValue(*c.state) : "none");
    }
}

TEST_F(SelectionActions, NoSetWithoutRowForOtherViewsOrWhileMigrationPends) {
    EXPECT_FALSE(view.selectionShortcutActions(std::nullopt, AppFilter::all));
    // These filters are not served by the app list's selection, so even a valid row with an update
    // yields no set.
    for (AppFilter filter : {AppFilter::recentlyUpdated, AppFilter::homebrewPackages, AppFilter::libraryCommandLine,
                             AppFilter::updatesCommandLine, AppFilter::homebrewOutdatedFormulae,
                             AppFilter::homebrewOutdatedCasks})
        EXPECT_FALSE(view.selectionShortcutActions(row, filter)) << rawValue(filter);

    AppWithUpdate migration = row;
    // The payload is text, and the value "true" changes both the menu label and what a request
    // does: the view keeps the app as pending, and the engine receives no call until it is
    // confirmed.
    migration.updateInfo->actionPayload["archMigrationRequiresConfirmation"] = "true";
    EXPECT_EQ(AppListView::updateMenuLabel(migration).first, "Switch to Native arm64 Build");
    view.requestUpdate(migration);
    ASSERT_TRUE(view.pendingMigrationApp());
    // The row asked about is not the one that waits, so the pending state withholds the shortcuts
    // of the view as a whole.
    EXPECT_FALSE(view.selectionShortcutActions(row, AppFilter::all));
    EXPECT_TRUE(services.engine.calls.empty());
    view.clearPendingMigrationApp();
    EXPECT_TRUE(view.selectionShortcutActions(row, AppFilter::all));
}

TEST_F(SelectionActions, UpdateWithoutInformationAndOutsideTheEdition) {
    AppWithUpdate flagOnly = row;
    // The update flag stays set while the candidate is gone. Updating is still offered, but there
    // is no version that could be skipped, so "skipSelected" and its menu entry are left out and
    // the check follows directly.
    flagOnly.updateInfo.reset();
    EXPECT_TRUE(ids(view.selectionShortcutActions(flagOnly, AppFilter::all)).contains("updateSelected"));
    EXPECT_FALSE(ids(view.selectionShortcutActions(flagOnly, AppFilter::all)).contains("skipSelected"));
    const auto menu = view.rowContextMenu(flagOnly);
    EXPECT_EQ(menu.front().title, "Update");
    EXPECT_EQ(menu[1].title, "Check for Update");
}

TEST_F(SelectionActions, ContextMenuItemsAndLabels) {
    const auto titles = [&](const AppWithUpdate& shown) {
        std::vector<std::string> out;
        for (const auto& item : view.rowContextMenu(shown)) out.push_back(item.isDivider() ? "-" : item.title);
        return out;
    };
    EXPECT_EQ(titles(row), (std::vector<std::string>{"Update", "Skip Version 2.0", "Check for Update", "-", "Open",
                                                     "Show in Folder", "Ignore", "Copy Install Path"}));
    AppWithUpdate store = withUpdate(listRow("Store", "appStore"));
    // The same payload that asked for a migration above does not change the label here: for an App
    // Store row the source decides first.
    store.updateInfo->actionPayload["archMigrationRequiresConfirmation"] = "true";
    EXPECT_EQ(AppListView::updateMenuLabel(store).first, "Update with Tandrel");
    // Without an update the first two entries fall away and the menu starts with the check.
    EXPECT_EQ(titles(listRow("Plain")),
              (std::vector<std::string>{"Check for Update", "-", "Open", "Show in Folder", "Ignore",
                                        "Copy Install Path"}));
    services.preferences->ignoreApp(row.installation.id, std::nullopt);
    // Index 6 is the place of "Ignore" in the full menu above: only the title changes, the
    // position stays.
    EXPECT_EQ(titles(row)[6], "Restore");
}

TEST_F(SelectionActions, OperationsReachTheEngineWorkspaceAndSettings) {
    // One set is built here and used for all the runs below, so actions that depend on later state
    // must read it when they run.
    const auto set = view.selectionShortcutActions(row, AppFilter::all);
    ASSERT_TRUE(set);
    set->run("openSelected");
    set->run("revealSelected");
    set->run("copyPath");
    EXPECT_EQ(services.workspace.calls,
              (std::vector<std::string>{"open /Applications/Pixel.app", "reveal /Applications/Pixel.app",
                                        "copy /Applications/Pixel.app"}));

    set->run("ignoreSelected");
    EXPECT_TRUE(services.preferences->settings().ignoredAppIds.contains(row.installation.id));
    set->run("ignoreSelected");  // reads the ignored set when it runs: restores and checks at once
    EXPECT_FALSE(services.preferences->settings().ignoredAppIds.contains(row.installation.id));
    // Exactly one engine call so far: ignoring made none, and the refresh came from the restore.
    EXPECT_EQ(services.engine.calls, (std::vector<std::string>{"refreshUpdate Pixel"}));

    set->run("updateSelected");
    EXPECT_EQ(services.engine.calls.back(), "performUpdate Pixel");

    // Cancel reads the operation's state when it runs.
    operation(UpdateOperationState::downloading, row.installation.id);
    const auto cancelling = view.selectionShortcutActions(row, AppFilter::all);
    // The state changes behind the set already built. In rollingBack the action does nothing,
    // although it was offered while downloading; once the state is staging the same action
    // cancels.
    services.engine.operations.front().state = UpdateOperationState::rollingBack;
    cancelling->run("cancelSelected");
    EXPECT_TRUE(services.engine.cancelled.empty());
    services.engine.operations.front().state = UpdateOperationState::staging;
    cancelling->run("cancelSelected");
    EXPECT_EQ(services.engine.cancelled.size(), 1u);
}

TEST_F(SelectionActions, ScanAndRescan) {
    // The plain scan is one call with true and leaves the follow-up to the engine. The rescan
    // forces a refresh, scans with false and starts the check itself once the scan reports its
    // end, which the fake leaves to the test.
    view.startScan();
    EXPECT_EQ(services.engine.calls, (std::vector<std::string>{"scanForApps true"}));
    services.engine.calls.clear();
    view.rescanAction();
    EXPECT_EQ(services.engine.calls, (std::vector<std::string>{"forceManualRefresh", "scanForApps false"}));
    services.engine.pendingScanDone();
    EXPECT_EQ(services.engine.calls.back(), "checkForUpdates");
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// What the list widget draws is decided by the view: content, header, search, detail column and
// the empty placeholder.
TEST(ListScreen, DecidesWhatTheWidgetDraws) {
    test::ListServices services;
    AppListView view{AppListView::Dependencies{services.engine, services.appState, *services.preferences,
                                               services.workspace, services.main, services.clock, services.pool}};
    AppWithUpdate pixel = test::withUpdate(test::listRow("Pixel"));
    AppWithUpdate quill = test::listRow("Quill");
    // Neither a candidate nor an answer, only a failure: the row belongs in the full list but not
    // among the updates.
    quill.updateInfo.reset();
    quill.checkFailure = CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "No connection.", std::nullopt};
    services.engine.rows = {pixel, quill};
    services.appState.setFilter(AppFilter::all);

    // The screen is described for rows derived beforehand. After a change of rows, filter or
    // search both steps have to be repeated, or the screen would describe the old result.
    auto rows = AppListView::deriveApps(view.currentInputs());
    auto screen = view.screen(rows);
    EXPECT_EQ(screen.content, AppListView::Content::columns);
    EXPECT_EQ(screen.rowCount, 2u);
    EXPECT_FALSE(screen.refreshStatus);
    ASSERT_EQ(screen.detail, AppListView::Screen::Detail::row);  // the first row stands selected
    // Compared with the first derived row and not with a name, so the check holds for whatever
    // sort order is in force.
    EXPECT_EQ(screen.selected->installation.name, rows.apps.front()->installation.name);

    // A search that finds nothing names itself; the detail column shows the filter's placeholder.
    services.appState.setIsSearchActive(true);
    services.appState.setSearchText("zebra");
    rows = AppListView::deriveApps(view.currentInputs());
    screen = view.screen(rows);
    EXPECT_TRUE(screen.searchShown);
    EXPECT_EQ(screen.noResultsTitle, "No Results for \u201Czebra\u201D");
    EXPECT_EQ(screen.detail, AppListView::Screen::Detail::emptyContent);

    // The updates filter with only a failed check left is not caught up; refreshing wins.
    services.appState.setSearchText("");
    services.appState.setIsSearchActive(false);
    // With only this row the updates list is empty, yet its failed check is counted, so the
    // placeholder reports 1 failure.
    services.engine.rows = {quill};
    services.appState.setFilter(AppFilter::updatesApps);
    rows = AppListView::deriveApps(view.currentInputs());
    screen = view.screen(rows);
    EXPECT_EQ(screen.content, AppListView::Content::emptyContent);
    EXPECT_EQ(screen.emptyContent, AppListView::EmptyContent::checksFailed);
    EXPECT_EQ(screen.failedChecks, 1u);
    // A copy is needed, as screen is assigned anew before the comparison.
    const std::string key = screen.emptyContentKey;
    services.engine.phase = RefreshPhase::checking;
    // The phase is not part of the derived rows, so describing the screen again is enough here.
    // The placeholder switches to refreshing, and its key changes with it, which tells a widget
    // that the content is a different one.
    screen = view.screen(rows);
    EXPECT_EQ(screen.emptyContent, AppListView::EmptyContent::updatesRefreshing);
    EXPECT_TRUE(screen.refreshStatus);
    EXPECT_NE(screen.emptyContentKey, key);
}

// The list is sectioned again for a new result or a row setting, not for a selection;
// the menus hear of the selection's shortcuts again only when the set of actions changed.
TEST(ListScreen, SectionsAgainAndRetellsShortcutsOnlyWhenSomethingChanged) {
    test::ListServices services;
    AppListView view{AppListView::Dependencies{services.engine, services.appState, *services.preferences,
                                               services.workspace, services.main, services.clock, services.pool}};
    services.engine.rows = {test::withUpdate(test::listRow("Pixel")), test::listRow("Quill")};
    services.appState.setFilter(AppFilter::all);
    // Derived once and reused, so a difference between keys can come only from the argument, the
    // selection or the settings.
    const auto rows = AppListView::deriveApps(view.currentInputs());
    const auto key = [&](bool beforeFirstResult) { return view.listSectionKey(rows, beforeFirstResult); };
    const AppListView::ListSectionKey first = key(false);
    // Whether a first result has arrived is part of the key, even for the same rows.
    EXPECT_NE(key(true), first);
    services.appState.setSelectedAppId(rows.apps.back()->installation.id);
    EXPECT_EQ(key(false), first);
    // Toggling the current value makes this a real change whatever the default is.
    services.preferences->setShowArchitectureBadge(!services.preferences->settings().showArchitectureBadge);
    EXPECT_NE(key(false), first);

    // The actions are empty functions, newly made for each set. Two sets with the ids a and b
    // still count as unchanged, so the comparison goes by ids and not by the functions.
    const auto actions = [](std::vector<std::string> ids) {
        TandrelShortcutActions set;
        for (auto& id : ids) set.actions.emplace(std::move(id), [] {});
        return std::optional<TandrelShortcutActions>(std::move(set));
    };
    EXPECT_FALSE(AppListView::shortcutActionsChanged(std::nullopt, std::nullopt));
    EXPECT_FALSE(AppListView::shortcutActionsChanged(actions({"a", "b"}), actions({"a", "b"})));
    EXPECT_TRUE(AppListView::shortcutActionsChanged(actions({"a"}), actions({"a", "b"})));
    // No set and a set without actions are different states, and a change in either direction has
    // to be told.
    EXPECT_TRUE(AppListView::shortcutActionsChanged(std::nullopt, actions({})));
    EXPECT_TRUE(AppListView::shortcutActionsChanged(actions({}), std::nullopt));
}

}  // namespace
}  // namespace tandrel
