/*
 * Takes an installer package from download to a checked installation and returns a receipt only
 * after looking at the application it left behind. execute() fetches the package, out of a disk
 * image if need be, and passes it to installAuthenticatedPackage(), which callers that already
 * hold a package can enter directly. That method inspects and authenticates before it asks for the
 * exclusive lease under which installUnderLease() quits the application, installs and verifies.
 * Two flags under one mutex settle whether a cancel or the system installer came first; no method
 * here clears cancelled_, so a cancelled executor stays cancelled.
 */
#include "install/VerifiedPackageExecutor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <vector>

#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "install/UpdateExecutorChecks.h"

namespace tandrel {

namespace {

using ErrorKind = PackageAuthenticationError::Kind;

// A bare ErrorKind converts to PackageAuthenticationError, so callers pass the full error only
// when it carries details such as expected and found values.
std::unexpected<UpdateErrorValue> refused(PackageAuthenticationError error) {
    return std::unexpected(UpdateErrorValue(ClassifiedError(std::move(error))));
}

// Keeps only the description of the error, so the caller can show it but no longer tell its
// original type.
template <class E>
std::unexpected<UpdateErrorValue> foreign(const E& error) {
    return std::unexpected(UpdateErrorValue(ForeignError{error.description()}));
}

// The reporter is optional throughout this class, so a run without one only loses its progress
// messages.
void report(UpdateProgressReporter* reporter, double fraction, const std::string& text) {
    if (reporter != nullptr) reporter->reportProgress(fraction, text);
}

}  // namespace

// The required collaborators are checked once here, and the methods below use them without null
// tests of their own. The clock function `now` is the exception: it is optional and falls back to
// the system time.
VerifiedPackageExecutor::VerifiedPackageExecutor(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    requireDependency(dependencies_.downloader, "VerifiedPackageExecutor", "downloader");
    requireDependency(dependencies_.artifactStager, "VerifiedPackageExecutor", "artifactStager");
    requireDependency(dependencies_.inspector, "VerifiedPackageExecutor", "inspector");
    requireDependency(dependencies_.installer, "VerifiedPackageExecutor", "installer");
    requireDependency(dependencies_.processRunner.get(), "VerifiedPackageExecutor", "processRunner");
    requireDependency(dependencies_.scheduler, "VerifiedPackageExecutor", "scheduler");
    requireDependency(dependencies_.applicationController, "VerifiedPackageExecutor", "applicationController");
    requireDependency(dependencies_.installedExecutablePublisherInspector, "VerifiedPackageExecutor", "installedExecutablePublisherInspector");
    requireDependency(dependencies_.clock, "VerifiedPackageExecutor", "clock");
    if (!dependencies_.now) dependencies_.now = [] { return nowSince1970(); };
}

// O_NOFOLLOW makes a symbolic link at the last path component fail to open, and fstat() looks at
// the opened file, not at the path again. A missing file, a folder and an empty file all end as
// packageRelationshipMismatch; an error while reading keeps the system's message instead.
std::expected<DownloadedArtifact, UpdateErrorValue> VerifiedPackageExecutor::computeFileSHA256(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1)
        return refused(ErrorKind::packageRelationshipMismatch);
    // The bytes of the file just checked, through its descriptor: never whatever the path names by now.
    Sha256Hasher hasher;
    // Reading 1 MiB at a time keeps memory use the same for a small and a very large package.
    std::vector<std::uint8_t> buffer(1024 * 1024);
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal may interrupt read() before it delivers a byte; that is no failure of the file,
        // so the same read is tried again.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0)
            return std::unexpected(UpdateErrorValue(ForeignError{file.string() + ": " + std::generic_category().message(errno)}));
        // Zero means the end of the file, the only way to reach the digest below.
        if (count == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
    }
    return DownloadedArtifact{file, static_cast<std::int64_t>(status.st_size), toHex(hasher.finish())};
}

