/*
 * Decides whether a staged application may be installed, whether an install took effect, and which
 * error an executor ends with when a step fails. Errors pass through two stages:
 * executorInstallerError, executorDownloadError and leaseError turn a component's error into an
 * UpdateErrorValue, then executorPipelineFailure or the makeExecutorFailure and
 * makeCustomExecutorFailure overloads settle its final form. Those reports hand back an
 * UpdateFailure or a cancellation unchanged, so a value already in either form can be converted
 * again. For a commit, confirmBeforeCommit gathers the user's consent and makeCommitRequest packs
 * it for the installer; verifyInstalledVersion has meaning only after the install has written to
 * disk.
 */
#include "install/UpdateExecutorChecks.h"

#include <algorithm>
#include <system_error>

#include "base/Overloaded.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "execution/UpdateExecutionError.h"
#include "model/DownloadPlan.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionComparator.h"
#include "operations/AppUpdateOperation.h"
#include "recovery/AppBundleRecoveryErrors.h"
#include "trust/StrictAppleCodeSignatureValidator.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {

UpdateErrorValue executorCancellation() { return ClassifiedError(UpdateExecutionError::cancellation()); }

std::optional<UpdateErrorValue> helperPreflightFailure(const HelperPreflight& preflight, std::stop_token stop) {
    // Calling an empty std::function throws std::bad_function_call, so a missing check is answered
    // here with the repair error, which then takes the same path as a check that ran and failed.
    auto checked = preflight ? preflight(std::move(stop))
                             : std::expected<void, WardkeepPreflightError>(std::unexpect, WardkeepRepairRequiredError{});
    if (checked) return std::nullopt;
    if (std::holds_alternative<WardkeepCancellationError>(checked.error())) return executorCancellation();
    // std::get throws unless the variant holds the named type, so this line relies on repair being
    // what is left once cancellation is ruled out. A further alternative in WardkeepPreflightError
    // would need its own test above.
    return ClassifiedError(ProtectedUpdatePreflightError{std::get<WardkeepRepairRequiredError>(checked.error())});
}

// Recognises a cancellation by its type inside ClassifiedError, so a component's own cancellation
// goes unnoticed until a converter such as leaseError or executorInstallerError has replaced it
// with executorCancellation().
bool isExecutorCancellation(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    if (classified == nullptr) return false;
    const auto* execution = classified->get<UpdateExecutionError>();
    return execution != nullptr && execution->isCancellation();
}

// The slice fields are left for the caller: validateArchitecture has measured them and fills them
// in on the returned context.
UpdateFailureContext executorFailureContext(const UpdateOperationSubject& operation,
                                            std::optional<ArtifactType> artifactType) {
    UpdateFailureContext context;
    context.hardwareArch = operation.architectureContext.hostArch;
    context.processArch = operation.architectureContext.processArch;
    context.isRosetta = operation.architectureContext.isRosetta;
    context.selectedURL = operation.updateInfo.downloadURL;
    const auto& provider = operation.updateInfo.providerIdentifier;
    context.sourceIdentifier = provider ? *provider : std::string(rawValue(AppSourceType::unknown));
    context.sourceType = UpdateSourceAdapterRegistry::sourceType(provider, AppSourceType::custom);
    context.sourceMetadata = operation.updateInfo.actionPayload;
    context.artifactType = artifactType;
    return context;
}

namespace {

// The slices of a bundle's main executable; empty without one.
BinarySlices slicesOf(const std::filesystem::path& bundle, const BinarySliceTools& tools) {
    const auto executable = BinarySlices::executableURL(bundle);
    return executable ? BinarySlices::detect(*executable, tools) : BinarySlices{};
}

// Any value other than arm64 is answered with the x86_64 slice, so a new CPUArchitecture value
// would need its own case here.
bool holds(const BinarySlices& slices, CPUArchitecture architecture) {
    return architecture == CPUArchitecture::arm64 ? slices.arm64 : slices.x86_64;
}

}  // namespace

