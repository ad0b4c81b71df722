/*
 * Runs one Homebrew cask plan from its ownership checks to a transaction receipt. `execute` drives
 * the run in a fixed order: it refuses a mismatched plan before the application is touched, quits
 * the application, runs the plan's operation, tries the recovery chain on a failure, refreshes a
 * stale bundle and finally asks Homebrew what is installed. The steps share a `Run`, whose
 * `current` result and `lastOperation` are overwritten by `runCask`, and later steps judge the run
 * by them. An unsuccessful brew run is therefore not an error value at first: it stays in
 * `run.current` until `classifyFailure` turns it into one.
 */
#include "install/HomebrewPlanExecutor.h"

#include <algorithm>
#include <initializer_list>

#include "base/Dates.h"
#include "base/Text.h"
#include "execution/UpdateProgressReporter.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "install/UpdateExecutorChecks.h"
#include "model/TypedPlanError.h"
#include "operations/AppUpdateOperation.h"
#include "platform/RunningApplications.h"
#include "process/RedactedProcessOutputForwarder.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

namespace {

constexpr std::string_view kHomebrewProvider = "homebrew";
constexpr std::string_view kConfirmationFailed = "Homebrew could not confirm the installed cask state after the update";

UpdateErrorValue updateFailed(std::string text) { return ClassifiedError(UpdateProviderError::updateFailed(std::move(text))); }

template <class T = void>
std::expected<T, UpdateErrorValue> failure(UpdateErrorValue error) {
    // Built in place with std::unexpect, so the same helper serves value types and void;
    // `failure(...)` without a template argument gives the void form that the recovery steps
    // return.
    return std::expected<T, UpdateErrorValue>(std::unexpect, std::move(error));
}

// A cancellation becomes the executors' own cancellation error, the helper's repair request keeps
// its type so that callers can still recognise it, and the rest is reduced to its description. The
// repair request sits in a variant inside a variant, hence the two lookups.
UpdateErrorValue brewError(const BrewCommandError& error) {
    if (std::holds_alternative<BrewCancellationError>(error)) return executorCancellation();
    if (const auto* privileged = std::get_if<PrivilegedCommandError>(&error)) {
        if (const auto* repair = std::get_if<WardkeepRepairRequiredError>(privileged)) return ClassifiedError(*repair);
    }
    return ForeignError{describe(error)};
}

// What a brew run printed: standard output followed directly by standard error.
std::string outputOf(const BrewOperationResult& result) { return result.standardOutput + result.standardError; }

// The search is case-sensitive and the callers pass lower-cased text, so a needle must be written
// in lower case or it cannot match.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string::npos; });
}

bool triggersExistingApplication(const BrewOperationResult& result) {
    return containsAny(toLower(outputOf(result)), {"already an app at", "it seems there is already"});
}

void report(UpdateProgressReporter* reporter, double fraction, const std::string& message) {
    if (reporter != nullptr) reporter->reportProgress(fraction, message);
}

void say(UpdateProgressReporter* reporter, const std::string& message, LogLevel level = LogLevel::info) {
    if (reporter != nullptr) reporter->log(message, level);
}

// The level a line of brew's output is shown at: errors, warnings (also a line that starts with
// the warning sign), everything else as information.
LogLevel brewLineLevel(const std::string& line) {
    const LogLevel level = logLevelForOutputLine(line);
    if (level == LogLevel::error) return LogLevel::error;
    if (level == LogLevel::warning || line.starts_with("\u26A0")) return LogLevel::warning;
    return LogLevel::info;
}

}  // namespace

