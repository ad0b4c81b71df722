#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/Uuid.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateFailure.h"
#include "operations/InstalledStateEvidence.h"
#include "operations/SourceTransactionEvidence.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// The endings of an update run that are not failures, as the operation manager reports them to
// the transaction ledger. Plain values in memory only, compared field by field.

// The user cancelled: in which ledger state it took effect, whether the installed application may
// already have changed, and whether everything the operation owned was cleaned up.
struct CancellationReport {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    SourceIdentifier source;
    UpdateOperationState phase = UpdateOperationState::queued;
    bool targetMayHaveMutated = false;
    bool cleanupCompleted = true;
    std::int64_t residualArtifactCount = 0;
    double reportedAt = 0;  // seconds since 1970

    bool operator==(const CancellationReport&) const = default;
};

// The plan only asked the user to act, and the user was shown its requirement.
struct UserActionReceipt {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    SourceIdentifier source;
    std::string code;  // the plan's code, unchanged
    double presentedAt = 0;  // seconds since 1970

    bool operator==(const UserActionReceipt&) const = default;
};

// One ending proposed to the ledger: the application was installed (and observed), the source's
// own transaction completed (an installed outcome follows), the user must act, or the user
// cancelled.
struct UpdateExecutionOutcome {
    std::variant<InstalledStateEvidence, SourceTransactionEvidence, UserActionReceipt, CancellationReport> payload;

    static UpdateExecutionOutcome installed(InstalledStateEvidence evidence) { return {std::move(evidence)}; }
    static UpdateExecutionOutcome sourceTransactionCompleted(SourceTransactionEvidence evidence) {
        return {std::move(evidence)};
    }
    static UpdateExecutionOutcome requiresUserAction(UserActionReceipt receipt) { return {std::move(receipt)}; }
    static UpdateExecutionOutcome cancelled(CancellationReport report) { return {std::move(report)}; }

    bool operator==(const UpdateExecutionOutcome&) const = default;

    // The three facts every outcome names.
    const Uuid& operationID() const;
    const UpdateCandidateFingerprint& candidateFingerprint() const;
    const SourceIdentifier& source() const;
};

// A failure as the operation manager reports it: what the user is shown, whether the installed
// application may already have changed (then a rollback must run before the operation can end),
// and when it happened.
struct TransactionFailure {
    UpdateFailurePresentation presentation;
    bool targetMayHaveMutated = false;
    double occurredAt = 0;  // seconds since 1970

    bool operator==(const TransactionFailure&) const = default;
};

// A presentation fit to be kept as an operation's result: code and title redacted and on one
// line, the message and the suggestion redacted with their line breaks kept.
UpdateFailurePresentation sanitizedFailurePresentation(const UpdateFailurePresentation& presentation);

}  // namespace tandrel
