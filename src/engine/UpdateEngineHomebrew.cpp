// Homebrew work the engine starts: adoption of installed applications and its follow-up.

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "base/Log.h"
#include "engine/PostUpdateReconciler.h"
#include "engine/UpdateEngine.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

using AdoptionError = HomebrewAdoptionService::AdoptionError;

// Turns a request to adopt installed applications into one queued brew job, and follows up when a
// brew job ends. On the way in, each application is resolved to one cask token, the tokens become
// a single command, and the job carries a pending-adoption record per application. On the way out,
// the finished job's records drive a rescan that puts the ignored status back. Requests and
// notifications arrive on the main thread; the follow-up runs detached and returns there only to
// touch engine state.
std::vector<HomebrewAdoptionCandidate> adoptionCandidates(const HomebrewStatus& status) {
    if (const auto* eligible = std::get_if<HomebrewStatus::EligibleForAdoption>(&status.value))
        return {HomebrewAdoptionCandidate{eligible->caskToken, eligible->caskVersion, std::nullopt, std::nullopt}};
    if (const auto* several = std::get_if<HomebrewStatus::MultipleAdoptionCandidates>(&status.value))
        return several->candidates;
    return {};
}

}  // namespace

// Picks the cask token for one application: an explicit selection wins, otherwise a sole candidate
// is taken. Several candidates without a selection are an error, so the choice is never made
// silently.
std::expected<std::pair<AppInstallation, std::string>, AdoptionError> UpdateEngine::resolveAdoptionToken(
    const AppInstallation& installation, const std::map<Uuid, std::string>& caskSelections) {
    const std::vector<HomebrewAdoptionCandidate> candidates = adoptionCandidates(installation.homebrewStatus);
    std::string token;
    if (const auto selected = caskSelections.find(installation.id); selected != caskSelections.end()) {
        // A selection is checked even when there is just one candidate, so a token that is no
        // longer offered for this application is refused instead of queued.
        const bool offered = std::ranges::any_of(
            candidates, [&](const HomebrewAdoptionCandidate& c) { return c.caskToken == selected->second; });
        if (!offered)
            return std::unexpected(AdoptionError::installationFailed("Selected Homebrew cask is not available for " +
                                                                     installation.name + ": " + selected->second));
        token = selected->second;
    } else if (candidates.size() == 1) {
        token = candidates.front().caskToken;
    } else if (candidates.empty()) {
        return std::unexpected(AdoptionError::notEligible());
    } else {
        return std::unexpected(
            AdoptionError::installationFailed("Choose a Homebrew cask for " + installation.name + " before adopting."));
    }
    // Checked for both sources of the token, because it is later appended unquoted to the command
    // text.
    if (!isSafeCaskToken(token))
        return std::unexpected(AdoptionError::installationFailed("Unsafe Homebrew cask token: " + token));
    return std::pair{installation, std::move(token)};
}

// All or nothing: the first application that cannot be resolved fails the whole plan. Tokens and
// pending adoptions are appended together, so equal indexes belong to the same application.
std::expected<HomebrewAdoptionPlan, AdoptionError> UpdateEngine::makeHomebrewAdoptionPlan(
    const std::vector<AppInstallation>& applications, const std::set<Uuid>& ignoredAppIds,
    const std::map<Uuid, std::string>& caskSelections) {
    HomebrewAdoptionPlan plan;
    for (const AppInstallation& application : applications) {
        auto resolved = resolveAdoptionToken(application, caskSelections);
        if (!resolved) return std::unexpected(resolved.error());
        plan.tokens.push_back(std::move(resolved->second));
        // The ignored flag is recorded now, while the installation's id still matches the
        // settings. The record holds no id, so the follow-up finds the application by bundle
        // identifier.
        plan.pendingAdoptions.push_back({application.name, application.bundleIdentifier,
                                         application.installLocation.string(), ignoredAppIds.contains(application.id)});
    }
    // Reached with no tokens only when the application list was empty.
    if (plan.tokens.empty()) return std::unexpected(AdoptionError::notEligible());
    // One token gives adoptCask; two, say a and b, give adoptAllCasks and the command "brew
    // install --cask --adopt a b".
    plan.jobType = plan.tokens.size() == 1 ? BrewJobType::adoptCask : BrewJobType::adoptAllCasks;
    plan.command = "brew install --cask --adopt";
    for (const std::string& token : plan.tokens) plan.command += " " + token;
    return plan;
}

