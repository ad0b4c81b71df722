#include "install/AppBundleInstallerErrors.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(AppBundleBackupRetentionError) { return UpdateErrorCategory::backupRetentionActive; }

UpdateErrorCategory updateErrorCategory(const AppBundleIdentityValidationError&) {
    return UpdateErrorCategory::bundleIdentityMismatch;
}

UpdateErrorCategory updateErrorCategory(const AppBundleRecoveryRequiredError&) {
    return UpdateErrorCategory::transactionRecoveryRequired;
}

}  // namespace tandrel
