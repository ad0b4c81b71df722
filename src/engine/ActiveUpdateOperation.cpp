/*
 * Holds the changing state of one running update and tells observers about it. Setters store the
 * new value first and then emit the field that changed, so an observer that reads back sees the
 * new value; they emit even when the value is the same as before. The two free functions prune
 * finished operations from the caller's list in place.
 */
#include "engine/ActiveUpdateOperation.h"

#include <utility>

#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"
#include "model/AppUpdateInfo.h"

namespace tandrel {

void ActiveUpdateOperation::setState(UpdateOperationState state) {
    state_ = state;
    didChange.emit(ActiveUpdateOperation::Field::state);
}

void ActiveUpdateOperation::setFailurePresentation(std::optional<UpdateFailurePresentation> presentation) {
    failurePresentation_ = std::move(presentation);
    didChange.emit(ActiveUpdateOperation::Field::failurePresentation);
}

void ActiveUpdateOperation::setUserActionRequirement(std::optional<UpdateUserActionRequirement> requirement) {
    userActionRequirement_ = std::move(requirement);
    didChange.emit(ActiveUpdateOperation::Field::userActionRequirement);
}

void ActiveUpdateOperation::setProgress(double fraction) {
    progress_ = fraction;
    didChange.emit(ActiveUpdateOperation::Field::progress);
}

void ActiveUpdateOperation::setTotalDownloadBytes(std::int64_t bytes) {
    totalDownloadBytes_ = bytes;
    didChange.emit(ActiveUpdateOperation::Field::totalDownloadBytes);
}

std::optional<std::string> ActiveUpdateOperation::formattedTotalSize() const {
    // Negative sizes count as unknown too, like the initial 0.
    if (totalDownloadBytes_ < 1) return std::nullopt;
    return formatDownloadSize(totalDownloadBytes_);
}

void ActiveUpdateOperation::log(std::string_view message, LogLevel level) {
    // Redaction sees the message with its original line breaks; flattening comes after it.
    logLines_.push_back({flattenNewlines(redactSensitiveText(message)), level});
    didChange.emit(ActiveUpdateOperation::Field::log);
}

void removeFinishedOperations(const Uuid& applicationId, std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) {
    std::erase_if(operations, [&](const std::shared_ptr<ActiveUpdateOperation>& operation) {
        return operation->installation().id == applicationId && isTerminal(operation->state());
    });
}

void removeAllFinishedOperations(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) {
    std::erase_if(operations, [](const std::shared_ptr<ActiveUpdateOperation>& operation) {
        // The null test must stay first: an empty entry is removed here without its state being
        // read.
        return !operation || isTerminal(operation->state());
    });
}

}  // namespace tandrel
