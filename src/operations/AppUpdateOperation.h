#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/UpdateFailure.h"
#include "model/UpdateLicenseReview.h"
#include "model/UpdateOperationSubject.h"
#include "model/UpdateUserActionRequirement.h"
#include "operations/UpdateOperationSnapshot.h"
#include "operations/UpdateTargetMutationTracker.h"
#include "process/LogLevel.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// One line of an operation's log (in memory only).
struct LogMessage {
    Uuid id;                // new per line
    double timestamp = 0;   // seconds since 1970, the moment of the log call
    std::string message;    // redacted; line breaks kept
    LogLevel level = LogLevel::info;

    bool operator==(const LogMessage&) const = default;
};

// A snapshot that does not belong to the operation, is not final or has no result.
enum class AppUpdateOperationProjectionError { invalidSnapshot };

inline UpdateErrorCategory updateErrorCategory(AppUpdateOperationProjectionError) {
    return UpdateErrorCategory::installationFailed;
}

// The observable record of one update run of one installed application: what the interface shows
// while it runs and after it ends, and the notebook in which the components that carry the run
// note small facts. Its ending comes only from the ledger, through applySnapshot.
//
// Threads: the published state (state, progress, bytes, log, error, presentation, requirement)
// changes on the main thread only. log, setProgress, setDownloadProgress, start and applySnapshot
// may be called from any thread: on the main thread they apply at once, elsewhere they post the
// change to the main thread (holding the operation weakly) and return. The plain variables are
// written on the main thread. The mutation tracker has its own lock.
class AppUpdateOperation : public std::enable_shared_from_this<AppUpdateOperation> {
public:
    // What observers are told changed (on the main thread, after the change).
    enum class Field {
        state,
        progress,
        downloadedBytes,
        totalDownloadBytes,
        logMessages,
        error,
        failurePresentation,
        userActionRequirement,
    };

    struct Environment {
        MainExecutor& main;
        std::function<double()> wallClock;  // seconds since 1970; none: the system clock
    };

    // A new operation in state idle with a fresh id; no log line is written.
    static std::shared_ptr<AppUpdateOperation> make(Environment environment, AppInstallation installation,
                                                    AppUpdateInfo updateInfo, ArchitectureContext architectureContext);

    // ---- constant ----
    const Uuid& id() const { return id_; }
    const UpdateOperationSubject& subject() const { return subject_; }
    const AppInstallation& installation() const { return subject_.installation; }
    const AppUpdateInfo& updateInfo() const { return subject_.updateInfo; }
    const ArchitectureContext& architectureContext() const { return subject_.architectureContext; }
    UpdateTargetMutationTracker& targetMutation() const { return *targetMutation_; }

    // ---- published (main thread) ----
    UpdateOperationState state() const { return state_; }
    // The published state as last set, readable from any thread (a run's own thread checks whether
    // its owner has cancelled it).
    UpdateOperationState stateFromAnyThread() const { return sharedState_.load(); }
    double progress() const { return progress_; }
    std::int64_t downloadedBytes() const { return downloadedBytes_; }
    std::int64_t totalDownloadBytes() const { return totalDownloadBytes_; }
    const std::vector<LogMessage>& logMessages() const { return logMessages_; }
    const std::optional<ClassifiedError>& error() const { return error_; }
    const std::optional<UpdateFailurePresentation>& failurePresentation() const { return failurePresentation_; }
    const std::optional<UpdateUserActionRequirement>& userActionRequirement() const { return userActionRequirement_; }
    Signal<Field> didChange;

    // ---- variables (main thread) ----
    bool permitsUserSourceTrustPrompt = false;
    // The program was asked to quit while the update ran: its cancellation is not the user's.
    bool stoppedByProgramEnd = false;
    std::optional<UpdateLicenseApproval> licenseReviewApproval;
    bool wasRunningBeforeUpdate = false;
    bool brewCommandSucceeded = false;
    const std::optional<std::filesystem::path>& verifiedInstallLocation() const { return verifiedInstallLocation_; }
    std::optional<double> startTime() const { return startTime_; }
    std::optional<double> endTime() const { return endTime_; }

    // ---- operations ----

    // Redacts the message, writes it to the process log and as one structured line at once (on the
    // calling thread), then appends it to the log under the main-thread rule.
    void log(std::string_view message, LogLevel level);
    // "UPDATE_LOG <UTC time with milliseconds> level=<level> op=<ID> app="<name>" bundle=<id>
    // source=<source> msg=<message>": name, bundle identifier, source and message redacted, every
    // line break turned into one space, nothing else escaped.
    void writeStructuredLog(const LogMessage& message) const;
    // Clamped to 0...1 (not a number counts as 1); progress never goes down through this.
    void setProgress(double fraction);
    // Both numbers as given.
    void setDownloadProgress(std::int64_t downloaded, std::int64_t total);
    // Stored standardised with its symbolic links resolved; on the calling thread (the main thread).
    void setVerifiedInstallLocation(const std::filesystem::path& location);
    // formatDownloadSize of the total; none below one byte.
    std::optional<std::string> formattedTotalSize() const;
    // Unless the state is terminal: running, the start time, and "Starting update for <name>".
    void start();
    // Sets the state to queued without consulting the state table (a new operation); main thread.
    void markQueued();
    // "New edition installed; previous version retained." when a newer installed edition covers the
    // candidate and the bundle still holds the installed version; else "Update completed successfully".
    std::string completionMessage() const;
    // Projects the ledger's final snapshot: refused unless it names this operation, its candidate
    // and application, is in a terminal state and carries a result. The first accepted projection
    // is the only one; it sets state, progress, end time, the ending's fields and one closing line.
    std::expected<void, AppUpdateOperationProjectionError> applySnapshot(
        const UpdateOperationSnapshot& snapshot, std::optional<ClassifiedError> error,
        std::optional<UpdateUserActionRequirement> requirement);

    struct PassKey {
        explicit PassKey() = default;
    };
    AppUpdateOperation(PassKey, Environment environment, UpdateOperationSubject subject);

private:
    double now() const;
    // Runs `change` now on the main thread, else posts it there (holding the operation weakly).
    void onMain(std::function<void(AppUpdateOperation&)> change);
    void project(const UpdateOperationSnapshot& snapshot, const std::optional<ClassifiedError>& error,
                 const std::optional<UpdateUserActionRequirement>& requirement);

    MainExecutor& main_;
    std::function<double()> wallClock_;
    const Uuid id_;
    const UpdateOperationSubject subject_;
    const std::shared_ptr<UpdateTargetMutationTracker> targetMutation_;

    UpdateOperationState state_ = UpdateOperationState::idle;
    std::atomic<UpdateOperationState> sharedState_{UpdateOperationState::idle};
    double progress_ = 0;
    std::int64_t downloadedBytes_ = 0;
    std::int64_t totalDownloadBytes_ = 0;
    std::vector<LogMessage> logMessages_;
    std::optional<ClassifiedError> error_;
    std::optional<UpdateFailurePresentation> failurePresentation_;
    std::optional<UpdateUserActionRequirement> userActionRequirement_;
    std::optional<std::filesystem::path> verifiedInstallLocation_;
    std::optional<double> startTime_;
    std::optional<double> endTime_;
};

}  // namespace tandrel