// The working state of one run.
struct HomebrewPlanExecutor::Run {
    // The references are borrowed: the plan and the operation must outlive the run, which holds
    // because the Run is a local of `execute`.
    const HomebrewExecutionPlan& plan;
    const AppInstallation& installation;
    UpdateTargetMutationTracker& mutation;  // told before every brew command that may change the application
    UpdateProgressReporter* reporter;
    std::stop_token stop;
    bool requiresPrivileges = false;
    std::vector<HomebrewTransactionStep> steps;
    // Result of the latest cask operation that came back with one, successful or not; recovery and
    // the final classification read its output.
    BrewOperationResult current;
    HomebrewOperation lastOperation = HomebrewOperation::upgradeCask;
    // Tells the clean-up retry that an install was already run, so it repeats the install instead
    // of switching to a reinstall. The existing-application stage comes after that retry and
    // leaves the flag alone.
    bool installAttempted = false;

    bool permits(HomebrewOperation operation) const { return plan.permittedOperations.contains(operation); }
    BrewOutputHandler outputHandler() const {
        if (reporter == nullptr) return {};
        // Captures the reporter pointer and not the Run, so the handler does not depend on the
        // Run's lifetime; the reporter must outlive the brew command.
        return [reporter = reporter](const std::string& line) { reporter->log(line, brewLineLevel(line)); };
    }
};

// `brewInstaller_` is built from the member, not from the parameter, which has been moved from by
// then. This relies on `dependencies_` being declared before `brewInstaller_` in the class.
HomebrewPlanExecutor::HomebrewPlanExecutor(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), brewInstaller_(dependencies_.commandExecutor) {
    if (!dependencies_.privilegedMutationResolver) {
        // The default resolver holds its own copy of the cask facts and loads the index on demand.
        // Without an `isPackageBased` function it answers that no privileges are needed.
        dependencies_.privilegedMutationResolver = [facts = dependencies_.caskFacts](const std::string& token) {
            if (facts.isLoaded && facts.ensureLoaded && !facts.isLoaded()) facts.ensureLoaded();
            return facts.isPackageBased && facts.isPackageBased(toLower(token));
        };
    }
    if (!dependencies_.installedVersionResolver) {
        // An unreadable bundle gives no version, which `refreshReinstall` treats as not behind.
        dependencies_.installedVersionResolver = [](const AppInstallation& installation) -> std::optional<VersionInfo> {
            auto versions = readBundleVersions(installation);
            if (!versions) return std::nullopt;
            return VersionInfo(versions->version, versions->build);
        };
    }
}

double HomebrewPlanExecutor::now() const { return dependencies_.wallClock ? dependencies_.wallClock() : nowSince1970(); }

void HomebrewPlanExecutor::cancelActiveCommand() {
    if (dependencies_.commandExecutor) dependencies_.commandExecutor->cancelActiveOperation();
}

