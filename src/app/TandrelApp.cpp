#include "app/TandrelApp.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/main/KeyboardShortcutStore.h"
#include "app/onboarding/FirstUpdateJudge.h"
#include "app/preferences/KeyStoreCaption.h"
#include "base/Dates.h"
#include "execution/PreparedUpdateExecution.h"
#include "helper/WardkeepClient.h"
#include "app/shell/LaunchUpdateTestRunner.h"
#include "app/main/MainWindowCommands.h"
#include "app/list/UpdateEngineListAdapter.h"
#include "app/main/UpdateEngineViews.h"
#include "app/assembly/HomebrewAssembly.h"
#include "app/assembly/InstallPath.h"
#include "platform/RunningApplications.h"
#include "app/assembly/RecoveryAssembly.h"
#include "app/assembly/SelfUpdateAssembly.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/whatsnew/TandrelWhatsNewServices.h"
#include "app/whatsnew/WhatsNewSection.h"
#include "base/Log.h"
#include "base/WorkerPool.h"
#include "library/AppLibraryWarmStarter.h"
#include "engine/BackgroundScheduler.h"
#include "engine/DownloadSizeService.h"
#include "engine/PostUpdateReconciler.h"
#include "engine/ScheduleCalendar.h"
#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "engine/UpdateEnginePreferenceBinder.h"
#include "engine/UpdatePrewarmCoordinator.h"
#include "execution/UpdateOperationManager.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/BrewCommandLineExecutor.h"
#include "homebrew/HomebrewCaskIndex.h"
#include "homebrew/HomebrewInventory.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "install/CustomUpdateExecutor.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/VerifiedPackageProfiles.h"
#include "library/AppDiscoveryService.h"
#include "library/AppIconCache.h"
#include "library/AppLibraryCache.h"
#include "library/AppScanPipeline.h"
#include "library/InstalledAppReload.h"
#include "library/WebsiteResolutionService.h"
#include "model/ArchitectureContext.h"
#include "model/RecordCoding.h"
#include "plan/UpdateArchitectureSelection.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/KeychainStore.h"
#include "platform/LinuxSystemEventMonitors.h"
#include "platform/LoginItemService.h"
#include "platform/SecretServiceKeychainStore.h"
#include "platform/UserDefaults.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "releasenotes/TandrelAI.h"
#include "settings/AppState.h"
#include "settings/NotificationManager.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHealthMonitor.h"
#include "sources/AppStoreSigningClassifier.h"
#include "sources/GitHubClassificationCache.h"
#include "sources/GitHubRepositoryEvidence.h"
#include "sources/MasOutdatedCache.h"
#include "sources/SourceRegistry.h"

