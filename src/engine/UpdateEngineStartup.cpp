// The engine's start-up: provider setup and its gate, the warm start, start-up recovery, the
// cold-launch work and the scan entry.
#include <cstdio>
#include <algorithm>
#include <future>
#include <set>

#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "engine/UpdateEngineScanCoordinator.h"
#include "library/AppLibraryCache.h"
#include "library/AppLibraryWarmStarter.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "model/AppInstallation.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHistoryEntry.h"
#include "base/RequiredDependency.h"

namespace tandrel {

// Call this once a shared_ptr owns the engine: weak_from_this() yields an empty pointer before
// that, and every task started here would then find no engine. Nothing waits here; the saved rows
// and the provider setup are queued, and later steps find them through savedRowsLoaded_ and
// providerSetupTask_.
void UpdateEngine::startUp() {
    std::weak_ptr<UpdateEngine> weak = weak_from_this();
    // The saved rows first, then the provider setup: while the warm start decodes and
    // validates, nothing else of the launch reads, parses or allocates beside it (the program's
    // threads share one malloc arena, so work beside it slows it more than its share of the cores).
    // The checks that need the providers start after the launch scan, which waits for the saved
    // rows anyway. A promise that is never kept (the pool shut down before the task ran) still
    // ends the wait of whoever waits for the saved rows.
    std::shared_ptr<std::promise<void>> rowsLoaded;
    // Without a library cache savedRowsLoaded_ stays an invalid future. awaitSavedRows() takes
    // that as nothing to wait for and returns at once, and the provider setup below skips its wait
    // in the same way.
    if (libraryCache_) {
        rowsLoaded = std::make_shared<std::promise<void>>();
        savedRowsLoaded_ = rowsLoaded->get_future().share();
    }
    const bool setsUpProviders = providerSetup_.adapters != nullptr;
    // The saved rows are what the window waits for: they are built on the pool at the window's
    // priority. The provider setup waits for them, on the worker pool.
    std::shared_future<void> savedRows;
    if (rowsLoaded) {
        // The task holds the engine weakly, so a slow warm start doesn't keep it alive. The main
        // executor and the pool are captured as plain pointers and must outlive the task.
        savedRows = savedRowsPool_
                        .async([weak, rowsLoaded, cache = libraryCache_, context = architectureContext_, main = &main_,
                                prefetcher = iconPrefetcher_, now = wallClock_, pool = &savedRowsPool_] {
                            try {
                                AppLibraryWarmStarter::warmStart(*cache, context, *main,
                                                                 std::weak_ptr<AppListPublishing>(weak), prefetcher,
                                                                 now, pool);
                                rowsLoaded->set_value();
                            } catch (...) {
                                // Storing the exception also makes the future ready. The waits in
                                // this code call wait() and not get(), so a failed warm start
                                // releases them without throwing into the provider setup or the
                                // first scan.
                                rowsLoaded->set_exception(std::current_exception());
                            }
                        })
                        .share();
    }
    if (setsUpProviders) {
        // The future is shared because ensureProvidersReady() takes its own copy and waits on it
        // from another thread. The wait inside the task holds a worker of pool_, while the rows it
        // waits for are queued on savedRowsPool_.
        providerSetupTask_ = pool_.async([weak, savedRows] {
                                      if (savedRows.valid()) savedRows.wait();
                                      setupProviders(weak);
                                  }).share();
    }
    if (brewJobNotifications_) {
        brewJobObserver_ = BrewJobHistoryRecorder::startObserving(
            *brewJobNotifications_, BrewJobHistoryRecorder::Services{&preferencesStore_, &main_, &pool_, wallClock_});
        finishedJobObserver_ = brewJobNotifications_->subscribe([weak](const BrewJobFinishedNotification& notification) {
            if (const auto engine = weak.lock()) engine->handleFinishedBrewJob(notification);
        });
    }
}

// Main thread only, since performInitialScan() reads the pointer there. The scheduler is optional,
// but it has to be set before the launch run returns if missed checks are to be caught up at
// launch; with none set that step is skipped.
void UpdateEngine::setBackgroundScheduler(std::shared_ptr<BackgroundScheduling> scheduler) {
    requireMainThread("setBackgroundScheduler");
    backgroundScheduler_ = std::move(scheduler);
}

void UpdateEngine::setPostUpdateReconciler(std::shared_ptr<PostUpdateReconciler> reconciler) {
    requireMainThread("setPostUpdateReconciler");
    reconciler_ = std::move(reconciler);
}

// ---- provider setup ----

void UpdateEngine::setupProviders(std::function<void()> done) {
    requireMainThread("setupProviders");
    runDetached([weak = weak_from_this()] { setupProviders(weak); }, std::move(done));
}

// Blocks while it loads the configuration and rebuilds the registry, so it belongs on a worker
// thread. It goes to the main thread only for short steps that read or write engine state, and
// each of these gives none once the engine is gone, which ends the setup early.
void UpdateEngine::setupProviders(const std::weak_ptr<UpdateEngine>& engine) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    struct Taken {
        ProviderSetup setup;
        std::shared_ptr<SourceRegistry> registry;
    };
    // The ready flag is dropped before the registry is touched, so the gate in
    // ensureProvidersReady() cannot report ready while providers are being cleared and registered
    // again. Copying the registry's shared_ptr keeps it alive for the work done off the main
    // thread.
    const std::optional<Taken> taken = onMain(*main, engine, [](UpdateEngine& e) {
        e.providersAreReady_ = false;
        return Taken{e.providerSetup_, e.sourceRegistry_};
    });
    if (!taken || !taken->setup.adapters) return;
    const std::shared_ptr<ConfigManager>& configManager = taken->setup.configManager;
    requireDependency(configManager, "UpdateEngine", "configuration manager");

