#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/ApplicationWindows.h"
#include "app/MenuBarController.h"
#include "app/StatusItemHost.h"
#include "base/Clock.h"
#include "base/HttpClient.h"
#include "base/MainExecutor.h"
#include "homebrew/BrewExecutor.h"
#include "homebrew/VerifiedPackageCaskJobHandler.h"
#include "platform/Paths.h"
#include "selfupdate/SelfUpdateService.h"
#include "sources/SourceAdapters.h"
#include "trust/DowngradeRecovery.h"
#include "trust/PublisherMigrationAuthentication.h"

namespace tandrel {

class BrewJobManager;
struct BrewJobCaskFacts;
class BrewCommandExecutor;
struct ArchitectureContext;
class AppDiscoveryService;
class KeyboardShortcutStore;
class ShortcutActionHub;
class AppIconCache;
class AppIconPrefetcher;
class AppListEngine;
class AppLibraryCache;
class LaunchUpdateTestRunner;
class WebsiteResolutionService;
class AppState;
class ArtifactDownloadService;
class ArtifactStagingService;
class AlertPresenting;
class QuitPrompting;
class AppStoreQueue;
class AppStoreUpdateExecutor;
class PrivilegedShellExecutor;
class ProcRunningApplications;
class TransactionalAppBundleInstaller;
class SelfUpdateInstaller;
class StrictAppleCodeInspecting;
class RecoveredApplicationValidating;
class RecoveryFileMutating;
class StartupRecoveryCoordinator;
class WardkeepClient;
class UpdateResourceScheduler;
class BackgroundScheduler;
class ConfigManager;
class DockTile;
class DownloadSizeService;
class DisplayEffects;
class KeychainItemStoring;
class NotificationManager;
class PreferencesStore;
struct PreferenceSubscriptions;
class HistoryCaskNames;
class ReleaseNotesPipeline;
class ReleaseNotesResolver;
class SourceRegistry;
class UpdateEngine;
struct ArtifactExecutorServices;
class UpdateHealthMonitor;
class ProcessRunner;
class UpdateTransactionCoordinator;
class UpdateMutationPolicy;
class OpenToolApplicationOpener;
class UpdateOperationManager;
class UpdateExecutionCoordinating;
class ApplicationTrustProfileBuilding;
class UpdateVerificationService;
class PostUpdateReconciler;
class UpdateEngine;
class DurableAcceptedTrustDecisionStore;
class DurableUpdateTransactionJournal;
class VolumeTransactionStoragePreflight;
class SparkleUpdateExecutor;
class CustomUpdateExecutor;
class VerifiedPackageExecutor;
class HomebrewPlanExecutor;
class UpdatePlanExecutionService;
class UpdatePlanExecuting;
class PackageArtifactInspecting;
class VerifiedPackageInstalling;
class VerifiedPackageApplicationControlling;
class InstalledExecutablePublisherInspecting;
class UnknownArtifactPromotionAuthenticator;
class ReplacementCodeSignatureValidating;
class ArtifactCompatibilityInspector;
class UserDefaults;
class TandrelAI;
class UpdatePrewarmCoordinator;
class UserNotificationCenter;
class WorkerPool;
class WhatsNewSection;
class TandrelWhatsNewServices;
struct WhatsNewPresentation;
class XdgAutostartLoginItem;
class AppWorkspace;
class BrewUpgradeReviewPresenting;
class HomebrewOutdatedPackagesViewModel;
class HomebrewPackagesViewModel;
class HomebrewUpgradeCoordinator;
class UserSourceTrustPrompting;
class UserSourceTrustStore;

// What the desktop shell supplies to the object graph. Everything here outlives the graph.
struct ShellPlatform {
    MainExecutor& mainExecutor;
    StatusItemHost& statusItems;
    ApplicationControl& application;
    DisplayEffects* displayEffects = nullptr;
    UserNotificationCenter* notificationCenter = nullptr;  // none: no notifications
    DockTile* dockTile = nullptr;                           // none: no icon badge
    // Runs the main thread's queued tasks once (the graph's tear-down pumps it while it waits for
    // background work that may still hand something to the main thread). None: nothing to pump.
    std::function<void()> processMainThreadEvents;
    // Shows the quit prompt before an installed application is replaced. None: the prompt answers
    // "Cancel", so nothing running is quit without the user.
    AlertPresenting* alerts = nullptr;
    // Shows the approval of a download without a verified publisher as a sheet on the window.
    // None: such a request waits until its update is cancelled.
    UserSourceTrustPrompting* trustPrompts = nullptr;
    // Opens applications and web pages for the Homebrew lists (a publisher's updater). None: the
    // lists open nothing.
    AppWorkspace* workspace = nullptr;
    // Shows the review of a Homebrew upgrade batch as a sheet on the window. None: every review
    // answers "Cancel", so nothing that needs the user runs without them.
    BrewUpgradeReviewPresenting* brewUpgradeReviews = nullptr;
};

struct TandrelAppOptions {
    Paths paths;
    std::filesystem::path configurationFolder;  // the user defaults of the program
    std::filesystem::path homeFolder;
    std::filesystem::path localizationFolder;
    Clock* clock = nullptr;          // none: the boot-time clock
    HttpClientConfig http;           // feeds and services
    std::size_t workerThreads = 24;  // a check run holds one thread and up to 19 checks
    std::vector<std::string> arguments;  // the command line, the executable first
    // The cache key in the desktop Secret Service when one answers (the program sets this); else,
    // and in tests, the private key folder under Application Support.
    bool useDesktopKeychain = false;
    // The brew command of the Homebrew services: "brew" (found through PATH) or an absolute path.
    std::string brewCommand = "brew";
    // Homebrew's installation prefixes: the brew of the job manager and the Caskroom roots.
    HomebrewLocations homebrewLocations;
    // Whether the background scheduler watches wake from sleep and the network path (the program
    // does; tests drive the scheduler themselves).
    bool monitorSystemEvents = false;
    // Seconds since 1970 of the scheduler's decisions and the caches' dates; none: the system clock.
    std::function<double()> wallClock;
    // The running program's version, sent with artifact downloads ("unknown" when empty).
    std::string shortVersion;
    // Whether the main window's first appearance starts the program's own update checks (a check,
    // then the six-hourly schedule) when the setting allows them. The program does; tests don't.
    bool startsSelfUpdateChecks = false;
    // The release channel of the program's own update; none: the build's settings.
    std::optional<SelfUpdateDeployment> selfUpdateDeployment;
    // The running bundle, its version and build; none: read from the running executable's bundle.
    std::optional<SelfUpdateRunningApplication> selfUpdateRunningApplication;
    // Whether the running copy may change its launch at login (its autostart entry); none: it may
    // not (tests, unless they say otherwise).
    std::function<bool()> isInstalledApplicationCopy;
    // The folder of the desktop's autostart entries; empty: "autostart" beside the configuration
    // folder ($XDG_CONFIG_HOME/autostart).
    std::filesystem::path autostartFolder;
};

// The program's long-lived object graph and its composition root: the one place where services
// are created and connected. Created once, on the main thread; destroyed there at exit, after the
// event loop has ended (every worker thread is joined by then).
class TandrelApp {
public:
    static constexpr std::string_view engineClosedMessage =
        "Tandrel closed before the verified package update could start.";
    // The user-defaults key naming the AI service's host (none: the AI features are unavailable).
    static constexpr std::string_view kAIServiceHostKey = "aiServiceHost";

