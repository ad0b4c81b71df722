#pragma once

#include <optional>
#include <string>

#include "app/list/AppWorkspace.h"
#include "app/detail/AppDetailEngine.h"
#include "app/detail/DetailHeader.h"
#include "base/Observable.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// What the compact status strip shows for one update operation.
struct ProgressStripContent {
    enum class Group { failure, queued, done, cancelled, progress };
    Group group = Group::progress;

    // The failure, done and cancelled labels; "Queued" for the queued group.
    DetailLabel label;
    // A click on the label opens the error details (failure) or the update log (done).
    bool labelOpensPopover = false;
    bool showsRetry = false;
    bool showsDismiss = false;
    bool showsCancel = false;

    // The progress group.
    double progress = 0;
    std::string percentText;                  // truncated towards zero: 0.999 is "99%"
    std::optional<std::string> sizeText;      // the operation's formatted total size

    // The error-details popover.
    std::string errorTitle;  // "Installed State Needs Verification" or "Update Failed"
    std::optional<std::string> errorMessage;
    std::optional<std::string> recoverySuggestion;

    bool operator==(const ProgressStripContent&) const = default;
};

// The status strip of the detail pane's current update operation: where the update stands and the
// actions that fit (Cancel, Retry, Dismiss, Copy Error, Copy Log). Cancel, Retry and Dismiss go to
// the engine; the copies to the clipboard. Main thread only.
class MetadataUpdateProgress {
public:
    MetadataUpdateProgress(AppDetailEngine& engine, AppWorkspace& workspace) : engine_(engine), workspace_(workspace) {}

    Signal<> changed;

    static ProgressStripContent content(const DetailOperation& operation);
    // The failure's reason and what to do, as the pane shows it under the status row and as the
    // failure label's tooltip: the message, then the suggestion. None unless the content is a
    // failure with a message.
    static std::optional<std::string> failureReason(const ProgressStripContent& content);
    // The whole log, one entry per line.
    static std::string logText(const DetailOperation& operation);

    void cancel(const DetailOperation& operation);
    // Asks for the architecture confirmation when the row needs it, else starts the update again.
    void retry(const AppWithUpdate& app);
    void dismiss(const DetailOperation& operation);
    // The failure's message, or "Unknown error".
    void copyError(const DetailOperation& operation);
    void copyLog(const DetailOperation& operation);

    bool showingErrorDetails() const { return showingErrorDetails_; }
    void setShowingErrorDetails(bool shown);
    const std::optional<AppWithUpdate>& pendingMigrationApp() const { return pendingMigrationApp_; }
    void clearPendingMigrationApp();

private:
    AppDetailEngine& engine_;
    AppWorkspace& workspace_;
    bool showingErrorDetails_ = false;
    std::optional<AppWithUpdate> pendingMigrationApp_;
};

}  // namespace tandrel
