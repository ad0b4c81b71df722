#include "app/TandrelApp.h"

#include "app/KeyboardShortcutStore.h"
#include "app/MainWindowCommands.h"
#include "app/history/RecentlyUpdatedView.h"
#include "app/whatsnew/TandrelWhatsNewServices.h"
#include "app/whatsnew/WhatsNewSection.h"

#include "app/LaunchUpdateTestRunner.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Dates.h"
#include "download/ArtifactDownloadService.h"
#include "download/ArtifactStagingService.h"
#include "download/UpdateResourceScheduler.h"
#include "base/WorkerPool.h"
#include "app/UpdateEngineListAdapter.h"
#include "library/AppIconCache.h"
#include "engine/BackgroundScheduler.h"
#include "engine/ScheduleCalendar.h"
#include "engine/UpdateCheckWorkflow.h"
#include "engine/UpdateEngine.h"
#include "engine/UpdateEnginePreferenceBinder.h"
#include "engine/UpdatePrewarmCoordinator.h"
#include <future>
#include <mutex>
#include <stop_token>

#include "homebrew/BrewCommandExecutor.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "app/homebrew/BrewUpgradeReviewPresenting.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "install/ArtifactExecutorWiring.h"
#include "install/AppProcessCleanup.h"
#include "library/AppDiscoveryService.h"
#include "library/AppLibraryCache.h"
#include "library/AppScanPipeline.h"
#include "library/ITunesLookup.h"
#include "library/WebsiteResolutionService.h"
#include "model/ArchitectureContext.h"
#include "model/RecordCoding.h"
#include "plan/AppStoreTypedPlanBuilder.h"
#include "plan/CustomRuleTypedPlanBuilder.h"
#include "plan/GitHubTypedPlanBuilder.h"
#include "plan/GoogleUpdateTypedPlanBuilder.h"
#include "plan/HomebrewTypedPlanBuilder.h"
#include "plan/SparkleTypedPlanBuilder.h"
#include "plan/UnknownTypedPlanBuilder.h"
#include "plan/UpdateArchitectureSelection.h"
#include "platform/KeychainStore.h"
#include "platform/SecretServiceKeychainStore.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"
#include "trust/UserSourceTrust.h"
#include "platform/LinuxSystemEventMonitors.h"
#include "platform/LoginItemService.h"
#include "platform/ProgramLocation.h"
#include "platform/UserDefaults.h"
#include "model/UpdateMutationPolicy.h"
#include "app/AppDelegate.h"
#include "execution/UpdateExecutionCoordinator.h"
#include "execution/UpdateOperationManager.h"
#include "operations/UpdateVerificationService.h"
#include "engine/PostUpdateReconciler.h"
#include "library/InstalledAppReload.h"
#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "trust/ApplicationTrustProfileBuilder.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "execution/UpdateRelauncher.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "platform/ApplicationOpener.h"
#include "recovery/AcceptedTrustDecision.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "process/ProcessRunner.h"
#include "engine/DownloadSizeService.h"
#include "process/ShellExecutor.h"
#include "settings/UpdateHealthMonitor.h"
#include "releasenotes/HomebrewCaskInfoQuerying.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesPipeline.h"
#include "releasenotes/ReleaseNotesRecorder.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "releasenotes/TandrelAI.h"
#include "app/AlertQuitPrompt.h"
#include "helper/SystemdDaemonService.h"
#include "helper/WardkeepClient.h"
#include "install/DefaultRecoveryFileMutator.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "engine/AppFilterEngine.h"
#include "install/AppStoreUpdateExecutor.h"
#include "install/CustomUpdateExecutor.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/HomebrewPlanExecutor.h"
#include "install/PackageArtifactInspector.h"
#include "install/UpdatePlanExecutionService.h"
#include "install/VerifiedPackageExecutor.h"
#include "install/VerifiedPackageInstaller.h"
#include "model/SparkleSignature.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/NotarizationOracle.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ArtifactCompatibilityInspector.h"
#include "trust/StrictAppleCodeSignatureValidator.h"
#include "install/VerifiedPackageProfiles.h"
#include "platform/CodeSigningAnchors.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/StrictAppleCodeInspector.h"
#include "platform/RunningApplications.h"
#include "process/ShellExecutor.h"
#include "settings/AppState.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"
#include "sources/AppStoreProvider.h"
#include "sources/AppStoreSigningClassifier.h"
#include "sources/ConfigManager.h"
#include "sources/CustomRuleProvider.h"
#include "sources/GitHubClassificationCache.h"
#include "sources/GitHubProvider.h"
#include "sources/GitHubReleaseService.h"
#include "sources/GitHubRepositoryEvidence.h"
#include "sources/GoogleUpdateProvider.h"
#include "homebrew/HomebrewCaskIndex.h"
#include "homebrew/HomebrewInventory.h"
#include "sources/HomebrewProvider.h"
#include "homebrew/HomebrewCache.h"
#include "sources/MasOutdatedCache.h"
#include "sources/SourceAdapters.h"
#include "sources/SourceRegistry.h"
#include "sources/SparkleProvider.h"
#include "sources/TypedPlanHostTable.h"
#include "sources/UnknownFallbackCheckService.h"
#include "sources/VendorMaintenanceFeedCheck.h"
#include "selfupdate/SelfUpdateInstaller.h"
#include "selfupdate/SelfUpdateService.h"