    if (auto loaded = configManager->load(); !loaded) {
        // The adapters register with whatever configuration the manager holds.
        writeLog("Failed to load config: " + loaded.error().description(), UpdateLogLevel::warning,
                 "UpdateEngine");
    }
    // Emptied first so that a repeated setup starts from nothing instead of adding to the
    // providers of the run before.
    taken->registry->clear();

    struct Registration {
        ProviderSettingsSnapshot settings;
        ArchitectureContext architecture;
    };
    // The settings are read in a second trip to the main thread, after the configuration has
    // loaded, so registration uses those in force now and not those from before the load. If the
    // engine went away meanwhile, the setup ends here with the registry left empty.
    const std::optional<Registration> registration = onMain(*main, engine, [](UpdateEngine& e) {
        return Registration{e.sourceRegistrationSettings(), e.architectureContext_};
    });
    if (!registration) return;
    taken->registry->setVersionBranches(registration->settings.versionBranches);
    registerProviders(*taken->setup.adapters, registration->settings, registration->architecture, configManager,
                      *taken->registry);
    const std::size_t count = taken->registry->providerCount();

    // Ready means at least one provider. Dropping the task handle matters when the count is 0: the
    // flag stays false and no task is left to wait for, so the next ensureProvidersReady() runs
    // the setup again itself. With a count of 5, say, the next call returns at its first gate.
    onMain(*main, engine, [count](UpdateEngine& e) {
        e.providersAreReady_ = count > 0;
        e.providerSetupTask_ = {};
        if (count > 0) {
            writeLog("Registered " + std::to_string(count) + " update providers", UpdateLogLevel::info, "UpdateEngine");
        } else {
            writeLog("No update providers were registered", UpdateLogLevel::warning, "UpdateEngine");
        }
    });
}

