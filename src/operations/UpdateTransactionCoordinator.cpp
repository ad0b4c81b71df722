/*
 * Keeps the ledger of update operations: a map of records behind one mutex, each moved through the
 * state machine until it holds a terminal result. Registration starts a record as queued,
 * transition() walks the working stages, and outcomes, failures and finished rollbacks bring the
 * endings. Changes are made on a copy that store() puts back only if every check passed, so a
 * refused call leaves the ledger as it was. Health events and log lines are collected under the
 * lock and sent after it is released.
 */
#include "operations/UpdateTransactionCoordinator.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "settings/UpdateHealthMonitor.h"

namespace tandrel {

namespace {

using S = UpdateOperationState;
using Error = UpdateTransactionCoordinatorError;
using Kind = Error::Kind;
using Record = UpdateTransactionCoordinator::Record;
using TerminalResult = UpdateOperationTerminalResult;

constexpr std::string_view kCategory = "UpdateTransaction";

// Moves the record's machine and wraps a refusal in the coordinator's own error type, so that
// callers can return it unchanged.
std::expected<void, Error> move(Record& record, S target) {
    if (auto moved = record.machine.transition(target); !moved)
        return std::unexpected(Error::invalidTransition(moved.error()));
    return {};
}

// Reads the record without locking, so the caller must hold the mutex, as both callers here do.
UpdateOperationSnapshot makeSnapshot(const Uuid& operationID, const Record& record) {
    const ExecutionPlanIdentity& identity = identityOf(record.plan);
    UpdateOperationSnapshot snapshot;
    snapshot.operationID = operationID;
    snapshot.planKind = planKind(record.plan);
    snapshot.candidateID = identity.candidateID;
    snapshot.candidateFingerprint = identity.candidateFingerprint;
    snapshot.appID = identity.appID;
    snapshot.source = identity.source;
    snapshot.state = record.machine.state;
    snapshot.progress = record.progress;
    // Stays absent until a source transaction is accepted, and is then still reported after the
    // operation has completed.
    if (record.sourceTransaction) snapshot.acceptedSourceTransactionIdentifier = record.sourceTransaction->transactionIdentifier;
    snapshot.terminalResult = record.terminalResult;
    snapshot.createdAt = record.createdAt;
    snapshot.updatedAt = record.updatedAt;
    return snapshot;
}

UpdateLogLevel levelFor(S state) {
    switch (state) {
        case S::rollingBack:
        case S::cancelled:
        case S::requiresUserAction: return UpdateLogLevel::warning;
        case S::failed:
        case S::recoveryRequired: return UpdateLogLevel::error;
        default: return UpdateLogLevel::info;
    }
}

// Whole seconds from `from` to `to`, truncated toward zero.
std::string elapsedSeconds(double from, double to) {
    const double difference = std::trunc(to - from);
    // NaN and infinity have no integer value and converting them would be undefined, so they print
    // as "0".
    if (!std::isfinite(difference)) return "0";
    return std::to_string(static_cast<std::int64_t>(difference));
}

}  // namespace

// One health count waiting to be sent, holding its own copies of the texts because it is used
// after the lock is gone.
struct UpdateTransactionCoordinator::HealthEvent {
    UpdateHealthMetric metric;
    std::string source;
    std::optional<std::string> detail;
};

// Collects what a change wants counted while it runs. If the change is refused, the collection is
// dropped with it and nothing is counted.
struct UpdateTransactionCoordinator::Effects {
    std::vector<HealthEvent> health;