namespace tandrel {

namespace {

constexpr std::string_view kDefaultsDomain = "com.tandrel.pro";
constexpr std::string_view kLogCategory = "Startup";

std::filesystem::path ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace

TandrelApp::TandrelApp(ShellPlatform platform, TandrelAppOptions options)
    : platform_(platform), options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &BootClock::shared()),
      processRunner_(std::make_shared<ProcessRunner>()),
      healthMonitor_(std::make_unique<UpdateHealthMonitor>()) {
    // Every client built from this configuration ends its requests when the program ends.
    options_.http.endOfProgram = ending_.get_token();
}

// The table of contents: each subsystem over the ones it uses, in dependency order.
const TandrelApp::StateObjects& TandrelApp::makeStateObjects() {
    if (built_) return state_;
    built_ = true;
    const ArchitectureContext architecture = ArchitectureContext::current();
    makeSettings();
    makeLibrary();
    const GraphServices graph = this->graph();
    sources_ = std::make_unique<SourcesAssembly>(graph);
    recovery_ = std::make_unique<RecoveryAssembly>(graph);
    SelfUpdateRunningApplication running = SelfUpdateAssembly::runningApplication(options_);
    installPath_ = std::make_unique<InstallPath>(graph, *sources_, *recovery_, running.bundleURL, architecture);
    selfUpdate_ = std::make_unique<SelfUpdateAssembly>(graph, *sources_, installPath_->helper(),
                                                       installPath_->bundleInstaller(), recovery_->trustDecisions(),
                                                       std::move(running));
    homebrew_ = std::make_unique<HomebrewAssembly>(graph, *sources_, installPath_->helper(), architecture);
    makeEngine(architecture);
    makePostUpdateReconciler();
    makeBackgroundScheduler();
    homebrew_->connectEngine(state_.updateEngine);
    makeLaunchUpdateTestRunner();
    bindMenuBarSetting();
    return state_;
}

GraphServices TandrelApp::graph() const {
    return GraphServices{platform_, options_,  *clock_,    *pool_,     processRunner_,
                         *healthMonitor_, *defaults_, *keychain_, state_.preferencesStore};
}

// The worker pool, the user defaults and shortcuts, the settings store, the main-window state and
// the notifications.
void TandrelApp::makeSettings() {
    MainExecutor& main = platform_.mainExecutor;
    pool_ = std::make_unique<WorkerPool>(options_.workerThreads);
    savedRowsPool_ = std::make_unique<WorkerPool>(AppLibraryWarmStarter::kPoolThreads,
                                                  WorkerPool::kDefaultIdleTimeout, WorkerPool::Priority::window);
    defaults_ = std::make_unique<UserDefaults>(options_.configurationFolder, std::string(kDefaultsDomain));
    globalDefaults_ = std::make_unique<UserDefaults>(options_.configurationFolder, "NSGlobalDomain");
    shortcuts_ = std::make_unique<KeyboardShortcutStore>(*defaults_);
    shortcutActions_ = std::make_unique<ShortcutActionHub>();
    loginItems_ = std::make_unique<XdgAutostartLoginItem>(
        options_.autostartFolder.empty() ? options_.configurationFolder.parent_path() / "autostart" : options_.autostartFolder,
        ownExecutable());
    PreferencesStore::Options storeOptions;
    storeOptions.globalDefaults = globalDefaults_.get();
    storeOptions.homeFolder = options_.homeFolder;
    storeOptions.applicationsFolder = options_.applicationsFolder;
    storeOptions.localizationFolder = options_.localizationFolder;
    storeOptions.displayEffects = platform_.displayEffects;
    storeOptions.loginItems = loginItems_.get();
    storeOptions.isInstalledApplicationCopy = options_.isInstalledApplicationCopy;
    state_.preferencesStore = std::make_shared<PreferencesStore>(*defaults_, main, *clock_, storeOptions);
    state_.appState = std::make_shared<AppState>(*defaults_);
    if (platform_.notificationCenter && platform_.dockTile)
        notifications_ = std::make_unique<NotificationManager>(*platform_.notificationCenter, *platform_.dockTile, main);
}

// The key store (the private key folder, with the desktop Secret Service beside it when asked and
// one answers; never a password prompt) and the library cache whose authentication key it keeps; the icons.
void TandrelApp::makeLibrary() {
    const std::filesystem::path keyFolder = options_.paths.applicationSupport / "Keys";
    if (options_.useDesktopKeychain) {
        UserKeychain opened = openUserKeychain(keyFolder);
        writeLog(opened.usesSecretService
                     ? "Cache key store: the private key folder and the desktop Secret Service while its keyring is "
                       "open"
                     : "Cache key store: the private key folder (no Secret Service answered)",
                 UpdateLogLevel::info, "AppLibrary");
        keychain_ = std::move(opened.store);
    } else {
        keychain_ = std::make_unique<KeychainFileStore>(keyFolder);
    }
    AppLibraryCacheOptions cacheOptions;
    cacheOptions.baseDirectory = options_.paths.applicationSupport;
    cacheOptions.authenticationKeyProvider = [keychain = keychain_.get()] {
        return updateInfoCacheAuthenticationKey(*keychain);
    };
    libraryCache_ = std::make_shared<AppLibraryCache>(cacheOptions);
    iconCache_ = std::make_unique<AppIconCache>();
    iconPrefetcher_ = std::make_unique<AppIconPrefetcher>(*iconCache_, *pool_);
}

// The engine, over the settings, the library's discovery, the sources, the Homebrew jobs and lists
// and the install path, with its list adapter.
void TandrelApp::makeEngine(const ArchitectureContext& architecture) {
    const SourcesAssembly& sources = *sources_;
    AppDiscoveryService::Options discoveryOptions;
    discoveryOptions.evidence.gitHubClassificationCache = sources.classificationCache();
    discoveryOptions.evidence.electronUpdaterRepository = electronUpdaterRepository;
    discoveryOptions.evidence.homebrewInventory = sources.homebrewInventory();
    discoveryOptions.evidence.homebrewCaskIndex = sources.caskIndex();
    // App Store classification reads the real signature: the chain to Apple's root and the App
    // Store's leaf.
    discoveryOptions.evidence.appStoreSignature = std::make_shared<AppStoreSigningClassifier>(CodeSigningAnchors::production());
    discoveryOptions.applicationsFolder = options_.applicationsFolder;
    discovery_ = std::make_unique<AppDiscoveryService>(*pool_, options_.homeFolder, std::move(discoveryOptions));
    websites_ = std::make_unique<WebsiteResolutionService>(sources.caskIndex().get());

    UpdateEngine::Dependencies dependencies(*state_.preferencesStore, platform_.mainExecutor, *clock_, *pool_);
    dependencies.savedRowsPool = savedRowsPool_.get();
    dependencies.iconPrefetcher = iconPrefetcher_.get();
    dependencies.sourceRegistry = sources.registry();
    dependencies.healthMonitor = healthMonitor_.get();
    dependencies.shellExecutor = sources.shell();
    dependencies.architectureContext = architecture;
    dependencies.planBuilder = makeUpdatePlan;
    dependencies.requiresStartupRecovery = true;
    dependencies.startupRecoveryCoordinator = installPath_->startupRecovery();
    dependencies.wallClock = options_.wallClock;
    dependencies.notifications = notifications_.get();
    dependencies.caskFacts = &sources.caskFactsRefresh();
    dependencies.discoveryService = discovery_.get();
    dependencies.packageVerificationProfiles = builtInPackageVerificationRegistry();
    dependencies.libraryCache = libraryCache_;
    dependencies.websiteResolver = AppScanPipeline::websiteResolver(*websites_);
    dependencies.providerSetup.configManager = sources.configManager();
    dependencies.providerSetup.adapters = std::make_shared<const std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>>>(
        makeSourceAdapters(sources.providerFactories()));
    dependencies.launchPreloads.preloadCaskIndex = [index = sources.caskIndex()] { index->ensureLoaded(false); };
    dependencies.launchPreloads.refreshHomebrewInventory = [inventory = sources.homebrewInventory()] {
        inventory->updateHomebrewIfDue();
    };
    dependencies.launchPreloads.preloadInstalledPackages = homebrew_->installedPackagesPreload();
    dependencies.brewJobs = &homebrew_->jobs();
    dependencies.brewJobNotifications = &homebrew_->jobs().didFinishBrewJob;
    dependencies.outdatedFormulae = &homebrew_->outdatedFormulae();
    dependencies.outdatedCasks = &homebrew_->outdatedCasks();
    dependencies.hooks.isPreparingHomebrewUpgrade = [coordinator = &homebrew_->upgradeCoordinator()] {
        return coordinator->isPreparingAny();
    };
    // After an adoption job: the cask index reloaded and the inventory read again before the rescan.
    dependencies.hooks.reloadCaskIndex = [index = sources.caskIndex()] { index->ensureLoaded(true); };
    dependencies.hooks.refreshCaskInventory = [inventory = sources.homebrewInventory()] { inventory->invalidateAndRefresh(); };
    dependencies.releaseNotes = sources.prewarm().get();
    dependencies.operationManager = installPath_->operationManager();
    dependencies.executionCoordinator = installPath_->executionCoordinator();
    state_.updateEngine = UpdateEngine::create(std::move(dependencies));
    listEngine_ = std::make_unique<UpdateEngineListAdapter>(
        *state_.updateEngine, UpdateEngineListAdapter::engineOperations(*state_.updateEngine));
    engineViews_ = std::make_unique<UpdateEngineViews>(*state_.updateEngine, downloadSizeService());
}

namespace {

// Runs `work` with the living engine, on the main thread (directly when already there); false
// when the engine is gone.
template <class F>
bool withEngine(MainExecutor& main, const std::weak_ptr<UpdateEngine>& weak, F work) {
    const auto run = [&]() -> bool {
        const std::shared_ptr<UpdateEngine> engine = weak.lock();
        if (!engine) return false;
        work(*engine);
        return true;
    };
    if (main.isMainThread()) return run();
    return main.invoke(run);
}

}  // namespace

// The reconciliation of the list after an update, over the engine held weakly; the engine holds it.
void TandrelApp::makePostUpdateReconciler() {
    MainExecutor& main = platform_.mainExecutor;
    const std::weak_ptr<UpdateEngine> weak = state_.updateEngine;
    PostUpdateReconciler::Functions functions;
    functions.currentApps = [&main, weak] {
        std::vector<AppWithUpdate> rows;
        withEngine(main, weak, [&](UpdateEngine& e) { rows = e.currentAppsSnapshot(); });
        return rows;
    };
    functions.applyApps = [&main, weak](std::vector<AppWithUpdate> rows) {
        withEngine(main, weak, [&](UpdateEngine& e) { e.applyApps(std::move(rows)); });
    };
    // A rescan after an update is followed by its check, as every scan that finds applications is.
    functions.scanForApps = [weak] { UpdateEngine::scanForApps(weak, true); };
    functions.checkUpdateForApp = [weak](const AppInstallation& installation) {
        SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, installation);
    };
    // A cask whose application was just updated leaves the outdated casks list at once.
    functions.reconcileCask = [&main, weak, casks = &homebrew_->outdatedCasks()](const std::string& token,
                                                                                const std::string& version, bool force) {
        withEngine(main, weak, [&](UpdateEngine&) { casks->reconcileCompletedAppUpdate(token, version, force); });
    };
    functions.invalidateMasOutdated = [cache = sources_->masOutdated()] { cache->invalidate(); };
    functions.reloadInstallation = [](const AppWithUpdate& row) -> std::optional<AppInstallation> {
        const InstalledAppReloadResult reloaded = reloadInstalledApp({row}, false);
        if (reloaded.rows.empty()) return std::nullopt;
        return reloaded.rows.front().installation;
    };
    reconciler_ = std::make_shared<PostUpdateReconciler>(main, *state_.preferencesStore, std::move(functions));
    state_.updateEngine->setPostUpdateReconciler(reconciler_);
}