    // The four objects the application object keeps, in this order.
    struct StateObjects {
        std::shared_ptr<AppState> appState;
        std::shared_ptr<PreferencesStore> preferencesStore;
        std::shared_ptr<UpdateEngine> updateEngine;
        std::shared_ptr<MenuBarController> menuBarController;
    };

    TandrelApp(ShellPlatform platform, TandrelAppOptions options);
    ~TandrelApp();
    TandrelApp(const TandrelApp&) = delete;
    TandrelApp& operator=(const TandrelApp&) = delete;

    // Builds the graph (architecture, settings store, main-window state, engine, the job manager's
    // package-cask handler, menu-bar controller) and returns the four state objects. Once.
    const StateObjects& makeStateObjects();
    const StateObjects& stateObjects() const { return state_; }

    // The handler the job manager gets: the engine's verified package update and its cancellation,
    // both holding the engine weakly.
    static VerifiedPackageCaskJobHandler makeVerifiedPackageCaskJobHandler(std::weak_ptr<UpdateEngine> engine);
    std::unique_ptr<BrewJobManager> makeBrewJobManager(const ArchitectureContext& architecture);
    std::shared_ptr<BrewCommandExecutor> makeBrewCommandExecutor(const ArchitectureContext& architecture) const;
    BrewJobCaskFacts caskFacts() const;

