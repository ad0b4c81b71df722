#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Uuid.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateErrorCategory.h"
#include "operations/UpdateOperationStateMachine.h"

namespace tandrel {

// The one refusal of the transaction ledger. Six cases carry a payload (listed first); every case
// describes itself with the same sentence.
struct UpdateTransactionCoordinatorError {
    enum class Kind {
        unknownOperation,               // operationID
        duplicateOperation,             // operationID
        invalidTransition,              // transition
        coordinatorOwnedState,          // state
        sourceMismatch,                 // expected, actual
        homebrewOperationNotPermitted,  // homebrewOperation
        terminalOutcomeAlreadyAccepted,
        evidenceOperationMismatch,
        candidateFingerprintMismatch,
        installedFingerprintChangedBeforeExecution,
        installedPathMismatch,
        installedBundleIdentifierMismatch,
        installedObservationMismatch,
        expectedVersionNotInstalled,
        expectedBuildNotInstalled,
        installedStateDidNotChange,
        incompleteInstalledStateEvidence,
        sourceTransactionRequired,
        sourceTransactionNotSupported,
        sourceTransactionAlreadyAccepted,
        invalidTransactionIdentifier,
        sourceTransactionReceiptMismatch,
        packageInstallationReceiptMismatch,
        homebrewTransactionTokenMismatch,
        homebrewTransactionStepsInvalid,
        homebrewTransactionFailed,
        userActionNotSupported,
        invalidUserActionCode,
        userActionReceiptMismatch,
        revisionClassificationMismatch,
        cancellationPhaseMismatch,
        cancellationCleanupIncomplete,
        rollbackNotPending,
        progressOutOfRange,      // no operation of the ledger raises it
        progressMovedBackward,   // no operation of the ledger raises it
    };

    static constexpr std::string_view kDescription =
        "Tandrel could not safely record the update result. The operation stopped to protect the installed "
        "application. Run a fresh scan before trying again.";

    Kind kind = Kind::unknownOperation;
    std::optional<Uuid> operationID;
    std::optional<UpdateOperationTransitionError> transition;
    std::optional<UpdateOperationState> state;
    std::optional<SourceIdentifier> expected;
    std::optional<SourceIdentifier> actual;
    std::optional<HomebrewOperation> homebrewOperation;

    UpdateTransactionCoordinatorError(Kind kind = Kind::unknownOperation) : kind(kind) {}  // NOLINT: a case converts

    static UpdateTransactionCoordinatorError unknownOperation(const Uuid& id);
    static UpdateTransactionCoordinatorError duplicateOperation(const Uuid& id);
    static UpdateTransactionCoordinatorError invalidTransition(UpdateOperationTransitionError error);
    static UpdateTransactionCoordinatorError coordinatorOwnedState(UpdateOperationState state);
    static UpdateTransactionCoordinatorError sourceMismatch(SourceIdentifier expected, SourceIdentifier actual);
    static UpdateTransactionCoordinatorError homebrewOperationNotPermitted(HomebrewOperation operation);

    std::string description() const { return std::string(kDescription); }
    // The case with its payload, for a developer's log or a test message ("invalidTransition(queued->failed)").
    std::string debugText() const;

    bool operator==(const UpdateTransactionCoordinatorError&) const = default;
};

// installationFailed: a refusal of the ledger is no failure of its own kind.
inline UpdateErrorCategory updateErrorCategory(const UpdateTransactionCoordinatorError&) {
    return UpdateErrorCategory::installationFailed;
}

}  // namespace tandrel
