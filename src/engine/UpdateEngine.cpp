/*
 * Keeps the installed applications and what is known about their updates, tells listeners about
 * changes, and starts the update checks. Rows arrive as a whole list, through prepareApps and
 * publishPrepared, or as batches that applyCheckedRows merges in place; both paths must keep the
 * rows and the two position maps, one for unfiltered and one for shown rows, in step.
 * requestUpdateCheck decides whether a check is due and posts it; checkForUpdates runs it on the
 * worker pool, and the run reaches back through callbacks that hold the engine weakly. State is
 * touched on the main thread, and a generation number tells a run whether it still owns the
 * refresh state.
 */
#include "engine/UpdateEngine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "base/Dates.h"
#include "engine/UpdateResultMerger.h"
#include "library/CellarRule.h"
#include "base/Log.h"
#include "homebrew/HomebrewFormulaAutoUpgradeCoordinator.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdatePayloadKey.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"
#include "base/RequiredDependency.h"

namespace tandrel {

// Construction and startUp are two steps because weak_from_this gives an empty pointer until a
// shared_ptr owns the engine, and the callbacks made in this class depend on it. The deleter keeps
// a plain pointer to the main executor, so the executor must outlive the last reference to the
// engine.
std::shared_ptr<UpdateEngine> UpdateEngine::create(Dependencies dependencies) {
    MainExecutor* main = &dependencies.mainExecutor;
    // requireMainThread is a member and no engine exists yet, so the same check is written out
    // here. It ends the process rather than returning null, so callers get an engine or nothing at
    // all.
    if (!main->isMainThread()) {
        std::fputs("UpdateEngine::create called off the main thread\n", stderr);
        std::abort();
    }
    // The engine's state belongs to the main thread, so its destruction runs there too.
    std::shared_ptr<UpdateEngine> engine(new UpdateEngine(std::move(dependencies)), [main](UpdateEngine* engine) {
        if (main->isMainThread()) {
            delete engine;
        } else {
            // The last reference may be dropped on a worker, for instance by a callback that had
            // just locked its weak pointer. The delete is then queued, and the engine is gone only
            // once the main thread gets to it.
            main->post([engine] { delete engine; });
        }
    });
    // Runs after the shared_ptr has taken ownership; called from the constructor, it could not
    // hand out weak pointers to the engine.
    engine->startUp();
    return engine;
}

// Optional dependencies get their fallbacks here: without a pool for saved rows the worker pool
// serves, and without a wall clock nowSince1970 does. startupRecoveryHasRun_ is the negation of
// requiresStartupRecovery, so an engine that needs no recovery starts out as if it had already
// run, which is what permitsNewUpdateWork asks for.
UpdateEngine::UpdateEngine(Dependencies dependencies)
    : preferencesStore_(dependencies.preferencesStore),
      main_(dependencies.mainExecutor),
      clock_(dependencies.clock),
      pool_(dependencies.workerPool),
      savedRowsPool_(dependencies.savedRowsPool != nullptr ? *dependencies.savedRowsPool : dependencies.workerPool),
      planBuilder_(std::move(dependencies.planBuilder)),
      healthMonitor_(dependencies.healthMonitor),
      wallClock_(dependencies.wallClock ? std::move(dependencies.wallClock) : std::function<double()>(nowSince1970)),
      caskFacts_(dependencies.caskFacts),
      notifications_(dependencies.notifications),
      releaseNotes_(dependencies.releaseNotes),
      outdatedFormulae_(dependencies.outdatedFormulae),
      outdatedCasks_(dependencies.outdatedCasks),
      shellExecutor_(std::move(dependencies.shellExecutor)),
      discoveryService_(dependencies.discoveryService),
      libraryCache_(std::move(dependencies.libraryCache)),
      websiteResolver_(std::move(dependencies.websiteResolver)),
      iconPrefetcher_(dependencies.iconPrefetcher),
      providerSetup_(std::move(dependencies.providerSetup)),
      launchPreloads_(std::move(dependencies.launchPreloads)),
      executionCoordinator_(std::move(dependencies.executionCoordinator)),
      operationManager_(std::move(dependencies.operationManager)),
      packageVerificationProfiles_(std::move(dependencies.packageVerificationProfiles)),
      brewJobs_(dependencies.brewJobs),
      brewJobNotifications_(dependencies.brewJobNotifications),
      hooks_(std::move(dependencies.hooks)),
      filterEngine_(dependencies.preferencesStore),
      startupRecoveryHasRun_(!dependencies.requiresStartupRecovery),
      startupRecoveryCoordinator_(std::move(dependencies.startupRecoveryCoordinator)),
      sourceRegistry_(std::move(dependencies.sourceRegistry)),
      architectureContext_(dependencies.architectureContext) {
    // The members are tested, not the parameter, because the registry has been moved out of the
    // parameter by this point.
    requireDependency(sourceRegistry_, "UpdateEngine", "source registry");
    requireDependency(healthMonitor_, "UpdateEngine", "health monitor");
}

// There is no default case, so a compiler that warns about unhandled enumerators can point at a
// Field added without a name here.
std::string_view UpdateEngine::fieldName(Field field) {
    switch (field) {
        case Field::activeOperations: return "activeOperations";
        case Field::apps: return "apps";
        case Field::appsRevision: return "appsRevision";
        case Field::candidateRefreshFailurePresentation: return "candidateRefreshFailurePresentation";
        case Field::checkingAppIds: return "checkingAppIds";
        case Field::downgradeRecoveryRequest: return "downgradeRecoveryRequest";
        case Field::errorMessage: return "errorMessage";
        case Field::hasCompletedInitialScan: return "hasCompletedInitialScan";
        case Field::isChangingVersionBranch: return "isChangingVersionBranch";
        case Field::isCheckingUpdates: return "isCheckingUpdates";
        case Field::isScanning: return "isScanning";
        case Field::lastAutoCheckDate: return "lastAutoCheckDate";
        case Field::lastCheckFinishedAt: return "lastCheckFinishedAt";
        case Field::lastScanDate: return "lastScanDate";
        case Field::pendingUpdateRequests: return "pendingUpdateRequests";
        case Field::publisherMigrationRequest: return "publisherMigrationRequest";
        case Field::recoveryHolds: return "recoveryHolds";
        case Field::recoveryNotice: return "recoveryNotice";
        case Field::refreshPhase: return "refreshPhase";
    }
    // Reached only by a value that has no case above.
    return "unknown";
}

// Runs on the main thread (see create); a check task still running is cancelled and every update
// still waiting for a review gets none.
UpdateEngine::~UpdateEngine() {
    // Runs on the pool hold a token of this source. A token keeps the shared stop state alive, so
    // the request also reaches a run that goes on after the engine is gone.
    exitStop_.request_stop();
    checkScheduler_->cancel();
    downgradeReviews_.close();
    publisherMigrationReviews_.close();
    // The release-notes work lives on the main thread; a last release elsewhere leaves it to the owner.
    if (releaseNotes_ && main_.isMainThread()) releaseNotes_->cancelAll();
}

// The thread stands in for a lock on the engine's fields. Unlike an assert, which NDEBUG removes,
// the check aborts in every kind of build; the operation name in the message is the only hint at
// which call was wrong.
void UpdateEngine::requireMainThread(const char* operation) const {
    if (main_.isMainThread()) return;
    std::fprintf(stderr, "UpdateEngine: %s called off the main thread\n", operation);
    std::abort();
}

// ---- published properties ----

const std::vector<AppWithUpdate>& UpdateEngine::apps() const { return *apps_; }
// Shares the published list without copying it. A reader may keep the pointer across later
// publishes, which is why hasSpareRows asks heldAlone before an older list is written to again.
std::shared_ptr<const std::vector<AppWithUpdate>> UpdateEngine::sharedApps() const { return apps_; }
std::int64_t UpdateEngine::appsRevision() const { return appsRevision_; }
bool UpdateEngine::isScanning() const { return isScanning_; }
bool UpdateEngine::isCheckingUpdates() const { return isCheckingUpdates_; }
const std::optional<RefreshPhase>& UpdateEngine::refreshPhase() const { return refreshPhase_; }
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

// The setters pair a member with its Field enumerator by hand. A mismatched pair would still
// compile and announce the wrong property, so check both when adding one.
void UpdateEngine::setIsScanning(bool value) { publish(isScanning_, value, UpdateEngine::Field::isScanning); }
void UpdateEngine::setIsCheckingUpdates(bool value) { publish(isCheckingUpdates_, value, UpdateEngine::Field::isCheckingUpdates); }
void UpdateEngine::setRefreshPhase(std::optional<RefreshPhase> phase) { publish(refreshPhase_, phase, UpdateEngine::Field::refreshPhase); }
void UpdateEngine::setLastCheckFinishedAt(std::optional<double> instant) {
    publish(lastCheckFinishedAt_, instant, UpdateEngine::Field::lastCheckFinishedAt);
}

void UpdateEngine::setLastAutoCheckDate(std::optional<double> date) {
    publish(lastAutoCheckDate_, std::move(date), UpdateEngine::Field::lastAutoCheckDate);
}
void UpdateEngine::setErrorMessage(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message), UpdateEngine::Field::errorMessage);
}

