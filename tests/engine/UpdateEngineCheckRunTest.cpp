#include "engine/UpdateEngineCheckCoordinator.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "engine/UpdateEngine.h"
#include "engine/UpdatePrewarmCoordinator.h"
#include "engine/UpdateResultMerger.h"
#include "process/ShellExecutor.h"
#include "support/EngineFakes.h"
#include "support/FakeTool.h"
#include "support/LocalNameServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/UnansweredPort.h"

namespace tandrel {
namespace {

using test::ScriptedProvider;

// Holds every check until the test lets it through, so a test sees exactly which checks run at
// once (each check "takes" one release).
class Gate {
public:
    void pass(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return tickets_ > 0; });
        if (tickets_ > 0) --tickets_;
        --waiting_;
        ++passed_;
        changed_.notify_all();
    }
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }
    void release(int count) {
        std::lock_guard lock(mutex_);
        tickets_ += count;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int waiting_ = 0;
    int tickets_ = 0;
    int passed_ = 0;
};

// The scheduler's side: the records of each check run's attempt and success.
class RecordingSchedule final : public BackgroundScheduling {
public:
    void recordCheckAttempt(const std::string& reason, std::optional<double> at) override {
        attempts.emplace_back(reason, at.value_or(0));
    }
    void recordCheckSuccess(std::optional<double> at) override { successes.push_back(at.value_or(0)); }
    void recoverMissedCheck(UpdateScheduleCatchUpTrigger) override {}
    void recoverMissedAutoInstallWindow() override {}
    std::vector<std::pair<std::string, double>> attempts;
    std::vector<double> successes;
};

struct CheckRunTest : ::testing::Test {
    std::shared_ptr<RecordingSchedule> schedule = std::make_shared<RecordingSchedule>();
    std::vector<std::pair<std::string, double>>& attempts = schedule->attempts;
    std::vector<double>& successes = schedule->successes;
    std::vector<std::vector<AppWithUpdate>> installs;
    std::vector<std::vector<AppWithUpdate>> persisted;
    std::function<void()> onPersist;  // called as the run's end saves its rows
    test::EngineHarness harness{false, [this](UpdateEngine::Dependencies& d) {
                                    d.wallClock = [] { return 1.75e9; };
                                    d.hooks.updateAll = [this](std::vector<AppWithUpdate> rows) {
                                        installs.push_back(std::move(rows));
                                    };
                                    d.hooks.persistUpdateInfo = [this](std::vector<AppWithUpdate> rows) {
                                        if (onPersist) onPersist();
                                        persisted.push_back(std::move(rows));
                                    };
                                }};
    UpdateEngine& engine = *harness.engine;
    test::LogRecorder log;
    std::shared_ptr<ScriptedProvider> sparkle = harness.addProvider("sparkle", 10);
    Gate gate;

    CheckRunTest() {
        engine.setBackgroundScheduler(schedule);
        // Every check waits at the gate and then finds version 2.0.
        sparkle->onCheck = [this](const AppInstallation& app, std::stop_token stop) {
            gate.pass(stop);
            return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
        };
    }

    void addRows(int count) {
        std::vector<AppWithUpdate> rows;
        for (int i = 0; i < count; ++i) {
            AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i),
                                                                  "/Applications/App" + std::to_string(i) + ".app",
                                                                  "sparkle");
            installation.identity = AppInstallation::resolvedIdentity(installation);
            rows.push_back(AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {}));
        }
        engine.applyApps(std::move(rows));
    }

    // Pumps the main thread and lets the checks through whenever every running check waits at the
    // gate, until `done` holds.
    void drive(const std::function<bool()>& done) {
        for (int round = 0; round < 200 && !done(); ++round) {
            ASSERT_TRUE(harness.main.runUntil(
                [&] { return done() || (gate.waiting() > 0 && gate.waiting() == sparkle->running); }));
            if (done()) break;
            const int batch = gate.waiting();
            const int target = gate.passed() + batch;
            gate.release(batch);
            ASSERT_TRUE(harness.main.runUntil([&] { return gate.passed() >= target; }));
        }
        ASSERT_TRUE(done());
    }

    std::vector<std::string> runLines() const { return log.messages("UpdateCheck"); }
    std::size_t finishedRuns() const {
        return std::ranges::count_if(runLines(), [](const std::string& l) { return l.find(" finished ") != l.npos; });
    }
    bool idle() const {
        return !engine.isCheckingUpdates() && !engine.checkScheduler().updateCheckTask;
    }
};

TEST_F(CheckRunTest, TwentyChecksAtOnceAndEveryRowBack) {
    addRows(50);
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    // Twenty checks wait at the gate, and no more start.
    ASSERT_TRUE(harness.main.runUntil([&] { return gate.waiting() == 20; }));
    EXPECT_EQ(sparkle->running, 20);
    drive([&] { return done; });

    EXPECT_EQ(sparkle->peakRunning, 20);
    EXPECT_EQ(sparkle->checks, 50);
    ASSERT_EQ(engine.apps().size(), 50u);
    for (const AppWithUpdate& row : engine.apps()) EXPECT_EQ(row.updateInfo->latestVersion, "2.0");
    EXPECT_TRUE(engine.checkingAppIds().empty());
    EXPECT_FALSE(engine.isCheckingUpdates());
    EXPECT_FALSE(engine.refreshPhase());

    const auto lines = runLines();
    ASSERT_EQ(lines.size(), 3u);
    std::smatch start;
    ASSERT_TRUE(std::regex_match(lines[0], start, std::regex("check=([0-9A-F-]{36}) started reason=manual apps=50")));
    const std::string id = start[1];
    EXPECT_EQ(lines[1], "check=" + id + " autoInstallCandidates=0 formulaAutoUpgrade=false");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("check=" + id +
                                                      " finished cancelled=false superseded=false checkedApps=true "
                                                      "commandLineRefreshed=false availableUpdates=50 duration=\\d+s")));
    EXPECT_EQ(attempts, (std::vector<std::pair<std::string, double>>{{"manual", 1.75e9}}));
    EXPECT_EQ(successes.size(), 1u);
    EXPECT_TRUE(installs.empty());  // a manual run installs nothing
}