std::expected<SourceTransactionEvidence, UpdateErrorValue> HomebrewPlanExecutor::execute(
    const HomebrewExecutionPlan& plan, const std::shared_ptr<AppUpdateOperation>& operation,
    UpdateProgressReporter* reporter, std::stop_token stop) {
    using Result = std::expected<SourceTransactionEvidence, UpdateErrorValue>;
    const AppInstallation& installation = operation->installation();
    const AppUpdateInfo& info = operation->updateInfo();

    // 1. The plan belongs to the operation, is an application plan, and Homebrew owns the copy.
    const std::optional<std::string> caskToken = installation.homebrewStatus.caskToken();
    // The installation's token is lower-cased but the plan's is compared as it stands, so a plan
    // must carry a lower-case token: "Foo-App" on the installation matches "foo-app" in the plan,
    // while a plan that says "Foo-App" is refused.
    if (installation.id != plan.identity.appID || info.id != plan.identity.candidateID || !info.providerIdentifier ||
        *info.providerIdentifier != kHomebrewProvider || !caskToken || toLower(*caskToken) != plan.token)
        return failure<SourceTransactionEvidence>(ClassifiedError(TypedPlanError(HomebrewTypedPlanError::sourceRelationshipMismatch)));
    const UpdateErrorValue profileRequired =
        ClassifiedError(SourceExecutionPlanValidationError(SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired));
    if (plan.artifactProfile.kind == HomebrewArtifactProfile::Kind::verifiedPackage) return failure<SourceTransactionEvidence>(profileRequired);
    std::error_code error;
    // An App Store receipt in the bundle blocks the run unless Homebrew has adopted the copy. The
    // error_code overload of `exists` keeps a file-system error from throwing; such an error
    // counts as no receipt.
    const bool adopted = std::holds_alternative<HomebrewStatus::Adopted>(installation.homebrewStatus.value);
    if (std::filesystem::exists(installation.installLocation / "Contents/_MASReceipt/receipt", error) && !adopted)
        return failure<SourceTransactionEvidence>(ClassifiedError(TypedPlanError(HomebrewTypedPlanError::appStoreOwnershipMismatch)));

    // 2-4. Package installers are never run here; a package-based cask needs the helper.
    const BrewJobCaskFacts& facts = dependencies_.caskFacts;
    if (facts.isLoaded && facts.ensureLoaded && !facts.isLoaded()) facts.ensureLoaded();
    // The index is asked as well as the plan's profile, so a package installer that the plan does
    // not declare is refused with the same error.
    if (facts.isPackageInstaller && facts.isPackageInstaller(toLower(plan.token))) return failure<SourceTransactionEvidence>(profileRequired);
    Run run{plan, installation, operation->targetMutation(), reporter, stop, false, {}, {}, HomebrewOperation::upgradeCask, false};
    run.requiresPrivileges = dependencies_.privilegedMutationResolver(plan.token);
    if (run.requiresPrivileges) {
        // Runs before the application is asked to quit, so a refusal here leaves it running.
        if (auto refused = helperPreflightFailure(dependencies_.helperPreflight, stop))
            return failure<SourceTransactionEvidence>(std::move(*refused));
    }

    // 5-8. Quit the application first; the run does not check that it really quit.
    report(reporter, 0.1, "Preparing Homebrew update...");
    if (isApplicationRunning(installation.bundleIdentifier)) {
        say(reporter, "Quitting " + installation.name + " before update...");
        quitRunningApplication(installation.bundleIdentifier);
        // A false return is taken as a stop and ends the run before brew has been started.
        if (!dependencies_.clock->sleepFor(kQuitWaitSeconds, stop)) return failure<SourceTransactionEvidence>(executorCancellation());
    }
    if (stop.stop_requested()) return failure<SourceTransactionEvidence>(executorCancellation());
    report(reporter, 0.2, "Running Homebrew update...");

    // 9-11. The plan's own operation (never gated by the permitted set), then the recovery chain.
    if (plan.operation == HomebrewOperation::upgradeFormula)
        return failure<SourceTransactionEvidence>(updateFailed("Formula updates are not valid for an application cask plan"));
    // An error here means that the command gave no result, for instance after a cancellation. A
    // brew run that merely failed arrives as a value and goes on to the recovery chain.
    auto first = runCask(run, plan.operation);
    if (!first) return failure<SourceTransactionEvidence>(first.error());
    // Set whether or not the install worked, so a planned install that was blocked is retried as
    // an install.
    run.installAttempted = plan.operation == HomebrewOperation::installCask;
    if (!run.current.success) {
        if (auto chain = fallbackChain(run); !chain) return failure<SourceTransactionEvidence>(chain.error());
    }
    // Judges the latest result, which is that of the last recovery attempt if there was one: a
    // failed upgrade followed by a successful install passes.
    if (auto classified = classifyFailure(run.current, installation, plan.token, "Homebrew update"); !classified)
        return failure<SourceTransactionEvidence>(classified.error());

    // 12-15. One refresh when needed, then the state Homebrew reports.
    if (auto refreshed = refreshReinstall(run); !refreshed) return failure<SourceTransactionEvidence>(refreshed.error());
    if (stop.stop_requested()) return failure<SourceTransactionEvidence>(executorCancellation());
    architectureWarning(*operation);
    // A successful brew run is not enough to finish: without a confirmed state no receipt is made.
    auto reconciliation = confirmInstalledState(plan.token, reporter, stop);
    if (!reconciliation) return failure<SourceTransactionEvidence>(reconciliation.error());

    report(reporter, 1.0, "Homebrew action completed");
    say(reporter, "Homebrew action completed for " + plan.token);
    return Result(SourceTransactionEvidence::homebrew(
        operation->id(), plan.identity.candidateFingerprint,
        HomebrewTransactionReceipt{plan.token, std::move(run.steps), std::move(*reconciliation)}, now()));
}

