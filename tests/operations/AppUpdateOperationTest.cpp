/*
 * Pins how an update operation's published state follows the calls made on it: logging, progress,
 * start and the projection of one final snapshot. The fixture supplies a hand-driven main-thread
 * executor, a log recorder and a fixed clock, so thread hops and timestamps are predictable.
 * Snapshots copy their identifiers from the current operation, so a test that replaces the
 * operation must do so before it builds one. The last test leaves the fixture aside and runs the
 * mutation tracker alone under several writer threads.
 */
#include "operations/AppUpdateOperation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "base/Dates.h"
#include "operations/TransactionFixtures.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using S = UpdateOperationState;
using Result = UpdateOperationTerminalResult;

// Member order matters. The initialiser of operation calls make(), which takes main and captures
// this to read clock, so both must be declared, and therefore constructed, before it.
struct AppUpdateOperationTest : ::testing::Test {
    ManualMainExecutor main;
    test::LogRecorder log;
    // A quarter of a second is exact in a double, so timestamps can be compared with == and format
    // to a steady .250.
    double clock = 1'700'000'000.25;
    std::shared_ptr<AppUpdateOperation> operation = make(test::makeInstallation("1.0", "100"));

    // The clock is read through this at each call, not copied, so an operation that still asks for
    // the time must not outlive the fixture. The candidate is fixed at 2.0 build 200; only the
    // installation varies.
    std::shared_ptr<AppUpdateOperation> make(AppInstallation installation) {
        return AppUpdateOperation::make({main, [this] { return clock; }}, std::move(installation),
                                        test::makeCandidate("2.0", "200"), ArchitectureContext{});
    }
    // Takes all three identifiers from whatever operation points at when called, so the result
    // fits that operation until a test changes one. It does not check that state and result agree,
    // which lets tests build mismatched pairs.
    UpdateOperationSnapshot snapshot(S state, std::optional<Result> result, double progress = 0) const {
        UpdateOperationSnapshot s;
        s.operationID = operation->id();
        s.candidateID = operation->updateInfo().id;
        s.appID = operation->installation().id;
        s.state = state;
        s.progress = progress;
        s.terminalResult = std::move(result);
        s.createdAt = 10;
        s.updatedAt = 42;
        return s;
    }
    // Drops the timestamps, so that a whole log can be compared with a literal list.
    std::vector<std::pair<std::string, LogLevel>> lines() const {
        std::vector<std::pair<std::string, LogLevel>> result;
        for (const LogMessage& message : operation->logMessages()) result.emplace_back(message.message, message.level);
        return result;
    }
};

TEST_F(AppUpdateOperationTest, ANewOperationStartsEmpty) {
    EXPECT_EQ(operation->state(), S::idle);
    EXPECT_EQ(operation->progress(), 0);
    EXPECT_EQ(operation->downloadedBytes(), 0);
    EXPECT_TRUE(operation->logMessages().empty());
    EXPECT_FALSE(operation->error() || operation->failurePresentation() || operation->userActionRequirement());
    EXPECT_FALSE(operation->permitsUserSourceTrustPrompt || operation->wasRunningBeforeUpdate ||
                 operation->brewCommandSucceeded);
    EXPECT_FALSE(operation->startTime() || operation->endTime() || operation->verifiedInstallLocation());
    // The tracker holds an optional bool, so nullopt here is distinct from a recorded false.
    EXPECT_EQ(operation->targetMutation().state(), std::nullopt);
    EXPECT_NE(make(test::makeInstallation("1.0"))->id(), operation->id());
    EXPECT_TRUE(log.lines().empty());
}

