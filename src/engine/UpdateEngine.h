#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/SharedValue.h"
#include "base/SlicedRelease.h"
#include "base/Observable.h"
#include "model/ReplacedRows.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/AppFilterEngine.h"
#include "model/AuthorizationReviewQueue.h"
#include "homebrew/BrewJobHistoryRecorder.h"
#include "homebrew/BrewJobQueueing.h"
#include "model/DowngradeRecoveryRequest.h"
#include "homebrew/HomebrewAdoptionPlan.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "engine/UpdateExecutionCoordinating.h"
#include "homebrew/VerifiedPackageCaskJobOutcome.h"
#include "library/AppListPublishing.h"
#include "engine/BackgroundScheduler.h"
#include "engine/LaunchRefreshCoordinator.h"
#include "engine/RefreshPhase.h"
#include "engine/StartupRecovering.h"
#include "engine/UpdateCheckScheduler.h"
#include "engine/UpdateCheckWorkflow.h"
#include "engine/UpdateEngineAppState.h"
#include "engine/UpdateEngineCheckCoordinator.h"
#include "engine/UpdateEngineScanCoordinator.h"
#include "engine/UpdateProviderChecker.h"
#include "library/AppDiscoveryService.h"
#include "library/AppIconCache.h"
#include "library/AppLibraryCache.h"
#include "library/AppScanPipeline.h"
#include "model/AppWithUpdate.h"
#include "model/CachedCandidateRefreshOutcome.h"
#include "model/ArchitectureContext.h"
#include "model/PackageVerification.h"
#include "model/UpdatePreflightGates.h"
#include "sources/SourceAdapters.h"
#include "sources/SourceRegistry.h"