// Finds the reason an application is held back, or nothing. The key is made by canonicalBundlePath
// here and in holdForRecovery alike; a key made any other way could miss a hold.
std::optional<std::string> UpdateEngine::recoveryHold(const AppInstallation& installation) const {
    requireMainThread("recoveryHold");
    // With no holds there is nothing to find, so the path is not worked out at all.
    if (recoveryHolds_.empty()) return std::nullopt;
    const auto found = recoveryHolds_.find(canonicalBundlePath(installation.installLocation.string()));
    if (found == recoveryHolds_.end()) return std::nullopt;
    return found->second;
}

// Edits a copy and hands it to publish, so that the change is announced; writing into
// recoveryHolds_ directly would change it silently. A second hold for the same path replaces the
// first reason.
void UpdateEngine::holdForRecovery(const std::string& applicationPath, std::string reason) {
    auto holds = recoveryHolds_;
    holds[canonicalBundlePath(applicationPath)] = std::move(reason);
    publish(recoveryHolds_, std::move(holds), UpdateEngine::Field::recoveryHolds);
}

void UpdateEngine::setRecoveryNotice(std::optional<std::string> notice) {
    publish(recoveryNotice_, std::move(notice), UpdateEngine::Field::recoveryNotice);
}

// The notices are swapped out for an empty list as they are passed on, so a second call finds
// nothing and reports nothing twice. Without a coordinator they stay where they are.
void UpdateEngine::recoveryNoticeShown() {
    if (untoldRecoveryNotices_.empty() || !startupRecoveryCoordinator_) return;
    startupRecoveryCoordinator_->noticesShown(std::exchange(untoldRecoveryNotices_, {}));
}
void UpdateEngine::setCandidateRefreshFailurePresentation(
    std::optional<CandidateRefreshFailurePresentation> presentation) {
    publish(candidateRefreshFailurePresentation_, std::move(presentation), UpdateEngine::Field::candidateRefreshFailurePresentation);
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

// Both halves are needed: the first keeps work back until a required recovery has run, the second
// while one is in progress.
bool UpdateEngine::permitsNewUpdateWork() const { return startupRecoveryHasRun_ && !isRunningStartupRecovery_; }

// Prefers the unfiltered rows, since the shown list lacks whatever the filter hides. It falls back
// to the shown rows when the unfiltered list is empty, which covers rows published without one.
// The result is a full copy that the caller may change.
std::vector<AppWithUpdate> UpdateEngine::currentAppsSnapshot() const {
    requireMainThread("currentAppsSnapshot");
    return appState_->unfilteredApps().empty() ? *apps_ : appState_->unfilteredApps();
}

// Makes the same choice as currentAppsSnapshot but shares the list instead of copying it.
std::shared_ptr<const std::vector<AppWithUpdate>> UpdateEngine::sharedCurrentApps() const {
    requireMainThread("sharedCurrentApps");
    return appState_->unfilteredApps().empty() ? apps_ : appState_->sharedUnfilteredApps();
}

// ---- the application list ----

bool UpdateEngine::isAppListEmpty() const {
    requireMainThread("isAppListEmpty");
    return apps_->empty();
}

// A list readied for publishing: the unfiltered rows as the engine keeps them, the rows shown,
// where each application stands in both, and the settings it was made under. The rows a branch
// placeholder replaced are kept as they came, so that the list can be prepared again from what it
// was made from.
struct UpdateEngine::PreparedApps final : PreparedAppList {
    AppFilterEngine::Inputs inputs;
    std::vector<AppWithUpdate> unfiltered;
    std::vector<std::pair<std::size_t, AppWithUpdate>> beforePlaceholders;
    std::unordered_map<Uuid, std::size_t> unfilteredPositions;
    std::shared_ptr<const std::vector<AppWithUpdate>> visible;
    std::unordered_map<Uuid, std::size_t> visiblePositions;

    // Gives back the rows as they came in, with the originals laid over their placeholders. The
    // saved positions date from before annotateNewerInstalledEditions ran, so they rely on it
    // keeping the number and order of rows. Afterwards this object is used up: its rows are gone
    // and its position maps describe nothing.
    std::vector<AppWithUpdate> takeRows() override {
        std::vector<AppWithUpdate> rows = std::move(unfiltered);
        for (auto& [position, row] : beforePlaceholders) rows[position] = std::move(row);
        beforePlaceholders.clear();
        visible.reset();
        return rows;
    }
};

// Works from its arguments alone and touches no engine state, so appListPreparation can hand it to
// another thread. The filter settings must therefore come in complete, version branch selections
// included.
std::unique_ptr<UpdateEngine::PreparedApps> UpdateEngine::prepareApps(std::vector<AppWithUpdate> rows,
                                                                      AppFilterEngine::Inputs inputs) {
    auto prepared = std::make_unique<PreparedApps>();
    // Placeholders go in before the edition marks and the filter, so that both see the rows as
    // they will be published. Given three rows of which the second gets a placeholder,
    // beforePlaceholders holds position 1 with the original row, and rows[1] holds the
    // placeholder.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::optional<AppWithUpdate> placeholder = branchPlaceholder(rows[i], inputs.versionBranches))
            prepared->beforePlaceholders.emplace_back(i, std::exchange(rows[i], std::move(*placeholder)));
    prepared->unfiltered = annotateNewerInstalledEditions(std::move(rows));
    prepared->unfilteredPositions.reserve(prepared->unfiltered.size());
    // emplace leaves an existing entry alone, so a repeated identifier keeps its first position:
    // identifiers a, b, a give a at 0 and b at 1.
    for (std::size_t i = 0; i < prepared->unfiltered.size(); ++i)
        prepared->unfilteredPositions.emplace(prepared->unfiltered[i].id(), i);
    auto visible = std::make_shared<const std::vector<AppWithUpdate>>(
        AppFilterEngine::filteredApps(prepared->unfiltered, inputs));
    // The shown rows need a map of their own, because a filtered list puts the same application at
    // a different position.
    prepared->visiblePositions.reserve(visible->size());
    for (std::size_t i = 0; i < visible->size(); ++i) prepared->visiblePositions.emplace((*visible)[i].id(), i);
    prepared->visible = std::move(visible);
    // Moved last, since the placeholders and the filter above still read the settings.
    // applyPreparedApps compares them later with the settings then in force.
    prepared->inputs = std::move(inputs);
    return prepared;
}

// Empties the prepared list into the engine. The unfiltered rows and their positions are put in
// place before publishIndexedApps tells anyone, so a listener that asks for the current rows
// during the notification gets the new ones.
std::shared_ptr<const std::vector<AppWithUpdate>> UpdateEngine::publishPrepared(PreparedApps& prepared) {
    requireMainThread("applyApps");
    releaseOnPool(appState_->replaceUnfilteredApps(std::move(prepared.unfiltered)));
    prepared.beforePlaceholders.clear();
    std::unordered_map<Uuid, std::size_t> previous = std::exchange(unfilteredPositions_, std::move(prepared.unfilteredPositions));
    // The old map travels inside the task and is cleared while the task runs, so its nodes are
    // freed on the worker instead of holding up the main thread.
    pool_.submit([doomed = std::move(previous)]() mutable { doomed = {}; });
    return publishIndexedApps(std::move(prepared.visible), std::move(prepared.visiblePositions));
}

// Prepares and publishes in one go on the main thread, under the settings of this moment, and
// returns the list now shown. appListPreparation and applyPreparedApps split the same work so that
// the costly half can run elsewhere.
std::shared_ptr<const std::vector<AppWithUpdate>> UpdateEngine::applyAppsReturningRows(std::vector<AppWithUpdate> rows) {
    requireMainThread("applyApps");
    return publishPrepared(*prepareApps(std::move(rows), filterEngine_.inputs()));
}

// The settings are copied here, on the main thread, and the returned function captures that copy
// and no engine. It can therefore run on another thread, more than once, and even after the engine
// is gone.
AppListPreparation UpdateEngine::appListPreparation() const {
    requireMainThread("appListPreparation");
    return [inputs = filterEngine_.inputs()](std::vector<AppWithUpdate> rows) -> std::unique_ptr<PreparedAppList> {
        return prepareApps(std::move(rows), inputs);
    };
}

void UpdateEngine::applyPreparedApps(std::unique_ptr<PreparedAppList> list) {
    requireMainThread("applyPreparedApps");
    // A null list or one of another type fails the cast and is ignored, leaving the published list
    // as it was.
    auto* prepared = dynamic_cast<PreparedApps*>(list.get());
    if (prepared == nullptr) return;
    // Settings changed meanwhile: the rows are prepared again under the settings of now.
    if (AppFilterEngine::Inputs now = filterEngine_.inputs(); prepared->inputs != now) {
        PerformanceSignposts::event("applyPreparedApps.preparedAgain");
        // Starts from the rows takeRows restores, not from the prepared ones. branchPlaceholder
        // leaves a row that already is a placeholder alone, so a placeholder made under a
        // selection that has since been dropped would otherwise stay in the list.
        publishPrepared(*prepareApps(prepared->takeRows(), std::move(now)));
    } else {
        publishPrepared(*prepared);
    }
    releaseOnPool(std::move(list));
}

// Replaces the unfiltered rows without publishing anything: the shown list and its positions stay
// as they are. The index has to follow at once, because applyCheckedRows finds the row to merge
// through it.
void UpdateEngine::setUnfilteredApps(std::vector<AppWithUpdate> rows) {
    releaseOnPool(appState_->replaceUnfilteredApps(std::move(rows)));
    indexUnfilteredApps();
}

void UpdateEngine::indexUnfilteredApps() {
    // Positions of the first row of each application, as the merge finds its current row.
    unfilteredPositions_.clear();
    const std::vector<AppWithUpdate>& unfiltered = appState_->unfilteredApps();
    for (std::size_t i = 0; i < unfiltered.size(); ++i) unfilteredPositions_.emplace(unfiltered[i].id(), i);
}

// Publishes a whole new list whose positions were worked out beforehand. The spare and its stale
// positions describe the list being replaced, so they are dropped first; copying rows by those
// positions into a later list would mix two lists. The flag passed on tells publishApps not to
// build the maps again.
std::shared_ptr<const std::vector<AppWithUpdate>> UpdateEngine::publishIndexedApps(
    std::shared_ptr<const std::vector<AppWithUpdate>> visible, std::unordered_map<Uuid, std::size_t> visiblePositions) {
    shownRows_.reset();
    spareRows_.reset();
    spareBase_.reset();
    spareStalePositions_.clear();
    std::unordered_map<Uuid, std::size_t> previous = std::exchange(visiblePositions_, std::move(visiblePositions));
    pool_.submit([doomed = std::move(previous)]() mutable { doomed = {}; });
    return publishApps(std::move(visible), std::nullopt, true);
}

// The one place where apps_ changes hands. A call with replaced rows means the positions still
// hold, a call marked as indexed means the caller has already set them, and a call with neither
// has both maps rebuilt here on the main thread.
std::shared_ptr<const std::vector<AppWithUpdate>> UpdateEngine::publishApps(
    std::shared_ptr<const std::vector<AppWithUpdate>> visible, std::optional<ReplacedRows> replaced, bool indexed) {
    if (!replaced && !indexed) {
        shownRows_.reset();
        spareRows_.reset();
        spareBase_.reset();
        spareStalePositions_.clear();
        indexUnfilteredApps();
        visiblePositions_.clear();
        for (std::size_t i = 0; i < visible->size(); ++i) visiblePositions_.emplace((*visible)[i].id(), i);
    }

    // The order matters to listeners: during willChange apps() still gives the old list,
    // appsValues carries the new one as its argument, and during didChange apps() gives the new
    // one.
    willChange.emit(UpdateEngine::Field::apps);
    appsValues.emit(*visible);
    std::shared_ptr<const std::vector<AppWithUpdate>> previous = std::exchange(apps_, std::move(visible));
    // A list replaced as a whole is freed on the pool (one replaced row by row stays the spare).
    if (!replaced) releaseOnPool(std::move(previous));
    // Describes the change while didChange runs: the replaced positions with their old rows after
    // a batch, nothing after a whole new list. It has to be set before the emit.
    replacedRows_ = std::move(replaced);
    didChange.emit(UpdateEngine::Field::apps);
    replacedRows_.reset();  // the old rows are needed only while the change is told
    // Goes up by one for each list published, even if the rows turn out equal, so a differing
    // revision means that a list was published in between.
    publish(appsRevision_, appsRevision_ + 1, UpdateEngine::Field::appsRevision);
    return apps_;
}

// Merges a batch of checked rows into the unfiltered list and, where possible, swaps just those
// rows in the shown list. Example: with A and B shown and a batch holding B, replaced becomes
// position 1 with the old B, and A is not looked at. The quick path holds only while the same rows
// stay visible in the same places; otherwise the whole list is filtered again.
void UpdateEngine::applyCheckedRows(const std::vector<AppWithUpdate>& checked,
                                    const std::set<std::string>& knownCaskRevisionBundleIDs) {
    requireMainThread("applyCheckedRows");
    // This is the live unfiltered list, so the merges below take effect at once, whichever way the
    // shown list is published afterwards.
    std::vector<AppWithUpdate>& rows = appState_->writableUnfilteredApps();
    const std::set<std::string>& completedLauncherUpdates = preferencesStore_.settings().completedLauncherUpdates;
    // The batch is written into a separate vector, because the list in apps_ may be in the hands
    // of readers and must not change under them.
    std::shared_ptr<std::vector<AppWithUpdate>> visible = writableCopyOfApps();
    ReplacedRows replaced;
    std::unordered_set<std::size_t> replacedPositions;  // each position told once, with the row before the batch
    bool refilter = false;
    bool editions = false;
    for (const AppWithUpdate& row : checked) {
        const auto at = unfilteredPositions_.find(row.id());
        // Applications that left the list since the check began are skipped. The size and
        // identifier tests also guard against an outdated position, which would otherwise put the
        // result on another application's row.
        if (at == unfilteredPositions_.end() || at->second >= rows.size() || rows[at->second].id() != row.id()) continue;
        AppWithUpdate& current = rows[at->second];
        // Read before current is moved into the merge below, which leaves it without dependable
        // contents.
        SharedOptional<AppInstallation> newerEdition = current.newerInstalledEdition;
        AppWithUpdate merged =
            UpdateResultMerger::mergeRow(std::move(current), row, knownCaskRevisionBundleIDs, true);
        // Put back before annotateInPlace, since a placeholder copies this field from the row it
        // replaces.
        merged.newerInstalledEdition = std::move(newerEdition);
        annotateInPlace(merged);
        current = std::move(merged);
        // Only installations of the edition product take part in newer editions.
        if (current.installation.bundleIdentifier == kEditionProductBundleIdentifier) editions = true;
        // Once a new filtering is certain, work on single shown rows would be thrown away. The
        // loop still goes on, because the remaining rows must be merged into the unfiltered list.
        if (refilter || editions) continue;
        std::optional<AppWithUpdate> shown = filterEngine_.visibleRow(current, completedLauncherUpdates);
        const auto position = visiblePositions_.find(current.id());
        // A row shown before and after is swapped in place, and a row hidden both times needs
        // nothing. The two mixed cases shift the positions of the rows behind it, which a swap
        // cannot express.
        if (shown && position != visiblePositions_.end()) {
            AppWithUpdate& standing = (*visible)[position->second];
            if (replacedPositions.insert(position->second).second) replaced.emplace_back(position->second, std::move(standing));
            standing = std::move(*shown);
        } else if (shown || position != visiblePositions_.end()) {
            refilter = true;  // the row appears or leaves: the visible rows are filtered again
        }
    }
    // Done over the whole list after the loop, because the marks depend on several installations
    // together and not on the row just merged.
    if (editions) rows = annotateNewerInstalledEditions(std::move(rows));
    if (refilter || editions) {
        publishApps(std::make_shared<std::vector<AppWithUpdate>>(filterEngine_.filteredApps(rows)));
    } else {
        // The list shown until now becomes the spare, stale where this batch replaced rows.
        spareStalePositions_.clear();
        spareStalePositions_.reserve(replaced.size());
        for (const auto& [position, old] : replaced) spareStalePositions_.push_back(position);
        // Two vectors take turns. After a whole publish shownRows_ is empty, so batch one copies
        // the list into L1 and leaves no spare. Batch two copies again into L2 and keeps L1 as the
        // spare. Batch three can bring L1 up to date at the stale positions and write into it,
        // with no full copy. This has to happen before publishApps, which takes visible over.
        spareRows_ = std::exchange(shownRows_, visible);
        spareBase_ = visible;
        publishApps(std::move(visible), std::move(replaced));
    }
}

// The spare can be reused only if the list it was measured against is still the one shown.
// spareBase_ is weak and is locked for the comparison, so a new list that happens to land at a
// freed list's address is not mistaken for it.
bool UpdateEngine::hasSpareRows() const {
    return spareRows_ && spareBase_.lock() == apps_ && spareRows_->size() == apps_->size() && heldAlone(spareRows_);
}

// Returns a vector equal to the shown list that the caller may write to. Either way the spare is
// used up, so a second call in a row makes a full copy.
std::shared_ptr<std::vector<AppWithUpdate>> UpdateEngine::writableCopyOfApps() {
    if (hasSpareRows()) {
        std::shared_ptr<std::vector<AppWithUpdate>> spare = std::move(spareRows_);
        // Only the positions the last batch wrote can differ. With 300 rows and two stale
        // positions, two rows are copied instead of 300.
        for (const std::size_t position : spareStalePositions_) (*spare)[position] = (*apps_)[position];
        spareStalePositions_.clear();
        return spare;
    }
    // A spare that does not fit the shown list is of no further use; it goes to the pool along
    // with its rows.
    std::shared_ptr<std::vector<AppWithUpdate>> spare = std::move(spareRows_);
    spareStalePositions_.clear();
    releaseOnPool(std::move(spare));
    return std::make_shared<std::vector<AppWithUpdate>>(*apps_);
}

// Takes in copies of the shown list made ahead of time, which spares the main thread the full
// copies that the first two batches after a whole publish would otherwise need: batch one writes
// into the first copy, batch two into the second.
void UpdateEngine::takeCheckedRowsCopies(CheckedRowsCopies copies) {
    requireMainThread("takeCheckedRowsCopies");
    // Copies of a list that has been replaced meanwhile would bring old rows back, so both are
    // dropped unless their base is the very list shown now.
    if (!copies.first || copies.base != apps_) {
        releaseOnPool(std::move(copies.first));
        releaseOnPool(std::move(copies.second));
        return;
    }
    // The first copy is the spare, equal to the list; the second stands for the list shown now,
    // so it becomes the spare after the next batch (equal to that batch's list but where it wrote).
    releaseOnPool(std::exchange(spareRows_, std::move(copies.first)));
    spareBase_ = apps_;
    // The first copy equals the shown list, so nothing in it needs catching up.
    spareStalePositions_.clear();
    if (copies.second) releaseOnPool(std::exchange(shownRows_, std::move(copies.second)));
}

// Returns a new row and leaves its argument alone; annotateInPlace does the same work without
// copying when no placeholder is needed.
AppWithUpdate UpdateEngine::annotateApp(const AppWithUpdate& row) const {
    std::optional<AppWithUpdate> placeholder = branchPlaceholder(row);
    return placeholder ? std::move(*placeholder) : row;
}

void UpdateEngine::annotateInPlace(AppWithUpdate& row) const {
    if (std::optional<AppWithUpdate> placeholder = branchPlaceholder(row)) row = std::move(*placeholder);
}

std::optional<AppWithUpdate> UpdateEngine::branchPlaceholder(const AppWithUpdate& row) const {
    return branchPlaceholder(row, preferencesStore_.settings().versionBranches);
}

// Decides whether a row's candidate must give way because the user chose a version branch it does
// not belong to. Returning nothing means that the row stays as it is. Taking the selections as an
// argument lets prepareApps call this without reading the settings store.
std::optional<AppWithUpdate> UpdateEngine::branchPlaceholder(const AppWithUpdate& row,
                                                             const VersionBranchSelections& selections) {
    if (!row.updateInfo) return std::nullopt;
    // Asked for every row a list publishes: no key is made while there are no selections at all.
    if (selections.empty()) return std::nullopt;
    const auto found = selections.find(versionBranchInstallationKey(row.installation));
    if (found == selections.end()) return std::nullopt;
    const VersionBranchSelection* selection = &found->second;
    // The row already is a placeholder, so it is not wrapped in another.
    if (row.updateInfo->actionPayload.contains(std::string(UpdatePayloadKey::versionBranchUnavailable)))
        return std::nullopt;

    const AppUpdateInfo& candidate = *row.updateInfo;
    // The candidate stays only if all three conditions hold. An installation whose parsed major
    // version is 3, under a selection for 4, gets a placeholder even when the candidate itself
    // matches the selection.
    if (selection->isStorable() &&
        VersionBranchSelection::parseMajorVersion(row.installation.currentVersion) == selection->majorVersion &&
        selection->matches(candidate.latestVersion, candidate.providerIdentifier))
        return std::nullopt;

    AppWithUpdate placeholder = AppWithUpdate::make(
        row.installation, AppUpdateInfo::versionBranchUnavailable(row.installation, selection->providerIdentifier),
        UpdateInfoOrigin::live(), isCellarApp(row.installation.installLocation), {});
    // make is not given these two fields, so they are carried over by hand. A field added to the
    // row later needs the same care here.
    placeholder.newerInstalledEdition = row.newerInstalledEdition;
    placeholder.resolvedWebsite = row.resolvedWebsite;
    return placeholder;
}

// ---- check requests and check runs ----

void UpdateEngine::requestUpdateCheck(const std::string& reason, bool force) {
    // Without a time for its cause, a forced request cannot be answered by a run already under way
    // or finished: it is queued or started.
    requestUpdateCheck(reason, force, std::nullopt);
}

// Decides whether a request starts a check, waits or is dropped. askedSince is the instant of
// whatever caused the request and must come from the same clock as clock_, because it is compared
// with the start times of runs.
void UpdateEngine::requestUpdateCheck(const std::string& reason, bool force, std::optional<double> askedSince) {
    requireMainThread("requestUpdateCheck");
    const std::size_t rowCount = apps_->size();
    // Remembered for the test on an empty list further down: automatic reasons, which start with
    // "auto.", may go ahead without applications when Homebrew is enabled.
    const bool homebrewAutomatic = preferencesStore_.settings().enableHomebrew && reason.starts_with("auto.");
    UpdateCheckScheduler& scheduler = *checkScheduler_;

    // While a check is pending or running, an unforced request is dropped. A forced one counts as
    // answered if the run began at or after its cause: for a cause at 100, a run begun at 105 will
    // do, while one begun at 95 may have missed it, so another check is queued.
    if (isCheckingUpdates_ || scheduler.hasLiveTask()) {
        const bool answeredByRunningCheck =
            askedSince && scheduler.currentRunSince && *scheduler.currentRunSince >= *askedSince;
        if (force && !answeredByRunningCheck)
            scheduler.queuedUpdateCheck = UpdateCheckScheduler::QueuedCheck{reason, true};
        return;
    }
    // A run that began after the request's cause and has finished since asked every feed already.
    if (force && askedSince && scheduler.lastCheckedRunSince && *scheduler.lastCheckedRunSince >= *askedSince) return;
    // The pause between checks binds unforced requests only, and it counts from the end of the
    // last check. Before any check has finished there is nothing to wait for.
    if (!force && lastCheckFinishedAt_ && clock_.now() - *lastCheckFinishedAt_ < minimumSecondsBetweenChecks) return;
    if (rowCount == 0 && !homebrewAutomatic) return;

    auto task = std::make_shared<CheckTask>();
    // Stored before posting, since isCheckingUpdates_ is not yet set at this point; a second
    // request arriving before the posted work runs can then see that one is on its way.
    scheduler.updateCheckTask = task;
    // Taken at the request, which is earlier than the run's first question to a feed. A cause
    // falling in between leads to one check too many rather than to a missed one.
    scheduler.currentRunSince = clock_.now();
    main_.post([weak = weak_from_this(), task, reason] {
        if (auto engine = weak.lock()) engine->scheduledCheck(reason, task);
    });
}

// The reason is put on the scheduler because the run shares that object through its dependencies.
// The task's token goes along, so cancelling the task stops the run.
void UpdateEngine::scheduledCheck(const std::string& reason, const std::shared_ptr<CheckTask>& task) {
    checkScheduler_->currentUpdateCheckReason = reason;
    PerformanceSignposts::event("checkForUpdates.scheduled");
    checkForUpdates({}, task->token());
}

// Gathers what the run needs on the main thread and then moves to the pool. The generation is read
// here, before any waiting, so that a forced refresh during the wait makes this run an outdated
// one. The task holds the engine weakly but the executor by plain pointer, so the executor must
// outlive it.
void UpdateEngine::checkForUpdates(std::function<void()> done, std::stop_token runStop) {
    requireMainThread("checkForUpdates");
    const std::int64_t generation = refreshGeneration_;
    std::weak_ptr<UpdateEngine> weak = weak_from_this();
    MainExecutor* main = &main_;
    pool_.submit([weak, main, generation, dependencies = checkRunDependencies(), ensureProvidersReady =
                  hooks_.ensureProvidersReady, done = std::move(done), callerStop = std::move(runStop),
                  exitStop = exitStop_.get_token()]() mutable {
        // The run stops when its caller stops it or when the program ends.
        std::stop_source stopping;
        // A stop_callback fires at once if its token has already been stopped, so a request made
        // before this line is not lost. stopping is declared first and so destroyed after both
        // callbacks, which refer to it.
        const std::stop_callback byCaller(callerStop, [&stopping] { stopping.request_stop(); });
        const std::stop_callback byExit(exitStop, [&stopping] { stopping.request_stop(); });
        const std::stop_token runStop = stopping.get_token();
        if (ensureProvidersReady) {
            ensureProvidersReady(runStop);
        } else {
            UpdateEngine::ensureProvidersReady(weak, runStop);
        }
        // Built after the wait, so a forced refresh meanwhile already takes the state away.
        const UpdateEngineCheckCoordinator::State state = main->invoke([&] { return checkRunState(weak, generation); });
        UpdateEngineCheckCoordinator::run(dependencies, state, *main, runStop);
        // Posted once run returns, whether it finished or was stopped, so done says that the run
        // is over, not that it succeeded.
        if (done) main->post(std::move(done));
    });
}

// The store, clock and pool are passed as plain pointers and must live until the run has ended.
// Hooks take precedence over the built-in behaviour.
UpdateEngineCheckCoordinator::Dependencies UpdateEngine::checkRunDependencies() const {
    UpdateEngineCheckCoordinator::Dependencies dependencies;
    dependencies.preferencesStore = &preferencesStore_;
    dependencies.checkScheduler = checkScheduler_;
    dependencies.providerCheckContext = providerCheckContext();
    dependencies.clock = &clock_;
    dependencies.pool = &pool_;
    dependencies.caskFacts = caskFacts_;
    dependencies.notifications = notifications_;
    dependencies.releaseNotes = releaseNotes_;
    if (hooks_.refreshCommandLineUpdates) {
        dependencies.refreshCommandLineUpdates = hooks_.refreshCommandLineUpdates;
    } else if (outdatedFormulae_ && outdatedCasks_ && shellExecutor_) {
        dependencies.refreshCommandLineUpdates = [formulae = outdatedFormulae_, casks = outdatedCasks_,
                                                  shell = shellExecutor_](std::stop_token stop) {
            return UpdateEngineCheckCoordinator::refreshHomebrewIndex(*formulae, *casks, *shell, stop);
        };
    } else {
        // Stands in when the Homebrew services are not all there, so the coordinator gets a
        // callable function in each case; false is its fixed answer.
        dependencies.refreshCommandLineUpdates = [](std::stop_token) { return false; };
    }
    dependencies.persistUpdateInfo = updateInfoWriter();
    dependencies.startFormulaAutoUpgrade = hooks_.startFormulaAutoUpgrade;
    // Without a hook and without Homebrew jobs this stays empty, so an empty function is a value
    // the coordinator can receive.
    if (!dependencies.startFormulaAutoUpgrade && brewJobs_) {
        dependencies.startFormulaAutoUpgrade = [weak = weak_from_this(),
                                                services = HomebrewFormulaAutoUpgradeCoordinator::Services{
                                                    &main_, &pool_, brewJobs_, hooks_.isPreparingHomebrewUpgrade,
                                                    hooks_.isCaskInstallerBusy, shellExecutor_, wallClock_}] {
            if (const auto engine = weak.lock()) HomebrewFormulaAutoUpgradeCoordinator::start(engine->preferencesStore_, services);
        };
    }
    dependencies.wallClock = wallClock_;
    return dependencies;
}

// Builds the run's view of the engine; it must be called on the main thread, because it reads
// fields directly. The callbacks lock the weak pointer anew at each call, so a run does not keep
// the engine alive, and they have a harmless answer ready once it is gone, such as an empty list.
UpdateEngineCheckCoordinator::State UpdateEngine::checkRunState(const std::weak_ptr<UpdateEngine>& weak,
                                                                std::int64_t generation) {
    using Rows = std::vector<AppWithUpdate>;
    const std::shared_ptr<UpdateEngine> engine = weak.lock();
    UpdateEngineCheckCoordinator::State state;
    state.apps = [weak] {
        auto e = weak.lock();
        return e ? e->apps_ : std::make_shared<const Rows>();
    };
    state.currentAppsSnapshot = [weak] {
        auto e = weak.lock();
        return e ? e->currentAppsSnapshot() : Rows{};
    };
    state.activeOperationsIsEmpty = [weak] {
        auto e = weak.lock();
        if (!e) return true;
        return e->hooks_.activeOperationsIsEmpty ? e->hooks_.activeOperationsIsEmpty() : e->activeOperations_.empty();
    };
    // A plain value taken now, unlike its neighbours: it tells whether a check was under way when
    // this run began and does not change later.
    state.isCheckingUpdates = engine && engine->isCheckingUpdates_;
    // forceManualRefresh raises the number: a run started under generation 7 gets false as soon as
    // the engine is at 8. A vanished engine also answers false.
    state.shouldStillOwnRefreshState = [weak, generation] {
        auto e = weak.lock();
        return e && e->refreshGeneration_ == generation;
    };
    state.setIsCheckingUpdates = [weak](bool value) {
        if (auto e = weak.lock()) e->setIsCheckingUpdates(value);
    };
    state.setRefreshPhaseChecking = [weak](bool checking) {
        if (auto e = weak.lock()) e->setRefreshPhase(checking ? std::optional(RefreshPhase::checking) : std::nullopt);
    };
    state.setErrorMessage = [weak](std::optional<std::string> message) {
        if (auto e = weak.lock()) e->setErrorMessage(std::move(message));
    };
    state.recordCheckAttempt = [weak](const std::string& reason, double date) {
        if (auto e = weak.lock(); e && e->backgroundScheduler_) e->backgroundScheduler_->recordCheckAttempt(reason, date);
    };
    // An empty instant clears the time and records no success. The time kept here is on the
    // engine's clock, for measuring the pause between checks, while the background scheduler is
    // given the wall clock time.
    state.setLastCheckFinishedAt = [weak](std::optional<double> instant) {
        auto e = weak.lock();
        if (!e) return;
        e->setLastCheckFinishedAt(instant);
        if (instant && e->backgroundScheduler_) e->backgroundScheduler_->recordCheckSuccess(e->wallClock_());
    };
    // Called on the run's thread: the hook is taken now, on the main thread.
    state.refreshInstalledVersionsFromDisk = [hook = engine ? engine->hooks_.refreshInstalledVersionsFromDisk
                                                            : std::function<void()>{}, weak] {
        if (weak.expired()) return;
        if (hook) {
            hook();
        } else {
            refreshInstalledVersionsFromDisk(weak);
        }
    };
    // Held strongly, unlike the engine, so that the counts a run has raised can be lowered again
    // even after the engine is gone. If it is already gone here, a fresh state takes the counts.
    std::shared_ptr<UpdateEngineAppState> appState = engine ? engine->appState_ : std::make_shared<UpdateEngineAppState>();
    state.markChecking = [appState, weak](const std::vector<Uuid>& ids) { markChecking(ids, *appState, weak); };
    state.unmarkChecking = [appState, weak](const std::vector<Uuid>& ids) { unmarkChecking(ids, *appState, weak); };
    state.applyApps = [weak](Rows rows) {
        auto e = weak.lock();
        return e ? e->applyAppsReturningRows(std::move(rows)) : std::make_shared<const Rows>();
    };
    state.applyCheckedRows = [weak](const Rows& rows, const std::set<std::string>& known) {
        if (auto e = weak.lock()) e->applyCheckedRows(rows, known);
    };
    state.takeCheckedRowsCopies = [weak](CheckedRowsCopies copies) {
        if (auto e = weak.lock()) e->takeCheckedRowsCopies(std::move(copies));
    };
    state.hasSpareRows = [weak] {
        const auto e = weak.lock();
        return e && e->hasSpareRows();
    };
    state.applyResolvedNotes = [weak](const std::map<Uuid, ReleaseNotesResult>& notes) {
        auto e = weak.lock();
        if (!e) return;
        // Only the rows the notes are for are rebuilt, and laid over the list where they stand as a
        // check's batch is: the rest of the list is neither copied nor published again.
        const std::vector<AppWithUpdate>& unfiltered = e->appState_->unfilteredApps();
        if (unfiltered.empty()) {
            // Rows published without the list they were filtered from: the whole list anew.
            Rows rows = e->currentAppsSnapshot();
            for (AppWithUpdate& row : rows) row = applyingResolvedNotes(row, notes);
            e->applyApps(std::move(rows));
            return;
        }
        Rows rows;
        rows.reserve(notes.size());
        for (const auto& [id, result] : notes) {
            const auto at = e->unfilteredPositions_.find(id);
            // Notes may arrive for an application that has left the list or has no update any
            // more; those are passed over.
            if (at == e->unfilteredPositions_.end() || at->second >= unfiltered.size()) continue;
            const AppWithUpdate& row = unfiltered[at->second];
            if (row.id() == id && row.updateInfo) rows.push_back(applyingResolvedNotes(row, notes));
        }
        // Going through applyCheckedRows means that these rows are merged, given placeholders and
        // filtered just as a check's results are.
        if (!rows.empty()) e->applyCheckedRows(rows, e->preferencesStore_.settings().brewCaskRevisionBundleIDs);
    };
    state.performUpdates = [weak](Rows rows) {
        const auto e = weak.lock();
        if (!e) return;
        // The hook comes first, then the engine's own install path.
        if (e->hooks_.updateAll) {
            e->hooks_.updateAll(std::move(rows));
        } else if (e->executionCoordinator()) {
            e->updateAll(std::move(rows));
        } else {
            // An automatic install without an install path ends quietly; only a user's request
            // gets the alert.
            writeLog("No update coordinator is available; the automatic install of " + std::to_string(rows.size()) +
                         " apps ends here",
                     UpdateLogLevel::warning, "UpdateEngine");
        }
    };
    // Uses the form without a cause time, so a forced request made during a run is queued behind
    // it.
    state.scheduleUpdateCheck = [weak](const std::string& reason, bool force) {
        if (auto e = weak.lock()) e->requestUpdateCheck(reason, force);
    };
    return state;
}

// Takes the refresh state away from whatever holds it, so that a manual refresh can start from a
// clean slate. It starts nothing itself.
void UpdateEngine::forceManualRefresh() {
    requireMainThread("forceManualRefresh");
    if (isScanning_ || isCheckingUpdates_ || refreshPhase_) {
        const char* phase = !refreshPhase_ ? "nil" : *refreshPhase_ == RefreshPhase::checking ? "checking" : "scanning";
        writeLog(std::string("Forcing manual app refresh; clearing flags (isScanning=") + (isScanning_ ? "true" : "false") +
                     ", isCheckingUpdates=" + (isCheckingUpdates_ ? "true" : "false") + ", refreshPhase=" + phase + ")",
                 UpdateLogLevel::warning, "UpdateEngine");
    }
    // Raising the generation makes shouldStillOwnRefreshState false for runs already started.
    // Cancelling alone would not be enough, as a run notices a stop request only when it looks for
    // one.
    ++refreshGeneration_;
    checkScheduler_->cancel();
    setIsScanning(false);
    setIsCheckingUpdates(false);
    setRefreshPhase(std::nullopt);
}

// Meant for the end of the program: a stop source cannot be reset, so runs started later stop at
// once too. forceManualRefresh leaves exitStop_ alone for that reason.
void UpdateEngine::stopChecksForExit() {
    requireMainThread("stopChecksForExit");
    exitStop_.request_stop();
    checkScheduler_->cancel();
}

// Returns the row with the notes found for it, or unchanged if it has no update or no entry in the
// map.
AppWithUpdate UpdateEngine::applyingResolvedNotes(const AppWithUpdate& row,
                                                  const std::map<Uuid, ReleaseNotesResult>& notes) {
    if (!row.updateInfo) return row;
    const auto found = notes.find(row.id());
    if (found == notes.end()) return row;
    const ReleaseNotesResult& result = found->second;
    AppUpdateInfo info = *row.updateInfo;
    // Text and address are replaced only where the result has them, so a lookup that found nothing
    // leaves the notes already known in place. The result itself is stored in either case.
    if (result.notesText) info.releaseNotes = result.notesText;
    if (result.notesURL) info.releaseNotesURL = result.notesURL;
    info.releaseNotesResult = result;
    info.stability = AppUpdateInfo::stabilityFor(info.isPreRelease);
    AppWithUpdate rebuilt = AppWithUpdate::make(row.installation, std::move(info), row.updateInfoOrigin,
                                                isCellarApp(row.installation.installLocation), {});
    // Carried over by hand, since make does not receive it. The newer edition is not copied;
    // applyCheckedRows puts back the one its current row has.
    rebuilt.resolvedWebsite = row.resolvedWebsite;
    return rebuilt;
}

// ---- checking marks ----

void UpdateEngine::markChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                                const std::weak_ptr<UpdateEngine>& engine) {
    if (ids.empty()) return;
    // Counts instead of flags let checks overlap: an application marked by two runs goes to 2, and
    // the first unmark leaves it at 1, still shown as being checked. A new identifier starts from
    // zero.
    for (const Uuid& id : ids) ++appState.checkingCounts[id];
    if (auto alive = engine.lock()) alive->publishCheckingAppIds();
}