// Works out which profile applies, downloads under a download lease, and finds the package inside
// a disk image before handing over. A plan without a URL or without an authorisation is refused
// before anything is fetched.
std::expected<PackageInstallationReceipt, UpdateErrorValue> VerifiedPackageExecutor::execute(const ArtifactExecutionPlan& plan,
                                                                                             const ApplicationTrustProfile& trustProfile,
                                                                                             const VerifiedPackageOperation& operation,
                                                                                             UpdateProgressReporter* reporter,
                                                                                             std::stop_token stop) {
    if (!plan.artifact.url || !plan.packageVerificationAuthorization) return refused(ErrorKind::profileUnavailable);
    std::optional<PackageVerificationProfile> profile;
    // A registered authorisation must name a profile the registry knows. Other kinds go on only
    // for Homebrew, because this path collects no source integrity evidence and
    // installAuthenticatedPackage() would refuse other sources after a wasted download.
    if (plan.packageVerificationAuthorization->kind == PackageVerificationAuthorization::Kind::registeredProfile) {
        const PackageVerificationProfile* found = dependencies_.registry.profile(plan.packageVerificationAuthorization->identifier);
        if (found == nullptr) return refused(ErrorKind::profileUnavailable);
        profile = *found;
    } else if (plan.identity.source != SourceIdentifier::homebrew()) {
        return refused(ErrorKind::profileUnavailable);
    }
    report(reporter, 0.05, "Preparing verified installer…");

    // This is a lease of the download class; the exclusive one for changing the system is
    // requested only after the package has been authenticated.
    auto lease = dependencies_.scheduler->acquire(
        UpdateResourceRequest{operation.id, operation.installLocation, UpdateMutationResourceClass::artifactDownload}, stop);
    if (!lease) return foreign(lease.error());
    ArtifactDownloadRequest request;
    request.operationID = operation.id;
    request.url = plan.artifact.url->absoluteString();
    request.redirectPolicy = ArtifactRedirectPolicy::forPlan(plan);
    request.expectedByteCount = plan.artifact.expectedByteCount;
    // Brought to lower case so that the spelling of the plan's hex digits does not matter. Without
    // a digest in the plan the field stays unset.
    if (plan.artifact.expectedSHA256) request.expectedSHA256 = toLower(*plan.artifact.expectedSHA256);
    request.preferredFilenameExtension = plan.artifact.kind == ArtifactType::dmg ? "dmg" : "pkg";
    auto downloaded = dependencies_.downloader->download(
        request,
        [reporter](std::int64_t received, std::optional<std::int64_t> total) {
            // The download covers progress 0.05 to 0.50: 30 of 60 MB gives 0.05 + 0.45 * 0.5 =
            // 0.275. With an unknown or zero total it stays at 0.05, and more bytes than announced
            // are capped at 0.50.
            const double share = total && *total >= 1 ? std::min(static_cast<double>(received) / static_cast<double>(*total), 1.0) : 0;
            report(reporter, 0.05 + 0.45 * share, "Downloading verified installer…");
        },
        stop);
    // Released before the result is examined, so a failed download gives the lease back as well.
    dependencies_.scheduler->release(*lease);
    if (!downloaded) return std::unexpected(UpdateErrorValue(ClassifiedError(downloaded.error())));

    DownloadedArtifact packageArtifact = *downloaded;
    // For a plain package, source and package are the same artifact. For a disk image the package
    // inside gets its own size and digest, while the image stays the source artifact, so the
    // inspector receives both and can relate them.
    if (plan.artifact.kind == ArtifactType::dmg) {
        report(reporter, 0.5, "Opening verified disk image read-only…");
        auto staged = dependencies_.artifactStager->stage(ArtifactStagingRequest{operation.id, downloaded->fileURL, ArtifactType::dmg}, stop);
        if (!staged) return foreign(staged.error());
        auto package = staged->requirePackage();
        if (!package) return foreign(package.error());
        auto computed = computeFileSHA256(*package);
        if (!computed) return std::unexpected(computed.error());
        packageArtifact = *computed;
    }
    // The empty set says that no integrity mechanism has vouched for the source, which a plan
    // without a profile may only say when it comes from Homebrew.
    return installAuthenticatedPackage(plan, trustProfile, operation, *downloaded, packageArtifact, {}, profile, reporter, stop);
}