// The scheduler of automatic checks and installation windows over the engine: arms its two timers
// at once and is given to the engine, which records every check run there and asks it to catch up
// at the cold launch. Lives on the main thread; the engine holds it, it holds the engine weakly.
// From here on, settings changes become engine work: re-armed timers, the badge, rebuilt providers
// and a fresh check, the list applied again after a skipped version.
void TandrelApp::makeBackgroundScheduler() {
    calendar_ = std::make_unique<ScheduleCalendar>();
    if (options_.monitorSystemEvents) {
        wakeObserver_ = std::make_unique<LinuxSystemWakeObserver>();
        pathMonitor_ = std::make_unique<NetlinkNetworkPathMonitor>();
    }
    BackgroundScheduler::Environment environment{platform_.mainExecutor, *clock_,           options_.wallClock,
                                                 *calendar_,             wakeObserver_.get(), pathMonitor_.get()};
    scheduler_ = std::make_shared<BackgroundScheduler>(state_.updateEngine, *state_.preferencesStore, *defaults_,
                                                       std::move(environment), options_.monitorSystemEvents);
    state_.updateEngine->setBackgroundScheduler(scheduler_);
    scheduler_->scheduleBackgroundCheck();
    scheduler_->scheduleAutoInstall();
    preferenceSubscriptions_ = std::make_unique<PreferenceSubscriptions>();
    UpdateEnginePreferenceBinder::bindEngine(*state_.updateEngine, scheduler_, notifications_.get(),
                                             *preferenceSubscriptions_);
}

