// Confirming a finished store download on disk: waiting for the system installer, force-quitting
// the processes that block it, and a last `mas install`, before the installation is reported
// unconfirmed. Every wait checks the installed version every two seconds and stops as soon as the
// run has ended for another reason (a cancellation), so nothing is quit or run after that.
#include "base/Log.h"
#include "install/AppStoreUpdateExecutor.h"
#include "install/QuitPrompting.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "operations/AppUpdateOperation.h"
#include "platform/RunningApplications.h"

namespace tandrel {

namespace {

void logLine(const std::string& message, UpdateLogLevel level = UpdateLogLevel::debug) {
    writeLog(message, level, AppStoreUpdateExecutor::kLogCategory);
}

}  // namespace

// A readable version that differs from the one before is enough, even if it is not the expected
// one: with 5.0 before and 5.2 expected, finding 5.1 confirms the installation. An unreadable
// bundle confirms nothing, so the waits go on while it is being replaced.
bool AppStoreUpdateExecutor::confirmedNow(const Confirmation& confirmation) const {
    const auto version = installedVersion(confirmation.application);
    return version && (*version == confirmation.expectedVersion || *version != confirmation.previousVersion);
}

// Ends the run with success. An empty line skips the log entry, and `cleanupNow` comes last
// because it completes the run and clears its state.
void AppStoreUpdateExecutor::succeed(const Confirmation& confirmation, const std::string& line) {
    if (!line.empty()) logLine(line);
    confirmation.operation->setProgress(1.0);
    confirmation.operation->log("Update completed!", LogLevel::info);
    cleanupNow(std::nullopt);
}

// Waits for the version to change after a successful download. If it does not change in time,
// `forceQuitAndAwaitInstaller` and then `masLastResort` take over and settle the run.
void AppStoreUpdateExecutor::verifyInstallation(const Confirmation& confirmation) {
    AppUpdateOperation& operation = *confirmation.operation;
    logLine("changedWithRemoval: success — verifying installation (timeout: " +
            std::to_string(confirmation.installerTimeout) + "s)");
    operation.setProgress(0.95);
    operation.log("Download completed. Verifying installation…", LogLevel::info);
    // The limit counts two-second checks: a timeout of 120 seconds gives 60 of them.
    const std::int64_t limit = waitLimit(confirmation.installerTimeout);
    bool reportedUnreadable = false;
    for (std::int64_t n = 1;; ++n) {
        pause(kPauseSeconds);
        // The pause also runs tasks posted to this thread, a cancellation among them, so the run
        // may be over by now.
        if (runEnded()) return;
        const auto version = installedVersion(confirmation.application);
        if (confirmedNow(confirmation)) {
            succeed(confirmation, "Installation verified: " + confirmation.previousVersion + " → " + *version);
            return;
        }
        if (version) {
            // Fifteen checks make 30 seconds: n = 15 reports 30s, n = 30 reports 60s.
            if (n % 15 == 0)
                operation.log("Waiting for system installer… (" + std::to_string(2 * n) + "s)", LogLevel::info);
        } else if (!reportedUnreadable) {
            logLine("Info.plist temporarily unreadable — bundle swap in progress");
            reportedUnreadable = true;
        }
        // The limit is tested after the version, so the last check still counts.
        if (n == limit) {
            const bool installed = forceQuitAndAwaitInstaller(confirmation);
            // A false result can also mean that the run ended during the wait, and `mas` must not
            // be started then.
            if (runEnded()) return;
            // `forceQuitAndAwaitInstaller` has already logged the success and set the progress, so
            // only the cleanup is left, not `succeed`.
            if (installed) cleanupNow(std::nullopt);
            else masLastResort(confirmation, LastResortVariant::plain);
            return;
        }
    }
}

// Waits much like `verifyInstallation`, but after an installer error with a finished download,
// where the system may still complete the installation by itself.
void AppStoreUpdateExecutor::awaitSystemInstaller(const Confirmation& confirmation, std::int64_t packageKitCode) {
    AppUpdateOperation& operation = *confirmation.operation;
    logLine("PKInstallError code=" + std::to_string(packageKitCode) +
            " with completed download — waiting for system installer (timeout: " +
            std::to_string(confirmation.installerTimeout) + "s)");
    operation.log("Waiting for system installer…", LogLevel::info);
    operation.setProgress(0.95);
    // Tests and finishes in one step: true means `succeed` has already ended the run, so the
    // caller has to return.
    const auto updated = [&] {
        if (!confirmedNow(confirmation)) return false;
        succeed(confirmation, "App updated despite PKInstallError (" + confirmation.previousVersion + " → " +
                                  installedVersion(confirmation.application).value_or("") + ")");
        return true;
    };
    if (updated()) return;
    const std::int64_t limit = waitLimit(confirmation.installerTimeout);
    // Here n counts the checks made, the one before the loop included. A limit of 30 therefore
    // means 30 checks and 30 pauses, and the last pause leads straight to quitting the app.
    for (std::int64_t n = 1;;) {
        pause(kPauseSeconds);
        if (runEnded()) return;
        if (n == limit) {
            const bool installed = forceQuitAndAwaitInstaller(confirmation);
            if (runEnded()) return;
            if (installed) cleanupNow(std::nullopt);
            else masLastResort(confirmation, LastResortVariant::packageKit);
            return;
        }
        ++n;
        if (updated()) return;
        if (n % 15 == 0)
            operation.log("Still waiting for system installer… (" + std::to_string(2 * n) + "s)", LogLevel::info);
    }
}

// True means the new version is confirmed and reported, and the caller still has to call
// `cleanupNow`. False covers three cases: nothing was quit, the run ended, or the checks were used
// up. The caller therefore asks `runEnded` before it goes on.
bool AppStoreUpdateExecutor::forceQuitAndAwaitInstaller(const Confirmation& confirmation) {
    AppUpdateOperation& operation = *confirmation.operation;
    const std::string& bundleIdentifier = operation.installation().bundleIdentifier;
    if (!quitBlockingProcesses(bundleIdentifier, operation.installation().name)) return false;
    operation.log("App was still running — quit and waiting for installer…", LogLevel::info);
    logLine("App " + bundleIdentifier + " was still running after installer timeout — quit, polling 60s more");
    for (int n = 1;; ++n) {
        pause(kPauseSeconds);
        if (runEnded()) return false;
        const auto version = installedVersion(confirmation.application);
        if (confirmedNow(confirmation)) {
            logLine("Installation succeeded after quitting the app (" + confirmation.previousVersion + " → " + *version + ")");
            operation.setProgress(1.0);
            operation.log("Update completed!", LogLevel::info);
            return true;
        }
        // Reported every 16 seconds (n = 8 gives 16s), and only while the version can be read.
        if (version && n % 8 == 0)
            operation.log("Still waiting… (" + std::to_string(2 * n) + "s after quitting the app)", LogLevel::info);
        if (n == kForceQuitChecks) return false;
    }
}

// True once the blocking processes have quit on request or have been sent a forced quit. False
// when none was found, the user refused, the run ended, or some stayed open without the setting
// that allows force.
bool AppStoreUpdateExecutor::quitBlockingProcesses(const std::string& bundleIdentifier, const std::string& appName) {
    // An empty identifier names no application, and the prefix used below would shrink to a bare
    // dot.
    if (bundleIdentifier.empty()) return false;
    const auto blockingNow = [&] {
        std::vector<RunningApplication> blocking;
        for (const auto& application : dependencies_.runningApplications->runningApplications()) {
            if (!application.bundleIdentifier) continue;
            const std::string& identifier = *application.bundleIdentifier;
            // The added dot keeps the match to the app and identifiers beneath it: com.example.app
            // takes in com.example.app.helper but not com.example.apple.
            if (identifier == bundleIdentifier || identifier.starts_with(bundleIdentifier + ".")) blocking.push_back(application);
        }
        return blocking;
    };
    const auto listed = [](const std::vector<RunningApplication>& applications) {
        std::string list = "[";
        // The identifier can be dereferenced because `blockingNow` leaves out processes without
        // one.
        for (std::size_t index = 0; index < applications.size(); ++index)
            list += (index == 0 ? "\"" : ", \"") + *applications[index].bundleIdentifier + "\"";
        return list + "]";
    };
    const std::vector<RunningApplication> blocking = blockingNow();
    if (blocking.empty()) return false;
    // Quitting may lose unsaved work: only with the setting on, or once the user agreed.
    const bool forceClose = dependencies_.forceCloseRunningApps && dependencies_.forceCloseRunningApps();
    if (!forceClose && !dependencies_.quitPrompt->askToQuitWithTexts(QuitPromptTexts::forAppStoreUpdate(appName), appName)) {
        logLine("Not force-quitting " + listed(blocking) + ": the user kept them running");
        return false;
    }
    // Asked politely first, so each can save its work or ask its user.
    logLine("Quitting " + std::to_string(blocking.size()) + " process(es) blocking installation: " + listed(blocking));
    for (const auto& application : blocking) dependencies_.runningApplications->terminate(application);
    pause(3);
    if (runEnded()) return false;
    // Listed anew, because some have quit by now and others with a matching identifier may have
    // started.
    const std::vector<RunningApplication> remaining = blockingNow();
    if (remaining.empty()) return true;
    if (!forceClose) {
        logLine("Not force-quitting " + listed(remaining) + ": still running after the quit request, which may be "
                "waiting on unsaved work");
        return false;
    }
    logLine("Force-quitting " + std::to_string(remaining.size()) + " process(es) blocking installation: " + listed(remaining));
    for (const auto& application : remaining) dependencies_.runningApplications->forceTerminate(application);
    // What is left is not listed again: the caller goes by the installed version.
    pause(3);
    return true;
}

// Runs one `mas install` and then polls the version. Without the tool or a positive identifier in
// the update's action it fails the run at once; the identifier is not looked up here.
void AppStoreUpdateExecutor::masLastResort(const Confirmation& confirmation, LastResortVariant variant) {
    AppUpdateOperation& operation = *confirmation.operation;
    const auto mas = findMasExecutable();
    if (!mas) return failUnconfirmed(confirmation, variant);
    const AppUpdateInfo& info = operation.updateInfo();
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload);
    const auto* store = std::get_if<UpdateAction::AppStore>(&action.value);
    if (store == nullptr || !store->appStoreID || *store->appStoreID < 1) return failUnconfirmed(confirmation, variant);