// The cask catalogue a launch reads beside its scan is read to its end before a check that follows
// at once starts checking (their passing heaps would add up); a run without a cask to check does not
// wait for it.
TEST(CheckRunCaskCatalogue, TheChecksStartOnceTheCatalogueIsRead) {
    class HeldCatalogue final : public CaskFactsRefreshing {
    public:
        void startRefreshingCaskInfos(const std::vector<std::string>&, std::stop_token) override {}
        void awaitCatalogue() override {
            std::unique_lock lock(mutex);
            ++waits;
            changed.notify_all();
            changed.wait(lock, [&] { return read; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        int waits = 0;
        bool read = false;
    };
    for (const bool withCask : {true, false}) {
        SCOPED_TRACE(withCask ? "a cask to check" : "no cask to check");
        HeldCatalogue catalogue;
        test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) {
                                        d.wallClock = [] { return 1.75e9; };
                                        d.caskFacts = &catalogue;
                                    }};
        UpdateEngine& engine = *harness.engine;
        auto sparkle = harness.addProvider("sparkle", 10);
        std::vector<AppWithUpdate> rows;
        for (int i = 0; i < 3; ++i) {
            AppInstallation installation = test::makeInstallation(
                "1.0", std::nullopt, "com.example.app" + std::to_string(i), "/Applications/App" + std::to_string(i) + ".app",
                "sparkle");
            if (withCask && i == 1) installation.homebrewStatus = HomebrewStatus::adopted("app-one");
            installation.identity = AppInstallation::resolvedIdentity(installation);
            rows.push_back(AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {}));
        }
        engine.applyApps(std::move(rows));
        bool done = false;
        engine.checkForUpdates([&] { done = true; });
        if (withCask) {
            ASSERT_TRUE(harness.main.runUntil([&] {
                std::lock_guard lock(catalogue.mutex);
                return catalogue.waits == 1;
            }));
            EXPECT_EQ(sparkle->checks, 0);  // no check while the catalogue is read
            {
                std::lock_guard lock(catalogue.mutex);
                catalogue.read = true;
            }
            catalogue.changed.notify_all();
        }
        ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
        EXPECT_EQ(sparkle->checks, 3);
        std::lock_guard lock(catalogue.mutex);
        EXPECT_EQ(catalogue.waits, withCask ? 1 : 0);
    }
}

// The run hands its rows on to the merge instead of copying them: what it leaves is the list it
// found, row for row and in order, each row with its installation and web site, the ignored row as
// it was; only the candidates are new, and the cache write gets exactly the published rows.
TEST_F(CheckRunTest, TheListAfterARunIsTheListItFoundWithTheNewCandidates) {
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < 4; ++i) {
        AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i),
                                                              "/Applications/App" + std::to_string(i) + ".app", "sparkle");
        installation.identity = AppInstallation::resolvedIdentity(installation);
        std::optional<AppUpdateInfo> candidate;
        if (i == 3) {
            candidate = test::makeCandidate("1.5", std::nullopt, "sparkle");
            candidate->appInstallationId = installation.id;
        }
        rows.push_back(AppWithUpdate::make(installation, candidate, UpdateInfoOrigin::live(), false, {}));
    }
    rows[1].resolvedWebsite = ResolvedWebsite{*Url::parse("https://one.example"), ResolvedWebsite::SourceType::curated, 1};
    rows[3].resolvedWebsite = ResolvedWebsite{*Url::parse("https://three.example"), ResolvedWebsite::SourceType::curated, 1};
    engine.applyApps(rows);
    harness.preferences->ignoreApp(rows[3].id(), std::nullopt);
    const std::vector<AppWithUpdate> before = engine.currentAppsSnapshot();
    ASSERT_EQ(before.size(), 4u);

    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    drive([&] { return done; });

    EXPECT_EQ(sparkle->checks, 3);
    const std::vector<AppWithUpdate> after = engine.currentAppsSnapshot();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].installation, before[i].installation) << i;
        EXPECT_EQ(after[i].resolvedWebsite, before[i].resolvedWebsite) << i;
        if (i < 3) {
            EXPECT_EQ(after[i].updateInfo->latestVersion, "2.0") << i;
        }
    }
    EXPECT_EQ(after[3], before[3]);
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0], engine.apps());
}

// The run's end hands the new rows to the cache from its own thread: the window's thread only lays
// them over the list.
TEST_F(CheckRunTest, TheEndSavesItsRowsFromTheRunsThread) {
    addRows(3);
    std::optional<bool> savedOnMain;
    onPersist = [&] { savedOnMain = harness.main.isMainThread(); };
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    drive([&] { return done; });
    ASSERT_EQ(persisted.size(), 1u);
    ASSERT_TRUE(savedOnMain);
    EXPECT_FALSE(*savedOnMain);
    EXPECT_EQ(persisted[0], engine.apps());
}

// The list a run started from (after a warm start, rows that hold their cached records) is let go
// before the run's end saves the new rows, so that both are not held at once.
TEST_F(CheckRunTest, TheListARunStartedFromIsLetGoBeforeItsEndSaves) {
    addRows(30);
    std::weak_ptr<const std::vector<AppWithUpdate>> started = engine.sharedApps();
    std::optional<bool> heldAtSave;
    onPersist = [&] { heldAtSave = !started.expired(); };
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    drive([&] { return done; });
    ASSERT_EQ(persisted.size(), 1u);
    ASSERT_TRUE(heldAtSave);
    EXPECT_FALSE(*heldAtSave);
    for (const AppWithUpdate& row : engine.apps()) EXPECT_EQ(row.updateInfo->latestVersion, "2.0");
}

