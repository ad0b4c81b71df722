#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/MenuBarController.h"
#include "app/assembly/Graph.h"
#include "app/assembly/SourcesAssembly.h"
#include "base/Observable.h"
#include "selfupdate/SelfUpdateService.h"
#include "trust/DowngradeRecovery.h"

namespace tandrel {

class AppDiscoveryService;
class AppIconCache;
class AppIconPrefetcher;
class AppLibraryCache;
class AppListEngine;
class AppState;
class ArtifactDownloadService;
class ArtifactStagingService;
class BackgroundScheduler;
class BrewJobManager;
class BrewLocator;
class CustomUpdateExecutor;
class DownloadSizeService;
class DurableAcceptedTrustDecisionStore;
class DurableUpdateTransactionJournal;
class HistoryCaskNames;
class HomebrewAssembly;
class HomebrewOutdatedPackagesViewModel;
class HomebrewPackagesViewModel;
class HomebrewUpgradeCoordinator;
class InstallPath;
class KeyboardShortcutStore;
class LaunchUpdateTestRunner;
class NetworkPathMonitoring;
class NotificationManager;
class PostUpdateReconciler;
class PreferencesStore;
class RunningApplicationControlling;
class RecoveryAssembly;
class ScheduleCalendar;
class SelfUpdateAssembly;
class SelfUpdateInstaller;
class ShortcutActionHub;
class SparkleUpdateExecutor;
class SystemWakeObserving;
class TandrelAI;
class TandrelWhatsNewServices;
class TransactionalAppBundleInstaller;
class UpdateEngine;
class UpdateEngineViews;
class UpdateHealthMonitor;
class UpdateOperationManager;
class UpdatePrewarmCoordinator;
class UpdateResourceScheduler;
class UserSourceTrustStore;
class VolumeTransactionStoragePreflight;
class WardkeepClient;
class WebsiteResolutionService;
class WhatsNewSection;
class XdgAutostartLoginItem;
struct ArchitectureContext;
struct PreferenceSubscriptions;
struct WhatsNewPresentation;

// The program's long-lived object graph and its composition root: the one place where the
// subsystems are assembled and connected. Each subsystem's assembly (src/app/assembly) owns its
// services; the root builds them in dependency order and they are destroyed in reverse. Created
// once, on the main thread; destroyed there at exit, after the event loop has ended (every worker
// thread is joined by then).
class TandrelApp {
public:
    // The user-defaults key naming the AI service's host (none: the AI features are unavailable).
    static constexpr std::string_view kAIServiceHostKey = SourcesAssembly::kAIServiceHostKey;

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

    // Builds the graph and returns the four state objects. Once.
    const StateObjects& makeStateObjects();
    const StateObjects& stateObjects() const { return state_; }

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
    // first use (the engine's views use it from makeStateObjects on).
    std::shared_ptr<const DownloadSizeService> downloadSizeService();

    // Adds every folder given with "--add-scan-folder <folder>" to the scan folders (absolute
    // folders only; the settings store ignores one it already has).
    void addScanFoldersFromArguments(const std::vector<std::string>& arguments);

    // ---- services for the shell (present once makeStateObjects has run, unless said) ----
    MainExecutor& mainExecutor() const { return platform_.mainExecutor; }
    UserDefaults& userDefaults() const { return *defaults_; }
    // The one shortcut store, and the action sets the focused views publish for the menus.
    KeyboardShortcutStore& shortcuts() const { return *shortcuts_; }
    ShortcutActionHub& shortcutActions() const { return *shortcutActions_; }
    const TandrelAppOptions& options() const { return options_; }
    Clock& clock() const { return *clock_; }
    // The graph's one process runner.
    const std::shared_ptr<ProcessRunner>& processRunner() const { return processRunner_; }
    // Update-check and transaction outcomes since launch (the engine counts, the log export reads;
    // present from construction).
    UpdateHealthMonitor& healthMonitor() const { return *healthMonitor_; }
    // The application list's services: the worker threads, the icons of the applications and the
    // engine as the list uses it.
    WorkerPool& workerPool() const { return *pool_; }
    AppIconCache& iconCache() const { return *iconCache_; }
    AppListEngine& appListEngine() const;
    // The engine as the windows reach it: the detail pane's engine (with the download sizes) and
    // the views the guide, the alerts, the progress sheet and the first run's results are made of.
    UpdateEngineViews& engineViews() const { return *engineViews_; }
    // The applications running on this machine (from /proc).
    RunningApplicationControlling& runningApplications() const;
    BackgroundScheduler* backgroundScheduler() const { return scheduler_.get(); }
    // The reconciliation of the list after an update, over the engine. Main thread.
    PostUpdateReconciler& postUpdateReconciler() { return *reconciler_; }

