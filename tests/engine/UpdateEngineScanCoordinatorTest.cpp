#include "engine/UpdateEngineScanCoordinator.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include "library/AppScanPipeline.h"
#include "support/QueuedWork.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::runOffMain;

// A scan coordinator over a State that records every call, with no engine behind it.
struct ScanCoordinatorTest : ::testing::Test {
    test::EngineHarness harness;
    test::LogRecorder log;
    std::vector<std::string> calls;
    bool owns = true;
    bool checkAccepted = true;  // whether a requested check runs (the engine drops one for an empty list)
    std::vector<AppWithUpdate> current;
    std::shared_ptr<const std::vector<AppWithUpdate>> shared;  // `current` as the engine shares it

    // The same list while `current` stays as it is, as the engine hands out its own.
    std::shared_ptr<const std::vector<AppWithUpdate>> currentShared() {
        if (!shared || *shared != current) shared = std::make_shared<const std::vector<AppWithUpdate>>(current);
        return shared;
    }
    std::expected<std::vector<AppWithUpdate>, std::string> scanAnswer = std::vector<AppWithUpdate>{};
    UpdateEngineScanCoordinator::ScanInputs seen;
    bool ownershipCarried = false;  // what the scan says of its Homebrew statuses

    std::expected<AppScanResult, std::string> scanResult() const {
        if (!scanAnswer) return std::unexpected(scanAnswer.error());
        return AppScanResult{*scanAnswer, ownershipCarried};
    }

    UpdateEngineScanCoordinator::Dependencies dependencies() {
        UpdateEngineScanCoordinator::Dependencies d;
        d.preferencesStore = harness.preferences.get();
        d.clock = &harness.clock;
        d.wallClock = [] { return 1.75e9; };
        d.scan = [this](const UpdateEngineScanCoordinator::ScanInputs& inputs, std::stop_token) {
            seen = inputs;
            harness.clock.advance(1.9);  // the duration is logged in whole seconds, cut off
            if (scanAnswer) current = *scanAnswer;
            return scanResult();
        };
        return d;
    }

    UpdateEngineScanCoordinator::State state(bool isScanning = false) {
        UpdateEngineScanCoordinator::State s;
        s.isScanning = isScanning;
        s.shouldStillOwnRefreshState = [this] { return owns; };
        s.currentRows = [this] { return currentShared(); };
        s.setIsScanning = [this](bool v) { calls.push_back(std::string("isScanning=") + (v ? "true" : "false")); };
        s.setRefreshPhaseScanning = [this](bool v) { calls.push_back(v ? "phase=scanning" : "phase=none"); };
        s.setErrorMessage = [this](std::optional<std::string> m) { calls.push_back("error=" + m.value_or("none")); };
        s.setHasCompletedInitialScan = [this](bool) { calls.push_back("initialScanDone"); };
        s.setLastScanDate = [this](std::optional<double> d) { calls.push_back("lastScan=" + std::to_string(d.value_or(0))); };
        s.applyApps = [this](std::vector<AppWithUpdate> rows) { calls.push_back("apply " + std::to_string(rows.size())); };
        s.scheduleUpdateCheck = [this](const std::string& reason, bool force) {
            calls.push_back("request " + reason + (force ? " forced" : ""));
            return checkAccepted;
        };
        return s;
    }

    void run(bool autoCheck, bool isScanning = false) {
        const auto d = dependencies();
        const auto s = state(isScanning);
        runOffMain(harness.main, [&] { UpdateEngineScanCoordinator::run(autoCheck, d, s, harness.main); });
    }
};

TEST_F(ScanCoordinatorTest, ARunningScanMakesANewOneDoNothing) {
    run(true, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.messages("AppDiscovery").empty());
}

