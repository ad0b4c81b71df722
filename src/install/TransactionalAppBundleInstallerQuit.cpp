/*
 * Gets the target application out of the way before its bundle is replaced. The commit calls this
 * after saving commitReady and before the first rename, so an error here ends the install as
 * cancelled with the installed bundle untouched. Consent comes first, then the quit request, then
 * a re-check that decides the outcome.
 */
#include <algorithm>

#include "base/Clock.h"
#include "install/QuitPrompting.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "platform/RunningApplications.h"

namespace tandrel {

// Takes a fresh list on each call, so the check after the wait can see that the application has
// gone.
bool TransactionalAppBundleInstaller::isRunning(const std::string& bundleIdentifier) const {
    const auto applications = dependencies_.runningApplications->runningApplications();
    return std::ranges::any_of(applications, [&](const RunningApplication& application) {
        return application.bundleIdentifier == bundleIdentifier;
    });
}

// False means either that no instance matched or that the request was not delivered; the caller
// then skips the wait.
bool TransactionalAppBundleInstaller::terminateRunningApplication(const std::string& bundleIdentifier) const {
    // Only the first instance is asked, even when several run.
    for (const RunningApplication& application : dependencies_.runningApplications->runningApplications()) {
        if (application.bundleIdentifier == bundleIdentifier) {
            return dependencies_.runningApplications->terminate(application);
        }
    }
    return false;
}

std::expected<void, TransactionalInstallError> TransactionalAppBundleInstaller::prepareTargetProcessesForMutation(
    const std::optional<std::string>& bundleIdentifier, const std::filesystem::path& targetAppURL,
    const std::string& appDisplayName, std::stop_token stop) const {
    // Without an identifier the quit step is skipped, but processes inside the bundle are still
    // stopped below.
    if (bundleIdentifier && *bundleIdentifier != dependencies_.ownBundleIdentifier && isRunning(*bundleIdentifier)) {
        // With no callback set, the user is asked.
        const bool force = dependencies_.forceCloseRunningApps && dependencies_.forceCloseRunningApps();
        if (!force && !dependencies_.quitPrompt->askToQuit(appDisplayName)) {
            return std::unexpected(TransactionalInstallError{"Update cancelled: " + appDisplayName + " is still running."});
        }
        if (terminateRunningApplication(*bundleIdentifier)) {
            // A cancelled wait goes straight on to the re-check.
            (void)dependencies_.clock->sleepFor(kQuitWaitSeconds, stop);
        }
        // One re-check, no polling.
        if (isRunning(*bundleIdentifier)) {
            return std::unexpected(TransactionalInstallError{"Cannot replace " + appDisplayName +
                                                             ": app is still running. Please quit it manually."});
        }
    }
    // Reached only once the re-check has passed, so a declined prompt leaves these processes
    // running.
    if (dependencies_.processControl.listProcessIdentifiers) {
        stopAppOwnedProcesses(targetAppURL, dependencies_.processControl, std::move(stop));
    }
    return {};
}

}  // namespace tandrel