// Measures both bundles first, then settles the required architecture, then compares.
// inputs.overrides must point to a reading: it is null by default and is dereferenced here.
std::expected<void, UpdateFailure> validateArchitecture(const std::filesystem::path& stagedApplication,
                                                        const std::filesystem::path& installedApplication,
                                                        AppUpdateOperation& operation, ArtifactType artifactType,
                                                        const ExecutorArchitectureInputs& inputs) {
    std::error_code error;
    std::optional<BinarySlices> installed;
    // The error_code overload reports a failed lookup as false instead of throwing. The optional
    // then stays empty, which tells "nothing measured" apart from a bundle that was measured and
    // held no slices.
    if (std::filesystem::exists(installedApplication, error)) installed = slicesOf(installedApplication, inputs.sliceTools);
    const BinarySlices detected = slicesOf(stagedApplication, inputs.sliceTools);

    const auto failure = [&](UpdateErrorCategory category, std::string message) {
        UpdateFailureContext context = executorFailureContext(operation.subject(), artifactType);
        context.detectedArtifactSlices = detected;
        context.installedSlices = installed;
        return std::unexpected(UpdateFailure{category, std::move(message), std::move(context)});
    };
    // slicesOf gives an empty set for a bundle without a main executable too, so that case ends
    // here as a failed installation and is not reported below as a wrong architecture.
    if (!detected.arm64 && !detected.x86_64) {
        return failure(UpdateErrorCategory::installationFailed, "Unable to determine architecture of downloaded app.");
    }

    const UpdateOperationSubject& subject = operation.subject();
    std::optional<CPUArchitecture> required =
        DownloadPlan::make(subject.updateInfo, subject.installation, subject.architectureContext, *inputs.overrides,
                           inputs.sliceTools)
            .expectedArch;
    // Reached only when the download plan names no architecture. This fallback uses the executor's
    // own context from the inputs, whereas the plan above was made with the context stored in the
    // operation's subject.
    if (!required) required = requiredArchitecture(subject.installation, installed, inputs.context, *inputs.overrides);

    // With arm64 required, a staged application holding only x86_64 fails as wrongArchitecture,
    // while one holding both slices passes.
    if (holds(detected, *required)) {
        operation.log("Architecture validation passed (" + std::string(rawValue(*required)) + ")", LogLevel::info);
        return {};
    }
    return failure(UpdateErrorCategory::wrongArchitecture,
                   "Downloaded app does not include required " + std::string(rawValue(*required)) + " architecture.");
}

// Compares what is on disk now with the version and build recorded in the operation's subject, and
// falls back to the update's expected values when nothing differs. Values are trimmed first, so
// stray whitespace does not count as a change.
std::expected<void, UpdateFailure> verifyInstalledVersion(AppUpdateOperation& operation, bool failsWhenUnchanged) {
    const UpdateOperationSubject& subject = operation.subject();
    const auto onDisk = readBundleVersions(subject.installation);
    // Missing evidence is not treated as a failed update, even for a caller that set
    // failsWhenUnchanged, because this return comes before that flag is looked at.
    if (!onDisk || (trimWhitespace(onDisk->version).empty() && !onDisk->build)) {
        operation.log("⚠️ Unable to verify installed version after update.", LogLevel::warning);
        return {};
    }
    const std::string version = trimWhitespace(onDisk->version);
    const std::string build = trimWhitespace(onDisk->build.value_or(""));
    const std::string recordedVersion = trimWhitespace(subject.installation.currentVersion);
    const std::string recordedBuild = trimWhitespace(subject.installation.buildNumber.value_or(""));
    // One difference is enough: recorded 2.0 (100) against 2.0 (101) on disk passes on the build
    // alone. A blank version on disk proves nothing, so it is skipped and the build decides.
    if ((!version.empty() && version != recordedVersion) || build != recordedBuild) return {};

    const std::string expectedBuild = trimWhitespace(subject.updateInfo.latestBuildNumber.value_or(""));
    // Covers an update whose target build was already in place: recorded, on-disk and expected
    // build 118 show no change, yet the comparison does not give -1, so the check passes. It needs
    // both builds, since a blank one cannot be ranked.
    if (!expectedBuild.empty() && !build.empty() && VersionComparator::compare(build, expectedBuild) != -1) return {};

    if (failsWhenUnchanged) {
        return std::unexpected(UpdateFailure{UpdateErrorCategory::installationFailed,
                                             "Installed version did not change after update.",
                                             executorFailureContext(subject, ArtifactType::app)});
    }
    const std::string expectedVersion = trimWhitespace(subject.updateInfo.latestVersion);
    // From here the result is success either way and the comparison only chooses the log line.
    // Version 2.0 on disk with 2.0 expected is logged as information; a lower or blank version, or
    // no expected one, is logged as a warning.
    if (!version.empty() && !expectedVersion.empty() && VersionComparator::compare(version, expectedVersion) >= 0) {
        operation.log("Version string unchanged but on-disk version " + version + " meets expected " + expectedVersion +
                          ".",
                      LogLevel::info);
    } else {
        operation.log("⚠️ Installed version did not change after update (from=" + recordedVersion +
                          ", on-disk=" + version + "). The download may contain a launcher-style installer.",
                      LogLevel::warning);
    }
    return {};
}