namespace tandrel {

namespace {

constexpr std::string_view kDefaultsDomain = "com.tandrel.pro";
constexpr std::string_view kLogCategory = "Startup";

std::filesystem::path ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// The release-notes resolver's view of the cask index: the catalogue record of one cask.
class CaskIndexInfo final : public HomebrewCaskInfoQuerying {
public:
    explicit CaskIndexInfo(std::shared_ptr<HomebrewCaskIndex> index) : index_(std::move(index)) {}
    std::optional<CaskInfo> caskInfo(std::string_view token) override {
        auto info = index_->caskInfo(std::string(token));
        if (!info) return std::nullopt;
        return CaskInfo{info->homepage, info->url};
    }

private:
    std::shared_ptr<HomebrewCaskIndex> index_;
};

// The check run's refresh of the catalogue entries of the casks it checks.
class CaskIndexFacts final : public CaskFactsRefreshing {
public:
    explicit CaskIndexFacts(std::shared_ptr<HomebrewCaskIndex> index) : index_(std::move(index)) {}
    void startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) override {
        index_->startRefreshingCaskInfos(tokens, stop);
    }

private:
    std::shared_ptr<HomebrewCaskIndex> index_;
};

// The history view's cask names: the cask index's token map.
class CaskIndexHistoryNames final : public HistoryCaskNames {
public:
    explicit CaskIndexHistoryNames(std::shared_ptr<HomebrewCaskIndex> index) : index_(std::move(index)) {}
    bool isLoaded() override { return index_->isLoaded(); }
    void ensureLoaded(bool force) override { index_->ensureLoaded(force); }
    std::map<std::string, std::vector<std::string>> tokenToAppNames() override { return index_->tokenToAppNames(); }

private:
    std::shared_ptr<HomebrewCaskIndex> index_;
};

// A shared reference to an object the graph owns for longer than every holder of the reference.
template <class T>
std::shared_ptr<T> unowned(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

// What the update sources share across every provider set-up run: built once, before the engine.
struct TandrelApp::SourceServices {
    HttpClient http;
    // The brew and tool command lines of the sources (120 s each).
    std::shared_ptr<DefaultShellExecutor> shell;
    std::unique_ptr<ReleaseNotesCache> releaseNotesCache;
    std::shared_ptr<HomebrewCaskIndex> caskIndex;
    std::shared_ptr<HomebrewInventory> homebrewInventory;
    std::shared_ptr<HomebrewCache> homebrewCache;
    std::shared_ptr<VendorMaintenanceFeedCheck> maintenanceFeed;
    std::shared_ptr<MasOutdatedCache> masOutdated;
    std::shared_ptr<const ITunesLookup> appStoreLookup;
    std::shared_ptr<GitHubClassificationCache> classificationCache;
    std::shared_ptr<ReleaseNotesRecorder> releaseNotesRecorder;
    std::shared_ptr<UserDefaults> gitHubDefaults;
    std::unique_ptr<CaskIndexFacts> caskFacts;
    std::unique_ptr<CaskIndexHistoryNames> historyCaskNames;
    // The release notes of the views, resolved with the cask catalogue's homepages.
    std::unique_ptr<RemoteReleaseNotesFetcher> releaseNotesFetcher;
    std::unique_ptr<ReleaseNotesResolver> releaseNotesResolver;
    std::unique_ptr<ReleaseNotesPipeline> releaseNotesPipeline;
    // The background scheduler's calendar and system-event monitors (these outlive it).
    std::unique_ptr<ScheduleCalendar> calendar;
    std::unique_ptr<SystemWakeObserving> wakeObserver;
    std::unique_ptr<NetworkPathMonitoring> pathMonitor;
};

void TandrelApp::makeSourceServices() {
    services_ = std::make_unique<SourceServices>();
    SourceServices& services = *services_;
    services.http = HttpClient(options_.http);
    services.shell = std::make_shared<DefaultShellExecutor>(processRunner_, DefaultShellExecutor::kDefaultTimeoutSeconds);
    services.releaseNotesCache = std::make_unique<ReleaseNotesCache>(options_.wallClock);
    const std::shared_ptr<Clock> clock = unowned(*clock_);

    HomebrewCaskIndex::Options indexOptions;
    indexOptions.temporaryFolder = options_.paths.temporary;
    indexOptions.httpClient = services.http;
    indexOptions.shellExecutor = services.shell;
    indexOptions.brewCommand = options_.brewCommand;
    indexOptions.clock = clock;
    indexOptions.wallClock = options_.wallClock;
    services.caskIndex = std::make_shared<HomebrewCaskIndex>(std::move(indexOptions));
    services.homebrewInventory = std::make_shared<HomebrewInventory>(
        HomebrewInventory::Options{services.caskIndex, services.shell, options_.brewCommand, clock});
    HomebrewCache::Options cacheOptions;
    cacheOptions.index = services.caskIndex;
    cacheOptions.clock = clock;
    cacheOptions.brewPath = options_.brewCommand;
    cacheOptions.processRunner = processRunner_;
    services.homebrewCache = std::make_shared<HomebrewCache>(std::move(cacheOptions));
    services.maintenanceFeed = std::make_shared<VendorMaintenanceFeedCheck>(services.http);
    services.masOutdated =
        std::make_shared<MasOutdatedCache>(MasToolConfiguration::standard(), processRunner_, *clock_);
    services.appStoreLookup = std::make_shared<ITunesLookup>(services.http);
    services.classificationCache =
        std::make_shared<GitHubClassificationCache>(options_.paths.applicationSupport, options_.wallClock);
    services.releaseNotesRecorder = std::make_shared<ReleaseNotesRecorder>(*services.releaseNotesCache);
    services.gitHubDefaults = unowned(*defaults_);
    services.caskFacts = std::make_unique<CaskIndexFacts>(services.caskIndex);
    services.historyCaskNames = std::make_unique<CaskIndexHistoryNames>(services.caskIndex);

    ReleaseNotesResolver::Services notes;
    notes.http = services.http;
    notes.appStoreLookup = services.appStoreLookup;
    notes.caskIndex = std::make_shared<CaskIndexInfo>(services.caskIndex);
    notes.caskCatalog = services.caskIndex;
    services.releaseNotesResolver = std::make_unique<ReleaseNotesResolver>(
        *services.releaseNotesCache, services.shell, std::move(notes));
    services.releaseNotesFetcher = std::make_unique<RemoteReleaseNotesFetcher>(services.http, options_.wallClock);
    services.releaseNotesPipeline =
        std::make_unique<ReleaseNotesPipeline>(*services.releaseNotesResolver, *services.releaseNotesFetcher);
}

// The AI client and the pre-warm coordinator that follows every check run with the release-notes
// pipeline and, a minute later, the AI finder. The AI service's host is a setting; the queries
// carry no credential.
void TandrelApp::makeReleaseNotesPrewarm() {
    TandrelAI::Options aiOptions;
    aiOptions.endpointHost = defaults_->stringForKey(kAIServiceHostKey);
    aiOptions.cacheFolder = options_.paths.applicationSupport;
    aiOptions.http = services_->http;
    aiOptions.clock = clock_;
    aiOptions.wallClock = options_.wallClock;
    ai_ = std::make_unique<TandrelAI>(std::move(aiOptions));
    prewarm_ = UpdatePrewarmCoordinator::create(UpdatePrewarmCoordinator::Dependencies{
        *state_.preferencesStore, platform_.mainExecutor, *clock_, *services_->releaseNotesPipeline, *ai_});
}

// The scheduler of automatic checks and installation windows over the engine: built right after
// the engine, arms its two timers at once, and is given to the engine for the cold launch's
// catch-up. Lives on the main thread; the engine holds it, it holds the engine weakly.
void TandrelApp::makeBackgroundScheduler() {
    SourceServices& services = *services_;
    services.calendar = std::make_unique<ScheduleCalendar>();
    if (options_.monitorSystemEvents) {
        services.wakeObserver = std::make_unique<LinuxSystemWakeObserver>();
        services.pathMonitor = std::make_unique<NetlinkNetworkPathMonitor>();
    }
    BackgroundScheduler::Environment environment{platform_.mainExecutor,    *clock_,
                                                 options_.wallClock,        *services.calendar,
                                                 services.wakeObserver.get(), services.pathMonitor.get()};
    scheduler_ = std::make_shared<BackgroundScheduler>(state_.updateEngine, *state_.preferencesStore, *defaults_,
                                                       std::move(environment), options_.monitorSystemEvents);
    state_.updateEngine->setBackgroundScheduler(scheduler_);
    scheduler_->scheduleBackgroundCheck();
    scheduler_->scheduleAutoInstall();
    // From here on, settings changes become engine work: re-armed timers, the badge, rebuilt
    // providers and a fresh check, the list applied again after a skipped version.
    preferenceSubscriptions_ = std::make_unique<PreferenceSubscriptions>();
    UpdateEnginePreferenceBinder::bindEngine(*state_.updateEngine, scheduler_, notifications_.get(),
                                             *preferenceSubscriptions_);
}

AppListEngine& TandrelApp::appListEngine() const { return *listEngine_; }

ReleaseNotesResolver* TandrelApp::releaseNotesResolver() const {
    return services_ ? services_->releaseNotesResolver.get() : nullptr;
}

HistoryCaskNames* TandrelApp::historyCaskNames() const {
    return services_ ? services_->historyCaskNames.get() : nullptr;
}

ReleaseNotesPipeline* TandrelApp::releaseNotesPipeline() const {
    return services_ ? services_->releaseNotesPipeline.get() : nullptr;
}

std::shared_ptr<WhatsNewSection> TandrelApp::makeWhatsNewSection(WhatsNewPresentation presentation) {
    ReleaseNotesPipeline* pipeline = releaseNotesPipeline();
    if (!pipeline || !ai_ || !state_.preferencesStore) return nullptr;
    if (!whatsNewPool_) {
        whatsNewServices_ = std::make_unique<TandrelWhatsNewServices>(*pipeline, *ai_, *services_->releaseNotesFetcher);
        whatsNewPool_ = std::make_unique<WorkerPool>(2);
    }
    WorkerPool& pool = *whatsNewPool_;
    std::weak_ptr<PreferencesStore> preferences = state_.preferencesStore;
    return WhatsNewSection::make(
        std::move(presentation),
        {platform_.mainExecutor, *whatsNewServices_, [&pool](std::function<void()> work) { pool.submit(std::move(work)); },
         [preferences] {
             const auto store = preferences.lock();
             return store && store->settings().autoSummarizeReleaseNotes;
         }});
}

// The concrete providers, over the shared web client, configuration and services.
namespace {

// The hosts the plan builders compare with, from the endpoint table as loaded when a provider is made.
std::function<TypedPlanHosts()> planHostsOf(std::shared_ptr<ConfigManager> config) {
    return [config = std::move(config)] {
        TypedPlanHosts hosts;
        if (auto endpoints = config->endpoints()) hosts = typedPlanHosts(*endpoints);
        return hosts;
    };
}

}  // namespace

SourceProviderFactories TandrelApp::makeProviderFactories() {
    SourceProviderFactories factories;
    factories.processRunner = processRunner_;
    const SourceServices& services = *services_;
    const HttpClient http = services.http;
    const auto hostsOf = planHostsOf(configManager_);
    factories.appStore = [http, hostsOf, masOutdated = services.masOutdated, runner = processRunner_](
                             const AppStoreProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        AppStoreProviderServices appStore;
        appStore.outdatedCache = masOutdated;
        appStore.processRunner = runner;
        appStore.httpClient = http;
        appStore.planBuilder = std::make_shared<AppStoreTypedPlanBuilder>(hostsOf());
        return std::make_shared<AppStoreProvider>(arguments, std::move(appStore));
    };
    factories.sparkle = [http, hostsOf](const SparkleProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<SparkleProvider>(arguments, http, std::make_shared<SparkleTypedPlanBuilder>(hostsOf()));
    };
    factories.homebrew = [http, hostsOf, index = services.caskIndex, cache = services.homebrewCache,
                          maintenance = services.maintenanceFeed](
                             const HomebrewProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        HomebrewProvider::Dependencies dependencies;
        dependencies.cache = cache;
        dependencies.index = index;
        dependencies.planBuilder = std::make_shared<HomebrewTypedPlanBuilder>(hostsOf());
        dependencies.maintenance = [maintenance](const AppInstallation& installation, std::string_view token,
                                                 std::stop_token stop) {
            return maintenance->checkTableauMaintenanceOrUnavailable(installation, token, stop);
        };
        dependencies.httpClient = http;
        return std::make_shared<HomebrewProvider>(arguments.architectureContext, std::move(dependencies),
                                                  arguments.identity);
    };
    factories.homebrewCacheArchitecture = [cache = services.homebrewCache](const ArchitectureContext& architecture) {
        cache->setArchitectureContext(architecture);
    };
    factories.custom = [http, hostsOf](const CustomRuleProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return CustomRuleProvider::make(arguments, http, std::make_shared<CustomRuleTypedPlanBuilder>(hostsOf()));
    };
    factories.googleUpdate = [http, hostsOf, index = services.caskIndex](
                                 const GoogleUpdateProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<GoogleUpdateProvider>(
            arguments, GoogleUpdateProviderDependencies{
                           .httpClient = http,
                           .homepageForToken = [index](std::string_view token) {
                               return index->homepageURLForToken(std::string(token));
                           },
                           .planBuilder = std::make_shared<GoogleUpdateTypedPlanBuilder>(hostsOf()),
                       });
    };

    addGitHubFactories(factories);
    return factories;
}

// The GitHub provider's and the unknown-source fallback's factories.
void TandrelApp::addGitHubFactories(SourceProviderFactories& factories) {
    const SourceServices& services = *services_;
    const HttpClient http = services.http;
    const auto hostsOf = planHostsOf(configManager_);
    // Every GitHub release service of the process (the provider's, and the fallback's own) shares
    // the classification cache, the rate limit in the user defaults, the release-notes recorder
    // and the cask index's homepages.
    GitHubReleaseServiceDependencies gitHub;
    gitHub.http = http;
    gitHub.defaults = services.gitHubDefaults;
    gitHub.classificationCache = services.classificationCache;
    gitHub.releaseNotes = services.releaseNotesRecorder;
    gitHub.caskHomepage = [index = services.caskIndex](std::string_view bundleIdentifier, std::string_view name) {
        return index->homepageURL(bundleIdentifier, name);
    };
    gitHub.caskToken = [index = services.caskIndex](std::string_view bundleIdentifier) {
        return index->caskToken(bundleIdentifier);
    };
    gitHub.wallClock = options_.wallClock;
    // The per-application architecture overrides come from the settings store.
    gitHub.architectureOverrides = state_.preferencesStore;
    const GitHubReleaseServiceFactory gitHubServices = GitHubReleaseService::factory(gitHub);
    factories.github = [gitHubServices, hostsOf](const GitHubProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<GitHubProvider>(
            arguments, GitHubProviderDependencies{
                           .makeReleaseService = gitHubServices,
                           .electronUpdaterRepository = electronUpdaterRepository,
                           .planBuilder = std::make_shared<GitHubTypedPlanBuilder>(hostsOf()),
                       });
    };

    UnknownFallbackCheckServiceDependencies fallback;
    fallback.http = http;
    fallback.makeGitHubService = gitHubServices;
    fallback.appStoreLookup = services.appStoreLookup;
    fallback.wallClock = options_.wallClock;
    fallback.architectureOverrides = state_.preferencesStore;
    // The plan builder takes the hosts as loaded when the provider is made, like the others.
    factories.unknownFallback = [hostsOf, dependencies = std::move(fallback)](
                                    const UnknownFallbackProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return UnknownFallbackCheckService::providerFactory(dependencies,
                                                            std::make_shared<UnknownTypedPlanBuilder>(hostsOf()))(arguments);
    };
}

TandrelApp::TandrelApp(ShellPlatform platform, TandrelAppOptions options)
    : platform_(platform), options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &BootClock::shared()),
      processRunner_(std::make_shared<ProcessRunner>()),
      healthMonitor_(std::make_unique<UpdateHealthMonitor>()) {}

TandrelApp::~TandrelApp() {
    prepareForExit();
    homebrewShutdown_.request_stop();
    if (outdatedFormulae_) outdatedFormulae_->shutDown();
    if (outdatedCasks_) outdatedCasks_->shutDown();
    // Background work may still hand results to the main thread (which is this one): keep its
    // queue turning while waiting, so nothing waits on a main thread that waits on it.
    auto pumpUntil = [this](const std::function<bool()>& done) {
        while (!done()) {
            if (platform_.processMainThreadEvents) platform_.processMainThreadEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    // The launch test runs end first; a run that waits on the main thread finds it turning.
    std::atomic<bool> runnerEnded{false};
    std::thread runnerJoiner([&] {
        testRunner_.reset();
        runnerEnded = true;
    });
    pumpUntil([&] { return runnerEnded.load(); });
    runnerJoiner.join();
    // The release-notes work of the last check run ends first: its pre-warms start nothing more and
    // the AI requests under way end at once.
    if (prewarm_) prewarm_->cancelAll();
    if (ai_) ai_->cancelRequests();
    preferenceSubscriptions_.reset();
    selfUpdateSettings_.reset();
    menuBarSetting_.reset();
    state_.menuBarController.reset();
    listEngine_.reset();
    // The scheduler's timers stop with it (the engine holds it too and lets it go with itself).
    scheduler_.reset();
    state_.updateEngine.reset();
    // The icon prefetch ends before the threads it runs on.
    iconPrefetcher_.reset();
    // Joins every worker thread after the tasks still queued have run.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        whatsNewPool_.reset();
        pool_.reset();
        joined = true;
    });
    pumpUntil([&] { return joined.load(); });
    joiner.join();
    // A check that was under way may have started the schedule again; it ends before the web client.
    if (selfUpdate_) selfUpdate_->stopAllChecks();
    if (platform_.processMainThreadEvents) platform_.processMainThreadEvents();
    // The release-notes runs and the cask index's own threads end here, on the main thread (the
    // coordinator's finder pre-warms first: they use the pipeline and the AI client).
    prewarm_.reset();
    services_.reset();
}

const TandrelApp::StateObjects& TandrelApp::makeStateObjects() {
    if (built_) return state_;
    built_ = true;
    // In dependency order; members are destroyed in the reverse of their declaration.
    const ArchitectureContext architecture = ArchitectureContext::current();
    makeSettings();
    makeLibraryStores();
    makeDownloads();
    makeSelfUpdate();
    makeInstallRecords();
    makeBundleInstaller();
    makeTrustChecks();
    makePlanExecution(architecture);
    makeStartupRecovery();
    makeOperationManager(architecture);
    makeEngine(architecture);
    makeLaunchUpdateTestRunner();
    bindJobManagerToEngine();
    bindShellSettings();
    return state_;
}

// The worker pool, the user defaults and shortcuts, the settings store and the main-window state.
void TandrelApp::makeSettings() {
    MainExecutor& main = platform_.mainExecutor;
    pool_ = std::make_unique<WorkerPool>(options_.workerThreads);
    defaults_ = std::make_unique<UserDefaults>(options_.configurationFolder, std::string(kDefaultsDomain));
    globalDefaults_ = std::make_unique<UserDefaults>(options_.configurationFolder, "NSGlobalDomain");
    shortcuts_ = std::make_unique<KeyboardShortcutStore>(*defaults_);
    shortcutActions_ = std::make_unique<ShortcutActionHub>();
    loginItems_ = std::make_unique<XdgAutostartLoginItem>(
        options_.autostartFolder.empty() ? options_.configurationFolder.parent_path() / "autostart" : options_.autostartFolder,
        ownExecutable());

    // The settings store over the program's user defaults.
    PreferencesStore::Options storeOptions;
    storeOptions.globalDefaults = globalDefaults_.get();
    storeOptions.homeFolder = options_.homeFolder;
    storeOptions.localizationFolder = options_.localizationFolder;
    storeOptions.displayEffects = platform_.displayEffects;
    storeOptions.loginItems = loginItems_.get();
    storeOptions.isInstalledApplicationCopy = options_.isInstalledApplicationCopy;
    state_.preferencesStore = std::make_shared<PreferencesStore>(*defaults_, main, *clock_, storeOptions);

    // The main-window state.
    state_.appState = std::make_shared<AppState>(*defaults_);

    if (platform_.notificationCenter && platform_.dockTile) {
        notifications_ = std::make_unique<NotificationManager>(*platform_.notificationCenter, *platform_.dockTile, main);
    }

}

// The key store, the library cache, the source configuration and registry, and the services the
// sources share.
void TandrelApp::makeLibraryStores() {
    const std::filesystem::path keyFolder = options_.paths.applicationSupport / "Keys";
    if (options_.useDesktopKeychain) {
        UserKeychain opened = openUserKeychain(keyFolder);
        writeLog(opened.usesSecretService ? "Cache key store: the desktop Secret Service"
                                          : "Cache key store: the private key folder (no Secret Service answered)",
                 UpdateLogLevel::info, "AppLibrary");
        keychain_ = std::move(opened.store);
    } else {
        keychain_ = std::make_unique<KeychainFileStore>(keyFolder);
    }
    AppLibraryCacheOptions cacheOptions;
    cacheOptions.baseDirectory = options_.paths.applicationSupport;
    KeychainItemStoring* keychain = keychain_.get();
    cacheOptions.authenticationKeyProvider = [keychain] { return updateInfoCacheAuthenticationKey(*keychain); };
    libraryCache_ = std::make_shared<AppLibraryCache>(cacheOptions);
    configManager_ = std::make_shared<ConfigManager>();
    registry_ = std::make_shared<SourceRegistry>();
    makeSourceServices();
}

// The update steps' leases and the artifact downloads.
void TandrelApp::makeDownloads() {
    SourceServices& services = *services_;
    // Over the web client's connections.
    resourceScheduler_ = std::make_unique<UpdateResourceScheduler>(UpdateResourceScheduler::standardLimits());
    artifactDownloads_ = std::make_unique<ArtifactDownloadService>(
        options_.paths.temporary / "Tandrel" / "Artifacts", ArtifactDownloadService::standardLimits(), services.http,
        options_.shortVersion);
}

void TandrelApp::makeSelfUpdate() {
    // The program's own update, over the web client's connections: the installer replaces the
    // bundle the program runs from (none: an installation fails with a sentence saying so) and
    // hands over to the relauncher inside it. Its helper fallback and quarantine removal reach the
    // helper client and the bundle installer, made further down.
    SelfUpdateDeployment deployment = options_.selfUpdateDeployment.value_or(SelfUpdateDeployment::builtIn());
    selfUpdateRunning_ = options_.selfUpdateRunningApplication.value_or(
        SelfUpdateRunningApplication::current(deployment.installedVersion, deployment.installedBuild));
    const SelfUpdateRunningApplication& running = selfUpdateRunning_;
    // The channel is the one the build wrote into the bundle's Info.plist.
    if (const auto channel = selfUpdateChannelOfBundle(running.bundleURL)) deployment.channel = *channel;
    {
        const ProgramLocation tools = ProgramLocation::current();
        SelfUpdateInstaller::Dependencies installer;
        installer.runner = processRunner_.get();
        installer.mutate = [this](const PrivilegedApplicationBundleRequest& request) -> std::expected<void, std::string> {
            auto done = wardkeep_->performApplicationBundleMutation(request, 180);
            if (!done) return std::unexpected(std::visit([](const auto& error) { return error.description(); }, done.error()));
            return {};
        };
        installer.removeQuarantine = [this](const std::filesystem::path& bundle,
                                            const AcceptedTrustDecision& decision) -> std::expected<void, std::string> {
            auto lifted = bundleInstaller_->removeAcceptedQuarantine(bundle, decision, *trustDecisions_);
            if (!lifted) return std::unexpected(describe(lifted.error()));
            return {};
        };
        installer.receiptDirectory = SelfUpdateAcknowledgementStore::defaultDirectory(options_.paths.applicationSupport);
        installer.bundleURL = running.bundleURL;
        installer.temporaryDirectory = options_.paths.temporary;
        installer.tools = {tools.tool("hdiutil"), tools.tool("ditto"), tools.tool("codesign")};
        installer.environment = UpdateMutationPolicy::processEnvironment();
        installer.clock = clock_;
        if (options_.wallClock) installer.now = options_.wallClock;
        auto made = std::make_unique<SelfUpdateInstaller>(std::move(installer));
        selfUpdateInstaller_ = made.get();
        selfUpdateInstallerOwner_ = std::move(made);
    }
    {
        SelfUpdateServiceDependencies selfUpdate;
        selfUpdate.deployment = deployment;
        selfUpdate.http = &services_->http;
        selfUpdate.userDefaults = defaults_.get();
        selfUpdate.clock = clock_;
        selfUpdate.mainExecutor = &platform_.mainExecutor;
        selfUpdate.installer = selfUpdateInstaller_;
        selfUpdate.relauncher = selfUpdateInstaller_;
        selfUpdate.downloadDirectory = options_.paths.caches / "SelfUpdate";
        selfUpdate.operatingSystemVersion = selfUpdate.deployment.systemVersion;
        // Read at every use: once the bundle is replaced, its new version is the installed one.
        selfUpdate.runningApplication = [running] { return running.reread(); };
        if (options_.wallClock) selfUpdate.now = options_.wallClock;
        selfUpdate.terminateApplication = [application = &platform_.application] { application->terminate(); };
        // The safety switches stop the program's own replacement as they stop every other
        // installation; the environment is the one the service was created in.
        selfUpdate.installPolicy = [policy = UpdateMutationPolicy(*defaults_, UpdateMutationPolicy::processEnvironment())] {
            const UpdateMutationDecision decision = policy.evaluate("selfUpdate", "Tandrel self-update");
            return SelfUpdatePolicyDecision{decision.isAllowed, decision.reason};
        };
        selfUpdate_ = std::make_unique<SelfUpdateService>(std::move(selfUpdate));
    }
}

// Staging, the ledger of operations and the durable records of update recovery.
void TandrelApp::makeInstallRecords() {
    // Staging of downloaded artifacts below "Tandrel/Staging" of the private temporary folder, with
    // the program's own ditto and hdiutil.
    const ProgramLocation location = ProgramLocation::current();
    artifactStaging_ = std::make_unique<ArtifactStagingService>(
        options_.paths.temporary / "Tandrel" / "Staging", ArtifactStagingService::Limits{}, *processRunner_,
        ArtifactStagingService::Tools{location.tool("ditto"), location.tool("hdiutil")});

    // The ledger of update operations (in memory, empty at every launch), counting in the graph's
    // health monitor; the operation manager registers and ends every operation in it.
    transactionCoordinator_ = std::make_unique<UpdateTransactionCoordinator>(
        *healthMonitor_, UpdateTransactionCoordinator::Options{builtInPackageVerificationRegistry(), TypedPlanHosts{}.caskCatalogueHost});
    // The durable records of update recovery and the storage preflight, used by the bundle
    // installer and start-up recovery; nothing is created on disk before the first write.
    trustDecisions_ = std::make_unique<DurableAcceptedTrustDecisionStore>(
        DurableAcceptedTrustDecisionStore::defaultRootDirectory(options_.paths.applicationSupport));
    journal_ = std::make_unique<DurableUpdateTransactionJournal>(
        DurableUpdateTransactionJournal::defaultRootDirectory(options_.paths.applicationSupport));
    storagePreflight_ = std::make_unique<VolumeTransactionStoragePreflight>();

}

void TandrelApp::makeBundleInstaller() {
    MainExecutor& main = platform_.mainExecutor;
    const ProgramLocation location = ProgramLocation::current();
    // The privileged helper's client and the bundle installer's building blocks over it: the
    // program's own ditto and xattr, the running applications from /proc, the quit prompt as an
    // alert. The helper is registered as a systemd service of the machine by the installer in the
    // running bundle, which pkexec runs once an administrator approves (polkit asks then, so no
    // right is held beforehand); the client connects where the registered socket unit listens.
    WardkeepClientConfiguration helperConfiguration;
    const std::filesystem::path bundle = selfUpdateRunning_.bundleURL;
    SystemdDaemonService::Setup registrationSetup;
    registrationSetup.bundle = bundle;
    auto registration = std::make_shared<SystemdDaemonService>(registrationSetup);
    // A socket the environment names comes first (a helper started by hand), as for the relauncher.
    if (auto configured = configuredWardkeepSocketPath()) {
        helperConfiguration.socketPath = *configured;
        writeLog("Using the helper socket " + *configured, UpdateLogLevel::warning, "Startup");
    } else {
        helperConfiguration.socketPath = registration->registeredSocketPath().value_or(std::string(kWardkeepSocketPath));
    }
    helperConfiguration.expectedPeerUid = 0;
    WardkeepRegistrationEnvironment& helperRegistration = helperConfiguration.registration;
    helperRegistration.mainBundle = bundle;
    helperRegistration.homeDirectory = options_.homeFolder;
    helperRegistration.daemon = std::move(registration);
    helperRegistration.acquireRight = [](std::string_view) { return 0; };
    helperRegistration.checkCodeIdentity =
        WardkeepRegistrationEnvironment::pinnedIdentityCheck(CodeSigningAnchors::production());
    helperRegistration.makeTrustDecision = [](const std::filesystem::path& helper,
                                              std::string_view release) -> std::expected<std::string, std::string> {
        auto decision = AcceptedTrustDecision::wardkeepRepair(helper, std::string(release));
        if (!decision) return std::unexpected(decision.error().description());
        return decision->artifactContentSHA256;
    };
    helperRegistration.persistTrustDecision = [this](const std::filesystem::path& helper, std::string_view release,
                                                     std::string_view digest) -> std::expected<void, std::string> {
        auto decision = AcceptedTrustDecision::wardkeepRepair(helper, std::string(release));
        if (!decision) return std::unexpected(decision.error().description());
        if (decision->artifactContentSHA256 != digest) return std::unexpected(std::string("The helper changed after it was accepted."));
        if (auto stored = trustDecisions_->persist(*decision); !stored) return std::unexpected(stored.error().description());
        return {};
    };
    helperRegistration.xattrToolPath = location.tool("xattr").string();
    helperRegistration.publisherTeamIdentifier = "K9TQMV3XRB";
    wardkeep_ = std::make_unique<WardkeepClient>(std::move(helperConfiguration), *clock_);
    privilegedShell_ = std::make_unique<PrivilegedShellExecutor>(processRunner_);
    runningApplications_ = std::make_unique<ProcRunningApplications>();
    if (platform_.alerts != nullptr) quitPrompt_ = std::make_unique<AlertQuitPrompt>(main, *platform_.alerts);
    else quitPrompt_ = std::make_unique<DecliningQuitPrompt>();
    appStoreQueue_ = std::make_unique<UnavailableAppStoreQueue>();
    TransactionalAppBundleInstaller::Dependencies installer;
    installer.shell = privilegedShell_.get();
    installer.helper = [client = wardkeep_.get()](const PrivilegedApplicationBundleRequest& request, double timeout) {
        return client->performApplicationBundleMutation(request, timeout);
    };
    installer.tools = {location.tool("ditto"), location.tool("xattr")};
    installer.runningApplications = runningApplications_.get();
    installer.quitPrompt = quitPrompt_.get();
    installer.forceCloseRunningApps = [defaults = defaults_.get()] { return defaults->boolForKey("forceCloseRunningApps"); };
    installer.ownBundleIdentifier = "com.tandrel.pro";
    installer.processControl = AppProcessControl::system(*clock_);
    installer.clock = clock_;
    // The install's durable records: the journal before every phase, the free-space check, the
    // accepted trust decisions, and the check of the installed application for backup rotation.
    strictInspector_ = std::make_unique<SecurityStrictAppleCodeInspector>(CodeSigningAnchors::production());
    applicationValidator_ = std::make_unique<DefaultRecoveredApplicationValidator>(*strictInspector_);
    installer.journal = journal_.get();
    installer.storagePreflight = storagePreflight_.get();
    installer.acceptedTrustDecisionStore = trustDecisions_.get();
    installer.applicationValidator = applicationValidator_.get();
    installer.wallClock = options_.wallClock;
    bundleInstaller_ = std::make_unique<TransactionalAppBundleInstaller>(std::move(installer));
}

// The checks of a staged replacement, the promotion of unknown-source artifacts and the user's
// trusted sources.
void TandrelApp::makeTrustChecks() {
    MainExecutor& main = platform_.mainExecutor;
    const ProgramLocation location = ProgramLocation::current();
    // The checks the update executors make of a staged replacement.
    const CodeSigningAnchors anchors = CodeSigningAnchors::production();
    replacementValidator_ = std::make_unique<StrictAppleCodeSignatureValidator>(
        std::make_shared<SecurityStrictAppleCodeInspector>(anchors),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                anchors),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(processRunner_, location.tool("spctl"))),
        anchors,
        [](const std::filesystem::path& bundle) -> std::expected<std::string, std::string> {
            auto digest = artifactContentSHA256(bundle);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        },
        [](const std::filesystem::path& bundle) -> std::optional<std::string> {
            auto key = installedSparklePublicKey(bundle);
            return key ? *key : std::nullopt;
        });
    compatibilityInspector_ = std::make_unique<ArtifactCompatibilityInspector>(processRunner_, defaultMachOToolPath());
    // An artifact found by unknown-source detection is promoted only by its publisher's identity.
    TypedPlanHosts hosts;
    if (auto endpoints = configManager_->endpoints()) hosts = typedPlanHosts(*endpoints);
    unknownPromotion_ = std::make_unique<UnknownArtifactPromotionAuthenticator>(
        std::make_shared<SecurityInstalledCodeIdentityInspector>(anchors), replacementValidator_, std::move(hosts));
    // The trusted download sources in the user's key store (the Secret Service or the private key
    // folder), with the marker of an incomplete save beside the program's other records.
    UserSourceTrustStore::Environment trustEnvironment{
        main, options_.wallClock ? options_.wallClock : std::function<double()>(nowSince1970), platform_.trustPrompts};
    userSourceTrust_ = UserSourceTrustStore::make(
        std::move(trustEnvironment), UserSourceTrustStore::keychainRead(*keychain_),
        UserSourceTrustStore::keychainWrite(*keychain_),
        options_.paths.applicationSupport / std::string(UserSourceTrustStore::kPauseFileName));
}