    void count(UpdateHealthMetric metric, const SourceIdentifier& source, std::optional<std::string> detail = {}) {
        health.push_back({metric, source.rawValue, std::move(detail)});
    }
};

UpdateTransactionCoordinator::UpdateTransactionCoordinator(UpdateHealthMonitor& healthMonitor, Options options)
    : healthMonitor_(healthMonitor), options_(std::move(options)) {}

// The last step of registration and of every change. The caller passes its held lock, which is
// released in here, so the caller must not touch the records afterwards.
UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::store(const Uuid& operationID, Record record,
                                                                         double time, Effects effects,
                                                                         std::unique_lock<std::mutex>& lock) {
    // Set before the log line and the snapshot are made, as both read it: created at 100 and
    // stored at 112.7 gives "elapsed=12s".
    record.updatedAt = time;
    std::optional<S> previous;
    // The old state has to be read before the record is replaced below; finding none means this is
    // a registration.
    if (auto found = records_.find(operationID); found != records_.end()) previous = found->second.machine.state;
    const S state = record.machine.state;
    const std::string source = identityOf(record.plan).source.rawValue;
    std::optional<std::string> line;
    if (!previous) {
        line = "op=" + operationID.text() + " source=" + source + " stage=" + std::string(rawValue(state));
    } else if (*previous != state) {
        // Names only the stored state before and after the call. A cancellation during committing
        // that needs a rollback logs stage=rollingBack previous=committing, without the cancelling
        // step in between.
        line = "op=" + operationID.text() + " source=" + source + " stage=" + std::string(rawValue(state)) +
               " previous=" + std::string(rawValue(*previous)) +
               " elapsed=" + elapsedSeconds(record.createdAt, record.updatedAt) + "s";
    }
    // Made before the next line moves the record away.
    UpdateOperationSnapshot snapshot = makeSnapshot(operationID, record);
    records_.insert_or_assign(operationID, std::move(record));
    // Released first so that the health monitor and the log do not hold up other ledger calls. As
    // a result, events of two concurrent calls may arrive in a different order than their changes,
    // and the returned snapshot may already be outdated.
    lock.unlock();

    for (const HealthEvent& event : effects.health)
        healthMonitor_.record(event.metric, event.source, event.detail, time);
    if (line) writeLog(*line, levelFor(state), kCategory);
    return snapshot;
}

// Shared path of all changes to an existing record. The callback runs with the mutex held, so it
// must not call the coordinator's public methods, which lock the same mutex.
template <class Change>
UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::change(const Uuid& operationID, double time,
                                                                         Change&& change) {
    std::unique_lock lock(mutex_);
    auto found = records_.find(operationID);
    if (found == records_.end()) return std::unexpected(Error::unknownOperation(operationID));
    // The callback works on this copy. If it fails after a first successful move, as a
    // cancellation with two moves could, the stored record still has its old state.
    Record copy = found->second;
    // Comes before the callback, so this refusal wins over any error the callback would give.
    if (auto guard = requireNoTerminalResult(copy); !guard) return std::unexpected(guard.error());
    Effects effects;
    if (auto changed = change(copy, effects); !changed) return std::unexpected(changed.error());
    return store(operationID, std::move(copy), time, std::move(effects), lock);
}

UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::registerOperation(const SourceExecutionPlan& plan,
                                                                                     const Uuid& operationID,
                                                                                     double time) {
    std::unique_lock lock(mutex_);
    // A repeated identifier is refused and the existing record stays untouched.
    if (records_.contains(operationID)) return std::unexpected(Error::duplicateOperation(operationID));
    // Starts in queued rather than the machine's default idle, with no transaction, rollback or
    // result yet, and with both time stamps equal.
    Record record{plan, UpdateOperationStateMachine{S::queued}, 0.0, std::nullopt, std::nullopt, std::nullopt, time, time};
    Effects effects;
    effects.count(UpdateHealthMetric::transactionStarted, identityOf(plan).source, std::string(rawValue(planKind(plan))));
    return store(operationID, std::move(record), time, std::move(effects), lock);
}

// Has no check for a terminal result, so finished operations can still be read.
UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::snapshot(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(operationID);
    if (found == records_.end()) return std::unexpected(Error::unknownOperation(operationID));
    return makeSnapshot(operationID, found->second);
}

UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::transition(const Uuid& operationID,
                                                                              UpdateOperationState target,
                                                                              double time) {
    // These states are not open to a plain request. Cancelling, rollingBack and the terminal
    // states need a report, failure or result stored with them, which the methods below do. The
    // check precedes the lookup, so asking for completed on an unknown operation gives
    // coordinatorOwnedState.
    if (target == S::running || target == S::cancelling || target == S::rollingBack || isTerminal(target))
        return std::unexpected(Error::coordinatorOwnedState(target));
    return change(operationID, time, [&](Record& record, Effects&) { return move(record, target); });
}

// Accepts one proposed ending. The operation, fingerprint and source must match the record for
// every kind of outcome; then the payload type picks the branch. Each branch validates first,
// moves second and fills in the result last.
UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::acceptOutcome(const Uuid& operationID,
                                                                                 const UpdateExecutionOutcome& outcome,
                                                                                 double time) {
    return change(operationID, time, [&](Record& record, Effects& effects) -> std::expected<void, Error> {
        const ExecutionPlanIdentity& identity = identityOf(record.plan);
        if (outcome.operationID() != operationID) return std::unexpected(Kind::evidenceOperationMismatch);
        if (outcome.candidateFingerprint() != identity.candidateFingerprint)
            return std::unexpected(Kind::candidateFingerprintMismatch);
        if (outcome.source() != identity.source) return std::unexpected(Error::sourceMismatch(identity.source, outcome.source()));

        if (const auto* evidence = std::get_if<InstalledStateEvidence>(&outcome.payload)) {
            if (auto valid = validateInstalledEvidence(*evidence, record, options_); !valid) return valid;
            // The table reaches completed from postVerifying, or from running, so evidence handed
            // in during committing is refused even when it is valid.
            if (auto moved = move(record, S::completed); !moved) return moved;
            record.progress = 1.0;
            record.terminalResult = TerminalResult{TerminalResult::Installed{*evidence}};
            effects.count(UpdateHealthMetric::transactionSucceeded, evidence->source);
            return {};
        }
        // A source transaction is a halfway point, not an ending: the record goes from committing
        // to postVerifying without a terminal result, and a second call with installed evidence
        // completes it.
        if (const auto* evidence = std::get_if<SourceTransactionEvidence>(&outcome.payload)) {
            if (!std::holds_alternative<HomebrewExecutionPlan>(record.plan) &&
                !std::holds_alternative<AppStoreExecutionPlan>(record.plan))
                return std::unexpected(Kind::sourceTransactionNotSupported);
            // Checked before the move, so a repeated transaction gets this specific error instead
            // of an invalid transition.
            if (record.sourceTransaction) return std::unexpected(Kind::sourceTransactionAlreadyAccepted);
            if (!isValidTransactionIdentifier(evidence->transactionIdentifier))
                return std::unexpected(Kind::invalidTransactionIdentifier);
            if (auto valid = validateSourceTransaction(evidence->receipt, evidence->transactionIdentifier, record); !valid)
                return valid;
            // The caller must still be in committing. If it has already moved to postVerifying
            // through transition(), this is a self-move and is refused.
            if (auto moved = move(record, S::postVerifying); !moved) return moved;
            record.sourceTransaction = *evidence;
            return {};
        }
        if (const auto* receipt = std::get_if<UserActionReceipt>(&outcome.payload)) {
            const auto* plan = std::get_if<UserActionPlan>(&record.plan);
            if (plan == nullptr) return std::unexpected(Kind::userActionNotSupported);
            // The form is checked before the comparison, so a malformed code is reported as
            // invalid even when the plan carries the same one.
            if (!isValidUserActionCode(receipt->code)) return std::unexpected(Kind::invalidUserActionCode);
            if (receipt->code != plan->code) return std::unexpected(Kind::userActionReceiptMismatch);
            // Queued has no such move in the table; the operation must have reached planning
            // first, for instance.
            if (auto moved = move(record, S::requiresUserAction); !moved) return moved;
            record.terminalResult = TerminalResult{TerminalResult::RequiresUserAction{*receipt}};
            effects.count(UpdateHealthMetric::userActionRequired, receipt->source, receipt->code);
            return {};
        }
        const auto& report = std::get<CancellationReport>(outcome.payload);
        // The report must name the state the ledger is in now. One made for downloading is refused
        // once the record has reached authenticating.
        if (report.phase != record.machine.state) return std::unexpected(Kind::cancellationPhaseMismatch);
        if (!report.cleanupCompleted || report.residualArtifactCount != 0)
            return std::unexpected(Kind::cancellationCleanupIncomplete);
        // Cancelling is only passed through: the same call goes on to rollingBack or cancelled, so
        // no stored record rests in it.
        if (auto moved = move(record, S::cancelling); !moved) return moved;
        if (report.targetMayHaveMutated) {
            if (auto moved = move(record, S::rollingBack); !moved) return moved;
            // Keeps the report until completeRollback() decides the ending; until then there is no
            // terminal result and no cancellation is counted.
            record.pendingRollback = PendingRollback{report};
            return {};
        }
        if (auto moved = move(record, S::cancelled); !moved) return moved;
        record.terminalResult = TerminalResult{TerminalResult::Cancelled{report}};
        effects.count(UpdateHealthMetric::transactionCancelled, report.source);
        return {};
    });
}

// Ends the operation as failed at once when the application is unchanged; otherwise it parks the
// failure and waits for completeRollback().
UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::recordFailure(const Uuid& operationID,
                                                                                 const TransactionFailure& failure,
                                                                                 double time) {
    return change(operationID, time, [&](Record& record, Effects& effects) -> std::expected<void, Error> {
        if (failure.targetMayHaveMutated) {
            // The table allows this from committing or postVerifying but not from staging, where a
            // failure with this flag is refused as an invalid transition.
            if (auto moved = move(record, S::rollingBack); !moved) return moved;
            // Kept as reported; the presentation is sanitized when completeRollback() turns it
            // into a result.
            record.pendingRollback = PendingRollback{failure};
            return {};
        }
        if (auto moved = move(record, S::failed); !moved) return moved;
        record.terminalResult = TerminalResult{TerminalResult::Failed{sanitizedFailurePresentation(failure.presentation)}};
        effects.count(UpdateHealthMetric::transactionFailed, identityOf(record.plan).source, failure.presentation.code);
        return {};
    });
}

// Finishes an operation waiting in rollingBack. Without a rollback failure, the stored reason
// decides the ending: a cancellation ends as cancelled, a failure as failed.
UpdateTransactionCoordinator::Result UpdateTransactionCoordinator::completeRollback(
    const Uuid& operationID, const std::optional<UpdateFailurePresentation>& rollbackFailure, double time) {
    return change(operationID, time, [&](Record& record, Effects& effects) -> std::expected<void, Error> {
        if (!record.pendingRollback || record.machine.state != S::rollingBack)
            return std::unexpected(Kind::rollbackNotPending);
        const SourceIdentifier& source = identityOf(record.plan).source;
        // A failed rollback outranks the stored reason, so even a cancelled operation ends in
        // recoveryRequired and shows the rollback's failure.
        if (rollbackFailure) {
            if (auto moved = move(record, S::recoveryRequired); !moved) return moved;
            record.terminalResult =
                TerminalResult{TerminalResult::RecoveryRequired{sanitizedFailurePresentation(*rollbackFailure)}};
            effects.count(UpdateHealthMetric::recoveryRequired, source, rollbackFailure->code);
        } else if (const auto* report = std::get_if<CancellationReport>(&record.pendingRollback->reason)) {
            if (auto moved = move(record, S::cancelled); !moved) return moved;
            // The stored report becomes the result unchanged, so its phase still names the state
            // in which the user cancelled, such as postVerifying.
            record.terminalResult = TerminalResult{TerminalResult::Cancelled{*report}};
            effects.count(UpdateHealthMetric::transactionCancelled, report->source);
            effects.count(UpdateHealthMetric::rollbackSucceeded, source);
        } else {
            const auto& failure = std::get<TransactionFailure>(record.pendingRollback->reason);
            if (auto moved = move(record, S::failed); !moved) return moved;
            record.terminalResult =
                TerminalResult{TerminalResult::Failed{sanitizedFailurePresentation(failure.presentation)}};
            effects.count(UpdateHealthMetric::rollbackSucceeded, source);
        }
        // Must come after the branches, because report and failure refer into the pending rollback
        // and would dangle if it were cleared earlier.
        record.pendingRollback.reset();
        return {};
    });
}

}  // namespace tandrel