TEST_F(CheckRunTest, RequestsDuringARunAndAfterIt) {
    addRows(3);
    engine.requestUpdateCheck("auto.timer", true);
    ASSERT_TRUE(harness.main.runUntil([&] { return engine.isCheckingUpdates() && gate.waiting() == 3; }));

    engine.requestUpdateCheck("preference.beta", true);
    engine.requestUpdateCheck("preference.sources", true);
    engine.requestUpdateCheck("scan.auto", false);  // unforced while busy: dropped
    EXPECT_EQ(engine.checkScheduler().queuedUpdateCheck,
              (UpdateCheckScheduler::QueuedCheck{"preference.sources", true}));

    drive([&] { return finishedRuns() == 2 && idle(); });
    const auto lines = runLines();
    std::vector<std::string> kinds;
    for (const auto& line : lines) {
        if (line.find(" started reason=") != line.npos) kinds.push_back(line.substr(line.find("reason=")));
        if (line.find(" finished ") != line.npos) kinds.push_back("finished");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"reason=auto.timer apps=3", "finished", "reason=preference.sources apps=3",
                                               "finished"}));
    EXPECT_FALSE(engine.checkScheduler().queuedUpdateCheck);
    EXPECT_FALSE(engine.checkScheduler().currentUpdateCheckReason);

    // The 120 s rule for unforced requests, on the engine's clock.
    harness.clock.advance(119);
    engine.requestUpdateCheck("scan.auto", false);
    EXPECT_FALSE(engine.checkScheduler().updateCheckTask);
    harness.clock.advance(1);
    engine.requestUpdateCheck("scan.auto", false);
    EXPECT_TRUE(engine.checkScheduler().updateCheckTask);
    drive([&] { return finishedRuns() == 3 && idle(); });
}

// A forced request whose cause arose before the running check was accepted is answered by that
// check; one whose cause is newer, or that names no cause, still waits for a run of its own.
TEST_F(CheckRunTest, AForcedRequestIsAnsweredByARunAcceptedSinceItsCause) {
    addRows(3);
    const double causeBeforeRun = harness.clock.now();
    harness.clock.advance(5);
    engine.requestUpdateCheck("scan.auto", true);
    ASSERT_TRUE(harness.main.runUntil([&] { return engine.isCheckingUpdates() && gate.waiting() == 3; }));
    harness.clock.advance(5);
    const double runAcceptedAt = causeBeforeRun + 5;

    struct Case {
        const char* reason;
        std::optional<double> askedSince;
        std::optional<std::string> waitingAfter;  // the request that waits afterwards
    };
    for (const Case& c : {Case{"cause.before", causeBeforeRun, std::nullopt},
                          Case{"cause.atAcceptance", runAcceptedAt, std::nullopt},
                          Case{"cause.after", runAcceptedAt + 1, "cause.after"},
                          Case{"cause.unnamed", std::nullopt, "cause.unnamed"}}) {
        SCOPED_TRACE(c.reason);
        engine.requestUpdateCheck(c.reason, true, c.askedSince);
        const auto& waiting = engine.checkScheduler().queuedUpdateCheck;
        EXPECT_EQ(waiting ? std::optional(waiting->reason) : std::nullopt, c.waitingAfter);
    }
    drive([&] { return finishedRuns() == 2 && idle(); });
    EXPECT_FALSE(engine.checkScheduler().currentRunSince);

    // Once the runs have finished: a cause before the last run's acceptance is answered by it, a
    // later one starts a run.
    const double lastAcceptedAt = harness.clock.now();
    harness.clock.advance(5);
    engine.requestUpdateCheck("cause.beforeLastRun", true, lastAcceptedAt);
    EXPECT_FALSE(engine.checkScheduler().updateCheckTask);
    engine.requestUpdateCheck("cause.afterLastRun", true, lastAcceptedAt + 1);
    EXPECT_TRUE(engine.checkScheduler().updateCheckTask);
    drive([&] { return finishedRuns() == 3 && idle(); });
}

TEST_F(CheckRunTest, RequestsWithoutRows) {
    harness.preferences->setEnableHomebrew(false);
    engine.requestUpdateCheck("auto.timer", true);
    EXPECT_FALSE(engine.checkScheduler().updateCheckTask);
    engine.requestUpdateCheck("preference.sources", true);
    EXPECT_FALSE(engine.checkScheduler().updateCheckTask);

    harness.preferences->setEnableHomebrew(true);
    engine.requestUpdateCheck("preference.sources", true);
    EXPECT_FALSE(engine.checkScheduler().updateCheckTask);
    engine.requestUpdateCheck("auto.timer", true);
    ASSERT_TRUE(engine.checkScheduler().updateCheckTask);
    drive([&] { return finishedRuns() == 1 && idle(); });
    EXPECT_TRUE(std::regex_match(runLines().back(), std::regex("check=.* finished cancelled=false superseded=false "
                                                               "checkedApps=false commandLineRefreshed=false .*")));
    EXPECT_TRUE(successes.empty());  // nothing was examined
}

TEST_F(CheckRunTest, ForcedRefreshDuringTheChecksLeavesTheNewStateAlone) {
    addRows(3);
    engine.requestUpdateCheck("auto.timer", true);
    ASSERT_TRUE(harness.main.runUntil([&] { return gate.waiting() == 3; }));
    engine.requestUpdateCheck("preference.beta", true);

    engine.forceManualRefresh();
    EXPECT_FALSE(engine.isCheckingUpdates());
    EXPECT_FALSE(engine.checkScheduler().queuedUpdateCheck);
    EXPECT_EQ(log.messages("UpdateEngine"),
              std::vector<std::string>{"Forcing manual app refresh; clearing flags (isScanning=false, "
                                       "isCheckingUpdates=true, refreshPhase=checking)"});
    // A new refresh takes the state over.
    engine.setIsCheckingUpdates(true);
    engine.setRefreshPhase(RefreshPhase::checking);

    drive([&] { return finishedRuns() == 1; });
    EXPECT_TRUE(std::regex_match(runLines().back(),
                                 std::regex("check=.* finished cancelled=true superseded=true checkedApps=true .*")));
    EXPECT_TRUE(engine.isCheckingUpdates());
    EXPECT_EQ(engine.refreshPhase(), RefreshPhase::checking);
    EXPECT_EQ(successes.size(), 1u);  // the partition had found rows
    EXPECT_TRUE(engine.checkingAppIds().empty());
    EXPECT_EQ(engine.apps()[0].updateInfo, std::nullopt);  // a cancelled run applies nothing
}