// Start-up recovery over the journal and the bundle installer's moves; it runs when the window
// appears, before any update work.
void TandrelApp::makeStartupRecovery() {
    recoveryFileMutator_ = std::make_unique<DefaultRecoveryFileMutator>(*bundleInstaller_);
    startupRecovery_ = std::make_shared<StartupRecoveryCoordinator>(*journal_, *recoveryFileMutator_,
                                                                    *applicationValidator_, options_.wallClock);
}

// The library's discovery, web-site resolution and icons.
void TandrelApp::makeDiscovery() {
    SourceServices& services = *services_;
    AppDiscoveryService::Options discoveryOptions;
    discoveryOptions.evidence.gitHubClassificationCache = services.classificationCache;
    discoveryOptions.evidence.electronUpdaterRepository = electronUpdaterRepository;
    discoveryOptions.evidence.homebrewInventory = services.homebrewInventory;
    discoveryOptions.evidence.homebrewCaskIndex = services.caskIndex;
    // App Store classification reads the real signature: the chain to Apple's root and the App
    // Store's leaf.
    discoveryOptions.evidence.appStoreSignature =
        std::make_shared<AppStoreSigningClassifier>(CodeSigningAnchors::production());
    discovery_ = std::make_unique<AppDiscoveryService>(*pool_, options_.homeFolder, std::move(discoveryOptions));
    websites_ = std::make_unique<WebsiteResolutionService>(services.caskIndex.get());
    iconCache_ = std::make_unique<AppIconCache>();
    iconPrefetcher_ = std::make_unique<AppIconPrefetcher>(*iconCache_, *pool_);
}