// Success means that the job was queued, not that anything was adopted. Nothing is queued unless
// every application passes.
std::expected<void, HomebrewAdoptionRequestError> UpdateEngine::adoptWithHomebrew(
    const std::vector<AppInstallation>& applications, const std::map<Uuid, std::string>& caskSelections) {
    requireMainThread("adoptWithHomebrew");
    const auto branchError = [] {
        return std::unexpected(HomebrewAdoptionRequestError{VersionBranchError::homebrewCannotPreserveBranch()});
    };
    if (isChangingVersionBranch_) return branchError();
    // One application with a version branch selection refuses the entire request, before any token
    // is resolved.
    for (const AppInstallation& application : applications) {
        if (preferencesStore_.versionBranchSelection(application)) return branchError();
    }
    auto plan = makeHomebrewAdoptionPlan(applications, preferencesStore_.settings().ignoredAppIds, caskSelections);
    if (!plan) return std::unexpected(HomebrewAdoptionRequestError{plan.error()});
    if (!brewJobs_)
        return std::unexpected(HomebrewAdoptionRequestError{
            AdoptionError::installationFailed("The Homebrew job queue is not available.")});

    BrewJob job = BrewJob::queued(plan->jobType, plan->tokens, plan->command, wallClock_());
    job.pendingAdoptions = plan->pendingAdoptions;
    queueBrewJob(*brewJobs_, std::move(job), true);

    std::string tokens;
    for (const std::string& token : plan->tokens) tokens += (tokens.empty() ? "" : ", ") + token;
    writeLog("Queued Homebrew adoption for " + tokens, UpdateLogLevel::info, "UpdateEngine");
    return {};
}

// The follow-up needs a cask upgrade scope, a successful adoption, or both; other jobs end here.
void UpdateEngine::handleFinishedBrewJob(const BrewJobFinishedNotification& notification) {
    requireMainThread("handleFinishedBrewJob");
    // The pointer form of any_cast gives null for another payload type instead of throwing.
    const BrewJob* job = std::any_cast<BrewJob>(&notification.object);
    if (!job) return;
    const CaskUpgradeScope scope = completedCaskUpgradeScope(*job);
    const bool adopt = job->status == BrewJobStatus::success && !job->pendingAdoptions.empty();
    if (scope.kind == CaskUpgradeScope::Kind::none && !adopt) return;
    // The upgraded casks' rows first, so they leave Updates at once; then the adoption's follow-up.
    runDetached(
        [weak = weak_from_this(), scope, reconciler = reconciler_,
         adoptions = adopt ? job->pendingAdoptions : std::vector<PendingHomebrewAdoption>{}] {
            if (scope.kind != CaskUpgradeScope::Kind::none && reconciler) reconciler->reconcile(scope);
            restoreAfterHomebrewAdoption(weak, adoptions);
        },
        {});
}

// An installed hook replaces the answer entirely; otherwise one operation in a non-terminal state
// is enough.
bool UpdateEngine::hasUnfinishedUpdateOperation() const {
    if (hooks_.hasUnfinishedUpdateOperation) return hooks_.hasUnfinishedUpdateOperation();
    return std::ranges::any_of(activeOperations_, [](const auto& operation) { return !isTerminal(operation->state()); });
}

bool UpdateEngine::hasPendingHomebrewJob() const {
    if (hooks_.hasPendingHomebrewJob) return hooks_.hasPendingHomebrewJob();
    // Without a job queue the answer is false.
    return brewJobs_ && std::ranges::any_of(brewJobs_->jobs(), [](const BrewJob& job) { return isOpen(job.status); });
}

// Call off the main thread. It stops early when there are no adoptions or the engine can't be
// reached.
void UpdateEngine::restoreAfterHomebrewAdoption(const std::weak_ptr<UpdateEngine>& engine,
                                                const std::vector<PendingHomebrewAdoption>& pendingAdoptions,
                                                std::stop_token stop) {
    if (pendingAdoptions.empty()) return;
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    // The hooks are copied out on the main thread but invoked on this one, keeping their work off
    // the main thread.
    const std::optional<std::pair<std::function<void()>, std::function<void()>>> refreshes =
        onMain(*main, engine, [](UpdateEngine& e) { return std::pair{e.hooks_.reloadCaskIndex, e.hooks_.refreshCaskInventory}; });
    if (!refreshes) return;
    if (refreshes->first) refreshes->first();
    if (refreshes->second) refreshes->second();
    // Must precede the ignore step, which looks up rows and takes their current installation ids.
    scanForApps(engine, false, stop);
    onMain(*main, engine, [&pendingAdoptions](UpdateEngine& e) {
        for (const PendingHomebrewAdoption& adoption : pendingAdoptions) {
            if (!adoption.wasIgnored) continue;
            const auto row = std::ranges::find_if(*e.apps_, [&](const AppWithUpdate& r) {
                return r.installation.bundleIdentifier == adoption.bundleIdentifier;
            });
            // An application without a row after the scan is skipped; the remaining ones are still
            // handled.
            if (row == e.apps_->end()) continue;
            const AppInstallation& installation = row->installation;
            writeLog([&] { return "Restoring ignored status for adopted app: " + installation.name; }, UpdateLogLevel::debug,
                     "UpdateEngine");
            e.preferencesStore_.ignoreApp(
                installation.id,
                IgnoredAppMetadata{installation.name, installation.bundleIdentifier, installation.installLocation});
        }
    });
}

}  // namespace tandrel