// The list fills in while the run goes on: a finished check's row is shown while other checks
// still wait, and the run's own merge, log and summary come only at its end.
TEST_F(CheckRunTest, RowsReachTheListAsTheirChecksFinish) {
    addRows(3);
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return gate.waiting() == 3; }));
    const auto checkedRows = [&] {
        return std::ranges::count_if(engine.apps(), [](const AppWithUpdate& row) { return row.updateInfo.has_value(); });
    };

    gate.release(1);
    ASSERT_TRUE(harness.main.runUntil([&] { return checkedRows() == 1; }));
    EXPECT_EQ(gate.waiting(), 2);
    EXPECT_TRUE(engine.isCheckingUpdates());
    EXPECT_EQ(engine.checkingAppIds().size(), 3u);  // rows stay marked until the run's end
    EXPECT_EQ(finishedRuns(), 0u);
    EXPECT_TRUE(log.messages("UpdateCheckWorkflow").empty());

    gate.release(2);
    ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    EXPECT_EQ(checkedRows(), 3);
    EXPECT_EQ(log.messages("UpdateCheckWorkflow"), std::vector<std::string>{"Updated 3 apps with update info"});
    EXPECT_TRUE(engine.checkingAppIds().empty());
}

// Per change of the engine's rows: the positions replaced where they stood, or none for a list
// published anew.
using ReplacedPositions = std::vector<std::optional<std::vector<std::size_t>>>;
auto recordReplacedPositions(UpdateEngine& engine, ReplacedPositions& changes) {
    return engine.didChange.subscribe([&engine, &changes](UpdateEngine::Field field) {
        if (field != UpdateEngine::Field::apps) return;
        if (!engine.replacedRows()) {
            changes.emplace_back(std::nullopt);
            return;
        }
        std::vector<std::size_t> positions;
        for (const auto& [position, old] : *engine.replacedRows()) positions.push_back(position);
        std::ranges::sort(positions);
        changes.emplace_back(std::move(positions));
    });
}

// The run's end changes only the rows no batch brought: rows a batch already laid over the list
// are neither replaced nor rebuilt again, and the end is told as rows replaced where they stood.
TEST_F(CheckRunTest, TheRunsEndReplacesOnlyWhatNoBatchBrought) {
    addRows(4);
    ReplacedPositions changes;
    auto observer = recordReplacedPositions(engine, changes);
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return gate.waiting() == 4; }));
    const auto shownWithUpdate = [&](std::size_t row) { return engine.apps()[row].updateInfo.has_value(); };
    // Two rows reach the list in batches of their own while the others still wait.
    for (std::size_t row : {0u, 1u}) {
        gate.release(1);
        ASSERT_TRUE(harness.main.runUntil([&] { return shownWithUpdate(0) + shownWithUpdate(1) + shownWithUpdate(2) +
                                                           shownWithUpdate(3) == int(row + 1); }));
    }
    const std::vector<AppWithUpdate> afterBatches = engine.apps();
    const std::size_t batchChanges = changes.size();
    gate.release(2);
    ASSERT_TRUE(harness.main.runUntil([&] { return done; }));

    ASSERT_GT(changes.size(), batchChanges);
    const auto& end = changes.back();
    ASSERT_TRUE(end.has_value()) << "the run's end republished the whole list";
    std::set<std::size_t> landedBefore;
    for (std::size_t i = 0; i < afterBatches.size(); ++i)
        if (afterBatches[i].updateInfo) landedBefore.insert(i);
    ASSERT_EQ(landedBefore.size(), 2u);
    for (std::size_t position : *end) EXPECT_FALSE(landedBefore.contains(position)) << position;
    for (std::size_t i : landedBefore) EXPECT_EQ(engine.apps()[i], afterBatches[i]) << i;
    for (const AppWithUpdate& row : engine.apps()) EXPECT_EQ(row.updateInfo->latestVersion, "2.0");
}

// The program's end stops a run that was started without a stop token of its own (the launch's
// run): no check starts after it, the run waits for none under way, it ends as cancelled and
// nothing more is laid over the list.
TEST_F(CheckRunTest, TheProgramsEndStopsEveryRun) {
    addRows(30);
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return gate.waiting() == 20; }));
    const std::vector<AppWithUpdate> before = engine.apps();
    engine.stopChecksForExit();
    ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    EXPECT_EQ(sparkle->checks, 20);
    EXPECT_FALSE(engine.isCheckingUpdates());
    EXPECT_EQ(engine.apps(), before);
    const auto lines = runLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("finished cancelled=true"), std::string::npos) << lines.back();
    // The run waited for none of them, but they still leave the test's gate on their way out.
    ASSERT_TRUE(harness.main.runUntil([&] { return gate.passed() == 20; }));
}

// An outdated-package list that counts its loads.
struct FakeOutdatedList final : HomebrewOutdatedListLoading {
    int loads = 0;
    std::optional<std::string> error;
    void loadOutdated(bool force, std::stop_token) override {
        EXPECT_TRUE(force);
        ++loads;
    }
    std::optional<std::string> errorMessage() const override { return error; }
};

struct FailingShell final : ShellExecutor {
    std::expected<ShellResult, ProcessRunnerError> run(std::string_view, const EnvironmentMap&, std::stop_token) override {
        return std::unexpected(ProcessRunnerError::of(ProcessRunnerError::Kind::spawnFailed));
    }
};

