/*
 * Drives the update ledger through registration, stage changes, outcomes, failures and rollbacks,
 * and checks the record that each call returns. The fixture's ledger reports to a health monitor
 * and writes log lines, so the tests also compare counters and captured text. An operation has to
 * be registered before it can move, and most scenarios then walk it to the committing stage, where
 * outcomes become interesting. Two tests are tables of rows whose closures run against a newly
 * built ledger, one for refused calls and one for endings.
 */
#include "operations/UpdateTransactionCoordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/Text.h"
#include "operations/TransactionFixtures.h"
#include "settings/UpdateHealthMonitor.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

using S = UpdateOperationState;
using Kind = UpdateTransactionCoordinatorError::Kind;
using Error = UpdateTransactionCoordinatorError;
using Metric = UpdateHealthMetric;
using Result = UpdateOperationTerminalResult;

// The ledger reports into `health`, which is declared first and so is built before it and
// destroyed after it. Keep that order.
struct LedgerTest : ::testing::Test {
    UpdateHealthMonitor health;
    // Held in an optional so that a test can replace it with emplace(), which starts an empty
    // ledger while `health` and `log` carry on.
    std::optional<UpdateTransactionCoordinator> ledger{std::in_place, health};
    test::LogRecorder log;
    Uuid op = Uuid::random();

    // Registers `plan` at `time` and walks it through `stages`, one second apart.
    void walk(const SourceExecutionPlan& plan, std::initializer_list<S> stages, double time = 100) {
        // A failed ASSERT leaves just this helper, not the test that called it. With the default
        // time, a walk through {planning} registers at 100 and moves at 101.
        ASSERT_TRUE(ledger->registerOperation(plan, op, time));
        for (S stage : stages) {
            time += 1;
            auto moved = ledger->transition(op, stage, time);
            ASSERT_TRUE(moved) << moved.error().debugText();
        }
    }
    // Keeps the lines carrying the ledger's tag, so that counts and indexes in the tests do not
    // depend on what else is logged.
    std::vector<std::string> ledgerLines() const {
        std::vector<std::string> result;
        for (const auto& line : log.lines())
            if (line.find("[UpdateTransaction]") != std::string::npos) result.push_back(line);
        return result;
    }
    std::map<Metric, std::int64_t> counters() const { return health.snapshot().counters; }
};

// A path through the allowed moves that skips awaitingConfirmation and downloading, since planning
// may go straight to authenticating. It has five stages, so a walk started at 100 reaches
// committing at 105.
constexpr std::initializer_list<S> kToCommitting = {S::planning, S::authenticating, S::staging, S::quiescing,
                                                    S::committing};

