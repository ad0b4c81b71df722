/*
 * Checks how update checks behave under a time limit, for a single operation, for one application
 * and for a set of rows shared among workers. Where time matters, the call runs on a second
 * thread: the test waits until the expected sleepers are registered with the manual clock and then
 * advances it to the 45 second deadline or short of it. An operation that misses its deadline goes
 * on running in the shared TimeoutRunner, so the time-out tests let it end before they look at
 * logs, health events or late values. The tests after the first two share a fixture whose scripted
 * source decides what a check answers. The worker tests then cover how rows are rebuilt, handed
 * off and cut short by a stop.
 */
#include "engine/UpdateCheckCoordinator.h"

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::ScriptedProvider;

// Waits (in real time, bounded) until every check abandoned at a time-out has ended, so that
// nothing it does can land after the test looked.
void joinAbandonedChecks() {
    // Each pass joins the checks that have ended and goes on while some are left. 5000 passes with
    // a pause of at least 1 ms give them about five seconds or more.
    for (int i = 0; i < 5000 && TimeoutRunner::shared().joinFinished() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A fatal assertion in a helper leaves the helper alone: the calling test is marked as failed
    // but continues with its next line.
    ASSERT_EQ(TimeoutRunner::shared().joinFinished(), 0u);
}

TEST(WithCheckTimeoutTest, TimeOutYieldsNothingOnceAndDropsTheLateValue) {
    ManualClock clock;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> resumes{0};
    // The operation outlives the call that started it, so the gate and this flag are passed to it
    // as shared values. A reference captured from the waiter's frame could be gone when the late
    // write happens.
    const auto lateValueProduced = std::make_shared<std::atomic<bool>>(false);
    // Starts at -1 so that an empty value afterwards proves the call returned one, and was not
    // simply left unassigned.
    std::optional<int> got = -1;

    std::jthread waiter([&] {
        // The operation ignores its stop token: a source that cannot be interrupted.
        got = UpdateCheckCoordinator::withCheckTimeout(
            clock, 45, {},
            [](std::stop_token, const std::shared_future<void>& gate,
               const std::shared_ptr<std::atomic<bool>>& produced) -> std::optional<int> {
                gate.wait();
                *produced = true;
                return 7;
            },
            released, lateValueProduced);
        resumes.fetch_add(1);
    });
    // The clock moves only after the waiter is registered as a sleeper, so its 45 seconds are
    // counted from before the advance and end exactly with it.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(45);
    waiter.join();  // returns at the deadline although the operation still runs
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(got, std::nullopt);

    // Opened only after the waiter has returned, so the 7 is certain to come too late. The checks
    // below then show that it was produced but changed neither the result nor the number of
    // returns.
    release.set_value();
    joinAbandonedChecks();
    EXPECT_TRUE(*lateValueProduced);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(got, std::nullopt);
}

TEST(WithCheckTimeoutTest, OperationThatEndsInTimeYieldsItsValue) {
    const auto clock = std::make_shared<ManualClock>();
    std::optional<int> got;
    std::jthread waiter([&] {
        got = UpdateCheckCoordinator::withCheckTimeout(
            *clock, 45, {},
            [](std::stop_token stop, const std::shared_ptr<ManualClock>& sleepOn) -> std::optional<int> {
                // A sleep that is cut short yields no value, so a result of 5 also shows that the
                // operation slept its full 10 seconds.
                if (!sleepOn->sleepFor(10, stop)) return std::nullopt;
                return 5;
            },
            clock);
    });
    ASSERT_TRUE(clock->waitForSleepers(2));  // the waiter and the operation
    // Ten of the 45 seconds pass, which wakes the operation and leaves the deadline 35 seconds
    // away. The waiter can therefore return only because the value arrived.
    clock->advance(10);
    waiter.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(clock->sleeperCount(), 0u);  // nothing is left waiting for the deadline
}

struct CheckUpdateForAppTest : ::testing::Test {
    test::EngineHarness harness;
    test::LogRecorder log;
    AppInstallation app = test::makeInstallation("5.0");
    std::shared_ptr<ScriptedProvider> sparkle = harness.addProvider("sparkle", 10);

    // The source answers only when stopped, so every check runs into its time-out.
    void sourceNeverAnswers() {
        // The sleep is far longer than the 45 seconds the test advances, so the stop request is
        // what ends it. The empty answer given afterwards arrives past the deadline.
        sparkle->onCheck = [this](const AppInstallation&, std::stop_token stop) {
            harness.clock.sleepFor(1e9, stop);
            return ScriptedProvider::CheckAnswer(std::optional<UpdateInfo>{});
        };
    }
    // Runs one check into its deadline and returns what the caller gets. It waits for two
    // sleepers, the deadline and the source, before it advances the clock. Abandoned checks are
    // joined before returning, so whatever they still log or record is visible to the assertions
    // that follow. EXPECT is used because a fatal assertion cannot stand in a function that
    // returns a value.
    std::optional<AppUpdateInfo> checkTimingOut() {
        std::optional<AppUpdateInfo> result;
        std::jthread checker([&] { result = UpdateCheckCoordinator::checkUpdateForApp(app, harness.context(), harness.clock); });
        EXPECT_TRUE(harness.clock.waitForSleepers(2));
        harness.clock.advance(45);
        checker.join();
        joinAbandonedChecks();
        return result;
    }
};

TEST_F(CheckUpdateForAppTest, TimeOutWithoutPinGivesNothing) {
    sourceNeverAnswers();
    EXPECT_EQ(checkTimingOut(), std::nullopt);
    // Comparing the whole list also shows that the abandoned check added no second message when it
    // ended.
    EXPECT_EQ(log.messages("UpdateCheckCoordinator"),
              std::vector<std::string>{"No update source found (or check timed out) for App"});
    EXPECT_TRUE(harness.health.snapshot().recentEvents.empty());  // the cut-short check is not counted
}

TEST_F(CheckUpdateForAppTest, TimeOutOfPinnedApplicationGivesThePlaceholder) {
    // Pins the application, installed at 5.0, to branch 5 of the same source that is about to stay
    // silent.
    harness.registry->setVersionBranches({{versionBranchInstallationKey(app), VersionBranchSelection{5, "sparkle"}}});
    sourceNeverAnswers();

    const auto result = checkTimingOut();
    ASSERT_TRUE(result);
    // The placeholder repeats the installed 5.0 as the latest version, so it offers nothing newer;
    // the payload key is what marks the branch as unverified.
    EXPECT_EQ(result->actionPayload, (std::map<std::string, std::string>{{"versionBranchUnavailable", "true"}}));
    EXPECT_EQ(result->latestVersion, "5.0");
    EXPECT_EQ(log.messages("UpdateCheckCoordinator"),
              std::vector<std::string>{"Version branch check timed out for App; verification is unavailable"});
    const auto events = harness.health.snapshot().recentEvents;
    // Exactly one event: the time-out is recorded for the pinned source, and the source's own
    // cut-short check adds none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].metric, UpdateHealthMetric::sourceCheckFailed);
    EXPECT_EQ(events[0].source, "sparkle");
    EXPECT_EQ(events[0].detail, "versionBranchCheckTimedOut");
}

TEST_F(CheckUpdateForAppTest, PinnedApplicationWithoutAnswerInTimeGetsNoPlaceholder) {
    harness.registry->setVersionBranches({{versionBranchInstallationKey(app), VersionBranchSelection{5, "sparkle"}}});
    // No answer is scripted and the clock is never advanced, so the call can run on the test's
    // thread. The source replies that there is nothing new, which must not be mistaken for a
    // time-out: a pin alone does not produce the placeholder.
    EXPECT_EQ(UpdateCheckCoordinator::checkUpdateForApp(app, harness.context(), harness.clock), std::nullopt);
    ASSERT_EQ(harness.health.snapshot().recentEvents.size(), 1u);  // the source's own "upToDate"
    EXPECT_EQ(harness.health.snapshot().recentEvents[0].detail, "upToDate");
}

TEST_F(CheckUpdateForAppTest, WorkersRebuildEveryRow) {
    // fresh answers for "fresh", nothing for the others.
    sparkle->onCheck = [](const AppInstallation& installation, std::stop_token) {
        if (installation.bundleIdentifier != "com.example.fresh") return ScriptedProvider::CheckAnswer(std::optional<UpdateInfo>{});
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(installation, "sparkle", "9.0")));
    };
    const auto installation = [&](const std::string& bundle, const fs::path& location) {
        AppInstallation made = test::makeInstallation("1.0", std::nullopt, bundle, location);
        made.identity = AppInstallation::resolvedIdentity(made);  // no bundle on disk: read once here
        return made;
    };
    // A bundle reached through a symbolic link into a Cellar folder.
    const fs::path cellarApp = harness.dir / "Cellar/tool/1.0/Tool.app";
    // The row below uses the path under Applications, which does not mention Cellar. Only
    // following the link to this folder can mark it as a Cellar application.
    fs::create_directories(cellarApp);
    fs::create_directories(harness.dir / "Applications");
    fs::create_directory_symlink(cellarApp, harness.dir / "Applications/Tool.app");

    CachedUpdateInfoProvenance provenance;
    // The source has no answer for this row, so its cached 2.0 candidate must survive together
    // with its cached origin.
    AppWithUpdate cachedRow = AppWithUpdate::make(installation("com.example.cached", "/Applications/C.app"),
                                                  test::makeCandidate("2.0"), UpdateInfoOrigin::cached(provenance),
                                                  false, {});
    // The source answers 9.0 here, which must replace the cached 2.0 and turn the origin to live.
    AppWithUpdate freshRow = AppWithUpdate::make(installation("com.example.fresh", "/Applications/F.app"),
                                                 test::makeCandidate("2.0"), UpdateInfoOrigin::cached(provenance),
                                                 false, {});
    // Neither a cached candidate nor an answer: the cached origin has nothing left to describe, so
    // the rebuilt row is expected to be live.
    AppWithUpdate emptyRow = AppWithUpdate::make(installation("com.example.empty", harness.dir / "Applications/Tool.app"),
                                                 std::nullopt, UpdateInfoOrigin::cached(provenance), false, {});
    emptyRow.resolvedWebsite = ResolvedWebsite{*Url::parse("https://tool.example"), ResolvedWebsite::SourceType::curated, 1};

    // The workers get pointers, so the three rows must outlive the run. They are also compared
    // with the results afterwards.
    const auto rows = UpdateCheckCoordinator::runCheckWorkers(20, {&cachedRow, &freshRow, &emptyRow}, harness.context(),
                                                              {}, harness.clock, harness.pool);
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::string, AppWithUpdate> byBundle;
    // Keyed by bundle identifier so that the checks do not depend on the order in which the rows
    // come back.
    for (const auto& row : rows) byBundle.emplace(row.installation.bundleIdentifier, row);

    const AppWithUpdate& cached = byBundle.at("com.example.cached");
    EXPECT_EQ(cached.updateInfo, cachedRow.updateInfo);
    EXPECT_EQ(cached.updateInfoOrigin, cachedRow.updateInfoOrigin);
    EXPECT_EQ(cached.baseStatus, AppStatus::updateAvailable);

    const AppWithUpdate& fresh = byBundle.at("com.example.fresh");
    EXPECT_EQ(fresh.updateInfo->latestVersion, "9.0");
    EXPECT_EQ(fresh.updateInfoOrigin, UpdateInfoOrigin::live());

    const AppWithUpdate& empty = byBundle.at("com.example.empty");
    EXPECT_FALSE(empty.updateInfo);
    EXPECT_EQ(empty.updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_EQ(empty.baseStatus, AppUpdateInfo::evaluateAvailability(empty.installation, std::nullopt, {}).status);
    EXPECT_TRUE(empty.isCellarApp);
    EXPECT_FALSE(empty.resolvedWebsite);  // the merge puts websites back

    // Zero workers means no checks and no rows, even with a row waiting; the number is not raised
    // to one.
    EXPECT_TRUE(UpdateCheckCoordinator::runCheckWorkers(0, {&cachedRow}, harness.context(), {}, harness.clock,
                                                        harness.pool)
                    .empty());
    EXPECT_TRUE(UpdateCheckCoordinator::runCheckWorkers(20, {}, harness.context(), {}, harness.clock, harness.pool).empty());
}