// Each condition can only refuse, and without an authorisation the answer is no at once. The loop
// needs one matching entry, so other kinds of evidence beside it do no harm, and an empty list is
// refused.
bool permitsEmbeddedPackage(const std::optional<PackageVerificationAuthorization>& authorization,
                            const ApplicationTrustProfile& profile) {
    if (!authorization || authorization->kind != PackageVerificationAuthorization::Kind::sourceBoundPublisherContinuity)
        return false;
    if (profile.source != SourceIdentifier::sparkle()) return false;
    for (const auto& entry : profile.sourceEvidence.authentication) {
        if (entry.kind == AcceptedSourceAuthentication::Kind::sparkleEd25519) return true;
    }
    return false;
}

// The catch-all report: whatever is not recognised here loses its type and keeps only its
// description. Errors that deserve their own category must therefore be picked out earlier, as
// executorPipelineFailure does.
UpdateErrorValue makeExecutorFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                     ArtifactType artifactType) {
    if (std::holds_alternative<UpdateFailure>(error) || isExecutorCancellation(error)) return error;
    if (const auto* classified = std::get_if<ClassifiedError>(&error)) {
        // Turned into an UpdateFailure, these errors would be reduced to a category and a text,
        // and a later test by type, such as isCodeSignatureRefusal, would no longer find them.
        if (classified->get<StrictAppleCodeSignatureValidationFailure>() != nullptr ||
            classified->get<StrictAppleCodeSignatureValidationError>() != nullptr ||
            classified->get<AppBundleBackupRetentionError>() != nullptr ||
            classified->get<AppBundleRecoveryRequiredError>() != nullptr)
            return error;
    }
    return UpdateFailure{UpdateErrorCategory::installationFailed, describe(error),
                         executorFailureContext(operation, artifactType)};
}

UpdateErrorValue makeExecutorFailure(const ArtifactStagingError& error, const UpdateOperationSubject& operation,
                                     ArtifactType artifactType) {
    using Kind = ArtifactStagingError::Kind;
    // Tested before the switch, because a kind without a case of its own falls to the default and
    // would be reported as unsupportedFormat.
    if (error.isCancellation()) return executorCancellation();
    UpdateErrorCategory category = UpdateErrorCategory::unsupportedFormat;
    switch (error.kind) {
        case Kind::ambiguousApplications:
        case Kind::applicationIdentityMismatch: category = UpdateErrorCategory::bundleIdentityMismatch; break;
        case Kind::applicationMissing: category = UpdateErrorCategory::missingAppBundleInArchive; break;
        case Kind::packageRequiresVerification:
            // Stays a typed error so that executorPipelineFailure can still recognise it and use
            // its own category and sentence. The name is the last path component only:
            // "/tmp/stage/Setup.pkg" gives "Setup.pkg".
            return ClassifiedError(UnverifiedPackageExecutionError{error.url.filename().string()});
        default: break;
    }
    return UpdateFailure{category, error.description(), executorFailureContext(operation, artifactType)};
}