// Checks the authorisation again because callers can come here without passing through execute().
// Only a package that passes inspection and authentication gets as far as the exclusive lease.
std::expected<PackageInstallationReceipt, UpdateErrorValue> VerifiedPackageExecutor::installAuthenticatedPackage(
    const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile, const VerifiedPackageOperation& operation,
    const DownloadedArtifact& sourceArtifact, const DownloadedArtifact& packageArtifact,
    const std::set<PackageSourceIntegrityMechanism>& sourceIntegrity, const std::optional<PackageVerificationProfile>& profile,
    UpdateProgressReporter* reporter, std::stop_token stop) {
    const auto& authorization = plan.packageVerificationAuthorization;
    if (!authorization) return refused(ErrorKind::profileUnavailable);
    // Two combinations are allowed: a registered authorisation with the profile of the same
    // identifier, or another kind with no profile and either a Homebrew source or the Ed25519
    // mechanism. A profile passed along with an unregistered authorisation is refused too.
    if (authorization->kind == PackageVerificationAuthorization::Kind::registeredProfile) {
        if (!profile || profile->identifier != authorization->identifier) return refused(ErrorKind::profileUnavailable);
    } else if (profile || (plan.identity.source != SourceIdentifier::homebrew() &&
                           !sourceIntegrity.contains(PackageSourceIntegrityMechanism::sparkleEd25519))) {
        return refused(ErrorKind::sourceIntegrityMissing);
    }

    report(reporter, 0.52, "Verifying installer and payload…");
    auto inspection = dependencies_.inspector->inspect(packageArtifact.fileURL, packageArtifact, sourceArtifact, plan, profile,
                                                       sourceIntegrity, dependencies_.architectureContext, operation.id, stop);
    if (!inspection) return std::unexpected(inspection.error());
    // Captured after the inspection, so authentication judges the application as it is on disk now
    // and not as it was when the plan was made.
    const auto current = InstalledAppFingerprint::capture(operation.installLocation);
    if (!current) return refused(ErrorKind::installedStateChanged);

    std::expected<AuthenticatedPackage, PackageAuthenticationError> package;
    // With a profile, its rules decide. Without one the package is bound to its source, and only
    // that path takes the publisher found on the installed executable into account.
    if (profile) {
        package = authenticatePackageInspection(operation.id, plan, trustProfile, *profile, *inspection, *current, dependencies_.now());
    } else {
        // When the installed bundle's seal no longer validates, its executable's own signature may
        // still show the same publisher.
        std::optional<std::string> executableTeam;
        const InstalledCodeIdentity& identity = trustProfile.installedCodeIdentity;
        if (identity.kind == InstalledCodeIdentity::Case::invalid) {
            executableTeam = dependencies_.installedExecutablePublisherInspector->inspect(operation.installLocation);
            const std::string metadataTeam = identity.teamIdentifier.value_or("missing");
            // Finding a team does not accept the package: the value is passed to
            // authenticateSourceBoundPackage() below. When none is found the error is logged, and
            // the run still goes on to that call with an empty value.
            if (executableTeam) {
                writeLog("Installed resource seal is invalid, but executable publisher continuity was verified | status=" +
                             std::to_string(identity.status) + " metadataTeam=" + metadataTeam + " executableTeam=" + *executableTeam,
                         UpdateLogLevel::warning, "VerifiedPackageExecutor");
                const std::string_view accepted =
                    "Installed resource seal drift accepted for replacement preflight | executablePublisher=verified";
                // The reporter is used only when the operation has no log of its own, so the
                // message is not written twice.
                if (operation.log) operation.log(accepted, LogLevel::info);
                else if (reporter != nullptr) reporter->log(accepted, LogLevel::info);
            } else {
                writeLog("Installed executable publisher continuity could not be verified | status=" + std::to_string(identity.status) +
                             " metadataTeam=" + metadataTeam,
                         UpdateLogLevel::error, "VerifiedPackageExecutor");
            }
        }
        package = authenticateSourceBoundPackage(operation.id, plan, trustProfile, *inspection, *current, executableTeam, dependencies_.now());
    }
    if (!package) return refused(package.error());

    // Requested this late so that a package that fails authentication never holds up other changes
    // to the system.
    auto lease = dependencies_.scheduler->acquire(
        UpdateResourceRequest{operation.id, operation.installLocation, UpdateMutationResourceClass::systemMutationExclusive}, stop);
    if (!lease) return foreign(lease.error());
    auto receipt = installUnderLease(plan, operation, packageArtifact, *package, profile, reporter, stop);
    // Given back whether the installation succeeded or not; installUnderLease() relies on this and
    // does not release the lease itself.
    dependencies_.scheduler->release(*lease);
    // A failed run leaves the progress at the last step it reached instead of jumping to the end.
    if (receipt) report(reporter, 1.0, "Verified package update complete");
    return receipt;
}

