/*
 * Checks the sidebar counts and row lists that the shell model derives from the app rows and a set
 * of ignored ids. One list of four rows feeds both functions, so the counts can be compared with
 * the rows behind them.
 */
#include "app/MainWindowShellModel.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Builds a row whose update flag follows from the status, so the two cannot disagree. Without a
// latest version the row has no candidate.
AppWithUpdate row(const std::string& name, const std::string& version, std::optional<std::string> latest,
                  AppStatus status) {
    AppWithUpdate result;
    result.installation = test::makeInstallation(version, std::nullopt, "com.example." + name, "/Applications/" + name + ".app");
    result.installation.name = name;
    if (latest) result.updateInfo = test::makeCandidate(*latest);
    result.baseStatus = status;
    result.baseIsUpdateAvailable = status == AppStatus::updateAvailable;
    return result;
}

TEST(MainWindowShellModel, CountsAndListsEachFilter) {
    using MainWindowShellModel::Filter;
    const auto zeta = row("zeta", "1.0", "2.0", AppStatus::updateAvailable);
    const auto alpha = row("Alpha", "3.1", "3.2", AppStatus::updateAvailable);
    const auto current = row("mid", "5.0", std::nullopt, AppStatus::upToDate);
    const auto hidden = row("hidden", "1.0", "1.1", AppStatus::updateAvailable);
    const std::vector<AppWithUpdate> apps = {zeta, alpha, current, hidden};
    // The ignored row has an update as well, so a filter that forgot the set would count one too
    // many.
    const std::set<Uuid> ignored = {hidden.installation.id};

    const auto entries = MainWindowShellModel::sidebar(apps, ignored);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].title, "App Updates");
    // zeta and Alpha make 2 updates, mid is the 1 current app, those three are the visible total,
    // and hidden alone is ignored.
    EXPECT_EQ(entries[0].count, 2);
    EXPECT_EQ(entries[1].count, 1);
    EXPECT_EQ(entries[2].count, 3);
    EXPECT_EQ(entries[3].count, 1);

    const auto updates = MainWindowShellModel::rows(apps, Filter::updates, ignored);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].name, "Alpha");  // sorted without regard to letter case
    EXPECT_EQ(updates[0].detail, "3.1 \u2192 3.2");
    EXPECT_EQ(updates[0].status, "Update available");
    // With no candidate the detail is the installed version alone, without an arrow.
    EXPECT_EQ(MainWindowShellModel::rows(apps, Filter::upToDate, ignored).front().detail, "5.0");
    EXPECT_EQ(MainWindowShellModel::rows(apps, Filter::ignored, ignored).front().name, "hidden");
}

}  // namespace
}  // namespace tandrel
