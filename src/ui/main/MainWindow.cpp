#include "ui/main/MainWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>

#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/onboarding/FirstUpdateGuideView.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QSizePolicy>
#include <QSplitter>
#include <QToolBar>

#include "app/main/SidebarModel.h"
#include "app/history/RecentlyUpdatedView.h"
#include "base/WorkerPool.h"
#include "ui/history/RecentlyUpdatedWidget.h"
#include "ui/history/SystemWorkspace.h"
#include "app/main/WindowRouting.h"
#include "app/main/UpdateEngineViews.h"
#include "app/onboarding/FirstUpdateGuide.h"
#include "settings/AppState.h"
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/detail/ArchitectureMigrationSheetDialog.h"
#include "ui/list/AppListWidget.h"
#include "settings/PreferencesStore.h"
#include "ui/main/MainWindowFrame.h"
#include "ui/main/MainWindowMenus.h"
#include "ui/main/MainWindowToolbar.h"
#include "ui/main/SidebarWidget.h"
#include "ui/shell/QtDisplayEffects.h"

namespace tandrel {

QSize MainWindow::firstSize(const QRect& available) {
    // The window manager fits the frame (title bar, borders) to the free area when it places the
    // window; what is asked of it is never larger than that area.
    return QSize(std::clamp(available.width(), kMinimumSize.width(), 1320),
                 std::clamp(available.height(), kMinimumSize.height(), 820));
}

MainWindow::MainWindow(Dependencies dependencies, QWidget* parent) : QMainWindow(parent), d_(std::move(dependencies)) {
    setObjectName(QString::fromUtf8(WindowRouting::mainWindowIdentifier.data(),
                                     int(WindowRouting::mainWindowIdentifier.size())));
    setWindowTitle(QStringLiteral("Tandrel"));
    setMinimumSize(kMinimumSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        resize(firstSize(screen->availableGeometry()));
    else
        resize(1320, 820);

    // Toolbar: the group of Refresh, Search and the Updates menu.
    toolbarHost_ = addToolBar(QStringLiteral("Main"));
    toolbarHost_->setObjectName(QStringLiteral("mainToolbar"));
    toolbarHost_->setMovable(false);
    toolbarHost_->setIconSize(QSize(18, 18));
    toolbar_ = new MainWindowToolbar({d_.appState, d_.listEngine, d_.preferences, d_.shortcuts, d_.homebrew,
                                      d_.homebrewCommands});
    toolbarHost_->addWidget(toolbar_);
    // The list column's buttons sit at the trailing end.
    auto* toolbarSpace = new QWidget;
    toolbarSpace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbarHost_->addWidget(toolbarSpace);
    listToolbar_ = new ListColumnToolbar({d_.homebrew, d_.homebrewCommands.toggleTerminal, [this] {
                                              if (frame_) frame_->openSettingsWindow();
                                          }});
    toolbarHost_->addWidget(listToolbar_);

    // Sidebar | application list (its detail column holds the detail pane).
    sidebarModel_ = std::make_unique<SidebarModel>(
        SidebarModel::Dependencies{d_.appState, d_.listEngine, d_.preferences, d_.homebrew,
                                   d_.selfUpdate ? &d_.selfUpdate->service : nullptr});
    sidebar_ = new SidebarWidget(*sidebarModel_);

    systemWorkspace_ = std::make_unique<SystemWorkspace>(d_.icons, d_.runningApplications);

    appList_ = new AppListWidget({{d_.listEngine, d_.appState, d_.preferences, d_.workspace, d_.main, d_.clock, d_.pool},
                                  d_.icons,
                                  d_.random});
    appList_->makeRecentlyUpdated = [this]() -> QWidget* {
        WorkerPool& pool = d_.pool;
        auto view = RecentlyUpdatedView::make({d_.main, d_.preferences, d_.caskNames,
                                               [&pool](std::function<void()> work) { pool.submit(std::move(work)); },
                                               {}, {}, {}});
        return new RecentlyUpdatedWidget(std::move(view), d_.listEngine, d_.preferences, *systemWorkspace_);
    };
    detailPane_ = new AppUpgradeDetailPane(d_.engineViews.detail(), d_.preferences, d_.workspace);
    detailPane_->setIconProvider(&appList_->icons());
    appList_->setDetailWidget(detailPane_);
    connect(appList_, &AppListWidget::selectedRowChanged, detailPane_, [this] {
        if (const auto& row = appList_->selectedRow())
            detailPane_->setApp(*row);
        else
            detailPane_->clearApp();
    });
    // The selected row's actions reach the Updates and Item menus.
    connect(appList_, &AppListWidget::selectionShortcutsChanged, this,
            [this] { d_.hub.publishSelection(appList_->selectionShortcuts()); });
    appList_->presentMigrationSheet = [this](const AppWithUpdate& row) {
        ArchitectureMigrationSheetDialog::present(
            row, [this](const AppWithUpdate& approved) { d_.listEngine.performUpdate(approved); },
            [this] { appList_->view().clearPendingMigrationApp(); }, this);
    };

    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->setObjectName(QStringLiteral("mainSplitter"));
    splitter_->setChildrenCollapsible(false);
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(appList_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({220, 1100});
    // The first-update guide that onboarding hands over runs along the top of the content.
    auto* central = new QWidget;
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    guide_ = new FirstUpdateGuideView(std::make_unique<FirstUpdateGuide>(
        d_.appState, d_.engineViews.detail(),
        FirstUpdateGuide::libraryCandidates(d_.engineViews.detail(), d_.preferences)));
    centralLayout->addWidget(guide_);
    centralLayout->addWidget(splitter_, 1);
    setCentralWidget(central);
    QtDisplayEffects::applyThinScrollBars(this);

    frame_ = std::make_unique<MainWindowFrame>(MainWindowFrame::Dependencies{
        *this, d_.appState, d_.listEngine, d_.engineViews, d_.preferences, d_.shortcuts, d_.hub, d_.application, d_.main,
        d_.openPreferences, d_.quit, d_.logSources, d_.askExportDestination, d_.showExportError, d_.homebrew,
        d_.homebrewCommands, [this] { toggleSidebar(); }, d_.workspace,
        *systemWorkspace_, d_.selfUpdate, d_.trayShown});

    // A change of the interface language draws every text of the window again.
    languageChanges_ = d_.preferences.didChange.subscribe([this](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::languageRevision) retranslate();
    });
}

void MainWindow::toggleSidebar() {
    sidebarShown_ = !sidebarShown_;
    if (!sidebarAnimation_) {
        sidebarAnimation_ = new QPropertyAnimation(sidebar_, "maximumWidth", this);
        sidebarAnimation_->setDuration(kSidebarAnimationMilliseconds);
        sidebarAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
        connect(sidebarAnimation_, &QPropertyAnimation::finished, this, [this] {
            // The column's own bounds again once it has arrived.
            if (!sidebarShown_) sidebar_->setVisible(false);
            sidebar_->setMinimumWidth(SidebarWidget::kMinimumWidth);
            sidebar_->setMaximumWidth(SidebarWidget::kMaximumWidth);
        });
    }
    const bool wasRunning = sidebarAnimation_->state() == QAbstractAnimation::Running;
    sidebarAnimation_->stop();
    // While it moves, the column may be narrower than its usual minimum.
    sidebar_->setMinimumWidth(0);
    if (sidebarShown_) {
        if (!wasRunning) sidebar_->setMaximumWidth(0);
        sidebar_->setVisible(true);
        sidebarAnimation_->setStartValue(sidebar_->maximumWidth() == 0 ? 0 : sidebar_->width());
        sidebarAnimation_->setEndValue(sidebarWidth_);
    } else {
        sidebarWidth_ = std::clamp(sidebar_->width(), SidebarWidget::kMinimumWidth, SidebarWidget::kMaximumWidth);
        sidebarAnimation_->setStartValue(sidebar_->width());
        sidebarAnimation_->setEndValue(0);
    }
    sidebarAnimation_->start();
}

void MainWindow::homebrewChanged() {
    // The lists tell of every change (a loading flag, a job's status); the window reads only the
    // numbers and flags of the Homebrew state.
    const HomebrewListsState now = d_.homebrew ? d_.homebrew() : HomebrewListsState{};
    if (now == lastHomebrew_) return;
    lastHomebrew_ = now;
    sidebarModel_->homebrewChanged();
    toolbar_->sync();
    listToolbar_->sync();
    frame_->homebrewChanged();
}

void MainWindow::retranslate() {
    frame_->menus().sync();
    sidebar_->sync();
    toolbar_->sync();
    listToolbar_->sync();
    appList_->retranslate();
    detailPane_->refreshNow();
}

MainWindow::~MainWindow() {
    languageChanges_.reset();
    frame_.reset();
    // The widgets go before the models and adapters they observe.
    delete splitter_;
    delete toolbarHost_;
    d_.hub.publishSelection(std::nullopt);
}

void MainWindow::start() { appList_->start(); }

void MainWindow::selectApp(const Uuid& id) { d_.appState.setSelectedAppId(id); }

void MainWindow::setBottomPanel(QWidget* panel, std::function<void(double)> maximumHeightChanged) {
    // Under the guide and the split view, in the content's column.
    centralWidget()->layout()->addWidget(panel);
    bottomPanel_ = panel;
    bottomPanelMaximumHeight_ = std::move(maximumHeightChanged);
    if (bottomPanelMaximumHeight_) bottomPanelMaximumHeight_(centralWidget()->height() * 0.65);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (bottomPanelMaximumHeight_ && centralWidget()) bottomPanelMaximumHeight_(centralWidget()->height() * 0.65);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Shown by the program (at start, or again after it was closed), not restored by the desktop
    // from its minimised state.
    if (!event->spontaneous()) Q_EMIT shown();
}

}  // namespace tandrel
