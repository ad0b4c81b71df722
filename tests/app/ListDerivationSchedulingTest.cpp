#include <algorithm>
#include <gtest/gtest.h>

#include "app/list/AppListView.h"
#include "app/ListFakes.h"

#include <thread>

namespace tandrel {
namespace {

using test::listRow;
using test::names;

struct ListDerivationScheduling : ::testing::Test {
    test::ListServices services;
    std::unique_ptr<AppListView> view;

    void SetUp() override {
        services.engine.rows = {listRow("Alpha"), listRow("Beta"), listRow("Gamma")};
        services.appState.setFilter(AppFilter::all);
        view = std::make_unique<AppListView>(AppListView::Dependencies{services.engine, services.appState,
                                                                       *services.preferences, services.workspace,
                                                                       services.main, services.clock, services.pool});
    }

    // Waits (without running it) until the main thread has a task queued: a worker's result.
    bool waitForPostedResult() {
        for (int i = 0; i < 10000; ++i) {
            if (services.main.pendingCount() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(ListDerivationScheduling, FirstRenderDerivesSynchronously) {
    services.appState.setSearchText("gam");
    EXPECT_FALSE(view->hasStoredResult());
    EXPECT_EQ(names(view->rows().apps), (std::vector<std::string>{"Gamma"}));
}

TEST_F(ListDerivationScheduling, TypingBurstStoresOneResultAfterTheDebounce) {
    view->start();
    ASSERT_TRUE(services.main.runUntil([&] { return view->hasStoredResult(); }));
    const auto before = view->rows();
    ASSERT_EQ(before.apps.size(), 3u);

    int stored = 0;
    auto watch = view->changed.subscribe([&] {
        if (view->rows().apps.size() != 3u) ++stored;
    });
    // Five keystrokes within 40 ms.
    for (const char* text : {"g", "ga", "gam", "gamm", "gamma"}) {
        services.appState.setSearchText(text);
        ASSERT_TRUE(services.clock.waitForSleepers(1));
        services.clock.advance(0.01);
        services.main.runPending();
    }
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(view->rows().apps.size(), 3u);  // the previous result stays until the new one is stored
    // 50 ms after the last keystroke: one derivation runs and stores.
    services.clock.advance(0.04);
    ASSERT_TRUE(services.main.runUntil([&] { return stored > 0; }));
    services.main.runPending();
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(names(view->rows().apps), (std::vector<std::string>{"Gamma"}));
}

TEST_F(ListDerivationScheduling, ASearchReadsTheRowsOfTheEnginesLatestChange) {
    view->start();
    ASSERT_TRUE(services.main.runUntil([&] { return view->hasStoredResult(); }));
    // A search derives over the rows the last derivation took, unless the engine's rows changed.
    services.engine.setRows({listRow("Gamma"), listRow("Gamma Two"), listRow("Delta")});
    services.appState.setSearchText("gam");
    ASSERT_TRUE(services.clock.waitForSleepers(1));
    services.clock.advance(AppListView::searchDebounce);
    ASSERT_TRUE(services.main.runUntil([&] { return view->rows().apps.size() == 2u; }));
    EXPECT_EQ(names(view->rows().apps), (std::vector<std::string>{"Gamma", "Gamma Two"}));
}

TEST_F(ListDerivationScheduling, ANewerRequestDropsAFinishedOlderResult) {
    view->start();
    ASSERT_TRUE(services.main.runUntil([&] { return view->hasStoredResult(); }));
    std::vector<std::size_t> storedSizes;
    auto watch = view->changed.subscribe([&] { storedSizes.push_back(view->rows().apps.size()); });

    // The older derivation's worker has finished and its result waits for the main thread when a
    // newer request arrives.
    services.engine.rows = {listRow("Only")};
    view->scheduleDerivation(false);
    services.main.runPending();  // reads the inputs and hands the work to the pool
    ASSERT_TRUE(waitForPostedResult());
    services.engine.rows = {listRow("Newest"), listRow("Two")};
    view->scheduleDerivation(false);
    ASSERT_TRUE(services.main.runUntil([&] { return view->rows().apps.size() == 2u; }));
    services.main.runPending();
    EXPECT_EQ(names(view->rows().apps), (std::vector<std::string>{"Newest", "Two"}));
    EXPECT_EQ(std::ranges::count(storedSizes, 1u), 0);
}

TEST_F(ListDerivationScheduling, InputsAreReadWhenTheTaskRuns) {
    view->start();
    // The change arrives after the request but before the main thread reads the inputs.
    services.engine.rows.push_back(listRow("Late"));
    ASSERT_TRUE(services.main.runUntil([&] { return view->hasStoredResult(); }));
    EXPECT_EQ(view->rows().apps.size(), 4u);
}

TEST_F(ListDerivationScheduling, ChangesOfEveryInputReDerive) {
    view->start();
    ASSERT_TRUE(services.main.runUntil([&] { return view->hasStoredResult(); }));
    const Uuid beta = services.engine.rows[1].installation.id;
    services.preferences->ignoreApp(beta, std::nullopt);
    ASSERT_TRUE(services.main.runUntil([&] { return view->rows().apps.size() == 2u; }));

    // A newer update date reorders the list by last update.
    services.appState.setSortOption(SortOption::lastUpdated);
    ASSERT_TRUE(services.main.runUntil([&] { return view->rows().sortOption == SortOption::lastUpdated; }));
    EXPECT_EQ(names(view->rows().apps), (std::vector<std::string>{"Alpha", "Gamma"}));
    UpdateHistoryEntry entry;
    entry.appId = services.engine.rows[2].installation.id;
    entry.bundleIdentifier = services.engine.rows[2].installation.bundleIdentifier;
    entry.updateDate = 1.75e9 - 60;
    services.preferences->addUpdateHistoryEntry(entry);
    ASSERT_TRUE(services.main.runUntil([&] { return names(view->rows().apps).front() == "Gamma"; }));

    services.appState.setSortOption(SortOption::status);
    services.appState.setFilter(AppFilter::ignored);
    ASSERT_TRUE(services.main.runUntil([&] { return view->rows().apps.size() == 1u; }));

    // Ignoring the selected row moves the selection to the first remaining one; no rows clears it.
    services.appState.setSelectedAppId(beta);
    view->repairSelection({services.engine.rows[0].installation.id});
    EXPECT_EQ(services.appState.selectedAppId(), services.engine.rows[0].installation.id);
    view->repairSelection({});
    EXPECT_EQ(services.appState.selectedAppId(), std::nullopt);

    // An application being updated keeps the selection while its row is away, and has it when
    // the row returns; once its operation is dismissed, the rule above applies again.
    services.appState.setSelectedAppId(beta);
    services.engine.operations = {AppListOperation{Uuid::random(), beta, UpdateOperationState::committing}};
    view->repairSelection({services.engine.rows[0].installation.id});
    EXPECT_EQ(services.appState.selectedAppId(), beta);
    services.engine.operations = {AppListOperation{Uuid::random(), beta, UpdateOperationState::completed}};
    view->repairSelection({services.engine.rows[2].installation.id});
    EXPECT_EQ(services.appState.selectedAppId(), beta);
    view->repairSelection({services.engine.rows[2].installation.id, beta});
    EXPECT_EQ(services.appState.selectedAppId(), beta);
    services.engine.operations.clear();
    view->repairSelection({services.engine.rows[2].installation.id});
    EXPECT_EQ(services.appState.selectedAppId(), services.engine.rows[2].installation.id);
}

TEST_F(ListDerivationScheduling, SearchDismissAndFocusRequests) {
    services.appState.setIsSearchActive(true);
    services.appState.setSearchText("x");
    services.appState.setFocusSearchTick(1);
    EXPECT_TRUE(view->searchIsFocused());
    view->dismissSearch();
    EXPECT_FALSE(services.appState.isSearchActive());
    EXPECT_EQ(services.appState.searchText(), "");
    EXPECT_FALSE(view->searchIsFocused());

    // A focus request while the row is closed waits until the row is shown, then is used up.
    services.appState.setSearchFieldShouldFocus(true);
    EXPECT_FALSE(view->searchIsFocused());
    EXPECT_TRUE(services.appState.searchFieldShouldFocus());
    services.appState.setIsSearchActive(true);
    EXPECT_TRUE(view->searchIsFocused());
    EXPECT_FALSE(services.appState.searchFieldShouldFocus());
}

}  // namespace
}  // namespace tandrel
