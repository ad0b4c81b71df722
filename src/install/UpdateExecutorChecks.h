#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "download/ArtifactDownloading.h"
#include "download/ArtifactStaging.h"
#include "download/UpdateResourceScheduler.h"
#include "helper/WardkeepClient.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "model/ArchitectureContext.h"
#include "model/AppUpdateInfo.h"
#include "model/ArtifactType.h"
#include "model/BinarySlices.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "model/UpdateOperationSubject.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/DowngradeRecovery.h"
#include "trust/PublisherMigrationAuthentication.h"

namespace tandrel {

class AppUpdateOperation;

// The checks and failure reports the artifact executors share: the architecture of a staged
// application, the version on disk after an install, and the conversion of the errors met after
// the download into the failure the executor ends with. None keeps state; the operation's fixed
// fields are read from any thread, its log lines go through AppUpdateOperation::log.

// The executors' task-cancellation error (UpdateExecutionError cancelled) and its test.
UpdateErrorValue executorCancellation();

// The helper check a step that needs the privileged helper makes before anything else: none when
// the helper can take commands, else what to report (the cancellation, or why the helper cannot be
// used: not installed, not running, cannot be set up here, needs repair). No check: needs repair.
using HelperPreflight = std::function<std::expected<void, WardkeepPreflightError>(std::stop_token)>;
std::optional<UpdateErrorValue> helperPreflightFailure(const HelperPreflight& preflight, std::stop_token stop);
bool isExecutorCancellation(const UpdateErrorValue& error);

// The context of a failure: the operation's architecture facts, download URL, source (its provider
// identifier, "unknown" without one; the source type with custom as the default) and payload, the
// artifact type given; no slices.
UpdateFailureContext executorFailureContext(const UpdateOperationSubject& operation,
                                            std::optional<ArtifactType> artifactType);

// What the architecture check needs besides the operation: the executor's own architecture
// context, the user's per-application overrides and the slice tools.
struct ExecutorArchitectureInputs {
    ArchitectureContext context;
    const ArchitectureOverrideReading* overrides = nullptr;
    BinarySliceTools sliceTools;
};

// The staged application must hold the architecture the update is planned for (the download
// plan's, else the installation's required one); a universal one passes either. Logs
// "Architecture validation passed (<arch>)" on success. The failures carry both slice sets.
std::expected<void, UpdateFailure> validateArchitecture(const std::filesystem::path& stagedApplication,
                                                        const std::filesystem::path& installedApplication,
                                                        AppUpdateOperation& operation, ArtifactType artifactType,
                                                        const ExecutorArchitectureInputs& inputs);

// Whether the version or build on disk shows that the update took effect (or the build reached the
// update's latest build). An unreadable Info.plist logs a warning and passes. An unchanged one
// fails with "Installed version did not change after update." when `failsWhenUnchanged` (the
// Sparkle executor); otherwise it only logs.
std::expected<void, UpdateFailure> verifyInstalledVersion(AppUpdateOperation& operation, bool failsWhenUnchanged);

// Whether a Sparkle-verified installer package may go on to verified package installation: a
// source-bound publisher-continuity authorisation, the source "sparkle" and a Sparkle Ed25519
// entry in the accepted evidence.
bool permitsEmbeddedPackage(const std::optional<PackageVerificationAuthorization>& authorization,
                            const ApplicationTrustProfile& profile);

// The failure report of an error met after the download (the Sparkle executor, and the custom
// executor for candidates that are not of the unknown source). A cancellation, an update failure,
// a code-signature refusal, a retained backup and a recovery-required install stay as they are;
// anything else becomes installationFailed with its description.
UpdateErrorValue makeExecutorFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                     ArtifactType artifactType);
// A staging error by its case: ambiguous or mismatched applications bundleIdentityMismatch, a
// missing application missingAppBundleInArchive, a package that needs verification the
// UnverifiedPackageExecutionError for its file name, a cancellation the cancellation error, any
// other case unsupportedFormat; the staging error's description is the message.
UpdateErrorValue makeExecutorFailure(const ArtifactStagingError& error, const UpdateOperationSubject& operation,
                                     ArtifactType artifactType);

// The custom executor's failure reports: the same, except for a candidate of the unknown source
// (provider "unknownFallback"), where a code-signature refusal and the staging errors about the
// application's identity or a package become unknownCandidateNotAuthenticated
// (unknownCandidateFailure) with the promotion error's sentence as the reason.
UpdateErrorValue makeCustomExecutorFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                           ArtifactType artifactType);
UpdateErrorValue makeCustomExecutorFailure(const ArtifactStagingError& error, const UpdateOperationSubject& operation,
                                           ArtifactType artifactType);

