#pragma once

#include <optional>
#include <string>

#include "model/UpdateErrorCategory.h"

namespace tandrel {

// The previous last-known-good backup is still protected.
enum class AppBundleBackupRetentionError { active, untracked };

// The replacement bundle's identifier is missing (missingIdentifier: expected) or differs
// (unexpectedIdentifier: expected, actual).
struct AppBundleIdentityValidationError {
    enum class Kind { missingIdentifier, unexpectedIdentifier };
    Kind kind;
    std::string expected;
    std::optional<std::string> actual = std::nullopt;

    bool operator==(const AppBundleIdentityValidationError&) const = default;
};

// Automatic restore failed; the backup and the recovery record were kept.
struct AppBundleRecoveryRequiredError {
    std::string appDisplayName;

    bool operator==(const AppBundleRecoveryRequiredError&) const = default;
};

UpdateErrorCategory updateErrorCategory(AppBundleBackupRetentionError error);           // backupRetentionActive
UpdateErrorCategory updateErrorCategory(const AppBundleIdentityValidationError& error);  // bundleIdentityMismatch
UpdateErrorCategory updateErrorCategory(const AppBundleRecoveryRequiredError& error);    // transactionRecoveryRequired

}  // namespace tandrel
