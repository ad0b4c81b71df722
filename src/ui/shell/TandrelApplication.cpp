#include "ui/shell/TandrelApplication.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdlib>

#include "app/TandrelApp.h"
#include "engine/UpdateEngine.h"
#include "platform/Paths.h"
#include "settings/Log.h"
#include "settings/PreferencesStore.h"
#include "ui/main/MainWindow.h"
#include "ui/shell/QtApplicationControl.h"
#include "ui/shell/QtDisplayEffects.h"
#include "ui/shell/QtMainExecutor.h"
#include "ui/shell/TrayStatusItemHost.h"

namespace tandrel {

namespace {

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

}  // namespace

std::optional<std::string> TandrelApplication::configurationFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/') return (std::filesystem::path(config) / "Tandrel").string();
    return (homeFolder() / ".config" / "Tandrel").string();
}

TandrelApplication::TandrelApplication(Options options) : options_(std::move(options)) {
    // The symbols come from the desktop's icon theme; without a desktop session, Adwaita's.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor")) {
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    }
    executor_ = std::make_unique<QtMainExecutor>();
    control_ = std::make_unique<QtApplicationControl>();
    displayEffects_ = std::make_unique<QtDisplayEffects>(*control_);
    statusItems_ = std::make_unique<TrayStatusItemHost>(options_.forceTrayStandIn);

    TandrelAppOptions appOptions;
    auto paths = Paths::forCurrentUser();
    if (paths) {
        appOptions.paths = *paths;
    } else {
        writeLog("Could not prepare the program's folders: " + paths.error().message, UpdateLogLevel::error,
                 "Startup");
        appOptions.paths = Paths::under(homeFolder() / ".local/share/Tandrel-fallback");
    }
    appOptions.configurationFolder = *configurationFolder();
    appOptions.homeFolder = homeFolder();
    appOptions.localizationFolder = std::filesystem::path(TANDREL_RESOURCES_DIR) / "Localization";

    ShellPlatform platform{*executor_, *statusItems_, *control_, nullptr, nullptr, nullptr, {}};
    platform.displayEffects = displayEffects_.get();
    platform.processMainThreadEvents = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); };
    app_ = std::make_unique<TandrelApp>(platform, std::move(appOptions));
    const auto& state = app_->makeStateObjects();
    app_->addScanFoldersFromArguments(options_.arguments);

    MainWindow::Actions actions;
    actions.refresh = [this] { app_->stateObjects().updateEngine->requestUpdateCheck("manual", true); };
    actions.openSettings = [this] { showPreferences(); };
    mainWindow_ = std::make_unique<MainWindow>(*state.updateEngine, *state.preferencesStore, actions);
    QtDisplayEffects::applyThinScrollBars(mainWindow_.get());
    control_->registerWindow(mainWindow_.get());
    control_->setActions({[this] { showPreferences(); }, [this] { reopen(); }, [this] {
                              showPreferences();
                              return true;
                          }});
    connect(mainWindow_.get(), &MainWindow::shown, this, [this] { app_->mainWindowDidAppear(); });
}

TandrelApplication::~TandrelApplication() {
    mainWindow_.reset();
    preferencesWindow_.reset();
    app_.reset();
}

void TandrelApplication::start() { mainWindow_->show(); }

void TandrelApplication::reopen() {
    mainWindow_->showNormal();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

void TandrelApplication::showPreferences() {
    if (!preferencesWindow_) {
        preferencesWindow_ = std::make_unique<QWidget>();
        preferencesWindow_->setObjectName(QStringLiteral("preferences"));
        preferencesWindow_->setWindowTitle(QStringLiteral("Preferences"));
        preferencesWindow_->resize(720, 520);
        auto* layout = new QVBoxLayout(preferencesWindow_.get());
        layout->addWidget(new QLabel(QStringLiteral("Preferences")));
        QtDisplayEffects::applyThinScrollBars(preferencesWindow_.get());
        control_->registerWindow(preferencesWindow_.get());
    }
    preferencesWindow_->show();
    preferencesWindow_->raise();
    preferencesWindow_->activateWindow();
}

}  // namespace tandrel
