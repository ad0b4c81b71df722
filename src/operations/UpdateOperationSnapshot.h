#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "operations/UpdateExecutionOutcome.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// Which kind of plan an operation runs.
enum class SourceExecutionPlanKind { artifact, homebrew, appStore, userAction };

template <>
struct JsonEnumCases<SourceExecutionPlanKind> {
    static constexpr std::string_view typeName = "SourceExecutionPlanKind";
    static constexpr std::array cases = {
        std::pair{SourceExecutionPlanKind::artifact, std::string_view("artifact")},
        std::pair{SourceExecutionPlanKind::homebrew, std::string_view("homebrew")},
        std::pair{SourceExecutionPlanKind::appStore, std::string_view("appStore")},
        std::pair{SourceExecutionPlanKind::userAction, std::string_view("userAction")},
    };
};

inline std::string_view rawValue(SourceExecutionPlanKind kind) { return enumRawValue(kind); }
// Exactly the four raw values, letter case counting ("app_store" is a source type, not a kind).
inline std::optional<SourceExecutionPlanKind> sourceExecutionPlanKind(std::string_view raw) {
    return enumFromRawValue<SourceExecutionPlanKind>(raw);
}
SourceExecutionPlanKind planKind(const SourceExecutionPlan& plan);

// The one terminal result the ledger keeps per operation; each case goes with one terminal state
// (installed with completed, the others with their namesakes).
struct UpdateOperationTerminalResult {
    struct Installed {
        InstalledStateEvidence evidence;
        bool operator==(const Installed&) const = default;
    };
    struct RequiresUserAction {
        UserActionReceipt receipt;
        bool operator==(const RequiresUserAction&) const = default;
    };
    struct Cancelled {
        CancellationReport report;
        bool operator==(const Cancelled&) const = default;
    };
    struct Failed {
        UpdateFailurePresentation presentation;
        bool operator==(const Failed&) const = default;
    };
    struct RecoveryRequired {
        UpdateFailurePresentation presentation;
        bool operator==(const RecoveryRequired&) const = default;
    };

    std::variant<Installed, RequiresUserAction, Cancelled, Failed, RecoveryRequired> value;

    bool operator==(const UpdateOperationTerminalResult&) const = default;

    // The terminal state this result belongs to.
    UpdateOperationState state() const;
    // The presentation of a failed or recovery-required result, else none.
    const UpdateFailurePresentation* failurePresentation() const;
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
};

// A read-only copy of one ledger record at one moment.
struct UpdateOperationSnapshot {
    Uuid operationID;
    SourceExecutionPlanKind planKind = SourceExecutionPlanKind::artifact;
    Uuid candidateID;
    UpdateCandidateFingerprint candidateFingerprint;
    Uuid appID;
    SourceIdentifier source;
    UpdateOperationState state = UpdateOperationState::queued;
    double progress = 0;
    std::optional<std::string> acceptedSourceTransactionIdentifier;
    std::optional<UpdateOperationTerminalResult> terminalResult;  // present exactly in a terminal state
    double createdAt = 0;  // seconds since 1970
    double updatedAt = 0;

    bool operator==(const UpdateOperationSnapshot&) const = default;
};

// An installation the ledger accepted: its snapshot (completed, progress 1, the evidence as result)
// and the evidence itself.
struct AcceptedInstalledUpdate {
    UpdateOperationSnapshot snapshot;
    InstalledStateEvidence evidence;

    bool operator==(const AcceptedInstalledUpdate&) const = default;
};

}  // namespace tandrel