// Four rows of version 1.0 to check, com.example.a to com.example.d.
std::vector<AppWithUpdate> fourRows() {
    std::vector<AppWithUpdate> rows;
    for (const std::string name : {"a", "b", "c", "d"}) {
        AppInstallation made = test::makeInstallation("1.0", std::nullopt, "com.example." + name, "/Applications/" + name + ".app");
        made.identity = AppInstallation::resolvedIdentity(made);
        rows.push_back(AppWithUpdate::make(made, std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    return rows;
}

// Rows handed off as their checks end are the caller's: each comes once, rebuilt, and the list
// answered keeps none of them (a run's end would otherwise hold a second copy of every row).
TEST_F(CheckUpdateForAppTest, HandedOffRowsComeOnceAndAreNotKept) {
    sparkle->onCheck = [&](const AppInstallation& installation, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(installation, "sparkle", "9.0")));
    };
    const std::vector<AppWithUpdate> rows = fourRows();
    // The pointers lead into `rows`, which is const and outlives the run, so no reallocation can
    // leave them dangling.
    std::vector<const AppWithUpdate*> checking;
    for (const AppWithUpdate& row : rows) checking.push_back(&row);

    std::mutex mutex;
    // A multiset, because a plain set would hide a row handed off twice.
    std::multiset<std::string> handed;
    // Three workers share four rows and may call the hand-off at the same time, hence the lock
    // around the insert.
    const auto kept = UpdateCheckCoordinator::runCheckWorkers(
        3, checking, harness.context(), {}, harness.clock, harness.pool, 45, {}, [&](AppWithUpdate row) {
            EXPECT_EQ(row.updateInfo->latestVersion, "9.0");
            std::lock_guard lock(mutex);
            handed.insert(row.installation.bundleIdentifier);
        });
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(handed, (std::multiset<std::string>{"com.example.a", "com.example.b", "com.example.c", "com.example.d"}));
}

// A run stopped during its second check (one worker, so the rows go in order): the two rows checked
// come back, in row order, and no place is left for the rows never checked.
TEST_F(CheckUpdateForAppTest, WorkersStoppedPartWayGiveOnlyTheRowsTheyChecked) {
    std::stop_source stop;
    // A plain int is enough because the single worker checks one row at a time.
    int checks = 0;
    sparkle->onCheck = [&](const AppInstallation& installation, std::stop_token) {
        // The stop arrives while the second row is being checked, and that check still answers. So
        // com.example.b is kept, while c and d are never begun.
        if (++checks == 2) stop.request_stop();
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(installation, "sparkle", "9.0")));
    };
    const std::vector<AppWithUpdate> rows = fourRows();
    std::vector<const AppWithUpdate*> checking;
    for (const AppWithUpdate& row : rows) checking.push_back(&row);

    const auto checked = UpdateCheckCoordinator::runCheckWorkers(1, checking, harness.context(), {}, harness.clock,
                                                                 harness.pool, 45, stop.get_token());
    std::vector<std::string> bundles;
    for (const AppWithUpdate& row : checked) bundles.push_back(row.installation.bundleIdentifier);
    EXPECT_EQ(bundles, (std::vector<std::string>{"com.example.a", "com.example.b"}));
}

}  // namespace
}  // namespace tandrel