// The caller must hold the exclusive lease. Up to beginSystemMutation() a refusal means the
// installer was not started, although the application may already have been closed. After it, an
// error describes the state that was found; nothing here rolls an installation back.
std::expected<PackageInstallationReceipt, UpdateErrorValue> VerifiedPackageExecutor::installUnderLease(
    const ArtifactExecutionPlan& plan, const VerifiedPackageOperation& operation, const DownloadedArtifact& packageArtifact,
    const AuthenticatedPackage& package, const std::optional<PackageVerificationProfile>& profile, UpdateProgressReporter* reporter,
    std::stop_token stop) {
    // Waiting for the lease can take a while, and the application may have changed since
    // authentication. Only the exact fingerprint the plan was made for may be replaced.
    const auto again = InstalledAppFingerprint::capture(operation.installLocation);
    if (!again || *again != plan.identity.installedFingerprint) return refused(ErrorKind::installedStateChanged);

    report(reporter, 0.65, "Closing the application before installation…");
    if (!dependencies_.applicationController->terminateApplication(plan.expectedBundleIdentifier))
        return refused(ErrorKind::targetApplicationCouldNotTerminateBeforeInstallation);

    // The last point at which a cancel counts. From here to endSystemMutation()
    // cancelUnlessInstalling() answers false, and the stop token is not consulted again in this
    // method.
    if (!beginSystemMutation(stop)) return std::unexpected(executorCancellation());
    report(reporter, 0.7, "Installing with the system installer. This step cannot be interrupted safely…");
    // Set before the installer is called, so an installation that fails halfway still counts as a
    // change to the target.
    if (operation.mutationTracker != nullptr) operation.mutationTracker->setState(true);
    auto installed = dependencies_.installer->install(package, packageArtifact);
    // Called before the result is checked; otherwise a failed installation would leave the
    // executor refusing every later cancel.
    endSystemMutation();
    if (!installed) return std::unexpected(installed.error());

    // A package can start the application as part of its installation, so it is asked to quit once
    // more before the installed bundle is examined.
    if (!dependencies_.applicationController->terminateApplication(plan.expectedBundleIdentifier))
        return refused(ErrorKind::targetApplicationCouldNotTerminateAfterInstallation);
    report(reporter, 0.9, "Verifying installation result…");
    // relative_path() drops the leading slash, because joining an absolute path would discard the
    // volume: /Applications/Example.app on /Volumes/Test becomes
    // /Volumes/Test/Applications/Example.app. A package that names no target path is checked at
    // the operation's own location.
    const std::filesystem::path bundle =
        package.targetApplicationInstallationPath
            ? dependencies_.installationVolume / std::filesystem::path(*package.targetApplicationInstallationPath).relative_path()
            : operation.installLocation;
    const auto after = waitForInstalledApplication(bundle, package.targetVersion, package.targetBuild);
    const bool registered = plan.packageVerificationAuthorization->kind == PackageVerificationAuthorization::Kind::registeredProfile;
    // A registered profile asks only for the receipts it requires, other authorisations for every
    // identifier in the package.
    const auto observed = observedReceiptIdentifiers(registered ? package.requiredReceiptIdentifiers : package.packageIdentifiers, operation.id);

    // Without a profile all judgement of the result is left to this function, which also receives
    // an empty `after` when no application was found. The checks further down need a profile to
    // compare with.
    if (!profile) {
        auto receipt = verifySourceBoundPackageInstallation(package, plan, 0, after, observed, dependencies_.now());
        if (!receipt) return refused(receipt.error());
        return *receipt;
    }
    // Makes sure the authenticated package belongs to this plan and this profile before the
    // installed state is measured against them.
    if (package.candidateFingerprint != plan.identity.candidateFingerprint || package.artifactIdentifier != plan.artifact.identifier ||
        package.profileIdentifier != profile->identifier)
        return refused(ErrorKind::planMismatch);
    if (!after) return refused(ErrorKind::installedApplicationMissing);
    const std::string& expectedIdentifier = profile->postcondition.targetBundleIdentifier;
    if (after->bundleIdentifier != expectedIdentifier)
        return refused(PackageAuthenticationError::mismatch(ErrorKind::installedBundleIdentifierMismatch, expectedIdentifier, after->bundleIdentifier));
    // Compares parsed components and not text, so spaces around the installed version do not cause
    // a mismatch.
    if (VersionComparator::parseComponents(trimWhitespace(after->version)).components != plan.expectedVersion.components)
        return refused(PackageAuthenticationError::mismatch(ErrorKind::installedVersionMismatch, plan.expectedVersion.sourceValue, after->version));
    // The build is checked only when the plan expects one, as trimmed text. An installed
    // application without a build then fails and is reported as "missing".
    if (const auto expectedBuild = trimmedNonEmpty(plan.expectedBuild)) {
        const auto installedBuild = trimmedNonEmpty(after->build);
        if (installedBuild != expectedBuild)
            return refused(PackageAuthenticationError::mismatch(ErrorKind::installedBuildMismatch, *expectedBuild, installedBuild.value_or("missing")));
    }
    // The digest must differ from the one before the installation; otherwise the installer
    // reported success without changing the application, even if version and build already
    // matched.
    if (after->canonicalDigest() == plan.identity.installedFingerprint.canonicalDigest()) return refused(ErrorKind::installedStateUnchanged);
    for (const std::string& required : profile->postcondition.requiredReceiptIdentifiers)
        if (!observed.contains(required)) return refused(PackageAuthenticationError::requiredReceiptMissing(required));

    return packageInstallationReceipt(package, plan.identity.installedFingerprint, *after, observed, dependencies_.now());
}

