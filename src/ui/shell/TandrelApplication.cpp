#include "ui/shell/TandrelApplication.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cstdlib>

#include "base/LocaleFormats.h"
#include "ui/design/SymbolIcon.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QIcon>
#include <QTimer>

#include "app/TandrelApp.h"
#include "platform/SystemFacts.h"
#include "settings/PerformanceSignposts.h"
#include "app/preferences/AdvancedSectionModel.h"
#include "homebrew/BrewJobManager.h"
#include "process/ShellExecutor.h"
#include "platform/LoginItemService.h"
#include "platform/NetworkEnvironment.h"
#include "platform/Paths.h"
#include "platform/ProgramLocation.h"
#include "base/Log.h"
#include "settings/LogCapture.h"
#include "settings/PreferencesStore.h"
#include "app/main/UpdateEngineViews.h"
#include "app/onboarding/OnboardingResults.h"
#include "ui/main/MainWindow.h"
#include "ui/whatsnew/DetailPaneSections.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/preferences/PreferencesWindow.h"
#include "app/main/MainWindowCommands.h"
#include "settings/AppState.h"
#include "ui/list/QtAppWorkspace.h"
#include "app/shell/AppDelegate.h"
#include "ui/shell/DesktopNotificationCenter.h"
#include "ui/shell/QtAlertPresenter.h"
#include "ui/shell/QtUserSourceTrustPrompt.h"
#include "ui/homebrew/QtBrewUpgradeReviewSheet.h"
#include "ui/homebrew/HomebrewScreens.h"
#include "ui/shell/QtApplicationControl.h"
#include "ui/shell/QtDisplayEffects.h"
#include "ui/shell/QtMainExecutor.h"
#include "ui/shell/TrayStatusItemHost.h"
#include "ui/shell/WindowPresenceGuard.h"

namespace tandrel {

namespace {

// Whether this copy of the program may change its launch at login. A bundle does so only from
// its installed place (/Applications or ~/Applications), so a preview copy leaves the registration
// alone; a program run from its own folder, which is how it is installed on Linux, does so too.
bool runsAsInstalledCopy(const std::filesystem::path& home) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return false;
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macOS.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app")
        return isInstalledApplicationCopy(bundle, home);
    return true;
}

}  // namespace

std::optional<std::string> TandrelApplication::configurationFolder() {
    return Paths::configurationFolder().string();
}