// Lowers the counts and removes the entries that reach zero. Removal waits until the counting is
// done, so that the number of ended entries can decide how to do it.
void UpdateEngine::unmarkChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                                  const std::weak_ptr<UpdateEngine>& engine) {
    if (ids.empty()) return;
    std::unordered_map<Uuid, int>& counts = appState.checkingCounts;
    bool changed = false;
    std::size_t ended = 0;
    for (const Uuid& id : ids) {
        auto found = counts.find(id);
        // An unmark without a matching mark is ignored, so a count cannot go below zero and
        // swallow a later mark.
        if (found == counts.end() || found->second < 1) continue;
        changed = true;
        if (--found->second < 1) ++ended;
    }
    if (!changed) return;
    auto alive = engine.lock();
    // Once at least half of the entries have ended, the map is rebuilt: with 10 entries, 5 ended
    // means a rebuild, while 4 are erased one by one. Without an engine there is no pool to free
    // them on, so the entries are erased here.
    if (alive && ended > 0 && ended * 2 >= counts.size()) {
        // A run's end ends the checks of most of the list at once: the few left go into a map of
        // their own, and the entries are freed on the pool.
        std::unordered_map<Uuid, int> left;
        for (const auto& [id, count] : counts)
            if (count > 0) left.emplace(id, count);
        alive->releaseOnPool(std::make_shared<std::unordered_map<Uuid, int>>(std::exchange(counts, std::move(left))));
    } else if (ended > 0) {
        // An identifier listed twice is erased at its first turn and simply not found at the
        // second.
        for (const Uuid& id : ids)
            if (const auto found = counts.find(id); found != counts.end() && found->second < 1) counts.erase(found);
    }
    // Comes after the removal, because publishCheckingAppIds reports each key in the map without
    // looking at its count; an entry left at zero would show as still being checked.
    if (alive) alive->publishCheckingAppIds();
}

