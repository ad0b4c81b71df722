#include "app/main/SidebarModel.h"

#include <gtest/gtest.h>

#include "ListFakes.h"

namespace tandrel {
namespace {

using test::allFilterIds;
using test::listRow;
using test::withUpdate;

struct Sidebar {
    test::ListServices services;
    HomebrewListsState homebrew;
    SidebarModel model{{services.appState, services.engine, *services.preferences, [this] { return homebrew; }}};

    Sidebar() { services.preferences->setSidebarVisibleFilters(allFilterIds()); }
};

TEST(SidebarModel, TableHasThirteenRowsInFourSections) {
    const auto& rows = SidebarModel::rows();
    EXPECT_EQ(rows.front().filter, AppFilter::updatesApps);
    EXPECT_EQ(rows.back().label, "Other");
    int showsCount = 0;
    for (const auto& row : rows) showsCount += row.showsCount ? 1 : 0;
    EXPECT_EQ(showsCount, 12);  // all but "Recently Updated"
}

TEST(SidebarModel, CountsFromAGeneratedList) {
    // Seven rows: two updates (one ignored), an up-to-date row, a Cellar row, an unanswered row, an
    // App Store row and an adoptable row of no known source.
    const AppWithUpdate update = withUpdate(listRow("Update", "sparkle"));
    AppWithUpdate ignored = withUpdate(listRow("Ignored"));
    const AppWithUpdate current = listRow("Current");
    AppWithUpdate cellar = listRow("Cellar");
    cellar.isCellarApp = true;
    AppWithUpdate unanswered = listRow("Unanswered");
    unanswered.updateInfo.reset();
    const AppWithUpdate store = listRow("Store", "appStore");
    const HomebrewStatus adoptable = HomebrewStatus::eligibleForAdoption("adoptable", "1.0");
    const AppWithUpdate adopt = test::withBrew(listRow("Adopt"), adoptable);
    const std::vector<AppWithUpdate> apps = {update, ignored, current, cellar, unanswered, store, adopt};
    HomebrewListsState brew;
    brew.outdatedFormulae = 2;
    brew.outdatedCasks = 1;
    brew.installedFormulae = 4;

    const auto counts = SidebarModel::computeCounts(apps, {ignored.installation.id}, brew);
    EXPECT_EQ(counts.at(AppFilter::updatesApps), 1);
    EXPECT_EQ(counts.at(AppFilter::updatesCommandLine), 3);
    EXPECT_EQ(counts.at(AppFilter::upToDate), 4);  // current, cellar, store, adopt (unanswered has no information)
    EXPECT_EQ(counts.at(AppFilter::ignored), 1);
    EXPECT_EQ(counts.at(AppFilter::libraryApps), 5);  // all kept but the Cellar row
    EXPECT_EQ(counts.at(AppFilter::libraryCommandLine), 4);
    EXPECT_EQ(counts.at(AppFilter::homebrewAdoptable), 1);
    EXPECT_FALSE(counts.contains(AppFilter::recentlyUpdated));
    EXPECT_FALSE(counts.contains(AppFilter::all));

    // Nothing at all: every counted row shows 0 and "Homebrew Adoptable" is hidden.
    Sidebar s;
    EXPECT_TRUE(s.model.counts().empty());  // before the first appearance
    EXPECT_FALSE(s.model.isVisible(AppFilter::homebrewAdoptable));
    s.model.appear();
    EXPECT_EQ(s.model.count(AppFilter::updatesApps), 0);
    EXPECT_EQ(s.model.count(AppFilter::appStore), 0);
    EXPECT_EQ(s.model.count(AppFilter::recentlyUpdated), std::nullopt);
    EXPECT_FALSE(s.model.isVisible(AppFilter::homebrewAdoptable));
    EXPECT_TRUE(s.model.isVisible(AppFilter::homebrew));
}

TEST(SidebarModel, VisibilityAndSelectionRepair) {
    Sidebar s;
    auto& state = s.services.appState;
    auto& preferences = *s.services.preferences;
    s.model.appear();

    // Hiding a row that is not selected changes nothing; hiding the selected one moves to the first
    // visible row.
    state.setFilter(AppFilter::ignored);
    auto visible = allFilterIds();
    visible.erase("up_to_date");
    preferences.setSidebarVisibleFilters(visible);
    EXPECT_EQ(state.filter(), AppFilter::ignored);
    visible.erase("ignored");
    visible.erase("updates_apps");
    preferences.setSidebarVisibleFilters(visible);
    EXPECT_EQ(state.filter(), AppFilter::updatesCommandLine);

    // The Homebrew switch hides its rows (not the Command Line rows) and moves the selection.
    state.setFilter(AppFilter::homebrew);
    preferences.setEnableHomebrew(false);
    EXPECT_FALSE(s.model.isVisible(AppFilter::homebrew));
    EXPECT_TRUE(s.model.isVisible(AppFilter::libraryCommandLine));
    EXPECT_EQ(state.filter(), AppFilter::updatesCommandLine);
    preferences.setEnableHomebrew(true);

    // The adoptable count falling to 0 hides the row and moves the selection in the same recount.
    const HomebrewStatus adoptable = HomebrewStatus::eligibleForAdoption("adoptable", "1.0");
    s.services.engine.setRows({test::withBrew(listRow("Adopt"), adoptable)});
    EXPECT_TRUE(s.model.isVisible(AppFilter::homebrewAdoptable));
    state.setFilter(AppFilter::homebrewAdoptable);
    s.services.engine.setRows({});
    EXPECT_EQ(state.filter(), AppFilter::updatesCommandLine);

    // A filter without a row is left alone; with every row hidden nothing moves.
    state.setFilter(AppFilter::homebrewPackages);
    s.model.ensureSelectionVisible();
    EXPECT_EQ(state.filter(), AppFilter::homebrewPackages);
    state.setFilter(AppFilter::libraryApps);
    preferences.setSidebarVisibleFilters({});
    EXPECT_EQ(state.filter(), AppFilter::libraryApps);
    for (auto section : SidebarModel::sections) EXPECT_FALSE(s.model.isSectionVisible(section)) << section;

    s.model.openOwnReleaseNotes();
    EXPECT_TRUE(state.showReleaseNotes());
}

TEST(SidebarModel, HomebrewNumbersTriggerARecount) {
    Sidebar s;
    s.model.appear();
    int changes = 0;
    auto subscription = s.model.changed.subscribe([&] { ++changes; });
    s.homebrew.formulaeLoading = true;  // not a count input
    s.model.homebrewChanged();
    EXPECT_EQ(changes, 0);
    s.homebrew.outdatedCasks = 3;
    s.model.homebrewChanged();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(s.model.count(AppFilter::updatesCommandLine), 3);
}

}  // namespace
}  // namespace tandrel