// The engine, over the store, the library, the providers, the Homebrew job manager and the
// operation manager, with its list adapter and background scheduler.
void TandrelApp::makeEngine(const ArchitectureContext& architecture) {
    MainExecutor& main = platform_.mainExecutor;
    SourceServices& services = *services_;
    makeDiscovery();
    UpdateEngine::Dependencies dependencies(*state_.preferencesStore, main, *clock_, *pool_);
    dependencies.iconPrefetcher = iconPrefetcher_.get();
    dependencies.sourceRegistry = registry_;
    dependencies.healthMonitor = healthMonitor_.get();
    dependencies.shellExecutor = services.shell;
    dependencies.architectureContext = architecture;
    dependencies.planBuilder = makeUpdatePlan;
    dependencies.requiresStartupRecovery = true;
    dependencies.startupRecoveryCoordinator = startupRecovery_;
    dependencies.wallClock = options_.wallClock;
    dependencies.notifications = notifications_.get();
    dependencies.caskFacts = services.caskFacts.get();
    dependencies.discoveryService = discovery_.get();
    dependencies.packageVerificationProfiles = builtInPackageVerificationRegistry();
    dependencies.libraryCache = libraryCache_;
    dependencies.websiteResolver = AppScanPipeline::websiteResolver(*websites_);
    dependencies.providerSetup.configManager = configManager_;
    dependencies.providerSetup.adapters =
        std::make_shared<const std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>>>(
            makeSourceAdapters(makeProviderFactories()));
    dependencies.launchPreloads.preloadCaskIndex = [index = services.caskIndex] { index->ensureLoaded(false); };
    dependencies.launchPreloads.refreshHomebrewInventory = [inventory = services.homebrewInventory] {
        inventory->updateHomebrewIfDue();
    };
    brewJobs_ = makeBrewJobManager(architecture);
    dependencies.brewJobs = brewJobs_.get();
    dependencies.brewJobNotifications = &brewJobs_->didFinishBrewJob;
    makeHomebrewPackageModels();
    dependencies.outdatedFormulae = outdatedFormulae_.get();
    dependencies.outdatedCasks = outdatedCasks_.get();
    dependencies.launchPreloads.preloadInstalledPackages = installedPackagesPreload();
    dependencies.hooks.isPreparingHomebrewUpgrade = [coordinator = upgradeCoordinator_.get()] {
        return coordinator->isPreparingAny();
    };
    // After an adoption job: the cask index reloaded and the inventory read again before the rescan.
    dependencies.hooks.reloadCaskIndex = [index = services.caskIndex] { index->ensureLoaded(true); };
    dependencies.hooks.refreshCaskInventory = [inventory = services.homebrewInventory] {
        inventory->invalidateAndRefresh();
    };
    // After a cask upgrade job: its applications' rows, through the reconciler built right after
    // the engine (before any job can run).
    dependencies.hooks.reconcileCaskUpgrade = [this](const CaskUpgradeScope& scope) {
        if (reconciler_) reconciler_->reconcile(scope);
    };
    // The check runs' records go to the background scheduler, which is built over the engine
    // right after it (the engine calls these on the main thread, where the scheduler lives).
    dependencies.hooks.recordCheckAttempt = [this](const std::string& reason, double date) {
        if (scheduler_) scheduler_->recordCheckAttempt(reason, date);
    };
    dependencies.hooks.recordCheckSuccess = [this](double date) {
        if (scheduler_) scheduler_->recordCheckSuccess(date);
    };
    makeReleaseNotesPrewarm();
    dependencies.releaseNotes = prewarm_.get();
    dependencies.operationManager = operationManager_;
    dependencies.makeExecutionCoordinator = [this, architecture](const std::weak_ptr<UpdateEngine>& engine) {
        return makeExecutionCoordinator(engine, architecture);
    };
    state_.updateEngine = UpdateEngine::create(std::move(dependencies));
    makePostUpdateReconciler(state_.updateEngine);
    listEngine_ = std::make_unique<UpdateEngineListAdapter>(
        *state_.updateEngine, UpdateEngineListAdapter::engineOperations(*state_.updateEngine));
    makeBackgroundScheduler();
}