// Blocks until a setup has been tried, not until it has succeeded: when no provider registers it
// still returns, and the caller goes on without any. An engine configured without adapters passes
// straight through.
void UpdateEngine::ensureProvidersReady(const std::weak_ptr<UpdateEngine>& engine, std::stop_token) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    struct Gate {
        bool configured = false;
        bool ready = false;
        std::shared_future<void> setupTask;
    };
    // Read afresh on each call, because a setup may finish between two looks. The flag alone is
    // not enough for ready; the registry must also hold a provider at that moment.
    const auto gate = [&] {
        return onMain(*main, engine, [](UpdateEngine& e) {
            return Gate{e.providerSetup_.adapters != nullptr,
                        e.providersAreReady_ && e.sourceRegistry_->providerCount() > 0, e.providerSetupTask_};
        });
    };
    const std::optional<Gate> first = gate();
    if (!first || !first->configured || first->ready) return;
    if (first->setupTask.valid()) {
        // The finished task says nothing about its outcome, so the gate is read again. If the
        // queued setup registered nothing or ended early, the setup below runs once more on this
        // thread.
        first->setupTask.wait();
        const std::optional<Gate> after = gate();
        if (!after || after->ready) return;
    }
    setupProviders(engine);
}

// ---- start-up recovery and the cold-launch work ----

void UpdateEngine::runStartupRecovery(std::function<void()> done) {
    requireMainThread("runStartupRecovery");
    // The launch's work (recovery, then the first scan and what it queues) ends with the program.
    runDetached([weak = weak_from_this(), stop = exitStop_.get_token()] { runStartupRecovery(weak, stop); },
                std::move(done));
}

// Recovery comes before the first scan, and the scan is reached only when the recovery journal
// could be read. This blocks through the recovery, the revalidation of restored rows and the whole
// initial scan, so it needs a worker thread.
void UpdateEngine::runStartupRecovery(const std::weak_ptr<UpdateEngine>& engine, std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    enum class Step { nothing, scan, inspect };
    // The flag is set before anything waits, so overlapping calls cannot both inspect.
    const std::optional<Step> step = onMain(*main, engine, [](UpdateEngine& e) {
        // The first call finds all three flags false, sets isRunningStartupRecovery_ and inspects.
        // A second call during that time gets nothing, and so does one after the initial work has
        // started. After an unreadable journal all three are false again, so a later call inspects
        // anew.
        if (e.didStartInitialWork_ || e.isRunningStartupRecovery_) return Step::nothing;
        if (e.startupRecoveryHasRun_) {
            e.didStartInitialWork_ = true;
            return Step::scan;
        }
        e.isRunningStartupRecovery_ = true;
        return Step::inspect;
    });
    if (!step || *step == Step::nothing) return;
    if (*step == Step::scan) {
        performInitialScan(engine, stop);
        return;
    }

    const std::shared_ptr<StartupRecovering> recovery =
        onMain(*main, engine, [](UpdateEngine& e) { return e.startupRecoveryCoordinator_; }).value_or(nullptr);
    // With no coordinator, or with the engine gone, an empty result stands in and the launch goes
    // on to the scan. The later calls through recovery are reached only when there are issues,
    // which only a coordinator can have returned.
    const StartupRecoveryResult result = recovery ? recovery->recover(stop) : StartupRecoveryResult{};
    const std::vector<StartupRecoveryIssue>& issues = result.issues;
    const std::optional<bool> clean = onMain(*main, engine, [&](UpdateEngine& e) {
        // Only a journal that cannot be read at all pauses every update; a record that could not
        // be settled holds its own application until a later launch settles it, and is told in
        // the recovery notice (which the first scan does not clear).
        const bool journalUnreadable = std::ranges::any_of(issues, [](const StartupRecoveryIssue& issue) {
            return issue.code == "update.recovery.journalUnreadable";
        });
        // A copy, because the held notices added below are for the user's text only;
        // untoldRecoveryNotices_ takes the list as recovery returned it.
        std::vector<StartupRecoveryNotice> notices = result.notices;
        if (!journalUnreadable) {
            for (const StartupRecoveryIssue& issue : issues) {
                const std::string message = recovery->userMessage({issue});
                if (!issue.applicationPath.empty()) e.holdForRecovery(issue.applicationPath, message);
                StartupRecoveryNotice held;
                held.kind = StartupRecoveryNotice::Kind::held;
                held.operationID = issue.operationID;
                held.appDisplayName = issue.appDisplayName;
                held.message = message;
                // Held notices go to the front, so takeRecoveryNotices() meets them before
                // recovery's own. Issues A and B followed by a notice C end up as B, A, C. When an
                // application has both a held and a finished notice, the held message is the one
                // told.
                notices.insert(notices.begin(), std::move(held));
            }
        }
        e.takeRecoveryNotices(notices);
        e.untoldRecoveryNotices_ = result.notices;
        if (!journalUnreadable) {
            e.startupRecoveryHasRun_ = true;
            e.isRunningStartupRecovery_ = false;
            e.didStartInitialWork_ = true;
            return true;
        }
        // startupRecoveryHasRun_ and didStartInitialWork_ stay false on this path, so no scan
        // starts now and a later call may try the recovery again. Clearing the running flag is
        // what lets that call in.
        e.setErrorMessage(recovery->userMessage(issues));
        e.isRunningStartupRecovery_ = false;
        return false;
    });
    // None means the engine went away, false means the journal could not be read; neither goes on
    // to the scan.
    if (!clean || !*clean) return;
    std::vector<std::filesystem::path> restored;
    for (const StartupRecoveryNotice& notice : result.notices)
        if (notice.kind == StartupRecoveryNotice::Kind::restored && !notice.applicationPath.empty())
            restored.emplace_back(notice.applicationPath);
    // Before the scan, which carries the rows' candidates over to the rows it finds.
    revalidateRestoredRows(engine, restored);
    performInitialScan(engine, stop);
}

