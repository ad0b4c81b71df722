/*
 * Reports whether the privileged helper works and repairs it on request, turning the helper
 * client's blocking replies into a DependencyStatus.
 */
#include "app/preferences/HelperStatusModel.h"

#include "settings/Localization.h"

namespace tandrel {

DependencyStatus HelperStatusModel::check() const {
    return helper_ ? checkHelperStatus(*helper_) : DependencyStatus{DependencyStatus::Kind::notInstalled, {}};
}

HelperStatusModel::RepairOutcome HelperStatusModel::repair(HelperChange change) const {
    RepairOutcome outcome;
    if (!helper_) {
        outcome.status = DependencyStatus::failed(localized("The privileged helper is not available in this build."));
        return outcome;
    }
    const std::optional<std::string> error = helper_->repairHelper();
    // Read before the error is examined, so a refused repair still tells the caller that approval
    // is pending.
    outcome.needsApproval = helper_->registrationRequiresApproval();
    if (error) {
        outcome.status = DependencyStatus::failed(helperChangeFailure(change, *error));
        return outcome;
    }
    // The sleep comes first, giving a fresh registration a second before its first test; one
    // answer ends the loop early.
    for (int attempt = 0; attempt < 8; ++attempt) {
        clock_.sleepFor(1);
        if (helper_->verifyConnection(5)) {
            outcome.status = {DependencyStatus::Kind::installed, {}};
            return outcome;
        }
    }
    outcome.status = DependencyStatus::failed(localized(kHelperSilentAfterRepair));
    return outcome;
}

}  // namespace tandrel