// The launch's preload of the installed packages: the inventory, then the browser's lists, loaded
// once on the main thread and waited for here. Shutdown ends the wait as the lists' arrival does.
std::function<void()> TandrelApp::installedPackagesPreload() {
    return [inventory = services_->homebrewInventory, packages = homebrewPackages_.get(), main = &platform_.mainExecutor,
            shutdown = homebrewShutdown_.get_token()] {
        inventory->refreshIfNeeded(false);
        auto loaded = std::make_shared<std::promise<void>>();
        auto settled = std::make_shared<std::once_flag>();
        auto settle = [loaded, settled] { std::call_once(*settled, [&loaded] { loaded->set_value(); }); };
        auto future = loaded->get_future();
        std::stop_callback onShutdown(shutdown, settle);
        main->post([packages, settle, shutdown] {
            if (!shutdown.stop_requested()) packages->loadPackages(false, settle);
        });
        future.wait();
    };
}

void TandrelApp::makeLaunchUpdateTestRunner() {
    MainExecutor& main = platform_.mainExecutor;
    LaunchUpdateTestRunner::Environment testEnvironment(main, *clock_);
    // One file per run in the user's private temporary folder, never a name that every user of
    // the machine shares.
    testEnvironment.logFile =
        options_.paths.temporary / ("tandrel-test-update-" + std::to_string(::getpid()) + ".log");
    testEnvironment.performUpdate = [engine = std::weak_ptr<UpdateEngine>(state_.updateEngine)](const AppWithUpdate& row) {
        UpdateEngine::performUpdate(engine, row);
    };
    testRunner_ = std::make_unique<LaunchUpdateTestRunner>(std::move(testEnvironment));
}

void TandrelApp::bindJobManagerToEngine() {
    // The job manager routes verified package casks to the engine, held weakly.
    brewJobs_->setVerifiedPackageCaskJobHandler(
        makeVerifiedPackageCaskJobHandler(state_.updateEngine));
    brewJobs_->setPreferencesStoreForHistory(state_.preferencesStore.get());
    // Jobs an earlier run left running are settled before the queue runs again.
    brewJobs_->startUp();
}

// The menu-bar controller and the subscriptions that follow the menu-bar and self-update settings.
void TandrelApp::bindShellSettings() {
    // The menu-bar controller, empty until the main window binds it.
    state_.menuBarController = std::make_shared<MenuBarController>(platform_.statusItems, platform_.application);
    // Once the window has bound it, the item follows every later change of its setting.
    menuBarSetting_ = state_.preferencesStore->didChange.subscribe([this](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::showMenuBarIcon && menuBarRuleApplied_)
            applyMenuBarRule(state_.preferencesStore->settings().showMenuBarIcon);
    });
    // The own update follows its two settings: checks on or off, installing what a check finds.
    selfUpdateSettings_ = state_.preferencesStore->didChange.subscribe([this](PreferencesStore::Field field) {
        const auto& settings = state_.preferencesStore->settings();
        if (field == PreferencesStore::Field::tandrelSelfUpdateInstall)
            selfUpdate_->setAutoInstallEnabled(settings.tandrelSelfUpdateInstall);
        if (field != PreferencesStore::Field::tandrelSelfUpdateCheck) return;
        if (settings.tandrelSelfUpdateCheck)
            startSelfUpdateChecks();
        else
            selfUpdate_->cancelPeriodicCheck();
    });
}

