// Keyboard focus on a real X server (ctest runs these under xvfb-run; elsewhere they skip): every
// stop Tab reaches shows that it has the focus.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QWindow>

#include "settings/AppState.h"
#include "support/ModelFixtures.h"
#include "support/UpdateRows.h"
#include "ui/MainWindowFixture.h"
#include "ui/main/MainWindow.h"

namespace tandrel {
namespace {

AppWithUpdate row(const std::string& name) { return test::makeUpdateAvailableRow(name); }

QString named(const QWidget* widget) {
    QString name = widget->metaObject()->className() + QStringLiteral(" ") + widget->objectName();
    if (!widget->accessibleName().isEmpty()) name += QStringLiteral(" \"") + widget->accessibleName() + QStringLiteral("\"");
    return name;
}

// What the window draws where the widget stands (its focus mark may lie just outside it).
QImage drawnAround(QWidget& window, const QWidget& widget) {
    const QRect place(widget.mapTo(&window, QPoint(0, 0)), widget.size());
    return window.grab(place.adjusted(-3, -3, 3, 3)).toImage();
}

TEST(KeyboardFocusOnX, EveryStopTabReachesFromTheDetailPaneShowsTheFocus) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (ctest gives it one)";
    test::MainWindowFixture f;
    MainWindow& window = *f.window;
    f.harness.engine->applyApps({row("Viewer"), row("Editor"), row("Atlas")});
    f.settle();
    f.appState.setSelectedAppId(f.harness.engine->apps().front().installation.id);
    window.resize(1280, 800);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    f.settle();
    // Into the detail pane with a click, as a user would, then Tab on.
    QWidget* detail = window.findChild<QWidget*>(QStringLiteral("detail.pane"));
    ASSERT_NE(detail, nullptr);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {},
                      window.windowHandle()->mapFromGlobal(detail->mapToGlobal(QPoint(detail->width() / 2, 12))));
    f.settle();
    int stops = 0;
    std::vector<QWidget*> seen;
    // Round the whole window's chain, until Tab comes back to where it started.
    for (int press = 0; press < 80; ++press) {
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        f.settle();
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "Tab " << press + 1 << " left no widget with the focus";
        if (std::find(seen.begin(), seen.end(), focused) != seen.end()) break;
        seen.push_back(focused);
        ++stops;
        const QImage withFocus = drawnAround(window, *focused);
        // The same place with the focus elsewhere (on the window itself, which draws nothing for it).
        window.setFocus(Qt::OtherFocusReason);
        f.settle();
        const QImage without = drawnAround(window, *focused);
        EXPECT_NE(withFocus, without) << "Tab " << press + 1 << ": " << named(focused).toStdString()
                                      << " shows no sign of the focus";
        focused->setFocus(Qt::TabFocusReason);
        f.settle();
    }
    EXPECT_GE(stops, 4);
}

}  // namespace
}  // namespace tandrel
