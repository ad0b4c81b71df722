/*
 * Maps one update operation to the contents of the status strip and passes the strip's buttons on
 * to the engine or the clipboard. `content` is a pure function of the operation snapshot, and
 * `failureReason` works on its result, so the strip and the text below it agree. The object itself
 * holds only the popover flag and a row waiting for migration confirmation, and emits `changed`
 * when these change.
 */
#include "app/detail/MetadataUpdateProgress.h"

#include <cmath>

#include "app/detail/AppUpdateAction.h"
#include "app/detail/ArchitectureMigrationSheet.h"
#include "settings/Localization.h"

namespace tandrel {

ProgressStripContent MetadataUpdateProgress::content(const DetailOperation& operation) {
    using State = UpdateOperationState;
    ProgressStripContent content;
    switch (operation.state) {
        case State::failed:
        case State::recoveryRequired: {
            // Both failure states share one layout. Recovery differs in its wording and in
            // offering no Retry, while Dismiss stays available in both.
            const bool recovery = operation.state == State::recoveryRequired;
            content.group = ProgressStripContent::Group::failure;
            content.label = {localized(recovery ? "Verification Required" : "Update Failed"),
                             "exclamationmark.triangle.fill", DetailColor::red};
            content.labelOpensPopover = true;
            content.showsRetry = !recovery;
            content.showsDismiss = true;
            content.errorTitle = localized(recovery ? "Installed State Needs Verification" : "Update Failed");
            if (operation.failurePresentation) {
                content.errorMessage = operation.failurePresentation->message;
                content.recoverySuggestion = operation.failurePresentation->recoverySuggestion;
            }
            return content;
        }
        case State::queued:
            content.group = ProgressStripContent::Group::queued;
            content.label = {localized("Queued"), "", DetailColor::secondary};
            content.showsCancel = true;
            return content;
        case State::completed:
            content.group = ProgressStripContent::Group::done;
            content.label = {localized("Done"), "checkmark.circle.fill", DetailColor::green};
            content.labelOpensPopover = true;
            return content;
        case State::cancelled:
            content.group = ProgressStripContent::Group::cancelled;
            content.label = {localized("Cancelled"), "xmark.circle.fill", DetailColor::secondary};
            return content;
        // States not handled above, running among them, leave the switch and are shown as
        // progress.
        default: break;
    }
    content.group = ProgressStripContent::Group::progress;
    content.progress = operation.progress;
    // Truncating keeps unfinished work below 100: 0.427 becomes 42.7 and then "42%". A NaN or
    // infinite value is shown as "0%", because converting it to an integer would be undefined
    // behaviour. The range is not clamped, so 1.25 would read "125%".
    const double percent = std::trunc(operation.progress * 100.0);
    content.percentText = std::to_string(std::isfinite(percent) ? static_cast<long long>(percent) : 0LL) + "%";
    content.sizeText = operation.formattedTotalSize;
    content.showsCancel = true;
    return content;
}

std::optional<std::string> MetadataUpdateProgress::failureReason(const ProgressStripContent& content) {
    if (content.group != ProgressStripContent::Group::failure || !content.errorMessage) return std::nullopt;
    std::string reason = *content.errorMessage;
    // The suggestion follows after a single space: "Disk full." and "Free some space." become
    // "Disk full. Free some space."
    if (content.recoverySuggestion) reason += " " + *content.recoverySuggestion;
    return reason;
}

std::string MetadataUpdateProgress::logText(const DetailOperation& operation) {
    std::string text;
    for (std::size_t i = 0; i < operation.logMessages.size(); ++i) {
        // The newline goes before each entry except the first, so the text has no trailing line
        // break and an empty log gives an empty string.
        if (i > 0) text += '\n';
        text += operation.logMessages[i].message;
    }
    return text;
}

void MetadataUpdateProgress::cancel(const DetailOperation& operation) { engine_.cancelOperation(operation.id); }

void MetadataUpdateProgress::retry(const AppWithUpdate& app) {
    // The update starts through the same helper as the header's primary button, with this object's
    // own pending row, so a retry can also end in a confirmation instead of an update.
    startAppUpdate(app, engine_, pendingMigrationApp_);
    if (pendingMigrationApp_) changed.emit();
}

void MetadataUpdateProgress::dismiss(const DetailOperation& operation) { engine_.dismissFinishedOperations(operation.id); }

void MetadataUpdateProgress::copyError(const DetailOperation& operation) {
    workspace_.copyText(operation.failurePresentation ? operation.failurePresentation->message
                                                      : localized("Unknown error"));
}

void MetadataUpdateProgress::copyLog(const DetailOperation& operation) { workspace_.copyText(logText(operation)); }

void MetadataUpdateProgress::setShowingErrorDetails(bool shown) {
    // Setting the current value again emits nothing, which keeps a view that writes the flag back
    // from causing redraw loops.
    if (showingErrorDetails_ == shown) return;
    showingErrorDetails_ = shown;
    changed.emit();
}

void MetadataUpdateProgress::clearPendingMigrationApp() {
    if (!pendingMigrationApp_) return;
    pendingMigrationApp_.reset();
    changed.emit();
}

}  // namespace tandrel
