/*
 * Maps a helper failure to its error category and takes its text from the error's own statement().
 */
#include "helper/WardkeepRepairRequiredError.h"

namespace tandrel {

// Several flags may be set, so the order decides: notRunning together with requiresApproval gives
// wardkeepNotRunning, and requiresApproval wins over notInstalled. With no flag set the result is
// wardkeepRepairRequired.
UpdateErrorCategory updateErrorCategory(const WardkeepRepairRequiredError& error) {
    if (error.administratorsOnly) return UpdateErrorCategory::wardkeepRepairRequired;
    if (error.refusedAccount || error.refusedCopy) return UpdateErrorCategory::wardkeepRefused;
    if (error.notRunning) return UpdateErrorCategory::wardkeepNotRunning;
    if (error.cannotInstallHere) return UpdateErrorCategory::wardkeepUnavailable;
    if (error.requiresApproval) return UpdateErrorCategory::wardkeepApprovalRequired;
    if (error.notInstalled && !error.administratorsOnly) return UpdateErrorCategory::wardkeepNotInstalled;
    return UpdateErrorCategory::wardkeepRepairRequired;
}

// The preflight wrapper adds no category of its own.
UpdateErrorCategory updateErrorCategory(const ProtectedUpdatePreflightError& error) {
    return updateErrorCategory(error.underlying);
}

std::string updateErrorDescription(const WardkeepRepairRequiredError& error) { return error.statement(); }

std::string updateErrorDescription(const ProtectedUpdatePreflightError& error) { return error.statement(); }

}  // namespace tandrel
