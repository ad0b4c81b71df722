/*
 * Exercises the app list's view state, its filter and sort names, and their translated titles.
 * Each test that needs storage opens a UserDefaults store in its own temporary directory, and
 * reopening that directory stands for a restart. Only the sort order is written through to the
 * store; the other fields live in AppState and announce changes through didChange.
 */
#include "settings/AppState.h"

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "settings/Localization.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

TEST(AppStateTest, ANewStateStartsEmptyAndOnlyTheSortOrderSurvivesARestart) {
    test::TempDir dir;
    {
        UserDefaults defaults(dir.path(), "d");
        AppState state(defaults);
        EXPECT_EQ(state.filter(), AppFilter::updatesApps);
        EXPECT_FALSE(state.selectedAppId());
        EXPECT_EQ(state.searchText(), "");
        EXPECT_EQ(state.sortOption(), SortOption::name);
        EXPECT_EQ(state.selectedPreferencesTab(), PreferencesTab::preferences);
        EXPECT_FALSE(defaults.hasKey("sortOption"));  // creating it writes nothing

        std::vector<AppState::Field> changes;
        // The handler records fields in the order they are set, which the comparison below relies
        // on.
        auto subscription = state.didChange.subscribe([&](AppState::Field field) { changes.emplace_back(field); });
        state.setSortOption(SortOption::lastUpdated);
        EXPECT_EQ(defaults.stringForKey("sortOption"), "last_updated");  // written at once
        state.setFilter(AppFilter::github);
        state.setSearchText("xcode");
        state.setSelectedAppId(Uuid::random());
        using enum AppState::Field;
        EXPECT_EQ(changes, (std::vector<AppState::Field>{sortOption, filter, searchText, selectedAppId}));
        ASSERT_TRUE(defaults.synchronize());  // the sort order's write runs on the store's writer
        // Reads the directory through a second store, so it sees what was written out and not the
        // first store's memory. One entry means that filter, search text and selection were not
        // saved.
        EXPECT_EQ(UserDefaults(dir.path(), "d").dictionaryRepresentation().size(), 1u);
    }
    UserDefaults defaults(dir.path(), "d");
    AppState restarted(defaults);
    EXPECT_EQ(restarted.sortOption(), SortOption::lastUpdated);
    EXPECT_EQ(restarted.filter(), AppFilter::updatesApps);
    EXPECT_EQ(restarted.searchText(), "");
}

TEST(AppStateTest, StoredSortTextsThatAreNoRawValueStartByName) {
    // Raw values match by exact letters: "last_updated" is valid, "LAST_UPDATED" is not and falls
    // back to name.
    for (const char* stored : {"Name", "LAST_UPDATED", "", "size"}) {
        test::TempDir dir;
        UserDefaults defaults(dir.path(), "d");
        ASSERT_TRUE(defaults.setString("sortOption", stored));
        EXPECT_EQ(AppState(defaults).sortOption(), SortOption::name) << stored;
    }
}

TEST(AppStateTest, FiltersConvertFromRawValuesAndKnowTheirSidebarRows) {
    EXPECT_EQ(appFilterFromRaw("homebrew_outdated_casks"), AppFilter::homebrewOutdatedCasks);
    EXPECT_FALSE(appFilterFromRaw("Homebrew"));
    EXPECT_EQ(kAllAppFilters.size(), 18u);
    EXPECT_EQ(kAllAppFilters.front(), AppFilter::all);
    EXPECT_EQ(kAllAppFilters.back(), AppFilter::libraryCommandLine);
    EXPECT_EQ(title(AppFilter::libraryApps), "Apps");
    EXPECT_EQ(sidebarPlacement(AppFilter::unknown)->rowLabel, "Other");
    EXPECT_EQ(sidebarPlacement(AppFilter::updatesCommandLine)->section, "Updates");
    // This filter has no sidebar row, so callers must handle an empty placement.
    EXPECT_FALSE(sidebarPlacement(AppFilter::all));
    EXPECT_EQ(title(SortOption::lastUpdated), "Last Updated");
    EXPECT_EQ(sortOptionFromRaw("architecture"), SortOption::architecture);
}

TEST(AppStateTest, TitlesFollowTheChosenLanguage) {
    test::TempDir dir;
    dir.write("nl.lproj/Localizable.json", R"({"Recently Updated": "Recent bijgewerkt", "Name": "Naam"})");
    auto dutch = LocalizedStrings::load(dir / "nl.lproj");
    ASSERT_TRUE(dutch);
    // The slot is shared by the whole process, so it has to be cleared below or later tests would
    // see Dutch titles. Titles are looked up on each call, so the switch takes effect at once.
    LanguageBundleSlot::shared().set(std::make_shared<const LocalizedStrings>(*dutch));
    EXPECT_EQ(title(AppFilter::recentlyUpdated), "Recent bijgewerkt");
    EXPECT_EQ(title(SortOption::name), "Naam");
    EXPECT_EQ(title(AppFilter::ignored), "Ignored");  // untranslated text falls back to English
    LanguageBundleSlot::shared().set(nullptr);
    EXPECT_EQ(title(SortOption::name), "Name");
    EXPECT_FALSE(LocalizedStrings::load(dir / "fr.lproj"));
}

}  // namespace
}  // namespace tandrel
