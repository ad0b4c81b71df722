#include "app/TandrelApp.h"

#include "app/LaunchUpdateTestRunner.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Dates.h"
#include "base/WorkerPool.h"
#include "engine/UpdateEngine.h"
#include "homebrew/BrewJobManager.h"
#include "library/AppDiscoveryService.h"
#include "library/AppLibraryCache.h"
#include "library/AppScanPipeline.h"
#include "library/WebsiteResolutionService.h"
#include "model/ArchitectureContext.h"
#include "model/RecordCoding.h"
#include "plan/CustomRuleTypedPlanBuilder.h"
#include "plan/GoogleUpdateTypedPlanBuilder.h"
#include "plan/SparkleTypedPlanBuilder.h"
#include "plan/UpdateArchitectureSelection.h"
#include "platform/KeychainStore.h"
#include "platform/SecretServiceKeychainStore.h"
#include "platform/LoginItemService.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"
#include "sources/ConfigManager.h"
#include "sources/CustomRuleProvider.h"
#include "sources/GoogleUpdateProvider.h"
#include "sources/SourceAdapters.h"
#include "sources/SourceRegistry.h"
#include "sources/SparkleProvider.h"
#include "sources/TypedPlanHostTable.h"

namespace tandrel {

namespace {

constexpr std::string_view kDefaultsDomain = "com.tandrel.pro";
constexpr std::string_view kLogCategory = "Startup";

std::filesystem::path ownExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// The concrete providers this build has, over the shared web client and configuration.
SourceProviderFactories productionProviderFactories(const HttpClientConfig& httpConfig,
                                                    const std::shared_ptr<ConfigManager>& config) {
    SourceProviderFactories factories;
    HttpClient http(httpConfig);
    // The hosts the plan builders compare with, from the endpoint table as loaded when a provider is made.
    const auto hostsOf = [config] {
        TypedPlanHosts hosts;
        if (auto endpoints = config->endpoints()) hosts = typedPlanHosts(*endpoints);
        return hosts;
    };
    factories.sparkle = [http, hostsOf](const SparkleProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<SparkleProvider>(arguments, http, std::make_shared<SparkleTypedPlanBuilder>(hostsOf()));
    };
    factories.custom = [http, hostsOf](const CustomRuleProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return CustomRuleProvider::make(arguments, http, std::make_shared<CustomRuleTypedPlanBuilder>(hostsOf()));
    };
    factories.googleUpdate =
        [http, hostsOf](const GoogleUpdateProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<GoogleUpdateProvider>(
            arguments, GoogleUpdateProviderDependencies{
                           .httpClient = http,
                           .homepageForToken = {},
                           .planBuilder = std::make_shared<GoogleUpdateTypedPlanBuilder>(hostsOf()),
                       });
    };
    return factories;
}

}  // namespace

TandrelApp::TandrelApp(ShellPlatform platform, TandrelAppOptions options)
    : platform_(platform), options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &BootClock::shared()) {}

TandrelApp::~TandrelApp() {
    prepareForExit();
    // Background work may still hand results to the main thread (which is this one): keep its
    // queue turning while waiting, so nothing waits on a main thread that waits on it.
    auto pumpUntil = [this](const std::function<bool()>& done) {
        while (!done()) {
            if (platform_.processMainThreadEvents) platform_.processMainThreadEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    testRunner_.reset();
    state_.menuBarController.reset();
    state_.updateEngine.reset();
    // Joins every worker thread after the tasks still queued have run.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        pool_.reset();
        joined = true;
    });
    pumpUntil([&] { return joined.load(); });
    joiner.join();
    if (platform_.processMainThreadEvents) platform_.processMainThreadEvents();
}