// Shared by the planned operation and the recovery steps. An unsuccessful brew run is returned as
// a value, so callers must check `run.current.success` themselves.
std::expected<BrewOperationResult, UpdateErrorValue> HomebrewPlanExecutor::runCask(Run& run, HomebrewOperation operation) {
    if (operation == HomebrewOperation::upgradeFormula)
        return failure<BrewOperationResult>(updateFailed("Formula updates are not valid for an application cask plan"));
    // Set before the command starts, because a command that fails or is cancelled midway may
    // already have changed the application.
    run.mutation.setState(true);
    std::expected<BrewOperationResult, BrewCommandError> result;
    switch (operation) {
        case HomebrewOperation::installCask:
            result = brewInstaller_.install(run.plan.token, true, run.requiresPrivileges, run.outputHandler(), run.stop);
            break;
        case HomebrewOperation::upgradeCask:
            result = brewInstaller_.upgrade(run.plan.token, true, true, run.requiresPrivileges, run.outputHandler(), run.stop);
            break;
        case HomebrewOperation::reinstallCask:
            result = brewInstaller_.reinstall(run.plan.token, run.requiresPrivileges, run.outputHandler(), run.stop);
            break;
        case HomebrewOperation::upgradeFormula: break;
    }
    if (!result) return failure<BrewOperationResult>(brewError(result.error()));
    // Unsuccessful attempts are recorded too: an upgrade that exits with 1 and an install that
    // exits with 0 leave two steps for the receipt. A command that ended in an error above adds no
    // step and leaves `current` at the earlier result.
    run.steps.push_back({operation, result->exitCode});
    run.current = *result;
    run.lastOperation = operation;
    return *result;
}

// Tries up to three recoveries in order, each judged on the output of the latest brew run, so a
// failed install from the first can still lead into the second or third. Returning without an
// error does not mean that brew succeeded; `execute` classifies `run.current` afterwards.
std::expected<void, UpdateErrorValue> HomebrewPlanExecutor::fallbackChain(Run& run) {
    // A. Homebrew does not manage the application yet: a forced install adopts it.
    if (containsAny(toLower(outputOf(run.current)), {"not installed"})) {
        // Without the permission the original failure stays in `run.current` and the later stages
        // are skipped, so `classifyFailure` words the error.
        if (!run.permits(HomebrewOperation::installCask)) return {};
        say(run.reporter, "App is not managed by Homebrew yet. Attempting forced install...");
        if (auto result = runCask(run, HomebrewOperation::installCask); !result) return failure(result.error());
        run.installAttempted = true;
        if (run.current.success) return {};
    }
    // B. Blocked by running processes or stale Caskroom folders: clean up, then retry.
    if (BrewCommandExecutor::isInUseFailure(outputOf(run.current))) {
        say(run.reporter, "Homebrew was blocked by running services or stale Caskroom state. Cleaning up and retrying...",
            LogLevel::warning);
        cleanUpBlockingState(run.installation, run.plan.token, run.reporter, run.stop);
        // An upgrade blocked by files in use is retried as a reinstall; if stage A has already
        // tried an install, the install is repeated instead. The permission is tested for the
        // operation chosen here.
        const HomebrewOperation retry = run.installAttempted ? HomebrewOperation::installCask : HomebrewOperation::reinstallCask;
        if (!run.permits(retry)) return failure(updateFailed("Homebrew recovery operation was not permitted by the update plan"));
        if (auto result = runCask(run, retry); !result) return failure(result.error());
        if (run.current.success) return {};
    }
    // C. An application already stands where the cask installs.
    return existingApplicationStage(run);
}