void TandrelApp::makeHomebrewPackageModels() {
    MainExecutor& main = platform_.mainExecutor;
    const std::vector<std::filesystem::path> applicationFolders = {"/Applications"};
    HomebrewUpgradeCoordinator::Options coordinator;
    coordinator.jobs = brewJobs_.get();
    coordinator.main = &main;
    coordinator.pool = pool_.get();
    coordinator.wallClock = options_.wallClock;
    coordinator.prepare = [shell = services_->shell, applicationFolders](
                              const HomebrewOutdatedItem& item, HomebrewOutdatedKind kind, std::stop_token stop) {
        const HomebrewUpgradePreflight preflight{
            shell, HomebrewOutdatedPackagesViewModel::appArtifactResolverIn(applicationFolders)};
        return preflight.prepare(item, kind, stop);
    };
    coordinator.review = [presenter = platform_.brewUpgradeReviews](std::vector<PreparedBrewUpgrade> prepared,
                                                                     std::function<void(bool)> answer) {
        if (!presenter) {
            writeLog("No window to review the Homebrew upgrade batch; it is cancelled.", UpdateLogLevel::warning,
                     HomebrewUpgradeCoordinator::kLogCategory);
            return answer(false);
        }
        presenter->presentReview(BrewUpgradeReviewText::make(prepared), std::move(answer));
    };
    upgradeCoordinator_ = std::make_unique<HomebrewUpgradeCoordinator>(std::move(coordinator));

    homebrewPackages_ = std::make_unique<HomebrewPackagesViewModel>(
        HomebrewPackagesViewModel::Options{&main, pool_.get(), services_->shell});

    const auto makeOutdated = [&](HomebrewOutdatedKind kind) {
        HomebrewOutdatedPackagesViewModel::Options options;
        options.main = &main;
        options.pool = pool_.get();
        options.shell = services_->shell;
        options.observedKind = kind;
        options.lookup.appArtifactURLResolver = HomebrewOutdatedPackagesViewModel::appArtifactResolverIn(applicationFolders);
        // An application by bundle identifier: the library's row (main thread, where the lists run).
        options.lookup.applicationURLResolver = [this](const std::string& identifier) -> std::optional<std::filesystem::path> {
            if (!state_.updateEngine) return std::nullopt;
            for (const auto& row : state_.updateEngine->apps())
                if (row.installation.bundleIdentifier == identifier) return row.installation.installLocation;
            return std::nullopt;
        };
        options.notifications = &brewJobs_->didFinishBrewJob;
        options.coordinator = upgradeCoordinator_.get();
        options.workspace = platform_.workspace;
        options.alerts = platform_.alerts;
        return std::make_unique<HomebrewOutdatedPackagesViewModel>(std::move(options));
    };
    outdatedFormulae_ = makeOutdated(HomebrewOutdatedKind::formula);
    outdatedCasks_ = makeOutdated(HomebrewOutdatedKind::cask);
}

// The brew runner of the program: Homebrew's configured prefixes, the helper for privileged re-runs.
std::shared_ptr<BrewCommandExecutor> TandrelApp::makeBrewCommandExecutor(const ArchitectureContext& architecture) const {
    BrewCommandExecutor::Options brew;
    brew.architectureContext = architecture;
    brew.processRunner = processRunner_;
    brew.privileged = std::make_shared<WardkeepPrivilegedBrewRunner>(*wardkeep_);
    const auto& prefixes = options_.homebrewLocations.prefixes;
    if (!prefixes.empty()) brew.armBrewPath = (prefixes.front() / "bin" / "brew").string();
    if (prefixes.size() > 1) brew.intelBrewPath = (prefixes[1] / "bin" / "brew").string();
    // Without brew in either of the first two (macOS's) prefixes, the first later one that holds
    // it (Linux Homebrew's shared prefix, then the user's own) serves this machine's architecture.
    const auto runs = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; };
    if (!runs(brew.armBrewPath) && !runs(brew.intelBrewPath)) {
        for (std::size_t index = 2; index < prefixes.size(); ++index) {
            const std::string candidate = (prefixes[index] / "bin" / "brew").string();
            if (!runs(candidate)) continue;
            (architecture.hostArch == CPUArchitecture::arm64 ? brew.armBrewPath : brew.intelBrewPath) = candidate;
            break;
        }
    }
    return std::make_shared<BrewCommandExecutor>(std::move(brew));
}

// What Homebrew jobs and plans ask of the cask index.
BrewJobCaskFacts TandrelApp::caskFacts() const {
    const std::shared_ptr<HomebrewCaskIndex> index = services_->caskIndex;
    BrewJobCaskFacts facts;
    facts.isLoaded = [index] { return index->isLoaded(); };
    facts.ensureLoaded = [index] { index->ensureLoaded(false); };
    facts.isPackageInstaller = [index](const std::string& token) { return index->installsPackage(token); };
    facts.isPackageBased = [index](const std::string& token) { return index->isPackageBased(token); };
    return facts;
}

// The Homebrew job manager: its history and logs under Application Support, its own brew runner
// (with the helper for privileged re-runs), the cask index's facts and Homebrew's locations.
std::unique_ptr<BrewJobManager> TandrelApp::makeBrewJobManager(const ArchitectureContext& architecture) {
    BrewJobManager::Options options;
    options.main = &platform_.mainExecutor;
    options.baseDirectory = options_.paths.applicationSupport;
    options.executor.locations = options_.homebrewLocations;
    options.commandExecutor = makeBrewCommandExecutor(architecture);
    options.caskFacts = caskFacts();
    options.removeStaleCaskroomUpgrades = [roots = options_.homebrewLocations.caskroomRoots()](
                                              std::string_view token,
                                              const std::function<void(const std::string&)>& report) {
        removeStaleCaskroomUpgrades(token, report, roots);
    };
    options.applicationFolders = {"/Applications", options_.homeFolder / "Applications"};
    // The outdated cask rows give the versions of cask history entries (read on the main thread).
    options.outdatedCasks = [this] {
        return outdatedCasks_ ? outdatedCasks_->items() : std::vector<HomebrewOutdatedItem>{};
    };
    options.storeTerminalPanelMinimized = [defaults = defaults_.get()](bool minimized) {
        defaults->setBool("terminalPanelMinimized", minimized);
    };
    options.wallClock = options_.wallClock;
    // The safety switches, asked afresh before each job.
    options.safetyGate = [defaults = defaults_.get()] {
        const UpdateMutationDecision decision =
            UpdateMutationPolicy(*defaults, UpdateMutationPolicy::processEnvironment()).evaluate("homebrew", "Homebrew");
        return BrewJobGateAnswer{decision.isAllowed, decision.reason};
    };
    return std::make_unique<BrewJobManager>(std::move(options));
}

DowngradeRecoveryAuthorizationRequester TandrelApp::downgradeRecoveryRequester() const {
    return [engine = std::weak_ptr<UpdateEngine>(state_.updateEngine)](const DowngradeRecoveryRequest& request,
                                                                        std::stop_token stop) {
        return UpdateEngine::requestDowngradeRecoveryAuthorization(engine, request, std::move(stop));
    };
}

std::unique_ptr<SparkleUpdateExecutor> TandrelApp::makeSparkleUpdateExecutor() const {
    return std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(artifactExecutorServices()));
}

std::unique_ptr<AppStoreUpdateExecutor> TandrelApp::makeAppStoreUpdateExecutor() const {
    AppStoreUpdateExecutor::Dependencies dependencies;
    dependencies.clock = clock_;
    dependencies.runPrivileged = [client = wardkeep_.get()](const std::string& tool, const std::vector<std::string>& arguments,
                                                             double timeout, std::stop_token stop) {
        return PrivilegedCommandRunner(*client).run(tool, arguments, timeout, std::nullopt, std::move(stop));
    };
    dependencies.lookupAppStoreID = [lookup = services_->appStoreLookup](const std::string& bundleIdentifier,
                                                                         std::stop_token stop) -> std::optional<std::uint64_t> {
        auto answer = lookup->fetch(bundleIdentifier, std::nullopt, std::move(stop));
        if (!answer || !*answer) return std::nullopt;
        return AppStoreUpdateExecutor::lookedUpAppStoreID((*answer)->trackId, (*answer)->bundleId, bundleIdentifier);
    };
    dependencies.invalidateMasOutdated = [cache = services_->masOutdated] { cache->invalidate(); };
    dependencies.store = appStoreQueue_.get();
    dependencies.runningApplications = runningApplications_.get();
    dependencies.quitPrompt = quitPrompt_.get();
    dependencies.forceCloseRunningApps = [defaults = defaults_.get()] { return defaults->boolForKey("forceCloseRunningApps"); };
    dependencies.ownBundleIdentifier = std::string(AppFilterEngine::ownBundleIdentifier);
    return std::make_unique<AppStoreUpdateExecutor>(std::move(dependencies));
}

std::unique_ptr<CustomUpdateExecutor> TandrelApp::makeCustomUpdateExecutor() const {
    CustomUpdateExecutor::Dependencies dependencies = customExecutorDependencies(artifactExecutorServices());
    dependencies.userSourceTrust = userSourceTrust_;
    dependencies.processRunner = processRunner_;
    dependencies.unknownPromotionAuthenticator = unknownPromotion_.get();
    if (auto endpoints = configManager_->endpoints()) dependencies.hosts = typedPlanHosts(*endpoints);
    return std::make_unique<CustomUpdateExecutor>(std::move(dependencies));
}

// What the Sparkle and custom executors share: the process's downloads, staging, leases, bundle
// installer, replacement checks and the user's architecture overrides.
ArtifactExecutorServices TandrelApp::artifactExecutorServices() const {
    ArtifactExecutorServices services;
    services.architectureContext = ArchitectureContext::current();
    services.artifactDownloader = artifactDownloads_.get();
    services.artifactStager = artifactStaging_.get();
    services.resourceScheduler = resourceScheduler_.get();
    services.installer = bundleInstaller_.get();
    services.replacementValidator = replacementValidator_.get();
    services.compatibilityInspector = compatibilityInspector_.get();
    services.architectureOverrides = state_.preferencesStore.get();
    services.wallClock = options_.wallClock;
    return services;
}