// An App Store run ends in two steps. The source's own transaction moves the record to
// postVerifying and leaves it open; the evidence of the installed application then completes it.
TEST_F(LedgerTest, AppStoreRunFromRegistrationThroughItsSourceTransactionToInstalledEvidence) {
    const SourceExecutionPlan plan = test::appStorePlan();
    auto first = ledger->registerOperation(plan, op, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, S::queued);
    EXPECT_EQ(first->planKind, SourceExecutionPlanKind::appStore);
    EXPECT_EQ(first->progress, 0);
    EXPECT_FALSE(first->acceptedSourceTransactionIdentifier);
    EXPECT_FALSE(first->terminalResult);
    EXPECT_EQ(first->createdAt, 100);
    EXPECT_EQ(first->updatedAt, 100);

    double time = 100;
    for (S stage : kToCommitting) {
        // The time is raised before the call, so planning is stamped 101 and committing 105, while
        // createdAt has to stay at 100.
        auto moved = ledger->transition(op, stage, ++time);
        ASSERT_TRUE(moved) << moved.error().debugText();
        EXPECT_EQ(moved->state, stage);
        EXPECT_EQ(moved->updatedAt, time);
    }

    const Uuid session = Uuid::random();
    const auto transaction = SourceTransactionEvidence::appStore(op, test::candidateFingerprint(), 497, session, 150);
    EXPECT_EQ(transaction.transactionIdentifier, "appstore:497:" + toLower(session.text()));
    // Nine characters of "appstore:", four of "497:" and the 36 of a written UUID make 49.
    EXPECT_EQ(transaction.transactionIdentifier.size(), 49u);
    auto verifying = ledger->acceptOutcome(op, UpdateExecutionOutcome::sourceTransactionCompleted(transaction), 151);
    ASSERT_TRUE(verifying) << verifying.error().debugText();
    EXPECT_EQ(verifying->state, S::postVerifying);
    EXPECT_EQ(verifying->acceptedSourceTransactionIdentifier, transaction.transactionIdentifier);
    EXPECT_FALSE(verifying->terminalResult);
    // Progress stays at 0 through the accepted source transaction and becomes 1 with the completed
    // state below.
    EXPECT_EQ(verifying->progress, 0);

    const auto evidence = test::installedEvidence(plan, op);
    auto completed = ledger->acceptOutcome(op, UpdateExecutionOutcome::installed(evidence), 152);
    ASSERT_TRUE(completed) << completed.error().debugText();
    EXPECT_EQ(completed->state, S::completed);
    EXPECT_EQ(completed->progress, 1);
    EXPECT_EQ(completed->terminalResult, Result{Result::Installed{evidence}});
    // Completing the record must not drop the identifier accepted in the earlier step.
    EXPECT_EQ(completed->acceptedSourceTransactionIdentifier, transaction.transactionIdentifier);
    EXPECT_EQ(completed->createdAt, 100);
    EXPECT_EQ(completed->updatedAt, 152);
    // The stored record has to equal the one the last call returned, so callers may use either.
    EXPECT_EQ(ledger->snapshot(op), completed);
    // Registration counts one start and the installed evidence one success. The whole map is
    // compared, so a count added for the source transaction in between would fail here.
    EXPECT_EQ(counters(), (std::map<Metric, std::int64_t>{{Metric::transactionStarted, 1},
                                                           {Metric::transactionSucceeded, 1}}));
}

// One call may pass through more than one state but writes a single line, which names the state it
// ended in and the state it began from.
TEST_F(LedgerTest, LogLinesNameTheLastStageOfEachCallAndNeverCancelling) {
    // A Homebrew record registered at t and failed at t + 2.9 s, the target unchanged.
    walk(test::homebrewPlan(), {S::planning, S::authenticating, S::staging, S::quiescing, S::committing}, 1000);
    // Elapsed time runs from registration and drops the fraction: 1002.9 - 1000 = 2.9 is written
    // as 2s. The walk's last stage was stamped 1005, so measuring from there would give a negative
    // number.
    ASSERT_TRUE(ledger->recordFailure(op, {test::presentation(), false, 1002.9}, 1002.9));
    // A second one whose target may have changed: it rolls back.
    const Uuid rolling = Uuid::random();
    ASSERT_TRUE(ledger->registerOperation(test::homebrewPlan(), rolling, 1000));
    for (S stage : kToCommitting) ASSERT_TRUE(ledger->transition(rolling, stage, 1001));
    // The flag true says that the target may have changed, so the same kind of failure leads to
    // rollingBack instead of failed.
    ASSERT_TRUE(ledger->recordFailure(rolling, {test::presentation(), true, 1003}, 1003));
    // A queued record cancelled, the target unchanged; one dated before its registration.
    const Uuid queued = Uuid::random();
    ASSERT_TRUE(ledger->registerOperation(test::artifactPlan(), queued, 2000));
    // 1998.5 - 2000 = -1.5 has to be written as -1s. The fraction is cut toward zero; rounding
    // down would give -2s.
    ASSERT_TRUE(ledger->acceptOutcome(queued, UpdateExecutionOutcome::cancelled(test::cancellation(queued, S::queued)),
                                     1998.5));

    const std::string id = op.text();
    const auto lines = ledgerLines();
    // Each of the first two records writes one line for registration, five for its stages and one
    // for its failure, at indexes 0 to 6 and 7 to 13. The cancelled one writes a registration line
    // and an ending line, at 14 and 15.
    ASSERT_EQ(lines.size(), 7u + 7u + 2u);
    // A registration line has no previous state and no elapsed time. The comparison starts at the
    // closing bracket, leaving out the text before it.
    EXPECT_TRUE(lines[0].ends_with("] INFO  [UpdateTransaction] op=" + id + " source=homebrew stage=queued\n"))
        << lines[0];
    // The level follows the ending: ERROR for a failure, WARN for a rollback that begins and for a
    // cancellation.
    EXPECT_TRUE(lines[6].ends_with("] ERROR [UpdateTransaction] op=" + id +
                                   " source=homebrew stage=failed previous=committing elapsed=2s\n"))
        << lines[6];
    EXPECT_TRUE(lines[13].ends_with("] WARN  [UpdateTransaction] op=" + rolling.text() +
                                    " source=homebrew stage=rollingBack previous=committing elapsed=3s\n"))
        << lines[13];
    // The state table has no direct move from queued to cancelled, only one by way of cancelling.
    // The line still gives queued as the previous state.
    EXPECT_TRUE(lines[15].ends_with("] WARN  [UpdateTransaction] op=" + queued.text() +
                                    " source=sparkle stage=cancelled previous=queued elapsed=-1s\n"))
        << lines[15];
    for (const auto& line : lines) EXPECT_EQ(line.find("cancelling"), std::string::npos) << line;
    EXPECT_NE(id, toLower(id));  // the identifier is written in upper case
}