    // The update sources: the providers' registry, the AI client (the What's New section's
    // summaries and finder) and the pre-warm coordinator, the cask names of the history.
    const std::shared_ptr<SourceRegistry>& sourceRegistry() const;
    // Whether the program would take this update as it stands (the first update onboarding
    // offers): its folder is one this user can change or the helper answered this run, and the
    // source's plan for the offered candidate builds. Blocks; call it on a worker thread.
    bool acceptsUpdateAsItStands(const AppWithUpdate& row, std::stop_token stop) const;
    // Which store holds the cache key, and why a prompt may appear, for Settings > Advanced. Blocks.
    std::string keyStoreCaption() const;
    TandrelAI& ai() const;
    // Whether an AI service host is configured (without one the AI features send nothing).
    bool aiServiceConfigured() const;
    UpdatePrewarmCoordinator& prewarmCoordinator() const;
    HistoryCaskNames* historyCaskNames() const;
    // A What's New section for the detail pane over the sources' pipeline and AI client, its
    // requests run on a small pool of their own (none before makeStateObjects). Main thread.
    std::shared_ptr<WhatsNewSection> makeWhatsNewSection(WhatsNewPresentation presentation);

    // Homebrew: the job manager, the upgrade coordinator, the installed packages and the two
    // outdated lists (none before makeStateObjects). Main thread.
    BrewJobManager* brewJobManager() const;
    HomebrewUpgradeCoordinator* homebrewUpgradeCoordinator() const;
    HomebrewPackagesViewModel* homebrewPackages() const;
    // The one locator of brew (present once makeStateObjects has run).
    const std::shared_ptr<const BrewLocator>& brewLocator() const;
    HomebrewOutdatedPackagesViewModel* outdatedFormulae() const;
    HomebrewOutdatedPackagesViewModel* outdatedCasks() const;

    // The install path: the resource scheduler and artifact downloads ("Tandrel/Artifacts" of the
    // private temporary folder), staging ("Tandrel/Staging"), the helper's client, the bundle
    // installer, the user's trusted sources and download approvals, the operation manager the
    // engine holds, and a new executor for one Sparkle or custom plan.
    UpdateResourceScheduler* resourceScheduler() const;
    ArtifactDownloadService* artifactDownloadService() const;
    ArtifactStagingService* artifactStagingService() const;
    WardkeepClient* wardkeepClient() const;
    TransactionalAppBundleInstaller* bundleInstaller() const;
    const std::shared_ptr<UserSourceTrustStore>& userSourceTrustStore() const;
    const std::shared_ptr<UpdateOperationManager>& operationManager() const;
    std::unique_ptr<SparkleUpdateExecutor> makeSparkleUpdateExecutor() const;
    std::unique_ptr<CustomUpdateExecutor> makeCustomUpdateExecutor() const;
    // The one-time review of a downgrade recovery, answered by the engine's review alert on the
    // main window; it blocks a background caller until the answer.
    DowngradeRecoveryAuthorizationRequester downgradeRecoveryRequester() const;

    // The durable records of update recovery: the accepted trust decisions, the transaction
    // journal and the storage preflight.
    DurableAcceptedTrustDecisionStore* acceptedTrustDecisionStore() const;
    DurableUpdateTransactionJournal* transactionJournal() const;
    VolumeTransactionStoragePreflight* storagePreflight() const;