void TandrelApp::makeLaunchUpdateTestRunner() {
    LaunchUpdateTestRunner::Environment testEnvironment(platform_.mainExecutor, *clock_);
    // One file per run in the user's private temporary folder, never a name that every user of
    // the machine shares.
    testEnvironment.logFile = options_.paths.temporary / ("tandrel-test-update-" + std::to_string(::getpid()) + ".log");
    testEnvironment.performUpdate = [engine = std::weak_ptr<UpdateEngine>(state_.updateEngine)](const AppWithUpdate& row) {
        UpdateEngine::performUpdate(engine, row);
    };
    testRunner_ = std::make_unique<LaunchUpdateTestRunner>(std::move(testEnvironment));
}

// The menu-bar controller, empty until the main window binds it; once bound, the item follows
// every later change of its setting.
void TandrelApp::bindMenuBarSetting() {
    state_.menuBarController = std::make_shared<MenuBarController>(platform_.statusItems, platform_.application);
    menuBarSetting_ = state_.preferencesStore->didChange.subscribe([this](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::showMenuBarIcon && menuBarRuleApplied_)
            applyMenuBarRule(state_.preferencesStore->settings().showMenuBarIcon);
    });
}

void TandrelApp::pumpUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (platform_.processMainThreadEvents) platform_.processMainThreadEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The reverse of makeStateObjects. Background work may still hand results to the main thread
// (which is this one): its queue keeps turning while the tear-down waits, so nothing waits on a
// main thread that waits on it.
TandrelApp::~TandrelApp() {
    prepareForExit();
    if (homebrew_) homebrew_->shutDown();
    // The launch test runs end first; a run that waits on the main thread finds it turning.
    std::atomic<bool> runnerEnded{false};
    std::thread runnerJoiner([&] {
        testRunner_.reset();
        runnerEnded = true;
    });
    pumpUntil([&] { return runnerEnded.load(); });
    runnerJoiner.join();
    if (sources_) sources_->cancelReleaseNotesWork();
    preferenceSubscriptions_.reset();
    menuBarSetting_.reset();
    state_.menuBarController.reset();
    engineViews_.reset();
    listEngine_.reset();
    // The scheduler's timers stop with it (the engine holds it too and lets it go with itself).
    scheduler_.reset();
    state_.updateEngine.reset();
    // The icon prefetch stops and starts no more; the prefetcher itself stays until the pool's
    // threads have ended, since a launch's scan still running on them holds it (it was freed
    // under such a scan, which then crashed when it asked for a prefetch).
    if (iconPrefetcher_) iconPrefetcher_->close();
    // Joins every worker thread after the tasks still queued have run.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        whatsNewPool_.reset();
        savedRowsPool_.reset();
        pool_.reset();
        joined = true;
    });
    pumpUntil([&] { return joined.load(); });
    joiner.join();
    iconPrefetcher_.reset();
    whatsNewServices_.reset();
    // A check that was under way may have started the schedule again; it ends before the web client.
    if (selfUpdate_) selfUpdate_->stopAllChecks();
    if (platform_.processMainThreadEvents) platform_.processMainThreadEvents();
    // The subsystems in the reverse of their building order; the release-notes runs and the cask
    // index's own threads end with the sources, on the main thread.
    reconciler_.reset();
    homebrew_.reset();
    selfUpdate_.reset();
    installPath_.reset();
    recovery_.reset();
    sources_.reset();
}

