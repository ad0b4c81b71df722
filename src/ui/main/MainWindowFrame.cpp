/*
 * Ties the main window to the application's shared state: changes of the AppState flags open the
 * About and progress sheets, and a popup object decides when the release screen is up. An event
 * filter on the whole application watches windows come and go, and each change leads to one
 * routine that withdraws the window's shortcuts while a modal sheet covers it and lets the popup
 * decide again. The same filter takes over the window's close event. Log export runs from a
 * destination callback through a worker pool to an error callback. The shortcut context must exist
 * before the first blocking update, and teardown stops the notifications before it releases what
 * their handlers use.
 */
#include "ui/main/MainWindowFrame.h"

#include "platform/Paths.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QSplitter>

#include "app/list/AppListEngine.h"
#include "app/shell/ApplicationWindows.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "app/main/UpdateEngineViews.h"
#include "app/progress/UpdateProgressView.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "ui/about/AboutWindow.h"
#include "ui/about/TandrelReleaseNotesView.h"
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowMenus.h"
#include "ui/main/UpdateFlowAlertPresenter.h"
#include "ui/progress/UpdateProgressWidget.h"
#include "ui/shell/QtAlertPresenter.h"

namespace tandrel {

namespace {

// Returns as soon as the dialog is open; the answer arrives later, from the finished signal. The
// dialog has no parent, so sheetOnScreen does not count it as covering the main window.
void askWithSaveDialog(std::function<void(std::optional<std::filesystem::path>)> answer) {
    // The dialog starts in the user's home folder, whatever folder the program was started from.
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Export Diagnostic Logs"),
                                   QString::fromStdString(Paths::homeFolder().string()), QStringLiteral("Plain text (*.txt)"));
    dialog->setObjectName(QStringLiteral("exportLogsDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->selectFile(QString::fromLatin1(LogExportService::proposedFileName));
    auto shared = std::make_shared<std::function<void(std::optional<std::filesystem::path>)>>(std::move(answer));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, shared](int result) {
        const QStringList files = dialog->selectedFiles();
        // A cancelled dialog and an empty selection both answer with no path, which exportLogs
        // takes as the end of the export.
        if (result != QDialog::Accepted || files.isEmpty()) return (*shared)(std::nullopt);
        (*shared)(std::filesystem::path(files.front().toStdString()));
    });
    dialog->open();
}

void showErrorBox(const QString& message, const QString& informative) {
    auto* box = makeAlertBox(QMessageBox::Warning, message, informative, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("exportLogsError"));
    box->open();
}

}  // namespace