TandrelApplication::TandrelApplication(Options options) : options_(std::move(options)) {
    useSymbolTheme();
    executor_ = std::make_unique<QtMainExecutor>();
    control_ = std::make_unique<QtApplicationControl>();
    displayEffects_ = std::make_unique<QtDisplayEffects>(*control_);
    statusItems_ = std::make_unique<TrayStatusItemHost>(options_.forceTrayStandIn);
    notificationCenter_ = std::make_unique<DesktopNotificationCenter>();
    dockTile_ = std::make_unique<WindowIconDockTile>();
    dockTile_->display();
    alerts_ = std::make_unique<QtAlertPresenter>();
    trustPrompts_ = std::make_unique<QtUserSourceTrustPrompt>();
    brewReviews_ = std::make_unique<QtBrewUpgradeReviewSheet>();

    TandrelAppOptions appOptions;
    appOptions.useDesktopKeychain = true;
    appOptions.monitorSystemEvents = true;
    appOptions.startsSelfUpdateChecks = true;
    appOptions.shortVersion = TANDREL_VERSION;
    appOptions.paths = options_.paths;
    appOptions.configurationFolder = *configurationFolder();
    appOptions.homeFolder = Paths::homeFolder();
    appOptions.homebrewLocations = HomebrewLocations::standard(appOptions.homeFolder, Paths::homebrewRoot());
    if (const auto resources = ProgramLocation::current().resourcesFolder())
        appOptions.localizationFolder = *resources / "Localization";
    else
        writeLog("The program's resources were not found beside " + ProgramLocation::current().executableFolder().string() +
                     ": texts stay in English and the built-in tables are missing",
                 UpdateLogLevel::error, "Startup");
    appOptions.arguments = options_.arguments;
    appOptions.isInstalledApplicationCopy = [] { return runsAsInstalledCopy(Paths::homeFolder()); };
    const std::filesystem::path selfUpdateFolder = appOptions.paths.applicationSupport / "SelfUpdate";

    // The launch interval spans the log capture's start and the building of the object graph.
    const auto appInit = PerformanceSignposts::beginInterval("coldLaunch.appInit");
    // From here on the program's output goes to this launch's log file.
    logCapture_ = std::make_unique<LogCapture>(appOptions.paths.logs);
    logCapture_->start();
    appOptions.http = httpConfigFromEnvironment();

    ShellPlatform platform{*executor_, *statusItems_, *control_, displayEffects_.get(), notificationCenter_.get(),
                           dockTile_.get(), {}};
    platform.processMainThreadEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
    platform.alerts = alerts_.get();
    platform.trustPrompts = trustPrompts_.get();
    workspace_ = std::make_unique<QtAppWorkspace>();
    platform.workspace = workspace_.get();
    platform.brewUpgradeReviews = brewReviews_.get();
    app_ = std::make_unique<TandrelApp>(platform, std::move(appOptions));
    const auto& state = app_->makeStateObjects();
    PerformanceSignposts::endInterval(appInit);
    // With the signpost trace on, the main thread marks a turn of its event loop every 4 ms: the
    // gaps between the marks tell a profiler how long the loop was held.
    if (const char* trace = std::getenv(PerformanceSignposts::debugSwitchVariable); trace != nullptr && *trace != '\0') {
        auto* heartbeat = new QTimer(QCoreApplication::instance());
        heartbeat->setTimerType(Qt::PreciseTimer);
        QObject::connect(heartbeat, &QTimer::timeout, [] { PerformanceSignposts::event("mainThread.tick"); });
        heartbeat->start(4);
    }
    app_->addScanFoldersFromArguments(options_.arguments);

    LogExportService::Sources& logSources = logSources_;
    logSources.logCapture = logCapture_.get();
    logSources.healthMonitor = &app_->healthMonitor();
    logSources.bundleIdentifier = "com.tandrel.pro";
    logSources.shortVersion = TANDREL_VERSION;
    logSources.build = TANDREL_VERSION;
    if (BrewJobManager* jobs = app_->brewJobManager())
        logSources.recentJobLogs = [jobs](int limit) { return jobs->recentLogURLs(limit); };
    mainWindow_ = std::make_unique<MainWindow>(MainWindow::Dependencies{
        *state.appState, app_->appListEngine(), app_->engineViews(), *state.preferencesStore, app_->shortcuts(),
        app_->shortcutActions(), *control_, *executor_, app_->clock(), app_->workerPool(), app_->iconCache(),
        app_->runningApplications(), *workspace_, [this] { showPreferences(); }, [this] { return control_->requestQuit(); },
        logSources, {}, {},
        [app = app_.get()] { return homebrewListsState(*app); }, homebrewListCommands(*app_), {},
        app_->historyCaskNames(),
        MainWindowSelfUpdate{app_->selfUpdate(), app_->userDefaults(), app_->clock(), TANDREL_VERSION,
                             [app = app_.get()](const TandrelRelease& release) { app->installSelfUpdate(release); }},
        [this] { return statusItems_->showsTrayItem(); }});
    // No setting, count or tray change leaves the program running with nothing on screen.
    presenceGuard_ = std::make_unique<WindowPresenceGuard>(*mainWindow_, [this] { return statusItems_->showsTrayItem(); });
    statusItems_->trayItemChanged = [guard = presenceGuard_.get()] { guard->check(); };
    homebrewScreens_ = installHomebrewScreens(*mainWindow_, *app_, *state.appState, *workspace_);
    installDetailPaneSections(*mainWindow_->detailPane(), *app_, *workspace_);
    mainWindow_->start();
    control_->registerWindow(mainWindow_.get());
    // The user's Quit while updates run asks first, as an alert: quitting stops them. The answer
    // "Quit Anyway" ends the program; any other keeps it and its window as they are.
    control_->setQuitConfirmation([this] {
        const UpdateEngineViews::RunningUpdates updates = app_->engineViews().runningUpdates();
        if (!updates.any()) return true;
        const std::size_t running = updates.operations;
        if (quitQuestionShown_) return false;
        quitQuestionShown_ = true;
        AlertRequest question;
        question.style = AlertRequest::Style::warning;
        question.title = running == 1  ? std::string("1 update is still running…")
                         : running > 1 ? formatCount(std::int64_t(running)) + " updates are still running…"
                                       : std::string("Updates are still running…");
        question.text = "Quitting now stops them. An update stopped halfway is put right the next time Tandrel "
                        "starts; applications not updated yet stay as they are.";
        question.buttons = {"Quit Anyway", "Keep Running"};
        alerts_->present(question, [this](int button) {
            quitQuestionShown_ = false;
            if (button == 0) control_->terminate();
        });
        return false;
    });
    control_->setActions({[this] { showPreferences(); }, [this] { reopen(); }, [this] {
                              showPreferences();
                              return true;
                          }});
    connect(mainWindow_.get(), &MainWindow::shown, this, [this] {
        app_->mainWindowDidAppear();
        showOnboardingIfNeeded();
    });

    AppDelegate::Environment delegateEnvironment(*executor_, app_->clock(), *control_);
    // The launch check of the privileged helper: an outdated one is offered a repair.
    if (WardkeepClient* client = app_->wardkeepClient()) {
        helperToolCheck_ = std::make_unique<WardkeepHelperToolCheck>(*client);
        delegateEnvironment.helper = helperToolCheck_.get();
    }
    delegateEnvironment.alerts = alerts_.get();
    delegateEnvironment.notifications = notificationCenter_.get();
    delegateEnvironment.defaults = &app_->userDefaults();
    delegateEnvironment.selfUpdateFolder = selfUpdateFolder;
    delegateEnvironment.arguments = options_.arguments;
    // The acknowledgement of a self-update compares the running bundle's own version and build.
    delegateEnvironment.shortVersion = app_->runningApplication().version;
    delegateEnvironment.build = app_->runningApplication().build;
    delegateEnvironment.processIdentifier = QCoreApplication::applicationPid();
    delegate_ = std::make_unique<AppDelegate>(std::move(delegateEnvironment));
}