void TandrelApp::mainWindowDidAppear() {
    PerformanceSignposts::event("coldLaunch.window.onAppear");
    applyMenuBarRule(state_.preferencesStore->settings().showMenuBarIcon);
    // Start-up recovery, then the cold-launch work (provider gate, scan, first check).
    state_.updateEngine->runStartupRecovery();
    testRunner_->run(options_.arguments, state_.updateEngine);
    // A probe of the privileged helper, whatever it answers: the launch check and the helper's
    // client examine and repair it.
    pool_->submit([client = &installPath_->helper()] { (void)client->verifyConnection(5); });
    selfUpdate_->mainWindowDidAppear();
}

void TandrelApp::applyMenuBarRule(bool showMenuBarIcon) {
    menuBarRuleApplied_ = true;
    state_.menuBarController->setAppState(state_.appState);
    if (showMenuBarIcon) {
        state_.menuBarController->setupStatusItem();
        state_.menuBarController->bind(*state_.preferencesStore, *state_.updateEngine);
    } else {
        state_.menuBarController->teardown();
    }
}

void TandrelApp::addScanFoldersFromArguments(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != "--add-scan-folder") continue;
        const std::filesystem::path folder = std::filesystem::path(arguments[i + 1]).lexically_normal();
        if (!folder.is_absolute()) {
            writeLog("Ignored a scan folder that is not an absolute path: " + folder.string(), UpdateLogLevel::warning,
                     kLogCategory);
            continue;
        }
        if (auto url = Url::parse(fileURLText(folder))) state_.preferencesStore->addScanPath(*url);
    }
}

