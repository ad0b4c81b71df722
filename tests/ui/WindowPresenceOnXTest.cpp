// The program never runs with nothing on screen: when the tray item goes while no window is shown,
// the main window comes back. Runs on a real X server (ctest gives it one; elsewhere it skips).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QTest>

#include "app/shell/MenuBarController.h"
#include "support/ModelFixtures.h"
#include "ui/MainWindowFixture.h"
#include "ui/shell/TrayStatusItemHost.h"
#include "ui/shell/WindowPresenceGuard.h"

namespace tandrel {
namespace {

AppWithUpdate upToDate(const std::string& name) {
    AppWithUpdate result;
    result.installation = test::makeInstallation("1.0", std::nullopt, "com.example." + name, "/Applications/" + name + ".app");
    result.installation.name = name;
    result.updateInfo = test::makeCandidate("1.0");
    result.baseStatus = AppStatus::upToDate;
    return result;
}

AppWithUpdate withUpdate(const std::string& name) {
    AppWithUpdate result = upToDate(name);
    result.updateInfo = test::makeCandidate("2.0");
    result.baseStatus = AppStatus::updateAvailable;
    result.baseIsUpdateAvailable = true;
    return result;
}

// The main window with a tray item (the host's stand-in, counted as on screen while it exists),
// the menu-bar controller over the real settings and engine, and the guard as the program wires it.
struct Presence : test::MainWindowFixture {
    TrayStatusItemHost host{true};
    MenuBarController tray{host, control};
    WindowPresenceGuard guard{*window, [this] { return host.currentItem() != nullptr; }};

    Presence() {
        host.trayItemChanged = [this] { guard.check(); };
        harness.engine->applyApps({withUpdate("Viewer")});
        settle();
        tray.setupStatusItem();
        tray.bind(*harness.preferences, *harness.engine);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Closed to the tray.
        window->hide();
        settle();
    }
    ~Presence() { host.trayItemChanged = {}; }

    // Turns the event loop until the main window is shown again; false when it stays hidden.
    bool mainWindowComesBack() {
        return QTest::qWaitFor([&] {
            settle();
            return window->isVisible();
        }, 3000);
    }
};

TEST(WindowPresenceOnX, TheMainWindowComesBackWhenTheTrayItemGoesWithNothingShown) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (ctest gives it one)";
    {
        SCOPED_TRACE("Taskbar Only set from the tray's Settings, then Settings closed");
        Presence p;
        QDialog settings;
        settings.setWindowTitle(QStringLiteral("Settings"));
        settings.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
        p.harness.preferences->setDisplayMode(DisplayMode::dockOnly);
        ASSERT_FALSE(p.harness.preferences->settings().showMenuBarIcon);
        p.tray.teardown();  // what the program does when the tray icon setting goes off
        p.settle();
        EXPECT_FALSE(p.window->isVisible());  // Settings is still on screen
        QTest::keyClick(&settings, Qt::Key_Escape);
        ASSERT_FALSE(settings.isVisible());
        EXPECT_TRUE(p.mainWindowComesBack());
    }
    {
        SCOPED_TRACE("Only Show With Updates at a count of 0");
        Presence p;
        p.harness.preferences->setMenuBarOnlyWithUpdates(true);
        p.settle();
        ASSERT_NE(p.host.currentItem(), nullptr);
        ASSERT_FALSE(p.window->isVisible());
        p.harness.engine->applyApps({upToDate("Viewer")});
        p.settle();
        EXPECT_EQ(p.host.currentItem(), nullptr);
        EXPECT_TRUE(p.mainWindowComesBack());
    }
    {
        SCOPED_TRACE("With the tray item on screen the hidden window stays hidden");
        Presence p;
        QDialog settings;
        settings.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
        QTest::keyClick(&settings, Qt::Key_Escape);
        p.settle();  // the guard's look has run
        p.settle();
        EXPECT_FALSE(p.window->isVisible());
    }
}

}  // namespace
}  // namespace tandrel
