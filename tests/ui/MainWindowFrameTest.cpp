/*
 * Drives a real main window through GoogleTest and reads back its sidebar, toolbar, menus, alerts,
 * progress sheet and shortcut recorder. A test builds a window fixture, changes something through
 * the harness's engine, the app state, the shortcut store or simulated input, and then checks the
 * widgets. Changes that open or close an alert, sheet or recorder are followed by settling,
 * because queued events and deferred deletions must run before the result can be looked up. An
 * engine error or a downgrade request surfaces as the presenter's current alert; the error's alert
 * also withdraws the window's menu actions until it is dismissed. Pointers to alerts and sheets
 * hold only while these are open and are fetched again for the next one.
 */
#include "ui/main/MainWindowFrame.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include "app/list/AppListView.h"
#include "app/main/KeyboardShortcutStore.h"
#include "execution/UpdateExecutionCoordinator.h"
#include "app/list/UpdateEngineListAdapter.h"
#include "model/DowngradeRecoveryRequest.h"
#include "settings/AppState.h"
#include "support/EngineFakes.h"
#include "ui/MainWindowFixture.h"
#include "ui/ThemeSwitch.h"
#include <QLayout>
#include "support/ModelFixtures.h"
#include "support/TempDir.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/design/TDPalette.h"
#include "ui/preferences/KeyboardShortcutsPane.h"
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowMenus.h"
#include "ui/main/MainWindowToolbar.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/main/SidebarWidget.h"
#include "ui/main/UpdateFlowAlertPresenter.h"
#include "ui/shell/QtApplicationControl.h"
#include "ui/whatsnew/DetailPaneSections.h"

namespace tandrel {
namespace {

using namespace EventModifiers;

// Runs five rounds because handling one event can post another. DeferredDelete is sent explicitly
// since processEvents() alone does not carry out deleteLater() when no event loop is running, and
// tests that expect a closed popup or alert to be gone depend on that. The fixture has its own
// settle(), called as f.settle(); an unqualified call in a test body reaches this one.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Builds an application at version 1.0 whose candidate is 2.0 with an update and 1.0 without, so
// updateInfo is set in both cases. Status and the update flag are set to agree with it; change
// them together or the row contradicts itself. The name goes into both the bundle identifier and
// the path, which keeps rows with different names distinct.
AppWithUpdate row(const std::string& name, bool update) {
    AppWithUpdate result;
    result.installation = test::makeInstallation("1.0", std::nullopt, "com.example." + name, "/Applications/" + name + ".app");
    result.installation.name = name;
    result.updateInfo = test::makeCandidate(update ? "2.0" : "1.0");
    result.baseStatus = update ? AppStatus::updateAvailable : AppStatus::upToDate;
    result.baseIsUpdateAvailable = update;
    return result;
}

// Adds recorded outputs and settable inputs to the fixture, so that a test can steer the export
// dialog and read what was reported without any real dialog appearing.
struct Frame : test::MainWindowFixture {
    test::TempDir dir;
    // The answer given to the export dialog. An empty value stands for a cancelled dialog, and a
    // test may change it between two exports because it is read at the moment of the call.
    std::optional<std::filesystem::path> destination;
    std::vector<std::pair<QString, QString>> errors;
    std::vector<std::filesystem::path> jobLogs;
    int preferencesOpened = 0;
    // Hides the base's pointer of the same name, so tests on a Frame write f.window.show() while
    // those on the plain fixture write f.window->show().
    MainWindow& window;
    MainWindowFrame* frame;

    // The base constructor receives this lambda before the members declared above are constructed.
    // The callbacks may capture this, since they touch those members only when called later, but
    // the lambda's own body must keep to the base's members, as it does with harness.
    Frame()
        : test::MainWindowFixture({}, [this](MainWindow::Dependencies& d) {
              std::set<std::string> all;
              for (AppFilter filter : kAllAppFilters) all.emplace(rawValue(filter));
              // With every filter switched on in the preferences, a sidebar row that is still
              // hidden is hidden for another reason than the user's choice.
              harness.preferences->setSidebarVisibleFilters(all);
              d.openPreferences = [this] { ++preferencesOpened; };
              d.logSources.recentJobLogs = [this](int) { return jobLogs; };
              // Answers within the call instead of waiting for a user, so triggering the export
              // goes straight on with the chosen path or the cancellation.
              d.askExportDestination = [this](std::function<void(std::optional<std::filesystem::path>)> answer) {
                  answer(destination);
              };
              d.showExportError = [this](const QString& message, const QString& informative) {
                  errors.emplace_back(message, informative);
              };
          }),
          window(*MainWindowFixture::window),
          frame(&window.frame()) {}