namespace tandrel {

class NotificationManager;
class PostUpdateReconciler;
class PreferencesStore;
class UpdateHealthMonitor;

// The one owner of the application list every view shows and of the state of every refresh.
//
// All state lives on the main thread: every read and write of it happens there (a call from
// another thread aborts), and work that blocks runs on the worker pool and posts its result back
// through the main executor (runInBackground). Observers are told a published property's name on
// willChange before it changes and on didChange after; the rows also come as a stream of new values
// (appsValues), announced before the property holds them.
//
// Created once by the composition root through create(); callbacks handed to other objects hold
// the engine weakly and give a neutral answer once it is gone. The engine is always destroyed on
// the main thread (dropping the last reference elsewhere posts the destruction there).
class UpdateEngine final : public AppListPublishing,
                           public ScheduledCheckTarget,
                           public std::enable_shared_from_this<UpdateEngine> {
public:
    // What the engine asks of the operations and services that are built elsewhere. Each may be
    // left empty: the engine then does without (the answer in brackets).
    struct Hooks {
        // Returns once a provider setup has registered providers. Blocks. [returns at once]
        std::function<void(std::stop_token)> ensureProvidersReady;
        // Re-reads installed versions before a check. Blocks. [returns at once]
        std::function<void()> refreshInstalledVersionsFromDisk;
        // Refreshes the command-line package lists. Blocks. [the Homebrew index refresh over the
        // outdated lists and shell executor below, when given; else false]
        std::function<bool(std::stop_token)> refreshCommandLineUpdates;
        // Starts the update-information cache write of the applied rows. Main thread. [nothing]
        std::function<void(std::vector<AppWithUpdate>)> persistUpdateInfo;
        // Installs the rows (Update All). Main thread. [nothing]
        std::function<void(std::vector<AppWithUpdate>)> updateAll;
        // Starts the Homebrew formula auto-upgrade. Main thread. [with the job manager: the
        // formula auto-upgrade over it and the shell executor; else nothing]
        std::function<void()> startFormulaAutoUpgrade;
        // Whether no update operation is registered. [activeOperations is empty]
        std::function<bool()> activeOperationsIsEmpty;
        // Whether an update operation is not in a terminal state. [one in activeOperations is not]
        std::function<bool()> hasUnfinishedUpdateOperation;
        // Whether a Homebrew job is queued, running or waiting for permission. [an open job of the
        // job manager, when given; else false]
        std::function<bool()> hasPendingHomebrewJob;
        // The formula auto-upgrade's busy tests: the upgrade coordinator preparing a batch (main
        // thread) and the cask installer at work (any thread). [false]
        std::function<bool()> isPreparingHomebrewUpgrade;
        std::function<bool()> isCaskInstallerBusy;
        // After a successful adoption job: the cask index reloaded (forced) and the inventory's
        // installed and outdated casks read again. Block; worker thread. [nothing]
        std::function<void()> reloadCaskIndex;
        std::function<void()> refreshCaskInventory;
    };

    // The Homebrew work of the launch sequence. Each blocks until done and is called on a worker
    // thread; an empty one is skipped.
    struct LaunchPreloads {
        std::function<void()> preloadCaskIndex;          // the cask index, not forcing a reload
        std::function<void()> preloadInstalledPackages;  // the installed-packages list
        std::function<void()> refreshHomebrewInventory;  // the due "brew update"
        // [outdatedFormulae / outdatedCasks loaded without forcing, when given]
        std::function<void()> preloadOutdatedFormulae;
        std::function<void()> preloadOutdatedCasks;
    };

    // The services of the provider setup: the configuration tables and the seven source adapters.
    // Without adapters the engine registers no providers itself (the registry is filled by whoever
    // built it) and its provider gate never waits.
    struct ProviderSetup {
        std::shared_ptr<ConfigManager> configManager;  // required when adapters are given
        std::shared_ptr<const std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>>> adapters;
    };

    // What the engine is built over. The references must outlive the engine; the other members
    // are set after construction.
    struct Dependencies {
        Dependencies(PreferencesStore& preferences, MainExecutor& main, Clock& engineClock, WorkerPool& pool)
            : preferencesStore(preferences), mainExecutor(main), clock(engineClock), workerPool(pool) {}

        PreferencesStore& preferencesStore;
        MainExecutor& mainExecutor;
        Clock& clock;  // the boot-time clock in the program, a manual one in tests
        WorkerPool& workerPool;
        // What the window waits for at launch, the saved rows, runs here, at the window's priority;
        // none: on the worker pool.
        WorkerPool* savedRowsPool = nullptr;
        std::shared_ptr<SourceRegistry> sourceRegistry;  // required
        ArchitectureContext architectureContext;
        UpdatePlanBuilder planBuilder;  // annotates accepted candidates for this machine
        std::shared_ptr<StartupRecovering> startupRecoveryCoordinator;
        bool requiresStartupRecovery = true;
        UpdateHealthMonitor* healthMonitor = nullptr;  // required
        std::function<double()> wallClock;              // seconds since 1970; none: the system clock
        // Services of the check run; each may be absent.
        CaskFactsRefreshing* caskFacts = nullptr;
        NotificationManager* notifications = nullptr;
        CheckReleaseNotesWork* releaseNotes = nullptr;
        HomebrewOutdatedListLoading* outdatedFormulae = nullptr;
        HomebrewOutdatedListLoading* outdatedCasks = nullptr;
        std::shared_ptr<ShellExecutor> shellExecutor;
        // The library: scans need the discovery service and the cache, the warm start and the
        // update-information writes the cache. Absent: scans and cache work do nothing.
        AppDiscoveryService* discoveryService = nullptr;
        std::shared_ptr<AppLibraryCache> libraryCache;
        AppWebsiteResolver websiteResolver;           // none: rows get no web site
        AppIconPrefetcher* iconPrefetcher = nullptr;  // none: no icon prefetch
        ProviderSetup providerSetup;
        LaunchPreloads launchPreloads;
        // Update work, which the engine observes. Without a coordinator update requests pass the
        // engine's guards and end there (a warning is logged).
        std::shared_ptr<UpdateExecutionCoordinating> executionCoordinator;
        std::shared_ptr<UpdateOperationManaging> operationManager;
        // The built-in package verification profiles (the verified package path looks casks up).
        PackageVerificationRegistry packageVerificationProfiles;
        // The Homebrew job manager (adoption jobs); none: adoption requests fail.
        BrewJobQueueing* brewJobs = nullptr;
        // The job manager's announcements of finished jobs: formula upgrades enter the update
        // history, and a successful adoption is followed up. None: not observed.
        BrewJobFinishedNotifications* brewJobNotifications = nullptr;
        Hooks hooks;
    };

    // An unforced request this soon after the last check finished is dropped.
    static constexpr double minimumSecondsBetweenChecks = 120;

    // Builds the engine on the main thread.
    static std::shared_ptr<UpdateEngine> create(Dependencies dependencies);

    ~UpdateEngine() override;
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    // ---- observation ----
    // What observers are told changed.
    enum class Field {
        activeOperations, apps, appsRevision, candidateRefreshFailurePresentation, checkingAppIds,
        downgradeRecoveryRequest, errorMessage, hasCompletedInitialScan, isChangingVersionBranch,
        isCheckingUpdates, isScanning, lastAutoCheckDate, lastCheckFinishedAt, lastScanDate,
        pendingUpdateRequests, publisherMigrationRequest, recoveryHolds, recoveryNotice, refreshPhase,
    };

    // The field's name as the code spells it (for messages).
    static std::string_view fieldName(Field field);

    Signal<Field> willChange;
    Signal<Field> didChange;
    Signal<const std::vector<AppWithUpdate>&> appsValues;

    // ---- published properties (main thread) ----
    const std::vector<AppWithUpdate>& apps() const;
    // The same rows as one shared value, which the engine never changes (a change is a new list):
    // views and runs that keep the rows hold this rather than a copy. Read anywhere.
    std::shared_ptr<const std::vector<AppWithUpdate>> sharedApps() const;
    // What the latest change of apps did when it only replaced rows where they stood (a check
    // batch whose rows all stay shown); none when the list may have changed as a whole. Read it
    // while told that apps changed.
    const std::optional<ReplacedRows>& replacedRows() const { return replacedRows_; }
    std::int64_t appsRevision() const;
    bool isScanning() const;
    bool isCheckingUpdates() const;
    const std::optional<RefreshPhase>& refreshPhase() const;
    bool hasCompletedInitialScan() const override;
    const std::optional<double>& lastScanDate() const;       // seconds since 1970
    const std::optional<double>& lastAutoCheckDate() const;  // seconds since 1970
    const std::optional<std::string>& errorMessage() const;
    const std::optional<CandidateRefreshFailurePresentation>& candidateRefreshFailurePresentation() const;
    const std::set<Uuid>& checkingAppIds() const;
    const std::optional<double>& lastCheckFinishedAt() const;  // on the engine's clock
    bool isChangingVersionBranch() const;
    int pendingUpdateRequests() const;
    const std::vector<std::shared_ptr<ActiveUpdateOperation>>& activeOperations() const { return activeOperations_; }
    const std::optional<DowngradeRecoveryRequest>& downgradeRecoveryRequest() const { return downgradeReviews_.shown(); }
    const std::optional<PublisherMigrationConfirmationRequest>& publisherMigrationRequest() const {
        return publisherMigrationReviews_.shown();
    }

    // Written by the refresh runs (check runs, scans, the forced refresh) through the engine.
    void setIsScanning(bool value);
    void setIsCheckingUpdates(bool value);
    void setRefreshPhase(std::optional<RefreshPhase> phase);
    void setLastCheckFinishedAt(std::optional<double> instant);
    void setIsChangingVersionBranch(bool value);

    // Written by the background scheduler, and by the views that dismiss what they showed.
    void setLastAutoCheckDate(std::optional<double> date);
    // The background scheduler's view of the engine (ScheduledCheckTarget).
    bool hasApps() const override { return !isAppListEmpty(); }
    void setLastAutoCheckDate(double secondsSince1970) override {
        setLastAutoCheckDate(std::optional<double>(secondsSince1970));
    }
    void setErrorMessage(std::optional<std::string> message);

    // Applications whose interrupted or failed update recovery has not settled, by their bundle's
    // path, with the reason their row shows: new update work on them is refused until a launch's
    // recovery has settled them.
    std::optional<std::string> recoveryHold(const AppInstallation& installation) const;
    void holdForRecovery(const std::string& applicationPath, std::string reason);
    // What start-up recovery restored, finished or closed, told once; cleared when dismissed.
    const std::optional<std::string>& recoveryNotice() const { return recoveryNotice_; }
    void setRecoveryNotice(std::optional<std::string> notice);
    // Shows what recovery did (one paragraph per application) and writes the finished updates to
    // the history. Main thread.
    void takeRecoveryNotices(const std::vector<StartupRecoveryNotice>& notices);
    // The window has shown the recovery notice: what recovery kept for the user until then (a
    // quarantined record) is not told again. A program that ends before its window showed them
    // tells them at the next launch. Main thread.
    void recoveryNoticeShown();
    // Written by the execution coordinator.
    void setActiveOperations(std::vector<std::shared_ptr<ActiveUpdateOperation>> operations);
    void setCandidateRefreshFailurePresentation(std::optional<CandidateRefreshFailurePresentation> presentation);

    // ---- plain fields ----
    bool didStartInitialWork() const;
    bool isRunningStartupRecovery() const;
    bool startupRecoveryHasRun() const;
    std::int64_t refreshGeneration() const;
    bool providersAreReady() const;
    const ArchitectureContext& architectureContext() const { return architectureContext_; }
    // The one operation manager (cancels running updates); none when the program has none.
    const std::shared_ptr<UpdateOperationManaging>& operationManager() const { return operationManager_; }
    const std::shared_ptr<SourceRegistry>& sourceRegistry() const { return sourceRegistry_; }
    // The library cache the engine reads and writes (none when it was built without one).
    const std::shared_ptr<AppLibraryCache>& libraryCache() const { return libraryCache_; }
    const std::shared_ptr<UpdateEngineAppState>& appState() const { return appState_; }
    const AppFilterEngine& filterEngine() const { return filterEngine_; }
    PreferencesStore& preferencesStore() const { return preferencesStore_; }
    MainExecutor& mainExecutor() const { return main_; }
    Clock& clock() const { return clock_; }
    WorkerPool& workerPool() const { return pool_; }

    // What a provider question of this engine needs (registry, machine, plan builder, monitor).
    ProviderCheckContext providerCheckContext() const;

    // The settings every source adapter registers its provider with, read now.
    ProviderSettingsSnapshot sourceRegistrationSettings() const;

    // No new update work may start while start-up recovery has not finished cleanly or runs now.
    bool permitsNewUpdateWork() const;

    // The rows the engine knows now: the unfiltered rows once any were applied, else apps.
    std::vector<AppWithUpdate> currentAppsSnapshot() const;
    // The same rows shared, not copied: a list the engine holds is never changed in place while
    // someone else holds it, so any thread may read it.
    std::shared_ptr<const std::vector<AppWithUpdate>> sharedCurrentApps() const;

    // ---- the application list ----
    bool isAppListEmpty() const override;
    // Every change of the list goes through here: each row annotated for its pinned version branch,
    // newer editions recomputed, the rows kept unfiltered, the filtered rows published, and the
    // revision counted (also when nothing changed). Answers the published rows.
    std::shared_ptr<const std::vector<AppWithUpdate>> applyAppsReturningRows(std::vector<AppWithUpdate> rows);
    void applyApps(std::vector<AppWithUpdate> rows) override { applyAppsReturningRows(std::move(rows)); }
    // The same in two steps, so that the work on the rows is done away from the main thread: the
    // preparation (asked for on the main thread, run on any) annotates, filters and indexes the
    // rows under the settings of the moment it was asked for; applyPreparedApps only puts the
    // result in place, unless the settings have changed since, when the rows are prepared again.
    AppListPreparation appListPreparation() const override;
    void applyPreparedApps(std::unique_ptr<PreparedAppList> prepared) override;
    // The row unchanged, or with its candidate replaced by the branch placeholder when the user
    // pinned it to a branch the candidate (or the installed version) is not on.
    AppWithUpdate annotateApp(const AppWithUpdate& row) const;
    // The same, in place: an unchanged row is not copied.
    void annotateInPlace(AppWithUpdate& row) const;
    // Lays the rows a running check has rebuilt over the list where they stand: each listed row of
    // an application in `checked` is merged with its checked row (UpdateResultMerger::mergeRow),
    // annotated again and filtered again; every other row is left as it is. Publishes as applyApps
    // does, with the same result as applyApps over a whole merge, but the merge, annotation and
    // filter work follow the batch rather than the list (the published list is still one new copy
    // of the visible rows). When every checked row stays shown, the change is published as the
    // rows it replaced (replacedRows). Rows of applications not listed are dropped.
    void applyCheckedRows(const std::vector<AppWithUpdate>& checked, const std::set<std::string>& knownCaskRevisionBundleIDs);
    // Takes copies of the list for the next batches to write into (see CheckedRowsCopies) when the
    // list is still their base; else they are let go on the worker pool, as are the lists they
    // replace. Main thread.
    void takeCheckedRowsCopies(CheckedRowsCopies copies);
    // Whether the next check batch writes into a spare list rather than into a copy of the list.
    bool hasSpareRows() const;

    // ---- check requests and check runs ----
    // Every automatic or indirect check goes through here (main thread): at most one check task;
    // while one runs a forced request waits (the newest replaces an older one) and an unforced one
    // is dropped; an unforced request within 120 s of the last finish is dropped; an empty list is
    // checked only when Homebrew is on and the reason begins with "auto.". Logs nothing.
    void requestUpdateCheck(const std::string& reason, bool force) override;
    // The same, for a request whose cause arose at `askedSince` (on the engine's clock): a forced
    // request that finds a check running which was accepted at or after that moment is answered
    // by that check and does not wait for another, so one cause asks each feed once.
    void requestUpdateCheck(const std::string& reason, bool force, std::optional<double> askedSince);
    const UpdateCheckScheduler& checkScheduler() const { return *checkScheduler_; }

    // Runs one check now (main thread; returns at once): the run works on the worker pool and
    // `done`, when given, is posted to the main thread when it has finished. `runStop` is the
    // run's task (a check task's token, or none for a check started directly).
    void checkForUpdates(std::function<void()> done = {}, std::stop_token runStop = {});

    // The user's Refresh: takes the refresh state away from every scan and check still running
    // (they go on, but no longer clear the flags), cancels the check scheduler and clears the flags.
    void forceManualRefresh();
    // The program is ending: every check run and scan under way stops (also one started without a
    // stop token of its own), as do start-up recovery and the launch's first scan, and no waiting
    // request follows them; nothing is published. Main thread.
    void stopChecksForExit();

    // The row with the resolved notes of its installation laid over its candidate (text and link
    // only when the result has them), stability from the pre-release flag, status re-evaluated.
    static AppWithUpdate applyingResolvedNotes(const AppWithUpdate& row, const std::map<Uuid, ReleaseNotesResult>& notes);

    // ---- start-up (UpdateEngineStartup.cpp) ----
    // The main-thread forms return at once: the work runs on the worker pool and `done`, when given,
    // is posted to the main thread when it has finished (also when the engine is gone by then).
    // The blocking forms take the engine weakly, do nothing once it is gone, and must be called on a
    // worker thread, never on the main thread.

    // Start-up recovery, then the cold-launch work. Call when the main window is shown; any number
    // of calls: while an inspection runs, or once the work has started, a call does nothing; after
    // an inspection found open issues the next call inspects again.
    void runStartupRecovery(std::function<void()> done = {});
    static void runStartupRecovery(const std::weak_ptr<UpdateEngine>& engine, std::stop_token stop = {});

    // Recovery put these applications back after the saved rows were read, so those rows were
    // validated against what the interrupted updates had left on disk: their saved candidates are
    // validated again against the bundles now in place and shown when they hold. Waits for the
    // saved rows; reads the update-information cache only when a row of them lacks a candidate.
    // Blocks.
    static void revalidateRestoredRows(const std::weak_ptr<UpdateEngine>& engine,
                                       const std::vector<std::filesystem::path>& restored);
    // Blocks until the warm start has ended (its rows published, or nothing to publish); returns at
    // once without a warm start or once it has ended.
    static void awaitSavedRows(const std::weak_ptr<UpdateEngine>& engine);

    // The cold-launch work: the provider gate, the launch sequence (the scan, once the warm start
    // has ended, beside the cask-index preload, the "launch.postScan" request, the Homebrew
    // preloads), then the missed-check and missed-window recovery of the background scheduler.
    // Blocks.
    static void performInitialScan(const std::weak_ptr<UpdateEngine>& engine, std::stop_token stop = {});

    // The background scheduler (in the program a BackgroundScheduler built over this engine after
    // create()): every check run records its attempt and success there, and the cold launch asks
    // it to catch up. Main thread.
    void setBackgroundScheduler(std::shared_ptr<BackgroundScheduling> scheduler);
    // The reconciliation of the list after an update (built over this engine after create()):
    // after a successful cask upgrade job the upgraded casks' rows are read again from disk and
    // checked afresh, and after every update its application's row. Main thread.
    void setPostUpdateReconciler(std::shared_ptr<PostUpdateReconciler> reconciler);

    // Loads the configuration and registers every provider anew (see ProviderSetup).
    void setupProviders(std::function<void()> done = {});
    static void setupProviders(const std::weak_ptr<UpdateEngine>& engine);
    // Returns once a setup has registered at least one provider, waiting for the setup started at
    // construction or running one more; never loops. Blocks.
    static void ensureProvidersReady(const std::weak_ptr<UpdateEngine>& engine, std::stop_token stop = {});

    // One library scan; with autoCheck, a forced "scan.auto" check is requested after a successful
    // scan while automatic checks are on. A scan already running makes this do nothing.
    void scanForApps(bool autoCheck, std::function<void()> done = {});
    static void scanForApps(const std::weak_ptr<UpdateEngine>& engine, bool autoCheck, std::stop_token stop = {});

    // ---- installed state (UpdateEngineInstalledState.cpp) ----
    // Re-reads every row whose bundle changed on disk; forgets the skipped versions of applications
    // whose version changed (one settings write per application) and publishes the rows when any
    // changed. Blocks.
    void refreshInstalledVersionsFromDisk(std::function<void()> done);
    static void refreshInstalledVersionsFromDisk(const std::weak_ptr<UpdateEngine>& engine);
    // Re-reads one row whatever its date, publishes it with the given candidate, and revalidates
    // that candidate with its source. Blocks.
    static CachedCandidateRefreshOutcome refreshChangedInstalledState(const std::weak_ptr<UpdateEngine>& engine,
                                                                      const AppWithUpdate& row,
                                                                      std::stop_token stop = {});
    // Marks a cached (or stale) row's candidate stale with the failure; nothing is saved. Main thread.
    void markCachedCandidateStale(const AppWithUpdate& row, const CandidateRefreshFailure& failure);
    // Drops the row's candidate; unless dropOnly, re-reads installed versions first and re-checks
    // the application afterwards. Blocks.
    static void invalidateCachedCandidate(const std::weak_ptr<UpdateEngine>& engine, const AppWithUpdate& row,
                                          bool dropOnly, std::stop_token stop = {});
    // Puts the information (or none) into the row, publishes the list and starts the cache write.
    // Answers the row as published, or none when the list does not hold or does not show it. Main
    // thread.
    std::optional<AppWithUpdate> replaceUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info);
    // Starts the write of the rows' live update information to the library cache and returns at
    // once (the persistUpdateInfo hook when given). Any thread.
    void persistUpdateInfo(std::vector<AppWithUpdate> rows) const;
    void persistUpdateInfo(std::shared_ptr<const std::vector<AppWithUpdate>> rows) const;
    // The same start of the write as a callable that holds what it needs and not the engine.
    std::function<void(std::shared_ptr<const std::vector<AppWithUpdate>>)> updateInfoWriter() const;
    // A row rebuilt from an installation and a candidate: origin live without a candidate, status
    // from the availability rule, Cellar flag from the resolved path, the given web site.
    static AppWithUpdate rebuiltRow(AppInstallation installation, std::optional<AppUpdateInfo> info,
                                    UpdateInfoOrigin origin, std::optional<ResolvedWebsite> website,
                                    const std::set<std::string>& knownCaskRevisionBundleIDs);

