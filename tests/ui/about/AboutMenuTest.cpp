#include <gtest/gtest.h>

#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/about/TandrelReleasePopup.h"
#include "model/DowngradeRecoveryRequest.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "support/ModelFixtures.h"
#include "ui/main/UpdateFlowAlertPresenter.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "settings/PreferencesStore.h"
#include "support/TempDir.h"
#include "ui/MainWindowFixture.h"
#include "ui/main/MainWindowFrame.h"
#include "ui/main/MainWindowMenus.h"
#include "../ThemeSwitch.h"

namespace tandrel {
namespace {

using namespace tandrel::test;

// The main window with the program's own update: "About Tandrel" opens the About sheet, whose
// "What’s New" closes it and, once the window has settled, shows the release screen.
TEST(AboutMenuTest, AboutAndWhatsNewFromTheApplicationMenu) {
    // Declared before the fixture on purpose: locals are destroyed in reverse order, so the
    // settings, clock and service outlive the window that refers to them.
    TempDir dir;
    UserDefaults defaults(dir / "config", "com.tandrel.pro");
    ManualClock popupClock;
    HttpClient http;
    NoInstall installer;
    NoRelaunch relauncher;
    // Stays empty until the fixture's hook runs, because the service needs the main executor that
    // the hook is handed.
    std::unique_ptr<SelfUpdateService> service;
    MainWindowFixture f([](const std::filesystem::path&) { return AppIconImage{}; }, [&](MainWindow::Dependencies& d) {
        SelfUpdateServiceDependencies s;
        s.deployment.storageHost = "releases.tandrel.test";
        s.http = &http;
        s.userDefaults = &defaults;
        s.clock = &popupClock;
        s.mainExecutor = &d.main;
        s.installer = &installer;
        s.relauncher = &relauncher;
        s.runningApplication = [] { return SelfUpdateRunningApplication{}; };
        service = std::make_unique<SelfUpdateService>(std::move(s));
        // Comes after the service is made, since it binds a reference to it. The version given
        // here is the one the release screen and the stored value are checked against below.
        d.selfUpdate.emplace(MainWindowSelfUpdate{*service, defaults, popupClock, "1.1.29", [](const TandrelRelease&) {}});
    });
    // Done before the window is shown, so that onboarding does not get in the way of the sheets
    // under test.
    f.harness.preferences->setHasCompletedOnboarding(true);
    f.window->show();
    f.window->activateWindow();
    f.settle();
    MainWindowFrame& frame = f.window->frame();
    QAction* about = frame.menus().action("about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->text(), QStringLiteral("About Tandrel"));
    ASSERT_TRUE(frame.menus().action("whatsNew"));
    EXPECT_EQ(frame.menus().action("whatsNew")->text(), QStringLiteral("What\u2019s New"));
    // The chord Settings lists for it.
    EXPECT_EQ(frame.menus().action("whatsNew")->shortcut(), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_N));

    about->trigger();
    f.settle();
    ASSERT_TRUE(frame.aboutSheet());
    EXPECT_TRUE(f.appState.showAbout());
    EXPECT_EQ(popupClock.sleeperCount(), 0u);  // blocked while About is shown

    frame.aboutSheet()->findChild<QPushButton*>(QStringLiteral("about.whatsNew"))->click();
    f.settle();
    EXPECT_FALSE(f.appState.showAbout());
    EXPECT_FALSE(frame.aboutSheet());
    // About must have given the focus back: the release screen is awaited over an active window.
    ASSERT_TRUE(f.window->isActiveWindow());
    // The pause has to be under way before the clock moves; time advanced earlier would not count
    // towards it.
    ASSERT_TRUE(popupClock.waitForSleepers(1));
    popupClock.advance(0.45);
    ASSERT_TRUE(f.harness.main.runUntil([&] {
        QApplication::processEvents();
        return frame.releaseSheet() != nullptr;
    }));
    EXPECT_EQ(frame.releaseSheet()->content().version, "1.1.29");
    // The flag is already down while the sheet is still open, so the flag alone does not tell
    // whether the screen is shown.
    EXPECT_FALSE(f.appState.showReleaseNotes());
    // Showing the screen has also recorded the version in the settings.
    EXPECT_EQ(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey), "1.1.29");

