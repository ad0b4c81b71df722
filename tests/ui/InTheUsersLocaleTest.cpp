// The window under a user's locale (ctest runs this with LANG=en_US.UTF-8 and LC_TIME=en_GB.UTF-8;
// elsewhere it skips): every count it shows is written one way, grouped as the locale groups it,
// and dates follow the time locale rather than the language's.
#include <gtest/gtest.h>

#include <QLabel>

#include "app/detail/AppUpgradeDetailPresentation.h"
#include "base/Dates.h"
#include "base/LocaleFormats.h"
#include "support/ModelFixtures.h"
#include "ui/MainWindowFixture.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/list/AllAppsListModel.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindow.h"
#include "ui/main/SidebarWidget.h"

namespace tandrel {
namespace {

AppWithUpdate row(int index) {
    const std::string name = "App " + std::to_string(index);
    AppWithUpdate result;
    result.installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(index),
                                                 "/Applications/" + name + ".app");
    result.installation.name = name;
    result.updateInfo = test::makeCandidate("2.0");
    result.baseStatus = AppStatus::updateAvailable;
    result.baseIsUpdateAvailable = true;
    return result;
}

TEST(InTheUsersLocale, CountsAreGroupedAlikeAndDatesFollowTheTimeLocale) {
    if (processDisplayLocaleId(LocaleCategory::numeric) != "en_US" || processDisplayLocaleId(LocaleCategory::time) != "en_GB")
        GTEST_SKIP() << "runs with LANG=en_US.UTF-8 and LC_TIME=en_GB.UTF-8 (ctest gives them)";
    test::MainWindowFixture f;
    MainWindow& window = *f.window;
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < 1200; ++i) rows.push_back(row(i));
    f.harness.engine->applyApps(rows);
    window.resize(1100, 700);
    window.show();
    f.settle();

    // The sidebar's count, the list header's and the section title's: one form.
    std::vector<std::string> sidebarCounts;
    for (AppSidebarRow* sidebarRow : window.sidebar()->findChildren<AppSidebarRow*>())
        if (auto text = sidebarRow->countText(); text && text->find('2') != std::string::npos) sidebarCounts.push_back(*text);
    ASSERT_FALSE(sidebarCounts.empty());
    for (const std::string& text : sidebarCounts) EXPECT_EQ(text, "1,200");
    EXPECT_EQ(window.appList()->headerCount()->text().toStdString(), "1,200");
    AllAppsListModel& model = window.appList()->masterList()->listModel();
    ASSERT_GT(model.rowCount(), 0);
    ASSERT_EQ(model.kind(0), AllAppsListModel::Kind::header);
    EXPECT_EQ(model.index(0).data().toString().toStdString(), "Updates (1,200)");

    // A date in the detail pane's words: day, month, 24-hour clock, as en_GB writes them.
    const double checked = *parseISO8601("2026-03-05T14:07:00Z");
    EXPECT_EQ(AppUpgradeDetailPresentation::freshnessText({UpdateCandidateFreshness::Cached{checked}}, {"", "UTC"}),
              "Last checked 5 Mar 2026, 14:07");
}

}  // namespace
}  // namespace tandrel
