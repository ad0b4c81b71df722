/*
 * Turns an update operation into the plain values that one row of the progress panel draws.
 * UpdateOperationRowContent::of takes the snapshot: the state gives the badge and the Cancel
 * offer, operationStateBlock chooses the block, and that choice decides which detail fields are
 * filled. The row does not follow the operation afterwards, so it has to be built again to show a
 * change. performPublisherAction works on the live operation instead and writes to its log.
 */
#include "app/progress/UpdateOperationRow.h"

#include <cmath>
#include <cstdint>

#include "app/list/AppWorkspace.h"
#include "settings/Localization.h"

namespace tandrel {

AppStatus operationBadgeStatus(UpdateOperationState state) {
    using S = UpdateOperationState;
    switch (state) {
        case S::idle:
        case S::queued:
        case S::cancelled: return AppStatus::unknown;
        case S::completed: return AppStatus::upToDate;
        case S::failed:
        case S::recoveryRequired: return AppStatus::error;
        case S::running:
        case S::planning:
        case S::awaitingConfirmation:
        case S::downloading:
        case S::authenticating:
        case S::staging:
        case S::quiescing:
        case S::committing:
        case S::postVerifying:
        case S::cancelling:
        case S::rollingBack:
        case S::requiresUserAction: return AppStatus::updateAvailable;
    }
    // Reached only by a value that none of the cases names.
    return AppStatus::unknown;
}

std::string_view statusBadgeSymbol(AppStatus status) {
    switch (status) {
        case AppStatus::updateAvailable: return "arrow.down.circle.fill";
        case AppStatus::upToDate: return "checkmark.circle.fill";
        case AppStatus::incompatible: return "exclamationmark.triangle.fill";
        case AppStatus::error: return "xmark.circle.fill";
        case AppStatus::unknown: return "questionmark.circle.fill";
    }
    return "questionmark.circle.fill";
}

// State alone does not settle the last two blocks: without its requirement or failure presentation
// the row falls through to none, so a chosen block has data to draw.
OperationStateBlock operationStateBlock(UpdateOperationState state, double progress, bool hasRequirement,
                                        bool hasFailurePresentation) {
    using S = UpdateOperationState;
    // A progress of 0.985 stays on the progress line as "98%", while 0.99 switches to finishing.
    // NaN fails the comparison and stays on the progress line too.
    if (state == S::running) return progress >= 0.99 ? OperationStateBlock::finishing : OperationStateBlock::progress;
    if (state == S::queued) return OperationStateBlock::progress;
    if (state == S::cancelled) return OperationStateBlock::cancelled;
    if (state == S::requiresUserAction && hasRequirement) return OperationStateBlock::requirement;
    if ((state == S::failed || state == S::recoveryRequired) && hasFailurePresentation)
        return OperationStateBlock::failure;
    return OperationStateBlock::none;
}

std::string progressPercentText(double progress) {
    double percent = progress * 100;
    // Tested after the multiplication, so a finite progress whose product overflows to infinity
    // also reads "0%".
    if (!std::isfinite(percent)) percent = 0;
    // Keeps the conversion defined for any stored value; a fraction stays far inside these bounds.
    percent = std::clamp(percent, -1e15, 1e15);
    // 0.29 * 100 is 28.999999999999996 in binary floating point; without the nudge it would read
    // "28%". The nudge is far below a hundredth of a percent, so 0.999 still reads "99%".
    return std::to_string(static_cast<std::int64_t>(std::trunc(percent + 1e-9))) + "%";
}

UpdateOperationRowContent UpdateOperationRowContent::of(const ActiveUpdateOperation& operation) {
    UpdateOperationRowContent content;
    // Read once, so the badge, the Cancel offer and the block all follow from the same state.
    const UpdateOperationState state = operation.state();
    content.name = operation.installation().name;
    content.versionLine = operation.installation().currentVersion + " \u2192 " + operation.latestVersion();
    content.badge = operationBadgeStatus(state);
    content.offersCancel = operationOffersCancel(state);
    content.block = operationStateBlock(state, operation.progress(), operation.userActionRequirement().has_value(),
                                        operation.failurePresentation().has_value());
    switch (content.block) {
        case OperationStateBlock::progress:
            content.progress = operation.progress();
            // A queued operation shares the progress block but shows a word instead of a
            // percentage, whatever progress it holds.
            content.progressLabel = state == UpdateOperationState::queued ? localized("Queued")
                                                                          : progressPercentText(operation.progress());
            content.sizeText = operation.formattedTotalSize();
            break;
        case OperationStateBlock::requirement: {
            content.requirement = operation.userActionRequirement();
            // Reading through the optional relies on operationStateBlock, which picks this block
            // only when a requirement was present.
            content.offersPublisherAction = content.requirement->actionTitle && content.requirement->actionURL;
            break;
        }
        case OperationStateBlock::failure: content.failure = operation.failurePresentation(); break;
        case OperationStateBlock::none:
        case OperationStateBlock::finishing:
        case OperationStateBlock::cancelled: break;
    }
    // Stands outside the switch because the log line accompanies every kind of block. The empty
    // check must precede back(), which is undefined on an empty list.
    if (!operation.failurePresentation() && !operation.logLines().empty()) content.lastLogLine = operation.logLines().back();
    return content;
}

std::string outcomeCodeText(const UpdateUserActionRequirement& requirement) {
    return localized("Outcome code: ") + requirement.code;
}

std::string errorCodeText(const UpdateFailurePresentation& presentation) {
    return localized("Error code: ") + presentation.code;
}

void performPublisherAction(ActiveUpdateOperation& operation, AppWorkspace& workspace) {
    const auto& requirement = operation.userActionRequirement();
    // Evaluated left to right, so the workspace is asked only when an address exists. A missing
    // requirement, a missing address and a failed opening all end in the same warning.
    const bool opened = requirement && requirement->actionURL && workspace.openURL(*requirement->actionURL);
    if (opened) {
        operation.log(kPublisherActionOpened, LogLevel::info);
    } else {
        operation.log(kPublisherActionNotOpened, LogLevel::warning);
    }
}

}  // namespace tandrel
