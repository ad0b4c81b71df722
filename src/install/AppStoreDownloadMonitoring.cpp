// Following a store download from the purchase to its removal from the queue: the queue's status,
// addition and removal events, the poll timer while the download is not yet visible, and the
// decision taken when the download leaves the queue.
#include "base/Log.h"
#include "install/AppStoreUpdateExecutor.h"
#include "install/UpdateExecutorChecks.h"
#include "operations/AppUpdateOperation.h"

namespace tandrel {

namespace {

constexpr std::string_view kPackageKitDomain = "PKInstallErrorDomain";

void logLine(const std::string& message, UpdateLogLevel level = UpdateLogLevel::debug) {
    writeLog(message, level, AppStoreUpdateExecutor::kLogCategory);
}

std::string yesNo(bool value) { return value ? "true" : "false"; }

// A download without an item identifier shows up in the log as 0.
std::string itemText(const AppStoreDownload& download) { return std::to_string(download.itemIdentifier.value_or(0)); }

}  // namespace

// Filters the queue's events, which can also concern other applications: without a current
// purchase, or without an identifier on the download, the answer is no. Callers may read the item
// identifier unchecked after a yes.
bool AppStoreUpdateExecutor::concernsPurchase(const AppStoreDownload& download) const {
    return purchase_ && download.itemIdentifier && *download.itemIdentifier == purchase_->itemIdentifier;
}

void AppStoreUpdateExecutor::reportPhase(AppUpdateOperation& operation, const AppStoreDownloadPhase& phase) {
    const std::int64_t total = phase.totalProgressValue;
    // Without a positive total there is no share to compute, and zero would be a divisor below.
    if (total <= 0) return;
    const double share = double(phase.progressValue) / double(total);
    const int percent = static_cast<int>(share * 100);
    if (phase.phaseType == 1) {
        operation.setProgress(0.8 + 0.2 * share);
        if (lastLoggedInstallPercent_ + 5 <= percent) {
            lastLoggedInstallPercent_ = percent;
            operation.log("Installing: " + std::to_string(percent) + "%", LogLevel::info);
        }
    } else if (phase.phaseType == 0) {
        operation.setDownloadProgress(phase.progressValue, total);
        operation.setProgress(0.8 * share);
        // A line is written only after a gain of at least 5 points: after 12% the next comes at
        // 17% or later. The install phase keeps its own counter.
        if (lastLoggedDownloadPercent_ + 5 <= percent) {
            lastLoggedDownloadPercent_ = percent;
            operation.log("Downloading: " + std::to_string(percent) + "%", LogLevel::info);
        }
    }
}

// Handles a status event for the current purchase. Failure is looked at first, then cancellation,
// and only a download with neither flag reports progress. Some PackageKit failures return early
// and leave the operation open, so that a later event can still decide it.
void AppStoreUpdateExecutor::statusChanged(const AppStoreDownload& download) {
    logLine("statusChangedFor: download=" + itemText(download));
    if (!concernsPurchase(download) || !download.status) return;
    if (!currentOperation_) {
        logLine("statusChangedFor: no currentOperation");
        return;
    }
    // An event with a status shows that the download is visible, so polling for it is no longer
    // needed.
    stopPollingTimer();
    const AppStoreDownloadStatus& status = *download.status;
    const AppStoreDownloadPhase& phase = status.activePhase;
    const std::uint64_t item = *download.itemIdentifier;
    if (status.isFailed) {
        const AppStoreError error = status.error.value_or(AppStoreError{});
        logLine("statusChangedFor: Error reported — " + error.description + " (domain=" + error.domain +
                    ", code=" + std::to_string(error.code) + ", phase=" + std::to_string(phase.phaseType) + ")",
                UpdateLogLevel::warning);
        // Returning without a clean-up keeps currentOperation_ set, which changedWithRemoval needs
        // to settle the outcome once the download leaves the queue.
        if (error.domain == kPackageKitDomain && phase.phaseType == 1) {
            logLine("Ignoring PackageKit error during installation phase");
            logLine("the system will handle installation automatically");
            return;
        }
        // Both branches below do the same and differ only in what they log: the operation stays
        // open. The same code in another phase type or domain does not get this treatment.
        if (error.domain == kPackageKitDomain && phase.phaseType == 0 && error.code == 201) {
            if (phase.progressValue < 1 && phase.totalProgressValue < 1) {
                logLine("PackageKit connection error at download start");
                logLine("Waiting to see if download progresses...");
            } else {
                logLine("PackageKit connection error but download has progress");
                logLine("Continuing - download should still succeed");
            }
            return;
        }
        logLine("Error is not ignorable - failing operation");
        dependencies_.store->removeDownload(item);
        cleanupNow(mapStoreError(status.error));
        return;
    }
    if (status.isCancelled) {
        dependencies_.store->removeDownload(item);
        cleanupNow(executorCancellation());
        return;
    }
    reportPhase(*currentOperation_, phase);
}

void AppStoreUpdateExecutor::changedWithAddition(const AppStoreDownload& download) {
    logLine("changedWithAddition: download=" + itemText(download));
    // The poll timer keeps running here; of the queue events, only those that carry a status stop
    // it.
    if (concernsPurchase(download) && currentOperation_) {
        currentOperation_->log("Download added to queue. Starting...", LogLevel::info);
        currentOperation_->setProgress(0.05);
    }
}

// Settles the operation when its download leaves the queue. Leaving is not proof of success: a
// failure may still turn out to be installed, and a download with neither flag goes to
// verifyInstallation. The failure flag is tested before the cancellation flag, so a download with
// both counts as failed.
void AppStoreUpdateExecutor::changedWithRemoval(const AppStoreDownload& download) {
    if (!concernsPurchase(download) || !download.status) return;
    stopPollingTimer();
    if (!currentOperation_) {
        logLine("changedWithRemoval: no currentOperation");
        return;
    }
    const AppStoreDownloadStatus& status = *download.status;
    const AppStoreDownloadPhase& phase = status.activePhase;
    const std::int64_t total = phase.totalProgressValue;
    // The test on the total keeps 0 of 0 from counting as complete; 500 of 500 does.
    const bool completed = total > 0 && phase.progressValue >= total;

    // Gathered once, before the cases part, because the system installer wait, the immediate check
    // and the final verification all take the same record.
    Confirmation confirmation;
    confirmation.operation = currentOperation_;
    confirmation.application = currentOperation_->installation().installLocation;
    // The version noted before the update takes precedence; the one recorded with the installation
    // is the fallback.
    confirmation.previousVersion = versionBeforeUpdate_.value_or(currentOperation_->installation().currentVersion);
    confirmation.expectedVersion = currentOperation_->updateInfo().latestVersion;
    confirmation.installerTimeout = installerTimeout(total);

    logLine("changedWithRemoval: failed=" + yesNo(status.isFailed) + ", cancelled=" + yesNo(status.isCancelled) +
            ", phase=" + std::to_string(phase.phaseType) + ", progress=" + std::to_string(phase.progressValue) + "/" +
            std::to_string(total) + ", completed=" + yesNo(completed) +
            ", installerTimeout=" + std::to_string(confirmation.installerTimeout) + "s");
    const AppStoreError error = status.error.value_or(AppStoreError{});
    if (status.isFailed)
        logLine("  error: " + error.domain + " code=" + std::to_string(error.code) + " — " + error.description);

    if (status.isFailed) {
        logLine("changedWithRemoval: handling failure");
        // Everything had arrived when PackageKit reported the error, so this is not judged a
        // failure yet; awaitSystemInstaller takes over with the error code.
        if (completed && error.domain == kPackageKitDomain) {
            awaitSystemInstaller(confirmation, error.code);
            return;
        }
        // The installed application outweighs the reported error: if the update is already
        // confirmed, the operation ends as a success, and only otherwise is the store's error
        // passed on.
        if (confirmedNow(confirmation)) {
            const auto version = installedVersion(confirmation.application);
            logLine("App updated despite error (" + confirmation.previousVersion + " → " + version.value_or("") + ")");
            confirmation.operation->setProgress(1.0);
            confirmation.operation->log("Update completed successfully", LogLevel::info);
            cleanupNow(std::nullopt);
            return;
        }
        logLine("Download failed: " + (status.error ? error.description : std::string("no error reported")));
        cleanupNow(mapStoreError(status.error));
        return;
    }
    if (status.isCancelled) {
        logLine("changedWithRemoval: download cancelled");
        cleanupNow(executorCancellation());
        return;
    }
    verifyInstallation(confirmation);
}

void AppStoreUpdateExecutor::startPollingTimer() {
    // The first poll falls due after one pause, not at once. An empty pollDue_ means that no poll
    // is due, which is how stopPollingTimer ends the polling.
    pollDue_ = clock_.now() + kPauseSeconds;
    pollAttempts_ = 0;
    logLine("Starting polling timer");
}

void AppStoreUpdateExecutor::stopPollingTimer() { pollDue_.reset(); }

// Performs one poll. The attempt limit comes first, then the queue, and the version on disk is
// consulted only when the queue has no such download, so a download still in the queue is not
// taken for finished.
void AppStoreUpdateExecutor::pollDownload() {
    if (!currentOperation_ || downloadItemIdentifier_ == 0) {
        stopPollingTimer();
        return;
    }
    auto operation = currentOperation_;
    ++pollAttempts_;
    const auto& application = operation->installation().installLocation;
    const std::string& expected = operation->updateInfo().latestVersion;
    // The update counts as present when the version on disk is the expected one or merely differs
    // from the one before: from 1.0 with 2.0 expected, 2.0 and 2.0.1 both count, 1.0 does not.
    // Without an earlier version only the expected one counts, and an unreadable version never
    // does.
    const auto onDiskShowsUpdate = [&] {
        const auto version = installedVersion(application);
        return version && (*version == expected || (versionBeforeUpdate_ && *versionBeforeUpdate_ != *version));
    };
    // The limit is passed on the poll after the last permitted one, which no longer asks the
    // queue; the disk gets a final say before the operation fails.
    if (pollAttempts_ > kMaxPollAttempts) {
        if (onDiskShowsUpdate()) {
            logLine("Poll: timeout, but on-disk version reflects the update — treating as success");
            operation->setProgress(1.0);
            operation->log("Update completed!", LogLevel::info);
            cleanupNow(std::nullopt);
        } else {
            logLine("Poll: Timeout waiting for download");
            operation->log("Download timed out", LogLevel::error);
            cleanupNow(startupFailure(operation->subject()));
        }
        return;
    }

    auto download = dependencies_.store->downloadForItemIdentifier(downloadItemIdentifier_);
    // The purchase's own identifier is the second try, for when the tracked one finds nothing.
    if (!download && purchase_) download = dependencies_.store->downloadForItemIdentifier(purchase_->itemIdentifier);
    if (download) {
        // The attempt has already been counted, so a download that stays without a status still
        // runs into the limit.
        if (!download->status) {
            logLine("Poll: Download has no status");
            return;
        }
        const AppStoreDownloadStatus& status = *download->status;
        const AppStoreDownloadPhase& phase = status.activePhase;
        logLine("Poll: phase=" + std::to_string(phase.phaseType) + ", progress=" + std::to_string(phase.progressValue) + "/" +
                std::to_string(phase.totalProgressValue) + ", failed=" + yesNo(status.isFailed) +
                ", cancelled=" + yesNo(status.isCancelled));
        if (status.isFailed) {
            operation->log("❌ Download failed", LogLevel::info);
            cleanupNow(mapStoreError(status.error));
        } else if (status.isCancelled) {
            operation->log("❌ Download cancelled", LogLevel::info);
            cleanupNow(executorCancellation());
        } else {
            // Shares the last logged percentages with the status events, so a step already logged
            // there is not logged again here.
            reportPhase(*operation, phase);
        }
        return;
    }

    const std::string attempt = std::to_string(pollAttempts_);
    // Absent from the queue but changed on disk means the download came and went without being
    // seen by a poll.
    if (onDiskShowsUpdate()) {
        logLine("Poll[" + attempt + "]: download gone from queue and on-disk version updated — success");
        operation->setProgress(1.0);
        operation->log("Update completed!", LogLevel::info);
        cleanupNow(std::nullopt);
        return;
    }
    // The queue listing and the waiting message come only on polls 5, 10, 15 and so on, which
    // keeps the log short.
    if (pollAttempts_ % 5 != 0) return;
    logLine("Poll[" + attempt + "]: Download not in queue yet");
    if (const auto queued = dependencies_.store->downloads()) {
        logLine("  Queue has " + std::to_string(queued->size()) + " downloads");
        for (const auto& entry : *queued) {
            logLine("    ID: " + itemText(entry));
            // Only this update's own item is followed: another application's download says nothing
            // about this one.
            if (entry.itemIdentifier && *entry.itemIdentifier != 0 && *entry.itemIdentifier == appStoreID_) {
                logLine("    Found active download, tracking it");
                // Takes effect on the next poll, which looks up this identifier first.
                downloadItemIdentifier_ = *entry.itemIdentifier;
            }
        }
    }
    operation->log("Waiting for download to start... (" + attempt + "s)", LogLevel::info);
}

}  // namespace tandrel
