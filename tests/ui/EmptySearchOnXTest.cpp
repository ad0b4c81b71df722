// A search that matches nothing, typed on a real X server (ctest runs this under xvfb-run; elsewhere
// it skips): the list area says so, naming the search, and clearing the search brings the rows back.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "app/list/AppListView.h"
#include "settings/AppState.h"
#include "support/ModelFixtures.h"
#include "support/UpdateRows.h"
#include "ui/MainWindowFixture.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/list/AppListWidget.h"
#include "ui/list/LiquidGlassSearchField.h"
#include "ui/main/MainWindow.h"

namespace tandrel {
namespace {

AppWithUpdate row(const std::string& name) { return test::makeUpdateAvailableRow(name); }

TEST(EmptySearchOnX, ASearchWithoutMatchesSaysSoAndClearingItBringsTheRowsBack) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (ctest gives it one)";
    test::MainWindowFixture f;
    MainWindow& window = *f.window;
    f.harness.engine->applyApps({row("Viewer"), row("Editor"), row("Quill")});
    window.resize(1100, 700);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    f.settle();
    AppListWidget& list = *window.appList();
    // The list derives its rows on a worker once the typing pauses: waits until they are listed.
    const auto listed = [&](std::size_t rows) {
        return QTest::qWaitFor([&] {
            f.settle();
            return list.masterList()->listModel().displayOrder().size() == rows;
        });
    };
    const auto typedSearch = [&](const QString& keys) {
        QTest::keyClicks(QApplication::focusWidget(), keys);
        ASSERT_TRUE(f.harness.clock.waitForSleepers(1));
        f.harness.clock.advance(AppListView::searchDebounce);
        ASSERT_TRUE(listed(0));
    };

    // Ctrl+F opens the search field with the focus in it; a search for nothing the list holds.
    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    f.settle();
    ASSERT_EQ(QApplication::focusWidget(), list.searchField()->lineEdit());
    typedSearch(QStringLiteral("zzq"));
    ASSERT_EQ(list.currentListArea()->objectName(), QStringLiteral("noResults"))
        << "search \"" << f.appState.searchText() << "\", rows listed: " << list.masterList()->listModel().rowCount();
    EXPECT_TRUE(list.currentListArea()->isVisible());
    auto* title = list.currentListArea()->findChild<QLabel*>(QStringLiteral("title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("No Results for \u201Czzq\u201D"));
    EXPECT_TRUE(title->isVisible());
    EXPECT_FALSE(list.masterList()->isVisible());
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        EXPECT_TRUE(window.grab().save(QString::fromUtf8(folder) + QStringLiteral("/search-no-results.png")));
    }

    // Another letter names the new search.
    typedSearch(QStringLiteral("x"));
    EXPECT_EQ(title->text(), QStringLiteral("No Results for \u201Czzqx\u201D"));

    // The field's clear button: the line goes and the rows come back.
    QTest::mouseClick(list.searchField()->clearButton(), Qt::LeftButton);
    ASSERT_TRUE(f.harness.clock.waitForSleepers(1));
    f.harness.clock.advance(AppListView::searchDebounce);
    ASSERT_TRUE(listed(3));
    EXPECT_EQ(f.appState.searchText(), "");
    EXPECT_EQ(list.currentListArea(), static_cast<QWidget*>(list.masterList()));
    EXPECT_TRUE(list.masterList()->isVisible());
    EXPECT_FALSE(title->isVisible());
}

}  // namespace
}  // namespace tandrel
