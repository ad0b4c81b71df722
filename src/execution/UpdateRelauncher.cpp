/*
 * Opens an updated application, waits, then looks for the same process among the running ones and
 * reports a match through the acknowledge callback. Each exit of the relaunch path leaves one log
 * line, at info only after the callback returned true. The install-only path skips opening and
 * checking and goes straight to that callback.
 */
#include "execution/UpdateRelauncher.h"

#include "base/Clock.h"
#include "operations/AppUpdateOperation.h"
#include "platform/ApplicationOpener.h"
#include "platform/RunningApplications.h"

namespace tandrel {

namespace {

// Shared by two endings of a relaunch: no matching process, and a match that the callback did not
// record.
constexpr std::string_view kNotVerified = "Relaunch could not be verified; the last-known-good backup will be retained.";

// Standardised (dot and dot-dot removed) with its symbolic links resolved.
std::string resolvedPathText(const std::filesystem::path& path) {
    // weakly_canonical accepts a path whose last parts do not exist; if it fails, the fallback
    // tidies the text only and leaves links unresolved.
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : resolved).string();
}

}  // namespace

// The opener, the running-application list and the clock are held by reference and must outlive
// this object. Both functions are called without a test for empty, so they must be set.
UpdateRelauncher::UpdateRelauncher(ApplicationOpening& opener, const RunningApplicationControlling& running,
                                   Clock& clock, std::function<double()> wallClock,
                                   AcknowledgeVerifiedRelaunch acknowledge)
    : opener_(opener),
      running_(running),
      clock_(clock),
      wallClock_(std::move(wallClock)),
      acknowledge_(std::move(acknowledge)) {}

std::filesystem::path UpdateRelauncher::bundleToOpen(const AppUpdateOperation& operation) {
    if (const auto& verified = operation.verifiedInstallLocation()) return *verified;
    return operation.installation().installLocation;
}

void UpdateRelauncher::relaunch(AppUpdateOperation& operation, const std::filesystem::path& bundle,
                                std::stop_token stop) {
    const AppInstallation& installation = operation.installation();
    (void)clock_.sleepFor(kSettleSeconds, stop);  // a cancelled wait goes on at once

    const auto opened = opener_.openApplication(bundle, {});
    if (!opened) {
        operation.log("Could not relaunch " + installation.name + ": " + opened.error(), LogLevel::warning);
        return;
    }
    if (!clock_.sleepFor(kConfirmSeconds, stop)) {
        operation.log("Could not relaunch " + installation.name + ": The relaunch was cancelled.", LogLevel::warning);
        return;
    }

    // The process as it runs now: gone (or never found) counts as terminated.
    std::optional<RunningApplication> current;
    // A process identifier can be reused once its process has ended, so the executable must match
    // too. Without a process from the opener, `current` stays empty and the check below fails.
    if (*opened) {
        for (RunningApplication& application : running_.runningApplications())
            if (application.processIdentifier == (*opened)->processIdentifier &&
                application.executableURL == (*opened)->executableURL)
                current = std::move(application);
    }
    // Both paths are resolved, so a bundle opened through a link still equals its target.
    const bool verified = current && current->bundleIdentifier == installation.bundleIdentifier &&
                          !current->bundleURL.empty() &&
                          resolvedPathText(current->bundleURL) == resolvedPathText(bundle);
    if (!verified) {
        operation.log(std::string(kNotVerified), LogLevel::warning);
        return;
    }
    if (acknowledge_(operation.id(), installation.bundleIdentifier, current->bundleURL, wallClock_())) {
        operation.log("Verified relaunch of " + installation.name +
                          "; the last-known-good backup remains protected for at least seven days.",
                      LogLevel::info);
    } else {
        operation.log(std::string(kNotVerified), LogLevel::warning);
    }
}

void UpdateRelauncher::acknowledgeVerifiedInstall(AppUpdateOperation& operation, const std::filesystem::path& bundle) {
    const AppInstallation& installation = operation.installation();
    // A false result is silent here, unlike in relaunch.
    if (acknowledge_(operation.id(), installation.bundleIdentifier, bundle, wallClock_())) {
        operation.log("Verified the installed update of " + installation.name +
                          "; the last-known-good backup remains protected for at least seven days.",
                      LogLevel::info);
    }
}

}  // namespace tandrel