    // ---- single-application refresh (SingleAppUpdateRefreshCoordinator.cpp) ----
    // Asks the sources of one application now (45 s) and puts the answer into its row; answers the
    // row's information afterwards, or the source's answer for an application not in the list.
    void refreshUpdate(const AppInstallation& installation,
                       std::function<void(std::optional<AppUpdateInfo>)> done = {});
    // The blocking forms, and the revalidation of a cached candidate, are
    // SingleAppUpdateRefreshCoordinator's.

    // ---- for the coordinators that work on the engine from a worker thread ----
    // Runs `work(engine)` on the main thread and waits for it; none (false for work without a
    // result) when the engine is gone. Never call it on the main thread.
    template <class F>
    static auto onMain(MainExecutor& main, const std::weak_ptr<UpdateEngine>& engine, F work);
    // The main executor of a living engine, or nullptr.
    static MainExecutor* mainExecutorOf(const std::weak_ptr<UpdateEngine>& engine);
    // The wall clock of the engine's records (seconds since 1970).
    double wallClockNow() const { return wallClock_(); }

    // ---- version branches (UpdateEngineVersionBranch.cpp) ----
    // Whether a pin may change now: no change, update request, scan, check, start-up recovery,
    // checking mark, unfinished update operation or pending Homebrew job. Main thread.
    bool canChangeVersionBranch() const;
    // Stores the pin (none: follow the latest version) after checking that it names the row's
    // branch provider and its installed major version, clears the row's candidate and the library
    // cache, registers the providers anew and re-checks the application. Does nothing when a change
    // is not possible now or the pin is not valid for the row.
    void changeVersionBranch(std::optional<VersionBranchSelection> selection, const AppWithUpdate& row,
                             std::function<void()> done = {});
    static void changeVersionBranch(const std::weak_ptr<UpdateEngine>& engine,
                                    const std::optional<VersionBranchSelection>& selection, const AppWithUpdate& row,
                                    std::stop_token stop = {});
    // Whether the row's update lies on the branch the user pinned (true without a pin). Main thread.
    bool permitsUpdateCandidate(const AppWithUpdate& row) const;

