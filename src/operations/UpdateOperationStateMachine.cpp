/*
 * Holds the table of allowed moves between run states and the method that moves along it. A full
 * run goes from queued through planning, downloading, authenticating, staging, quiescing,
 * committing and postVerifying to completed, with side exits to cancelling, failed or rollingBack.
 */
#include "operations/UpdateOperationStateMachine.h"

#include <initializer_list>

namespace tandrel {

namespace {

using S = UpdateOperationState;

bool listed(S to, std::initializer_list<S> targets) {
    for (S target : targets)
        if (target == to) return true;
    return false;
}

}  // namespace

bool isAllowedTransition(S from, S to) {
    // Settles self-moves and finished states first, so the rows below need to list neither.
    if (from == to || isTerminal(from)) return false;
    switch (from) {
        case S::idle: return listed(to, {S::queued, S::running});
        case S::queued: return listed(to, {S::running, S::planning, S::cancelling});
        case S::running: return listed(to, {S::cancelling, S::completed, S::failed, S::cancelled, S::requiresUserAction});
        case S::planning:
            return listed(to, {S::awaitingConfirmation, S::downloading, S::authenticating, S::cancelling, S::failed,
                               S::requiresUserAction});
        case S::awaitingConfirmation:
            return listed(to, {S::downloading, S::authenticating, S::cancelling, S::failed});
        case S::downloading: return listed(to, {S::authenticating, S::cancelling, S::failed});
        case S::authenticating: return listed(to, {S::staging, S::cancelling, S::failed, S::requiresUserAction});
        case S::staging: return listed(to, {S::quiescing, S::cancelling, S::failed});
        case S::quiescing: return listed(to, {S::committing, S::cancelling, S::failed});
        // From committing on, a rollback can be entered directly; earlier stages such as staging
        // have no rollingBack entry.
        case S::committing: return listed(to, {S::postVerifying, S::cancelling, S::rollingBack, S::failed});
        case S::postVerifying: return listed(to, {S::cancelling, S::rollingBack, S::completed, S::failed});
        // Leads straight to cancelled, or to rollingBack first when the application may already
        // have changed.
        case S::cancelling: return listed(to, {S::rollingBack, S::failed, S::cancelled});
        // The only row that reaches recoveryRequired, so that ending implies a rollback was under
        // way.
        case S::rollingBack: return listed(to, {S::failed, S::cancelled, S::recoveryRequired});
        default: return false;
    }
}

std::expected<void, UpdateOperationTransitionError> UpdateOperationStateMachine::transition(S target) {
    if (!isAllowedTransition(state, target)) return std::unexpected(UpdateOperationTransitionError{state, target});
    state = target;
    return {};
}

}  // namespace tandrel