// Does nothing unless the latest output names an existing application. A forced install that fails
// again still returns without an error, so the result has to be classified afterwards, as both
// paths into this stage do.
std::expected<void, UpdateErrorValue> HomebrewPlanExecutor::existingApplicationStage(Run& run) {
    if (!triggersExistingApplication(run.current)) return {};
    if (!run.permits(HomebrewOperation::installCask))
        return failure(updateFailed("Homebrew force install was not permitted by the update plan"));
    say(run.reporter, "Homebrew found an existing app. Retrying with forced install...");
    if (auto result = runCask(run, HomebrewOperation::installCask); !result) return failure(result.error());
    return {};
}

// Reached after a successful brew run. Either of two signs calls for a reinstall: a bundle older
// than the plan expects, or "already installed" in the output.
std::expected<void, UpdateErrorValue> HomebrewPlanExecutor::refreshReinstall(Run& run) {
    const VersionInfo expected(run.plan.expectedVersion.sourceValue, run.plan.expectedBuild);
    const std::optional<VersionInfo> installed = dependencies_.installedVersionResolver(run.installation);
    // With 1.2 on disk and 1.3 expected the comparison gives -1 and the bundle is behind; an
    // equal, newer or unreadable version is not.
    const bool behind = installed && VersionComparator::compare(installed->comparisonBase, expected.comparisonBase) == -1;
    const bool alreadyInstalled = toLower(outputOf(run.current)).find("already installed") != std::string::npos;
    // A run whose last operation was a reinstall is not reinstalled again, even if the bundle is
    // still behind, which limits the refresh to one attempt.
    if (run.lastOperation == HomebrewOperation::reinstallCask || (!behind && !alreadyInstalled)) return {};
    if (!run.permits(HomebrewOperation::reinstallCask))
        return failure(updateFailed("Homebrew reinstall was not permitted by the update plan"));
    say(run.reporter, behind ? "Homebrew completed, but the installed app is still behind \u2014 reinstalling the approved cask..."
                             : "Homebrew reports already installed \u2014 reinstalling to refresh the on-disk app...");
    report(run.reporter, 0.5, "Reinstalling cask...");
    cleanUpBlockingState(run.installation, run.plan.token, run.reporter, run.stop);
    if (auto result = runCask(run, HomebrewOperation::reinstallCask); !result) return failure(result.error());
    // The reinstall can itself meet an existing application. The forced install then replaces
    // `run.current`, and the classification below judges that newer result; the version on disk is
    // not compared again.
    if (!run.current.success) {
        if (auto stage = existingApplicationStage(run); !stage) return stage;
    }
    return classifyFailure(run.current, run.installation, run.plan.token, "brew reinstall");
}

// The first matching test wins, so output that mentions both a file in use and "already installed"
// yields the advice to quit the application.
std::expected<void, UpdateErrorValue> HomebrewPlanExecutor::classifyFailure(const BrewOperationResult& result,
                                                                           const AppInstallation& installation,
                                                                           const std::string& token,
                                                                           const std::string& actionLabel) const {
    if (result.success) return {};
    const std::string text = toLower(outputOf(result));
    if (containsAny(text, {"still running", "app is still running", "files are in use", "is in use"})) {
        return failure(updateFailed("Cannot update " + installation.name +
                                    " because it is still running. Please quit it completely from its tray icon or "
                                    "the system monitor, then try again."));
    }
    // Both phrases are required: "already installed" without "--force" falls through to the
    // general message with the action label.
    if (text.find("already installed") != std::string::npos && text.find("--force") != std::string::npos) {
        return failure(updateFailed(
            "Homebrew reports the cask is already installed but may be corrupted. Try running: brew reinstall --cask " + token));
    }
    return failure(updateFailed(actionLabel + " failed: " + result.errorMessage().value_or("Unknown error")));
}

