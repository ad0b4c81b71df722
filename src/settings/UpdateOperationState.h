#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/JsonError.h"

namespace tandrel {

// The states of one update operation, in order; the last five are terminal. The raw text is the
// case name.
enum class UpdateOperationState {
    idle,
    queued,
    running,
    planning,
    awaitingConfirmation,
    downloading,
    authenticating,
    staging,
    quiescing,
    committing,
    postVerifying,
    cancelling,
    rollingBack,
    completed,
    failed,
    cancelled,
    requiresUserAction,
    recoveryRequired,
};

template <>
struct JsonEnumCases<UpdateOperationState> {
    static constexpr std::string_view typeName = "UpdateOperationState";
    static constexpr std::array cases = {
        std::pair{UpdateOperationState::idle, std::string_view("idle")},
        std::pair{UpdateOperationState::queued, std::string_view("queued")},
        std::pair{UpdateOperationState::running, std::string_view("running")},
        std::pair{UpdateOperationState::planning, std::string_view("planning")},
        std::pair{UpdateOperationState::awaitingConfirmation, std::string_view("awaitingConfirmation")},
        std::pair{UpdateOperationState::downloading, std::string_view("downloading")},
        std::pair{UpdateOperationState::authenticating, std::string_view("authenticating")},
        std::pair{UpdateOperationState::staging, std::string_view("staging")},
        std::pair{UpdateOperationState::quiescing, std::string_view("quiescing")},
        std::pair{UpdateOperationState::committing, std::string_view("committing")},
        std::pair{UpdateOperationState::postVerifying, std::string_view("postVerifying")},
        std::pair{UpdateOperationState::cancelling, std::string_view("cancelling")},
        std::pair{UpdateOperationState::rollingBack, std::string_view("rollingBack")},
        std::pair{UpdateOperationState::completed, std::string_view("completed")},
        std::pair{UpdateOperationState::failed, std::string_view("failed")},
        std::pair{UpdateOperationState::cancelled, std::string_view("cancelled")},
        std::pair{UpdateOperationState::requiresUserAction, std::string_view("requiresUserAction")},
        std::pair{UpdateOperationState::recoveryRequired, std::string_view("recoveryRequired")},
    };
};

inline std::string_view rawValue(UpdateOperationState state) { return enumRawValue(state); }
inline std::optional<UpdateOperationState> updateOperationStateFromRaw(std::string_view raw) {
    return enumFromRawValue<UpdateOperationState>(raw);
}

// completed, failed, cancelled, requiresUserAction and recoveryRequired.
constexpr bool isTerminal(UpdateOperationState state) {
    return state == UpdateOperationState::completed || state == UpdateOperationState::failed ||
           state == UpdateOperationState::cancelled || state == UpdateOperationState::requiresUserAction ||
           state == UpdateOperationState::recoveryRequired;
}

// Cancelling or rolling back: on its way out, no longer to be cancelled.
constexpr bool isWindingDown(UpdateOperationState state) {
    return state == UpdateOperationState::cancelling || state == UpdateOperationState::rollingBack;
}

// Queued or working (queued through postVerifying): neither idle, winding down nor finished.
constexpr bool isInProgress(UpdateOperationState state) {
    return state != UpdateOperationState::idle && !isWindingDown(state) && !isTerminal(state);
}

}  // namespace tandrel
