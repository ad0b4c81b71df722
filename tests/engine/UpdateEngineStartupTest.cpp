// The engine's start-up: provider setup and its gate, start-up recovery and the cold-launch work,
// over the real source adapters, library and check run.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/Dates.h"
#include "engine/BackgroundScheduler.h"
#include "engine/ScheduleCalendar.h"
#include "engine/UpdateEngine.h"
#include "engine/UpdateEnginePreferenceBinder.h"
#include "library/AppLibraryCache.h"
#include "library/AppScanPipeline.h"
#include "settings/PerformanceSignposts.h"
#include "sources/ConfigManager.h"
#include "sources/SourceAdapters.h"
#include "support/QueuedWork.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::Latch;
using test::runOffMain;
using test::RecordingAdapter;
using test::recordingSetup;
using test::scriptedFactories;
using test::ScriptedProvider;

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::ranges::count(lines, line));
}

TEST(EngineProviderSetupTest, AConfigurationFailureStillClearsAndRegistersEverySource) {
    test::TempDir config;  // holds neither table
    auto journal = std::make_shared<RecordingAdapter::Journal>();
    test::LogRecorder log;
    test::EngineHarness harness(false, [&](UpdateEngine::Dependencies& d) {
        d.sourceRegistry->registerProvider(std::make_shared<ScriptedProvider>("left-over"), 1);
        d.providerSetup = recordingSetup(scriptedFactories(), journal,
                                         std::make_shared<ConfigManager>(ConfigSearchLocations{config.path(), {}}));
    });
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    runOffMain(harness.main, [&] { UpdateEngine::ensureProvidersReady(weak); });

    EXPECT_EQ(journal->snapshot(),
              (std::vector<std::string>{"app_store", "sparkle", "homebrew", "google_update", "custom", "github", "unknown"}));
    EXPECT_FALSE(harness.registry->provider("left-over"));
    const std::size_t registered = harness.registry->providerCount();
    EXPECT_EQ(registered, 6u) << "custom rules are needed for the custom source";
    EXPECT_TRUE(harness.engine->providersAreReady());
    const auto lines = log.messages("UpdateEngine");
    EXPECT_EQ(count(lines, "Failed to load config: Configuration file not found: endpoints.json"), 1u);
    EXPECT_EQ(count(lines, "Registered 6 update providers"), 1u);
}