// Gives rows of restored applications back the update information held in the cache. It picks the
// rows that have none, rebuilds them from the cache off the main thread, then puts in place only
// those that still match. A missing cache or snapshot, or no matching row, leaves the list as it
// is.
void UpdateEngine::revalidateRestoredRows(const std::weak_ptr<UpdateEngine>& engine,
                                          const std::vector<std::filesystem::path>& restored) {
    if (restored.empty()) return;
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    struct Taken {
        std::shared_ptr<AppLibraryCache> cache;
        ArchitectureContext context;
        std::function<double()> now;
    };
    const std::optional<Taken> taken = onMain(*main, engine, [](UpdateEngine& e) {
        return Taken{e.libraryCache_, e.architectureContext_, e.wallClock_};
    });
    if (!taken || !taken->cache) return;
    // Until the saved rows are in, the engine's list may still be empty and no restored
    // application would be found in it.
    awaitSavedRows(engine);

    // The comparison is purely textual: "/opt/x/../app" matches "/opt/app", but a symbolic link to
    // the same folder does not.
    const auto isRestored = [&restored](const AppInstallation& installation) {
        return std::ranges::any_of(restored, [&](const std::filesystem::path& path) {
            return path.lexically_normal() == installation.installLocation.lexically_normal();
        });
    };
    const std::optional<std::vector<AppInstallation>> bare = onMain(*main, engine, [&](UpdateEngine& e) {
        std::vector<AppInstallation> installations;
        for (const AppWithUpdate& row : e.currentAppsSnapshot())
            if (!row.updateInfo && isRestored(row.installation)) installations.push_back(row.installation);
        return installations;
    });
    if (!bare || bare->empty()) return;

    const std::optional<UpdateInfoCacheSnapshot> snapshot = taken->cache->loadUpdateInfoSnapshot(taken->context);
    if (!snapshot) return;
    // The map holds plain pointers to the records, so the snapshot has to stay in scope for as
    // long as rows are made from it.
    const std::map<Uuid, const CachedUpdateInfoRecord*> records = AppLibraryWarmStarter::recordsByInstallationId(snapshot);
    const double now = taken->now ? taken->now() : nowSince1970();
    std::map<Uuid, AppWithUpdate> validated;
    for (const AppInstallation& installation : *bare) {
        AppWithUpdate row = AppLibraryWarmStarter::makeRow(installation, snapshot, records, now);
        // A row that comes back without update information is dropped here, so each entry of
        // validated has something to restore.
        if (row.updateInfo) validated.emplace(installation.id, std::move(row));
    }
    if (validated.empty()) return;

    onMain(*main, engine, [&](UpdateEngine& e) {
        // The rows are read again instead of reusing the earlier selection, since the cache was
        // read off the main thread and the list may have been replaced meanwhile. Reading, merging
        // and applying in one main-thread step leaves no gap for another change.
        std::vector<AppWithUpdate> rows = e.currentAppsSnapshot();
        bool changed = false;
        for (AppWithUpdate& row : rows) {
            const auto found = validated.find(row.id());
            // Only a row still as it was validated: a scan or check meanwhile knows better.
            if (found == validated.end() || row.updateInfo || row.installation != found->second.installation) continue;
            // The row is built anew through make(), with the cask revision setting as it stands
            // now, and keeps its own installation and cellar flag. make() is not given the
            // resolved website, so that is copied over afterwards; without the copy the row would
            // lose it.
            AppWithUpdate replaced = AppWithUpdate::make(row.installation, found->second.updateInfo.optional(),
                                                         found->second.updateInfoOrigin, row.isCellarApp,
                                                         e.preferencesStore_.settings().brewCaskRevisionBundleIDs);
            replaced.resolvedWebsite = row.resolvedWebsite;
            row = std::move(replaced);
            changed = true;
        }
        // When every candidate was overtaken by a scan or check, nothing is applied and the list
        // is not published again for no change.
        if (changed) e.applyApps(std::move(rows));
    });
}

