#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/Json.h"
#include "base/Url.h"
#include "install/AppBundleInstallerErrors.h"
#include "install/PackageAuthenticationError.h"
#include "install/UpdateExecutionError.h"
#include "model/AppSourceType.h"
#include "model/ArchitectureContext.h"
#include "model/ArtifactType.h"
#include "model/BinarySlices.h"
#include "model/SparkleSignature.h"
#include "plan/ArtifactDownloadError.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanErrors.h"
#include "process/WardkeepRepairRequiredError.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {

// The one vocabulary every failing step of an update reports in, and what the user is shown.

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
    transactionRecoveryRequired,
    backupRetentionActive,
    unknown,
};

inline constexpr std::size_t kUpdateErrorCategoryCount = 42;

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

// Machine, source and artifact facts at the time of a failure.
struct UpdateFailureContext {
    CPUArchitecture hardwareArch = CPUArchitecture::x86_64;
    CPUArchitecture processArch = CPUArchitecture::x86_64;
    bool isRosetta = false;
    std::optional<Url> selectedURL;
    std::optional<std::string> sourceIdentifier;
    std::optional<AppSourceType> sourceType;
    std::map<std::string, std::string> sourceMetadata;
    std::optional<ArtifactType> artifactType;
    std::optional<BinarySlices> detectedArtifactSlices;
    std::optional<BinarySlices> installedSlices;

    bool operator==(const UpdateFailureContext&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateFailureContext, JsonError> fromJson(const JsonReader& reader);
};

// What the operation record holds and the user is shown.
struct UpdateFailurePresentation {
    std::string code;
    std::string title;
    std::string message;
    std::optional<std::string> recoverySuggestion;

    bool operator==(const UpdateFailurePresentation&) const = default;
};

// A failure of one update step.
struct UpdateFailure {
    UpdateErrorCategory category;
    std::string message;  // written by the failing step; may be empty
    UpdateFailureContext context;

    // The message redacted (the category's default message when that leaves nothing; white space
    // alone is kept as it is) under the category's code, title and suggestion.
    UpdateFailurePresentation presentation() const;
    // "[" + code + "] " + message of the presentation.
    std::string errorDescription() const;
};

// An installer package that was not opened because no complete verification profile covers it.
struct UnverifiedPackageExecutionError {
    std::string packageDescription;

    bool operator==(const UnverifiedPackageExecutionError&) const = default;

    std::string description() const;
};

// An error of a type the taxonomy does not know, carried with its description.
struct ForeignError {
    std::string localizedDescription;
};

// Any error an update step can end with.
using UpdateErrorValue =
    std::variant<UpdateFailure, ArtifactDownloadError, SparkleSignatureValidationError,
                 AppBundleIdentityValidationError, StrictAppleCodeSignatureValidationError,
                 PublisherMigrationAuthorizationError, DowngradeRecoveryAuthorizationError,
                 UnverifiedPackageExecutionError, SourceExecutionPlanValidationError, PackageAuthenticationError,
                 WardkeepRepairRequiredError, ProtectedUpdatePreflightError, AppBundleRecoveryRequiredError,
                 AppBundleBackupRetentionError, UpdateExecutionError, TypedPlanError, ForeignError>;

// The category of any error; installationFailed for a type the mapping does not list, including
// UpdateFailure itself (callers read its category directly).
UpdateErrorCategory categoryOf(const UpdateErrorValue& error);

// The presentation of any error: a failure's own, the installed-state-changed one for a plan
// builder's installedStateChanged, otherwise "update.unknown" with the error's description.
UpdateFailurePresentation presentationOf(const UpdateErrorValue& error);

// The description of an error as a foreign error would carry it.
std::string describe(const UpdateErrorValue& error);

}  // namespace tandrel