TEST_F(ScanCoordinatorTest, FlagsAndFollowUpCheck) {
    const AppWithUpdate row = AppWithUpdate::make(test::makeInstallation("1.0"), std::nullopt, UpdateInfoOrigin::live(),
                                                  false, {});
    struct Case {
        const char* name;
        bool autoCheck;
        bool setting;
        bool succeeds;
        bool owns;
        bool checkAccepted;
        std::vector<std::string> calls;  // after the three opening calls
        const char* result;
    };
    const std::vector<Case> cases = {
        {"no automatic check", false, true, true, true, true,
         {"apply 1", "lastScan=1750000000.000000", "initialScanDone", "isScanning=false", "phase=none"}, "succeeded"},
        {"automatic check on", true, true, true, true, true,
         {"apply 1", "lastScan=1750000000.000000", "request scan.auto forced", "initialScanDone", "isScanning=false"},
         "succeeded"},
        {"automatic checks switched off", true, false, true, true, true,
         {"apply 1", "lastScan=1750000000.000000", "initialScanDone", "isScanning=false", "phase=none"}, "succeeded"},
        // No check follows a failed scan, or a request the engine drops: the phase ends with the scan.
        {"failure with automatic check", true, true, false, true, true,
         {"error=Failed to scan for apps: disk gone", "initialScanDone", "isScanning=false", "phase=none"}, "failed"},
        {"follow-up check dropped", true, true, true, true, false,
         {"apply 1", "lastScan=1750000000.000000", "request scan.auto forced", "initialScanDone", "isScanning=false",
          "phase=none"},
         "succeeded"},
        {"superseded", true, true, true, false, true,
         {"apply 1", "lastScan=1750000000.000000", "request scan.auto forced", "initialScanDone"}, "succeeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        owns = c.owns;
        checkAccepted = c.checkAccepted;
        harness.preferences->setAutoCheckForUpdates(c.setting);
        scanAnswer = c.succeeds ? std::expected<std::vector<AppWithUpdate>, std::string>(std::vector{row})
                                : std::unexpected(std::string("disk gone"));
        test::LogRecorder lines;
        run(c.autoCheck);

        std::vector<std::string> expected = {"isScanning=true", "phase=scanning", "error=none"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(calls, expected);

        const auto discovery = lines.messages("AppDiscovery");
        ASSERT_EQ(discovery.size(), 2u);
        std::smatch started;
        ASSERT_TRUE(std::regex_match(discovery[0], started, std::regex("scan=([0-9A-F-]{36}) started locations=2")));
        EXPECT_EQ(discovery[1], "scan=" + started[1].str() + " finished result=" + c.result +
                                    " superseded=" + (c.owns ? "false" : "true") + " apps=" +
                                    std::to_string(current.size()) + " duration=1s");
        const auto errors = lines.messages("UpdateEngine");
        if (c.succeeds) {
            EXPECT_EQ(std::ranges::count(errors, std::string("Error: Failed to scan for apps: disk gone")), 0);
        } else {
            EXPECT_EQ(std::ranges::count(errors, std::string("Error: Failed to scan for apps: disk gone")), 1);
        }
    }
}

// Statuses carried while the cask index loaded are checked against the rows shown after the
// publication; only statuses that no longer hold start another scan. Rows whose statuses were
// checked, or a scan that failed, ask nothing.
TEST_F(ScanCoordinatorTest, CarriedHomebrewStatusesAreCheckedAndAChangeScansAgain) {
    const AppWithUpdate row = AppWithUpdate::make(test::makeInstallation("1.0"), std::nullopt, UpdateInfoOrigin::live(),
                                                  false, {});
    struct Case {
        const char* name;
        bool carried;
        bool succeeds;
        bool differs;
        int asked;
        bool rescans;
    };
    const Case cases[] = {
        {"carried, still holding", true, true, false, 1, false},
        {"carried, changed", true, true, true, 1, true},
        {"checked when read", false, true, true, 0, false},
        {"failed scan", true, false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        ownershipCarried = c.carried;
        scanAnswer = c.succeeds ? std::expected<std::vector<AppWithUpdate>, std::string>(std::vector{row})
                                : std::unexpected(std::string("disk gone"));
        auto d = dependencies();
        int asked = 0;
        std::size_t rowsAsked = 0;
        d.homebrewOwnershipDiffers = [&](const std::vector<AppWithUpdate>& rows) {
            EXPECT_FALSE(harness.main.isMainThread());
            ++asked;
            rowsAsked = rows.size();
            return c.differs;
        };
        auto s = state();
        s.rescan = [&] { calls.push_back("rescan"); };
        runOffMain(harness.main, [&] { UpdateEngineScanCoordinator::run(false, d, s, harness.main); });
        EXPECT_EQ(asked, c.asked);
        if (c.asked > 0) {
            EXPECT_EQ(rowsAsked, current.size()) << "asked about other rows than those shown";
        }
        EXPECT_EQ(std::ranges::count(calls, std::string("rescan")), c.rescans ? 1 : 0);
        if (c.rescans) {
            EXPECT_EQ(calls.back(), "rescan") << "scanned again before the first scan had ended";
        }
    }
}

TEST_F(ScanCoordinatorTest, ReadsTheFoldersExclusionsAndCurrentRows) {
    harness.preferences->setScanPaths({*Url::parse("file:///Volumes/Apps%20Two/"), *Url::parse("file:///Applications/")});
    harness.preferences->setExcludedPaths({"/Applications/Old", "/Applications/Old"});
    harness.preferences->setBrewCaskRevisionBundleIDs({"com.example.cask"});
    current = {AppWithUpdate::make(test::makeInstallation("1.0"), std::nullopt, UpdateInfoOrigin::live(), false, {})};
    run(false);
    EXPECT_EQ(seen.scanPaths, (std::vector<std::filesystem::path>{"/Volumes/Apps Two/", "/Applications/"}));
    EXPECT_EQ(seen.excludedPaths, std::set<std::string>{"/Applications/Old"});
    EXPECT_EQ(seen.brewCaskRevisionBundleIDs, std::set<std::string>{"com.example.cask"});
    ASSERT_TRUE(seen.currentRows);
    EXPECT_EQ(seen.currentRows->size(), 1u);
}

// Rows published while the scan ran (the saved rows of the last run, landing after the scan took
// its current rows) are newer than what the scan started from: the scan carries their update
// information instead of publishing over it. A row the scan found anew stays without any.
TEST_F(ScanCoordinatorTest, RowsPublishedWhileTheScanRanStay) {
    const AppInstallation saved = test::makeInstallation("1.0", std::nullopt, "com.example.app", "/Applications/App.app",
                                                         "sparkle");
    const AppInstallation found = test::makeInstallation("3.0", std::nullopt, "com.example.new", "/Applications/New.app",
                                                         "sparkle");
    AppUpdateInfo candidate = test::makeCandidate("2.0", std::nullopt, "sparkle");
    candidate.appInstallationId = saved.id;
    const UpdateInfoOrigin cached = UpdateInfoOrigin::cached(
        CachedUpdateInfoProvenance{CachedUpdateInfoRecord::make(candidate, saved), 1.7e9, 1.8e9});
    const AppWithUpdate savedRow = AppWithUpdate::make(saved, candidate, cached, false, {});
    ASSERT_EQ(savedRow.status(), AppStatus::updateAvailable);

    std::promise<void> savedRowsLoaded;
    std::vector<AppWithUpdate> applied;
    auto d = dependencies();
    d.scan = [&](const UpdateEngineScanCoordinator::ScanInputs& inputs, std::stop_token) {
        seen = inputs;
        current = {savedRow};  // the saved rows land while the scan runs
        savedRowsLoaded.set_value();
        return std::expected<AppScanResult, std::string>(AppScanResult{std::vector{
            AppWithUpdate::make(saved, std::nullopt, UpdateInfoOrigin::live(), false, {}),
            AppWithUpdate::make(found, std::nullopt, UpdateInfoOrigin::live(), false, {})}});
    };
    auto s = state();
    s.savedRowsLoaded = savedRowsLoaded.get_future().share();
    s.applyApps = [&](std::vector<AppWithUpdate> rows) { applied = std::move(rows); };
    runOffMain(harness.main, [&] { UpdateEngineScanCoordinator::run(false, d, s, harness.main); });

    ASSERT_TRUE(seen.currentRows);
    EXPECT_TRUE(seen.currentRows->empty());
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].updateInfo, candidate);
    EXPECT_EQ(applied[0].updateInfoOrigin, cached);
    EXPECT_EQ(applied[0].status(), AppStatus::updateAvailable);
    EXPECT_FALSE(applied[1].updateInfo);
    EXPECT_EQ(applied[1].installation.bundleIdentifier, "com.example.new");
}

// The scan's end merges on its own thread over the rows the engine held then; a result published
// after that merge and before the main thread applies it (a check's row) is merged again, not
// reverted. With the engine's preparation, the rows are prepared on the scan's thread and the main
// thread is handed the prepared list, unless rows were published meanwhile.
TEST_F(ScanCoordinatorTest, ARowPublishedAfterTheEndsMergeStays) {
    const AppInstallation installed = test::makeInstallation("1.0", std::nullopt, "com.example.app",
                                                             "/Applications/App.app", "sparkle");
    const auto withCandidate = [&](const char* version) {
        AppUpdateInfo candidate = test::makeCandidate(version, std::nullopt, "sparkle");
        candidate.appInstallationId = installed.id;
        return AppWithUpdate::make(installed, candidate, UpdateInfoOrigin::live(), false, {});
    };
    const AppWithUpdate older = withCandidate("2.0");
    const AppWithUpdate newer = withCandidate("3.0");
    ASSERT_NE(older.updateInfo, newer.updateInfo);

    // A prepared list holds the rows as they came and the thread that prepared them.
    struct Prepared final : PreparedAppList {
        std::vector<AppWithUpdate> rows;
        std::thread::id preparedOn;
        std::vector<AppWithUpdate> takeRows() override { return std::move(rows); }
    };
    for (const bool withPreparation : {false, true})
    for (const bool publishedBeforeTheApply : {false, true}) {
        SCOPED_TRACE(publishedBeforeTheApply ? "a row published before the apply" : "nothing published");
        SCOPED_TRACE(withPreparation ? "the engine prepares rows" : "rows applied whole");
        current = {older};
        std::vector<AppWithUpdate> applied;
        std::optional<std::thread::id> preparedOn;
        int asked = 0;
        auto d = dependencies();
        d.scan = [&](const UpdateEngineScanCoordinator::ScanInputs&, std::stop_token) {
            return std::expected<AppScanResult, std::string>(AppScanResult{
                std::vector{AppWithUpdate::make(installed, std::nullopt, UpdateInfoOrigin::live(), false, {})}});
        };
        auto s = state();
        // Asked at the start, for the end's merge, then on the main thread before the apply.
        s.currentRows = [&] {
            if (++asked == 3 && publishedBeforeTheApply) current = {newer};
            return currentShared();
        };
        s.applyApps = [&](std::vector<AppWithUpdate> rows) { applied = std::move(rows); };
        if (withPreparation) {
            s.appListPreparation = [] {
                return [](std::vector<AppWithUpdate> rows) -> std::unique_ptr<PreparedAppList> {
                    auto prepared = std::make_unique<Prepared>();
                    prepared->rows = std::move(rows);
                    prepared->preparedOn = std::this_thread::get_id();
                    return prepared;
                };
            };
            s.applyPreparedApps = [&](std::unique_ptr<PreparedAppList> list) {
                auto& prepared = dynamic_cast<Prepared&>(*list);
                preparedOn = prepared.preparedOn;
                applied = prepared.takeRows();
            };
        }
        runOffMain(harness.main, [&] { UpdateEngineScanCoordinator::run(false, d, s, harness.main); });

        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied[0].updateInfo, (publishedBeforeTheApply ? newer : older).updateInfo);
        EXPECT_EQ(applied[0].status(), AppStatus::updateAvailable);
        if (withPreparation && !publishedBeforeTheApply) {
            ASSERT_TRUE(preparedOn.has_value()) << "the main thread was handed unprepared rows";
            EXPECT_NE(*preparedOn, std::this_thread::get_id()) << "the rows were prepared on the main thread";
        } else {
            EXPECT_FALSE(preparedOn.has_value());
        }
    }
}