    frame.releaseSheet()->reject();  // Escape
    f.settle();
    EXPECT_FALSE(frame.releaseSheet());
    // Closing the sheet must clear the popup's own state too, not just remove the widget.
    EXPECT_FALSE(frame.releasePopup()->popup());
}

// Every presentation flag, one after another: the window's commands go only while the flag's sheet
// is on screen, and a flag whose sheet does not show (a request still waiting for the release
// screen, a guide with no Homebrew screen, the first-update banner) leaves them alone.
TEST(AboutMenuTest, APresentationFlagBlocksTheWindowOnlyWhileItsSheetIsOnScreen) {
    // The same set-up as in the test above, with the same rule: these objects come before the
    // fixture so that they outlive it.
    TempDir dir;
    UserDefaults defaults(dir / "config", "com.tandrel.pro");
    ManualClock popupClock;
    HttpClient http;
    NoInstall installer;
    NoRelaunch relauncher;
    std::unique_ptr<SelfUpdateService> service;
    MainWindowFixture f([](const std::filesystem::path&) { return AppIconImage{}; }, [&](MainWindow::Dependencies& d) {
        SelfUpdateServiceDependencies s;
        s.deployment.storageHost = "releases.tandrel.test";
        s.http = &http;
        s.userDefaults = &defaults;
        s.clock = &popupClock;
        s.mainExecutor = &d.main;
        s.installer = &installer;
        s.relauncher = &relauncher;
        s.runningApplication = [] { return SelfUpdateRunningApplication{}; };
        service = std::make_unique<SelfUpdateService>(std::move(s));
        d.selfUpdate.emplace(MainWindowSelfUpdate{*service, defaults, popupClock, "1.1.29", [](const TandrelRelease&) {}});
    });
    f.harness.preferences->setHasCompletedOnboarding(true);
    f.window->show();
    f.window->activateWindow();
    f.settle();
    MainWindowFrame& frame = f.window->frame();
    QAction* scan = frame.menus().action("scan");
    ASSERT_TRUE(scan);
    // Settles the window before looking, so callers need not. It also checks that the scan command
    // is disabled exactly when the shortcuts are blocked; scan serves as the sample for the
    // window's commands.
    const auto blocked = [&] {
        f.settle();
        EXPECT_EQ(frame.shortcutContext().isBlocked(), !scan->isEnabled());
        return frame.shortcutContext().isBlocked();
    };
    // Looks the alert up anew each time, since one alert replaces another. The result is null when
    // none is shown, so callers assert on it first.
    const auto alert = [&] {
        f.settle();
        return frame.alertPresenter().currentAlert();
    };
    ASSERT_FALSE(blocked());

    // About and the progress panel: their sheets, closed by Escape.
    f.appState.setShowAbout(true);
    // Read without a settle in between: the sheet must exist as soon as the flag is set.
    ASSERT_TRUE(frame.aboutSheet());
    EXPECT_TRUE(blocked());
    QTest::keyClick(frame.aboutSheet(), Qt::Key_Escape);
    EXPECT_FALSE(blocked());
    // Escape has to lower the flag as well as close the sheet, or state and screen would disagree.
    EXPECT_FALSE(f.appState.showAbout());
    f.appState.setShowUpdateProgress(true);
    ASSERT_TRUE(frame.updateProgressSheet());
    EXPECT_TRUE(blocked());
    QTest::keyClick(frame.updateProgressSheet(), Qt::Key_Escape);
    EXPECT_FALSE(blocked());

    // Flags with nothing on screen.
    f.appState.setShowHomebrewSelectionGuide(true);
    EXPECT_FALSE(blocked());
    // Lowered again, so that the next check is about the update guide alone.
    f.appState.setShowHomebrewSelectionGuide(false);
    // This guide stays set through the whole release screen part below, which puts the banner
    // under the sheet; it is removed once the sheet has closed.
    f.appState.setOnboardingUpdateGuide(OnboardingUpdateGuide{Uuid::random(), "Viewer", std::nullopt});
    EXPECT_FALSE(blocked());

    // "What’s New" under the first-update banner: free while the screen settles, covered while it
    // shows, free again after it closes.
    f.window->activateWindow();
    QApplication::setActiveWindow(f.window.get());
    // Qt delivers a window's shortcuts only while that window is active, so the chord below would
    // be lost without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
    // Pressed as its chord (Ctrl+Shift+N).
    QTest::keyClick(f.window.get(), Qt::Key_N, Qt::ShiftModifier | Qt::ControlModifier);
    // The flag is up but the screen is still waiting on the clock, so the window must stay free
    // for now.
    EXPECT_TRUE(f.appState.showReleaseNotes());
    EXPECT_FALSE(blocked());
    ASSERT_TRUE(popupClock.waitForSleepers(1));
    popupClock.advance(0.45);
    ASSERT_TRUE(f.harness.main.runUntil([&] {
        QApplication::processEvents();
        return frame.releaseSheet() != nullptr;
    }));
    EXPECT_TRUE(blocked());
    {
        // The banner and the sheet follow a live switch of the theme (pictures when asked for).
        test::LiveTheme theme;
        // Sheet and window stay open through both rounds, so the colours must change on widgets
        // that already exist.
        for (const bool dark : {false, true}) {
            theme.set(dark);
            test::expectEveryTextReadsOn(*frame.releaseSheet(), dark);
            test::expectEveryTextReadsOn(*f.window, dark);
            if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
                const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
                f.window->grab().save(QString::fromUtf8(folder) + "/whats-new-over-first-update-window" + suffix);
                frame.releaseSheet()->grab().save(QString::fromUtf8(folder) + "/whats-new-over-first-update-sheet" + suffix);
            }
        }
    }
    frame.releaseSheet()->reject();
    // With the sheet gone the window is free again, although the banner's guide is still set.
    EXPECT_FALSE(blocked());
    f.appState.setOnboardingUpdateGuide(std::nullopt);

