/*
 * Turns a plan run's errors into a log text, one fixed category and a wrapped error value.
 * scopeErrorValue and cleanupIncompleteError are a pair: the first wraps a scope error, the second
 * finds it again.
 */
#include "execution/UpdatePlanExecuting.h"

namespace tandrel {

std::string UpdatePlanExecutionServiceError::description() const {
    switch (kind) {
        case Kind::unsupportedArtifactSource: return "unsupportedArtifactSource(" + source + ")";
        case Kind::identityMismatch: return "identityMismatch";
        case Kind::userActionRequiresCoordinator: return "userActionRequiresCoordinator";
    }
    return "identityMismatch";
}

UpdateErrorCategory updateErrorCategory(const UpdatePlanExecutionServiceError&) {
    return UpdateErrorCategory::installationFailed;
}

UpdateErrorValue scopeErrorValue(const UpdateOperationScopeError& error) { return ClassifiedError(error); }

// Each layer is tried in turn; a scope error of another kind also gives null.
const UpdateOperationScopeError* cleanupIncompleteError(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    if (classified == nullptr) return nullptr;
    const auto* scope = classified->get<UpdateOperationScopeError>();
    if (scope == nullptr || scope->kind != UpdateOperationScopeError::Kind::cleanupIncomplete) return nullptr;
    return scope;
}

}  // namespace tandrel