// The engine's scan entry over a real library: a scan that finds nothing ends its phase although
// automatic checks are on, since the engine drops the follow-up check of an empty list.
TEST(ScanEntryTest, AnEmptyScanEndsThePhaseWithAutomaticChecksOn) {
    test::LibraryServices library;
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { library.install(d); }};
    harness.preferences->setAutoCheckForUpdates(true);
    harness.preferences->setEnableHomebrew(false);
    std::filesystem::create_directories(library.applications);
    harness.preferences->setScanPaths(library.scanPaths());
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    runOffMain(harness.main, [&] { UpdateEngine::scanForApps(weak, true); });
    harness.main.runPending();
    EXPECT_TRUE(harness.engine->hasCompletedInitialScan());
    EXPECT_TRUE(harness.engine->apps().empty());
    EXPECT_FALSE(harness.engine->isScanning());
    EXPECT_EQ(harness.engine->refreshPhase(), std::nullopt);
    EXPECT_FALSE(harness.engine->isCheckingUpdates());
}

// A launch over a saved last run whose scan ends before the saved rows have been read: the saved
// rows still fill the list, and the scan's rows keep their candidates instead of emptying the
// Updates view until the first check's results come in.
TEST(ScanEntryTest, SavedRowsStayWhenTheScanEndsBeforeTheyLoad) {
    constexpr int kApplications = 3;
    test::LibraryServices library;
    for (int i = 0; i < kApplications; ++i) {
        test::BundleBuilder(library.applications)
            .name("App" + std::to_string(i))
            .bundleIdentifier("com.example.saved" + std::to_string(i))
            .version("1.0")
            .build("100")
            .noExecutable()
            .extra("SUFeedURL", ("https://example.com/app" + std::to_string(i) + ".xml").c_str())
            .write();
    }
    {
        // The last run: its installations and one saved candidate for each.
        const AppScanResult scanned = AppScanPipeline::run(
            {library.applications}, {}, {}, {}, AppScanServices{library.discovery, *library.cache, nullptr, library.pool});
        test::waitForQueuedWork(library.pool);  // the installation save has finished
        std::vector<CachedUpdateInfoRecord> records;
        for (const AppWithUpdate& row : scanned.rows) {
            ASSERT_EQ(row.installation.providerIdentifier, std::optional<std::string>("sparkle"));
            AppUpdateInfo candidate = test::makeCandidate("2.0", std::string("200"), "sparkle");
            candidate.id = Uuid::random();
            candidate.appInstallationId = row.installation.id;
            records.push_back(CachedUpdateInfoRecord::make(candidate, row.installation));
        }
        library.cache->saveUpdateInfo(records, ArchitectureContext::current());
    }

    // The warm start reads the time before it builds its rows: the first reading off the main
    // thread waits at the gate, so the scan takes its current rows while the list is still empty.
    const std::thread::id mainThread = std::this_thread::get_id();
    test::Latch warmStartGate;
    std::atomic<bool> held{false};
    std::atomic<bool> scanBuildsRows{false};
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) {
        library.install(d);
        d.wallClock = [&] {
            if (std::this_thread::get_id() != mainThread && !held.exchange(true)) warmStartGate.wait();
            return nowSince1970();
        };
        d.websiteResolver = [&](const AppInstallation&, const std::optional<AppUpdateInfo>&) {
            scanBuildsRows = true;
            return std::optional<ResolvedWebsite>();
        };
    }};
    harness.preferences->setScanPaths(library.scanPaths());
    ASSERT_TRUE(test::eventually([&] { return warmStartGate.hasWaiter(); }));

    std::vector<long> updatesPublished;
    auto subscription = harness.engine->appsValues.subscribe([&](const std::vector<AppWithUpdate>& rows) {
        updatesPublished.push_back(
            std::ranges::count_if(rows, [](const AppWithUpdate& r) { return r.status() == AppStatus::updateAvailable; }));
    });
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    auto scan = std::async(std::launch::async, [&] { UpdateEngine::scanForApps(weak, false); });
    ASSERT_TRUE(harness.main.runUntil([&] { return scanBuildsRows.load(); }));
    warmStartGate.open();
    ASSERT_TRUE(harness.main.runUntil([&] { return scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                      std::chrono::seconds(30)));
    harness.main.runPending();

    EXPECT_TRUE(harness.engine->hasCompletedInitialScan());
    ASSERT_EQ(harness.engine->apps().size(), static_cast<std::size_t>(kApplications));
    for (const AppWithUpdate& row : harness.engine->apps()) {
        EXPECT_EQ(row.status(), AppStatus::updateAvailable) << row.installation.name;
        EXPECT_TRUE(std::holds_alternative<UpdateInfoOrigin::Cached>(row.updateInfoOrigin.value)) << row.installation.name;
    }
    // Once shown, the saved rows never left the list.
    EXPECT_EQ(updatesPublished, (std::vector<long>{kApplications, kApplications}));
}

}  // namespace
}  // namespace tandrel
