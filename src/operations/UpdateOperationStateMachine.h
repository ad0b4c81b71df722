#pragma once

#include <expected>

#include "settings/UpdateOperationState.h"

namespace tandrel {

// A refused move: the state the machine was in and the state that was asked for.
struct UpdateOperationTransitionError {
    UpdateOperationState from = UpdateOperationState::idle;
    UpdateOperationState to = UpdateOperationState::idle;

    bool operator==(const UpdateOperationTransitionError&) const = default;
};

// Whether the one table of run states allows the move: never to the same state, never out of a
// terminal state, and only along the 47 listed pairs (queued to planning, committing to
// postVerifying, rollingBack to recoveryRequired, ...).
bool isAllowedTransition(UpdateOperationState from, UpdateOperationState to);

// The run state of one operation, changed only along the table. A plain value: safe only under
// its owner's serialisation.
struct UpdateOperationStateMachine {
    UpdateOperationState state = UpdateOperationState::idle;

    // Moves to `target` when the table allows it; otherwise leaves the state as it was and
    // refuses with the two states. Nothing else happens (no log line, no time stamp).
    std::expected<void, UpdateOperationTransitionError> transition(UpdateOperationState target);

    bool operator==(const UpdateOperationStateMachine&) const = default;
};

}  // namespace tandrel
