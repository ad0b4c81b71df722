#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppInstallation.h"
#include "model/UpdateFailure.h"
#include "model/UpdateUserActionRequirement.h"
#include "process/LogLevel.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// The observable record of one update while the execution coordinator runs it: its state, its
// progress and its log, as the progress views and the engine read them. Lives on the main thread
// (every read and write happens there) and is shared by the lists that hold it; its identity is
// its id.
class ActiveUpdateOperation {
public:
    struct LogLine {
        std::string message;
        LogLevel level = LogLevel::info;

        bool operator==(const LogLine&) const = default;
    };

    // `latestVersion` is the version the update brings (empty when the caller has none).
    ActiveUpdateOperation(Uuid id, AppInstallation installation, std::string latestVersion = {})
        : id_(std::move(id)), installation_(std::move(installation)), latestVersion_(std::move(latestVersion)) {}

    const Uuid& id() const { return id_; }
    const AppInstallation& installation() const { return installation_; }
    const std::string& latestVersion() const { return latestVersion_; }

    UpdateOperationState state() const { return state_; }
    void setState(UpdateOperationState state);
    const std::optional<UpdateFailurePresentation>& failurePresentation() const { return failurePresentation_; }
    void setFailurePresentation(std::optional<UpdateFailurePresentation> presentation);
    const std::optional<UpdateUserActionRequirement>& userActionRequirement() const { return userActionRequirement_; }
    void setUserActionRequirement(std::optional<UpdateUserActionRequirement> requirement);

    double progress() const { return progress_; }
    // Stores the fraction as given (no clamping).
    void setProgress(double fraction);

    // The size of the whole download, once known (0 until then).
    std::int64_t totalDownloadBytes() const { return totalDownloadBytes_; }
    void setTotalDownloadBytes(std::int64_t bytes);
    // formatDownloadSize of the total; none while it is below one byte.
    std::optional<std::string> formattedTotalSize() const;

    const std::vector<LogLine>& logLines() const { return logLines_; }
    // Appends one line: sensitive values redacted, line breaks turned into spaces.
    void log(std::string_view message, LogLevel level);

    // The name of a property after it changed ("state", "progress", "log", ...).
    // What observers are told changed.
    enum class Field {
        state, failurePresentation, userActionRequirement, progress, totalDownloadBytes, log,
    };

    Signal<Field> didChange;

private:
    Uuid id_;
    AppInstallation installation_;
    std::string latestVersion_;
    UpdateOperationState state_ = UpdateOperationState::idle;
    std::optional<UpdateFailurePresentation> failurePresentation_;
    std::optional<UpdateUserActionRequirement> userActionRequirement_;
    double progress_ = 0;
    std::int64_t totalDownloadBytes_ = 0;
    std::vector<LogLine> logLines_;
};

// Removes from the list every operation of the application whose state is terminal. Main thread.
void removeFinishedOperations(const Uuid& applicationId, std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations);
// Removes every operation whose state is terminal, keeping the order of the others. Main thread.
void removeAllFinishedOperations(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations);

}  // namespace tandrel