// Only sets a flag, which beginSystemMutation() reads later; it does not interrupt a download or
// an inspection itself. The answer false tells the caller to leave the operation's resources
// alone, because the system installer is using them.
bool VerifiedPackageExecutor::cancelUnlessInstalling() {
    std::lock_guard lock(mutationMutex_);
    if (systemMutationInProgress_) return false;
    cancelled_ = true;
    return true;
}

// Testing for a cancel and marking the start happen under one lock. A cancel therefore comes
// either before, and the installer never starts, or after, and is told false; with separate locks
// both sides could believe they had won.
bool VerifiedPackageExecutor::beginSystemMutation(std::stop_token stop) {
    std::lock_guard lock(mutationMutex_);
    if (cancelled_ || stop.stop_requested()) return false;
    systemMutationInProgress_ = true;
    return true;
}

// Must follow every successful beginSystemMutation(), whatever the installer returned.
void VerifiedPackageExecutor::endSystemMutation() {
    std::lock_guard lock(mutationMutex_);
    systemMutationInProgress_ = false;
}

// The new bundle may not be complete the moment the installer returns, so it is captured up to 20
// times with a pause after each try but the last, 19 pauses at most. If no try matches, the last
// capture is returned anyway, so the caller can name the version it found; the result is empty
// only when that last capture failed.
std::optional<InstalledAppFingerprint> VerifiedPackageExecutor::waitForInstalledApplication(const std::filesystem::path& bundle,
                                                                                          const std::string& version,
                                                                                          const std::optional<std::string>& build) const {
    std::optional<InstalledAppFingerprint> captured;
    for (int attempt = 1; attempt <= 20; ++attempt) {
        captured = InstalledAppFingerprint::capture(bundle);
        // Two absent builds count as equal, so an application without a build number can match on
        // the first try.
        if (captured && sameVersionComponents(captured->version, version) && trimmedNonEmpty(captured->build) == trimmedNonEmpty(build)) return captured;
        if (attempt < 20) dependencies_.clock->sleepFor(1);
    }
    return captured;
}

// Runs pkgutil once for each identifier and keeps those for which it exits with 0. A query that
// times out, cannot start or exits with another code counts as a receipt that was not seen; it
// does not end the run here, and the caller decides what a missing one means.
std::set<std::string> VerifiedPackageExecutor::observedReceiptIdentifiers(const std::set<std::string>& identifiers,
                                                                          const Uuid& operationID) const {
    std::set<std::string> observed;
    for (const std::string& identifier : identifiers) {  // a std::set: ascending
        ProcessExecutionRequest request;
        request.operationID = operationID;
        request.executableURL = dependencies_.pkgutil;
        request.arguments = {"--pkg-info-plist", identifier};
        request.environment = {{"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
        request.timeout = 30;
        request.terminationGracePeriod = 2;
        request.maximumOutputByteCountPerStream = 262144;
        // The system has already been changed by now, so a late cancel must not cut the query
        // short and make an installed receipt look missing.
        request.honorsTaskCancellation = false;
        auto result = dependencies_.processRunner->run(request);
        if (result && result->terminationReason == ProcessTerminationReason::exited && result->exitCode == 0) observed.insert(identifier);
    }
    return observed;
}

}  // namespace tandrel
