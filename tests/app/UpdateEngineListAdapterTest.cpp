/*
 * Runs the list adapter over a harness engine and checks what passes through it in both
 * directions. A cancel goes down from the adapter to the engine's operation manager, while row
 * changes come up from the engine through the adapter to the sidebar's counts. The sidebar tests
 * build in that order: engine, adapter, sidebar, then appear() before any count is read. The
 * saved-rows test first fills a cache with a scan, then starts an engine over the same library
 * services.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/list/UpdateEngineListAdapter.h"
#include "app/main/SidebarModel.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateExecutionCoordinating.h"
#include "library/AppScanPipeline.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "support/QueuedWork.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Stands in for the manager that would stop an operation and only notes the id it was asked about.
// The mutex lets cancel() run on another thread than the test that reads the list.
struct RecordingOperationManager final : UpdateOperationManaging {
    std::mutex mutex;
    std::vector<Uuid> cancelled;
    void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation, std::stop_token) override {
        std::lock_guard lock(mutex);
        cancelled.push_back(operation->id());
    }
    // Returns a copy made under the lock, so the caller can compare it while cancel() may still be
    // appending.
    std::vector<Uuid> taken() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

TEST(UpdateEngineListAdapter, CancelReachesTheEnginesOperationManagerForThatOperationOnly) {
    auto manager = std::make_shared<RecordingOperationManager>();
    // The test keeps its own shared_ptr to the manager, so it can read the recorded ids after the
    // engine has been given the dependency.
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { d.operationManager = manager; }};
    UpdateEngine& engine = *harness.engine;
    const AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.App", "/Applications/App.app");
    auto running = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
    running->setState(UpdateOperationState::downloading);
    // Both operations belong to the same installation, so only the operation id tells them apart.
    // A cancel that looked up the application instead could reach this one.
    auto other = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
    other->setState(UpdateOperationState::queued);
    engine.setActiveOperations({running, other});

    UpdateEngineListAdapter adapter(engine, UpdateEngineListAdapter::engineOperations(engine));
    adapter.cancelOperation({running->id(), installation.id, running->state()});
    adapter.cancelOperation({Uuid::random(), installation.id, UpdateOperationState::running});  // gone: nothing is asked
    ASSERT_TRUE(harness.main.runUntil([&] { return !manager->taken().empty(); }));
    // Comparing the whole list also shows that the queued operation and the unknown id were not
    // passed on, and that the running one was not recorded twice.
    EXPECT_EQ(manager->taken(), std::vector<Uuid>{running->id()});
}

// The sidebar keeps its counts over the engine's list: a check batch that only replaces rows
// where they stand moves them by those rows, and they must be the counts a whole recount gives.
TEST(UpdateEngineListAdapter, SidebarCountsFollowCheckBatchesAsAWholeRecountWould) {
    test::EngineHarness harness;
    UpdateEngine& engine = *harness.engine;
    // The name goes into both the bundle identifier and the path, so the four applications differ
    // in each of them.
    const auto installation = [](const std::string& name, std::optional<std::string> provider) {
        AppInstallation made = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                      "/Applications/" + name + ".app", std::move(provider));
        made.name = name;
        return made;
    };
    // The pair is provider first, then version. Without a pair the row has no candidate at all,
    // which is a different case from a candidate equal to the installed 1.0.
    const auto row = [](const AppInstallation& app, std::optional<std::pair<std::string, std::string>> found) {
        std::optional<AppUpdateInfo> info;
        if (found) {
            info = test::makeCandidate(found->second, std::nullopt, found->first);
            info->id = Uuid::random();
            info->appInstallationId = app.id;
        }
        return AppWithUpdate::make(app, std::move(info), UpdateInfoOrigin::live(), false, {});
    };
    const AppInstallation found = installation("found", "sparkle");
    const AppInstallation pending = installation("pending", "sparkle");
    const AppInstallation moves = installation("moves", std::nullopt);
    const AppInstallation ignored = installation("ignored", "sparkle");
    // Set before the sidebar is built, so its first counts and the later recounts work from the
    // same ignored ids.
    harness.preferences->setIgnoredAppIds({ignored.id});
    engine.applyApps({row(found, std::nullopt), row(pending, std::pair{"sparkle", "2.0"}), row(moves, std::nullopt),
                      row(ignored, std::nullopt)});

    UpdateEngineListAdapter adapter(engine);
    AppState appState(*harness.defaults);
    SidebarModel sidebar({appState, adapter, *harness.preferences, {}, nullptr});
    sidebar.appear();
    std::vector<bool> toldReplaced;
    // Subscribed after the initial applyApps, so the list holds entries for the check batches
    // alone. It notes whether the adapter could name replaced rows at the moment of the notice.
    auto told = adapter.didChange.subscribe([&](AppListEngine::Field field) {
        if (field == AppListEngine::Field::apps) toldReplaced.push_back(adapter.replacedRows().has_value());
    });
    // Reads the engine's rows and the ignored ids afresh at each call, so it can serve as the
    // reference after either batch.
    const auto wholeRecount = [&] {
        return SidebarModel::computeCounts(engine.apps(), harness.preferences->settings().ignoredAppIds, {});
    };
    const SidebarModel::Counts before = sidebar.counts();

    // New updates, a row whose candidate comes from another source, an ignored row's update.
    engine.applyCheckedRows({row(found, std::pair{"sparkle", "2.0"}), row(moves, std::pair{"github", "3.0"}),
                             row(ignored, std::pair{"sparkle", "2.0"})},
                            {});
    EXPECT_EQ(sidebar.counts(), wholeRecount());
    // Matching the recount would prove little if the batch had left every count as it was.
    EXPECT_NE(sidebar.counts(), before);
    // The same application twice in one batch (a failed check, then an update), and a row that is
    // now up to date.
    AppWithUpdate failedCheck = row(pending, std::nullopt);
    failedCheck.checkFailure = CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "no route", std::nullopt};
    engine.applyCheckedRows({failedCheck, row(pending, std::pair{"sparkle", "5.0"}), row(found, std::pair{"sparkle", "1.0"})},
                            {});
    EXPECT_EQ(sidebar.counts(), wholeRecount());
    EXPECT_EQ(toldReplaced, (std::vector<bool>{true, true}));  // both batches were told as replaced rows
    // After both batches pending has 5.0 and moves has 3.0, which makes two. The ignored row also
    // has a newer version, 2.0, but is not counted. The row named found went from 2.0 back to 1.0,
    // equal to what is installed, and is the one up to date.
    EXPECT_EQ(sidebar.count(AppFilter::updatesApps), 2);
    EXPECT_EQ(sidebar.count(AppFilter::upToDate), 1);
}

// A launch over the last run's saved rows: one application was up to date, one had an update.
// Before any check runs, the list and the sidebar show both as the last run left them.
TEST(UpdateEngineListAdapter, SavedRowsShowAndCountAsTheLastRunLeftThem) {
    test::LibraryServices library;
    for (const char* name : {"Current", "Behind"}) {
        test::BundleBuilder(library.applications)
            .name(name)
            .bundleIdentifier(std::string("com.example.") + name)
            .version("1.0")
            .build("100")
            .extra("SUFeedURL", (std::string("https://example.com/") + name + ".xml").c_str())
            .write();
    }
    {
        // Plays the last run. The scan gives each application its installation id, and the records
        // saved below must carry those ids to belong to the right rows.
        const AppScanResult scanned = AppScanPipeline::run(
            {library.applications}, {}, {}, {}, AppScanServices{library.discovery, *library.cache, nullptr, library.pool});
        test::waitForQueuedWork(library.pool);  // the installation save has finished
        std::vector<CachedUpdateInfoRecord> records;
        for (const AppWithUpdate& row : scanned.rows) {
            const bool behind = row.installation.name == "Behind";
            // Both bundles are version 1.0, build 100. Behind gets 2.0 (200) and so has an update,
            // while Current gets 1.0 (100). Current is therefore up to date because of a saved
            // record, not because one is absent.
            AppUpdateInfo candidate = test::makeCandidate(behind ? "2.0" : "1.0", std::string(behind ? "200" : "100"),
                                                          "sparkle");
            candidate.id = Uuid::random();
            candidate.appInstallationId = row.installation.id;
            records.push_back(CachedUpdateInfoRecord::make(candidate, row.installation));
        }
        library.cache->saveUpdateInfo(records, ArchitectureContext::current());
    }

    // The engine gets the library's own services, so it reads the cache filled above. The library
    // is declared first and so outlives the harness.
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { library.install(d); }};
    UpdateEngineListAdapter adapter(*harness.engine);
    AppState appState(*harness.defaults);
    SidebarModel sidebar({appState, adapter, *harness.preferences, {}, nullptr});
    sidebar.appear();  // the window is up before the saved rows are read
    ASSERT_TRUE(harness.main.runUntil([&] { return harness.engine->apps().size() == 2; }));

    // Keyed by name, so the comparison does not depend on the order of the rows.
    std::map<std::string, AppStatus> shown;
    for (const AppWithUpdate& row : harness.engine->apps()) shown[row.installation.name] = row.status();
    EXPECT_EQ(shown, (std::map<std::string, AppStatus>{{"Behind", AppStatus::updateAvailable},
                                                       {"Current", AppStatus::upToDate}}));
    EXPECT_EQ(sidebar.count(AppFilter::updatesApps), 1);
    EXPECT_EQ(sidebar.count(AppFilter::upToDate), 1);
}

}  // namespace
}  // namespace tandrel
