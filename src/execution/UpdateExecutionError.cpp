/*
 * Sorts the errors a run can end with into the engine's categories and decides which of them count
 * as a cancellation. The run in the operation manager asks isRunCancellation first and records a
 * failure only when the answer is no.
 */
#include "execution/UpdateExecutionError.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(const UpdateExecutionError& error) {
    using Kind = UpdateExecutionError::Kind;
    switch (error.kind) {
        case Kind::appRunning: return UpdateErrorCategory::appRunning;
        case Kind::missingMetadata: return UpdateErrorCategory::missingMetadata;
        case Kind::networkError: return UpdateErrorCategory::networkDownloadFailed;
        case Kind::parsingError: return UpdateErrorCategory::parsingError;
        case Kind::installationError: return UpdateErrorCategory::installationFailed;
        case Kind::unsupportedFormat: return UpdateErrorCategory::unsupportedFormat;
        case Kind::cancelled: return UpdateErrorCategory::cancelled;
    }
    // Reached only by a value outside the enumeration, which then counts as a failed installation.
    return UpdateErrorCategory::installationFailed;
}

std::string AppStoreDriverSessionError::description() const {
    switch (kind) {
        case Kind::operationMismatch: return "operationMismatch";
        case Kind::alreadyStarted: return "alreadyStarted";
        case Kind::cancelled: return "cancelled";
    }
    return "operationMismatch";
}

UpdateErrorCategory updateErrorCategory(const AppStoreDriverSessionError& error) {
    return error.kind == AppStoreDriverSessionError::Kind::cancelled ? UpdateErrorCategory::cancelled
                                                                     : UpdateErrorCategory::installationFailed;
}

// Looks inside a ClassifiedError for the two error types that have a cancelled case. A plain
// UpdateFailure holds neither and gives false, whatever its category.
bool isRunCancellation(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    if (classified == nullptr) return false;
    if (const auto* execution = classified->get<UpdateExecutionError>()) return execution->isCancellation();
    const auto* session = classified->get<AppStoreDriverSessionError>();
    return session != nullptr && session->kind == AppStoreDriverSessionError::Kind::cancelled;
}

}  // namespace tandrel