TandrelApplication::~TandrelApplication() {
    if (statusItems_) statusItems_->trayItemChanged = {};
    if (presenceGuard_) presenceGuard_->stop();
    // Before anything is torn down: updates under way and every network request end now.
    if (app_) app_->prepareForExit();
    homebrewScreens_.clear();
    delegate_.reset();
    onboarding_.reset();
    mainWindow_.reset();
    preferencesWindow_.reset();
    app_.reset();
    workspace_.reset();  // the graph's Homebrew lists open through it
}

void TandrelApplication::start() {
    mainWindow_->show();
    // The launch steps run once the event loop turns, after the object graph exists.
    QTimer::singleShot(0, this, [this] { delegate_->applicationDidFinishLaunching(); });
}

void TandrelApplication::reopen() {
    bool visible = false;
    for (ApplicationWindow* window : control_->windows()) visible = visible || window->isVisible();
    if (delegate_->applicationShouldHandleReopen(visible)) {
        mainWindow_->showNormal();
        mainWindow_->raise();
        mainWindow_->activateWindow();
    }
}

AdvancedServices TandrelApplication::makeAdvancedServices() {
    AdvancedServices advanced{*executor_, app_->workerPool(), app_->clock()};
    advanced.brewProbes.clear();
    const std::shared_ptr<const BrewLocator>& locator = app_->brewLocator();
    // The brew the locator finds first (it may be on PATH), then every prefix it searches.
    if (const auto found = locator->brewPath()) advanced.brewProbes.push_back(*found);
    for (const auto& prefix : locator->locations().searchOrder()) {
        advanced.brewProbes.push_back(prefix / "bin" / "brew");
    }
    if (BrewJobManager* jobs = app_->brewJobManager())
        advanced.requestHomebrewInstallation = [jobs] { (void)jobs->requestHomebrewInstallation(); };
    if (WardkeepClient* client = app_->wardkeepClient()) {
        helperMaintenance_ = std::make_unique<WardkeepHelperMaintenance>(*client);
        advanced.helper = helperMaintenance_.get();
    }
    // The desktop has no Login Items page: what starts at login lives in the autostart folder.
    advanced.openLoginItemsSettings = [folder = app_->options().configurationFolder.parent_path() / "autostart"] {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    };
    advanced.logSources = logSources_;
    advanced.chooseExportDestination = chooseExportDestinationWithDialog;
    advanced.keyStoreCaption = [app = app_.get()] { return app->keyStoreCaption(); };
    advanced.loginItemAllowed = [store = app_->stateObjects().preferencesStore] {
        // The store mirrors the autostart entry of the installed copy at every start.
        return store->settings().launchAtLogin && !store->launchAtLoginErrorMessage();
    };
    return advanced;
}