void UpdateEngine::markChecking(const std::vector<Uuid>& ids) {
    requireMainThread("markChecking");
    markChecking(ids, *appState_, weak_from_this());
}

void UpdateEngine::unmarkChecking(const std::vector<Uuid>& ids) {
    requireMainThread("unmarkChecking");
    unmarkChecking(ids, *appState_, weak_from_this());
}

// Builds the set anew from the keys of the counts, relying on unmarkChecking to have removed the
// ended ones.
void UpdateEngine::publishCheckingAppIds() {
    std::set<Uuid> ids;
    for (const auto& [id, count] : appState_->checkingCounts) ids.insert(id);
    // The identifiers published until now are freed on the pool: at a run's end they are the
    // whole list's.
    releaseOnPool(std::make_shared<std::set<Uuid>>(
        publish(checkingAppIds_, std::move(ids), UpdateEngine::Field::checkingAppIds)));
}

// ---- callbacks ----

std::function<bool()> UpdateEngine::isAppListEmptyCallback() const {
    // Answers false once the engine is gone, so a late caller does not take a vanished engine for
    // an empty list. While the engine lives, the call must come from the main thread, as
    // isAppListEmpty aborts elsewhere.
    return [weak = weak_from_this()] {
        auto engine = weak.lock();
        return engine && engine->isAppListEmpty();
    };
}

// The callback holds the engine weakly and gives no rows once it is gone, so here an empty result
// can mean either case. Like the method it wraps, it belongs on the main thread.
std::function<std::vector<AppWithUpdate>()> UpdateEngine::currentAppsSnapshotCallback() const {
    return [weak = weak_from_this()] {
        auto engine = weak.lock();
        return engine ? engine->currentAppsSnapshot() : std::vector<AppWithUpdate>{};
    };
}

}  // namespace tandrel