// ---- the custom executor's reports ----

namespace {

bool isUnknownSourceCandidate(const UpdateOperationSubject& operation) {
    // An empty optional never equals a value, so an update without a provider is not a candidate
    // of the unknown source, although executorFailureContext labels it with the raw value of
    // AppSourceType::unknown.
    return operation.updateInfo.providerIdentifier == SourceIdentifier::unknownFallback().rawValue;
}

bool isCodeSignatureRefusal(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    return classified != nullptr && (classified->get<StrictAppleCodeSignatureValidationFailure>() != nullptr ||
                                     classified->get<StrictAppleCodeSignatureValidationError>() != nullptr);
}

}  // namespace

UpdateFailure unknownCandidateFailure(const UpdateOperationSubject& operation, std::optional<ArtifactType> artifactType,
                                      std::string_view reason) {
    const std::string& name = operation.installation.name;
    return UpdateFailure{UpdateErrorCategory::unknownCandidateNotAuthenticated,
                         "Tandrel downloaded the update for " + name + ", but couldn't prove that it came from " + name +
                             "'s publisher. Nothing was installed. Reason: " + std::string(reason),
                         executorFailureContext(operation, artifactType)};
}

UpdateErrorValue makeCustomExecutorFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                           ArtifactType artifactType) {
    if (isExecutorCancellation(error)) return error;
    // Must come before the general report, which would return the signature refusal as it is and
    // so lose the statement that the publisher could not be proved.
    if (isUnknownSourceCandidate(operation) && isCodeSignatureRefusal(error)) {
        return unknownCandidateFailure(operation, artifactType, kUnauthenticatedCandidateReason);
    }
    return makeExecutorFailure(error, operation, artifactType);
}

UpdateErrorValue makeCustomExecutorFailure(const ArtifactStagingError& error, const UpdateOperationSubject& operation,
                                           ArtifactType artifactType) {
    using Kind = ArtifactStagingError::Kind;
    using Promotion = UnknownArtifactPromotionError::Kind;
    // Cancellations and candidates of known sources need no special wording, so the general
    // staging report handles them. Below this point the candidate is from the unknown source.
    if (error.isCancellation() || !isUnknownSourceCandidate(operation)) {
        return makeExecutorFailure(error, operation, artifactType);
    }
    // Each case of the switch either sets this or returns, which is what makes the dereference
    // after the switch valid. A new case that breaks out must set it too.
    std::optional<UnknownArtifactPromotionError> reason;
    switch (error.kind) {
        case Kind::ambiguousApplications:
            return unknownCandidateFailure(operation, artifactType,
                                           "The update contained " + std::to_string(error.count) +
                                               " possible applications, so Tandrel could not select one safely.");
        case Kind::applicationIdentityMismatch: {
            std::string actual;
            // Lists at most three identifiers to keep the message short: five entries a, b, c, d,
            // e give "a, b, c". An empty list leaves the text blank, and the fallback wording
            // below takes its place.
            for (std::size_t i = 0; i < std::min<std::size_t>(error.actual.size(), 3); ++i) {
                actual += (i == 0 ? "" : ", ") + error.actual[i];
            }
            if (actual.empty()) actual = "no readable bundle identifier";
            reason = UnknownArtifactPromotionError(Promotion::applicationIdentityMismatch, error.reason, actual);
            break;
        }
        case Kind::applicationMissing: reason = UnknownArtifactPromotionError(Promotion::applicationIdentityMissing); break;
        case Kind::packageRequiresVerification: reason = UnknownArtifactPromotionError(Promotion::unsupportedArtifact); break;
        // Other staging errors say nothing about who published the application, so they keep the
        // ordinary report even for the unknown source.
        default: return makeExecutorFailure(error, operation, artifactType);
    }
    return unknownCandidateFailure(operation, artifactType, reason->description());
}

// ---- the install pipelines' shared conversions ----

