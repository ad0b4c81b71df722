#include "engine/UpdateEngine.h"

#include <cstdio>
#include <cstdlib>

#include "library/CellarRule.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

std::shared_ptr<UpdateEngine> UpdateEngine::create(Dependencies dependencies) {
    MainExecutor* main = &dependencies.mainExecutor;
    if (!main->isMainThread()) {
        std::fputs("UpdateEngine::create called off the main thread\n", stderr);
        std::abort();
    }
    // The engine's state belongs to the main thread, so its destruction runs there too.
    return std::shared_ptr<UpdateEngine>(new UpdateEngine(std::move(dependencies)), [main](UpdateEngine* engine) {
        if (main->isMainThread()) {
            delete engine;
        } else {
            main->post([engine] { delete engine; });
        }
    });
}

UpdateEngine::UpdateEngine(Dependencies dependencies)
    : preferencesStore_(dependencies.preferencesStore),
      main_(dependencies.mainExecutor),
      clock_(dependencies.clock),
      pool_(dependencies.workerPool),
      planBuilder_(std::move(dependencies.planBuilder)),
      healthMonitor_(dependencies.healthMonitor),
      filterEngine_(dependencies.preferencesStore),
      startupRecoveryHasRun_(!dependencies.requiresStartupRecovery),
      startupRecoveryCoordinator_(std::move(dependencies.startupRecoveryCoordinator)),
      sourceRegistry_(dependencies.sourceRegistry ? std::move(dependencies.sourceRegistry) : SourceRegistry::shared()),
      architectureContext_(dependencies.architectureContext) {}

UpdateEngine::~UpdateEngine() = default;

std::string UpdateEngine::statusText(RefreshPhase phase) {
    return phase == RefreshPhase::checking ? "Checking for updates\u2026" : "Scanning";
}

void UpdateEngine::requireMainThread(const char* operation) const {
    if (main_.isMainThread()) return;
    std::fprintf(stderr, "UpdateEngine: %s called off the main thread\n", operation);
    std::abort();
}

// ---- published properties ----

const std::vector<AppWithUpdate>& UpdateEngine::apps() const { return apps_; }
std::int64_t UpdateEngine::appsRevision() const { return appsRevision_; }
bool UpdateEngine::isScanning() const { return isScanning_; }
bool UpdateEngine::isCheckingUpdates() const { return isCheckingUpdates_; }
const std::optional<UpdateEngine::RefreshPhase>& UpdateEngine::refreshPhase() const { return refreshPhase_; }
bool UpdateEngine::hasCompletedInitialScan() const { return hasCompletedInitialScan_; }
const std::optional<double>& UpdateEngine::lastScanDate() const { return lastScanDate_; }
const std::optional<double>& UpdateEngine::lastAutoCheckDate() const { return lastAutoCheckDate_; }
const std::optional<std::string>& UpdateEngine::errorMessage() const { return errorMessage_; }
const std::optional<CandidateRefreshFailurePresentation>& UpdateEngine::candidateRefreshFailurePresentation() const {
    return candidateRefreshFailurePresentation_;
}
const std::set<Uuid>& UpdateEngine::checkingAppIds() const { return checkingAppIds_; }
const std::optional<double>& UpdateEngine::lastCheckFinishedAt() const { return lastCheckFinishedAt_; }
bool UpdateEngine::isChangingVersionBranch() const { return isChangingVersionBranch_; }
int UpdateEngine::pendingUpdateRequests() const { return pendingUpdateRequests_; }

void UpdateEngine::setLastAutoCheckDate(std::optional<double> date) {
    publish(lastAutoCheckDate_, std::move(date), "lastAutoCheckDate");
}
void UpdateEngine::setErrorMessage(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message), "errorMessage");
}
void UpdateEngine::setCandidateRefreshFailurePresentation(
    std::optional<CandidateRefreshFailurePresentation> presentation) {
    publish(candidateRefreshFailurePresentation_, std::move(presentation), "candidateRefreshFailurePresentation");
}

// ---- plain fields ----

bool UpdateEngine::didStartInitialWork() const { return didStartInitialWork_; }
bool UpdateEngine::isRunningStartupRecovery() const { return isRunningStartupRecovery_; }
bool UpdateEngine::startupRecoveryHasRun() const { return startupRecoveryHasRun_; }
std::int64_t UpdateEngine::refreshGeneration() const { return refreshGeneration_; }
bool UpdateEngine::providersAreReady() const { return providersAreReady_; }

ProviderCheckContext UpdateEngine::providerCheckContext() const {
    return ProviderCheckContext{sourceRegistry_, architectureContext_, planBuilder_, healthMonitor_};
}

