#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/ActiveUpdateOperation.h"
#include "model/UpdateAvailability.h"
#include "model/UpdateFailure.h"
#include "model/UpdateUserActionRequirement.h"
#include "process/LogLevel.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

class AppWorkspace;

// The status badge of an operation's row: waiting, idle and cancelled operations read "Unknown",
// every working state and requiresUserAction "Update Available", completed "Up to Date", failed
// and recoveryRequired "Error".
AppStatus operationBadgeStatus(UpdateOperationState state);
// The system symbol drawn beside a status's name in its badge.
std::string_view statusBadgeSymbol(AppStatus status);

// What the row shows under its header, chosen by the state in this order: running shows the
// finishing line from a progress of 0.99 on and the progress line before; queued the progress
// line; cancelled the cancelled line; requiresUserAction with a requirement its block; failed or
// recoveryRequired with a presentation the failure block; anything else nothing.
enum class OperationStateBlock { none, finishing, progress, cancelled, requirement, failure };
OperationStateBlock operationStateBlock(UpdateOperationState state, double progress, bool hasRequirement,
                                        bool hasFailurePresentation);

// The whole percentage of a fraction, truncated toward zero: 0.4567 gives "45%". A value that is
// not a number shows as "0%".
std::string progressPercentText(double progress);

// Only a waiting or running operation offers Cancel.
constexpr bool operationOffersCancel(UpdateOperationState state) {
    return state == UpdateOperationState::queued || state == UpdateOperationState::running;
}

// The messages the publisher action leaves in the operation's log.
inline constexpr std::string_view kPublisherActionOpened =
    "User opened the publisher-provided action. Installation remains unverified.";
inline constexpr std::string_view kPublisherActionNotOpened = "The publisher-provided action could not be opened.";

// Everything one row of the progress panel draws for an operation, read from it at one moment.
struct UpdateOperationRowContent {
    std::string name;
    // "<installed> → <new>".
    std::string versionLine;
    AppStatus badge = AppStatus::unknown;
    bool offersCancel = false;
    OperationStateBlock block = OperationStateBlock::none;
    // The progress line: the bar's value, "Queued" or the percentage, and the download size.
    double progress = 0;
    std::string progressLabel;
    std::optional<std::string> sizeText;
    // The requirement block; the button only with both an action title and an address.
    std::optional<UpdateUserActionRequirement> requirement;
    bool offersPublisherAction = false;
    // The failure block.
    std::optional<UpdateFailurePresentation> failure;
    // The operation's last log line, unless a failure presentation is set (it takes the line's place).
    std::optional<ActiveUpdateOperation::LogLine> lastLogLine;

    bool operator==(const UpdateOperationRowContent&) const = default;

    static UpdateOperationRowContent of(const ActiveUpdateOperation& operation);
};

// "Outcome code: <code>" under a requirement, "Error code: <code>" under a failure.
std::string outcomeCodeText(const UpdateUserActionRequirement& requirement);
std::string errorCodeText(const UpdateFailurePresentation& presentation);

// The publisher action of a requiresUserAction row: asks the workspace to open the requirement's
// address and notes the outcome in the operation's log (info when it opened, warning when not).
// The operation's state stays as it is. Main thread.
void performPublisherAction(ActiveUpdateOperation& operation, AppWorkspace& workspace);

}  // namespace tandrel
