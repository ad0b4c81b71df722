#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include "app/main/MainWindowCommands.h"
#include "ui/main/MainWindowFrame.h"
#include "base/Observable.h"
#include "app/list/ListPlaceholderMessages.h"
#include "settings/LogExportService.h"

class QPropertyAnimation;
class QSplitter;
class QToolBar;

namespace tandrel {

class FirstUpdateGuideView;

class AppIconCache;
class AppListEngine;
class AppListWidget;
class AppUpgradeDetailPane;
class ListColumnToolbar;
class AppWorkspace;
class HistoryCaskNames;
class RunningApplicationControlling;
class SystemWorkspace;
class ApplicationControl;
class Clock;
class MainExecutor;
class MainWindowFrame;
class MainWindowToolbar;
class PreferencesStore;
class SidebarModel;
class SidebarWidget;
class UpdateEngineViews;
class WorkerPool;

// The main window, built once: the toolbar group, the sidebar of filters and the application list
// with the detail pane in its detail column, and the frame's menus, alerts and close-to-hide.
// Tagged "tandrel.mainWindow". Main thread only.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    struct Dependencies {
        AppState& appState;
        AppListEngine& listEngine;
        // The detail pane's engine and the views of the first-update guide, the alerts and the
        // progress sheet.
        UpdateEngineViews& engineViews;
        PreferencesStore& preferences;
        KeyboardShortcutStore& shortcuts;
        ShortcutActionHub& hub;
        ApplicationControl& application;
        MainExecutor& main;
        Clock& clock;
        WorkerPool& pool;
        AppIconCache& icons;
        // The running applications the history's icons look at.
        RunningApplicationControlling& runningApplications;
        // "Open" and "Show in file manager" for the list and the detail pane alike.
        AppWorkspace& workspace;
        std::function<void()> openPreferences;
        std::function<bool()> quit;  // the user's Quit: whether the program ends
        LogExportService::Sources logSources;
        // Empty: the frame's own save dialog and message box.
        std::function<void(std::function<void(std::optional<std::filesystem::path>)>)> askExportDestination;
        std::function<void(const QString& message, const QString& informative)> showExportError;
        std::function<HomebrewListsState()> homebrew;  // none: this build lists no Homebrew packages
        HomebrewListCommands homebrewCommands;
        // The placeholders' draw of a message (the system's random generator when empty).
        ListPlaceholderMessages::RandomIndex random;
        // The Homebrew cask index for the history's cask icons; none: no cask names.
        HistoryCaskNames* caskNames = nullptr;
        // The About sheet and the program's own release screen; none: the menu offers neither.
        std::optional<MainWindowSelfUpdate> selfUpdate = std::nullopt;
        // Whether the program's tray item is on screen (none: it is); without one, closing the
        // window quits the program.
        std::function<bool()> trayShown = {};
    };

    explicit MainWindow(Dependencies dependencies, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Starts the list's derivation (the window came on screen).
    void start();
    // Selects the application's row in the list, which shows it in the detail pane.
    void selectApp(const Uuid& id);
    // Draws the window's texts again (after a change of the interface language).
    void retranslate();
    // Hides or shows the sidebar column, moving it in or out over 0.18 s.
    void toggleSidebar();
    bool isSidebarShown() const { return sidebarShown_; }
    QPropertyAnimation* sidebarAnimation() const { return sidebarAnimation_; }
    // The Homebrew lists or jobs changed: the sidebar's counts, the toolbars and the window's
    // actions follow.
    void homebrewChanged();
    static constexpr int kSidebarAnimationMilliseconds = 180;
    // The smallest window in which every control stays reachable: it fits the free area of a
    // 1024 × 768 screen with a panel and the window's title bar.
    static constexpr QSize kMinimumSize{960, 640};
    // The first size: 1320 × 820, shrunk to `available` (a screen's free area), never below the
    // minimum.
    static QSize firstSize(const QRect& available);

    SidebarModel& sidebarModel() const { return *sidebarModel_; }
    SidebarWidget* sidebar() const { return sidebar_; }
    MainWindowToolbar* toolbar() const { return toolbar_; }
    ListColumnToolbar* listToolbar() const { return listToolbar_; }
    AppListWidget* appList() const { return appList_; }
    FirstUpdateGuideView* firstUpdateGuide() const { return guide_; }
    // Puts the terminal panel under the sidebar and list; it is told 65 % of the content's height
    // as its upper guide whenever the window changes size.
    void setBottomPanel(QWidget* panel, std::function<void(double maximumHeight)> maximumHeightChanged);
    AppUpgradeDetailPane* detailPane() const { return detailPane_; }
    MainWindowFrame& frame() const { return *frame_; }
    // The desktop workspace of the history's icons and the progress rows.
    SystemWorkspace& systemWorkspace() const { return *systemWorkspace_; }

Q_SIGNALS:
    void shown();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Dependencies d_;
    std::unique_ptr<SystemWorkspace> systemWorkspace_;
    std::unique_ptr<SidebarModel> sidebarModel_;
    QToolBar* toolbarHost_ = nullptr;
    MainWindowToolbar* toolbar_ = nullptr;
    ListColumnToolbar* listToolbar_ = nullptr;
    QPropertyAnimation* sidebarAnimation_ = nullptr;
    bool sidebarShown_ = true;
    int sidebarWidth_ = 220;
    HomebrewListsState lastHomebrew_;
    QSplitter* splitter_ = nullptr;
    FirstUpdateGuideView* guide_ = nullptr;
    SidebarWidget* sidebar_ = nullptr;
    AppListWidget* appList_ = nullptr;
    QWidget* bottomPanel_ = nullptr;
    std::function<void(double)> bottomPanelMaximumHeight_;
    AppUpgradeDetailPane* detailPane_ = nullptr;
    std::unique_ptr<MainWindowFrame> frame_;
    SignalSubscription languageChanges_;
};

}  // namespace tandrel