    // The program's own update checks, downloads and installation.
    SelfUpdateService& selfUpdate() const;
    // The running bundle with its version and build, as the self-update sees it.
    const SelfUpdateRunningApplication& runningApplication() const;
    // The release screen's "Install Update" and the About section's "Retry" (both end with the
    // program).
    void installSelfUpdate(const TandrelRelease& release);
    void checkSelfUpdateNow();

private:
    GraphServices graph() const;
    // The steps of makeStateObjects, in the order it takes them.
    void makeSettings();
    void makeLibrary();
    void makeEngine(const ArchitectureContext& architecture);
    void makePostUpdateReconciler();
    void makeBackgroundScheduler();
    void makeLaunchUpdateTestRunner();
    void bindMenuBarSetting();
    // Runs the main thread's queue until `done` (background work may still hand it results).
    void pumpUntil(const std::function<bool()>& done);

    ShellPlatform platform_;
    std::stop_source ending_;  // stopped when the program ends
    TandrelAppOptions options_;
    Clock* clock_;
    // The one runner of every subprocess the program starts (a cancel reaches the run it names).
    std::shared_ptr<ProcessRunner> processRunner_;
    std::unique_ptr<UpdateHealthMonitor> healthMonitor_;
    // The settings.
    std::unique_ptr<WorkerPool> pool_;
    // The saved rows at launch, at the window's priority (what the window waits for).
    std::unique_ptr<WorkerPool> savedRowsPool_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<UserDefaults> globalDefaults_;
    std::unique_ptr<KeyboardShortcutStore> shortcuts_;
    std::unique_ptr<ShortcutActionHub> shortcutActions_;
    std::unique_ptr<XdgAutostartLoginItem> loginItems_;
    std::unique_ptr<NotificationManager> notifications_;
    StateObjects state_;
    // The library's stores, discovery and icons.
    std::unique_ptr<KeychainItemStoring> keychain_;
    std::shared_ptr<AppLibraryCache> libraryCache_;
    std::unique_ptr<AppDiscoveryService> discovery_;
    std::unique_ptr<WebsiteResolutionService> websites_;
    std::unique_ptr<AppIconCache> iconCache_;
    std::unique_ptr<AppIconPrefetcher> iconPrefetcher_;
    // The subsystems, in the order they are built.
    std::unique_ptr<SourcesAssembly> sources_;
    std::unique_ptr<RecoveryAssembly> recovery_;
    std::unique_ptr<InstallPath> installPath_;
    std::unique_ptr<SelfUpdateAssembly> selfUpdate_;
    std::unique_ptr<HomebrewAssembly> homebrew_;
    // The engine's partners: the list's reconciliation after an update, the scheduler of automatic
    // checks with its calendar and system-event monitors, the settings' reactions on the engine.
    std::shared_ptr<PostUpdateReconciler> reconciler_;
    std::unique_ptr<ScheduleCalendar> calendar_;
    std::unique_ptr<SystemWakeObserving> wakeObserver_;
    std::unique_ptr<NetworkPathMonitoring> pathMonitor_;
    std::shared_ptr<BackgroundScheduler> scheduler_;
    std::unique_ptr<PreferenceSubscriptions> preferenceSubscriptions_;
    std::unique_ptr<AppListEngine> listEngine_;
    std::unique_ptr<UpdateEngineViews> engineViews_;
    std::unique_ptr<LaunchUpdateTestRunner> testRunner_;
    std::shared_ptr<const DownloadSizeService> downloadSizes_;
    bool built_ = false;
    bool menuBarRuleApplied_ = false;
    SignalSubscription menuBarSetting_;
    // Declared last: destroyed (its pool joined) before the services its requests use.
    std::unique_ptr<TandrelWhatsNewServices> whatsNewServices_;
    std::unique_ptr<WorkerPool> whatsNewPool_;
};

}  // namespace tandrel