UpdateErrorValue executorPipelineFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                         ArtifactType artifactType, bool unknownSourcePlan, ExecutorFailureReport report) {
    if (std::holds_alternative<UpdateFailure>(error)) return error;
    if (const auto* classified = std::get_if<ClassifiedError>(&error)) {
        const bool identity = classified->get<AppBundleIdentityValidationError>() != nullptr;
        // This test has to precede the message selection below, where an identity error would
        // otherwise become a failure of its own category even for a plan of the unknown source.
        if (unknownSourcePlan && (identity || isCodeSignatureRefusal(error))) {
            return unknownCandidateFailure(operation, artifactType, kUnauthenticatedCandidateReason);
        }
        // The two confirmation errors are enumerations: their sentences come from description().
        std::optional<std::string> message;
        if (const auto* migration = classified->get<PublisherMigrationAuthorizationError>()) message = description(*migration);
        if (const auto* downgrade = classified->get<DowngradeRecoveryAuthorizationError>()) message = description(*downgrade);
        // A package refused unopened is the same refusal whether it came alone or inside an archive.
        if (identity || classified->get<WardkeepRepairRequiredError>() != nullptr ||
            classified->get<UnverifiedPackageExecutionError>() != nullptr)
            message = classified->description();
        // The message doubles as the sign that a kind was recognised. A cancellation sets none, so
        // it falls through to the report, and both executor reports in this code return it
        // unchanged.
        if (message)
            return UpdateFailure{classified->category(), *message, executorFailureContext(operation, artifactType),
                                 classified->recoverySuggestion()};
    }
    return report(error, operation, artifactType);
}

// Overload resolution prefers the typed handlers to the generic one at the end. An alternative
// added to AppBundleInstallerError without a handler still compiles, but it becomes a
// ForeignError, and makeExecutorFailure then reports it as installationFailed.
UpdateErrorValue executorInstallerError(const AppBundleInstallerError& error) {
    return std::visit(
        Overloaded{
            [](const ProcessRunnerError& failure) -> UpdateErrorValue {
                if (failure.isCancellation()) return executorCancellation();
                return ForeignError{failure.description()};
            },
            [](const AppBundleIdentityValidationError& failure) -> UpdateErrorValue { return ClassifiedError(failure); },
            [](const WardkeepRepairRequiredError& failure) -> UpdateErrorValue { return ClassifiedError(failure); },
            [](PublisherMigrationAuthorizationError failure) -> UpdateErrorValue { return ClassifiedError(failure); },
            [](DowngradeRecoveryAuthorizationError failure) -> UpdateErrorValue { return ClassifiedError(failure); },
            [](AppBundleBackupRetentionError failure) -> UpdateErrorValue { return ClassifiedError(failure); },
            [](const AppBundleRecoveryRequiredError& failure) -> UpdateErrorValue { return ClassifiedError(failure); },
            [&error](const ReplacementValidationError& failure) -> UpdateErrorValue {
                // A replacement validation error is itself a variant. Only the strict signature
                // failure keeps its type, because isCodeSignatureRefusal looks for it; the others
                // are reduced to their sentence.
                if (const auto* strict = std::get_if<StrictAppleCodeSignatureValidationFailure>(&failure))
                    return ClassifiedError(*strict);
                return ForeignError{describe(error)};
            },
            [&error](const auto&) -> UpdateErrorValue { return ForeignError{describe(error)}; },
        },
        error);
}

UpdateErrorValue executorDownloadError(const ArtifactDownloadError& error) {
    if (error.isCancellation()) return executorCancellation();
    return ClassifiedError(error);
}

std::expected<void, UpdateFailure> checkNotFromAppStore(const UpdateOperationSubject& operation) {
    std::error_code ignored;
    const AppInstallation& installation = operation.installation;
    // Adoption is tested first, so the receipt of an adopted application is not looked up. A file
    // system error counts as no receipt and lets the update go on, since the error_code overload
    // returns false instead of throwing.
    if (installation.homebrewStatus.isAdopted() ||
        !std::filesystem::exists(installation.installLocation / "Contents/_MASReceipt/receipt", ignored))
        return {};
    // Without a download address there is no extension to read, so the failure carries no artifact
    // type.
    const auto& url = operation.updateInfo.downloadURL;
    return std::unexpected(UpdateFailure{UpdateErrorCategory::sourceConflictAppStore,
                                         "App is installed from the App Store and must be updated via App Store.",
                                         executorFailureContext(operation, url ? std::optional(artifactTypeFromExtension(
                                                                                     url->pathExtension()))
                                                                               : std::nullopt)});
}