    // ---- the main window's appearance steps and the settings wired to live behaviour ----
    // Each time the main window is shown: the menu-bar rule with the current setting, start-up
    // recovery and the cold-launch work (the engine runs them once), and the launch test mode.
    void mainWindowDidAppear();
    // Shows and binds the menu-bar item (on) or removes it and its subscriptions (off); from the
    // first call on, every change of the setting applies it again.
    void applyMenuBarRule(bool showMenuBarIcon);

    // Ends background work: every update run under way and the self-update's work are asked to
    // stop; the launch test runs and the worker threads are joined when the graph is destroyed.
    void prepareForExit();

    // The download sizes the detail pane shows (the store lookup, HEAD requests, brew info), made on
    // first use.
    std::shared_ptr<const DownloadSizeService> downloadSizeService();

    // Adds every folder given with "--add-scan-folder <folder>" to the scan folders (absolute
    // folders only; the settings store ignores one it already has).
    void addScanFoldersFromArguments(const std::vector<std::string>& arguments);

    // ---- services for the shell ----
    MainExecutor& mainExecutor() const { return platform_.mainExecutor; }
    NotificationManager* notificationManager() const { return notifications_.get(); }
    UserDefaults& userDefaults() const { return *defaults_; }
    // The one shortcut store, and the action sets the focused views publish for the menus
    // (present once makeStateObjects has run).
    KeyboardShortcutStore& shortcuts() const { return *shortcuts_; }
    ShortcutActionHub& shortcutActions() const { return *shortcutActions_; }
    const TandrelAppOptions& options() const { return options_; }
    // The AI client (the What's New section's summaries and finder) and the pre-warm coordinator.
    TandrelAI& ai() const { return *ai_; }
    // Whether an AI service host is configured (without one the AI features send nothing).
    bool aiServiceConfigured() const;
    UpdatePrewarmCoordinator& prewarmCoordinator() const { return *prewarm_; }
    Clock& clock() const { return *clock_; }
    // The providers' registry, the background scheduler and the release-notes services of the
    // graph (present once makeStateObjects has run).
    const std::shared_ptr<SourceRegistry>& sourceRegistry() const { return registry_; }
    // Update-check and transaction outcomes since launch (the engine counts, the log export reads).
    UpdateHealthMonitor& healthMonitor() const { return *healthMonitor_; }
    BackgroundScheduler* backgroundScheduler() const { return scheduler_.get(); }
    // The reconciliation of the list after an update, over the engine; built on first use (by the
    // engine's execution coordinator or here). Main thread, once makeStateObjects has run.
    PostUpdateReconciler& postUpdateReconciler();
    ReleaseNotesResolver* releaseNotesResolver() const;
    ReleaseNotesPipeline* releaseNotesPipeline() const;
    // The cask names of the recently-updated history, over the process's cask index (present once
    // makeStateObjects has run).
    HistoryCaskNames* historyCaskNames() const;
    // A What's New section for the detail pane over the graph's pipeline and AI client, its
    // requests run on a small pool of their own (present once makeStateObjects has run; none
    // before). Main thread.
    std::shared_ptr<WhatsNewSection> makeWhatsNewSection(WhatsNewPresentation presentation);
    // The application list's services: the worker threads, the icons of the applications and the
    // engine as the list uses it (present once makeStateObjects has run).
    WorkerPool& workerPool() const { return *pool_; }
    AppIconCache& iconCache() const { return *iconCache_; }
    AppListEngine& appListEngine() const;
    // The Homebrew job manager (present once makeStateObjects has run).
    BrewJobManager* brewJobManager() const { return brewJobs_.get(); }
    // The Homebrew package models: the upgrade coordinator, the installed packages and the two
    // outdated lists (present once makeStateObjects has run). Main thread.
    HomebrewUpgradeCoordinator* homebrewUpgradeCoordinator() const { return upgradeCoordinator_.get(); }
    HomebrewPackagesViewModel* homebrewPackages() const { return homebrewPackages_.get(); }
    HomebrewOutdatedPackagesViewModel* outdatedFormulae() const { return outdatedFormulae_.get(); }
    HomebrewOutdatedPackagesViewModel* outdatedCasks() const { return outdatedCasks_.get(); }
    // The process's one resource scheduler and artifact download service, downloading into
    // "Tandrel/Artifacts" of the private temporary folder (present once makeStateObjects has run).
    UpdateResourceScheduler* resourceScheduler() const { return resourceScheduler_.get(); }
    ArtifactDownloadService* artifactDownloadService() const { return artifactDownloads_.get(); }
    // The process's one artifact staging service, staging into "Tandrel/Staging" of the private
    // temporary folder (present once makeStateObjects has run).
    ArtifactStagingService* artifactStagingService() const { return artifactStaging_.get(); }
    // The ledger of update operations (present once makeStateObjects has run).
    UpdateTransactionCoordinator* transactionCoordinator() const { return transactionCoordinator_.get(); }
    // The durable records of update recovery (present once makeStateObjects has run): the accepted
    // trust decisions in "AcceptedTrustDecisions/v1" and the transaction journal in
    // "UpdateTransactions/v1" of the Application Support folder, and the storage preflight over
    // the real volumes.
    DurableAcceptedTrustDecisionStore* acceptedTrustDecisionStore() const { return trustDecisions_.get(); }
    DurableUpdateTransactionJournal* transactionJournal() const { return journal_.get(); }
    VolumeTransactionStoragePreflight* storagePreflight() const { return storagePreflight_.get(); }
    // The application's one client of the privileged helper (present once makeStateObjects has run).
    WardkeepClient* wardkeepClient() const { return wardkeep_.get(); }
    // The graph's one process runner.
    const std::shared_ptr<ProcessRunner>& processRunner() const { return processRunner_; }
    // The bundle installer's building blocks: checks, file operations with the helper's fallback,
    // quitting the target and stopping its processes (present once makeStateObjects has run).
    TransactionalAppBundleInstaller* bundleInstaller() const { return bundleInstaller_.get(); }
    // The user's trusted download sources and download approvals, kept in the key store's item
    // "com.tandrel.user-source-trust" / "v1" with the marker "UserSourceTrust.paused" in
    // Application Support, prompting on the window (present once makeStateObjects has run).
    const std::shared_ptr<UserSourceTrustStore>& userSourceTrustStore() const { return userSourceTrust_; }
    // The one-time reviews of a downgrade recovery and of a publisher migration, answered by the
    // engine's review alerts on the main window; they block a background caller until the answer.
    DowngradeRecoveryAuthorizationRequester downgradeRecoveryRequester() const;
    PublisherMigrationAuthorizationRequester publisherMigrationRequester() const;
    StartupRecoveryCoordinator* startupRecovery() const { return startupRecovery_.get(); }
    // The operation manager the engine holds.
    const std::shared_ptr<UpdateOperationManager>& operationManager() const { return operationManager_; }
    // The program's own update checks, downloads and installation (after makeStateObjects).
    SelfUpdateService& selfUpdate() const { return *selfUpdate_; }
    SelfUpdateInstaller& selfUpdateInstaller() const { return *selfUpdateInstaller_; }
    // The running bundle with its version and build, as the self-update sees it.
    const SelfUpdateRunningApplication& runningApplication() const { return selfUpdateRunning_; }
    // The release screen's "Install Update" and the About section's "Retry": the download and
    // installation of a release, and a foreground check, each on the worker pool; both end with
    // the program.
    void installSelfUpdate(const TandrelRelease& release);
    void checkSelfUpdateNow();
    // A new executor for one Sparkle plan, over the process's scheduler, download and staging
    // services, bundle installer, strict replacement validator, compatibility inspector and the
    // user's architecture overrides (after makeStateObjects); the plan execution service makes one
    // per Sparkle run.
    std::unique_ptr<SparkleUpdateExecutor> makeSparkleUpdateExecutor() const;
    // A new driver for one App Store update: `mas` run by the helper, the store's queue (not
    // available on this system), the App Store lookup, the running applications and the quit
    // prompt (after makeStateObjects); the plan execution service makes one per App Store run.
    std::unique_ptr<AppStoreUpdateExecutor> makeAppStoreUpdateExecutor() const;
    // A new executor for one plan of a custom rule, a GitHub release, Google's update service or
    // the unknown-source fallback, over the same services plus the process runner, the
    // unknown-source promotion and the user's trusted sources (after makeStateObjects); the plan
    // execution service makes one per custom run.
    std::unique_ptr<CustomUpdateExecutor> makeCustomUpdateExecutor() const;
    // The services both artifact executors share (after makeStateObjects).
    ArtifactExecutorServices artifactExecutorServices() const;
    // A new executor for one installer-package plan (or the package a Sparkle run prepared): the
    // package inspection with the program's pkgutil and spctl, the helper's installation, the
    // running applications closed around it (after makeStateObjects).
    std::unique_ptr<VerifiedPackageExecutor> makeVerifiedPackageExecutor() const;
    // The process's one Homebrew plan executor, with a brew runner of its own, the cask index's
    // facts, the helper's preflight, the running applications and Homebrew's Caskroom roots.
    HomebrewPlanExecutor* homebrewPlanExecutor() const { return homebrewPlanExecutor_.get(); }
    // The one service that runs every prepared plan through the executors above (after
    // makeStateObjects); the operation manager runs every update through it.
    UpdatePlanExecuting* planExecutionService() const;

private:
    // The services the update sources share (web client, Homebrew index and caches, GitHub and
    // App Store caches, release notes, system-event monitors); defined in the source file.
    struct SourceServices;

