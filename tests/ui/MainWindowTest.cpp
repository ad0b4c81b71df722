#include "ui/main/MainWindow.h"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPixmap>

#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"
#include "ui/design/AppSidebarRow.h"

namespace tandrel {
namespace {

TEST(MainWindow, ShowsTheEnginesRowsInTheShell) {
    test::EngineHarness harness;
    int refreshes = 0;
    MainWindow window(*harness.engine, *harness.preferences, {[&] { ++refreshes; }, {}});
    EXPECT_EQ(window.objectName(), QStringLiteral("tandrel.mainWindow"));
    EXPECT_EQ(window.minimumSize(), QSize(1100, 680));

    AppWithUpdate row;
    row.installation = test::makeInstallation("1.0", std::nullopt, "com.example.viewer", "/Applications/Viewer.app");
    row.installation.name = "Viewer";
    row.updateInfo = test::makeCandidate("1.4");
    row.baseStatus = AppStatus::updateAvailable;
    row.baseIsUpdateAvailable = true;
    harness.engine->applyApps({row});

    auto* updates = window.findChild<AppSidebarRow*>(QStringLiteral("sidebar.row.0"));
    ASSERT_NE(updates, nullptr);
    EXPECT_TRUE(updates->isActive());
    auto* list = window.findChild<QListWidget*>(QStringLiteral("list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 1);
    EXPECT_TRUE(list->item(0)->text().startsWith(QStringLiteral("Viewer\n1.0 \u2192 1.4")));

    window.selectFilter(MainWindowShellModel::Filter::upToDate);
    EXPECT_FALSE(updates->isActive());
    EXPECT_EQ(list->item(0)->flags(), Qt::NoItemFlags);  // the empty placeholder

    window.show();
    const QPixmap picture = window.grab();
    EXPECT_EQ(picture.size(), window.size());
}

}  // namespace
}  // namespace tandrel