    // Looks an action up by its command id. The result can be tested for null, which the count of
    // menu items relies on.
    QAction* action(const std::string& id) { return frame->menus().action(id); }
};

// Walks one window through a chain of states, so the order matters: later steps start from the
// filter, rows and recording state that earlier ones left behind.
TEST(MainWindowFrame, SidebarToolbarAndMenusFollowTheState) {
    Frame f;
    f.harness.engine->applyApps({row("Viewer", true), row("Editor", false)});
    f.window.show();
    settle();

    SidebarWidget* sidebar = f.window.sidebar();
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->row(AppFilter::updatesApps)->objectName(), QStringLiteral("sidebar.row.updates_apps"));
    EXPECT_TRUE(sidebar->row(AppFilter::updatesApps)->isActive());
    // Hidden although its filter is among the visible ones set by Frame, so the preference alone
    // does not bring this row up.
    EXPECT_FALSE(sidebar->row(AppFilter::homebrewAdoptable)->isVisible());
    // Of the two applications only Viewer has an update: the updates row counts 1 and the library
    // row counts both.
    EXPECT_EQ(f.window.sidebarModel().count(AppFilter::updatesApps), 1);
    EXPECT_EQ(f.window.sidebarModel().count(AppFilter::libraryApps), 2);
    QTest::mouseClick(sidebar->row(AppFilter::libraryApps), Qt::LeftButton);
    EXPECT_EQ(f.appState.filter(), AppFilter::libraryApps);
    EXPECT_TRUE(sidebar->row(AppFilter::libraryApps)->isActive());

    // All caught up: Refresh and Search stay, the Updates menu (with nothing to offer) goes.
    f.appState.setFilter(AppFilter::updatesApps);
    f.harness.engine->applyApps({row("Viewer", false), row("Editor", false)});
    settle();
    EXPECT_TRUE(f.window.toolbar()->refreshButton()->isVisible());
    EXPECT_TRUE(f.window.toolbar()->searchButton()->isVisible());
    EXPECT_FALSE(f.window.toolbar()->updatesButton()->isVisible());
    // Pictures are written only when this variable names a folder. Without it the block is
    // skipped, including the resize.
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        f.window.resize(1100, 640);
        f.settle();
        f.window.grab().save(QString::fromUtf8(folder) + "/toolbar-all-caught-up.png");
    }
    // Brings Viewer's update back, since the toolbar checks that follow need something for Update
    // All to act on.
    f.harness.engine->applyApps({row("Viewer", true), row("Editor", false)});
    f.appState.setFilter(AppFilter::libraryApps);
    settle();

    // Toolbar: the group with Update All enabled; the tooltips name the chords.
    MainWindowToolbar* toolbar = f.window.toolbar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_TRUE(toolbar->isPresent());
    EXPECT_TRUE(toolbar->refreshButton()->isVisible());
    EXPECT_EQ(toolbar->refreshButton()->toolTip(), QStringLiteral("Scan for Updates (Ctrl+R)"));
    auto* updateAll = toolbar->updatesMenu()->findChild<QAction*>(QStringLiteral("toolbar.updates.updateAll"));
    ASSERT_NE(updateAll, nullptr);
    EXPECT_TRUE(updateAll->isEnabled());

    // Menus: every shortcut item, enabled by the window's set, with its chord.
    int items = 0;
    // Adds one for each non-empty id that has an action. An id listed without an action adds
    // nothing, so it shows up as a sum that is too low.
    for (const auto& [placement, ids] : TandrelKeyboardCommands::layout()) {
        for (const auto& id : ids) items += id.empty() ? 0 : (f.action(id) ? 1 : 0);
    }
    // The number is tied to the layout: adding one command with its action makes it 47, and this
    // line has to change with it.
    EXPECT_EQ(items, 46);
    EXPECT_TRUE(f.action("scan")->isEnabled());
    EXPECT_EQ(f.action("scan")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    EXPECT_EQ(f.action("updateAll")->shortcut(), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_U));
    EXPECT_EQ(f.action("sidebar")->shortcut(), QKeySequence(Qt::META | Qt::CTRL | Qt::Key_S));
    // The tooltips, the recorder and the menus name the keys alike.
    for (const char* id : {"updateAll", "sidebar", "scan"}) {
        // The expected text is put together from the title and the action's own chord. For "scan"
        // that gives "Scan for Updates (Ctrl+R)", the text already checked on the refresh button.
        EXPECT_EQ(QString::fromStdString(f.shortcuts.helpText(id)),
                  QString::fromStdString(ShortcutDefinition::lookup(id)->title) + QStringLiteral(" (") +
                      f.action(id)->shortcut().toString(QKeySequence::NativeText) + QStringLiteral(")"))
            << id;
    }
    // The list's selected row publishes its actions.
    EXPECT_EQ(f.action("openSelected")->isEnabled(), f.window.appList()->selectionShortcuts().has_value());
    f.action("app_store")->trigger();
    EXPECT_EQ(f.appState.filter(), AppFilter::appStore);

    // While recording nothing is enabled and no item has a chord.
    f.shortcuts.setRecordingID("updateAll");
    // There is no settle() between the change and this check, so the actions must be switched off
    // within setRecordingID() itself, and switched on again the same way below.
    EXPECT_FALSE(f.action("scan")->isEnabled());
    EXPECT_TRUE(f.action("scan")->shortcut().isEmpty());
    f.shortcuts.setRecordingID(std::nullopt);
    EXPECT_TRUE(f.action("scan")->isEnabled());