std::expected<HomebrewCaskReconciliation, UpdateErrorValue> HomebrewPlanExecutor::confirmInstalledState(
    const std::string& token, UpdateProgressReporter* reporter, std::stop_token stop) {
    report(reporter, 0.95, "Confirming Homebrew's installed state\u2026");
    auto result = brewInstaller_.runCommand({"info", "--json=v2", "--cask", token}, false, {}, stop);
    if (!result) return failure<HomebrewCaskReconciliation>(brewError(result.error()));
    // Output that is not valid UTF-8 is refused before it reaches the parser. An unsuccessful
    // command, invalid text and an unconfirmed state share one message.
    if (!result->success || !isValidUTF8(result->standardOutput))
        return failure<HomebrewCaskReconciliation>(updateFailed(std::string(kConfirmationFailed)));
    auto reconciliation = parseHomebrewCaskInfo(result->standardOutput, token);
    if (!reconciliation) return failure<HomebrewCaskReconciliation>(updateFailed(std::string(kConfirmationFailed)));
    return *reconciliation;
}

void HomebrewPlanExecutor::cleanUpBlockingState(const AppInstallation& installation, const std::string& token,
                                                UpdateProgressReporter* reporter, std::stop_token stop) {
    quitRunningApplication(installation.bundleIdentifier);
    // A stop shortens the wait and spares the application's processes; the folders still go.
    dependencies_.clock->sleepFor(kQuitWaitSeconds, stop);
    // When the application is this program, the process and folder clean-up is skipped, since
    // stopping the processes inside the bundle would stop the updater itself.
    if (installation.bundleIdentifier == dependencies_.ownBundleIdentifier) return;
    stopAppOwnedProcessesForHomebrew(installation.installLocation, dependencies_.processControl, reporter, stop);
    cleanUpCaskroomBeforeInstall(token, reporter, dependencies_.caskroomRoots);
}

// Advisory only: it returns nothing, so a mismatch cannot fail the update. A missing bundle, no
// executable or no recognised slice ends it silently, because there is nothing to compare.
void HomebrewPlanExecutor::architectureWarning(AppUpdateOperation& operation) const {
    const std::filesystem::path& bundle = operation.installation().installLocation;
    std::error_code error;
    if (!std::filesystem::exists(bundle, error)) return;
    const auto executable = BinarySlices::executableURL(bundle);
    if (!executable) return;
    const BinarySlices slices = BinarySlices::detect(*executable, dependencies_.sliceTools);
    if (!slices.arm64 && !slices.x86_64) return;
    const CPUArchitecture required = dependencies_.architectureContext.preferredArch;
    const bool hasRequired = required == CPUArchitecture::arm64 ? slices.arm64 : slices.x86_64;
    // On an arm64 host that prefers arm64, an x86_64-only application lacks the required slice but
    // can run translated, so no warning is logged. On an x86_64 host that prefers x86_64, an
    // arm64-only application fails both tests and is reported.
    const bool translated = dependencies_.architectureContext.hostArch == CPUArchitecture::arm64 && slices.x86_64;
    if (hasRequired || translated) return;
    operation.log("\u26A0\uFE0F Installed app may not include required " +
                      std::string(required == CPUArchitecture::arm64 ? "arm64" : "x86_64") +
                      " architecture. (Found: " + slices.description() + ")",
                  LogLevel::warning);
}

bool HomebrewPlanExecutor::isApplicationRunning(const std::string& bundleIdentifier) const {
    const auto applications = dependencies_.runningApplications->runningApplications();
    return std::any_of(applications.begin(), applications.end(),
                       [&](const RunningApplication& application) { return application.bundleIdentifier == bundleIdentifier; });
}

// Keeps two outcomes apart: no value means that no such application was running, while false is
// the answer of a quit request that was made. Further instances with the same identifier are not
// asked.
std::optional<bool> HomebrewPlanExecutor::quitRunningApplication(const std::string& bundleIdentifier) const {
    for (const RunningApplication& application : dependencies_.runningApplications->runningApplications()) {
        if (application.bundleIdentifier == bundleIdentifier) return dependencies_.runningApplications->terminate(application);
    }
    return std::nullopt;
}

}  // namespace tandrel