    // ---- update entry points (UpdateEngineUpdates.cpp) ----
    // The main-thread forms return at once and post `done` when the coordinator has finished with
    // the request; the blocking forms take the engine weakly and run on a worker thread.
    // While a version-branch change runs, requests are dropped silently.

    // One row, interactively (the coordinator may ask for confirmations). A row whose candidate lies
    // outside the pinned version branch is refused with the error line.
    void performUpdate(const AppWithUpdate& row, std::function<void()> done = {});
    static void performUpdate(const std::weak_ptr<UpdateEngine>& engine, const AppWithUpdate& row, std::stop_token stop = {});
    // Update All over the rows (ignored applications never start; nothing is asked).
    void updateAll(std::vector<AppWithUpdate> rows, std::function<void()> done = {});
    static void updateAll(const std::weak_ptr<UpdateEngine>& engine, const std::vector<AppWithUpdate>& rows,
                          std::stop_token stop = {});
    // The retry of the candidate-refresh failure shown: the failure is cleared and its application's
    // row, when still listed, updated again.
    void retryCandidateRefresh(std::function<void()> done = {});
    // Cancels the newest in-progress operation of the application adopted under the cask token.
    static void cancelVerifiedPackageUpdate(const std::weak_ptr<UpdateEngine>& engine, const std::string& token,
                                            std::stop_token stop = {});
    // Removes the operation's application's finished operations, when the operation has finished.
    void dismissFinishedOperations(const ActiveUpdateOperation& operation);
    // "Clear Completed" of the progress panel: the operation manager (when there is one) removes
    // every finished operation from the list, which is then published in one change.
    void clearCompletedOperations();

