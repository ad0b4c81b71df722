/*
 * Builds the ledger's refusals and renders them for developers. A kind that carries data has a
 * factory here, which sets the kind and fills only the fields belonging to it; the remaining kinds
 * arise by conversion from Kind and leave every optional empty. debugText relies on that: it
 * prints whichever payload fields are set and never switches on the kind, so a factory that filled
 * a foreign field would change the printed text.
 */
#include "operations/UpdateTransactionCoordinatorError.h"

#include <array>
#include <utility>

namespace tandrel {

namespace {

using Kind = UpdateTransactionCoordinatorError::Kind;

// Looked up by the numeric value of Kind, so the order must match the enum exactly:
// invalidTransition has value 2 and must stay at index 2. An enumerator inserted in the middle of
// the enum alone would shift every later name. A list shorter than 35 still compiles and leaves
// empty names at the end.
constexpr std::array<std::string_view, 35> kNames = {
    "unknownOperation",
    "duplicateOperation",
    "invalidTransition",
    "coordinatorOwnedState",
    "sourceMismatch",
    "homebrewOperationNotPermitted",
    "terminalOutcomeAlreadyAccepted",
    "evidenceOperationMismatch",
    "candidateFingerprintMismatch",
    "installedFingerprintChangedBeforeExecution",
    "installedPathMismatch",
    "installedBundleIdentifierMismatch",
    "installedObservationMismatch",
    "expectedVersionNotInstalled",
    "expectedBuildNotInstalled",
    "installedStateDidNotChange",
    "incompleteInstalledStateEvidence",
    "sourceTransactionRequired",
    "sourceTransactionNotSupported",
    "sourceTransactionAlreadyAccepted",
    "invalidTransactionIdentifier",
    "sourceTransactionReceiptMismatch",
    "packageInstallationReceiptMismatch",
    "homebrewTransactionTokenMismatch",
    "homebrewTransactionStepsInvalid",
    "homebrewTransactionFailed",
    "userActionNotSupported",
    "invalidUserActionCode",
    "userActionReceiptMismatch",
    "revisionClassificationMismatch",
    "cancellationPhaseMismatch",
    "cancellationCleanupIncomplete",
    "rollbackNotPending",
    "progressOutOfRange",
    "progressMovedBackward",
};

}  // namespace

UpdateTransactionCoordinatorError UpdateTransactionCoordinatorError::unknownOperation(const Uuid& id) {
    UpdateTransactionCoordinatorError error(Kind::unknownOperation);
    error.operationID = id;
    return error;
}

UpdateTransactionCoordinatorError UpdateTransactionCoordinatorError::duplicateOperation(const Uuid& id) {
    UpdateTransactionCoordinatorError error(Kind::duplicateOperation);
    error.operationID = id;
    return error;
}

UpdateTransactionCoordinatorError UpdateTransactionCoordinatorError::invalidTransition(
    UpdateOperationTransitionError transition) {
    UpdateTransactionCoordinatorError error(Kind::invalidTransition);
    error.transition = transition;
    return error;
}

UpdateTransactionCoordinatorError UpdateTransactionCoordinatorError::coordinatorOwnedState(UpdateOperationState state) {
    UpdateTransactionCoordinatorError error(Kind::coordinatorOwnedState);
    error.state = state;
    return error;
}

// The identifiers arrive by value and are moved into the optionals. Both are set together because
// debugText prints them only as a pair.
UpdateTransactionCoordinatorError UpdateTransactionCoordinatorError::sourceMismatch(SourceIdentifier expected,
                                                                                   SourceIdentifier actual) {
    UpdateTransactionCoordinatorError error(Kind::sourceMismatch);
    error.expected = std::move(expected);
    error.actual = std::move(actual);
    return error;
}

UpdateTransactionCoordinatorError UpdateTransactionCoordinatorError::homebrewOperationNotPermitted(
    HomebrewOperation operation) {
    UpdateTransactionCoordinatorError error(Kind::homebrewOperationNotPermitted);
    error.homebrewOperation = operation;
    return error;
}

std::string UpdateTransactionCoordinatorError::debugText() const {
    // The index is unchecked, so kind must be one of the declared enumerators.
    std::string text(kNames[static_cast<std::size_t>(kind)]);
    if (operationID) text += "(" + operationID->text() + ")";
    if (transition)
        text += "(" + std::string(rawValue(transition->from)) + "->" + std::string(rawValue(transition->to)) + ")";
    if (state) text += "(" + std::string(rawValue(*state)) + ")";
    // Needs both sides; with only one set, nothing is added and the text is the bare name.
    if (expected && actual) text += "(expected " + expected->rawValue + ", actual " + actual->rawValue + ")";
    if (homebrewOperation) text += "(" + std::string(enumRawValue(*homebrewOperation)) + ")";
    return text;
}

}  // namespace tandrel
