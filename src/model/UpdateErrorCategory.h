#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// The one vocabulary every failing step of an update reports in. Error types of every subsystem
// name their category by declaring, beside the type and in its own folder,
//     UpdateErrorCategory updateErrorCategory(const TheError&);
// (see ClassifiedError in model/UpdateFailure.h), so the taxonomy includes none of them.

// What kind of failure an update met. Raw values equal the case names; the user-facing code is
// "update." followed by the raw value.
enum class UpdateErrorCategory {
    wrongArchitecture,
    missingAppBundleInArchive,
    sourceConflictAppStore,
    permissionDenied,
    disabledCask,
    authRequiredDownload,
    caskConflict,
    signatureValidationFailed,
    networkDownloadFailed,
    checksumMismatch,
    installationFailed,
    parsingError,
    unsupportedFormat,
    cancelled,
    appRunning,
    missingMetadata,
    mutationDisabled,
    appStoreAutomationUnavailable,
    unknownCandidateNotAuthenticated,
    candidatePublisherMismatch,
    candidateIdentityMissing,
    candidateAuthenticationMissing,
    candidateNotarizationDowngrade,
    notarizationVerificationUnavailable,
    downgradeBlocked,
    downgradeRecoveryNotAuthorized,
    licenseReviewRequired,
    publisherMigrationConfirmationRequired,
    versionTransitionAmbiguous,
    minimumOSIncompatible,
    minimumOSMetadataMalformed,
    bundleIdentityMismatch,
    pkgVerificationRequired,
    packageNotAuthenticated,
    packagePublisherMismatch,
    packagePostconditionUnavailable,
    packagePostconditionFailed,
    wardkeepRepairRequired,
    wardkeepApprovalRequired,
    // The helper was never installed on this computer (so it is not called broken).
    wardkeepNotInstalled,
    // Installed, but nothing runs it (no service manager here): an administrator starts it.
    wardkeepNotRunning,
    // This computer or this copy of Tandrel cannot set the helper up.
    wardkeepUnavailable,
    // It runs, but refuses this account (not in its group) or this copy (not the installed one).
    wardkeepRefused,
    transactionRecoveryRequired,
    backupRetentionActive,
    unknown,
};

inline constexpr std::size_t kUpdateErrorCategoryCount = 46;

// The fixed texts of one category (see UpdateFailureTexts.cpp, the one table of them).
struct UpdateErrorCategoryTexts {
    UpdateErrorCategory category;
    std::string_view rawValue;
    std::string_view title;
    std::string_view defaultMessage;
    std::optional<std::string_view> recoverySuggestion;  // absent for cancelled
};

// Every category in declaration order with its texts.
const std::array<UpdateErrorCategoryTexts, kUpdateErrorCategoryCount>& updateErrorCategoryTable();

std::string_view rawValue(UpdateErrorCategory category);
// Exact, case-sensitive match on the 42 raw values.
std::optional<UpdateErrorCategory> updateErrorCategoryFromRaw(std::string_view raw);

std::string code(UpdateErrorCategory category);  // "update." + raw value
std::string_view title(UpdateErrorCategory category);
std::string_view defaultMessage(UpdateErrorCategory category);
std::optional<std::string_view> recoverySuggestion(UpdateErrorCategory category);

}  // namespace tandrel