    // The update of a cask that installs a signed package, as a verified single update: the
    // installation found by its cask token (one scan when not found), the Homebrew source asked,
    // the update run and its operation's end turned into an outcome. Never fails; blocks.
    static VerifiedPackageCaskJobOutcome performVerifiedPackageUpdate(const std::weak_ptr<UpdateEngine>& engine,
                                                                      const std::string& token, std::stop_token stop = {});
    // The installation of the first row adopted under the (normalised) token, else of the first row
    // whose bundle identifier is the target of the token's verification profile, marked adopted.
    std::optional<AppInstallation> installationForCaskToken(const std::string& token,
                                                            const std::vector<AppWithUpdate>& rows) const;

    // The engine as the observer of the update requests it hands to the execution coordinator,
    // holding the engine weakly (UpdateEngineUpdates.cpp). Any thread.
    static std::shared_ptr<UpdateExecutionObserving> executionObserver(const std::weak_ptr<UpdateEngine>& engine,
                                                                       MainExecutor& main);

    // ---- authorization reviews (UpdateEngineUpdates.cpp) ----
    // Asks the user and blocks until answered: none when declined, when `stop` is requested (the
    // request then leaves the queue) or when the engine goes away. Worker thread.
    static std::optional<DowngradeRecoveryAuthorization> requestDowngradeRecoveryAuthorization(
        const std::weak_ptr<UpdateEngine>& engine, const DowngradeRecoveryRequest& request, std::stop_token stop = {});
    static std::optional<PublisherMigrationAuthorization> requestPublisherMigrationAuthorization(
        const std::weak_ptr<UpdateEngine>& engine, const PublisherMigrationConfirmationRequest& request,
        std::stop_token stop = {});
    // The user's answer to the review shown. Main thread.
    void resolveDowngradeRecoveryReview(bool approved);
    void resolvePublisherMigrationReview(bool approved);
    // The queue steps (main thread).
    using DowngradeReviews = AuthorizationReviewQueue<DowngradeRecoveryRequest, DowngradeRecoveryAuthorization>;
    using PublisherMigrationReviews =
        AuthorizationReviewQueue<PublisherMigrationConfirmationRequest, PublisherMigrationAuthorization>;
    const std::vector<DowngradeReviews::Pending>& pendingDowngradeRecoveryConfirmations() const {
        return downgradeReviews_.pending();
    }
    const std::vector<PublisherMigrationReviews::Pending>& pendingPublisherMigrationConfirmations() const {
        return publisherMigrationReviews_.pending();
    }
    void enqueueDowngradeRecoveryConfirmation(DowngradeRecoveryRequest request,
                                              std::shared_ptr<ReviewWaiter<DowngradeRecoveryAuthorization>> waiter,
                                              bool cancelled = false);
    void enqueuePublisherMigrationConfirmation(PublisherMigrationConfirmationRequest request,
                                               std::shared_ptr<ReviewWaiter<PublisherMigrationAuthorization>> waiter,
                                               bool cancelled = false);
    void cancelDowngradeRecoveryConfirmation(const Uuid& requestID);
    void cancelPublisherMigrationConfirmation(const Uuid& requestID);
    void presentNextDowngradeRecoveryRequest();
    void presentNextPublisherMigrationRequest();