TEST(HomebrewIndexRefreshTest, FakeBrew) {
    test::TempDir dir;
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    DefaultShellExecutor shell(std::make_shared<ProcessRunner>(), 30, EnvironmentMap{{"PATH", bin.string()}, {"HOME", dir.path().string()}});
    FakeOutdatedList formulae;
    FakeOutdatedList casks;
    test::LogRecorder log;
    const auto refresh = [&] { return UpdateEngineCheckCoordinator::refreshHomebrewIndex(formulae, casks, shell, {}); };

    // No brew: nothing is reloaded and nothing logged.
    EXPECT_FALSE(refresh());
    EXPECT_EQ(formulae.loads + casks.loads, 0);
    EXPECT_TRUE(log.messages("Homebrew").empty());

    test::FakeTool brew(bin, "brew");
    brew.on({"update"}, {.exitCode = 1});
    EXPECT_TRUE(refresh());
    EXPECT_EQ(log.messages("Homebrew"),
              std::vector<std::string>{"Background Homebrew index refresh failed; checking cached index"});
    EXPECT_EQ(formulae.loads, 1);
    EXPECT_EQ(casks.loads, 1);

    casks.error = "brew outdated failed";
    EXPECT_FALSE(refresh());
    EXPECT_EQ(casks.loads, 2);

    FailingShell failing;
    casks.error.reset();
    EXPECT_TRUE(UpdateEngineCheckCoordinator::refreshHomebrewIndex(formulae, casks, failing, {}));
    EXPECT_EQ(log.messages("Homebrew").back(), "Background Homebrew index refresh unavailable; checking cached index");
    EXPECT_EQ(casks.loads, 3);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(UpdateEngineCheckCoordinator::refreshHomebrewIndex(formulae, casks, shell, stopped.get_token()));
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// With the network down, checks whose feeds can neither be looked up nor reached end as "offline"
// failures within the request limit: once the first requests found no network path, the rest fail
// at once. The transfers run on their own clock, moved on until the run is over.
TEST(CheckRunFailures, ChecksWithoutANetworkPathEndAsOffline) {
    test::EngineHarness harness;
    UpdateEngine& engine = *harness.engine;
    auto sparkle = harness.addProvider("sparkle", 10);
    test::UnansweredPort unanswered;
    ManualClock transferClock;
    HttpClientConfig config;
    config.connectTo = {"::127.0.0.1:" + std::to_string(unanswered.port())};
    config.networkPathAvailable = [] { return false; };
    config.clock = &transferClock;
    const HttpClient client(config);
    sparkle->onCheck = [&](const AppInstallation& app, std::stop_token stop) -> ScriptedProvider::CheckAnswer {
        HttpRequest request;
        request.url = "https://feeds." + app.bundleIdentifier + ".example/appcast.xml";
        request.idleTimeout = std::chrono::seconds(20);
        const auto response = client.send(request, stop);
        if (!response) return std::unexpected(ProviderError(UpdateProviderError::networkError(response.error())));
        return std::optional<UpdateInfo>{};
    };
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < 45; ++i) {
        AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i),
                                                              "/Applications/App" + std::to_string(i) + ".app", "sparkle");
        installation.identity = AppInstallation::resolvedIdentity(installation);
        rows.push_back(AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    engine.applyApps(rows);

    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    for (int round = 0; round < 600 && !done; ++round) {
        transferClock.advance(20);
        harness.main.runUntil([&] { return done; }, std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(engine.apps().size(), 45u);
    for (const AppWithUpdate& row : engine.apps()) {
        SCOPED_TRACE(row.installation.bundleIdentifier);
        ASSERT_TRUE(row.checkFailure.has_value());
        EXPECT_EQ(row.checkFailure->kind, CandidateRefreshFailureKind::offline);
        EXPECT_EQ(row.status(), AppStatus::error);
    }
}

// What every row of a check run reads when its feed's host is not found, by what the name servers
// do: where names can be looked up (the control question in the root zone is answered "no such
// name", over UDP or TCP, at once or late) a host that is not found is that source's failure;
// where they cannot (a forwarder whose upstream is gone refusing or failing every name, a server
// that never answers, nothing listening) every row is offline. One name server of the test's own,
// changed between the rows; each row a fresh engine and client, ten applications at once.
TEST(CheckRunFailures, HostsNotFoundReadOfflineOnlyWhereNoNameCanBeLookedUp) {
    using Answer = test::LocalNameServer::Answer;
    using Transport = test::LocalNameServer::Transport;
    struct Row {
        const char* what;
        Answer answer;
        Transport transport;
        CandidateRefreshFailureKind reads;
    };
    const Row rows[] = {
        {"dead hosts, no such name", Answer::noSuchName, Transport::udp, CandidateRefreshFailureKind::sourceUnavailable},
        {"dead hosts, server failure", Answer::serverFailure, Transport::udp, CandidateRefreshFailureKind::sourceUnavailable},
        {"dead hosts, refused", Answer::refused, Transport::udp, CandidateRefreshFailureKind::sourceUnavailable},
        {"forwarder without upstream, refused", Answer::forwarderRefused, Transport::udp, CandidateRefreshFailureKind::offline},
        {"forwarder without upstream, server failure", Answer::forwarderServerFailure, Transport::udp,
         CandidateRefreshFailureKind::offline},
        {"silent server", Answer::silent, Transport::udp, CandidateRefreshFailureKind::offline},
        {"nothing listening", Answer::nothingListening, Transport::udp, CandidateRefreshFailureKind::offline},
        {"TCP-only server, dead hosts", Answer::noSuchName, Transport::tcpOnly, CandidateRefreshFailureKind::sourceUnavailable},
        {"TCP-only forwarder without upstream", Answer::forwarderRefused, Transport::tcpOnly,
         CandidateRefreshFailureKind::offline},
        {"server failure after 1.5 s, dead hosts", Answer::slowServerFailure, Transport::udp,
         CandidateRefreshFailureKind::sourceUnavailable},
    };
    std::string whyNot;
    const auto names = test::LocalNameServer::start(Answer::noSuchName, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        names->become(row.answer, row.transport);
        test::EngineHarness harness;
        UpdateEngine& engine = *harness.engine;
        auto sparkle = harness.addProvider("sparkle", 10);
        HttpClientConfig config;
        config.networkPathAvailable = [] { return true; };
        config.useEnvironmentProxy = false;
        const HttpClient client(config);
        sparkle->onCheck = [&](const AppInstallation& app, std::stop_token stop) -> ScriptedProvider::CheckAnswer {
            HttpRequest request;
            request.url = "https://" + app.bundleIdentifier.substr(app.bundleIdentifier.rfind('.') + 1) +
                          ".gone.tandrel.test/appcast.xml";
            request.idleTimeout = std::chrono::seconds(30);
            const auto response = client.send(request, stop);
            if (!response) return std::unexpected(ProviderError(UpdateProviderError::networkError(response.error())));
            return std::optional<UpdateInfo>{};
        };
        std::vector<AppWithUpdate> apps;
        for (int i = 0; i < 10; ++i) {
            AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i),
                                                                  "/Applications/App" + std::to_string(i) + ".app", "sparkle");
            installation.identity = AppInstallation::resolvedIdentity(installation);
            apps.push_back(AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {}));
        }
        engine.applyApps(apps);

        bool done = false;
        engine.checkForUpdates([&] { done = true; });
        ASSERT_TRUE(harness.main.runUntil([&] { return done; }, std::chrono::minutes(3)));
        ASSERT_EQ(engine.apps().size(), 10u);
        int reading = 0;
        for (const AppWithUpdate& checked : engine.apps()) {
            ASSERT_TRUE(checked.checkFailure.has_value()) << checked.installation.bundleIdentifier;
            EXPECT_EQ(checked.status(), AppStatus::error);
            if (checked.checkFailure->kind == row.reads) ++reading;
        }
        EXPECT_EQ(reading, 10) << "rows reading \"" << displayName(row.reads) << "\"";
    }
}