// The future is copied on the main thread and waited for on the caller's. Don't call this on the
// main thread: the warm start is handed the main executor to publish through, so a wait there
// could hold up the very work it waits for.
void UpdateEngine::awaitSavedRows(const std::weak_ptr<UpdateEngine>& engine) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    const std::optional<std::shared_future<void>> loaded =
        onMain(*main, engine, [](UpdateEngine& e) { return e.savedRowsLoaded_; });
    if (!loaded || !loaded->valid()) return;
    const auto interval = PerformanceSignposts::beginInterval("coldLaunch.awaitSavedRows");
    loaded->wait();
    PerformanceSignposts::endInterval(interval);
}

// One notice for the user naming each application once, and a history entry for each update that
// recovery finished.
void UpdateEngine::takeRecoveryNotices(const std::vector<StartupRecoveryNotice>& notices) {
    // An empty list leaves the present recovery notice alone; going on would replace it with an
    // empty text.
    if (notices.empty()) return;
    std::string text;
    std::set<std::string> told;
    for (const StartupRecoveryNotice& notice : notices) {
        // History needs both versions, so a finished notice lacking either is only told. The entry
        // is written before the duplicate test below, so an application whose message is skipped
        // there still gets its history entry.
        if (notice.kind == StartupRecoveryNotice::Kind::finished && !notice.fromVersion.empty() &&
            !notice.toVersion.empty()) {
            UpdateHistoryEntry entry;
            entry.id = Uuid::random();
            entry.appId = AppInstallation::stableIdentifier(notice.bundleIdentifier, notice.applicationPath);
            entry.appName = notice.appDisplayName;
            entry.bundleIdentifier = notice.bundleIdentifier;
            entry.fromVersion = notice.fromVersion;
            entry.toVersion = notice.toVersion;
            entry.updateDate = notice.finishedAt;
            // The notice names its source by provider identifier while history stores a source
            // type, so the descriptors translate between them. With no match the entry keeps its
            // default source type.
            for (const UpdateSourceAdapterDescriptor& descriptor : UpdateSourceAdapterRegistry::adapterDescriptors()) {
                if (descriptor.providerIdentifier == notice.source) entry.sourceType = descriptor.sourceType;
            }
            entry.kind = UpdateHistoryKind::app;
            preferencesStore_.addUpdateHistoryEntry(entry);
        }
        // Quarantined notices are told apart by their message, the others by application name. Two
        // quarantined notices with different texts both appear, while a held and a finished notice
        // for one application give only the first of them.
        const std::string key = notice.kind == StartupRecoveryNotice::Kind::quarantined ? notice.message
                                                                                         : notice.appDisplayName;
        if (!told.insert(key).second) continue;
        // The blank line goes before each message but the first: A and B become A, an empty line,
        // then B.
        text += (text.empty() ? "" : "\n\n") + notice.message;
    }
    setRecoveryNotice(text);
}