    // ---- Homebrew work (UpdateEngineHomebrew.cpp) ----
    // Queues one adoption job for the applications (main thread). Fails, queueing nothing, while a
    // version-branch change runs or an application is pinned to a branch, and with the plan's error.
    std::expected<void, HomebrewAdoptionRequestError> adoptWithHomebrew(
        const std::vector<AppInstallation>& applications, const std::map<Uuid, std::string>& caskSelections);
    static std::expected<HomebrewAdoptionPlan, HomebrewAdoptionService::AdoptionError> makeHomebrewAdoptionPlan(
        const std::vector<AppInstallation>& applications, const std::set<Uuid>& ignoredAppIds,
        const std::map<Uuid, std::string>& caskSelections);
    static std::expected<std::pair<AppInstallation, std::string>, HomebrewAdoptionService::AdoptionError>
    resolveAdoptionToken(const AppInstallation& installation, const std::map<Uuid, std::string>& caskSelections);
    // After a successful adoption job: Homebrew's state reloaded, the library scanned (no check),
    // and adopted applications that were ignored ignored again. Blocks; worker thread.
    static void restoreAfterHomebrewAdoption(const std::weak_ptr<UpdateEngine>& engine,
                                             const std::vector<PendingHomebrewAdoption>& pendingAdoptions,
                                             std::stop_token stop = {});

    // ---- checking marks ----
    // Counts one check more (less) for each identifier; the identifiers with a count form
    // checkingAppIds, published when the engine is still there. Unmarking an identifier that has no
    // count changes and publishes nothing. Main thread only.
    static void markChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                             const std::weak_ptr<UpdateEngine>& engine);
    static void unmarkChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                               const std::weak_ptr<UpdateEngine>& engine);
    void markChecking(const std::vector<Uuid>& ids);
    void unmarkChecking(const std::vector<Uuid>& ids);

    // ---- callbacks for other objects (hold the engine weakly) ----
    // False once the engine is gone.
    std::function<bool()> isAppListEmptyCallback() const;
    // An empty list once the engine is gone.
    std::function<std::vector<AppWithUpdate>()> currentAppsSnapshotCallback() const;

    // Runs `work()` on the worker pool and then `done(engine, result)` on the main thread, unless
    // the engine is gone by then. Called on the main thread.
    template <class Work, class Done>
    void runInBackground(Work work, Done done);