void reportExecutorDownloadProgress(AppUpdateOperation& operation, std::int64_t received,
                                    std::optional<std::int64_t> total, double start, double span) {
    operation.setDownloadProgress(received, total.value_or(-1));
    // Skipping a missing or zero total avoids a division by zero and leaves the overall progress
    // where it was. With start 0.2 and span 0.4, 50 of 200 bytes gives 0.3; 250 of 200 is capped
    // at a full share and gives 0.6.
    if (total && *total > 0) operation.setProgress(start + span * std::min(double(received) / double(*total), 1.0));
}

namespace {

UpdateErrorValue leaseError(const UpdateResourceSchedulerError& error) {
    if (error.isCancellation()) return executorCancellation();
    return ForeignError{error.description()};
}

}  // namespace

std::expected<UpdateResourceLease, UpdateErrorValue> acquireExecutorLease(UpdateResourceScheduler& scheduler,
                                                                          const AppUpdateOperation& operation,
                                                                          UpdateMutationResourceClass resourceClass,
                                                                          std::stop_token stop) {
    // The request names the installed location, not the staged copy, because that is the place the
    // operation is going to change.
    auto lease =
        scheduler.acquire(UpdateResourceRequest{operation.id(), operation.installation().installLocation, resourceClass}, stop);
    if (!lease) return std::expected<UpdateResourceLease, UpdateErrorValue>(std::unexpect, leaseError(lease.error()));
    return *lease;
}

MinimumOSMetadata minimumOSMetadata(const MinimumOSRequirementEvidence& evidence) {
    MinimumOSMetadata metadata;
    switch (evidence.kind) {
        case MinimumOSRequirementEvidence::Kind::parsed:
            metadata.kind = MinimumOSMetadata::Kind::valid;
            metadata.major = evidence.major;
            metadata.minor = evidence.minor;
            metadata.patch = evidence.patch;
            metadata.rawValue = evidence.sourceValue;
            break;
        case MinimumOSRequirementEvidence::Kind::malformed:
            metadata.kind = MinimumOSMetadata::Kind::malformed;
            metadata.rawValue = evidence.sourceValue;
            break;
        // Leaves the metadata as default-constructed, so its initial kind is what stands for a
        // missing requirement.
        case MinimumOSRequirementEvidence::Kind::absent: break;
    }
    return metadata;
}

