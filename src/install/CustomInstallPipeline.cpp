// The custom executor's install pipeline: staging and the application's checks, unknown-source
// promotion and the user's approval of an unverified download, the two confirmations and the
// transactional commit.

#include "base/CheckMemo.h"
#include "base/Text.h"
#include "install/CustomUpdateExecutor.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "execution/UpdateExecutionError.h"
#include "model/DownloadPlan.h"
#include "operations/AppUpdateOperation.h"
#include "platform/ArtifactContentDigest.h"
#include "trust/ArtifactCompatibilityInspector.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {

namespace {

void reportStage(AppUpdateOperation& operation, std::string_view text, double fraction) {
    operation.setProgress(0.7 + 0.3 * fraction);
    operation.log(text, LogLevel::info);
}

bool isUnknownSourcePlan(const ArtifactExecutionPlan& plan) {
    return plan.identity.source == SourceIdentifier::unknownFallback();
}

UpdateErrorValue trustError(UserDownloadTrustError error) { return ForeignError{userDownloadTrustErrorDescription(error)}; }

std::expected<std::string, UpdateErrorValue> contentDigest(const std::filesystem::path& bundle) {
    auto digest = artifactContentSHA256(bundle);
    if (!digest) return std::unexpected(ForeignError{digest.error().description()});
    return *digest;
}

}  // namespace

// What the approval phase hands on: the profile to install under (with the user's approval as its
// evidence when one was given) and the grant the installer re-checks.
struct CustomUpdateExecutor::Approval {
    ApplicationTrustProfile profile;
    std::optional<UserDownloadTrustGrant> grant;
};

UpdateErrorValue CustomUpdateExecutor::pipelineFailure(const UpdateErrorValue& error,
                                                       const UpdateOperationSubject& operation,
                                                       const ArtifactExecutionPlan& plan, ArtifactType kind) {
    return executorPipelineFailure(error, operation, kind, isUnknownSourcePlan(plan), makeCustomExecutorFailure);
}