// Blocks from the provider gate to the end of the launch run. The providers come first because the
// checks that follow the scan need them registered. If the engine disappears, the actions are
// skipped but the signpost interval is still closed.
void UpdateEngine::performInitialScan(const std::weak_ptr<UpdateEngine>& engine, std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    auto interval = PerformanceSignposts::beginInterval("coldLaunch.initialScan");
    ensureProvidersReady(engine, stop);

    struct Taken {
        LaunchPreloads preloads;
        WorkerPool* pool = nullptr;
        HomebrewOutdatedListLoading* outdatedFormulae = nullptr;
        HomebrewOutdatedListLoading* outdatedCasks = nullptr;
    };
    const std::optional<Taken> taken = onMain(*main, engine, [](UpdateEngine& e) {
        return Taken{e.launchPreloads_, &e.pool_, e.outdatedFormulae_, e.outdatedCasks_};
    });
    if (taken) {
        LaunchRefreshCoordinatorActions actions;
        // The saved rows first: the scan's bundle reads and tool starts would otherwise hold the
        // pool and the cores while the list is still empty. The warm start always ends, whether it
        // published, found nothing or failed.
        actions.scanForApps = [engine, stop] {
            awaitSavedRows(engine);
            scanForApps(engine, true, stop);
        };
        actions.checkForUpdates = [engine] {
            MainExecutor* main = mainExecutorOf(engine);
            if (!main) return;
            // Turns the callback form of checkForUpdates() into a blocking one. The callback
            // refers to a promise on this stack, so the function must not return before it has
            // fired; the wait ensures that. When the engine is gone the callback is never handed
            // over, and waiting would hang, hence the test of started.
            std::promise<void> finished;
            const bool started = onMain(*main, engine, [&](UpdateEngine& e) {
                e.checkForUpdates([&finished] { finished.set_value(); });
            });
            if (started) finished.get_future().wait();
        };
        // The launch's first check is asked for because the scan ended: a check accepted since
        // (the scan's own follow-up) already asks every feed, so the request does not wait for
        // a second run.
        actions.scheduleUpdateCheck = [engine](const std::string& reason, bool force) {
            // Only a request with the launch reason passes the time the last scan finished, which
            // setLastScanDate records in scanState(). Other reasons pass none, so no earlier check
            // is counted as answering them.
            if (MainExecutor* main = mainExecutorOf(engine))
                onMain(*main, engine, [&](UpdateEngine& e) {
                    const bool afterScan = reason == LaunchRefreshCoordinator::launchCheckReason;
                    e.requestUpdateCheck(reason, force, afterScan ? e.lastScanFinishedAt_ : std::nullopt);
                });
        };
        // The cask index too waits for the saved rows: reading it is the launch's largest parse.
        if (taken->preloads.preloadCaskIndex)
            actions.preloadCaskIndex = [engine, preload = taken->preloads.preloadCaskIndex] {
                awaitSavedRows(engine);
                preload();
            };
        actions.preloadInstalledPackages = taken->preloads.preloadInstalledPackages;
        actions.refreshHomebrewInventory = taken->preloads.refreshHomebrewInventory;
        actions.preloadOutdatedFormulae = taken->preloads.preloadOutdatedFormulae;
        // A preload supplied with the launch preloads wins, and the engine's own list loader steps
        // in only when there is none. With neither, the action stays empty. The casks below follow
        // the same rule.
        if (!actions.preloadOutdatedFormulae && taken->outdatedFormulae)
            actions.preloadOutdatedFormulae = [list = taken->outdatedFormulae] { list->loadOutdated(false, {}); };
        actions.preloadOutdatedCasks = taken->preloads.preloadOutdatedCasks;
        if (!actions.preloadOutdatedCasks && taken->outdatedCasks)
            actions.preloadOutdatedCasks = [list = taken->outdatedCasks] { list->loadOutdated(false, {}); };
        actions.performanceReportAndReset = [] { return std::string(); };
        actions.printPerformanceReport = [](const std::string& report) { std::fputs((report + "\n").c_str(), stdout); };
        LaunchRefreshCoordinator::run(false, true, actions, *taken->pool);

        // Missed work is caught up only after the launch run has returned, the check before the
        // install window. The scheduler is read now and not with the other values above, so one
        // set during the launch is still used.
        onMain(*main, engine, [](UpdateEngine& e) {
            if (!e.backgroundScheduler_) return;
            e.backgroundScheduler_->recoverMissedCheck(UpdateScheduleCatchUpTrigger::launch);
            e.backgroundScheduler_->recoverMissedAutoInstallWindow();
        });
    }
    PerformanceSignposts::endInterval(interval);
}