// Every refused call leaves the record, the health counters and the log as they were.
TEST_F(LedgerTest, RefusalsChangeNothing) {
    const Uuid unknown = Uuid::random();
    // Builds complete Homebrew evidence and then replaces just its identifier, so that a row can
    // vary that one field.
    const auto homebrewTransaction = [&](std::string identifier) {
        auto evidence = SourceTransactionEvidence::homebrew(op, test::candidateFingerprint(), test::homebrewReceipt(), 150);
        evidence.transactionIdentifier = std::move(identifier);
        return UpdateExecutionOutcome::sourceTransactionCompleted(evidence);
    };
    // The receipt names the operation under test and the sparkle source, so rows differ in the
    // code alone.
    const auto userAction = [&](std::string code) {
        return UpdateExecutionOutcome::requiresUserAction(
            UserActionReceipt{op, test::candidateFingerprint(), SourceIdentifier::sparkle(), std::move(code), 120});
    };
    // `setUp` brings the ledger to the starting point and `refused` makes the call under test.
    // They are separate so that the state can be captured between them, and both are closures
    // because they must run after the row's new ledger is in place.
    struct Row {
        const char* name;
        std::function<void()> setUp;
        std::function<UpdateTransactionCoordinator::Result()> refused;
        // A row gives either an error built with its details, such as the two states of a move, or
        // a bare Kind, which converts to an error.
        Error expected;
    };
    // Several rows break more than one rule, and the expected error fixes which check answers
    // first. Moving an unknown operation to running reports the state owned by the ledger, not the
    // unknown operation.
    const std::vector<Row> rows = {
        {"duplicate registration", [&] { walk(test::artifactPlan(), {S::planning}); },
         [&] { return ledger->registerOperation(test::appStorePlan(), op, 300); }, Error::duplicateOperation(op)},
        {"unknown operation", [&] { walk(test::artifactPlan(), {}); },
         [&] { return ledger->transition(unknown, S::planning, 300); }, Error::unknownOperation(unknown)},
        {"a state the ledger owns, even for an unknown operation", [&] { walk(test::artifactPlan(), {}); },
         [&] { return ledger->transition(unknown, S::running, 300); }, Error::coordinatorOwnedState(S::running)},
        {"the same state again", [&] { walk(test::artifactPlan(), {S::planning}); },
         [&] { return ledger->transition(op, S::planning, 300); },
         Error::invalidTransition({S::planning, S::planning})},
        {"installed while committing", [&] { walk(test::artifactPlan(), kToCommitting); },
         [&] { return ledger->acceptOutcome(op, UpdateExecutionOutcome::installed(test::installedEvidence(test::artifactPlan(), op)), 300); },
         Error::invalidTransition({S::committing, S::completed})},
        {"evidence of another operation", [&] { walk(test::artifactPlan(), kToCommitting); },
         [&] { return ledger->acceptOutcome(op, UpdateExecutionOutcome::installed(test::installedEvidence(test::artifactPlan(), unknown)), 300); },
         Kind::evidenceOperationMismatch},
        {"evidence of another source", [&] { walk(test::artifactPlan(), kToCommitting); },
         [&] {
             // The record is still committing, where installed evidence is refused as an invalid
             // move to completed. The source mismatch is expected instead, so the evidence is
             // checked before the move.
             auto evidence = test::installedEvidence(test::artifactPlan(), op);
             evidence.source = SourceIdentifier::github();
             return ledger->acceptOutcome(op, UpdateExecutionOutcome::installed(evidence), 300);
         },
         Error::sourceMismatch(SourceIdentifier::sparkle(), SourceIdentifier::github())},
        {"a second source transaction",
         [&] {
             walk(test::homebrewPlan(), kToCommitting);
             // The first transaction leaves the record in postVerifying. A second one with another
             // identifier must be reported as already accepted, not as an invalid move.
             ASSERT_TRUE(ledger->acceptOutcome(op, homebrewTransaction("homebrew:editor:1"), 200));
         },
         [&] { return ledger->acceptOutcome(op, homebrewTransaction("homebrew:editor:2"), 300); },
         Kind::sourceTransactionAlreadyAccepted},
        {"a source transaction for an artifact plan",
         [&] { walk(test::artifactPlan(SourceIdentifier::homebrew()), kToCommitting); },
         [&] { return ledger->acceptOutcome(op, homebrewTransaction("homebrew:editor:1"), 300); },
         Kind::sourceTransactionNotSupported},
        {"a transaction identifier of 257 characters", [&] { walk(test::homebrewPlan(), kToCommitting); },
         [&] { return ledger->acceptOutcome(op, homebrewTransaction("h" + std::string(256, 'x')), 300); },
         Kind::invalidTransactionIdentifier},
        {"a transaction identifier beginning with a full stop", [&] { walk(test::homebrewPlan(), kToCommitting); },
         [&] { return ledger->acceptOutcome(op, homebrewTransaction(".homebrew:editor"), 300); },
         Kind::invalidTransactionIdentifier},
        {"a transaction identifier with a space", [&] { walk(test::homebrewPlan(), kToCommitting); },
         [&] { return ledger->acceptOutcome(op, homebrewTransaction("homebrew:my editor"), 300); },
         Kind::invalidTransactionIdentifier},
        {"a user-action code of 136 characters", [&] { walk(test::userActionPlan(), {S::planning}); },
         [&] { return ledger->acceptOutcome(op, userAction("update." + std::string(129, 'a')), 300); },
         Kind::invalidUserActionCode},
        {"the bare user-action prefix", [&] { walk(test::userActionPlan(), {S::planning}); },
         [&] { return ledger->acceptOutcome(op, userAction("update."), 300); }, Kind::invalidUserActionCode},
        {"a user-action code with a space", [&] { walk(test::userActionPlan(), {S::planning}); },
         [&] { return ledger->acceptOutcome(op, userAction("update.requires action"), 300); },
         Kind::invalidUserActionCode},
        {"another user-action code", [&] { walk(test::userActionPlan(), {S::planning}); },
         [&] { return ledger->acceptOutcome(op, userAction("update.requiresUserAction.other"), 300); },
         Kind::userActionReceiptMismatch},
        {"a user action for an artifact plan", [&] { walk(test::artifactPlan(), {S::planning}); },
         [&] { return ledger->acceptOutcome(op, userAction("update.requiresUserAction.vendorUpdater"), 300); },
         Kind::userActionNotSupported},
        {"a cancellation naming another phase", [&] { walk(test::artifactPlan(), {S::planning, S::downloading}); },
         [&] { return ledger->acceptOutcome(op, UpdateExecutionOutcome::cancelled(test::cancellation(op, S::planning)), 300); },
         Kind::cancellationPhaseMismatch},
        {"a cancellation that left an artifact", [&] { walk(test::artifactPlan(), {S::planning}); },
         [&] {
             // The report names the right operation and phase, so the leftover artifact is the one
             // thing that can cause the refusal.
             auto report = test::cancellation(op, S::planning);
             report.residualArtifactCount = 1;
             return ledger->acceptOutcome(op, UpdateExecutionOutcome::cancelled(report), 300);
         },
         Kind::cancellationCleanupIncomplete},
        {"a cancellation while rolling back",
         [&] {
             walk(test::artifactPlan(), kToCommitting);
             // The possibly changed target puts the record in rollingBack. The cancellation then
             // names that very phase, so the refusal comes from the move to cancelling, which the
             // state table does not allow from there.
             ASSERT_TRUE(ledger->recordFailure(op, {test::presentation(), true, 200}, 200));
         },
         [&] { return ledger->acceptOutcome(op, UpdateExecutionOutcome::cancelled(test::cancellation(op, S::rollingBack)), 300); },
         Error::invalidTransition({S::rollingBack, S::cancelling})},
        {"a failure of a queued record", [&] { walk(test::artifactPlan(), {}); },
         [&] { return ledger->recordFailure(op, {test::presentation(), false, 300}, 300); },
         Error::invalidTransition({S::queued, S::failed})},
        {"a possibly changed target while downloading", [&] { walk(test::artifactPlan(), {S::planning, S::downloading}); },
         [&] { return ledger->recordFailure(op, {test::presentation(), true, 300}, 300); },
         Error::invalidTransition({S::downloading, S::rollingBack})},
        {"a rollback that is not pending", [&] { walk(test::artifactPlan(), kToCommitting); },
         [&] { return ledger->completeRollback(op, std::nullopt, 300); }, Kind::rollbackNotPending},
        {"a second ending", [&] {
             walk(test::artifactPlan(), {S::planning});
             // The failure ends the record. The later move to downloading has to report the
             // accepted ending, not an invalid transition from failed.
             ASSERT_TRUE(ledger->recordFailure(op, {test::presentation(), false, 200}, 200));
         },
         [&] { return ledger->transition(op, S::downloading, 300); }, Kind::terminalOutcomeAlreadyAccepted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row registers the same `op`, so keeping the old ledger would make the next row's
        // registration a duplicate.
        ledger.emplace(health);  // a fresh ledger for the same operation identifier
        row.setUp();
        // Taken after setUp, because setUp itself changes the record, the counters and the log.
        // The monitor and the log also carry over from row to row, so they are compared before and
        // after instead of with fixed values.
        const auto snapshotBefore = ledger->snapshot(op);
        const auto healthBefore = health.snapshot();
        const auto linesBefore = log.lines();

        const auto refused = row.refused();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), row.expected) << refused.error().debugText();
        // The same user-facing text is expected for each refusal in the table. The details are in
        // the error value and in debugText().
        EXPECT_EQ(refused.error().description(),
                  "Tandrel could not safely record the update result. The operation stopped to protect the "
                  "installed application. Run a fresh scan before trying again.");
        EXPECT_EQ(ledger->snapshot(op), snapshotBefore);
        EXPECT_EQ(health.snapshot(), healthBefore);
        EXPECT_EQ(log.lines(), linesBefore);
    }
}