    // The steps of makeStateObjects, in the order it takes them.
    void makeSettings();
    void makeLibraryStores();
    void makeDownloads();
    void makeSelfUpdate();
    void makeInstallRecords();
    void makeBundleInstaller();
    void makeTrustChecks();
    void makeStartupRecovery();
    void makeEngine(const ArchitectureContext& architecture);
    void makeDiscovery();
    std::function<void()> installedPackagesPreload();
    void makeLaunchUpdateTestRunner();
    void bindJobManagerToEngine();
    void bindShellSettings();
    void makePostUpdateReconciler(const std::weak_ptr<UpdateEngine>& engine);

    void makeSourceServices();
    SourceProviderFactories makeProviderFactories();
    void addGitHubFactories(SourceProviderFactories& factories);
    void makeBackgroundScheduler();
    // The Homebrew plan executor and the plan execution service over the executors' factories.
    void makePlanExecution(const ArchitectureContext& architecture);
    void makeOperationManager(const ArchitectureContext& architecture);
    // The engine's execution coordinator over the real install path, built on the engine's first
    // update request; its engine functions hold the engine weakly.
    std::shared_ptr<UpdateExecutionCoordinating> makeExecutionCoordinator(const std::weak_ptr<UpdateEngine>& engine,
                                                                          const ArchitectureContext& architecture);
    void makeReleaseNotesPrewarm();
    // The upgrade coordinator and the installed and outdated package models over the job manager.
    void makeHomebrewPackageModels();
    // With the setting on (and the option), once the main window has been shown: one background
    // check, then the periodic schedule; again each time the setting is turned on.
    void startSelfUpdateChecks();

