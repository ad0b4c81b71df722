/*
 * Maps variant positions to enum values, for plans and for terminal results, so the order of the
 * alternatives matters: inserting one in the middle would shift the cases without a compile error.
 */
#include "operations/UpdateOperationSnapshot.h"

namespace tandrel {

SourceExecutionPlanKind planKind(const SourceExecutionPlan& plan) {
    switch (plan.index()) {
        case 0: return SourceExecutionPlanKind::artifact;
        case 1: return SourceExecutionPlanKind::homebrew;
        case 2: return SourceExecutionPlanKind::appStore;
        default: return SourceExecutionPlanKind::userAction;
    }
}

UpdateOperationState UpdateOperationTerminalResult::state() const {
    switch (value.index()) {
        case 0: return UpdateOperationState::completed;
        case 1: return UpdateOperationState::requiresUserAction;
        case 2: return UpdateOperationState::cancelled;
        case 3: return UpdateOperationState::failed;
        default: return UpdateOperationState::recoveryRequired;
    }
}

// The pointer leads into this result, so it is valid only while the result lives and keeps the
// same case.
const UpdateFailurePresentation* UpdateOperationTerminalResult::failurePresentation() const {
    if (const auto* failed = std::get_if<Failed>(&value)) return &failed->presentation;
    if (const auto* recovery = std::get_if<RecoveryRequired>(&value)) return &recovery->presentation;
    return nullptr;
}

}  // namespace tandrel