    // An engine error's alert covers the window: the window's set is withdrawn while it shows.
    f.harness.engine->setErrorMessage("The download failed.");
    settle();
    QMessageBox* box = f.frame->alertPresenter().currentAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(f.action("scan")->isEnabled());
    EXPECT_EQ(box->text(), QStringLiteral("Update couldn\u2019t continue"));
    box->findChild<QPushButton*>(QStringLiteral("alert.ok"))->click();
    settle();
    // Pressing OK does more than close the box: it clears the engine's message.
    EXPECT_EQ(f.harness.engine->errorMessage(), std::nullopt);
    EXPECT_TRUE(f.action("scan")->isEnabled());
}

// The menu bar's Sort menu marks the current sort, and follows a change made elsewhere.
TEST(MainWindowFrame, TheSortMenuMarksTheCurrentSort) {
    Frame f;
    f.window.show();
    settle();
    // Set explicitly so that the loop does not depend on which sort a new window starts with.
    // Exactly one of the five items may be checked.
    f.appState.setSortOption(SortOption::status);
    settle();
    for (const char* id : {"sort.name", "sort.source", "sort.status", "sort.last_updated", "sort.architecture"}) {
        ASSERT_NE(f.action(id), nullptr) << id;
        EXPECT_TRUE(f.action(id)->isCheckable()) << id;
        EXPECT_EQ(f.action(id)->isChecked(), std::string(id) == "sort.status") << id;
    }
    f.appState.setSortOption(SortOption::name);
    settle();
    EXPECT_TRUE(f.action("sort.name")->isChecked());
    EXPECT_FALSE(f.action("sort.status")->isChecked());
}

// No shortcut touches its menu's edge, the longest ones ("Ctrl+Alt+Shift+F" of the Updates menu)
// included.
TEST(MainWindowFrame, MenuShortcutsKeepAMarginToTheMenusEdge) {
    // Uses the plain fixture, as the test needs only the menus and none of Frame's recorded
    // callbacks.
    test::MainWindowFixture f;
    f.window->show();
    f.settle();
    for (const char* title : {"Updates", "View", "Go", "Sort", "Item", "Terminal"}) {
        SCOPED_TRACE(title);
        QMenu* menu = f.window->frame().menus().menu(title);
        ASSERT_NE(menu, nullptr);
        // The menu is never opened here, so its style and size have to be applied by hand before
        // it is drawn into a picture.
        menu->ensurePolished();
        menu->adjustSize();
        const QImage picture = menu->grab().toImage();
        // Guards the scan below: a picture without real width would say nothing about a margin.
        ASSERT_GT(picture.width(), 40);
        // Each column against its own pixel in the top margin, which only the frame and the
        // background reach; the frame's own rows are left out.
        int rightmost = 0;
        // Finds the rightmost column holding text over all rows. Each row is searched from the
        // right edge inwards and only down to the best column so far, so rightmost can grow but
        // never shrink.
        for (int y = 4; y < picture.height() - 4; ++y) {
            for (int x = picture.width() - 1; x > rightmost; --x) {
                const QColor pixel = picture.pixelColor(x, y), background = picture.pixelColor(x, 3);
                const int difference = std::abs(pixel.red() - background.red()) + std::abs(pixel.green() - background.green()) +
                                       std::abs(pixel.blue() - background.blue());
                // The three channel differences are added up, so a pixel that is off by 30 in each
                // gives 90 and does not count. Faint shades at the edge of a letter are passed
                // over this way, while clear text is not.
                if (difference > 90) {
                    rightmost = x;
                    break;
                }
            }
        }
        // rightmost is an index counted from 0, so the difference includes the text's own last
        // column. In a picture 200 wide with text up to column 194 it is 6, which just passes and
        // leaves five blank columns.
        EXPECT_GE(picture.width() - rightmost, 6) << "text ends " << picture.width() - rightmost << " px from the edge";
    }
}

// close() returning false means that the window refused the close event. It hides itself instead
// and the application turns into an accessory, all before close() returns.
TEST(MainWindowFrame, ClosingHidesTheWindowAndKeepsItsState) {
    Frame f;
    f.window.show();
    settle();
    f.appState.setFilter(AppFilter::ignored);
    EXPECT_FALSE(f.window.close());
    EXPECT_FALSE(f.window.isVisible());
    EXPECT_EQ(f.control.activationPolicy(), ActivationPolicy::accessory);
    // Shown again, it is the same window with the same state.
    f.window.show();
    EXPECT_TRUE(f.window.isVisible());
    EXPECT_TRUE(f.window.sidebar()->row(AppFilter::ignored)->isActive());
}

