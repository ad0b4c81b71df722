/*
 * Keeps the live record of one update run and tells observers about each published change. Callers
 * hand small closures to a helper that runs them at once on the main thread or posts them there,
 * and the closures store the value and then signal it. A run moves from idle, perhaps through
 * queued, to running, and ends when a checked ledger snapshot is projected. Once the state is
 * terminal, neither a new start nor a second projection has an effect. Log lines take a shorter
 * path: they are written out on the calling thread first and join the in-memory list afterwards.
 */
#include "operations/AppUpdateOperation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/Dates.h"
#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"
#include "model/InstalledAppFingerprint.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

UpdateLogLevel processLogLevel(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return UpdateLogLevel::debug;
        case LogLevel::warning: return UpdateLogLevel::warning;
        case LogLevel::error: return UpdateLogLevel::error;
        // Success is written as info here; the structured line and the in-memory entry keep the
        // original level.
        case LogLevel::info:
        case LogLevel::success: return UpdateLogLevel::info;
    }
    return UpdateLogLevel::info;
}

// Flattening keeps a value that contains line breaks from splitting the one-line record it is
// placed in.
std::string structuredValue(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

}  // namespace

std::shared_ptr<AppUpdateOperation> AppUpdateOperation::make(Environment environment, AppInstallation installation,
                                                             AppUpdateInfo updateInfo,
                                                             ArchitectureContext architectureContext) {
    // The object must be owned by a shared_ptr: onMain relies on weak_from_this, and without an
    // owner every posted change would be dropped.
    return std::make_shared<AppUpdateOperation>(
        PassKey{}, std::move(environment),
        UpdateOperationSubject{std::move(installation), std::move(updateInfo), std::move(architectureContext)});
}

// The executor is held by reference, so it must outlive the operation.
AppUpdateOperation::AppUpdateOperation(PassKey, Environment environment, UpdateOperationSubject subject)
    : main_(environment.main),
      wallClock_(environment.wallClock ? std::move(environment.wallClock) : std::function<double()>(nowSince1970)),
      id_(Uuid::random()),
      subject_(std::move(subject)),
      targetMutation_(std::make_shared<UpdateTargetMutationTracker>()) {}

double AppUpdateOperation::now() const { return wallClock_(); }

// A change made on the main thread applies immediately and can therefore overtake changes posted
// earlier from another thread.
void AppUpdateOperation::onMain(std::function<void(AppUpdateOperation&)> change) {
    if (main_.isMainThread()) {
        change(*this);
        return;
    }
    // The weak pointer means a queued change does not keep the operation alive; if it is gone by
    // then, the change is skipped.
    main_.post([weak = weak_from_this(), change = std::move(change)] {
        if (auto self = weak.lock()) change(*self);
    });
}

void AppUpdateOperation::log(std::string_view message, LogLevel level) {
    // The time is taken on the calling thread, so lines from several threads may join the list out
    // of time order.
    LogMessage line{Uuid::random(), now(), redactSensitiveText(message), level};
    writeLog(line.message, processLogLevel(level), "UpdateOperation");
    writeStructuredLog(line);
    onMain([line = std::move(line)](AppUpdateOperation& self) {
        self.logMessages_.push_back(line);
        self.didChange.emit(Field::logMessages);
    });
}

void AppUpdateOperation::writeStructuredLog(const LogMessage& message) const {
    const AppInstallation& installation = subject_.installation;
    // The update's own provider wins, then the installation's, then the word "unknown".
    const std::string source = subject_.updateInfo.providerIdentifier
                                   ? *subject_.updateInfo.providerIdentifier
                                   : installation.providerIdentifier.value_or("unknown");
    std::string line = "UPDATE_LOG ";
    line += formatISO8601(message.timestamp, true);
    line += " level=";
    line += logLevelRawValue(message.level);
    line += " op=";
    line += id_.text();
    line += " app=\"";
    line += structuredValue(installation.name);
    line += "\" bundle=";
    line += structuredValue(installation.bundleIdentifier);
    line += " source=";
    line += structuredValue(source);
    line += " msg=";
    // Redacted here too, because this method is public and may be given a message that did not
    // come through log.
    line += structuredValue(message.message);
    line += '\n';
    writeStructuredLogLine(line);
}

void AppUpdateOperation::setProgress(double fraction) {
    // Not-a-number is tested first because std::min and std::max would pass it through in this
    // argument order. For example, 1.7 becomes 1.0 and -0.2 becomes 0.0.
    const double clamped = std::max(std::isnan(fraction) ? 1.0 : std::min(fraction, 1.0), 0.0);
    onMain([clamped](AppUpdateOperation& self) {
        // Compared inside the closure, against the value current when it runs: a 0.4 arriving
        // after 0.6 is dropped, and an equal value sends no signal.
        if (!(self.progress_ < clamped)) return;
        self.progress_ = clamped;
        self.didChange.emit(Field::progress);
    });
}

void AppUpdateOperation::setDownloadProgress(std::int64_t downloaded, std::int64_t total) {
    onMain([downloaded, total](AppUpdateOperation& self) {
        self.downloadedBytes_ = downloaded;
        self.didChange.emit(Field::downloadedBytes);
        self.totalDownloadBytes_ = total;
        self.didChange.emit(Field::totalDownloadBytes);
    });
}