MainWindowFrame::MainWindowFrame(Dependencies dependencies, QObject* parent)
    : QObject(parent), d_(std::move(dependencies)) {
    // Empty callbacks are replaced here, so exportLogs can call both without testing them.
    if (!d_.askDestination) d_.askDestination = askWithSaveDialog;
    if (!d_.showExportError) d_.showExportError = showErrorBox;
    exportPool_ = std::make_unique<WorkerPool>(1);
    lifecycle_ = std::make_unique<MainWindowLifecycleController>(d_.application, d_.trayShown, d_.quit);

    // updateBlocking uses the context without a null test, so it has to be built before any
    // subscription below can fire.
    context_ = std::make_unique<MainWindowShortcutContext>(MainWindowShortcutContext::Dependencies{
        d_.appState, d_.engine, d_.preferences, d_.hub, d_.homebrew, d_.homebrewCommands,
        d_.toggleSidebar, [this] { exportLogs(); }});
    UpdateFlowAlerts::Hooks hooks;
    hooks.openSettingsWindow = [this] { openSettingsWindow(); };
    // The alerts are owned here while the presenter made below works on a reference to them, so
    // the presenter has to be released first.
    alerts_ = d_.engineViews.makeUpdateFlowAlerts(hooks);

    MainWindowMenus::Extras extras{d_.openPreferences, d_.quit, {}, {}, {}};
    if (d_.selfUpdate) {
        extras.openAbout = [this] { d_.appState.setShowAbout(true); };
        extras.openReleaseNotes = [this] { openTandrelReleaseNotes(d_.appState, [this] { raiseWindow(); }); };
        // The first callback says when an offer has to wait: onboarding is unfinished, another
        // sheet is up, or the guide is showing and nobody asked for the notes. The release sheet
        // itself is left out of the sheet test, or it would count as its own obstacle. With the
        // guide up and showReleaseNotes true, the last condition is false and the request goes
        // through.
        popup_ = std::make_unique<PresentTandrelReleasePopup>(PresentTandrelReleasePopup::Dependencies{
            d_.appState, d_.selfUpdate->service, d_.selfUpdate->defaults, d_.selfUpdate->clock, d_.main,
            d_.selfUpdate->version,
            [this] {
                // The first-update guide holds back the screen's own offers; a request the user
                // makes ("What’s New") is served over it.
                return !d_.preferences.settings().hasCompletedOnboarding || sheetOnScreen(releaseSheet_) ||
                       (d_.appState.onboardingUpdateGuide().has_value() && !d_.appState.showReleaseNotes());
            },
            [this] { return d_.window.isActiveWindow(); }, d_.selfUpdate->startInstall, d_.openPreferences,
            d_.selfUpdate->isTestHost});
        popupChanges_ = popup_->changed.subscribe([this] { presentReleaseSheet(); });
        // Passes installation progress on to a release sheet that is already open; without one
        // there is nothing to update.
        selfUpdateChanges_ = d_.selfUpdate->service.changed().subscribe([this](SelfUpdateService::Field) {
            if (!releaseSheet_) return;
            const auto state = d_.selfUpdate->service.state();
            releaseSheet_->setInstallState(state.installState, state.downloadProgress, state.error);
        });
    }
    extras.currentSort = [this] { return std::string(rawValue(d_.appState.sortOption())); };
    menus_ = std::make_unique<MainWindowMenus>(*d_.window.menuBar(), d_.shortcuts, d_.hub, extras);
    presenter_ = std::make_unique<UpdateFlowAlertPresenter>(*alerts_, d_.window);

    // Changing the filter closes an active search and clears its text.
    subscriptions_.push_back(d_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::filter && d_.appState.isSearchActive()) {
            d_.appState.setIsSearchActive(false);
            d_.appState.setSearchText("");
        }
        if (field == AppState::Field::showUpdateProgress) presentUpdateProgress();
        if (field == AppState::Field::showAbout) presentAbout();
        if (field == AppState::Field::sortOption) menus_->syncSortMarks();
        // Runs for every field, and after the calls above, so a sheet they have just opened
        // already counts as covering the window.
        updateBlocking();
    }));
    subscriptions_.push_back(d_.preferences.didChange.subscribe([this](PreferencesStore::Field field) {
        // The popup's waiting test reads this setting, so finishing onboarding can release an
        // offer that was held back.
        if (field == PreferencesStore::Field::hasCompletedOnboarding) updateBlocking();
    }));
    alertChanges_ = alerts_->changed.subscribe([this] { updateBlocking(); });
    // Sets the starting state, since the subscriptions report only later changes.
    updateBlocking();

    // Sheets open and close in many places (alerts, the onboarding sheet, reviews, the Homebrew
    // guide); what covers the window is read from the windows on screen whenever one shows or hides.
    qApp->installEventFilter(this);
    hideDividers(d_.window);
}