// ---- scans ----

void UpdateEngine::scanForApps(bool autoCheck, std::function<void()> done) {
    requireMainThread("scanForApps");
    runDetached([weak = weak_from_this(), autoCheck, stop = exitStop_.get_token()] { scanForApps(weak, autoCheck, stop); },
                std::move(done));
}

// Gathers all the scan needs in a single main-thread step, then runs it on the calling thread,
// which must be a worker. The generation, the scanning flag and the saved-rows future therefore
// belong to the same moment.
void UpdateEngine::scanForApps(const std::weak_ptr<UpdateEngine>& engine, bool autoCheck, std::stop_token stop) {
    MainExecutor* main = mainExecutorOf(engine);
    if (!main) return;
    using Coordinator = std::pair<UpdateEngineScanCoordinator::Dependencies, UpdateEngineScanCoordinator::State>;
    // Two layers of optional: the outer is none when the engine is gone, the inner when it has no
    // discovery service or library cache. Either way no scan runs and nothing is reported.
    const std::optional<std::optional<Coordinator>> built =
        onMain(*main, engine, [&engine](UpdateEngine& e) -> std::optional<Coordinator> {
            if (!e.discoveryService_ || !e.libraryCache_) return std::nullopt;
            UpdateEngineScanCoordinator::Dependencies dependencies;
            dependencies.preferencesStore = &e.preferencesStore_;
            dependencies.scan = UpdateEngineScanCoordinator::pipelineScan(
                AppScanServices{*e.discoveryService_, *e.libraryCache_, e.websiteResolver_, e.pool_, e.iconPrefetcher_});
            dependencies.clock = &e.clock_;
            dependencies.wallClock = e.wallClock_;
            dependencies.homebrewOwnershipDiffers = [discovery = e.discoveryService_](const std::vector<AppWithUpdate>& rows) {
                // The service is given pointers into rows instead of copies of the installations.
                // They hold only for this call, while the caller's vector is alive.
                std::vector<const AppInstallation*> installations;
                installations.reserve(rows.size());
                for (const AppWithUpdate& row : rows) installations.push_back(&row.installation);
                return discovery->homebrewOwnershipDiffers(installations);
            };
            UpdateEngineScanCoordinator::State state = scanState(engine, e.refreshGeneration_, e.isScanning_);
            state.savedRowsLoaded = e.savedRowsLoaded_;
            return Coordinator{std::move(dependencies), std::move(state)};
        });
    if (!built || !*built) return;
    UpdateEngineScanCoordinator::run(autoCheck, (*built)->first, (*built)->second, *main, stop);
}