    logLine(variant == LastResortVariant::packageKit ? "PKInstallError: trying mas install as last resort after CommerceKit download"
                                                     : "Trying mas install as last resort after CommerceKit download");
    operation.log("Retrying installation via mas…", LogLevel::info);
    auto ran = dependencies_.runPrivileged(mas->string(), {"install", std::to_string(*store->appStoreID)},
                                           kMasCommandTimeout, commandStop());
    // Asked before the result is read, so that a run that is already over is not failed a second
    // time.
    if (runEnded()) return;
    if (!ran) {
        logLine("mas install last-resort failed: " + describe(ran.error()));
        return failUnconfirmed(confirmation, variant);
    }
    // A command that returned without error does not prove an installation; only the version on
    // disk does.
    for (int n = 1;; ++n) {
        pause(kPauseSeconds);
        if (runEnded()) return;
        if (confirmedNow(confirmation)) {
            succeed(confirmation, variant == LastResortVariant::packageKit
                                      ? "mas install succeeded after CommerceKit PKInstallError (" +
                                            confirmation.previousVersion + " → " +
                                            installedVersion(confirmation.application).value_or("") + ")"
                                      : std::string());
            return;
        }
        if (n == kLastResortChecks) return failUnconfirmed(confirmation, variant);
    }
}

// Ends the run with the failure that says the system may have changed. The variant only alters the
// wording of the log line.
void AppStoreUpdateExecutor::failUnconfirmed(const Confirmation& confirmation, LastResortVariant variant) {
    logLine(std::string(variant == LastResortVariant::packageKit ? "PKInstallError: download completed but version unchanged after "
                                                                 : "Download completed but version unchanged after ") +
            std::to_string(confirmation.installerTimeout) + "s + retry — failing");
    confirmation.operation->log("Update download completed but installation failed", LogLevel::error);
    cleanupNow(unconfirmedInstallationFailure(confirmation.operation->subject()));
}

}  // namespace tandrel