std::expected<CustomUpdateExecutor::InstallResult, UpdateErrorValue> CustomUpdateExecutor::installDownloadedArtifact(
    const DownloadedArtifact& downloaded, ArtifactType kind, const Request& request, std::stop_token stop) {
    AppUpdateOperation& operation = *request.operation;
    const UpdateOperationSubject& subject = operation.subject();
    const AppInstallation& installation = subject.installation;
    const ArtifactExecutionPlan& plan = *request.plan;
    const auto& migration = request.publisherMigration;
    const TransactionalAppBundleInstaller& installer = *dependencies_.installer;
    const ReplacementCodeSignatureValidating& validator = *dependencies_.replacementValidator;
    const auto fail = [&](const UpdateErrorValue& error) {
        return std::unexpected(pipelineFailure(error, subject, plan, kind));
    };
    if (kind != ArtifactType::zip && kind != ArtifactType::dmg) {
        return std::unexpected(ClassifiedError(UpdateExecutionError{
            UpdateExecutionError::Kind::unsupportedFormat, "The downloaded artifact is not a verified app, ZIP, or DMG"}));
    }

    // Staging under its lease, which covers the staging alone.
    reportStage(operation, kind == ArtifactType::dmg ? "Mounting DMG read-only..." : "Validating and extracting ZIP...",
                0.0);
    auto stagingLease = acquire(operation, UpdateMutationResourceClass::artifactStaging, stop);
    if (!stagingLease) return std::unexpected(stagingLease.error());
    if (stop.stop_requested() || isCancelled(operation.id())) {
        dependencies_.resourceScheduler->release(*stagingLease);
        return std::unexpected(executorCancellation());
    }
    auto staged = dependencies_.artifactStager->stage(ArtifactStagingRequest{operation.id(), downloaded.fileURL, kind}, stop);
    dependencies_.resourceScheduler->release(*stagingLease);
    if (!staged) return std::unexpected(makeCustomExecutorFailure(staged.error(), subject, kind));
    // The staged root is this operation's private folder: what is checked there once is not
    // checked again from the start under the commit lease.
    const CheckMemo::Scope checks(staged->rootURL);

    // The one application bundle, with the identity the update must carry (the migration's
    // replacement identifier when the publisher changes), its architecture and its macOS.
    if (isCancelled(operation.id())) return fail(executorCancellation());
    reportStage(operation, "Selecting the verified application bundle...", 0.45);
    const std::string expectedIdentifier = migration ? migration->replacementBundleIdentifier : installation.bundleIdentifier;
    auto application = staged->requireApplication(expectedIdentifier);
    if (!application) return std::unexpected(makeCustomExecutorFailure(application.error(), subject, kind));
    const std::filesystem::path& stagedApplication = *application;
    reportStage(operation, "Authenticating staged application...", 0.65);
    if (isCancelled(operation.id())) return fail(executorCancellation());
    if (auto architecture =
            validateArchitecture(stagedApplication, installation.installLocation, operation, kind, architectureInputs());
        !architecture) {
        return fail(architecture.error());
    }
    reportStage(operation, "Verifying system compatibility...", 0.66);
    const CPUArchitecture requiredArchitecture =
        DownloadPlan::make(subject.updateInfo, installation, subject.architectureContext,
                           *dependencies_.architectureOverrides, dependencies_.sliceTools)
            .expectedArch.value_or(subject.architectureContext.preferredArch);
    auto compatible = dependencies_.compatibilityInspector->verify(
        stagedApplication, minimumOSMetadata(plan.minimumOSRequirement), subject, operation.id(), requiredArchitecture,
        kind, [&operation](const std::string& line) { operation.log(line, LogLevel::info); }, stop);
    if (!compatible) {
        if (const auto* failure = std::get_if<UpdateFailure>(&compatible.error())) return fail(*failure);
        return fail(executorCancellation());
    }

    // An unknown-source artifact is installed only once strict publisher authentication promoted it.
    std::optional<UnknownPromotionReceipt> receipt;
    if (isUnknownSourcePlan(plan)) {
        auto promoted = dependencies_.unknownPromotionAuthenticator->authenticate(
            downloaded.fileURL, downloaded.sha256, stagedApplication, plan, *request.trustProfile, operation.id(), now());
        if (!promoted) return fail(unknownCandidateFailure(subject, kind, promoted.error().description()));
        receipt = std::move(*promoted);
        operation.log("Unknown-source candidate promoted after strict publisher authentication.", LogLevel::info);
    }

    // A download that nothing authenticates needs the user's approval of exactly these bytes.
    auto approval = approveDownload(request, downloaded, stagedApplication, stop);
    if (!approval) return fail(approval.error());
    const ApplicationTrustProfile& profile = approval->profile;

    // A publisher migration, then a downgrade, confirmed by the user.
    const CommitConfirmationInput confirmation{installer, validator, operation, profile, stagedApplication,
                                               expectedIdentifier, migration, request.requestPublisherMigrationAuthorization,
                                               request.requestDowngradeRecoveryAuthorization, [this] { return now(); }};
    auto confirmations = confirmBeforeCommit(confirmation, stop);
    if (!confirmations) return fail(confirmations.error());

    // The commit under its lease, released whatever the installer answers. The user's approval is
    // checked once more right before the installed application is touched. The installer's checks
    // of the staged bundle that need the whole bundle or a tool are made first, without the lease.
    auto install = makeCommitRequest(operation, confirmation, requiredArchitecture, std::move(*confirmations));
    install.plannedVersion = request.plan->expectedVersion;
    install.plannedBuild = request.plan->expectedBuild;
    install.beforeMutation = [this, grant = approval->grant]() -> std::expected<void, AppBundleInstallerError> {
        if (auto valid = revalidateDownloadGrant(grant); !valid) {
            return std::unexpected(AppBundleInstallerError(ReplacementValidationError(valid.error())));
        }
        return {};
    };
    // A bundle unpacked from a ZIP is ours to move; one on an attached image is copied (the copy
    // gets back the write bits the read-only image took away).
    install.stagedApplicationMayMove = kind == ArtifactType::zip;
    installer.precheck(install, stop);
    auto commitLease = acquire(operation, UpdateMutationResourceClass::directAppCommit, stop);
    if (!commitLease) return fail(commitLease.error());
    auto committed = installer.install(install, stop);
    dependencies_.resourceScheduler->release(*commitLease);
    if (!committed) return fail(executorInstallerError(committed.error()));
    reportStage(operation, "Installation complete", 1.0);
    return InstallResult{std::move(receipt)};
}

