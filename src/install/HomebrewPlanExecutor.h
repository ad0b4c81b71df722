#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "helper/WardkeepClient.h"
#include "homebrew/BrewCaskInstaller.h"
#include "homebrew/BrewCommandExecutor.h"
#include "homebrew/BrewJobManager.h"
#include "install/AppProcessCleanup.h"
#include "install/UpdateExecutorChecks.h"
#include "model/AppInstallation.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/HomebrewCaskReconciliation.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "model/VersionComparator.h"
#include "operations/SourceTransactionEvidence.h"

namespace tandrel {

class AppUpdateOperation;
class RunningApplicationControlling;
class UpdateProgressReporter;

// Carries out one Homebrew cask plan: checks that the plan is the operation's, runs the plan's
// brew operation through the executor's own cask installer, recovers from the failures Homebrew
// is known to report (not yet managed by Homebrew, blocked by running processes or stale Caskroom
// folders, an existing application in the way) within what the plan permits, reinstalls once when
// Homebrew says "already installed" or the bundle is still older than expected, reads the cask
// back with "brew info" and proves the run with a Homebrew transaction receipt.
//
// One executor serves the process. `execute` blocks its (background) caller; runs share no state.
// `cancelActiveCommand` may be called from any thread: it stops the brew command that runs now,
// and the run then ends with what that command's ending gives. Progress and messages go to the
// reporter, brew's own lines too; without one nothing is shown but the architecture warning.
class HomebrewPlanExecutor {
public:
    struct Dependencies {
        // Proves the privileged helper usable before a privileged run.
        HelperPreflight helperPreflight;
        ArchitectureContext architectureContext;
        // The executor's own brew runner; the cask installer is built over it.
        std::shared_ptr<BrewCommandExecuting> commandExecutor;
        // The shared cask index: loaded state, package-installer casks, package-based casks.
        BrewJobCaskFacts caskFacts;
        // Whether the cask's operations need administrator rights (lower-case token). None: the
        // index's package-based casks.
        std::function<bool(const std::string& token)> privilegedMutationResolver;
        // The version now on disk. None: the bundle's Info.plist.
        std::function<std::optional<VersionInfo>(const AppInstallation&)> installedVersionResolver;
        RunningApplicationControlling* runningApplications = nullptr;  // required
        AppProcessControl processControl;                              // required
        std::vector<std::filesystem::path> caskroomRoots = standardCaskroomRoots();
        std::string ownBundleIdentifier = "com.tandrel.pro";
        BinarySliceTools sliceTools;
        Clock* clock = nullptr;                    // the waits after a quit request; required
        std::function<double()> wallClock;         // seconds since 1970; none: the system clock
    };

    static constexpr double kQuitWaitSeconds = 2;

    explicit HomebrewPlanExecutor(Dependencies dependencies);
    HomebrewPlanExecutor(const HomebrewPlanExecutor&) = delete;
    HomebrewPlanExecutor& operator=(const HomebrewPlanExecutor&) = delete;

    // One run. Errors: HomebrewTypedPlanError (sourceRelationshipMismatch, appStoreOwnershipMismatch),
    // SourceExecutionPlanValidationError packageVerificationProfileRequired, the helper's
    // ProtectedUpdatePreflightError, UpdateProviderError updateFailed with the failure's text, the
    // cask installer's errors as raised, and the executors' cancellation error.
    std::expected<SourceTransactionEvidence, UpdateErrorValue> execute(const HomebrewExecutionPlan& plan,
                                                                       const std::shared_ptr<AppUpdateOperation>& operation,
                                                                       UpdateProgressReporter* reporter,
                                                                       std::stop_token stop = {});
    // "brew info --json=v2 --cask <token>" without privileges: the cask's state when it confirms
    // the installed version, else updateFailed "Homebrew could not confirm the installed cask state
    // after the update".
    std::expected<HomebrewCaskReconciliation, UpdateErrorValue> confirmInstalledState(const std::string& token,
                                                                                      UpdateProgressReporter* reporter,
                                                                                      std::stop_token stop = {});
    // Asks the application to quit, waits 2 s (a stop only shortens the wait), then, unless it is
    // this program, stops the processes inside its bundle (after a stop no further process is
    // asked and none is forced) and removes the cask's stale Caskroom upgrade folders. Never fails.
    void cleanUpBlockingState(const AppInstallation& installation, const std::string& token,
                              UpdateProgressReporter* reporter, std::stop_token stop = {});
    // Nothing for a successful result; otherwise updateFailed with the text the output calls for.
    std::expected<void, UpdateErrorValue> classifyFailure(const BrewOperationResult& result,
                                                          const AppInstallation& installation,
                                                          const std::string& token, const std::string& actionLabel) const;
    // Logs a warning on the operation when the installed main executable lacks the preferred
    // architecture (an x86_64 application on an arm64 host passes).
    void architectureWarning(AppUpdateOperation& operation) const;
    bool isApplicationRunning(const std::string& bundleIdentifier) const;
    // The quit request's answer for the first running application with the identifier; none when
    // none runs.
    std::optional<bool> quitRunningApplication(const std::string& bundleIdentifier) const;

    // Stops the brew command that runs now (the process group, or the helper's command).
    void cancelActiveCommand();

    BrewCaskInstaller& brewInstaller() { return brewInstaller_; }

private:
    struct Run;
    std::expected<BrewOperationResult, UpdateErrorValue> runCask(Run& run, HomebrewOperation operation);
    std::expected<void, UpdateErrorValue> fallbackChain(Run& run);
    std::expected<void, UpdateErrorValue> existingApplicationStage(Run& run);
    std::expected<void, UpdateErrorValue> refreshReinstall(Run& run);
    double now() const;

    Dependencies dependencies_;
    BrewCaskInstaller brewInstaller_;
};

}  // namespace tandrel