TEST(EngineProviderSetupTest, GateRunsOneMoreSetupPerCallOnlyWhileNothingIsRegistered) {
    struct Case {
        const char* name;
        bool registersProviders;
        std::size_t setupsAfterThreeCalls;
    };
    for (const Case& c : {Case{"empty registry", false, 4}, Case{"providers registered", true, 1}}) {
        SCOPED_TRACE(c.name);
        test::TempDir config;
        auto journal = std::make_shared<RecordingAdapter::Journal>();
        Latch construction;
        journal->holdFirst = &construction;
        test::LogRecorder log;
        test::EngineHarness harness(false, [&](UpdateEngine::Dependencies& d) {
            d.providerSetup = recordingSetup(c.registersProviders ? scriptedFactories() : SourceProviderFactories{},
                                             journal,
                                             std::make_shared<ConfigManager>(ConfigSearchLocations{config.path(), {}}));
        });
        std::weak_ptr<UpdateEngine> weak = harness.engine;
        const auto setups = [&] { return count(journal->snapshot(), "app_store"); };

        // The setup started at construction is held while the gate reads the engine's state on the
        // main thread (the one task that arrives then): the gate waits for that setup instead of
        // starting one, so with providers registered no second setup ever runs.
        ASSERT_TRUE(harness.main.runUntil([&] { return construction.hasWaiter(); }));
        while (harness.main.runPending() > 0) {
        }
        auto first = std::async(std::launch::async, [&] { UpdateEngine::ensureProvidersReady(weak); });
        ASSERT_TRUE(test::eventually([&] { return harness.main.pendingCount() > 0; }));
        harness.main.runPending();
        construction.open();
        harness.main.runUntil([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        first.get();
        runOffMain(harness.main, [&] { UpdateEngine::ensureProvidersReady(weak); });
        runOffMain(harness.main, [&] { UpdateEngine::ensureProvidersReady(weak); });
        EXPECT_EQ(setups(), c.setupsAfterThreeCalls);
        EXPECT_EQ(harness.engine->providersAreReady(), c.registersProviders);
        EXPECT_EQ(count(log.messages("UpdateEngine"), "No update providers were registered"),
                  c.registersProviders ? 0u : c.setupsAfterThreeCalls);
    }
}

class RecordingScheduler final : public BackgroundScheduling {
public:
    void recordCheckAttempt(const std::string&, std::optional<double>) override {}
    void recordCheckSuccess(std::optional<double>) override {}
    void recoverMissedCheck(UpdateScheduleCatchUpTrigger trigger) override {
        calls.push_back("check " + std::string(rawValue(trigger)));
    }
    void recoverMissedAutoInstallWindow() override { calls.push_back("installation window"); }
    std::vector<std::string> calls;  // main thread
};

// Hands the engine's calls on to the real scheduler, and tells when the engine asks for the
// launch's catch-up, which it does once the launch has asked for its scan and check.
class ForwardingScheduler final : public BackgroundScheduling {
public:
    ForwardingScheduler(std::shared_ptr<BackgroundScheduler> scheduler, std::function<void()> launchCatchUpAsked)
        : scheduler_(std::move(scheduler)), launchCatchUpAsked_(std::move(launchCatchUpAsked)) {}
    void recordCheckAttempt(const std::string& reason, std::optional<double> at) override {
        scheduler_->recordCheckAttempt(reason, at);
    }
    void recordCheckSuccess(std::optional<double> at) override { scheduler_->recordCheckSuccess(at); }
    void recoverMissedCheck(UpdateScheduleCatchUpTrigger trigger) override {
        scheduler_->recoverMissedCheck(trigger);
        if (trigger == UpdateScheduleCatchUpTrigger::launch) launchCatchUpAsked_();
    }
    void recoverMissedAutoInstallWindow() override { scheduler_->recoverMissedAutoInstallWindow(); }

private:
    std::shared_ptr<BackgroundScheduler> scheduler_;
    std::function<void()> launchCatchUpAsked_;
};

// An engine over a library with one application, a scripted Sparkle source, start-up recovery and
// Homebrew preloads that the test watches.
struct ColdLaunchTest : ::testing::Test {
    test::LibraryServices library;
    std::shared_ptr<test::FakeStartupRecovery> recovery = std::make_shared<test::FakeStartupRecovery>();
    std::shared_ptr<RecordingScheduler> scheduler = std::make_shared<RecordingScheduler>();
    std::atomic<int> caskIndexLoads{0};
    std::atomic<bool> homebrewChainDone{false};
    Latch inventory;
    bool holdInventory = false;
    Latch checks;  // while held, the source's checks wait for it
    std::atomic<bool> holdChecks{false};
    test::LogRecorder log;
    std::unique_ptr<test::EngineHarness> harness;

    void build(bool requiresStartupRecovery) {
        test::BundleBuilder(library.applications).name("Foo").bundleIdentifier("com.foo").version("1.0").write();
        harness = std::make_unique<test::EngineHarness>(requiresStartupRecovery, [&](UpdateEngine::Dependencies& d) {
            library.install(d);
            d.startupRecoveryCoordinator = recovery;
            d.launchPreloads.preloadCaskIndex = [this] { ++caskIndexLoads; };
            d.launchPreloads.refreshHomebrewInventory = [this] {
                if (holdInventory) inventory.wait();
            };
            d.launchPreloads.preloadOutdatedCasks = [this] { homebrewChainDone = true; };
        });
        harness->preferences->setScanPaths(library.scanPaths());
        harness->engine->setBackgroundScheduler(scheduler);
        auto provider = harness->addProvider("sparkle", 90);
        provider->onCheck = [this](const AppInstallation& app, std::stop_token) {
            if (holdChecks) checks.wait();
            return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
        };
    }
    UpdateEngine& engine() { return *harness->engine; }
    // A test that stopped early still lets a held inventory refresh go, so the engine's pool
    // can wind down instead of waiting for it for ever.
    void TearDown() override {
        inventory.open();
        checks.open();
    }

    std::vector<std::string> checkStarts() const {
        std::vector<std::string> starts;
        for (const std::string& line : log.messages("UpdateCheck")) {
            const auto at = line.find(" started reason=");
            if (at != std::string::npos) starts.push_back(line.substr(at + 16, line.find(' ', at + 16) - at - 16));
        }
        return starts;
    }
    // The number of rows each run started with, in the order they started.
    std::vector<std::string> checkedRowCounts() const {
        std::vector<std::string> counts;
        for (const std::string& line : log.messages("UpdateCheck")) {
            if (line.find(" started reason=") == std::string::npos) continue;
            counts.push_back(line.substr(line.rfind(" apps=") + 6));
        }
        return counts;
    }
    std::size_t scans() const {
        std::size_t n = 0;
        for (const std::string& line : log.messages("AppDiscovery"))
            if (line.find(" started ") != std::string::npos) ++n;
        return n;
    }
    // Runs the gate on the main thread's form and pumps until it and everything it started is done.
    void runGate() {
        bool done = false;
        engine().runStartupRecovery([&] { done = true; });
        ASSERT_TRUE(harness->main.runUntil([&] { return done; }));
    }
    // Pumps until the Homebrew chain is done and `checks` runs have started and ended.
    void settle(std::size_t checks = 1) {
        ASSERT_TRUE(harness->main.runUntil([&] {
            return homebrewChainDone.load() && checkStarts().size() >= checks && !engine().isCheckingUpdates() &&
                   !engine().checkScheduler().updateCheckTask && !engine().checkScheduler().queuedUpdateCheck;
        }));
    }
};

TEST_F(ColdLaunchTest, AnUnreadableJournalBlocksTheLaunchUntilAnInspectionReadsIt) {
    build(true);
    std::vector<StartupRecoveryIssue> issues = {{Uuid::random(), "an interrupted update", "update.recovery.journalUnreadable", {}, {}, {}}};
    issues[0].folder = "/home/user/.local/share/Tandrel/UpdateTransactions/v1";
    recovery->setIssues(issues);
    runGate();
    EXPECT_EQ(engine().errorMessage(), recovery->userMessage(issues));
    EXPECT_EQ(scans(), 0u);
    EXPECT_FALSE(engine().permitsNewUpdateWork());
    EXPECT_FALSE(engine().didStartInitialWork());
    EXPECT_TRUE(scheduler->calls.empty());

    runGate();
    EXPECT_EQ(recovery->inspections(), 2) << "a blocked gate inspects again";

    recovery->setIssues({});
    runGate();
    settle();
    EXPECT_EQ(recovery->inspections(), 3);
    EXPECT_TRUE(engine().permitsNewUpdateWork());
    EXPECT_EQ(scans(), 1u);
    EXPECT_EQ(engine().apps().size(), 1u);
    // The scan asks for its own follow-up check; it began after the scan ended, so it answers the
    // launch's forced request too: one run, each feed asked once.
    EXPECT_EQ(checkStarts(), (std::vector<std::string>{"scan.auto"}));
    EXPECT_EQ(caskIndexLoads.load(), 1);
    EXPECT_EQ(scheduler->calls, (std::vector<std::string>{"check launch", "installation window"}));

    runGate();
    EXPECT_EQ(recovery->inspections(), 3) << "the work has started: nothing more";
    EXPECT_EQ(scans(), 1u);
}

// A record recovery could not settle holds its own application, with the reason, and nothing else.
TEST_F(ColdLaunchTest, AnUnsettledRecordHoldsOnlyItsApplication) {
    build(true);
    std::vector<StartupRecoveryIssue> issues = {{Uuid::random(), "Foo", "update.recovery.required", {}, {}, {}}};
    issues[0].applicationPath = "/Applications/Foo.app";
    recovery->setIssues(issues);
    runGate();
    settle();
    EXPECT_EQ(engine().recoveryNotice(), recovery->userMessage(issues));
    EXPECT_TRUE(engine().permitsNewUpdateWork());
    EXPECT_EQ(scans(), 1u);
    AppInstallation foo;
    foo.installLocation = "/Applications/Foo.app";
    EXPECT_EQ(engine().recoveryHold(foo), recovery->userMessage(issues));
    AppInstallation other;
    other.installLocation = "/Applications/Other.app";
    EXPECT_EQ(engine().recoveryHold(other), std::nullopt);
}

// What recovery kept for the user (a quarantined record file) is acknowledged only once the
// window has shown the notice, so that it is told at a later launch if this one ends before.
TEST_F(ColdLaunchTest, RecoveryNoticesAreAcknowledgedOnceTheWindowShowsThem) {
    build(true);
    StartupRecoveryNotice notice;
    notice.kind = StartupRecoveryNotice::Kind::quarantined;
    notice.message = "Tandrel could not read the recovery record x.json and moved it to /q/x.json.";
    notice.quarantinedFile = "/q/x.json";
    recovery->setNotices({notice});
    runGate();
    settle();
    EXPECT_EQ(engine().recoveryNotice(), notice.message);
    EXPECT_EQ(recovery->shownNotices(), std::vector<StartupRecoveryNotice>{}) << "held, not yet shown";
    engine().recoveryNoticeShown();
    EXPECT_EQ(recovery->shownNotices(), std::vector<StartupRecoveryNotice>{notice});
    engine().recoveryNoticeShown();
    EXPECT_EQ(recovery->shownNotices().size(), 1u) << "acknowledged once";
}

TEST_F(ColdLaunchTest, OverlappingCallsInspectOnce) {
    build(true);
    recovery->hold();
    bool firstDone = false;
    bool secondDone = false;
    engine().runStartupRecovery([&] { firstDone = true; });
    ASSERT_TRUE(harness->main.runUntil([&] { return recovery->inspections() == 1; }));
    engine().runStartupRecovery([&] { secondDone = true; });
    ASSERT_TRUE(harness->main.runUntil([&] { return secondDone; }));
    EXPECT_TRUE(engine().isRunningStartupRecovery());
    EXPECT_FALSE(engine().permitsNewUpdateWork());
    recovery->release();
    ASSERT_TRUE(harness->main.runUntil([&] { return firstDone; }));
    settle();
    EXPECT_EQ(recovery->inspections(), 1);
    EXPECT_EQ(scans(), 1u);
}

TEST_F(ColdLaunchTest, WithoutRequiredRecoveryTheFirstCallLaunchesAtOnce) {
    build(false);
    runGate();
    settle();
    EXPECT_EQ(recovery->inspections(), 0);
    EXPECT_EQ(scans(), 1u);
    EXPECT_TRUE(engine().hasCompletedInitialScan());
}

// A launch after a scheduled slot passed while the program was not running: the scheduler is
// built and armed, the preference binder arms it again, and both find the window missed while the
// list is still empty (no saved rows). With Homebrew on, an empty list may still be checked, but
// not before the first scan says what the library holds: the one catch-up comes after the launch
// scan and takes the place of the launch's own waiting request. The scan's own check is held until
// the catch-up is asked for, as a real one over the network would still be running then (one that
// had already succeeded would have counted as the catch-up).
TEST_F(ColdLaunchTest, ALaunchAfterAMissedSlotCatchesUpOnceAfterItsScan) {
    build(false);
    ASSERT_TRUE(harness->preferences->settings().enableHomebrew);
    ScheduleCalendar calendar{"Europe/Amsterdam", "en_US"};
    double wallNow = *parseISO8601("2026-12-14T10:20:00+01:00");
    const auto makeScheduler = [&] {
        BackgroundScheduler::Environment environment{harness->main, harness->clock, [&] { return wallNow; }, calendar};
        return std::make_shared<BackgroundScheduler>(harness->engine, *harness->preferences, *harness->defaults,
                                                     std::move(environment), false);
    };
    makeScheduler()->scheduleBackgroundCheck();  // an earlier run armed 11:00, then quit
    wallNow = *parseISO8601("2026-12-14T13:05:00+01:00");

    auto scheduler = makeScheduler();
    holdChecks = true;
    engine().setBackgroundScheduler(std::make_shared<ForwardingScheduler>(scheduler, [this] { checks.open(); }));
    scheduler->scheduleBackgroundCheck();
    scheduler->scheduleAutoInstall();
    PreferenceSubscriptions subscriptions;
    UpdateEnginePreferenceBinder::bindEngine(engine(), scheduler, nullptr, subscriptions);
    while (harness->main.runPending() > 0) {
    }
    runGate();
    settle(2);

    EXPECT_EQ(checkStarts(), (std::vector<std::string>{"scan.auto", "auto.catch-up.launch"}));
    EXPECT_EQ(checkedRowCounts(), (std::vector<std::string>{"1", "1"})) << "no run over an empty list";
    EXPECT_EQ(count(log.messages("Scheduler"), "Recovering missed update check trigger=launch generation=1"), 1u);
    EXPECT_FALSE(scheduler->persistedState().pendingCatchUpGeneration);
}

// Recovery that puts an application's previous copy back in place of what an interrupted update
// left there, as the durable records layer does when it rolls back.
class RestoringRecovery final : public StartupRecovering {
public:
    RestoringRecovery(std::filesystem::path application, std::filesystem::path previous)
        : application_(std::move(application)), previous_(std::move(previous)) {}
    std::vector<StartupRecoveryIssue> recoverInterruptedUpdates(std::stop_token) override { return {}; }
    StartupRecoveryResult recover(std::stop_token) override {
        std::filesystem::remove_all(application_);
        std::filesystem::rename(previous_, application_);
        StartupRecoveryNotice notice;
        notice.kind = StartupRecoveryNotice::Kind::restored;
        notice.operationID = Uuid::random();
        notice.appDisplayName = "Foo";
        notice.message = "Foo was put back to its previous version.";
        notice.applicationPath = application_.string();
        return {{}, {notice}};
    }
    std::string userMessage(const std::vector<StartupRecoveryIssue>&) const override { return {}; }

private:
    std::filesystem::path application_;
    std::filesystem::path previous_;
};

// The last run found an update for Foo and was ended in the middle of installing it. At this
// launch the saved rows are read while the half-installed copy is on disk, so Foo's saved update
// does not hold for it; recovery then puts the previous version back. Foo's update is shown again
// from the saved run at once, not only when the first check has asked its source again.
TEST(StartupRecoveryRowsTest, AnApplicationPutBackShowsItsSavedUpdateBeforeTheFirstCheck) {
    test::LibraryServices library;
    test::TempDir backups;
    const auto writeFoo = [&](const char* version, const char* build) {
        return test::BundleBuilder(library.applications)
            .name("Foo")
            .bundleIdentifier("com.foo")
            .version(version)
            .build(build)
            .extra("SUFeedURL", "https://example.com/foo.xml")
            .write();
    };
    const std::filesystem::path foo = writeFoo("1.0", "100");
    {
        const AppScanResult scanned = AppScanPipeline::run(
            {library.applications}, {}, {}, {}, AppScanServices{library.discovery, *library.cache, nullptr, library.pool});
        test::waitForQueuedWork(library.pool);  // the installation save has finished
        ASSERT_EQ(scanned.rows.size(), 1u);
        AppUpdateInfo candidate = test::makeCandidate("2.0", std::string("200"), "sparkle");
        candidate.id = Uuid::random();
        candidate.appInstallationId = scanned.rows[0].installation.id;
        library.cache->saveUpdateInfo({CachedUpdateInfoRecord::make(candidate, scanned.rows[0].installation)},
                                      ArchitectureContext::current());
    }
    // The interrupted update: the previous copy set aside, the new one half in place.
    std::filesystem::rename(foo, backups / "Foo.app");
    writeFoo("2.0", "200");

    Latch checking;
    test::LogRecorder log;
    test::EngineHarness harness(true, [&](UpdateEngine::Dependencies& d) {
        library.install(d);
        d.startupRecoveryCoordinator = std::make_shared<RestoringRecovery>(foo, backups / "Foo.app");
    });
    harness.preferences->setScanPaths(library.scanPaths());
    harness.addProvider("sparkle", 90)->onCheck = [&](const AppInstallation& app, std::stop_token) {
        checking.wait();
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
    };
    UpdateEngine& engine = *harness.engine;
    ASSERT_TRUE(harness.main.runUntil([&] { return engine.apps().size() == 1; }));
    ASSERT_EQ(engine.apps()[0].status(), AppStatus::unknown) << "the saved update does not hold for the new copy";

    bool done = false;
    engine.runStartupRecovery([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return checking.hasWaiter(); }));
    ASSERT_EQ(engine.apps().size(), 1u);
    EXPECT_EQ(engine.apps()[0].installation.currentVersion, "1.0");
    EXPECT_EQ(engine.apps()[0].status(), AppStatus::updateAvailable);
    EXPECT_TRUE(std::holds_alternative<UpdateInfoOrigin::Cached>(engine.apps()[0].updateInfoOrigin.value));

    checking.open();
    ASSERT_TRUE(harness.main.runUntil([&] { return done && !engine.isCheckingUpdates() && engine.hasCompletedInitialScan(); }));
}

// The signposts in the order they were emitted ("begin <name>", "end <name>", "event <name>"); a
// thread may wait until one of some named lines has been emitted.
class SignpostOrder final : public SignpostSink {
public:
    void emit(const Signpost& signpost) override {
        const char* kind = signpost.kind == Signpost::Kind::begin ? "begin " : signpost.kind == Signpost::Kind::end ? "end " : "event ";
        std::lock_guard lock(mutex_);
        lines_.push_back(kind + std::string(signpost.name));
        changed_.notify_all();
    }
    // False when none came within the bound (a hang of the code under test).
    bool waitForAny(const std::vector<std::string>& wanted) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::ranges::any_of(wanted, [&](const std::string& line) { return std::ranges::count(lines_, line) > 0; });
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A launch over a saved last run: the launch scan reads no bundle before the saved rows are in the
// list, so its bundle reads and tool starts on the same pool never keep them waiting. The saved
// run's read is held until the scan has either begun reading bundles or waits for the saved rows.
TEST(LaunchOrderTest, TheLaunchScanReadsNoBundleBeforeTheSavedRowsArePublished) {
    test::LibraryServices library;
    for (int i = 0; i < 3; ++i) {
        test::BundleBuilder(library.applications)
            .name("App" + std::to_string(i))
            .bundleIdentifier("com.example.saved" + std::to_string(i))
            .version("1.0")
            .extra("SUFeedURL", ("https://example.com/app" + std::to_string(i) + ".xml").c_str())
            .write();
    }
    {
        const AppScanResult scanned = AppScanPipeline::run(
            {library.applications}, {}, {}, {}, AppScanServices{library.discovery, *library.cache, nullptr, library.pool});
        test::waitForQueuedWork(library.pool);  // the installation save has finished
        ASSERT_EQ(scanned.rows.size(), 3u);
        AppUpdateInfo candidate = test::makeCandidate("2.0", std::nullopt, "sparkle");
        candidate.id = Uuid::random();
        candidate.appInstallationId = scanned.rows[0].installation.id;
        library.cache->saveUpdateInfo({CachedUpdateInfoRecord::make(candidate, scanned.rows[0].installation)},
                                      ArchitectureContext::current());
    }

    const auto order = std::make_shared<SignpostOrder>();
    struct SinkScope {
        std::shared_ptr<SignpostSink> previous;
        ~SinkScope() { PerformanceSignposts::setSink(previous); }
    } scope{PerformanceSignposts::setSink(order)};
    AppLibraryCacheOptions options;
    options.baseDirectory = library.cacheFolder;
    options.authenticationKeyProvider = [order] {
        EXPECT_TRUE(order->waitForAny({"begin scanForApps.discovery", "begin coldLaunch.awaitSavedRows"}));
        return std::optional<std::string>(std::string(32, 'k'));
    };
    // Outlives the engine's pool, whose tasks may still save through it.
    const auto heldCache = std::make_shared<AppLibraryCache>(std::move(options));
    test::EngineHarness harness(false, [&](UpdateEngine::Dependencies& d) {
        library.install(d);
        d.libraryCache = heldCache;
    });
    harness.preferences->setScanPaths(library.scanPaths());
    harness.preferences->setEnableHomebrew(false);
    harness.addProvider("sparkle", 90)->onCheck = [](const AppInstallation& app, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
    };
    UpdateEngine& engine = *harness.engine;
    bool done = false;
    engine.runStartupRecovery([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] {
        return done && engine.hasCompletedInitialScan() && !engine.isCheckingUpdates() &&
               !engine.checkScheduler().updateCheckTask && !engine.checkScheduler().queuedUpdateCheck;
    }));

    const std::vector<std::string> lines = order->lines();
    const auto published = std::ranges::find(lines, "event warmStart.rowsPublished");
    const auto firstRead = std::ranges::find(lines, "begin scanForApps.discovery");
    ASSERT_NE(published, lines.end()) << "the saved rows were not published";
    ASSERT_NE(firstRead, lines.end());
    EXPECT_LT(published - lines.begin(), firstRead - lines.begin()) << "the scan read bundles before the saved rows were in the list";
    EXPECT_EQ(engine.apps().size(), 3u);
}

// The program's end reaches the launch's scan: a bundle read still waiting (as on its tool) when
// the end's stop comes is handed that stop, the scan ends, and it publishes nothing of what it had.
TEST(LaunchOrderTest, TheProgramsEndStopsTheLaunchScanAndTheBundleReadsItQueued) {
    test::LibraryServices library;
    for (int i = 0; i < 3; ++i)
        test::BundleBuilder(library.applications).name("App" + std::to_string(i)).bundleIdentifier("com.example.a" + std::to_string(i)).write();
    // Each read waits for its stop; the test lets them go at its end whatever happened.
    struct Reads {
        std::atomic<int> started{0};
        std::mutex mutex;
        std::condition_variable_any changed;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    const auto reads = std::make_shared<Reads>();
    AppDiscoveryService::Options options;
    options.readBundle = [reads](const std::filesystem::path&, const AppInstallation*,
                                 std::stop_token stop) -> std::optional<AppInstallation> {
        ++reads->started;
        std::unique_lock lock(reads->mutex);
        reads->changed.wait(lock, stop, [&] { return reads->released; });
        return std::nullopt;
    };
    AppDiscoveryService discovery(library.pool, library.dir / "home", std::move(options));
    test::EngineHarness harness(false, [&](UpdateEngine::Dependencies& d) {
        library.install(d);
        d.discoveryService = &discovery;
    });
    // Before the engine and its pool go.
    struct Release {
        std::shared_ptr<Reads> reads;
        ~Release() { reads->release(); }
    } release{reads};
    harness.preferences->setScanPaths(library.scanPaths());
    harness.preferences->setEnableHomebrew(false);
    UpdateEngine& engine = *harness.engine;
    bool done = false;
    engine.runStartupRecovery([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return reads->started.load() > 0; }));
    engine.stopChecksForExit();
    ASSERT_TRUE(harness.main.runUntil([&] { return done; })) << "the launch's scan did not end with the program";
    EXPECT_FALSE(engine.hasCompletedInitialScan());
    EXPECT_TRUE(engine.apps().empty());
}

// The "brew.refresh" request of the background Homebrew chain, made once the inventory refresh
// ends: dropped within 120 s of the first check's finish, a check of its own afterwards.
struct BrewRefreshTest : ColdLaunchTest, ::testing::WithParamInterface<std::pair<double, std::vector<std::string>>> {};

TEST_P(BrewRefreshTest, FollowsTheTwoMinuteRule) {
    const auto& [secondsAfterFirstCheck, checks] = GetParam();
    holdInventory = true;
    build(false);
    bool done = false;
    engine().runStartupRecovery([&] { done = true; });
    // The scan's own follow-up ("scan.auto") is the launch's one check.
    ASSERT_TRUE(harness->main.runUntil([&] {
        return done && checkStarts().size() == 1 && !engine().isCheckingUpdates() &&
               !engine().checkScheduler().updateCheckTask && inventory.hasWaiter();
    }));
    harness->clock.advance(secondsAfterFirstCheck);
    inventory.open();
    settle(checks.size());
    EXPECT_EQ(checkStarts(), checks);
}

INSTANTIATE_TEST_SUITE_P(Launch, BrewRefreshTest,
                         ::testing::Values(std::pair(119.0, std::vector<std::string>{"scan.auto"}),
                                           std::pair(120.0, std::vector<std::string>{"scan.auto", "brew.refresh"})));

}  // namespace
}  // namespace tandrel