void AppUpdateOperation::setVerifiedInstallLocation(const std::filesystem::path& location) {
    verifiedInstallLocation_ = std::filesystem::path(canonicalBundlePath(location.string()));
}

std::optional<std::string> AppUpdateOperation::formattedTotalSize() const {
    // Covers both the initial zero, when no total has been reported, and a negative total.
    if (totalDownloadBytes_ < 1) return std::nullopt;
    return formatDownloadSize(totalDownloadBytes_);
}

void AppUpdateOperation::start() {
    onMain([](AppUpdateOperation& self) {
        // Only a terminal state blocks this; a call while already running takes a new start time
        // and logs the line again.
        if (isTerminal(self.state_)) return;
        self.state_ = UpdateOperationState::running;
        // The atomic copy must be stored wherever state_ is, or stateFromAnyThread would report an
        // old state.
        self.sharedState_ = UpdateOperationState::running;
        self.didChange.emit(Field::state);
        self.startTime_ = self.now();
        self.log(localized("Starting update for ") + self.installation().name, LogLevel::info);
    });
}

void AppUpdateOperation::markQueued() {
    state_ = UpdateOperationState::queued;
    sharedState_ = UpdateOperationState::queued;
    didChange.emit(Field::state);
}

std::string AppUpdateOperation::completionMessage() const {
    const AppInstallation& installation = subject_.installation;
    const auto newer = AppInstallation::newerInstalledEdition(installation, siblingEditionInstallations(installation));
    if (AppInstallation::isNewerEditionInstalled(subject_.updateInfo.latestVersion, installation, newer)) {
        // The bundle is read again because a newer edition alone does not show that this one was
        // left as it was. If the recorded version is 4.2 and the disk still says 4.2, the
        // "retained" message is used; a different version or a failed capture gives the ordinary
        // one.
        const auto fingerprint = InstalledAppFingerprint::capture(installation.installLocation);
        if (fingerprint && fingerprint->version == installation.currentVersion)
            return localized("New edition installed; previous version retained.");
    }
    return localized("Update completed successfully");
}

std::expected<void, AppUpdateOperationProjectionError> AppUpdateOperation::applySnapshot(
    const UpdateOperationSnapshot& snapshot, std::optional<ClassifiedError> error,
    std::optional<UpdateUserActionRequirement> requirement) {
    // Checked on the calling thread so that a refusal reaches the caller directly. The last
    // condition is what allows project to dereference the result.
    if (snapshot.operationID != id_ || snapshot.candidateID != subject_.updateInfo.id ||
        snapshot.appID != subject_.installation.id || !isTerminal(snapshot.state) || !snapshot.terminalResult)
        return std::unexpected(AppUpdateOperationProjectionError::invalidSnapshot);
    onMain([snapshot, error = std::move(error), requirement = std::move(requirement)](AppUpdateOperation& self) {
        self.project(snapshot, error, requirement);
    });
    // Success means the snapshot was accepted; off the main thread it may not be applied yet.
    return {};
}

void AppUpdateOperation::project(const UpdateOperationSnapshot& snapshot, const std::optional<ClassifiedError>& error,
                                 const std::optional<UpdateUserActionRequirement>& requirement) {
    // Repeated here because two accepted snapshots can both be queued before either runs; the
    // first one wins.
    if (isTerminal(state_)) return;
    using Result = UpdateOperationTerminalResult;
    const Result& result = *snapshot.terminalResult;
    state_ = snapshot.state;
    sharedState_ = snapshot.state;
    didChange.emit(Field::state);
    // Assigned directly, without the rule in setProgress, so the ledger's figure may lower what
    // was shown: 0.8 becomes 0.6 if a failed run's snapshot says so.
    progress_ = result.as<Result::Installed>() ? 1.0 : snapshot.progress;
    didChange.emit(Field::progress);
    // The end time is the ledger's, while the start time came from this object's clock.
    endTime_ = snapshot.updatedAt;

    if (result.as<Result::Installed>()) {
        log(completionMessage(), LogLevel::success);
    } else if (result.as<Result::RequiresUserAction>()) {
        userActionRequirement_ = requirement;
        didChange.emit(Field::userActionRequirement);
        // Without a requirement from the caller the state still changes, but no closing line is
        // logged.
        if (requirement) log(requirement->title + ": " + requirement->message, LogLevel::warning);
    } else if (result.as<Result::Cancelled>()) {
        // stoppedByProgramEnd must be set before the projection runs, since it is read only here
        // to choose the wording.
        log(localized(stoppedByProgramEnd ? "Update stopped: Tandrel was asked to quit" : "Update cancelled by user"),
            LogLevel::warning);
    } else if (const UpdateFailurePresentation* presentation = result.failurePresentation()) {
        // The classified error comes from the caller and may be absent; the presentation comes
        // from the snapshot's result.
        error_ = error;
        didChange.emit(Field::error);
        failurePresentation_ = *presentation;
        didChange.emit(Field::failurePresentation);
        log(presentation->title + ": " + presentation->message, LogLevel::error);
    }
}

}  // namespace tandrel