    ShellPlatform platform_;
    TandrelAppOptions options_;
    Clock* clock_;
    std::unique_ptr<WorkerPool> pool_;
    // The one runner of every subprocess the program starts (a cancel reaches the run it names).
    std::shared_ptr<ProcessRunner> processRunner_;
    // Update-check and transaction outcomes since launch, for the engine and the log export.
    std::unique_ptr<UpdateHealthMonitor> healthMonitor_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<UserDefaults> globalDefaults_;
    std::unique_ptr<KeyboardShortcutStore> shortcuts_;
    std::unique_ptr<ShortcutActionHub> shortcutActions_;
    std::unique_ptr<XdgAutostartLoginItem> loginItems_;
    std::unique_ptr<NotificationManager> notifications_;
    std::unique_ptr<KeychainItemStoring> keychain_;
    std::shared_ptr<AppLibraryCache> libraryCache_;
    std::shared_ptr<ConfigManager> configManager_;
    std::shared_ptr<SourceRegistry> registry_;
    std::unique_ptr<SourceServices> services_;
    std::unique_ptr<UpdateResourceScheduler> resourceScheduler_;
    std::unique_ptr<ArtifactDownloadService> artifactDownloads_;
    std::unique_ptr<ArtifactStagingService> artifactStaging_;
    // The program's own update: the service, and the installer and relauncher it hands over to.
    std::unique_ptr<SelfUpdateInstaller> selfUpdateInstallerOwner_;
    SelfUpdateInstaller* selfUpdateInstaller_ = nullptr;
    SelfUpdateRunningApplication selfUpdateRunning_;
    std::unique_ptr<SelfUpdateService> selfUpdate_;
    std::stop_source selfUpdateStop_;
    bool mainWindowShown_ = false;
    SignalSubscription selfUpdateSettings_;
    std::shared_ptr<const DownloadSizeService> downloadSizes_;
    std::shared_ptr<BackgroundScheduler> scheduler_;
    // The settings' reactions on the engine (schedules, badge, providers, skipped versions).
    std::unique_ptr<PreferenceSubscriptions> preferenceSubscriptions_;
    std::unique_ptr<TandrelAI> ai_;
    std::shared_ptr<UpdatePrewarmCoordinator> prewarm_;
    std::unique_ptr<AppDiscoveryService> discovery_;
    std::unique_ptr<WebsiteResolutionService> websites_;
    std::unique_ptr<UpdateTransactionCoordinator> transactionCoordinator_;
    std::unique_ptr<DurableAcceptedTrustDecisionStore> trustDecisions_;
    std::unique_ptr<DurableUpdateTransactionJournal> journal_;
    std::unique_ptr<VolumeTransactionStoragePreflight> storagePreflight_;
    std::unique_ptr<WardkeepClient> wardkeep_;
    std::unique_ptr<PrivilegedShellExecutor> privilegedShell_;
    std::unique_ptr<ProcRunningApplications> runningApplications_;
    std::unique_ptr<QuitPrompting> quitPrompt_;
    // The store's purchase controller and download queue: none on this system.
    std::unique_ptr<AppStoreQueue> appStoreQueue_;
    // The check of an installed application against a journal record (its team under the
    // production anchors), for backup rotation and start-up recovery.
    std::unique_ptr<StrictAppleCodeInspecting> strictInspector_;
    std::unique_ptr<RecoveredApplicationValidating> applicationValidator_;
    std::unique_ptr<TransactionalAppBundleInstaller> bundleInstaller_;
    // The executors' checks of a staged replacement: its code identity under the production
    // anchors (notarization: none here, and spctl) and its minimum macOS.
    std::shared_ptr<const ReplacementCodeSignatureValidating> replacementValidator_;
    std::unique_ptr<UnknownArtifactPromotionAuthenticator> unknownPromotion_;
    std::unique_ptr<ArtifactCompatibilityInspector> compatibilityInspector_;
    std::shared_ptr<UserSourceTrustStore> userSourceTrust_;
    // The verified package executors' shared parts, and the plan execution over every executor.
    std::unique_ptr<PackageArtifactInspecting> packageInspector_;
    std::unique_ptr<VerifiedPackageInstalling> packageInstaller_;
    std::unique_ptr<VerifiedPackageApplicationControlling> packageApplicationController_;
    std::unique_ptr<InstalledExecutablePublisherInspecting> executablePublisherInspector_;
    std::unique_ptr<HomebrewPlanExecutor> homebrewPlanExecutor_;
    std::unique_ptr<UpdatePlanExecutionService> planExecution_;
    // Start-up recovery over the journal, moving and removing through the installer's operations;
    // the engine runs it before any update work.
    std::unique_ptr<RecoveryFileMutating> recoveryFileMutator_;
    std::shared_ptr<StartupRecoveryCoordinator> startupRecovery_;
    // The operation manager that runs every update, with the safety switches it asks and the
    // relaunch of an updated application through the platform tools' open.
    std::unique_ptr<UpdateMutationPolicy> mutationPolicy_;
    std::unique_ptr<OpenToolApplicationOpener> applicationOpener_;
    std::shared_ptr<UpdateOperationManager> operationManager_;
    // The execution coordinator's parts: the trust profiles of prepared updates, the checks and
    // history after an update, the list's reconciliation afterwards.
    std::unique_ptr<ApplicationTrustProfileBuilding> trustProfileBuilder_;
    std::shared_ptr<UpdateVerificationService> verification_;
    std::shared_ptr<PostUpdateReconciler> reconciler_;
    // The Homebrew job manager, declared before the engine that observes its notifications.
    std::unique_ptr<BrewJobManager> brewJobs_;
    // The Homebrew package models over the job manager (the engine preloads the outdated lists).
    std::unique_ptr<HomebrewUpgradeCoordinator> upgradeCoordinator_;
    std::unique_ptr<HomebrewPackagesViewModel> homebrewPackages_;
    std::unique_ptr<HomebrewOutdatedPackagesViewModel> outdatedFormulae_;
    std::unique_ptr<HomebrewOutdatedPackagesViewModel> outdatedCasks_;
    // Requested when the graph goes away: background waits on the package models end.
    std::stop_source homebrewShutdown_;
    StateObjects state_;
    std::unique_ptr<LaunchUpdateTestRunner> testRunner_;
    std::unique_ptr<AppIconCache> iconCache_;
    std::unique_ptr<AppIconPrefetcher> iconPrefetcher_;
    std::unique_ptr<AppListEngine> listEngine_;
    bool built_ = false;
    bool menuBarRuleApplied_ = false;
    SignalSubscription menuBarSetting_;
    // Declared last: destroyed (its pool joined) before the services its requests use.
    std::unique_ptr<TandrelWhatsNewServices> whatsNewServices_;
    std::unique_ptr<WorkerPool> whatsNewPool_;
};

}  // namespace tandrel