// Each callback locks the engine for just its own call, so a long scan doesn't keep it alive. The
// generation and the scanning flag are passed in as values and stay frozen in the record;
// everything else is read from the engine when asked.
UpdateEngineScanCoordinator::State UpdateEngine::scanState(const std::weak_ptr<UpdateEngine>& weak,
                                                           std::int64_t generation, bool isScanning) {
    using Rows = std::vector<AppWithUpdate>;
    UpdateEngineScanCoordinator::State state;
    state.isScanning = isScanning;
    // The scan owns the refresh state only while the engine's generation is the one it started
    // with. Built at generation 7, this answers false once the engine has moved to 8, or is gone.
    state.shouldStillOwnRefreshState = [weak, generation] {
        auto e = weak.lock();
        return e && e->refreshGeneration_ == generation;
    };
    state.currentRows = [weak] {
        auto e = weak.lock();
        // An empty list and not a null pointer, so the scan can read the result without a test.
        return e ? e->sharedCurrentApps() : std::make_shared<const Rows>();
    };
    state.appCount = [weak]() -> std::size_t {
        auto e = weak.lock();
        if (!e) return 0;
        // The unfiltered list counts when it has rows, else the plain one: 40 unfiltered and 12
        // plain give 40, while 0 and 12 give 12.
        return e->appState_->unfilteredApps().empty() ? e->apps_->size() : e->appState_->unfilteredApps().size();
    };
    state.setIsScanning = [weak](bool value) {
        if (auto e = weak.lock()) e->setIsScanning(value);
    };
    state.rescan = [weak] {
        // Goes through the detached overload, so it returns at once and the new scan builds a
        // record of its own with the generation of that time. False means no follow-up check.
        if (auto e = weak.lock()) e->scanForApps(false, {});
    };
    state.setRefreshPhaseScanning = [weak](bool scanning) {
        if (auto e = weak.lock()) e->setRefreshPhase(scanning ? std::optional(RefreshPhase::scanning) : std::nullopt);
    };
    state.setErrorMessage = [weak](std::optional<std::string> message) {
        if (auto e = weak.lock()) e->setErrorMessage(std::move(message));
    };
    state.setHasCompletedInitialScan = [weak](bool value) {
        if (auto e = weak.lock()) e->publish(e->hasCompletedInitialScan_, value, UpdateEngine::Field::hasCompletedInitialScan);
    };
    state.setLastScanDate = [weak](std::optional<double> date) {
        if (auto e = weak.lock()) {
            // A second time is taken from the engine's own clock, apart from the wall-clock date
            // shown to the user. The launch check request passes this one on to tell whether a
            // check was accepted since the scan.
            e->lastScanFinishedAt_ = e->clock_.now();
            e->publish(e->lastScanDate_, date, UpdateEngine::Field::lastScanDate);
        }
    };
    state.applyApps = [weak](Rows rows) {
        if (auto e = weak.lock()) e->applyApps(std::move(rows));
    };
    state.appListPreparation = [weak] {
        const auto e = weak.lock();
        return e ? e->appListPreparation() : AppListPreparation{};
    };
    state.applyPreparedApps = [weak](std::unique_ptr<PreparedAppList> prepared) {
        if (auto e = weak.lock()) e->applyPreparedApps(std::move(prepared));
    };
    state.scheduleUpdateCheck = [weak](const std::string& reason, bool force) {
        const auto e = weak.lock();
        if (!e) return false;
        e->requestUpdateCheck(reason, force);
        // Asked after the request, because it may have started a check or left one waiting. The
        // answer covers any live check, not just the one requested here.
        return e->isCheckingUpdates() || e->checkScheduler().hasLiveTask();
    };
    return state;
}

// ---- single-application refresh ----

void UpdateEngine::refreshUpdate(const AppInstallation& installation,
                                 std::function<void(std::optional<AppUpdateInfo>)> done) {
    requireMainThread("refreshUpdate");
    // The result lives on the heap, shared by the work and the completion, because this method
    // returns before either has run. The work fills it and the completion then reads it; an empty
    // done is allowed and the result is then dropped.
    auto result = std::make_shared<std::optional<AppUpdateInfo>>();
    runDetached([weak = weak_from_this(), installation,
                 result] { *result = SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, installation); },
                [done = std::move(done), result] {
                    if (done) done(*result);
                });
}

}  // namespace tandrel