std::unique_ptr<VerifiedPackageExecutor> TandrelApp::makeVerifiedPackageExecutor() const {
    VerifiedPackageExecutor::Dependencies dependencies;
    dependencies.architectureContext = ArchitectureContext::current();
    dependencies.downloader = artifactDownloads_.get();
    dependencies.artifactStager = artifactStaging_.get();
    dependencies.inspector = packageInspector_.get();
    dependencies.installer = packageInstaller_.get();
    dependencies.processRunner = processRunner_;
    dependencies.scheduler = resourceScheduler_.get();
    dependencies.registry = builtInPackageVerificationRegistry();
    dependencies.applicationController = packageApplicationController_.get();
    dependencies.installedExecutablePublisherInspector = executablePublisherInspector_.get();
    dependencies.pkgutil = ProgramLocation::current().tool("pkgutil");
    dependencies.clock = clock_;
    dependencies.now = options_.wallClock ? options_.wallClock : std::function<double()>(nowSince1970);
    return std::make_unique<VerifiedPackageExecutor>(std::move(dependencies));
}

UpdatePlanExecuting* TandrelApp::planExecutionService() const { return planExecution_.get(); }

// The manager of update operations over the ledger and the plan execution service; an updated
// application that was running is started again through the platform tools' open and its
// verified relaunch acknowledged to start-up recovery.
void TandrelApp::makeOperationManager(const ArchitectureContext& architecture) {
    mutationPolicy_ = std::make_unique<UpdateMutationPolicy>(*defaults_, UpdateMutationPolicy::processEnvironment());
    applicationOpener_ =
        std::make_unique<OpenToolApplicationOpener>(ProgramLocation::current().tool("open"), *runningApplications_);
    const std::function<double()> wallClock =
        options_.wallClock ? options_.wallClock : std::function<double()>(nowSince1970);
    auto relauncher = std::make_shared<UpdateRelauncher>(
        *applicationOpener_, *runningApplications_, *clock_, wallClock,
        [recovery = startupRecovery_](const Uuid& id, const std::string& bundleIdentifier,
                                      const std::filesystem::path& application, double at) {
            return recovery->acknowledgeVerifiedRelaunch(id, bundleIdentifier, application, at);
        });
    UpdateOperationManager::Dependencies manager;
    manager.main = &platform_.mainExecutor;
    manager.clock = clock_;
    manager.transactionCoordinator = transactionCoordinator_.get();
    manager.planExecutor = planExecution_.get();
    manager.mutationPolicy = mutationPolicy_.get();
    manager.unknownPromotion = unknownPromotion_.get();
    manager.relauncher = std::move(relauncher);
    manager.packageProfiles = builtInPackageVerificationRegistry();
    manager.planBuilder = makeUpdatePlan;
    manager.architectureContext = architecture;
    manager.wallClock = options_.wallClock;
    operationManager_ = UpdateOperationManager::make(std::move(manager));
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

namespace {

// What the execution coordinator asks of the engine, each a main-thread stretch over the engine
// held weakly (nothing once the engine is gone).
UpdateExecutionCoordinator::EngineFunctions coordinatorEngineFunctions(
    MainExecutor& main, const std::weak_ptr<UpdateEngine>& weak, const std::shared_ptr<PostUpdateReconciler>& reconciler,
    const std::shared_ptr<UpdateVerificationService>& verification) {
    UpdateExecutionCoordinator::EngineFunctions functions;
    functions.activeOperations = [&main, weak] {
        UpdateExecutionCoordinator::Operations operations;
        withEngine(main, weak, [&](UpdateEngine& e) { operations = e.activeOperations(); });
        return operations;
    };
    functions.setActiveOperations = [&main, weak](UpdateExecutionCoordinator::Operations operations) {
        withEngine(main, weak, [&](UpdateEngine& e) { e.setActiveOperations(std::move(operations)); });
    };
    functions.setErrorMessage = [&main, weak](std::optional<std::string> message) {
        withEngine(main, weak, [&](UpdateEngine& e) { e.setErrorMessage(std::move(message)); });
    };
    functions.refreshCachedCandidate = [weak](const AppWithUpdate& row, const std::optional<ConditionalRequestEvidence>& evidence,
                                              std::stop_token stop) {
        return SingleAppUpdateRefreshCoordinator::refreshCachedCandidate(weak, row, evidence, std::move(stop));
    };
    functions.markCachedCandidateStale = [&main, weak](const AppWithUpdate& row, const CandidateRefreshFailure& failure) {
        withEngine(main, weak, [&](UpdateEngine& e) { e.markCachedCandidateStale(row, failure); });
    };
    functions.invalidateCachedCandidate = [weak](const AppWithUpdate& row, CandidateInvalidationReason, std::stop_token stop) {
        UpdateEngine::invalidateCachedCandidate(weak, row, false, std::move(stop));
    };
    functions.presentCandidateRefreshFailure = [&main, weak](const AppWithUpdate& row, const CandidateRefreshFailure& failure) {
        withEngine(main, weak, [&](UpdateEngine& e) {
            e.setCandidateRefreshFailurePresentation(CandidateRefreshFailurePresentation::make(row.installation, failure));
        });
    };
    functions.refreshChangedInstalledState = [weak](const AppWithUpdate& row, std::stop_token stop) {
        return UpdateEngine::refreshChangedInstalledState(weak, row, std::move(stop));
    };
    functions.refreshAppAfterUpdate = [&main, weak, reconciler](const AppWithUpdate& row, bool succeeded) {
        withEngine(main, weak, [&](UpdateEngine& e) {
            e.workerPool().submit([reconciler, row, succeeded] { reconciler->reconcileAppEntry(row, succeeded); });
        });
    };
    functions.recordSuccessfulUpdate = [&main, weak, verification](
                                           const AppInstallation& installation, const AcceptedInstalledUpdate& accepted) {
        withEngine(main, weak, [&](UpdateEngine&) { verification->recordHistory(installation, accepted); });
    };
    functions.verifyProviderUpdate = [&main, weak, verification](
                                         AppUpdateOperation& operation) -> std::expected<void, UpdateErrorValue> {
        std::expected<void, UpdateFailure> verified;
        withEngine(main, weak, [&](UpdateEngine&) { verified = verification->verifyInstalledUpdate(operation); });
        if (!verified) return std::unexpected(verified.error());
        return {};
    };
    functions.permitsNewUpdateWork = [&main, weak] {
        bool permitted = false;
        withEngine(main, weak, [&](UpdateEngine& e) { permitted = e.permitsNewUpdateWork(); });
        return permitted;
    };
    functions.recoveryHold = [&main, weak](const AppInstallation& installation) {
        std::optional<std::string> hold;
        withEngine(main, weak, [&](UpdateEngine& e) { hold = e.recoveryHold(installation); });
        return hold;
    };
    functions.holdForRecovery = [&main, weak](const std::string& path, std::string reason) {
        withEngine(main, weak, [&](UpdateEngine& e) { e.holdForRecovery(path, std::move(reason)); });
    };
    functions.permitsUpdateCandidate = [&main, weak](const AppWithUpdate& row) {
        bool permitted = false;
        withEngine(main, weak, [&](UpdateEngine& e) { permitted = e.permitsUpdateCandidate(row); });
        return permitted;
    };
    return functions;
}

// The licence review as a warning alert on the main thread; the caller's (background) thread waits
// for the answer. No alerts, or a stopped caller: declined.
auto licenseReviewRequester(MainExecutor& main, AlertPresenting* alerts) {
    return [&main, alerts](const UpdateLicenseReview& review, std::stop_token stop) {
        if (alerts == nullptr || stop.stop_requested()) return false;
        const LicenseReviewAlert texts = review.alert();
        AlertRequest request;
        request.style = AlertRequest::Style::warning;
        request.title = texts.messageText;
        request.text = texts.informativeText;
        request.buttons = {texts.cancelButtonTitle, texts.confirmButtonTitle};
        auto answer = std::make_shared<std::promise<bool>>();
        auto delivered = std::make_shared<std::atomic<bool>>(false);
        std::future<bool> answered = answer->get_future();
        main.post([alerts, request, answer, delivered] {
            alerts->present(request, [answer, delivered](int button) {
                if (!delivered->exchange(true)) answer->set_value(button == 1);
            });
        });
        try {
            return answered.get();
        } catch (const std::future_error&) {
            return false;
        }
    };
}

}  // namespace

// The reconciliation of the list after an update, over the engine held weakly.
void TandrelApp::makePostUpdateReconciler(const std::weak_ptr<UpdateEngine>& weak) {
    MainExecutor& main = platform_.mainExecutor;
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
    functions.reconcileCask = [this, &main, weak](const std::string& token, const std::string& version, bool force) {
        withEngine(main, weak, [&](UpdateEngine&) {
            if (outdatedCasks_) outdatedCasks_->reconcileCompletedAppUpdate(token, version, force);
        });
    };
    functions.invalidateMasOutdated = [cache = services_->masOutdated] { cache->invalidate(); };
    functions.reloadInstallation = [](const AppWithUpdate& row) -> std::optional<AppInstallation> {
        const InstalledAppReloadResult reloaded = reloadInstalledApp({row}, false);
        if (reloaded.rows.empty()) return std::nullopt;
        return reloaded.rows.front().installation;
    };
    reconciler_ = std::make_shared<PostUpdateReconciler>(main, *state_.preferencesStore, std::move(functions));
}

PostUpdateReconciler& TandrelApp::postUpdateReconciler() {
    if (!reconciler_) makePostUpdateReconciler(state_.updateEngine);
    return *reconciler_;
}

std::shared_ptr<UpdateExecutionCoordinating> TandrelApp::makeExecutionCoordinator(const std::weak_ptr<UpdateEngine>& weak,
                                                                                  const ArchitectureContext& architecture) {
    MainExecutor& main = platform_.mainExecutor;
    const std::shared_ptr<UpdateEngine> engine = weak.lock();
    if (!engine) return nullptr;
    if (!trustProfileBuilder_)
        trustProfileBuilder_ = std::make_unique<ApplicationTrustProfileBuilder>(
            std::make_shared<SecurityInstalledCodeIdentityInspector>(CodeSigningAnchors::production()));
    if (!verification_)
        verification_ = std::make_shared<UpdateVerificationService>(architecture, *state_.preferencesStore,
                                                                    *state_.preferencesStore);
    if (!reconciler_) makePostUpdateReconciler(weak);
    UpdateExecutionCoordinator::EngineFunctions functions =
        coordinatorEngineFunctions(main, weak, reconciler_, verification_);
    functions.requestDowngradeAuthorization = downgradeRecoveryRequester();
    functions.requestPublisherMigrationAuthorization = publisherMigrationRequester();
    functions.requestLicenseReview = licenseReviewRequester(main, platform_.alerts);

    UpdateExecutionCoordinator::Dependencies dependencies;
    dependencies.main = &main;
    dependencies.operationManager = operationManager_;
    dependencies.architectureContext = architecture;
    dependencies.prepareExecution = [registry = registry_, builder = trustProfileBuilder_.get(), this](
                                        const std::string& provider, const AppInstallation& installation,
                                        const AppUpdateInfo& info, std::stop_token stop) {
        const std::function<double()> now = options_.wallClock ? options_.wallClock : std::function<double()>(nowSince1970);
        return prepareUpdateExecution(provider, installation, info, *registry, *builder, now, std::move(stop));
    };
    dependencies.validateCachedCandidate = [this](const CachedUpdateInfoProvenance& provenance,
                                                  const AppInstallation& installation) {
        const double now = options_.wallClock ? options_.wallClock() : nowSince1970();
        return validateCachedCandidate(provenance, installation, std::nullopt, now);
    };
    dependencies.runningBundleIdentifiers = [running = runningApplications_.get()] {
        std::vector<std::string> identifiers;
        for (const RunningApplication& application : running->runningApplications())
            if (application.bundleIdentifier) identifiers.push_back(*application.bundleIdentifier);
        return identifiers;
    };
    dependencies.planBuilder = makeUpdatePlan;
    dependencies.verification = verification_;
    dependencies.settleFailedUpdate = [recovery = startupRecovery_](const Uuid& operationID) {
        using Settlement = UpdateExecutionCoordinator::Dependencies::Settlement;
        switch (recovery->settleFailedUpdate(operationID)) {
            case StartupRecoveryCoordinator::FailedUpdateSettlement::nothingToSettle: return Settlement::nothingToSettle;
            case StartupRecoveryCoordinator::FailedUpdateSettlement::restored: return Settlement::restored;
            case StartupRecoveryCoordinator::FailedUpdateSettlement::held: break;
        }
        return Settlement::held;
    };
    dependencies.engine = std::move(functions);
    return UpdateExecutionCoordinator::make(std::move(dependencies));
}

// The parts every verified package run shares, the one Homebrew plan executor (a brew runner of
// its own, so that cancelling an update stops only its own command), and the plan execution
// service over the executors' factories.
void TandrelApp::makePlanExecution(const ArchitectureContext& architecture) {
    const ProgramLocation location = ProgramLocation::current();
    const CodeSigningAnchors anchors = CodeSigningAnchors::production();
    PackageInspectionTools tools;
    tools.pkgutil = location.tool("pkgutil");
    tools.spctl = location.tool("spctl");
    tools.loadCommandTool = defaultMachOToolPath();
    tools.temporaryFolder = options_.paths.temporary;
    packageInspector_ = std::make_unique<PackageArtifactInspector>(
        processRunner_, std::make_shared<SecurityInstalledCodeIdentityInspector>(anchors),
        std::make_shared<SecurityStrictAppleCodeInspector>(anchors),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                anchors),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(processRunner_, location.tool("spctl"))),
        std::move(tools));
    packageInstaller_ = std::make_unique<SemanticPrivilegedPackageInstaller>(
        [client = wardkeep_.get()](const std::filesystem::path& package, const std::string& sha256, std::int64_t size,
                                   const std::string& team, double timeout) {
            return client->installVerifiedPackage(package, sha256, size, team, timeout);
        });
    packageApplicationController_ =
        std::make_unique<WorkspaceVerifiedPackageApplicationController>(*runningApplications_, *clock_);
    executablePublisherInspector_ = std::make_unique<SecurityInstalledExecutablePublisherInspector>(anchors);

    HomebrewPlanExecutor::Dependencies homebrew;
    homebrew.helperPreflight = [client = wardkeep_.get()](std::stop_token stop) {
        return client->preflightProtectedCommand(std::move(stop));
    };
    homebrew.architectureContext = architecture;
    homebrew.commandExecutor = makeBrewCommandExecutor(architecture);
    homebrew.caskFacts = caskFacts();
    homebrew.runningApplications = runningApplications_.get();
    homebrew.processControl = AppProcessControl::system(*clock_);
    homebrew.caskroomRoots = options_.homebrewLocations.caskroomRoots();
    homebrew.ownBundleIdentifier = std::string(AppFilterEngine::ownBundleIdentifier);
    homebrew.clock = clock_;
    homebrew.wallClock = options_.wallClock;
    homebrewPlanExecutor_ = std::make_unique<HomebrewPlanExecutor>(std::move(homebrew));

    UpdatePlanExecutionService::Dependencies service;
    service.artifactDownloader = artifactDownloads_.get();
    service.artifactStager = artifactStaging_.get();
    service.processRunner = processRunner_;
    service.resourceScheduler = resourceScheduler_.get();
    service.homebrewExecutor = homebrewPlanExecutor_.get();
    service.makeSparkleExecutor = [this] { return makeSparkleUpdateExecutor(); };
    service.makeCustomExecutor = [this] { return makeCustomUpdateExecutor(); };
    service.makeVerifiedPackageExecutor = [this] { return makeVerifiedPackageExecutor(); };
    service.makeAppStoreDriver = [this]() -> std::unique_ptr<AppStoreDriver> { return makeAppStoreUpdateExecutor(); };
    service.wallClock = options_.wallClock;
    planExecution_ = std::make_unique<UpdatePlanExecutionService>(std::move(service));
}

