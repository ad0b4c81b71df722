// The main window on a real X server of a given size (ctest runs these under xvfb-run with the
// screen they name; elsewhere they skip).
#include <gtest/gtest.h>

#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include "settings/AppState.h"
#include "support/ModelFixtures.h"
#include "support/UpdateRows.h"
#include "ui/MainWindowFixture.h"
#include "ui/main/MainWindow.h"
#include "ui/main/MainWindowToolbar.h"

namespace tandrel {
namespace {

AppWithUpdate row(const std::string& name) { return test::makeUpdateAvailableRow(name); }

bool onScreenOfSize(const QSize& size) {
    return QGuiApplication::platformName() == QLatin1String("xcb") && QGuiApplication::primaryScreen() &&
           QGuiApplication::primaryScreen()->size() == size;
}

TEST(SmallScreenOnX, OnA1024By768ScreenEveryControlIsReachable) {
    if (!onScreenOfSize(QSize(1024, 768))) GTEST_SKIP() << "needs a 1024 × 768 X screen (ctest gives it one)";
    test::MainWindowFixture f;
    MainWindow& window = *f.window;
    f.harness.engine->applyApps({row("Viewer"), row("Editor")});
    f.settle();
    f.appState.setSelectedAppId(f.harness.engine->apps().front().installation.id);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();

    // The first size fits the free area.
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    f.settle();
    EXPECT_LE(window.width(), available.width());
    EXPECT_LE(window.height(), available.height());

    // Maximised, the window is the free area, and every control lies inside it.
    window.resize(available.size());
    f.settle();
    (void)QTest::qWaitFor([&] { return window.size() == available.size(); }, 5000);
    ASSERT_EQ(window.size(), available.size());
    int buttons = 0;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->window() != &window) continue;
        ++buttons;
        const QRect place(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(place))
            << (button->text().isEmpty() ? button->objectName() : button->text()).toStdString() << " at "
            << place.x() << "," << place.y() << " " << place.width() << "×" << place.height();
    }
    EXPECT_GT(buttons, 5);

    // The rightmost control answers a real click.
    QToolButton* settings = window.listToolbar()->settingsButton();
    ASSERT_TRUE(settings->isVisible());
    QSignalSpy clicked(settings, &QToolButton::clicked);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {},
                      window.windowHandle()->mapFromGlobal(settings->mapToGlobal(settings->rect().center())));
    f.settle();
    EXPECT_EQ(clicked.count(), 1);
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
        window.grab().save(QString::fromUtf8(folder) + "/main-window-1024x768.png");
}

}  // namespace
}  // namespace tandrel