// "Tandrel downloaded the update for <name>, but couldn't prove that it came from <name>'s
// publisher. Nothing was installed. Reason: <reason>", category unknownCandidateNotAuthenticated.
UpdateFailure unknownCandidateFailure(const UpdateOperationSubject& operation, std::optional<ArtifactType> artifactType,
                                      std::string_view reason);
inline constexpr std::string_view kUnauthenticatedCandidateReason =
    "The available evidence did not authenticate this candidate.";

// The conversion every install-pipeline step after staging applies to its errors: an
// UpdateFailure stays; for a plan of the unknown source an identity or code-signature refusal
// becomes unknownCandidateFailure with kUnauthenticatedCandidateReason; the identity, helper-repair,
// migration, downgrade and unopened-package errors become a failure of their own category and
// sentence; anything else goes to `report` (the executor's failure report).
using ExecutorFailureReport = UpdateErrorValue (*)(const UpdateErrorValue&, const UpdateOperationSubject&, ArtifactType);
UpdateErrorValue executorPipelineFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                         ArtifactType artifactType, bool unknownSourcePlan, ExecutorFailureReport report);

// The bundle installer's errors as the failure reports read them: its cancellation is the
// executors' own, the kinds the reports recognise keep their type, the rest keep their sentence.
UpdateErrorValue executorInstallerError(const AppBundleInstallerError& error);
// A download's error: its cancellation is the executors' own, anything else keeps its type.
UpdateErrorValue executorDownloadError(const ArtifactDownloadError& error);

// The App Store guard of both artifact executors: an installation holding
// "Contents/_MASReceipt/receipt" that no Homebrew cask adopted is updated through the App Store
// (sourceConflictAppStore; the artifact type named by the download address's extension).
std::expected<void, UpdateFailure> checkNotFromAppStore(const UpdateOperationSubject& operation);

// A download's progress on the operation: the bytes and the total (-1 without one), and, with a
// total, `start` + `span` × the share received.
void reportExecutorDownloadProgress(AppUpdateOperation& operation, std::int64_t received,
                                    std::optional<std::int64_t> total, double start, double span);

// A lease for the operation's installed location: a stop while waiting is the executors'
// cancellation, a refusal keeps the scheduler's sentence.
std::expected<UpdateResourceLease, UpdateErrorValue> acquireExecutorLease(UpdateResourceScheduler& scheduler,
                                                                          const AppUpdateOperation& operation,
                                                                          UpdateMutationResourceClass resourceClass,
                                                                          std::stop_token stop);

// The plan's minimum macOS as the compatibility inspector reads it.
MinimumOSMetadata minimumOSMetadata(const MinimumOSRequirementEvidence& evidence);

// What the user confirmed before a commit, kept for the installer to check once more: a publisher
// migration and a downgrade, each asked at most once.
struct CommitConfirmations {
    std::optional<PublisherMigrationConfirmationRequest> migrationRequest;
    std::optional<PublisherMigrationAuthorization> migrationAuthorization;
    std::optional<DowngradeRecoveryRequest> downgradeRequest;
    std::optional<DowngradeRecoveryAuthorization> downgradeAuthorization;
};

// The confirmations of a staged application that is about to be committed. A publisher migration
// is asked once the replacement validates under the migration and the installed application is
// unchanged; a downgrade (the staged version older than the installed one) the same way, with the
// identity the update must carry. A refusal or an unanswered question keeps its own error.
struct CommitConfirmationInput {
    const TransactionalAppBundleInstaller& installer;
    const ReplacementCodeSignatureValidating& validator;
    const AppUpdateOperation& operation;
    const ApplicationTrustProfile& profile;
    const std::filesystem::path& stagedApplication;
    const std::string& expectedIdentifier;
    const std::optional<AuthenticatedPublisherMigration>& migration;
    const PublisherMigrationAuthorizationRequester& requestMigration;
    const DowngradeRecoveryAuthorizationRequester& requestDowngrade;
    std::function<double()> now;
};
std::expected<CommitConfirmations, UpdateErrorValue> confirmBeforeCommit(const CommitConfirmationInput& input,
                                                                         std::stop_token stop);

// The installer's request for a commit of the staged application in place of the operation's
// installation, with the confirmations the user gave.
TransactionalAppBundleInstaller::InstallRequest makeCommitRequest(AppUpdateOperation& operation,
                                                                  const CommitConfirmationInput& input,
                                                                  CPUArchitecture requiredArchitecture,
                                                                  CommitConfirmations confirmations);

}  // namespace tandrel