private:
    explicit UpdateEngine(Dependencies dependencies);

    // Starts the provider setup and the warm start, and observes finished Homebrew jobs (create()
    // calls it once).
    void startUp();
    // A finished Homebrew job: a successful adoption job's applications are followed up.
    void handleFinishedBrewJob(const BrewJobFinishedNotification& notification);
    bool hasUnfinishedUpdateOperation() const;
    bool hasPendingHomebrewJob() const;
    // Runs `work()` on the worker pool, then posts `done` to the main thread.
    void runDetached(std::function<void()> work, std::function<void()> done);

    void requireMainThread(const char* operation) const;
    // Whether the re-read of installed versions would change nothing: every row's bundle carries the
    // date its row recorded, or those that do not read back unchanged. False when the unfiltered
    // rows are empty, the list changed meanwhile or the engine is gone. Blocks; worker thread.
    static bool everyBundleAsLastRead(const std::weak_ptr<UpdateEngine>& engine, MainExecutor& main);
    void scheduledCheck(const std::string& reason, const std::shared_ptr<CheckTask>& task);
    UpdateEngineCheckCoordinator::Dependencies checkRunDependencies() const;
    static UpdateEngineCheckCoordinator::State checkRunState(const std::weak_ptr<UpdateEngine>& weak,
                                                             std::int64_t generation);
    static UpdateEngineScanCoordinator::State scanState(const std::weak_ptr<UpdateEngine>& weak,
                                                        std::int64_t generation, bool isScanning);
    // Returns the value replaced, for a caller that lets a large one go elsewhere.
    template <class T, class V>
    T publish(T& field, V&& value, Field name) {
        requireMainThread(fieldName(name).data());
        willChange.emit(name);
        T previous = std::exchange(field, std::forward<V>(value));
        didChange.emit(name);
        return previous;
    }
    void publishCheckingAppIds();
    class ExecutionObserver;
    // The engine's one execution coordinator (none: update requests end at the guards).
    std::shared_ptr<UpdateExecutionCoordinating> executionCoordinator();
    // The guards of an update request; true when it goes on (counted in pendingUpdateRequests).
    bool admitUpdateRequest(const AppWithUpdate* singleRow);
    // After an admitted request: true when an execution coordinator exists; else the request is
    // finished again, the error message says that installing is not available, and false.
    bool reportMissingCoordinator();
    void finishUpdateRequest();
    std::function<void(const std::function<void()>&)> publisherOf(Field name) {
        return [this, name](const std::function<void()>& change) {
            requireMainThread(fieldName(name).data());
            willChange.emit(name);
            change();
            didChange.emit(name);
        };
    }

    PreferencesStore& preferencesStore_;
    MainExecutor& main_;
    Clock& clock_;
    WorkerPool& pool_;
    WorkerPool& savedRowsPool_;
    UpdatePlanBuilder planBuilder_;
    UpdateHealthMonitor* healthMonitor_;
    std::function<double()> wallClock_;
    CaskFactsRefreshing* caskFacts_;
    NotificationManager* notifications_;
    CheckReleaseNotesWork* releaseNotes_;
    HomebrewOutdatedListLoading* outdatedFormulae_;
    HomebrewOutdatedListLoading* outdatedCasks_;
    std::shared_ptr<ShellExecutor> shellExecutor_;
    AppDiscoveryService* discoveryService_;
    std::shared_ptr<AppLibraryCache> libraryCache_;
    AppWebsiteResolver websiteResolver_;
    AppIconPrefetcher* iconPrefetcher_;
    ProviderSetup providerSetup_;
    LaunchPreloads launchPreloads_;
    std::shared_ptr<UpdateExecutionCoordinating> executionCoordinator_;
    std::shared_ptr<UpdateOperationManaging> operationManager_;
    PackageVerificationRegistry packageVerificationProfiles_;
    BrewJobQueueing* brewJobs_;
    BrewJobFinishedNotifications* brewJobNotifications_;
    Hooks hooks_;
    BrewJobFinishedNotifications::Subscription brewJobObserver_;
    BrewJobFinishedNotifications::Subscription finishedJobObserver_;

    // Published.
    std::shared_ptr<const std::vector<AppWithUpdate>> apps_ = std::make_shared<const std::vector<AppWithUpdate>>();
    std::optional<ReplacedRows> replacedRows_;
    std::int64_t appsRevision_ = 0;
    bool isScanning_ = false;
    bool isCheckingUpdates_ = false;
    std::optional<RefreshPhase> refreshPhase_;
    bool hasCompletedInitialScan_ = false;
    std::optional<double> lastScanDate_;
    // When the last successful scan published its rows, on the engine's clock: the cause of the
    // launch's first check.
    std::optional<double> lastScanFinishedAt_;
    std::optional<double> lastAutoCheckDate_;
    std::optional<std::string> errorMessage_;
    std::map<std::string, std::string> recoveryHolds_;
    std::optional<std::string> recoveryNotice_;
    std::vector<StartupRecoveryNotice> untoldRecoveryNotices_;
    std::optional<CandidateRefreshFailurePresentation> candidateRefreshFailurePresentation_;
    std::set<Uuid> checkingAppIds_;
    std::optional<double> lastCheckFinishedAt_;
    bool isChangingVersionBranch_ = false;
    int pendingUpdateRequests_ = 0;
    std::vector<std::shared_ptr<ActiveUpdateOperation>> activeOperations_;
    DowngradeReviews downgradeReviews_{publisherOf(UpdateEngine::Field::downgradeRecoveryRequest)};
    PublisherMigrationReviews publisherMigrationReviews_{
        publisherOf(UpdateEngine::Field::publisherMigrationRequest)};

    // Plain.
    std::shared_ptr<UpdateEngineAppState> appState_ = std::make_shared<UpdateEngineAppState>();
    // Where each application stands in the unfiltered rows and in the published rows (kept by
    // every change of the list, so a batch finds its rows without a pass over the list).
    std::unordered_map<Uuid, std::size_t> unfilteredPositions_;
    std::unordered_map<Uuid, std::size_t> visiblePositions_;
    // Sets the unfiltered rows without publishing them (the shown list is unchanged) and keeps
    // their positions: the one way to change them besides a publish.
    void setUnfilteredApps(std::vector<AppWithUpdate> rows);
    void indexUnfilteredApps();
    // Publishes `visible` as the new list (main thread). With `replaced`, the list only had those
    // rows replaced where they stood, so the positions stay as they are.
    std::shared_ptr<const std::vector<AppWithUpdate>> publishApps(std::shared_ptr<const std::vector<AppWithUpdate>> visible,
                                                                  std::optional<ReplacedRows> replaced = std::nullopt,
                                                                  bool indexed = false);
    // Publishes a whole new list whose positions were indexed already.
    std::shared_ptr<const std::vector<AppWithUpdate>> publishIndexedApps(
        std::shared_ptr<const std::vector<AppWithUpdate>> visible, std::unordered_map<Uuid, std::size_t> visiblePositions);
    // A check batch publishes a new list that differs from the current one in the batch's rows.
    // Rather than copying every row each time, the list published before the current one is taken
    // again once nobody else holds it: only the rows replaced since then are copied into it.
    // `shownRows_` is the current list while a batch built it (else none); `spareRows_` a list
    // equal to `spareBase_` but at the positions listed (the list before the current one, or a copy
    // a run made before its first batch). Any other change of the list drops them all.
    std::shared_ptr<std::vector<AppWithUpdate>> shownRows_;
    std::shared_ptr<std::vector<AppWithUpdate>> spareRows_;
    std::weak_ptr<const std::vector<AppWithUpdate>> spareBase_;
    std::vector<std::size_t> spareStalePositions_;
    // The published rows as a list of the engine's own, equal to them: the spare brought up to
    // date when nobody else holds it, else a copy.
    std::shared_ptr<std::vector<AppWithUpdate>> writableCopyOfApps();
    std::optional<AppWithUpdate> branchPlaceholder(const AppWithUpdate& row) const;
    // The branch placeholder annotateApp puts in the row's place under the given selections; none
    // when the row stays. Any thread.
    static std::optional<AppWithUpdate> branchPlaceholder(const AppWithUpdate& row,
                                                          const VersionBranchSelections& selections);
    struct PreparedApps;
    // The rows annotated, their newer editions found, filtered and indexed under `inputs`: all
    // that applyApps does before it publishes. Any thread.
    static std::unique_ptr<PreparedApps> prepareApps(std::vector<AppWithUpdate> rows, AppFilterEngine::Inputs inputs);
    // Puts a prepared list in place and publishes it (main thread, settings unchanged since).
    std::shared_ptr<const std::vector<AppWithUpdate>> publishPrepared(PreparedApps& prepared);
    // Lets rows go on the worker pool, so that freeing a whole list never holds the main thread; a
    // list of the engine's own that nobody else holds goes a slice at a time.
    template <class Rows>
    void releaseOnPool(Rows rows) {
        if (rows) pool_.submit([doomed = std::move(rows)]() mutable {
            if constexpr (std::is_same_v<Rows, std::shared_ptr<std::vector<AppWithUpdate>>>) {
                if (heldAlone(doomed)) releaseInSlices(*doomed);
            }
            doomed.reset();
        });
    }
    std::shared_ptr<UpdateCheckScheduler> checkScheduler_ = std::make_shared<UpdateCheckScheduler>();
    // Requested when the program ends (or the engine goes): every check run stops with it.
    std::stop_source exitStop_;
    AppFilterEngine filterEngine_;
    bool didStartInitialWork_ = false;
    bool isRunningStartupRecovery_ = false;
    bool startupRecoveryHasRun_;
    std::shared_ptr<StartupRecovering> startupRecoveryCoordinator_;
    std::int64_t refreshGeneration_ = 0;
    std::shared_ptr<SourceRegistry> sourceRegistry_;
    bool providersAreReady_ = false;
    std::shared_future<void> providerSetupTask_;
    // The warm start from the saved last run; scans publish only after it (none without a cache).
    std::shared_future<void> savedRowsLoaded_;
    std::shared_ptr<BackgroundScheduling> backgroundScheduler_;
    std::shared_ptr<PostUpdateReconciler> reconciler_;
    ArchitectureContext architectureContext_;
};