    // The engine's decisions: each alert covers the window until it is answered.
    f.harness.engine->setErrorMessage("The download failed.");
    ASSERT_TRUE(alert());
    EXPECT_TRUE(blocked());
    alert()->findChild<QPushButton*>(QStringLiteral("alert.ok"))->click();
    EXPECT_FALSE(blocked());
    // Answering the alert must also clear the engine's message, not just hide the text.
    EXPECT_FALSE(f.harness.engine->errorMessage());

    const AppInstallation installation =
        test::makeInstallation("1.0", std::nullopt, "com.example.viewer", "/Applications/Viewer.app");
    f.harness.engine->setCandidateRefreshFailurePresentation(CandidateRefreshFailurePresentation::make(
        installation, {CandidateRefreshFailureKind::offline, "no route", std::nullopt}));
    ASSERT_TRUE(alert());
    EXPECT_TRUE(blocked());
    // The details open from the alert as a sheet of their own, and the window must stay covered
    // across the change until Done is clicked.
    alert()->findChild<QPushButton*>(QStringLiteral("alert.details"))->click();
    f.settle();
    ASSERT_TRUE(frame.alertPresenter().detailsSheet());
    EXPECT_TRUE(blocked());
    frame.alertPresenter().detailsSheet()->findChild<QPushButton*>(QStringLiteral("refreshDetails.done"))->click();
    EXPECT_FALSE(blocked());

    DowngradeRecoveryRequest downgrade;
    downgrade.id = Uuid::random();
    downgrade.applicationName = "Viewer";
    downgrade.installedVersion = "3.0";
    downgrade.proposedVersion = "2.0";
    // Shared between the test and the engine: isResumed() lets the test see whether the party
    // waiting for the decision has its answer.
    auto downgradeWaiter = std::make_shared<ReviewWaiter<DowngradeRecoveryAuthorization>>();
    f.harness.engine->enqueueDowngradeRecoveryConfirmation(downgrade, downgradeWaiter);
    f.settle();
    ASSERT_TRUE(alert());
    EXPECT_TRUE(blocked());
    // Escape counts as an answer. It must resume the waiter as well as close the alert, or whoever
    // waits for the decision would go on waiting.
    QTest::keyClick(alert(), Qt::Key_Escape);
    EXPECT_FALSE(blocked());
    EXPECT_TRUE(downgradeWaiter->isResumed());

    // The same path for the second kind of decision, with an authorization type and waiter of its
    // own.
    PublisherMigrationConfirmationRequest migration;
    migration.id = Uuid::random();
    migration.applicationName = "Viewer";
    migration.existingBundleIdentifier = "com.example.old";
    migration.replacementBundleIdentifier = "com.example.new";
    auto migrationWaiter = std::make_shared<ReviewWaiter<PublisherMigrationAuthorization>>();
    f.harness.engine->enqueuePublisherMigrationConfirmation(migration, migrationWaiter);
    f.settle();
    ASSERT_TRUE(alert());
    EXPECT_TRUE(blocked());
    QTest::keyClick(alert(), Qt::Key_Escape);
    EXPECT_FALSE(blocked());
    // Closing the alert and resuming the waiter are separate results, so both are checked here
    // too.
    EXPECT_TRUE(migrationWaiter->isResumed());
}

}  // namespace
}  // namespace tandrel