MainWindowFrame::~MainWindowFrame() {
    // Comes first, so that the windows deleted below no longer send their hide events through this
    // object.
    qApp->removeEventFilter(this);
    if (progressSheet_) {
        QObject::disconnect(progressSheet_, nullptr, this, nullptr);
        delete progressSheet_;
    }
    if (aboutSheet_) delete aboutSheet_;
    if (releaseSheet_) {
        // The finished handler and the sheet's buttons use popup_, so the sheet is cut off and
        // deleted while the popup still exists.
        QObject::disconnect(releaseSheet_, nullptr, this, nullptr);
        delete releaseSheet_;
    }
    popupChanges_.reset();
    selfUpdateChanges_.reset();
    popup_.reset();
    presenter_.reset();
    menus_.reset();
    alertChanges_.reset();
    // These handlers end in updateBlocking, which needs the context; they are dropped before it
    // is.
    subscriptions_.clear();
    context_.reset();
}

// Follows the whole parent chain, so a modal box opened from the About sheet counts as well: box,
// About sheet, main window gives true. A modal window with no parent gives false.
bool MainWindowFrame::sheetOnScreen(const QWidget* except) const {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == except || top == &d_.window || !top->isVisible() || !top->isModal()) continue;
        for (const QWidget* parent = top->parentWidget(); parent; parent = parent->parentWidget())
            if (parent == &d_.window) return true;
    }
    return false;
}

void MainWindowFrame::openSettingsWindow() {
    d_.application.activateIgnoringOtherApps();
    // The application menu's settings item when there is one, else the settings window itself.
    if (!d_.application.performApplicationMenuSettingsItem()) d_.application.showSettingsWindow();
}

void MainWindowFrame::homebrewChanged() { context_->update(); }

void MainWindowFrame::updateBlocking() {
    // A presentation flag covers the window only through its sheet: a flag whose sheet cannot show
    // (a request the release screen is not ready to serve, a guide with no screen to show it) leaves
    // the window usable.
    context_->setBlocked(sheetOnScreen());
    // The popup's waiting test depends on which sheets are on screen, so its decision is taken
    // again together with the blocked state. It is null when the program offers no update of its
    // own.
    if (popup_) popup_->reevaluate();
}

// Gathers a burst of window events into one update that runs once control is back in the event
// loop. If one sheet hides and another shows in the same handler, the second event finds the flag
// set and adds nothing.
void MainWindowFrame::scheduleBlockingUpdate() {
    if (blockingUpdatePending_) return;
    blockingUpdatePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the update, so a window that opens during it can schedule another
            // one.
            blockingUpdatePending_ = false;
            updateBlocking();
        },
        Qt::QueuedConnection);
}

// The window may have been hidden by closing it, so it is shown before it is raised and activated.
void MainWindowFrame::raiseWindow() {
    d_.window.show();
    d_.window.raise();
    d_.window.activateWindow();
}

// Follows the flag both ways: false closes an open sheet, true opens one unless it already exists.
void MainWindowFrame::presentAbout() {
    if (!d_.selfUpdate) return;
    if (!d_.appState.showAbout()) {
        if (aboutSheet_) aboutSheet_->close();
        return;
    }
    if (aboutSheet_) return;
    // The sheet stands for the flag: however it closes, the flag goes back to false.
    auto* sheet = new AboutWindow(AboutWindow::Dependencies{d_.preferences, d_.appState, d_.selfUpdate->service,
                                                            d_.selfUpdate->version.empty() ? "1.0" : d_.selfUpdate->version,
                                                            [this] { raiseWindow(); }},
                                  &d_.window);
    // Deleting the closed sheet also empties the aboutSheet_ pointer, which lets the next request
    // build a new one.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] { d_.appState.setShowAbout(false); });
    aboutSheet_ = sheet;
    sheet->open();
}