void TandrelApplication::showOnboardingIfNeeded() {
    const auto& state = app_->stateObjects();
    if (state.preferencesStore->settings().hasCompletedOnboarding || onboarding_) return;
    onboarding_ = std::make_unique<OnboardingView>(
        OnboardingView::Dependencies{*state.preferencesStore, *state.appState, app_->engineViews().makeOnboardingResults(),
                                     makeAdvancedServices(),
                                     [this] {
                                         MainWindowShortcutContext::startRefreshTask(AppFilter::libraryApps,
                                                                                     app_->appListEngine(), {});
                                     },
                                     [this] { showPreferences(); },
                                     std::make_shared<FirstUpdateJudge>(
                                         app_->workerPool(), *executor_,
                                         [app = app_.get()](const AppWithUpdate& row, std::stop_token stop) {
                                             return app->acceptsUpdateAsItStands(row, std::move(stop));
                                         })},
        mainWindow_.get());
    connect(onboarding_.get(), &QDialog::finished, this, [this] {
        // The sheet closed: onboarding is done for good.
        const auto& store = app_->stateObjects().preferencesStore;
        store->setHasCompletedOnboarding(true);
        store->save();
        onboarding_.release()->deleteLater();
    });
    onboarding_->show();
}

namespace {

// The running system, as the About section names it.
std::string systemVersionText() { return SystemFacts::runningSystem(); }

}  // namespace

namespace {

// A window about to open goes over the middle of `over` (the main window) and wholly inside the
// screen's free area, its title bar included, wherever the window manager would have put it.
void placeOnScreen(QWidget& window, const QWidget* over) {
    const QScreen* screen = over && over->screen() ? over->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    // Before it is shown no frame is known: room for a title bar is kept above it.
    constexpr int kTitleBar = 40;
    const QSize size = window.size();
    QPoint centre = over && over->isVisible() ? over->frameGeometry().center() : room.center();
    int x = centre.x() - size.width() / 2;
    int y = centre.y() - size.height() / 2;
    x = std::clamp(x, room.left(), std::max(room.left(), room.right() + 1 - size.width()));
    y = std::clamp(y, room.top() + kTitleBar, std::max(room.top() + kTitleBar, room.bottom() + 1 - size.height()));
    window.move(x, y);
}

}  // namespace

void TandrelApplication::showPreferences() {
    if (!preferencesWindow_) {
        const auto& state = app_->stateObjects();
        AdvancedServices advanced = makeAdvancedServices();
        preferencesWindow_ = std::make_unique<PreferencesWindow>(PreferencesWindow::Dependencies{
            *state.preferencesStore, *state.appState, app_->shortcuts(), chooseFolderWithDialog,
            &app_->appListEngine(), app_->userSourceTrustStore(), confirmUnattendedTrustWithAlert, advanced,
            AboutSectionServices{app_->selfUpdate(), *state.appState, TANDREL_VERSION, systemVersionText(),
                                 [this] {
                                     mainWindow_->showNormal();
                                     mainWindow_->raise();
                                     mainWindow_->activateWindow();
                                 },
                                 [app = app_.get()] { app->checkSelfUpdateNow(); }},
            app_->aiServiceConfigured()});
        control_->registerWindow(preferencesWindow_.get());
    }
    if (!preferencesWindow_->isVisible()) placeOnScreen(*preferencesWindow_, mainWindow_.get());
    preferencesWindow_->show();
    preferencesWindow_->raise();
    preferencesWindow_->activateWindow();
}

}  // namespace tandrel