// Three exports run in one Frame: one that succeeds, one that fails and one that is cancelled. The
// error list is carried through, so the last check compares with what the second export left in
// it.
TEST(MainWindowFrame, ExportLogsWritesARedactedFileWhereTheDialogPoints) {
    Frame f;
    const auto jobLog = f.dir.write("jobs/brew.log", "upgrading from /home/alice/Downloads/thing.zip\n");
    f.jobLogs = {jobLog};
    f.destination = f.dir / "out" / "tandrel-logs.txt";
    // The folder is created beforehand, so the first export depends only on writing the file.
    std::filesystem::create_directories(f.dir / "out");
    f.action("exportLogs")->trigger();
    // The file is not expected as soon as trigger() returns, so the main executor is run until it
    // appears, for at most 20 seconds.
    ASSERT_TRUE(f.harness.main.runUntil([&] { return std::filesystem::exists(*f.destination); }, std::chrono::seconds(20)));
    const std::string written = test::readFile(*f.destination);
    // The whole path is replaced, file name included, while the words before it stay. The next
    // check makes sure that the home folder does not occur elsewhere in the export either.
    EXPECT_NE(written.find("upgrading from [redacted path]"), std::string::npos);
    EXPECT_EQ(written.find("/home/alice"), std::string::npos);
    EXPECT_TRUE(f.errors.empty());

    // A destination that cannot be written: one alert, with the user's folder hidden.
    f.destination = "/home/alice-does-not-exist/x/tandrel-logs.txt";
    f.action("exportLogs")->trigger();
    ASSERT_TRUE(f.harness.main.runUntil([&] { return !f.errors.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(f.errors[0].first, QStringLiteral("Couldn\u2019t export logs"));
    // The searched text is also the beginning of the unwritable destination, so an error message
    // that quoted that path would fail here.
    EXPECT_FALSE(f.errors[0].second.contains(QStringLiteral("/home/alice")));

    // Cancelling the dialog does nothing.
    f.destination.reset();
    f.action("exportLogs")->trigger();
    // Runs what is queued, so that an error reported late by the cancelled export would still be
    // counted.
    f.harness.main.runPending();
    // The one entry is the failure from the previous step; the cancellation adds none.
    EXPECT_EQ(f.errors.size(), 1u);
}

// Two requests are queued before any alert is shown. They have to be presented one at a time and
// in order, with each answer reaching only the waiter of its own request.
TEST(MainWindowFrame, DowngradeAlertsAreAnsweredOnceEachAndReopenForTheNext) {
    Frame f;
    f.window.show();
    auto first = std::make_shared<ReviewWaiter<DowngradeRecoveryAuthorization>>();
    auto second = std::make_shared<ReviewWaiter<DowngradeRecoveryAuthorization>>();
    // The pairs hold shared pointers, so the engine receives the same waiters that the test
    // examines afterwards.
    for (auto& [name, waiter] : {std::pair{"Viewer", first}, std::pair{"Editor", second}}) {
        DowngradeRecoveryRequest request;
        request.id = Uuid::random();
        request.applicationName = name;
        request.installedVersion = "3.0";
        request.proposedVersion = "2.0";
        f.harness.engine->enqueueDowngradeRecoveryConfirmation(request, waiter);
    }
    settle();
    QMessageBox* box = f.frame->alertPresenter().currentAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Install older authenticated version?"));
    // Enter presses the default button, so a hasty key press declines the older version instead of
    // approving it.
    EXPECT_EQ(box->defaultButton()->objectName(), QStringLiteral("alert.notNow"));
    box->findChild<QPushButton*>(QStringLiteral("alert.approve"))->click();
    settle();
    // Asserted before wait() is called, so a request that was left unanswered ends the test here.
    // A value in the result means approval; an empty one means declined.
    ASSERT_TRUE(first->isResumed());
    EXPECT_TRUE(first->wait().has_value());
    EXPECT_FALSE(second->isResumed());

    // The alert returns for the second request; Escape declines it.
    box = f.frame->alertPresenter().currentAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("for Editor.")));
    QTest::keyClick(box, Qt::Key_Escape);
    settle();
    ASSERT_TRUE(second->isResumed());
    EXPECT_FALSE(second->wait().has_value());
    EXPECT_EQ(f.frame->alertPresenter().currentAlert(), nullptr);
}

// The menus and the pane share one shortcut store. The test follows a chord from the recorder into
// the stored setting and on to the menu action, and counts how often Ctrl+R really triggers a
// scan: 1 before recording, still 1 during it and 2 after it.
TEST(KeyboardShortcutsPane, RecordsShiftCtrlXForUpdateAllAndSuspendsShortcutsMeanwhile) {
    Frame f;
    f.appState.setFilter(AppFilter::homebrewPackages);  // "scan" then only asks the (empty) Homebrew lists
    f.window.show();
    // Qt delivers a menu shortcut only to the active window, so the key press has to wait for
    // activation. The same is repeated after recording, because the pane and its recorder were
    // opened in between.
    QApplication::setActiveWindow(&f.window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QSignalSpy scans(f.action("scan"), &QAction::triggered);
    QTest::keyClick(&f.window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(scans.count(), 1);

    KeyboardShortcutsPane pane(f.shortcuts);
    pane.show();
    // Nothing has been customised yet, so there is nothing to restore. The button becomes enabled
    // once a chord is saved.
    EXPECT_FALSE(pane.restoreDefaultsButton()->isEnabled());
    pane.openRecorder("updateAll");
    ShortcutRecorderPopup* recorder = pane.recorder();
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(f.shortcuts.recordingID(), "updateAll");
    EXPECT_FALSE(f.action("scan")->isEnabled());
    EXPECT_TRUE(f.action("scan")->shortcut().isEmpty());
    // The row being edited is marked; the recorder is a framed panel of its own.
    EXPECT_TRUE(pane.findChild<ChordButton*>(QStringLiteral("shortcuts.chord.updateAll"))->isEditing());
    EXPECT_FALSE(pane.findChild<ChordButton*>(QStringLiteral("shortcuts.chord.scan"))->isEditing());
    const QImage panel = recorder->grab().toImage();
    // Samples the middle of the left edge for the border, then a point four pixels in from the
    // left and bottom for the fill. Both lie away from the texts, and the colours must match the
    // palette exactly.
    EXPECT_EQ(panel.pixelColor(0, panel.height() / 2).rgb(), TDPalette::color(TDPalette::Token::controlBorder).rgb());
    EXPECT_EQ(panel.pixelColor(4, panel.height() - 4).rgb(), TDPalette::color(TDPalette::Token::panelBackground).rgb());

    // The scan chord reaches the recorder (and is refused there), not the menu.
    QTest::keyClick(recorder, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(scans.count(), 1);
    EXPECT_EQ(recorder->findChild<QLabel*>(QStringLiteral("recorder.message"))->text().toStdString(),
              KeyboardShortcutStore::conflictMessage("Scan for Updates"));
    QTest::keyClick(recorder, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(recorder->findChild<QLabel*>(QStringLiteral("recorder.message"))->text().toStdString(),
              KeyboardShortcutStore::reservedMessage);
    // The message is shown whole: the popup grows with it.
    auto* message = recorder->findChild<QLabel*>(QStringLiteral("recorder.message"));
    // heightForWidth() gives the height the wrapped text needs at the label's present width; a
    // smaller label would cut off its last lines.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    QTest::keyClick(recorder, Qt::Key_X, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_EQ(recorder->findChild<QLabel*>(QStringLiteral("recorder.status"))->text(), QStringLiteral("Ready to save"));
    QTest::keyClick(recorder, Qt::Key_Return);
    settle();
    EXPECT_EQ(pane.recorder(), nullptr);
    EXPECT_FALSE(pane.findChild<ChordButton*>(QStringLiteral("shortcuts.chord.updateAll"))->isEditing());
    // Compares the stored text literally, so a change to key order or spacing fails as well. Only
    // the changed command is stored; commands left at their defaults do not appear.
    EXPECT_EQ(f.harness.defaults->dataForKey(KeyboardShortcutStore::storageKey),
              R"({"updateAll":{"chord":{"key":"x","modifierBits":18}}})");
    EXPECT_EQ(f.shortcuts.recordingID(), std::nullopt);
    EXPECT_TRUE(f.action("scan")->isEnabled());
    EXPECT_EQ(f.action("updateAll")->shortcut(), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_X));
    EXPECT_TRUE(pane.restoreDefaultsButton()->isEnabled());
    QApplication::setActiveWindow(&f.window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
    QTest::keyClick(&f.window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(scans.count(), 2);

    // Escape closes without storing; Restore Defaults removes the key.
    pane.openRecorder("scan");
    // Ctrl+J is typed but not confirmed with Return, so Escape must drop it and leave Ctrl+R in
    // effect.
    QTest::keyClick(pane.recorder(), Qt::Key_J, Qt::ControlModifier);
    QTest::keyClick(pane.recorder(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(f.shortcuts.effectiveChord("scan"), ShortcutChord("r", command));
    // The confirmation asks its question in its text, not in the window title.
    pane.restoreDefaultsButton()->click();
    // click() returns while the question is still unanswered, which is what lets the test find the
    // box and read it.
    settle();
    auto* confirm = pane.findChild<QMessageBox*>(QStringLiteral("shortcuts.restoreConfirmation"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Restore all keyboard shortcuts?"));
    EXPECT_EQ(confirm->informativeText(), QStringLiteral("Your custom shortcuts will be replaced with Tandrel\u2019s defaults."));
    confirm->reject();
    settle();
    // Called directly, past the question, to check what restoring does: the key is removed
    // altogether instead of the defaults being written out.
    pane.restoreAllDefaults();
    EXPECT_FALSE(f.harness.defaults->hasKey(KeyboardShortcutStore::storageKey));
    EXPECT_FALSE(pane.restoreDefaultsButton()->isEnabled());
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// "View Update Progress" shows its sheet; closing it leaves every menu command enabled again.
TEST(MainWindowFrame, ProgressSheetBlocksOnlyWhileItIsShown) {
    Frame f;
    f.harness.engine->applyApps({row("Viewer", true)});
    f.window.show();
    settle();
    // Collects the ids of all enabled commands. Comparing whole sets catches a command that stayed
    // disabled as well as one that became enabled by mistake.
    const auto enabledItems = [&] {
        std::set<std::string> enabled;
        for (const auto& [placement, ids] : TandrelKeyboardCommands::layout())
            for (const auto& id : ids)
                if (!id.empty() && f.action(id) && f.action(id)->isEnabled()) enabled.insert(id);
        return enabled;
    };
    const std::set<std::string> before = enabledItems();
    // Both must be enabled at the start: "progress" opens the sheet, and "scan" is the one seen to
    // be blocked by it.
    ASSERT_TRUE(before.contains("progress"));
    ASSERT_TRUE(before.contains("scan"));

    f.action("progress")->trigger();
    settle();
    QWidget* sheet = f.frame->updateProgressSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // An update is available but none is running, so the sheet shows its empty state.
    EXPECT_NE(sheet->findChild<QLabel*>(QStringLiteral("updateProgress.empty")), nullptr);
    EXPECT_FALSE(f.action("scan")->isEnabled());  // covered by the sheet

    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_EQ(f.frame->updateProgressSheet(), nullptr);
    // Closing with Escape must also reset the flag in the app state; the second half of the test
    // opens the sheet by setting that flag.
    EXPECT_FALSE(f.appState.showUpdateProgress());
    EXPECT_EQ(enabledItems(), before);

    // The toolbar's menu entry opens it the same way.
    f.appState.setShowUpdateProgress(true);
    settle();
    ASSERT_NE(f.frame->updateProgressSheet(), nullptr);
    f.frame->updateProgressSheet()->findChild<QPushButton*>(QStringLiteral("updateProgress.close"))->click();
    settle();
    EXPECT_EQ(enabledItems(), before);
}

// Without an install path, Update and Update All end in the window's alert, and nothing stays
// blocked once it is dismissed.
// An Update All that ends with many failures tells each reason once, with the applications it
// concerns, in an alert that stays on the screen with its OK button: a long list scrolls inside it.
TEST(MainWindowFrame, ManyFailuresFitTheScreenAndTellEachReasonOnce) {
    const std::string helper =
        "Tandrel\u2019s privileged helper is not running, so Tandrel cannot change the application folder. An "
        "administrator starts it with the command in Settings > Advanced; then try the update again. Nothing was "
        "downloaded or installed, and the application is where it was.";
    // Six of the eight share one reason once the leading "Name: " is taken off, and two have their
    // own. Anvil is placed before Abacus on purpose: the expected text lists the names
    // alphabetically, not in the order given.
    std::vector<UpdateExecutionCoordinator::BatchMessage> grouped;
    for (const char* name : {"Anvil", "Abacus", "Beacon", "Editor", "Quill", "Viewer"})
        grouped.push_back({name, std::string(name) + ": " + helper});
    grouped.push_back({"Tessellate", "Tessellate: The download was cut short."});
    grouped.push_back({"Lantern", "Lantern: The publisher\u2019s signature did not match."});
    // The running number makes each of the 64 reasons different, so none can be merged and the
    // message becomes too long to show unscrolled.
    std::vector<UpdateExecutionCoordinator::BatchMessage> distinct;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "App " + std::to_string(i);
        distinct.push_back({name, name + ": Failure number " + std::to_string(i) + ". " + helper});
    }
    // Each list gets a new Frame, so no alert or error carries over. The lists are told apart
    // below by their sizes, 8 and 64, which therefore must stay different.
    for (const auto& messages : {grouped, distinct}) {
        SCOPED_TRACE(messages.size());
        Frame f;
        f.window.show();
        settle();
        f.harness.engine->setErrorMessage(*UpdateExecutionCoordinator::batchSummary(messages));
        settle();
        QMessageBox* box = f.frame->alertPresenter().currentAlert();
        ASSERT_NE(box, nullptr);
        // The alert's frame and position are measured only after the window system has shown it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        const QRect screen = box->screen()->availableGeometry();
        EXPECT_LE(box->frameGeometry().height(), screen.height()) << "alert " << box->frameGeometry().height() << " px high";
        auto* ok = box->findChild<QPushButton*>(QStringLiteral("alert.ok"));
        ASSERT_NE(ok, nullptr);
        EXPECT_TRUE(ok->isVisible());
        // The button's rectangle is moved into the alert's coordinates and must lie wholly inside.
        // isVisible() alone would also hold for a button pushed beyond the edge.
        EXPECT_TRUE(box->rect().contains(QRect(ok->mapTo(box, QPoint(0, 0)), ok->size())));
        const auto* scroll = box->findChild<QScrollArea*>(QStringLiteral("alertMessageScroll"));
        // A long message sits in a label inside a scroll area, a shorter one in the box's own
        // informative text. The checks below read whichever is in use.
        const QString shown = scroll ? box->findChild<QLabel*>(QStringLiteral("alertMessage"))->text() : box->informativeText();
        if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
            EXPECT_TRUE(box->grab().save(QString::fromUtf8(folder) +
                                         (messages.size() == grouped.size() ? QStringLiteral("/update-all-failures-grouped.png")
                                                                            : QStringLiteral("/update-all-failures-scrolling.png"))));
        }
        if (messages.size() == grouped.size()) {
            EXPECT_EQ(shown.count(QString::fromStdString(helper)), 1) << shown.toStdString();
            EXPECT_TRUE(shown.contains(QStringLiteral("Abacus, Anvil, Beacon, Editor, Quill and Viewer: ")));
            EXPECT_TRUE(shown.startsWith(QStringLiteral("8 updates didn\u2019t finish:")));
        } else {
            ASSERT_NE(scroll, nullptr) << "64 reasons do not fit unscrolled";
            // The title stands above the scrolling message, as wide as it, not squeezed beside it.
            const auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(title, nullptr);
            const QRect titlePlace(title->mapTo(box, QPoint(0, 0)), title->size());
            const QRect scrollPlace(scroll->mapTo(box, QPoint(0, 0)), scroll->size());
            // QRect::bottom() is the last row inside the rectangle, so a title directly above the
            // scroll area passes: one at top 10 with height 20 ends at 29, and the scroll area may
            // start at 30.
            EXPECT_LE(titlePlace.bottom(), scrollPlace.top());
            EXPECT_EQ(titlePlace.left(), scrollPlace.left());
            // Half the width is enough to tell a title above the message from one squeezed into a
            // narrow column: beside a scroll area 400 wide it needs at least 200.
            EXPECT_GE(titlePlace.width(), scrollPlace.width() / 2);
            EXPECT_TRUE(shown.contains(QStringLiteral("App 63: Failure number 63.")));
        }
        QTest::mouseClick(ok, Qt::LeftButton);
        settle();
        EXPECT_EQ(f.frame->alertPresenter().currentAlert(), nullptr);
        EXPECT_FALSE(f.harness.engine->errorMessage());
    }
}

// Both commands must be enabled and then end in an alert, so the user learns the reason instead of
// finding a dead menu item. They share one Frame, which also shows that the first failure does not
// block the second attempt.
TEST(MainWindowFrame, UpdatesWithoutAnInstallPathSayIt) {
    Frame f;
    f.harness.engine->applyApps({row("Viewer", true), row("Editor", true)});
    f.window.show();
    settle();
    for (const char* command : {"updateAll", "updateSelected"}) {
        SCOPED_TRACE(command);
        // A newly built row with the same name yields the same id as the one given to the engine.
        // The selection is made in each pass because "updateSelected" acts on it.
        f.window.selectApp(row("Viewer", true).id());
        settle();
        ASSERT_TRUE(f.action(command)->isEnabled());
        f.action(command)->trigger();
        settle();
        QMessageBox* box = f.frame->alertPresenter().currentAlert();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Update couldn\u2019t continue"));
        EXPECT_TRUE(box->informativeText().contains(QStringLiteral("not available")));
        box->findChild<QPushButton*>(QStringLiteral("alert.ok"))->click();
        settle();
        EXPECT_TRUE(f.action("scan")->isEnabled());
        EXPECT_EQ(f.harness.engine->pendingUpdateRequests(), 0);
    }
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {
// A right press on a row that is not selected selects it and opens that row's menu at once. The
// presses go through the window as the platform delivers them (the press, then the context-menu
// event the window makes of it), a click and a held press alike, on each row in turn. The detail
// pane carries the program's own version-branch picker, whose rebuild for the newly selected row
// once closed the menu that the same press had opened. The suite runs it offscreen and once more
// on an X server (ui.row_menu_on_x).
TEST(MainWindowFrame, RightPressOnAnyRowOpensItsMenu) {
    Frame f;
    f.window.detailPane()->setVersionBranchPickerFactory(versionBranchPickerFactory(f.engineViews, *f.harness.preferences));
    AppWithUpdate viewer = row("Viewer", true), editor = row("Editor", true);
    for (AppWithUpdate* app : {&viewer, &editor}) app->updateInfo->providerIdentifier = "sparkle";
    f.harness.engine->applyApps({viewer, editor});
    f.window.resize(1200, 800);
    f.window.show();
    f.settle();
    auto* list = f.window.findChild<AllAppsMasterListWidget*>();
    ASSERT_TRUE(list);
    // The native window exists only once the widget has been shown, so this has to come after
    // show().
    QWindow* window = f.window.windowHandle();
    ASSERT_TRUE(window);
    struct Case {
        const char* name;
        bool held;
    };
    // The names alternate because each press must land on a row that is not the current one; the
    // same name twice in a row would fail the check on currentIndex() below.
    for (const Case& c : {Case{"Viewer", false}, Case{"Editor", true}, Case{"Viewer", true}}) {
        SCOPED_TRACE(c.name);
        // The list's rows are derived on a worker and handed back to the main executor: on a
        // loaded machine they arrive after the first settling.
        int target = -1;
        (void)QTest::qWaitFor([&] {
            f.settle();
            for (int r = 0; r < list->model()->rowCount(); ++r)
                if (list->model()->index(r, 0).data().toString() == QLatin1String(c.name)) target = r;
            // Ends the wait as soon as the name is found. The wait's own result is dropped,
            // because target still being -1 after ten seconds tells the same and is asserted next.
            return target >= 0;
        }, 10000);
        ASSERT_GE(target, 0);
        const QModelIndex index = list->model()->index(target, 0);
        ASSERT_NE(list->currentIndex(), index);
        // The event goes to the native window, so the row's centre is taken from viewport to
        // screen to window coordinates. With the viewport at (300, 100) on the screen, a centre of
        // (50, 20) becomes (350, 120), and in a window at (100, 40) that is (250, 80).
        const QPoint at = window->mapFromGlobal(list->viewport()->mapToGlobal(list->visualRect(index).center()));
        if (c.held) {
            QTest::mousePress(window, Qt::RightButton, {}, at);
            // Holding the button for 300 ms gives the detail pane time to rebuild while it is
            // down, so the menu has to survive both the rebuild and the release.
            QTest::qWait(300);
            QTest::mouseRelease(window, Qt::RightButton, {}, at);
        } else {
            QTest::mouseClick(window, Qt::RightButton, {}, at);
        }
        f.settle();
        // Null when no popup is open, and the cast gives null for a popup that is not a menu. A
        // menu that opened and closed again therefore fails here too.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->objectName(), QStringLiteral("rowContextMenu"));
        ASSERT_TRUE(f.appState.selectedAppId());
        EXPECT_EQ(list->currentIndex().data().toString(), QLatin1String(c.name));
        // An open popup takes the mouse presses for itself, so it must be gone before the next row
        // is pressed.
        menu->close();
        f.settle();
    }
}

// The update alerts take the theme in force when they open and follow a live switch while they
// are open: a short message, and 64 failures whose message scrolls inside the alert.
TEST(MainWindowFrame, AlertsFollowALiveThemeSwitch) {
    // Declared outside the loop so that it outlives every Frame whose window it switches.
    test::LiveTheme theme;
    const std::string helper = "The privileged helper is not running. Nothing was downloaded or installed.";
    std::vector<UpdateExecutionCoordinator::BatchMessage> many;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "App " + std::to_string(i);
        many.push_back({name, name + ": Failure number " + std::to_string(i) + ". " + helper});
    }
    for (const std::string& message : {std::string("The download failed."), *UpdateExecutionCoordinator::batchSummary(many)}) {
        SCOPED_TRACE(message.size());
        theme.set(false);
        Frame f;
        f.window.show();
        settle();
        // The window was built in the light theme and the switch comes before the alert exists, so
        // the alert has to pick up the theme in force as it opens, not the one the window started
        // with.
        theme.set(true);
        f.harness.engine->setErrorMessage(message);
        settle();
        QMessageBox* box = f.frame->alertPresenter().currentAlert();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        // The size before any switch made while the alert is open. Each later theme must leave it
        // unchanged, so a restyle that lays the box out anew is noticed.
        const QSize opened = box->size();
        // What the alert draws, away from its texts: the window colour of the theme.
        auto background = [box] { return box->grab().toImage().pixelColor(4, box->height() - 4); };
        // The first pass repeats the theme the alert opened with and so checks its initial look;
        // the next two switch it to light and back to dark.
        for (const bool dark : {true, false, true}) {
            SCOPED_TRACE(dark ? "dark" : "light");
            theme.set(dark);
            settle();
            // Laid out as it opened, its whole message in it.
            EXPECT_EQ(box->size(), opened);
            test::expectEveryTextReadsOn(*box, dark);
            // Lightness runs from 0 to 255 and is split in the middle. A background of 40 gives
            // true and matches the dark theme, while one of 240 gives false and matches the light
            // one.
            EXPECT_EQ(background().lightness() < 128, dark) << background().name().toStdString();
            if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
                // The length tells the two messages apart: the short one has 20 characters, the 64
                // failures far more than 100.
                const QString name = message.size() < 100 ? QStringLiteral("update-alert") : QStringLiteral("update-alert-64-failures");
                EXPECT_TRUE(box->grab().save(QString::fromUtf8(folder) + QStringLiteral("/") + name +
                                             (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
            }
            if (auto* scroll = box->findChild<QScrollArea*>(QStringLiteral("alertMessageScroll"))) {
                // indexOf() gives -1 for a widget that the layout does not manage, so this checks
                // that the scroll area is still part of the alert's layout after the switch.
                EXPECT_GE(box->layout()->indexOf(scroll), 0);
                EXPECT_TRUE(box->rect().contains(QRect(scroll->mapTo(box, QPoint(0, 0)), scroll->size())));
                const QImage drawn = scroll->viewport()->grab().toImage();
                // Looks at a point close to the lower right corner of the scrolled area. The
                // viewport paints its own background and could keep the old colour even when the
                // alert around it has changed.
                EXPECT_EQ(drawn.pixelColor(drawn.width() - 2, drawn.height() - 2).lightness() < 128, dark);
            }
        }
        box->findChild<QPushButton*>(QStringLiteral("alert.ok"))->click();
        settle();
    }
}

}  // namespace
}  // namespace tandrel