// The ledger's final snapshot, projected; the requirement is what the manager made from the plan.
TEST_F(AppUpdateOperationTest, ProjectsAFinalSnapshotOnce) {
    const auto failure = test::presentation("update.installationFailed", "Update failed");
    const UpdateUserActionRequirement requirement{"update.requiresUserAction.vendorUpdater",
                                                  UpdateUserActionKind::vendorUpdater, "Use the updater",
                                                  "Editor updates itself.", "Open Editor", std::nullopt};
    // snapshotProgress is what goes in and progress is what must come out; they differ for an
    // installed result, where 0.8 becomes 1.0. keepsPresentation covers both the failure
    // presentation and the error.
    struct Row {
        const char* name;
        S state;
        Result result;
        double snapshotProgress;
        std::optional<UpdateUserActionRequirement> requirement;
        double progress;
        std::vector<std::pair<std::string, LogLevel>> lines;
        bool keepsPresentation;
    };
    const std::vector<Row> rows = {
        {"installed", S::completed, Result{Result::Installed{}}, 0.8, std::nullopt, 1.0,
         {{"Update completed successfully", LogLevel::success}}, false},
        {"failed", S::failed, Result{Result::Failed{failure}}, 0.3, std::nullopt, 0.3,
         {{"Update failed: The update could not be installed.", LogLevel::error}}, true},
        {"recovery required", S::recoveryRequired, Result{Result::RecoveryRequired{failure}}, 0, std::nullopt, 0,
         {{"Update failed: The update could not be installed.", LogLevel::error}}, true},
        {"user action with its requirement", S::requiresUserAction, Result{Result::RequiresUserAction{}}, 0,
         requirement, 0, {{"Use the updater: Editor updates itself.", LogLevel::warning}}, false},
        {"user action without a requirement", S::requiresUserAction, Result{Result::RequiresUserAction{}}, 0,
         std::nullopt, 0, {}, false},
        {"cancelled (progress may go down)", S::cancelled, Result{Result::Cancelled{}}, 0.1, std::nullopt, 0.1,
         {{"Update cancelled by user", LogLevel::warning}}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A final snapshot takes effect once, so each row needs a new operation. It must be in
        // place before snapshot() reads its identifiers.
        operation = make(test::makeInstallation("1.0", "100"));
        // Starting at 0.5 makes drops visible: the failed row ends at 0.3 and the cancelled one at
        // 0.1, although setProgress alone never lowers the value.
        operation->setProgress(0.5);
        // Every row passes the same error, so the checks below show that it is kept for the failed
        // and recovery-required endings and dropped for the others.
        ASSERT_TRUE(operation->applySnapshot(snapshot(row.state, row.result, row.snapshotProgress),
                                             ClassifiedError(UnverifiedPackageExecutionError{"Editor.pkg"}), row.requirement));
        EXPECT_EQ(operation->state(), row.state);
        EXPECT_EQ(operation->progress(), row.progress);
        // The end time is the snapshot's updatedAt, not the clock, which stands near 1.7 billion.
        EXPECT_EQ(operation->endTime(), 42);
        EXPECT_EQ(lines(), row.lines);
        EXPECT_EQ(operation->userActionRequirement(), row.requirement);
        EXPECT_EQ(operation->failurePresentation().has_value(), row.keepsPresentation);
        EXPECT_EQ(operation->error().has_value(), row.keepsPresentation);
        if (row.keepsPresentation) {
            EXPECT_EQ(operation->failurePresentation(), failure);
            EXPECT_NE(operation->error()->get<UnverifiedPackageExecutionError>(), nullptr);
        }

        // A second, different ending changes nothing.
        ASSERT_TRUE(operation->applySnapshot(snapshot(S::failed, Result{Result::Failed{failure}}, 0.9), std::nullopt,
                                             std::nullopt));
        // The late call returned success and still left state and log alone, so its return value
        // does not tell a caller whether the snapshot took effect.
        EXPECT_EQ(operation->state(), row.state);
        EXPECT_EQ(lines(), row.lines);
    }
}

TEST_F(AppUpdateOperationTest, RefusesASnapshotThatIsNotItsFinalOne) {
    const Result cancelled{Result::Cancelled{}};
    std::vector<std::pair<const char*, UpdateOperationSnapshot>> refused;
    // The snapshot is rebuilt before each change, so that every refusal has a single cause.
    auto other = snapshot(S::cancelled, cancelled);
    other.operationID = Uuid::random();
    refused.emplace_back("another operation", other);
    other = snapshot(S::cancelled, cancelled);
    other.candidateID = Uuid::random();
    refused.emplace_back("another candidate", other);
    other = snapshot(S::cancelled, cancelled);
    other.appID = Uuid::random();
    refused.emplace_back("another application", other);
    refused.emplace_back("a working state", snapshot(S::committing, cancelled));
    refused.emplace_back("no result", snapshot(S::failed, std::nullopt));
    for (const auto& [name, snap] : refused) {
        SCOPED_TRACE(name);
        const auto projected = operation->applySnapshot(snap, std::nullopt, std::nullopt);
        ASSERT_FALSE(projected);
        EXPECT_EQ(projected.error(), AppUpdateOperationProjectionError::invalidSnapshot);
        // All cases share one operation. That works because a refusal leaves it idle with an empty
        // log, as checked after each.
        EXPECT_EQ(operation->state(), S::idle);
        EXPECT_TRUE(operation->logMessages().empty());
    }
}

TEST_F(AppUpdateOperationTest, BackgroundCallsApplyOnTheMainThreadInOrder) {
    std::thread worker([&] {
        operation->setProgress(0.4);
        operation->log("downloading", LogLevel::info);
        operation->setDownloadProgress(500, 0);
        // Success is reported on the worker before the main queue has run. A failing ASSERT_TRUE
        // in this lambda ends the worker's function only, not the test.
        ASSERT_TRUE(operation->applySnapshot(snapshot(S::completed, Result{Result::Installed{}}, 0.4), std::nullopt,
                                             std::nullopt));
    });
    worker.join();
    // The structured line is already out; the published state has not changed yet.
    EXPECT_EQ(operation->progress(), 0);
    EXPECT_TRUE(operation->logMessages().empty());
    // Runs the queued calls in the order they were made. The snapshot comes last, so "downloading"
    // is the first of the two log lines and progress ends at 1 instead of 0.4.
    main.runPending();
    EXPECT_EQ(operation->state(), S::completed);
    EXPECT_EQ(operation->progress(), 1);
    EXPECT_EQ(operation->downloadedBytes(), 500);
    // A total of 0 counts as unknown and gives no text.
    EXPECT_EQ(operation->formattedTotalSize(), std::nullopt);
    ASSERT_EQ(operation->logMessages().size(), 2u);
    EXPECT_EQ(operation->logMessages()[0].message, "downloading");
}

TEST_F(AppUpdateOperationTest, ProgressIsClampedAndNeverGoesDown) {
    operation->setProgress(-3);
    EXPECT_EQ(operation->progress(), 0);
    operation->setProgress(0.4);
    operation->setProgress(0.2);
    EXPECT_EQ(operation->progress(), 0.4);
    // NaN compares false with every number, so the way the clamp is written decides the outcome.
    // The expected one is 1, up from 0.4.
    operation->setProgress(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(operation->progress(), 1);
    // Units are decimal and rounding stays within the chosen unit: 999 bytes reads 1 KB, 999,999
    // stays at 1000 KB instead of moving up to 1 MB, and only the gigabyte case shows a decimal.
    for (auto [bytes, text] : {std::pair{std::int64_t{999}, "1 KB"}, std::pair{std::int64_t{999'999}, "1000 KB"},
                               std::pair{std::int64_t{1'600'000}, "2 MB"}, std::pair{std::int64_t{2'500'000'000}, "2.5 GB"}}) {
        operation->setDownloadProgress(0, bytes);
        EXPECT_EQ(operation->formattedTotalSize(), text);
    }
}

TEST_F(AppUpdateOperationTest, StartRunsOnlyFromAWorkingState) {
    operation->start();
    EXPECT_EQ(operation->state(), S::running);
    EXPECT_EQ(operation->startTime(), clock);
    EXPECT_EQ(lines(), (std::vector<std::pair<std::string, LogLevel>>{{"Starting update for App", LogLevel::info}}));
    ASSERT_TRUE(operation->applySnapshot(snapshot(S::failed, Result{Result::Failed{test::presentation()}}), std::nullopt,
                                         std::nullopt));
    // Counted after the failure has been logged, so that any line added by the second start would
    // show.
    const auto before = operation->logMessages().size();
    operation->start();
    EXPECT_EQ(operation->state(), S::failed);
    EXPECT_EQ(operation->logMessages().size(), before);
}

TEST_F(AppUpdateOperationTest, EachLogLineGoesOutRedactedAsOneStructuredLine) {
    auto installation = test::makeInstallation("1.0", "100");
    installation.name = "Ed\"itor";
    operation = make(installation);
    // One message holds both a line break and a URL with a token, so a single call shows redaction
    // and line joining together.
    operation->log("ok\nnext https://h.example/x?token=abc", LogLevel::info);

    // The operation keeps the line break; the process log and the structured line are one line each.
    ASSERT_EQ(operation->logMessages().size(), 1u);
    EXPECT_EQ(operation->logMessages()[0].message, "ok\nnext [redacted URL]");
    EXPECT_EQ(operation->logMessages()[0].timestamp, clock);
    std::vector<std::string> structured;
    // The recorder also holds the plain process log line, so the structured one is picked out by
    // its prefix.
    for (const auto& line : log.lines())
        if (line.starts_with("UPDATE_LOG ")) structured.push_back(line);
    ASSERT_EQ(structured.size(), 1u);
    EXPECT_EQ(structured[0], "UPDATE_LOG " + formatISO8601(clock, true) + " level=info op=" + operation->id().text() +
                                 " app=\"Ed\"itor\" bundle=com.example.app source=unknown msg=ok next [redacted URL]\n");
    // The check above calls the formatter on its expected side and would not notice a change in
    // it; this literal does.
    EXPECT_EQ(formatISO8601(clock, true), "2023-11-14T22:13:20.250Z");
    EXPECT_EQ(log.messages("UpdateOperation"), std::vector<std::string>{"ok next [redacted URL]"});

    // The source: the candidate's provider, else the installation's.
    installation.providerIdentifier = "homebrew";
    // The operation received its own copy of the installation, so the new provider needs a new
    // operation.
    operation = make(installation);
    operation->log("x", LogLevel::warning);
    EXPECT_NE(log.lines().back().find(" level=warning "), std::string::npos);
    EXPECT_NE(log.lines().back().find(" source=homebrew msg=x\n"), std::string::npos);
}

TEST_F(AppUpdateOperationTest, TheVerifiedLocationIsKeptResolved) {
    test::TempDir dir;
    // canonical() fails on a path that does not exist, so the bundle directory is created first.
    // The expected path is resolved too, because the temporary directory may itself lie behind a
    // link.
    std::filesystem::create_directories(dir / "real/Editor.app");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    operation->setVerifiedInstallLocation(dir / "link/./Editor.app");
    EXPECT_EQ(operation->verifiedInstallLocation(),
              std::filesystem::canonical(dir / "real/Editor.app"));
}

TEST(UpdateTargetMutationTrackerTest, WritersOnOtherThreadsAreSeenWhole) {
    UpdateTargetMutationTracker tracker;
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&tracker, i] {
            // Adding i shifts the parity, so neighbouring threads store opposite values: at n =
            // 999 thread 0 ends on false and thread 1 on true.
            for (int n = 0; n < 1000; ++n) tracker.setState((n + i) % 2 == 0);
        });
    // Destroying a jthread joins it, so this waits for all four writers. Which one wrote last is
    // open, so only the presence of a value is checked.
    writers.clear();
    EXPECT_TRUE(tracker.state().has_value());
    tracker.setState(std::nullopt);
    EXPECT_EQ(tracker.state(), std::nullopt);
}

}  // namespace
}  // namespace tandrel
