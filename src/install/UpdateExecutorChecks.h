#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "download/ArtifactStaging.h"
#include "model/ArchitectureContext.h"
#include "model/ArtifactType.h"
#include "model/BinarySlices.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "model/UpdateOperationSubject.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {

class AppUpdateOperation;

// The checks and failure reports the artifact executors share: the architecture of a staged
// application, the version on disk after an install, and the conversion of the errors met after
// the download into the failure the executor ends with. None keeps state; the operation's fixed
// fields are read from any thread, its log lines go through AppUpdateOperation::log.

// The executors' task-cancellation error (UpdateExecutionError cancelled) and its test.
UpdateErrorValue executorCancellation();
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

}  // namespace tandrel