void TandrelApp::prepareForExit() {
    // Network requests and their name look-ups end at once (a look-up that cannot be interrupted
    // is abandoned), so no tear-down below waits out a time-out.
    ending_.request_stop();
    // A check run stops starting checks now, so that what the tear-down frees does not compete
    // with thousands of checks still to come.
    if (state_.updateEngine) state_.updateEngine->stopChecksForExit();
    // An update under way ends as a cancellation rather than holding the program's end; a
    // replacement it cuts short is settled by start-up recovery at the next launch.
    if (installPath_) installPath_->stopAllRuns();
    if (selfUpdate_) selfUpdate_->stop();
}

std::shared_ptr<const DownloadSizeService> TandrelApp::downloadSizeService() {
    if (!downloadSizes_) {
        DownloadSizeService::Options sizes;
        sizes.brewLocator = sources_->brewLocator();
        downloadSizes_ = std::make_shared<DownloadSizeService>(HttpClient(options_.http), processRunner_, std::move(sizes));
    }
    return downloadSizes_;
}

std::shared_ptr<WhatsNewSection> TandrelApp::makeWhatsNewSection(WhatsNewPresentation presentation) {
    if (!sources_) return nullptr;
    if (!whatsNewPool_) {
        whatsNewServices_ = std::make_unique<TandrelWhatsNewServices>(sources_->releaseNotesPipeline(), sources_->ai(),
                                                                      sources_->releaseNotesFetcher());
        whatsNewPool_ = std::make_unique<WorkerPool>(2);
    }
    WorkerPool& pool = *whatsNewPool_;
    std::weak_ptr<PreferencesStore> preferences = state_.preferencesStore;
    return WhatsNewSection::make(
        std::move(presentation),
        {platform_.mainExecutor, *whatsNewServices_, [&pool](std::function<void()> work) { pool.submit(std::move(work)); },
         // The stored choice counts only while an AI service is configured to summarize with.
         [preferences, ai = &sources_->ai()] {
             const auto store = preferences.lock();
             return store && store->settings().autoSummarizeReleaseNotes && ai->isAvailable();
         }});
}

// ---- the subsystems' services, as the shell reaches them ----

AppListEngine& TandrelApp::appListEngine() const { return *listEngine_; }
RunningApplicationControlling& TandrelApp::runningApplications() const { return installPath_->runningApplications(); }
const std::shared_ptr<SourceRegistry>& TandrelApp::sourceRegistry() const { return sources_->registry(); }

bool TandrelApp::acceptsUpdateAsItStands(const AppWithUpdate& row, std::stop_token stop) const {
    const auto accepts = tandrel::acceptsUpdateAsItStands(
        [client = wardkeepClient()] { return client && client->versionChecked(); },
        [registry = sources_->registry(), now = options_.wallClock ? options_.wallClock : std::function<double()>(nowSince1970)](
            const AppWithUpdate& candidate, std::stop_token token) {
            return candidate.updateInfo && candidate.updateInfo->providerIdentifier && registry &&
                   planUpdate(*candidate.updateInfo->providerIdentifier, candidate.installation, *candidate.updateInfo,
                              *registry, now, std::move(token))
                       .has_value();
        });
    return accepts(row, std::move(stop));
}
std::string TandrelApp::keyStoreCaption() const { return tandrel::keyStoreCaption(*keychain_); }
TandrelAI& TandrelApp::ai() const { return sources_->ai(); }
bool TandrelApp::aiServiceConfigured() const { return sources_ && sources_->ai().isAvailable(); }
UpdatePrewarmCoordinator& TandrelApp::prewarmCoordinator() const { return *sources_->prewarm(); }
HistoryCaskNames* TandrelApp::historyCaskNames() const { return sources_ ? &sources_->historyCaskNames() : nullptr; }