template <class F>
auto UpdateEngine::onMain(MainExecutor& main, const std::weak_ptr<UpdateEngine>& engine, F work) {
    using R = std::invoke_result_t<F&, UpdateEngine&>;
    if constexpr (std::is_void_v<R>) {
        return main.invoke([&]() -> bool {
            const std::shared_ptr<UpdateEngine> alive = engine.lock();
            if (!alive) return false;
            work(*alive);
            return true;
        });
    } else {
        return main.invoke([&]() -> std::optional<R> {
            const std::shared_ptr<UpdateEngine> alive = engine.lock();
            if (!alive) return std::nullopt;
            return work(*alive);
        });
    }
}

template <class Work, class Done>
void UpdateEngine::runInBackground(Work work, Done done) {
    requireMainThread("runInBackground");
    std::weak_ptr<UpdateEngine> weak = weak_from_this();
    MainExecutor* main = &main_;
    pool_.submit([weak, main, work = std::move(work), done = std::move(done)]() mutable {
        // Shared so that the posted task stays copyable whatever the result type is.
        auto result = std::make_shared<decltype(work())>(work());
        auto finish = std::make_shared<Done>(std::move(done));
        main->post([weak, finish, result] {
            if (auto engine = weak.lock()) (*finish)(*engine, std::move(*result));
        });
    });
}

}  // namespace tandrel