// Counterpart to the refused identifiers and codes above: values at or within the limits have to
// be accepted.
TEST_F(LedgerTest, FormsAtTheEdgeOfTheIdentifierPatternsPass) {
    walk(test::homebrewPlan(), kToCommitting);
    auto evidence = SourceTransactionEvidence::homebrew(op, test::candidateFingerprint(), test::homebrewReceipt(), 150);
    EXPECT_TRUE(evidence.transactionIdentifier.starts_with("homebrew:editor:"));
    // One letter and 255 more make 256 characters, which must pass; the table above refuses the
    // same form with 257.
    evidence.transactionIdentifier = "h" + std::string(255, 'x');
    auto accepted = ledger->acceptOutcome(op, UpdateExecutionOutcome::sourceTransactionCompleted(evidence), 200);
    ASSERT_TRUE(accepted) << accepted.error().debugText();
    EXPECT_EQ(accepted->acceptedSourceTransactionIdentifier->size(), 256u);

    const Uuid other = Uuid::random();
    ASSERT_TRUE(ledger->registerOperation(test::userActionPlan(), other, 100));
    ASSERT_TRUE(ledger->transition(other, S::planning, 101));
    // The code has to be the one the plan expects. The table above shows a well-formed but
    // different code being refused as a mismatch.
    const UserActionReceipt receipt{other, test::candidateFingerprint(), SourceIdentifier::sparkle(),
                                    "update.requiresUserAction.vendorUpdater", 102};
    // A user action ends the record straight from planning, without any source transaction or
    // installed evidence.
    auto ended = ledger->acceptOutcome(other, UpdateExecutionOutcome::requiresUserAction(receipt), 103);
    ASSERT_TRUE(ended) << ended.error().debugText();
    EXPECT_EQ(ended->state, S::requiresUserAction);
    EXPECT_EQ(ended->terminalResult, Result{Result::RequiresUserAction{receipt}});
    // The newest event stands last and carries the metric, the source, the receipt's code and the
    // time of the call (103), not the receipt's own time (102).
    EXPECT_EQ(health.snapshot().recentEvents.back(),
              (UpdateHealthEvent{Metric::userActionRequired, "sparkle", "update.requiresUserAction.vendorUpdater", 103}));
}