BrewJobManager* TandrelApp::brewJobManager() const { return homebrew_ ? &homebrew_->jobs() : nullptr; }
HomebrewUpgradeCoordinator* TandrelApp::homebrewUpgradeCoordinator() const {
    return homebrew_ ? &homebrew_->upgradeCoordinator() : nullptr;
}
const std::shared_ptr<const BrewLocator>& TandrelApp::brewLocator() const { return sources_->brewLocator(); }
HomebrewPackagesViewModel* TandrelApp::homebrewPackages() const { return homebrew_ ? &homebrew_->packages() : nullptr; }
HomebrewOutdatedPackagesViewModel* TandrelApp::outdatedFormulae() const {
    return homebrew_ ? &homebrew_->outdatedFormulae() : nullptr;
}
HomebrewOutdatedPackagesViewModel* TandrelApp::outdatedCasks() const {
    return homebrew_ ? &homebrew_->outdatedCasks() : nullptr;
}

UpdateResourceScheduler* TandrelApp::resourceScheduler() const {
    return installPath_ ? &installPath_->resourceScheduler() : nullptr;
}
ArtifactDownloadService* TandrelApp::artifactDownloadService() const {
    return installPath_ ? &installPath_->artifactDownloads() : nullptr;
}
ArtifactStagingService* TandrelApp::artifactStagingService() const {
    return installPath_ ? &installPath_->artifactStaging() : nullptr;
}
WardkeepClient* TandrelApp::wardkeepClient() const { return installPath_ ? &installPath_->helper() : nullptr; }
TransactionalAppBundleInstaller* TandrelApp::bundleInstaller() const {
    return installPath_ ? &installPath_->bundleInstaller() : nullptr;
}
const std::shared_ptr<UserSourceTrustStore>& TandrelApp::userSourceTrustStore() const {
    return installPath_->userSourceTrust();
}
const std::shared_ptr<UpdateOperationManager>& TandrelApp::operationManager() const {
    return installPath_->operationManager();
}
std::unique_ptr<SparkleUpdateExecutor> TandrelApp::makeSparkleUpdateExecutor() const {
    return installPath_->makeSparkleUpdateExecutor();
}
std::unique_ptr<CustomUpdateExecutor> TandrelApp::makeCustomUpdateExecutor() const {
    return installPath_->makeCustomUpdateExecutor();
}
DowngradeRecoveryAuthorizationRequester TandrelApp::downgradeRecoveryRequester() const {
    return [engine = std::weak_ptr<UpdateEngine>(state_.updateEngine)](const DowngradeRecoveryRequest& request,
                                                                        std::stop_token stop) {
        return UpdateEngine::requestDowngradeRecoveryAuthorization(engine, request, std::move(stop));
    };
}

DurableAcceptedTrustDecisionStore* TandrelApp::acceptedTrustDecisionStore() const {
    return recovery_ ? &recovery_->trustDecisions() : nullptr;
}
DurableUpdateTransactionJournal* TandrelApp::transactionJournal() const {
    return recovery_ ? &recovery_->journal() : nullptr;
}
VolumeTransactionStoragePreflight* TandrelApp::storagePreflight() const {
    return recovery_ ? &recovery_->storagePreflight() : nullptr;
}

SelfUpdateService& TandrelApp::selfUpdate() const { return selfUpdate_->service(); }
const SelfUpdateRunningApplication& TandrelApp::runningApplication() const { return selfUpdate_->running(); }
void TandrelApp::installSelfUpdate(const TandrelRelease& release) { selfUpdate_->install(release); }
void TandrelApp::checkSelfUpdateNow() { selfUpdate_->checkNow(); }

}  // namespace tandrel