// Brings the sheet in line with the popup's request: no request takes it down, the same content
// leaves it alone, and different content replaces it.
void MainWindowFrame::presentReleaseSheet() {
    const auto& request = popup_->popup();
    if (!request) {
        if (releaseSheet_) {
            // Disconnected before close(), so that taking the sheet down from here is not handled
            // as the user closing it.
            QObject::disconnect(releaseSheet_, nullptr, this, nullptr);
            releaseSheet_->close();
            releaseSheet_->deleteLater();
            releaseSheet_ = nullptr;
        }
        return;
    }
    if (releaseSheet_ && releaseSheet_->content() == request->content) return;
    if (releaseSheet_) releaseSheet_->deleteLater();
    TandrelReleaseNotesView::Actions actions{[this] { popup_->installUpdate(); }, [this] { popup_->closePopup(); },
                                             [this] { popup_->customizeShortcuts(); },
                                             [this] { popup_->exploreCommandLine(); }};
    auto* sheet = new TandrelReleaseNotesView(request->content, std::move(actions), &d_.window);
    // The subscription to the service reports only changes, so a sheet opened in the middle of a
    // download gets the current state here.
    const auto state = d_.selfUpdate->service.state();
    sheet->setInstallState(state.installState, state.downloadProgress, state.error);
    // The window manager closing the sheet counts as the close button.
    connect(sheet, &QDialog::finished, this, [this] {
        // Closes the popup only if its request still stands; a button may already have ended it.
        if (popup_->popup()) popup_->closePopup();
    });
    releaseSheet_ = sheet;
    sheet->open();
    popup_->markPresented(request->content);
}

// Handles only the opening: a false flag or a sheet that already exists returns at once.
void MainWindowFrame::presentUpdateProgress() {
    if (!d_.appState.showUpdateProgress() || progressSheet_) return;
    // The sheet stands for the flag: closing it, however, clears the flag and unblocks the window.
    auto* sheet = new UpdateProgressWidget(d_.engineViews.makeUpdateProgress(d_.workspace), d_.icons, d_.shortcuts, &d_.window);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] { d_.appState.setShowUpdateProgress(false); });
    progressSheet_ = sheet;
    sheet->open();
}

// Reaches splitters at any depth below root, but not root itself. The handle keeps a width of one
// pixel and is drawn transparent. Repeated calls set the same values.
void MainWindowFrame::hideDividers(QWidget& root) {
    const QString style = QStringLiteral("QSplitter::handle { background: transparent; image: none; }");
    for (QSplitter* splitter : root.findChildren<QSplitter*>()) {
        splitter->setHandleWidth(1);
        splitter->setStyleSheet(style);
    }
}

void MainWindowFrame::exportLogs() {
    d_.askDestination([this](std::optional<std::filesystem::path> destination) {
        if (!destination) return;
        // The export is prepared here, before the pool and the main executor are handed the rest.
        LogExportService::PreparedExport prepared = LogExportService::buildExport(d_.logSources);
        LogExportService::exportLogs(
            std::move(prepared), *destination, *exportPool_, d_.main,
            [show = d_.showExportError](std::expected<void, LogExportService::ExportError> result) {
                if (result) return;
                show(QStringLiteral("Couldn\u2019t export logs"),
                     QString::fromStdString(exportLogsErrorText(result.error().description())));
            });
    });
}

// Installed on the application, this sees the events of every object, so each branch has to check
// which object the event is for.
bool MainWindowFrame::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched != &d_.window &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        scheduleBlockingUpdate();
    if (watched == &d_.window && event->type() == QEvent::Close) {
        // Closing hides the window where the tray item brings it back; otherwise it quits.
        lifecycle_->windowShouldClose([this] { d_.window.hide(); });
        // The close event stops here whatever the lifecycle controller decides, so Qt does not
        // close the window itself.
        event->ignore();
        return true;
    }
    // The popup also asks whether the window is active, so gaining or losing activation calls for
    // a new decision.
    if (watched == &d_.window && event->type() == QEvent::ActivationChange && popup_) popup_->reevaluate();
    if (watched == &d_.window && event->type() == QEvent::Show) {
        d_.window.setMinimumSize(MainWindow::kMinimumSize);
        // Repeated at each show to cover splitters added after the frame was built.
        hideDividers(d_.window);
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace tandrel