ProviderSettingsSnapshot UpdateEngine::sourceRegistrationSettings() const {
    requireMainThread("sourceRegistrationSettings");
    return ProviderSettingsSnapshot::from(preferencesStore_.settings());
}

bool UpdateEngine::permitsNewUpdateWork() const { return startupRecoveryHasRun_ && !isRunningStartupRecovery_; }

std::vector<AppWithUpdate> UpdateEngine::currentAppsSnapshot() const {
    requireMainThread("currentAppsSnapshot");
    return appState_->unfilteredApps.empty() ? apps_ : appState_->unfilteredApps;
}

// ---- the application list ----

bool UpdateEngine::isAppListEmpty() const {
    requireMainThread("isAppListEmpty");
    return apps_.empty();
}

std::vector<AppWithUpdate> UpdateEngine::applyAppsReturningRows(std::vector<AppWithUpdate> rows) {
    requireMainThread("applyApps");
    for (AppWithUpdate& row : rows) row = annotateApp(row);
    appState_->unfilteredApps = annotateNewerInstalledEditions(rows);
    std::vector<AppWithUpdate> visible = filterEngine_.filteredApps(appState_->unfilteredApps);

    willChange.emit("apps");
    appsValues.emit(visible);
    apps_ = std::move(visible);
    didChange.emit("apps");
    publish(appsRevision_, appsRevision_ + 1, "appsRevision");
    return apps_;
}

AppWithUpdate UpdateEngine::annotateApp(const AppWithUpdate& row) const {
    const std::optional<VersionBranchSelection> selection =
        preferencesStore_.versionBranchSelection(row.installation);
    if (!selection || !row.updateInfo) return row;
    if (row.updateInfo->actionPayload.contains(std::string(UpdatePayloadKey::versionBranchUnavailable))) return row;

    const AppUpdateInfo& candidate = *row.updateInfo;
    if (selection->isStorable() &&
        VersionBranchSelection::parseMajorVersion(row.installation.currentVersion) == selection->majorVersion &&
        selection->matches(candidate.latestVersion, candidate.providerIdentifier))
        return row;

    AppWithUpdate placeholder = AppWithUpdate::make(
        row.installation, AppUpdateInfo::versionBranchUnavailable(row.installation, selection->providerIdentifier),
        UpdateInfoOrigin::live(), isCellarApp(row.installation.installLocation), {});
    placeholder.newerInstalledEdition = row.newerInstalledEdition;
    placeholder.resolvedWebsite = row.resolvedWebsite;
    return placeholder;
}

// ---- checking marks ----

void UpdateEngine::markChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                                const std::weak_ptr<UpdateEngine>& engine) {
    if (ids.empty()) return;
    for (const Uuid& id : ids) ++appState.checkingCounts[id];
    if (auto alive = engine.lock()) alive->publishCheckingAppIds();
}

void UpdateEngine::unmarkChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                                  const std::weak_ptr<UpdateEngine>& engine) {
    if (ids.empty()) return;
    bool changed = false;
    for (const Uuid& id : ids) {
        auto found = appState.checkingCounts.find(id);
        if (found == appState.checkingCounts.end()) continue;
        changed = true;
        if (--found->second < 1) appState.checkingCounts.erase(found);
    }
    if (!changed) return;
    if (auto alive = engine.lock()) alive->publishCheckingAppIds();
}

void UpdateEngine::markChecking(const std::vector<Uuid>& ids) {
    requireMainThread("markChecking");
    markChecking(ids, *appState_, weak_from_this());
}

void UpdateEngine::unmarkChecking(const std::vector<Uuid>& ids) {
    requireMainThread("unmarkChecking");
    unmarkChecking(ids, *appState_, weak_from_this());
}

void UpdateEngine::publishCheckingAppIds() {
    std::set<Uuid> ids;
    for (const auto& [id, count] : appState_->checkingCounts) ids.insert(id);
    publish(checkingAppIds_, std::move(ids), "checkingAppIds");
}

// ---- callbacks ----

std::function<bool()> UpdateEngine::isAppListEmptyCallback() const {
    return [weak = weak_from_this()] {
        auto engine = weak.lock();
        return engine && engine->isAppListEmpty();
    };
}

std::function<std::vector<AppWithUpdate>()> UpdateEngine::currentAppsSnapshotCallback() const {
    return [weak = weak_from_this()] {
        auto engine = weak.lock();
        return engine ? engine->currentAppsSnapshot() : std::vector<AppWithUpdate>{};
    };
}

}  // namespace tandrel
