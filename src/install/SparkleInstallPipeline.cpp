// The Sparkle executor's install pipeline: staging, the embedded package or the application
// bundle's checks, the two confirmations and the transactional commit.

#include "base/CheckMemo.h"
#include "base/Text.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "execution/UpdateExecutionError.h"
#include "install/VerifiedPackageExecutor.h"
#include "model/DownloadPlan.h"
#include "operations/AppUpdateOperation.h"
#include "trust/ArtifactCompatibilityInspector.h"

namespace tandrel {

namespace {

void reportStage(AppUpdateOperation& operation, std::string_view text, double fraction) {
    operation.setProgress(0.8 + 0.2 * fraction);
    operation.log(text, LogLevel::info);
}

}  // namespace

UpdateErrorValue SparkleUpdateExecutor::pipelineFailure(const UpdateErrorValue& error,
                                                        const UpdateOperationSubject& operation, ArtifactType kind) {
    return executorPipelineFailure(error, operation, kind, false, makeExecutorFailure);
}

std::expected<std::optional<SparklePreparedPackage>, UpdateErrorValue> SparkleUpdateExecutor::installDownloadedArtifact(
    const DownloadedArtifact& downloaded, ArtifactType kind, const Request& request, std::stop_token stop) {
    AppUpdateOperation& operation = *request.operation;
    const UpdateOperationSubject& subject = operation.subject();
    const AppInstallation& installation = subject.installation;
    const ApplicationTrustProfile& profile = *request.trustProfile;
    const auto& migration = request.publisherMigration;
    const TransactionalAppBundleInstaller& installer = *dependencies_.installer;
    const ReplacementCodeSignatureValidating& validator = *dependencies_.replacementValidator;
    const auto fail = [&](const UpdateErrorValue& error) {
        return std::unexpected(pipelineFailure(error, subject, kind));
    };

    // Staging under its lease; only a ZIP or a disk image is staged.
    if (kind != ArtifactType::zip && kind != ArtifactType::dmg) {
        return std::unexpected(ClassifiedError(UpdateExecutionError{
            UpdateExecutionError::Kind::unsupportedFormat,
            "Sparkle selected an unsupported " + std::string(rawValue(kind)) + " container"}));
    }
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
    if (!staged) return std::unexpected(makeExecutorFailure(staged.error(), subject, kind));
    // The staged root is this operation's private folder: what is checked there once is not
    // checked again from the start under the commit lease.
    const CheckMemo::Scope checks(staged->rootURL);

    // An installer package inside is prepared for verified package installation.
    if (isCancelled(operation.id())) return fail(executorCancellation());
    if (!staged->findPayloads().packages.empty()) {
        if (!permitsEmbeddedPackage(request.plan->packageVerificationAuthorization, profile)) {
            return fail(ClassifiedError(UnverifiedPackageExecutionError{"embedded package"}));
        }
        auto package = staged->requirePackage();
        if (!package) return std::unexpected(makeExecutorFailure(package.error(), subject, kind));
        auto measured = VerifiedPackageExecutor::computeFileSHA256(*package);
        if (!measured) return fail(measured.error());
        reportStage(operation, "Sparkle signature verified; inspecting embedded package\u2026", 0.5);
        return SparklePreparedPackage{downloaded, *measured};
    }

    // The application bundle: its identity, architecture and macOS.
    reportStage(operation, "Selecting the verified application bundle...", 0.45);
    // With a migration the replacement carries the migration's identifier, at every check and at
    // the commit; the running application to quit is still the installed one.
    const std::string expectedIdentifier = migration ? migration->replacementBundleIdentifier : installation.bundleIdentifier;
    auto application = staged->requireApplication(expectedIdentifier);
    if (!application) return std::unexpected(makeExecutorFailure(application.error(), subject, kind));
    const std::filesystem::path& stagedApplication = *application;
    reportStage(operation, "Replacing app bundle...", 0.65);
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
        stagedApplication, minimumOSMetadata(request.plan->minimumOSRequirement), subject, operation.id(),
        requiredArchitecture, kind, [&operation](const std::string& line) { operation.log(line, LogLevel::info); }, stop);
    if (!compatible) {
        if (const auto* failure = std::get_if<UpdateFailure>(&compatible.error())) return fail(*failure);
        return fail(executorCancellation());
    }

    // A publisher migration, then a downgrade, confirmed by the user.
    const CommitConfirmationInput confirmation{installer, validator, operation, profile, stagedApplication,
                                               expectedIdentifier, migration, request.requestPublisherMigrationAuthorization,
                                               request.requestDowngradeRecoveryAuthorization, [this] { return now(); }};
    auto confirmations = confirmBeforeCommit(confirmation, stop);
    if (!confirmations) return fail(confirmations.error());

    // The commit under its lease, released whatever the installer answers. The installer's checks
    // of the staged bundle that need the whole bundle or a tool are made first, without the lease.
    auto install = makeCommitRequest(operation, confirmation, requiredArchitecture, std::move(*confirmations));
    install.plannedVersion = request.plan->expectedVersion;
    install.plannedBuild = request.plan->expectedBuild;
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
    return std::optional<SparklePreparedPackage>();
}

}  // namespace tandrel
