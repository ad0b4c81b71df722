/*
 * Turns the recovery failures into the sentence a user reads and the category that code can branch
 * on, with the application's name carried in the error itself where the sentence needs it.
 */
#include "recovery/AppBundleRecoveryErrors.h"

namespace tandrel {

std::string description(AppBundleBackupRetentionError error) {
    switch (error) {
        case AppBundleBackupRetentionError::active:
            return "The previous update's recovery record or backup could not be safely reconciled with the installed "
                   "application. Tandrel left the installed application and backup unchanged.";
        case AppBundleBackupRetentionError::untracked:
            return "Tandrel found a last-known-good backup without a matching durable recovery record. It stopped before "
                   "installation and left both application copies unchanged.";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return {};
}

std::string AppBundleRecoveryRequiredError::description() const {
    return appDisplayName +
           " could not be restored automatically after the update failed. Tandrel preserved the last-known-good backup "
           "and recovery record. Repair Tandrel's secure helper, then retry recovery; do not move or delete either "
           "application copy.";
}

// The value is ignored: active and untracked share one category, and only their descriptions tell
// them apart.
UpdateErrorCategory updateErrorCategory(AppBundleBackupRetentionError) { return UpdateErrorCategory::backupRetentionActive; }

UpdateErrorCategory updateErrorCategory(const AppBundleRecoveryRequiredError&) {
    return UpdateErrorCategory::transactionRecoveryRequired;
}

}  // namespace tandrel
