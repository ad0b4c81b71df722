#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/Uuid.h"
#include "model/PackageVerification.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanHosts.h"
#include "operations/UpdateExecutionOutcome.h"
#include "operations/UpdateOperationSnapshot.h"
#include "operations/UpdateOperationStateMachine.h"
#include "operations/UpdateTransactionCoordinatorError.h"

namespace tandrel {

class UpdateHealthMonitor;

// The ledger of update operations: one record per operation, the authority on its state. The
// operation manager registers each prepared plan here, moves the record through the stages it
// owns and proposes the one way the run ended; the ledger checks every proposal against the
// registered plan and accepts exactly one terminal result per operation. Every call answers with a
// snapshot of the record.
//
// In memory only (empty at every launch), records are never removed. The ledger reads no clock:
// every changing call carries the time of its event. A refused call changes nothing: record,
// health counters and log stay as they were. A serial executor: one mutex guards the records and
// is released before the health monitor is told or a log line ("UpdateTransaction") is written.
class UpdateTransactionCoordinator {
public:
    using Error = UpdateTransactionCoordinatorError;
    using Result = std::expected<UpdateOperationSnapshot, Error>;

    // Why a rollback runs: an accepted cancellation or a recorded failure whose target may have
    // changed.
    struct PendingRollback {
        std::variant<CancellationReport, TransactionFailure> reason;

        bool operator==(const PendingRollback&) const = default;
    };

    // The ledger entry of one operation.
    struct Record {
        SourceExecutionPlan plan;  // never changed
        UpdateOperationStateMachine machine;
        double progress = 0;  // 0 until an installation is accepted, then 1
        std::optional<SourceTransactionEvidence> sourceTransaction;  // set at most once
        std::optional<UpdateOperationTerminalResult> terminalResult;  // set at most once
        std::optional<PendingRollback> pendingRollback;
        double createdAt = 0;
        double updatedAt = 0;

        bool operator==(const Record&) const = default;
    };

    struct Options {
        // The package profiles a registered-profile package installation is judged by.
        PackageVerificationRegistry packageProfiles;
        // The host of the Homebrew catalogue whose per-cask address the plan builders record.
        std::string caskCatalogueHost = TypedPlanHosts{}.caskCatalogueHost;
    };

    UpdateTransactionCoordinator(UpdateHealthMonitor& healthMonitor, Options options);
    explicit UpdateTransactionCoordinator(UpdateHealthMonitor& healthMonitor)
        : UpdateTransactionCoordinator(healthMonitor, Options{}) {}

    // Adds a record in state queued (`register` in the ledger's vocabulary, a reserved word here).
    Result registerOperation(const SourceExecutionPlan& plan, const Uuid& operationID, double time);
    Result snapshot(const Uuid& operationID) const;
    // Moves a record to a stage the manager owns (planning through postVerifying).
    Result transition(const Uuid& operationID, UpdateOperationState target, double time);
    // Checks an outcome against the plan and records it.
    Result acceptOutcome(const Uuid& operationID, const UpdateExecutionOutcome& outcome, double time);
    // Ends the operation as failed, or starts a rollback when the target may have changed.
    Result recordFailure(const Uuid& operationID, const TransactionFailure& failure, double time);
    // Ends a pending rollback: none when it restored the application, its failure otherwise.
    Result completeRollback(const Uuid& operationID, const std::optional<UpdateFailurePresentation>& rollbackFailure,
                            double time);

    // ---- the checks, which read only their arguments ----

    // Refuses (terminalOutcomeAlreadyAccepted) a record that holds a terminal result or state.
    static std::expected<void, Error> requireNoTerminalResult(const Record& record);
    // The eleven rules on installed-state evidence, in order; the first broken one is reported.
    static std::expected<void, Error> validateInstalledEvidence(const InstalledStateEvidence& evidence,
                                                                const Record& record, const Options& options);
    // The receipt of a source transaction against a Homebrew or App Store plan.
    static std::expected<void, Error> validateSourceTransaction(const SourceTransactionReceipt& receipt,
                                                                std::string_view transactionIdentifier,
                                                                const Record& record);
    // A Homebrew plan whose accepted receipt names its token, matches Homebrew's versions and
    // reports the expected version or a newer one.
    static bool homebrewReconciliationConfirmsExpectedVersion(const Record& record);

private:
    struct HealthEvent;
    struct Effects;

    // Finds the record, copies it, lets `change` check and change the copy, and on success stores
    // it with the time; the health events and the log line go out after the lock is released.
    template <class Change>
    Result change(const Uuid& operationID, double time, Change&& change);
    Result store(const Uuid& operationID, Record record, double time, Effects effects,
                 std::unique_lock<std::mutex>& lock);

    UpdateHealthMonitor& healthMonitor_;
    Options options_;
    mutable std::mutex mutex_;
    std::map<Uuid, Record> records_;
};

// Whether `text` has the form of a source transaction identifier: a letter or digit, then at most
// 255 letters, digits or characters of ". _ : @ + -" (ASCII only).
bool isValidTransactionIdentifier(std::string_view text);
// Whether `code` has the form of a user-action code: "update." then a letter or digit and at most
// 127 letters, digits or characters of ". _ -" (ASCII only).
bool isValidUserActionCode(std::string_view code);

}  // namespace tandrel
