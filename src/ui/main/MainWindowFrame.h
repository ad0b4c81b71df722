#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/main/MainWindowCommands.h"
#include "app/main/MainWindowLifecycleController.h"
#include "app/main/UpdateFlowAlerts.h"
#include "app/about/TandrelReleasePopup.h"
#include "ui/about/AboutWindow.h"
#include "ui/about/TandrelReleaseNotesView.h"
#include "settings/LogExportService.h"

class QMainWindow;

namespace tandrel {

class AppListEngine;
class AppWorkspace;
class WorkspaceIconProviding;
class ApplicationControl;
class MainExecutor;
class MainWindowMenus;
class PreferencesStore;
class UpdateEngineViews;
class UpdateFlowAlertPresenter;
class WorkerPool;
class Clock;
class UserDefaults;

// The program's own update as the main window shows it: the About sheet and the release screen.
struct MainWindowSelfUpdate {
    SelfUpdateService& service;
    UserDefaults& defaults;  // where the shown release versions are kept
    Clock& clock;            // the release screen's settle wait
    std::string version;     // the bundle's short version; the empty text when it names none
    std::function<void(const TandrelRelease&)> startInstall;
    bool isTestHost = false;
};

// The main window's behaviour around its widgets: the menus and the window's shortcut actions,
// the update-flow alerts, the update-progress sheet, close-to-hide, divider hiding and the export
// of diagnostic logs. The window builds it once, after its own widgets. Main thread only.
class MainWindowFrame final : public QObject {
    Q_OBJECT
public:
    // Asks where to save (proposed name "tandrel-logs.txt", plain text) and answers the chosen path
    // or none; the default is a free-standing save dialog.
    using AskDestination = std::function<void(std::function<void(std::optional<std::filesystem::path>)>)>;
    // Shows the export failure: message and informative text; the default is a message box.
    using ShowError = std::function<void(const QString& message, const QString& informative)>;

    struct Dependencies {
        QMainWindow& window;
        AppState& appState;
        AppListEngine& engine;
        UpdateEngineViews& engineViews;  // the alerts' and the progress sheet's views
        PreferencesStore& preferences;
        KeyboardShortcutStore& shortcuts;
        ShortcutActionHub& hub;
        ApplicationControl& application;
        MainExecutor& main;
        std::function<void()> openPreferences;
        std::function<bool()> quit;  // the user's Quit: whether the program ends
        LogExportService::Sources logSources;
        AskDestination askDestination;
        ShowError showExportError;
        std::function<HomebrewListsState()> homebrew;  // none: this build lists no Homebrew packages
        HomebrewListCommands homebrewCommands;
        std::function<void()> toggleSidebar;
        // The progress sheet's publisher actions and its rows' icons.
        AppWorkspace& workspace;
        WorkspaceIconProviding& icons;
        // The About sheet and the release screen; none: the menu offers neither.
        std::optional<MainWindowSelfUpdate> selfUpdate = std::nullopt;
        // Whether the program's tray item is on screen (none: it is); without one, closing the
        // window quits.
        std::function<bool()> trayShown = {};
    };

    explicit MainWindowFrame(Dependencies dependencies, QObject* parent = nullptr);
    ~MainWindowFrame() override;

    MainWindowMenus& menus() const { return *menus_; }
    MainWindowShortcutContext& shortcutContext() const { return *context_; }
    UpdateFlowAlerts& alerts() const { return *alerts_; }
    UpdateFlowAlertPresenter& alertPresenter() const { return *presenter_; }
    // The update-progress sheet while it is shown.
    QWidget* updateProgressSheet() const { return progressSheet_; }
    // The About sheet and the release screen while they are shown; the popup's decision.
    AboutWindow* aboutSheet() const { return aboutSheet_; }
    TandrelReleaseNotesView* releaseSheet() const { return releaseSheet_; }
    PresentTandrelReleasePopup* releasePopup() const { return popup_.get(); }

    // "exportLogs": asks for a destination and writes the redacted export there.
    void exportLogs();
    // Re-evaluates what covers the window (the shortcut set is withdrawn while something does).
    void updateBlocking();
    // The settings window, through the application menu's settings item where it exists.
    void openSettingsWindow();
    // The Homebrew lists or jobs changed: the window's actions follow.
    void homebrewChanged();
    // Whether a modal window over the main window is on screen, `except` aside.
    bool sheetOnScreen(const QWidget* except = nullptr) const;
    // Split views under the window draw no divider.
    static void hideDividers(QWidget& root);

protected:
    void presentUpdateProgress();
    void presentAbout();
    void presentReleaseSheet();
    void raiseWindow();
    void scheduleBlockingUpdate();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Dependencies d_;
    std::unique_ptr<WorkerPool> exportPool_;
    std::unique_ptr<MainWindowShortcutContext> context_;
    std::unique_ptr<UpdateFlowAlerts> alerts_;
    std::unique_ptr<MainWindowLifecycleController> lifecycle_;
    std::unique_ptr<MainWindowMenus> menus_;
    std::unique_ptr<UpdateFlowAlertPresenter> presenter_;
    QPointer<QWidget> progressSheet_;
    QPointer<AboutWindow> aboutSheet_;
    QPointer<TandrelReleaseNotesView> releaseSheet_;
    std::unique_ptr<PresentTandrelReleasePopup> popup_;
    Signal<>::Subscription popupChanges_;
    SignalSubscription selfUpdateChanges_;
    std::vector<SignalSubscription> subscriptions_;
    Signal<>::Subscription alertChanges_;
    bool blockingUpdatePending_ = false;
};

}  // namespace tandrel
