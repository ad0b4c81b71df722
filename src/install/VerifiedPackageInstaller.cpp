/*
 * Hands an authenticated package to the helper client and turns the client's answer into the
 * program's update errors; separately, closes the running instances of an application, by request
 * first and by force if that is not enough. The two parts share no state, and each blocks its
 * calling thread until its outcome is known.
 */
#include "install/VerifiedPackageInstaller.h"

#include "helper/WardkeepRepairRequiredError.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

std::expected<void, UpdateErrorValue> SemanticPrivilegedPackageInstaller::install(const AuthenticatedPackage& package,
                                                                                 const DownloadedArtifact& packageFile) {
    // Digest, size and team come from the authentication result and only the path from
    // packageFile, so the file now at that path is held to the values that were authenticated.
    auto done = client_(packageFile.fileURL, package.artifactSHA256, package.artifactByteCount, package.installerTeamIdentifier,
                        kTimeoutSeconds);
    if (done) return {};
    const WardkeepClientError& error = done.error();
    if (error.kind == WardkeepClientError::Kind::commandFailed) {
        if (error.status == kVerifiedPackageAuthenticationRejectedStatus)
            return std::unexpected(UpdateErrorValue(ClassifiedError(PackageAuthenticationError(PackageAuthenticationError::Kind::helperRevalidationFailed))));
        return std::unexpected(UpdateErrorValue(ClassifiedError(PackageAuthenticationError::installerFailed(error.status))));
    }
    return std::unexpected(UpdateErrorValue(ClassifiedError(WardkeepRepairRequiredError{false})));
}

std::vector<RunningApplication> WorkspaceVerifiedPackageApplicationController::runningApplications(const std::string& bundleIdentifier) const {
    std::vector<RunningApplication> out;
    for (RunningApplication& application : applications_.runningApplications())
        if (application.bundleIdentifier == bundleIdentifier) out.push_back(std::move(application));
    return out;
}

// Looks once before sleeping, so an application that is not running costs no wait; after that, 19
// sleeps of 0.25 s add up to at most 4.75 s per call.
bool WorkspaceVerifiedPackageApplicationController::waitForTermination(const std::string& bundleIdentifier) {
    if (runningApplications(bundleIdentifier).empty()) return true;
    for (int count = 1; count <= 19; ++count) {
        clock_.sleepFor(0.25);  // a stopped sleep only shortens the wait
        if (runningApplications(bundleIdentifier).empty()) return true;
    }
    return runningApplications(bundleIdentifier).empty();
}

bool WorkspaceVerifiedPackageApplicationController::terminateApplication(const std::string& bundleIdentifier) {
    const auto running = runningApplications(bundleIdentifier);
    if (running.empty()) return true;
    for (const RunningApplication& application : running) applications_.terminate(application);
    if (waitForTermination(bundleIdentifier)) return true;
    // The list is read again because instances may have quit during the wait. The result then
    // comes from a second wait, not from the forced quit itself.
    for (const RunningApplication& application : runningApplications(bundleIdentifier)) applications_.forceTerminate(application);
    return waitForTermination(bundleIdentifier);
}

}  // namespace tandrel