const TandrelApp::StateObjects& TandrelApp::makeStateObjects() {
    if (built_) return state_;
    built_ = true;
    MainExecutor& main = platform_.mainExecutor;

    // 1. The host architecture profile.
    const ArchitectureContext architecture = ArchitectureContext::current();

    pool_ = std::make_unique<WorkerPool>(options_.workerThreads);
    defaults_ = std::make_unique<UserDefaults>(options_.configurationFolder, std::string(kDefaultsDomain));
    globalDefaults_ = std::make_unique<UserDefaults>(options_.configurationFolder, "NSGlobalDomain");
    loginItems_ = std::make_unique<XdgAutostartLoginItem>(options_.configurationFolder.parent_path() / "autostart",
                                                          ownExecutable());

    // 2. The settings store over the program's user defaults.
    PreferencesStore::Options storeOptions;
    storeOptions.globalDefaults = globalDefaults_.get();
    storeOptions.homeFolder = options_.homeFolder;
    storeOptions.localizationFolder = options_.localizationFolder;
    storeOptions.displayEffects = platform_.displayEffects;
    storeOptions.loginItems = loginItems_.get();
    state_.preferencesStore = std::make_shared<PreferencesStore>(*defaults_, main, *clock_, storeOptions);

    // 3. The main-window state.
    state_.appState = std::make_shared<AppState>(*defaults_);

    if (platform_.notificationCenter && platform_.dockTile) {
        notifications_ = std::make_unique<NotificationManager>(*platform_.notificationCenter, *platform_.dockTile, main);
    }

    const std::filesystem::path keyFolder = options_.paths.applicationSupport / "Keys";
    if (options_.useDesktopKeychain) {
        UserKeychain opened = openUserKeychain(keyFolder);
        writeLog(opened.usesSecretService ? "Cache key store: the desktop Secret Service"
                                          : "Cache key store: the private key folder (no Secret Service answered)",
                 UpdateLogLevel::info, "AppLibrary");
        keychain_ = std::move(opened.store);
    } else {
        keychain_ = std::make_unique<KeychainStore>(keyFolder);
    }
    AppLibraryCacheOptions cacheOptions;
    cacheOptions.baseDirectory = options_.paths.applicationSupport;
    KeychainItemStoring* keychain = keychain_.get();
    cacheOptions.authenticationKeyProvider = [keychain] { return updateInfoCacheAuthenticationKey(*keychain); };
    libraryCache_ = std::make_shared<AppLibraryCache>(cacheOptions);
    configManager_ = std::make_shared<ConfigManager>();
    registry_ = std::make_shared<SourceRegistry>();

    // 4-5. The engine, over the store, the library and the providers; start-up recovery is still
    // to run (no interrupted-update journal exists yet, so it finds nothing open).
    discovery_ = std::make_unique<AppDiscoveryService>(*pool_, options_.homeFolder);
    websites_ = std::make_unique<WebsiteResolutionService>(nullptr);
    UpdateEngine::Dependencies dependencies(*state_.preferencesStore, main, *clock_, *pool_);
    dependencies.sourceRegistry = registry_;
    dependencies.architectureContext = architecture;
    dependencies.planBuilder = makeUpdatePlan;
    dependencies.requiresStartupRecovery = true;
    dependencies.notifications = notifications_.get();
    dependencies.discoveryService = discovery_.get();
    dependencies.libraryCache = libraryCache_;
    dependencies.websiteResolver = AppScanPipeline::websiteResolver(*websites_);
    dependencies.providerSetup.configManager = configManager_;
    dependencies.providerSetup.adapters =
        std::make_shared<const std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>>>(
            makeSourceAdapters(productionProviderFactories(options_.http, configManager_)));
    state_.updateEngine = UpdateEngine::create(std::move(dependencies));

    testRunner_ = std::make_unique<LaunchUpdateTestRunner>(LaunchUpdateTestRunner::Environment(main, *clock_));

    // 6. The job manager routes verified package casks to the engine, held weakly.
    BrewJobManager::shared().setVerifiedPackageCaskJobHandler(
        makeVerifiedPackageCaskJobHandler(state_.updateEngine, main, options_.verifiedPackageUpdate));

    // 7. The menu-bar controller, empty until the main window binds it.
    state_.menuBarController = std::make_shared<MenuBarController>(platform_.statusItems, platform_.application);
    return state_;
}

VerifiedPackageCaskJobHandler TandrelApp::makeVerifiedPackageCaskJobHandler(
    std::weak_ptr<UpdateEngine> engine, MainExecutor& main,
    std::function<VerifiedPackageCaskJobOutcome(UpdateEngine&, const std::string&)> perform) {
    VerifiedPackageCaskJobHandler handler;
    handler.execute = [engine, &main, perform](const std::string& token, std::stop_token) {
        // The engine is looked at on the main thread only.
        return main.invoke([&]() -> VerifiedPackageCaskJobOutcome {
            auto strong = engine.lock();
            if (!strong) {
                return {token, VerifiedPackageCaskJobOutcome::Status::failed, std::string(engineClosedMessage)};
            }
            if (!perform) {
                return {token, VerifiedPackageCaskJobOutcome::Status::failed,
                        std::string(verifiedPackageUnavailableMessage)};
            }
            return perform(*strong, token);
        });
    };
    handler.cancel = [engine, &main](const std::string&) {
        main.invoke([&] {
            // Cancelling needs the engine's update operations; without the engine there is nothing
            // to cancel.
            (void)engine.lock();
        });
    };
    return handler;
}

void TandrelApp::mainWindowDidAppear() {
    PerformanceSignposts::event("coldLaunch.window.onAppear");
    applyMenuBarRule(state_.preferencesStore->settings().showMenuBarIcon);
    // Start-up recovery, then the cold-launch work (provider gate, scan, first check).
    state_.updateEngine->runStartupRecovery();
    testRunner_->run(options_.arguments, state_.updateEngine);
}

void TandrelApp::applyMenuBarRule(bool showMenuBarIcon) {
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

void TandrelApp::prepareForExit() { testRunner_.reset(); }

}  // namespace tandrel
