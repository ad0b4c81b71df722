#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPushButton>

#include "app/about/TandrelReleasePopup.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "settings/PreferencesStore.h"
#include "support/TempDir.h"
#include "ui/MainWindowFixture.h"
#include "ui/main/MainWindowFrame.h"
#include "ui/main/MainWindowMenus.h"

namespace tandrel {
namespace {

using namespace tandrel::test;

// The main window with the program's own update: "About Tandrel" opens the About sheet, whose
// "What’s New" closes it and, once the window has settled, shows the release screen.
TEST(AboutMenuTest, AboutAndWhatsNewFromTheApplicationMenu) {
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
    QAction* about = frame.menus().action("about");
    ASSERT_TRUE(about);
    EXPECT_EQ(about->text(), QStringLiteral("About Tandrel"));
    ASSERT_TRUE(frame.menus().action("whatsNew"));
    EXPECT_EQ(frame.menus().action("whatsNew")->text(), QStringLiteral("What\u2019s New"));

    about->trigger();
    f.settle();
    ASSERT_TRUE(frame.aboutSheet());
    EXPECT_TRUE(f.appState.showAbout());
    EXPECT_EQ(popupClock.sleeperCount(), 0u);  // blocked while About is shown

    frame.aboutSheet()->findChild<QPushButton*>(QStringLiteral("about.whatsNew"))->click();
    f.settle();
    EXPECT_FALSE(f.appState.showAbout());
    EXPECT_FALSE(frame.aboutSheet());
    ASSERT_TRUE(f.window->isActiveWindow());
    ASSERT_TRUE(popupClock.waitForSleepers(1));
    popupClock.advance(0.45);
    ASSERT_TRUE(f.harness.main.runUntil([&] {
        QApplication::processEvents();
        return frame.releaseSheet() != nullptr;
    }));
    EXPECT_EQ(frame.releaseSheet()->content().version, "1.1.29");
    EXPECT_FALSE(f.appState.showReleaseNotes());
    EXPECT_EQ(defaults.stringForKey(PresentTandrelReleasePopup::lastInstalledVersionKey), "1.1.29");

    frame.releaseSheet()->reject();  // Escape
    f.settle();
    EXPECT_FALSE(frame.releaseSheet());
    EXPECT_FALSE(frame.releasePopup()->popup());
}

}  // namespace
}  // namespace tandrel