// How each ending leaves the record and what it counts.
TEST_F(LedgerTest, EndingsAndRollbacksSetOneResultAndCountAsTheyShould) {
    const auto failure = test::presentation("update.installationFailed");
    // Differs from `failure`, so the kept result shows which of the two was stored: a restored
    // application keeps the first failure, while a failed rollback stores this one.
    const auto rollbackFailure = test::presentation("update.transactionRecoveryRequired", "Recovery needed");
    struct Row {
        const char* name;
        std::function<UpdateTransactionCoordinator::Result(const Uuid&)> end;
        S state;
        // Empty while a rollback is still pending, since the record has no ending yet.
        std::optional<Result> result;
        std::map<Metric, std::int64_t> counted;  // besides transactionStarted
    };
    // Counting differs between the two restored cases. A failure that was rolled back counts
    // rollbackSucceeded and no transactionFailed, while a rolled-back cancellation counts both
    // transactionCancelled and rollbackSucceeded.
    const std::vector<Row> rows = {
        {"failure, target unchanged",
         [&](const Uuid& id) { return ledger->recordFailure(id, {failure, false, 200}, 200); }, S::failed,
         Result{Result::Failed{failure}}, {{Metric::transactionFailed, 1}}},
        {"failure, target may have changed",
         [&](const Uuid& id) { return ledger->recordFailure(id, {failure, true, 200}, 200); }, S::rollingBack,
         std::nullopt, {}},
        {"failure, then the rollback restored the application",
         [&](const Uuid& id) {
             EXPECT_TRUE(ledger->recordFailure(id, {failure, true, 200}, 200));
             // nullopt reports that the rollback worked. The record then ends with the failure
             // given in the earlier call, so the ledger has to remember it during the rollback.
             return ledger->completeRollback(id, std::nullopt, 201);
         },
         S::failed, Result{Result::Failed{failure}}, {{Metric::rollbackSucceeded, 1}}},
        {"failure, then the rollback failed",
         [&](const Uuid& id) {
             EXPECT_TRUE(ledger->recordFailure(id, {failure, true, 200}, 200));
             // Passing a presentation reports that the rollback itself failed, which ends the
             // record in recoveryRequired instead of failed.
             return ledger->completeRollback(id, rollbackFailure, 201);
         },
         S::recoveryRequired, Result{Result::RecoveryRequired{rollbackFailure}}, {{Metric::recoveryRequired, 1}}},
        {"cancellation, target unchanged",
         [&](const Uuid& id) {
             return ledger->acceptOutcome(id, UpdateExecutionOutcome::cancelled(test::cancellation(id, S::committing)), 200);
         },
         S::cancelled, Result{Result::Cancelled{test::cancellation(Uuid(), S::committing)}},
         {{Metric::transactionCancelled, 1}}},
        {"cancellation, target may have changed, then restored",
         [&](const Uuid& id) {
             EXPECT_TRUE(ledger->acceptOutcome(
                 id, UpdateExecutionOutcome::cancelled(test::cancellation(id, S::committing, true)), 200));
             // The same call as after a failure ends in cancelled here, because what started the
             // rollback decides the final state.
             return ledger->completeRollback(id, std::nullopt, 201);
         },
         S::cancelled, Result{Result::Cancelled{test::cancellation(Uuid(), S::committing, true)}},
         {{Metric::transactionCancelled, 1}, {Metric::rollbackSucceeded, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new monitor for each row starts its counters empty, so the whole map can be compared
        // without subtracting earlier rows.
        UpdateHealthMonitor monitor;
        ledger.emplace(monitor);
        const Uuid id = Uuid::random();
        ASSERT_TRUE(ledger->registerOperation(test::artifactPlan(), id, 100));
        // All five stages share the time 101, so the ledger has to accept moves with equal
        // timestamps.
        for (S stage : kToCommitting) ASSERT_TRUE(ledger->transition(id, stage, 101));

        auto ended = row.end(id);
        ASSERT_TRUE(ended) << ended.error().debugText();
        EXPECT_EQ(ended->state, row.state);
        auto expected = row.result;
        // The rows were built before `id` existed and hold a default Uuid in their cancellation
        // reports. The real identifier is filled in on a copy, leaving the table unchanged.
        if (expected)
            if (auto* cancelled = std::get_if<Result::Cancelled>(&expected->value)) cancelled->report.operationID = id;
        EXPECT_EQ(ended->terminalResult, expected);
        auto counted = row.counted;
        // Each row registers one operation, so the start is added here; operator[] creates the
        // entry at zero first.
        counted[Metric::transactionStarted] += 1;
        EXPECT_EQ(monitor.snapshot().counters, counted);
        // The ledger still refers to `monitor`, which is destroyed at the end of this pass, so it
        // is rebuilt on the fixture's monitor first.
        ledger.emplace(health);  // before `monitor` goes
    }
}

// Failure texts are cleaned before they are stored, and the title is treated differently from the
// message.
TEST_F(LedgerTest, AKeptFailureIsRedactedAndOnOneLine) {
    walk(test::artifactPlan(), {S::planning});
    // The title and the message both contain a line break, and the message and the suggestion both
    // contain a URL, so each rule has a field to act on.
    UpdateFailurePresentation shown{"update.installationFailed", "Download\nfailed",
                                    "Fetching https://example.com/a?token=abc failed\nTry again.", "See https://x.example/"};
    auto ended = ledger->recordFailure(op, {shown, false, 200}, 200);
    ASSERT_TRUE(ended);
    // Points into the result held by `ended`, so it must not be used after that value is gone.
    const auto* kept = ended->terminalResult->failurePresentation();
    ASSERT_NE(kept, nullptr);
    // The title's line break becomes a space, while the message below keeps its own.
    EXPECT_EQ(kept->title, "Download failed");
    // The URL is replaced whole, query included, so the token does not reach the stored record.
    EXPECT_EQ(kept->message, "Fetching [redacted URL] failed\nTry again.");
    EXPECT_EQ(kept->recoverySuggestion, "See [redacted URL]");
    EXPECT_EQ(kept->code, "update.installationFailed");
}

}  // namespace
}  // namespace tandrel
