#pragma once

#include <string>

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// The previous last-known-good backup is still protected: its record or backup cannot be
// reconciled with the installed application (active), or a backup has no record (untracked).
// Raised by the bundle installer before it installs and by backup rotation.
enum class AppBundleBackupRetentionError { active, untracked };
std::string description(AppBundleBackupRetentionError error);

// Automatic restore failed; the backup and the recovery record were kept. Raised by the bundle
// installer's rollback and by start-up recovery.
struct AppBundleRecoveryRequiredError {
    std::string appDisplayName;

    bool operator==(const AppBundleRecoveryRequiredError&) const = default;
    std::string description() const;
};

UpdateErrorCategory updateErrorCategory(AppBundleBackupRetentionError error);         // backupRetentionActive
UpdateErrorCategory updateErrorCategory(const AppBundleRecoveryRequiredError& error);  // transactionRecoveryRequired

}  // namespace tandrel