PublisherMigrationAuthorizationRequester TandrelApp::publisherMigrationRequester() const {
    return [engine = std::weak_ptr<UpdateEngine>(state_.updateEngine)](
               const PublisherMigrationConfirmationRequest& request, std::stop_token stop) {
        return UpdateEngine::requestPublisherMigrationAuthorization(engine, request, std::move(stop));
    };
}

VerifiedPackageCaskJobHandler TandrelApp::makeVerifiedPackageCaskJobHandler(std::weak_ptr<UpdateEngine> engine) {
    VerifiedPackageCaskJobHandler handler;
    handler.execute = [engine](const std::string& token, std::stop_token stop) {
        if (engine.expired()) {
            return VerifiedPackageCaskJobOutcome{token, VerifiedPackageCaskJobOutcome::Status::failed,
                                                 std::string(engineClosedMessage)};
        }
        return UpdateEngine::performVerifiedPackageUpdate(engine, token, std::move(stop));
    };
    handler.cancel = [engine](const std::string& token) { UpdateEngine::cancelVerifiedPackageUpdate(engine, token); };
    return handler;
}

void TandrelApp::mainWindowDidAppear() {
    PerformanceSignposts::event("coldLaunch.window.onAppear");
    applyMenuBarRule(state_.preferencesStore->settings().showMenuBarIcon);
    // Start-up recovery, then the cold-launch work (provider gate, scan, first check).
    state_.updateEngine->runStartupRecovery();
    testRunner_->run(options_.arguments, state_.updateEngine);
    // A probe of the privileged helper, whatever it answers: the launch check and the helper's
    // client examine and repair it.
    if (wardkeep_) pool_->submit([client = wardkeep_.get()] { (void)client->verifyConnection(5); });
    if (!mainWindowShown_) {
        mainWindowShown_ = true;
        startSelfUpdateChecks();
    }
}

void TandrelApp::startSelfUpdateChecks() {
    const auto& settings = state_.preferencesStore->settings();
    if (!options_.startsSelfUpdateChecks || !mainWindowShown_ || !settings.tandrelSelfUpdateCheck) return;
    selfUpdate_->setAutoInstallEnabled(settings.tandrelSelfUpdateInstall);
    // Turning checks off ends this period without waiting for its check; the schedule then does
    // not start.
    pool_->submit([service = selfUpdate_.get(), period = selfUpdate_->beginChecks(), stop = selfUpdateStop_.get_token()] {
        service->runFirstCheckThenSchedule(period, stop);
    });
}

void TandrelApp::installSelfUpdate(const TandrelRelease& release) {
    pool_->submit([service = selfUpdate_.get(), release, stop = selfUpdateStop_.get_token()] {
        service->downloadAndInstall(release, stop);
    });
}

void TandrelApp::checkSelfUpdateNow() {
    pool_->submit([service = selfUpdate_.get(), stop = selfUpdateStop_.get_token()] {
        service->checkForUpdates(false, stop);
    });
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
    // An update under way ends as a cancellation rather than holding the program's end; a
    // replacement it cuts short is settled by start-up recovery at the next launch.
    if (operationManager_) operationManager_->stopAllRuns();
    selfUpdateStop_.request_stop();
    if (selfUpdate_) selfUpdate_->cancelPeriodicCheck();
}

std::shared_ptr<const DownloadSizeService> TandrelApp::downloadSizeService() {
    if (!downloadSizes_)
        downloadSizes_ = std::make_shared<DownloadSizeService>(HttpClient(options_.http), processRunner_);
    return downloadSizes_;
}

bool TandrelApp::aiServiceConfigured() const { return ai_ && ai_->isAvailable(); }

}  // namespace tandrel