std::expected<CustomUpdateExecutor::Approval, UpdateErrorValue> CustomUpdateExecutor::approveDownload(
    const Request& request, const DownloadedArtifact& downloaded, const std::filesystem::path& stagedApplication,
    std::stop_token stop) {
    AppUpdateOperation& operation = *request.operation;
    const ArtifactExecutionPlan& plan = *request.plan;
    Approval approval{*request.trustProfile, std::nullopt};
    const ApplicationTrustProfile& profile = approval.profile;

    // Only where the source authenticates nothing and the installed application has no Apple
    // publisher, for a GitHub release or a custom rule with a trusted-source scope.
    using Case = InstalledCodeIdentity::Case;
    const Case identity = profile.installedCodeIdentity.kind;
    if (!profile.sourceEvidence.authentication.empty()) return approval;
    if (identity != Case::adHoc && identity != Case::nonAppleSigned && identity != Case::unsignedCode) return approval;
    const auto scope = UserTrustedSourceScope::make(plan, profile, dependencies_.hosts);
    if (!scope || dependencies_.userSourceTrust.expired() || !plan.artifact.url) return approval;

    auto staged = contentDigest(stagedApplication);
    if (!staged) return std::unexpected(staged.error());
    auto installed = contentDigest(operation.installation().installLocation);
    if (!installed) return std::unexpected(installed.error());
    const UserDownloadTrustRequest trust{Uuid::random(),
                                         operation.id(),
                                         profile.candidateFingerprint,
                                         *scope,
                                         operation.installation().name,
                                         operation.subject().updateInfo.latestVersion,
                                         *plan.artifact.url,
                                         downloaded.sha256,
                                         *staged,
                                         *installed};
    operation.log("Publisher identity is unverified; checking user source permission.", LogLevel::info);
    auto grant = UserSourceTrustStore::authorize(dependencies_.userSourceTrust, trust,
                                                 operation.permitsUserSourceTrustPrompt, stop);
    if (!grant) {
        if (grant.error().cancelled()) return std::unexpected(executorCancellation());
        return std::unexpected(trustError(*grant.error().error));
    }

    // The bytes and the approval once more, after the user answered: a cancel while the prompt
    // was open ends the run as a cancellation.
    if (stop.stop_requested() || isCancelled(operation.id())) return std::unexpected(executorCancellation());
    auto archive = UserDownloadTrustRequest::fileSHA256(downloaded.fileURL);
    if (!archive) return std::unexpected(ForeignError{archive.error().description()});
    if (*archive != trust.archiveSHA256) return std::unexpected(trustError(UserDownloadTrustError::bytesChanged));
    auto stagedAgain = contentDigest(stagedApplication);
    if (!stagedAgain) return std::unexpected(stagedAgain.error());
    if (*stagedAgain != trust.stagedSHA256) return std::unexpected(trustError(UserDownloadTrustError::bytesChanged));
    if (auto valid = UserSourceTrustStore::checkGrant(dependencies_.userSourceTrust, *grant); !valid) {
        return std::unexpected(trustError(valid.error()));
    }
    auto approved = UserSourceTrustStore::verifyGrantedDigests(profile, trust);
    if (!approved) return std::unexpected(trustError(approved.error()));
    approval.profile = std::move(*approved);
    approval.grant = std::move(*grant);
    operation.log("User permission accepted for this exact download. Publisher remains unverified.", LogLevel::info);
    return approval;
}

}  // namespace tandrel