// A library whose feeds all fail (offline, a server error, a broken feed): no row passes for up to
// date; each carries the failure and counts as an error, and a later good check clears it.
TEST(CheckRunFailures, ARowWhoseSourcesAllFailedIsAFailedCheckNotUpToDate) {
    test::EngineHarness harness;
    UpdateEngine& engine = *harness.engine;
    auto sparkle = harness.addProvider("sparkle", 10);
    auto github = harness.addProvider("github", 5);
    std::atomic<bool> healthy = false;
    sparkle->onCheck = [&](const AppInstallation& app, std::stop_token) -> ScriptedProvider::CheckAnswer {
        if (healthy) return std::optional<UpdateInfo>{};
        if (app.bundleIdentifier == "com.example.broken")
            return std::unexpected(ProviderError(UpdateProviderError::checkFailed("Failed to parse appcast XML")));
        return std::unexpected(ProviderError(UpdateProviderError::checkFailed("The server answered 500.")));
    };
    github->onCheck = [&](const AppInstallation& app, std::stop_token) -> ScriptedProvider::CheckAnswer {
        if (app.bundleIdentifier == "com.example.github") return std::optional<UpdateInfo>{};  // answers: none
        return std::unexpected(ProviderError(UpdateProviderError::checkFailed("Could not connect to the server.")));
    };
    std::vector<AppWithUpdate> rows;
    for (const char* name : {"offline", "broken", "github"}) {
        AppInstallation installation = test::makeInstallation("1.0", std::nullopt, std::string("com.example.") + name,
                                                              std::string("/Applications/") + name + ".app", "sparkle");
        installation.identity = AppInstallation::resolvedIdentity(installation);
        rows.push_back(AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    engine.applyApps(rows);

    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    std::map<std::string, AppWithUpdate> byName;
    for (const AppWithUpdate& row : engine.apps()) byName[row.installation.bundleIdentifier] = row;
    ASSERT_EQ(byName.size(), 3u);
    for (const char* failed : {"com.example.offline", "com.example.broken"}) {
        SCOPED_TRACE(failed);
        const AppWithUpdate& row = byName[failed];
        EXPECT_EQ(row.status(), AppStatus::error);
        ASSERT_TRUE(row.checkFailure.has_value());
        EXPECT_EQ(row.checkFailure->detail.empty(), false);
    }
    EXPECT_NE(byName["com.example.offline"].checkFailure->detail.find("connect"), std::string::npos);
    // A source that answered (no update) makes a good check, even when another one failed first.
    EXPECT_FALSE(byName["com.example.github"].checkFailure.has_value());
    EXPECT_NE(byName["com.example.github"].status(), AppStatus::error);

    healthy = true;
    done = false;
    engine.checkForUpdates([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    for (const AppWithUpdate& row : engine.apps()) EXPECT_FALSE(row.checkFailure.has_value()) << row.installation.name;
}

// An interim batch merged in place gives the list that merging it over the whole list gives: a row
// that got an update, a row whose every source failed, a skipped version, a row whose new source
// is switched off (it leaves the list), a row the batch does not name and a checked application
// that is no longer listed.
TEST(InterimBatchTest, MergedInPlaceAsTheWholeMergeWouldBe) {
    const auto installation = [](const std::string& name, std::optional<std::string> provider) {
        AppInstallation made = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                      "/Applications/" + name + ".app", std::move(provider));
        made.name = name;
        return made;
    };
    const auto candidate = [](const AppInstallation& app, const std::string& provider, const std::string& version) {
        AppUpdateInfo info = test::makeCandidate(version, std::nullopt, provider);
        info.id = Uuid::random();
        info.appInstallationId = app.id;
        return info;
    };
    const AppInstallation updated = installation("updated", "sparkle");
    const AppInstallation failed = installation("failed", "sparkle");
    const AppInstallation skipped = installation("skipped", "sparkle");
    const AppInstallation moved = installation("moved", std::nullopt);
    const AppInstallation untouched = installation("untouched", "sparkle");
    const AppInstallation gone = installation("gone", "sparkle");

    std::vector<AppWithUpdate> listed = {
        AppWithUpdate::make(updated, std::nullopt, UpdateInfoOrigin::live(), false, {}),
        AppWithUpdate::make(failed, candidate(failed, "sparkle", "2.0"), UpdateInfoOrigin::live(), false, {}),
        AppWithUpdate::make(skipped, std::nullopt, UpdateInfoOrigin::live(), false, {}),
        AppWithUpdate::make(moved, std::nullopt, UpdateInfoOrigin::live(), false, {}),
        AppWithUpdate::make(untouched, candidate(untouched, "sparkle", "3.0"), UpdateInfoOrigin::live(), false, {}),
    };
    listed[0].resolvedWebsite = ResolvedWebsite{*Url::parse("https://updated.example.com"),
                                                ResolvedWebsite::SourceType::sparkleFeed, 0.95};
    AppWithUpdate failedCheck = AppWithUpdate::make(failed, std::nullopt, UpdateInfoOrigin::live(), false, {});
    failedCheck.checkFailure = CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "no route", std::nullopt};
    const std::vector<AppWithUpdate> batch = {
        AppWithUpdate::make(updated, candidate(updated, "sparkle", "2.0"), UpdateInfoOrigin::live(), false, {}),
        failedCheck,
        AppWithUpdate::make(skipped, candidate(skipped, "sparkle", "4.0"), UpdateInfoOrigin::live(), false, {}),
        AppWithUpdate::make(moved, candidate(moved, "github", "2.0"), UpdateInfoOrigin::live(), false, {}),
        AppWithUpdate::make(gone, candidate(gone, "sparkle", "2.0"), UpdateInfoOrigin::live(), false, {}),
    };
    const std::set<std::string> known = {"com.example.cask"};

    const auto engineOver = [&](test::EngineHarness& harness) {
        harness.preferences->setSkippedUpdateIds({"com.example.skipped::4.0"});
        harness.preferences->setEnableGitHub(false);
        harness.engine->applyApps(listed);
    };
    test::EngineHarness inPlace;
    engineOver(inPlace);
    const std::int64_t revision = inPlace.engine->appsRevision();
    inPlace.engine->applyCheckedRows(batch, known);

    test::EngineHarness whole;
    engineOver(whole);
    std::set<Uuid> checkedIds;
    std::map<Uuid, ResolvedWebsite> websites;
    for (const AppWithUpdate& row : batch) checkedIds.insert(row.id());
    for (const AppWithUpdate& row : whole.engine->currentAppsSnapshot())
        if (row.resolvedWebsite && checkedIds.contains(row.id())) websites.emplace(row.id(), *row.resolvedWebsite);
    whole.engine->applyApps(UpdateResultMerger::merge(whole.engine->currentAppsSnapshot(), batch, {}, {}, checkedIds,
                                                      websites, known, false));

    EXPECT_EQ(inPlace.engine->appsRevision(), revision + 1);
    EXPECT_EQ(inPlace.engine->currentAppsSnapshot(), whole.engine->currentAppsSnapshot());
    EXPECT_EQ(inPlace.engine->apps(), whole.engine->apps());

    std::vector<std::string> shown;
    for (const AppWithUpdate& row : inPlace.engine->apps())
        shown.push_back(row.installation.name + " " + std::string(rawValue(row.status())));
    EXPECT_EQ(shown, (std::vector<std::string>{"updated update_available", "failed error", "skipped unknown",
                                               "untouched update_available"}));
    EXPECT_EQ(inPlace.engine->apps()[0].resolvedWebsite, listed[0].resolvedWebsite);
}

// Batch after batch, the published list stays what merging each batch into the whole list gives,
// also where the engine reuses the list it published two batches before or the copy a run made
// before its first batch; and a list that someone still holds is never written.
TEST(InterimBatchTest, ListsFollowEveryBatchAndAListStillHeldStaysAsItWas) {
    std::vector<AppInstallation> apps;
    std::vector<AppWithUpdate> listed;
    for (const std::string name : {"a", "b", "c", "d"}) {
        AppInstallation made = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                      "/Applications/" + name + ".app", std::string("sparkle"));
        made.name = name;
        apps.push_back(made);
        listed.push_back(AppWithUpdate::make(made, std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    const auto found = [&](std::size_t app, const std::string& version) {
        AppUpdateInfo info = test::makeCandidate(version, std::nullopt, "sparkle");
        info.id = Uuid::random();
        info.appInstallationId = apps[app].id;
        return AppWithUpdate::make(apps[app], info, UpdateInfoOrigin::live(), false, {});
    };
    // Rows changed again one and two batches later, and rows changed only once.
    const std::vector<std::vector<AppWithUpdate>> batches = {
        {found(0, "2.0")}, {found(1, "2.0")}, {found(0, "3.0"), found(2, "2.0")}, {found(1, "3.0")},
        {found(3, "2.0"), found(0, "4.0")}, {found(2, "3.0")}};

    test::EngineHarness inPlace;
    test::EngineHarness whole;
    inPlace.engine->applyApps(listed);
    whole.engine->applyApps(listed);
    std::shared_ptr<const std::vector<AppWithUpdate>> held;
    std::vector<AppWithUpdate> heldRows;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        // A run's copy before its first batch; called again later it keeps the spare a batch left.
        if (i == 0 || i == 3) inPlace.engine->takeCheckedRowsCopies(CheckedRowsCopies::of(inPlace.engine->sharedApps()));
        inPlace.engine->applyCheckedRows(batches[i], {});
        std::set<Uuid> checkedIds;
        for (const AppWithUpdate& row : batches[i]) checkedIds.insert(row.id());
        whole.engine->applyApps(
            UpdateResultMerger::merge(whole.engine->currentAppsSnapshot(), batches[i], {}, {}, checkedIds, {}, {}, false));
        EXPECT_EQ(inPlace.engine->apps(), whole.engine->apps()) << "after batch " << i;
        if (i == 2) {
            held = inPlace.engine->sharedApps();  // a reader keeps this list over the next batches
            heldRows = *held;
        }
        if (held) {
            EXPECT_EQ(*held, heldRows) << "after batch " << i;
        }
    }
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// `count` rows of version 1.0 that Sparkle checks, never checked yet.
std::vector<AppWithUpdate> sparkleRows(int count) {
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < count; ++i) {
        AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i),
                                                              "/Applications/App" + std::to_string(i) + ".app", "sparkle");
        installation.identity = AppInstallation::resolvedIdentity(installation);
        rows.push_back(AppWithUpdate::make(installation, std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    return rows;
}

// Records the release-notes work a run's end hands on, and where each step ran.
struct RecordingNotesWork final : CheckReleaseNotesWork {
    ManualMainExecutor* main = nullptr;
    mutable std::atomic<int> itemsMadeOnMain{0}, itemsMadeElsewhere{0};
    std::vector<std::vector<PipelineWorkItem>> started;
    bool startedOffMain = false;
    void start(const std::vector<AppWithUpdate>& applied,
               std::function<void(const std::map<Uuid, ReleaseNotesResult>&)> apply,
               std::function<std::vector<AppWithUpdate>()> snapshot) override {
        startItems(UpdatePrewarmCoordinator::releaseNotesWorkItems(applied), std::move(apply), std::move(snapshot));
    }
    std::vector<PipelineWorkItem> workItems(const std::vector<AppWithUpdate>& applied) const override {
        ++(main->isMainThread() ? itemsMadeOnMain : itemsMadeElsewhere);
        return UpdatePrewarmCoordinator::releaseNotesWorkItems(applied);
    }
    std::function<void(const std::map<Uuid, ReleaseNotesResult>&)> apply;  // the last run's
    void startItems(std::vector<PipelineWorkItem> items, std::function<void(const std::map<Uuid, ReleaseNotesResult>&)> apply,
                    std::function<std::vector<AppWithUpdate>()>) override {
        if (!main->isMainThread()) startedOffMain = true;
        started.push_back(std::move(items));
        this->apply = std::move(apply);
    }
    void cancelAll() override {}
};

// The requests for the applied rows' notes are made on the run's thread, from the rows the run
// published; the main thread only hands them on, once per run, and a second run hands on its own.
TEST(CheckRunReleaseNotes, TheRunsThreadMakesTheRequestsOfThePublishedRows) {
    RecordingNotesWork notes;
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { d.releaseNotes = &notes; }};
    notes.main = &harness.main;
    UpdateEngine& engine = *harness.engine;
    std::shared_ptr<ScriptedProvider> sparkle = harness.addProvider("sparkle", 10);
    std::string version = "2.0";
    sparkle->onCheck = [&](const AppInstallation& app, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", version)));
    };
    engine.applyApps(sparkleRows(30));

    for (const std::string next : {"2.0", "3.0"}) {
        version = next;
        bool done = false;
        engine.checkForUpdates([&] { done = true; });
        ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
        ASSERT_EQ(notes.started.size(), next == "2.0" ? 1u : 2u);
        const std::vector<PipelineWorkItem>& items = notes.started.back();
        EXPECT_EQ(items, UpdatePrewarmCoordinator::releaseNotesWorkItems(engine.apps()));
        ASSERT_EQ(items.size(), 30u);
        for (const PipelineWorkItem& item : items) EXPECT_EQ(item.key.version, next);
    }
    EXPECT_EQ(notes.itemsMadeOnMain.load(), 0);
    EXPECT_EQ(notes.itemsMadeElsewhere.load(), 2);
    EXPECT_FALSE(notes.startedOffMain);
}

// Resolved notes change only the rows they are for, replaced where they stand: the rest of the
// list is neither rebuilt nor published anew.
TEST(CheckRunReleaseNotes, ResolvedNotesReplaceOnlyTheirRows) {
    RecordingNotesWork notes;
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { d.releaseNotes = &notes; }};
    notes.main = &harness.main;
    UpdateEngine& engine = *harness.engine;
    std::shared_ptr<ScriptedProvider> sparkle = harness.addProvider("sparkle", 10);
    sparkle->onCheck = [&](const AppInstallation& app, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
    };
    engine.applyApps(sparkleRows(6));
    bool done = false;
    engine.checkForUpdates([&] { done = true; });
    ASSERT_TRUE(harness.main.runUntil([&] { return done; }));
    ASSERT_TRUE(notes.apply);

    const std::vector<AppWithUpdate> before = engine.apps();
    std::map<Uuid, ReleaseNotesResult> resolved;
    for (std::size_t i : {1u, 4u}) {
        ReleaseNotesResult result;
        result.notesText = "Notes of " + before[i].installation.name;
        result.sourceType = ReleaseNotesSourceType::sparkle;
        result.versionMatched = true;
        resolved.emplace(before[i].id(), result);
    }
    ReplacedPositions changes;
    auto observer = recordReplacedPositions(engine, changes);
    notes.apply(resolved);

    ASSERT_EQ(changes.size(), 1u);
    ASSERT_TRUE(changes[0].has_value()) << "the notes republished the whole list";
    EXPECT_EQ(*changes[0], (std::vector<std::size_t>{1, 4}));
    const std::vector<AppWithUpdate>& after = engine.apps();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        ASSERT_EQ(after[i].id(), before[i].id());
        ASSERT_TRUE(after[i].updateInfo.has_value());
        const auto found = resolved.find(after[i].id());
        if (found == resolved.end()) {
            EXPECT_EQ(after[i], before[i]) << i;
            continue;
        }
        EXPECT_EQ(after[i].updateInfo->releaseNotes, found->second.notesText) << i;
        EXPECT_EQ(after[i].updateInfo->releaseNotesResult, found->second) << i;
        EXPECT_EQ(after[i].updateInfo->latestVersion, "2.0") << i;
        EXPECT_EQ(after[i].status(), before[i].status()) << i;
    }
}

}  // namespace
}  // namespace tandrel