// Runs the migration question first and the downgrade question second; both can apply to one
// update. The first failure returns at once, so a refused migration means the downgrade is never
// asked, and consent already given is dropped with the local result.
std::expected<CommitConfirmations, UpdateErrorValue> confirmBeforeCommit(const CommitConfirmationInput& input,
                                                                         std::stop_token stop) {
    const UpdateOperationSubject& subject = input.operation.subject();
    const std::string& latestVersion = subject.updateInfo.latestVersion;
    const std::string& name = subject.installation.name;
    CommitConfirmations confirmations;
    if (input.migration) {
        const AuthenticatedPublisherMigration& migration = *input.migration;
        // The request is made before the checks because it carries the fingerprint of the
        // installed application that is compared below.
        confirmations.migrationRequest = makePublisherMigrationConfirmationRequest(
            input.operation.id(), subject, input.profile, migration, Uuid::random(), input.now());
        // Validates against the replacement's bundle identifier, which a migration may change.
        // Doing this before the question means the user is not asked to approve a bundle that
        // would be rejected anyway.
        if (auto valid = input.installer.validateBundle(input.stagedApplication, migration.replacementBundleIdentifier,
                                                        latestVersion, name, &input.profile, input.validator,
                                                        input.migration);
            !valid) {
            return std::unexpected(executorInstallerError(valid.error()));
        }
        // Last check before the question: if the installed application no longer matches the
        // fingerprint in the request, the user would be approving the replacement of something
        // else.
        if (auto unchanged = TransactionalAppBundleInstaller::fingerprintsMatch(
                std::optional(confirmations.migrationRequest->installedFingerprint),
                PublisherMigrationAuthorizationError::invalidOrExpiredAuthorization);
            !unchanged) {
            return std::unexpected(ClassifiedError(unchanged.error()));
        }
        auto authorization = obtainPublisherMigrationAuthorization(*confirmations.migrationRequest, std::nullopt,
                                                                   input.requestMigration, input.now, stop);
        if (!authorization) return std::unexpected(ClassifiedError(authorization.error()));
        confirmations.migrationAuthorization = *authorization;
    }

    confirmations.downgradeRequest =
        makeDowngradeRecoveryRequest(input.operation.id(), subject, input.profile, Uuid::random(), input.now());
    // An empty request means the update is not a downgrade, so the common case skips both the
    // second validation and the question.
    if (confirmations.downgradeRequest) {
        // Validated again even after a migration, this time against the identifier the caller
        // expects, since the migration branch may not have run and used the replacement's
        // identifier when it did.
        if (auto valid = input.installer.validateBundle(input.stagedApplication, input.expectedIdentifier,
                                                        latestVersion, name, &input.profile, input.validator,
                                                        input.migration);
            !valid) {
            return std::unexpected(executorInstallerError(valid.error()));
        }
        if (auto unchanged = TransactionalAppBundleInstaller::checkDowngradeRecovery(&*confirmations.downgradeRequest);
            !unchanged) {
            return std::unexpected(ClassifiedError(unchanged.error()));
        }
        auto authorization = obtainDowngradeRecoveryAuthorization(*confirmations.downgradeRequest, std::nullopt,
                                                                  input.requestDowngrade, input.now, stop);
        if (!authorization) return std::unexpected(ClassifiedError(authorization.error()));
        // Request and authorisation are kept as a pair, because makeCommitRequest hands both to
        // the installer.
        confirmations.downgradeAuthorization = *authorization;
    }
    return confirmations;
}

// The operation must be the same one as input.operation: the confirmation requests were made with
// that one's id, while the install request takes its id from this parameter. The confirmations
// come by value and are moved out, so a caller done with them can move them in.
TransactionalAppBundleInstaller::InstallRequest makeCommitRequest(AppUpdateOperation& operation,
                                                                  const CommitConfirmationInput& input,
                                                                  CPUArchitecture requiredArchitecture,
                                                                  CommitConfirmations confirmations) {
    const AppInstallation& installation = operation.subject().installation;
    TransactionalAppBundleInstaller::InstallRequest install;
    install.stagedApplicationURL = input.stagedApplication;
    install.targetApplicationURL = installation.installLocation;
    install.appDisplayName = installation.name;
    // The identifier the staged application has to carry; the installed application's own is set
    // separately below, and the two can differ when the publisher migrates.
    install.expectedBundleIdentifier = input.expectedIdentifier;
    install.expectedVersion = operation.subject().updateInfo.latestVersion;
    install.expectedArchitecture = requiredArchitecture;
    install.bundleIdentifier = installation.bundleIdentifier;
    // The profile, the validator and the mutation tracker are passed as plain pointers. The
    // request does not own them, so the input's referents and the operation must outlive its use.
    install.trustProfile = &input.profile;
    install.codeSignatureValidator = &input.validator;
    install.publisherMigration = input.migration;
    install.publisherMigrationRequest = std::move(confirmations.migrationRequest);
    install.publisherMigrationAuthorization = std::move(confirmations.migrationAuthorization);
    install.downgradeRecoveryRequest = std::move(confirmations.downgradeRequest);
    install.downgradeRecoveryAuthorization = std::move(confirmations.downgradeAuthorization);
    install.operationID = operation.id();
    install.mutationTracker = &operation.targetMutation();
    return install;
}

}  // namespace tandrel
