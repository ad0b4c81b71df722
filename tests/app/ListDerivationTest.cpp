#include <algorithm>
#include <gtest/gtest.h>

#include "app/list/AppListView.h"
#include "base/Text.h"
#include "model/OtherSourceGroup.h"
#include "app/ListFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::listRow;
using test::names;
using test::withSlices;
using test::withStatus;
using test::withUpdate;

std::vector<std::string> derive(const std::vector<AppWithUpdate>& rows, AppFilter filter, std::string_view search = {},
                                SortOption sort = SortOption::name, const UpdateDates& dates = {},
                                bool hideSelfManaged = false, const std::set<Uuid>& ignored = {}) {
    return names(AppListView::deriveApps(rows, filter, search, sort, dates, hideSelfManaged, ignored).apps);
}

TEST(ListDerivationSearch, TokensCaseAndAccents) {
    const std::string nfd = "Cafe\u0301";  // "Café" decomposed
    const std::vector<AppWithUpdate> rows = {listRow("Bar Foo Studio"), listRow("Foobar"), listRow("Caf\u00e9"),
                                             listRow(nfd), listRow("Zed")};
    struct Case {
        std::string search;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"foo bar", {"Bar Foo Studio", "Foobar"}},  // tokens in any order; one word may satisfy both
        {"FOO", {"Bar Foo Studio", "Foobar"}},
        {"cafe", {}},                               // no accent folding, composed or decomposed
        {"caf\u00e9", {"Caf\u00e9", nfd}},          // canonically equivalent spellings match
        {" ", {"Bar Foo Studio", "Caf\u00e9", nfd, "Foobar", "Zed"}},
        {" \t\n ", {"Bar Foo Studio", "Caf\u00e9", nfd, "Foobar", "Zed"}},
        {"  zed  ", {"Zed"}},
    };
    for (const Case& c : cases) {
        auto got = derive(rows, AppFilter::all, c.search);
        auto expected = c.expected;
        // Café in both spellings compares equal by name; their relative order is the bundle's.
        std::ranges::sort(got);
        std::ranges::sort(expected);
        EXPECT_EQ(got, expected) << "search: \"" << c.search << "\"";
    }
}

TEST(ListDerivationFilters, HideSelfManagedIgnoredAndUpdates) {
    const AppWithUpdate unknown = listRow("Loose");  // no provider
    const AppWithUpdate fallback = listRow("Fallback", "unknownFallback");
    const AppWithUpdate sparkle = listRow("Sparkly", "sparkle");
    AppWithUpdate ignoredUpdate = withUpdate(listRow("Ignored", "sparkle"));
    AppWithUpdate cellar = withUpdate(listRow("Cellar", "homebrew"));
    cellar.isCellarApp = true;
    AppWithUpdate noInfo = listRow("NoInfo", "sparkle");
    noInfo.updateInfo.reset();
    const std::vector<AppWithUpdate> rows = {unknown, fallback, sparkle, ignoredUpdate, cellar, noInfo};
    const std::set<Uuid> ignored = {ignoredUpdate.installation.id, unknown.installation.id};

    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::name, {}, false, ignored),
              (std::vector<std::string>{"Cellar", "Fallback", "NoInfo", "Sparkly"}));
    // Hiding self-managed rows drops rows without a known provider under every filter.
    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::name, {}, true, ignored),
              (std::vector<std::string>{"Cellar", "NoInfo", "Sparkly"}));
    EXPECT_EQ(derive(rows, AppFilter::ignored, {}, SortOption::name, {}, true, ignored),
              (std::vector<std::string>{"Ignored"}));
    EXPECT_EQ(derive(rows, AppFilter::ignored, {}, SortOption::name, {}, false, ignored),
              (std::vector<std::string>{"Ignored", "Loose"}));
    // An ignored row with an update is not under the updates.
    EXPECT_EQ(derive(rows, AppFilter::updatesApps, {}, SortOption::name, {}, false, ignored),
              (std::vector<std::string>{}));
    EXPECT_EQ(derive(rows, AppFilter::updatesCommandLine, {}, SortOption::name, {}, false, ignored),
              (std::vector<std::string>{"Cellar"}));
    EXPECT_EQ(derive(rows, AppFilter::upToDate, {}, SortOption::name, {}, false, ignored),
              (std::vector<std::string>{"Fallback", "Sparkly"}));  // NoInfo has no update information
    EXPECT_EQ(derive(rows, AppFilter::libraryApps, {}, SortOption::name, {}, false, {}),
              (std::vector<std::string>{"Ignored", "Fallback", "Loose", "NoInfo", "Sparkly"}));
    for (AppFilter empty : {AppFilter::recentlyUpdated, AppFilter::homebrewOutdatedCasks,
                            AppFilter::homebrewOutdatedFormulae, AppFilter::homebrewPackages})
        EXPECT_TRUE(derive(rows, empty).empty()) << rawValue(empty);
    EXPECT_EQ(derive(rows, AppFilter::sparkle), (std::vector<std::string>{"Ignored", "NoInfo", "Sparkly"}));
}

TEST(ListDerivationOrder, EachSortOptionWithUpdatesFirst) {
    const AppWithUpdate update = withUpdate(listRow("Zulu", "sparkle"));
    const AppWithUpdate incompatible = withStatus(listRow("Echo", "github"), AppStatus::incompatible);
    const AppWithUpdate error = withStatus(listRow("Delta", "appStore"), AppStatus::error);
    const AppWithUpdate unknown = withStatus(listRow("Charlie"), AppStatus::unknown);
    const AppWithUpdate upToDate = listRow("alpha", "homebrew");
    const AppWithUpdate upToDate2 = listRow("Bravo", "sparkle");
    const std::vector<AppWithUpdate> rows = {upToDate2, unknown, upToDate, error, incompatible, update};

    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::name),
              (std::vector<std::string>{"Zulu", "alpha", "Bravo", "Charlie", "Delta", "Echo"}));
    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::status),
              (std::vector<std::string>{"Zulu", "Echo", "Delta", "Charlie", "alpha", "Bravo"}));
    // Labels: App Store, GitHub, Homebrew, Sparkle, and Unclassified for the unknown source.
    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::source),
              (std::vector<std::string>{"Zulu", "Delta", "Echo", "alpha", "Bravo", "Charlie"}));

    const UpdateDates dates = {{upToDate2.installation.id, 100.0}, {error.installation.id, 300.0},
                               {incompatible.installation.id, 300.0}};
    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::lastUpdated, dates),
              (std::vector<std::string>{"Zulu", "Delta", "Echo", "Bravo", "alpha", "Charlie"}));

    const std::vector<AppWithUpdate> arch = {
        withSlices(listRow("Universal"), BinarySlices{true, true}), withSlices(listRow("None"), BinarySlices{}),
        withSlices(listRow("Arm"), BinarySlices{true, false}), withSlices(listRow("Intel"), BinarySlices{false, true}),
        withSlices(listRow("NoIdentity"), std::nullopt),
        withUpdate(withSlices(listRow("UpdUniversal"), BinarySlices{true, true})),
        withUpdate(withSlices(listRow("UpdIntel"), BinarySlices{false, true}))};
    EXPECT_EQ(derive(arch, AppFilter::all, {}, SortOption::architecture),
              (std::vector<std::string>{"UpdIntel", "UpdUniversal", "Intel", "Arm", "Universal", "NoIdentity",
                                        "None"}));
}

TEST(ListDerivationOrder, NamesCollateByLanguageNotByBytes) {
    // Byte order would put "Zeta" first and "\u00c9clair" last.
    const std::vector<AppWithUpdate> rows = {listRow("\u00c9clair"), listRow("Zeta"), listRow("eagle"),
                                             listRow("apple")};
    EXPECT_EQ(derive(rows, AppFilter::all),
              (std::vector<std::string>{"apple", "eagle", "\u00c9clair", "Zeta"}));
}

TEST(ListDerivationOrder, SameNameFallsBackToBundleIdentifier) {
    const AppWithUpdate b = listRow("Notes", std::nullopt, "com.b.notes");
    const AppWithUpdate a = listRow("NOTES", std::nullopt, "com.a.notes");
    EXPECT_EQ(derive({b, a}, AppFilter::all), (std::vector<std::string>{"NOTES", "Notes"}));
    EXPECT_TRUE(AppListView::appPrecedes(a, b, SortOption::name, {}));
    EXPECT_FALSE(AppListView::appPrecedes(b, a, SortOption::name, {}));
    EXPECT_FALSE(AppListView::appPrecedes(a, a, SortOption::name, {}));
}

TEST(ListDerivationLookup, HoldsEveryRowOnceEvenWithRepeatedIds) {
    AppWithUpdate first = listRow("One");
    AppWithUpdate again = first;
    again.installation.name = "One again";
    const auto derived = AppListView::deriveApps({first, again, listRow("Two")}, AppFilter::all, {}, SortOption::name,
                                                 {}, false, {});
    EXPECT_EQ(derived.apps.size(), 3u);
    EXPECT_EQ(derived.lookup.size(), 2u);
    ASSERT_NE(derived.find(first.installation.id), nullptr);
    EXPECT_EQ(derived.find(Uuid::random()), nullptr);
}

TEST(SplitOnWhitespace, Pieces) {
    EXPECT_EQ(splitOnWhitespace("  a\tb  c "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(splitOnWhitespace("").empty());
    EXPECT_TRUE(splitOnWhitespace(" \n ").empty());
    EXPECT_EQ(splitOnWhitespace("x\u00a0y\u2029z"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ListDerivationPure, IdentitySelectionContentAndHistory) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    // The sort option always counts; the ids only without search text.
    EXPECT_NE(AppListView::listIdentity(SortOption::name, {a, b}, false),
              AppListView::listIdentity(SortOption::name, {b, a}, false));
    EXPECT_EQ(AppListView::listIdentity(SortOption::name, {a, b}, true),
              AppListView::listIdentity(SortOption::name, {b}, true));
    EXPECT_NE(AppListView::listIdentity(SortOption::name, {}, true),
              AppListView::listIdentity(SortOption::source, {}, true));

    EXPECT_EQ(AppListView::repairedSelection(b, {a, b}), b);
    EXPECT_EQ(AppListView::repairedSelection(Uuid::random(), {a, b}), a);
    EXPECT_EQ(AppListView::repairedSelection(std::nullopt, {b}), b);
    EXPECT_EQ(AppListView::repairedSelection(a, {}), std::nullopt);

    using C = AppListView::Content;
    EXPECT_EQ(AppListView::content(false, false, AppFilter::all, false, false, false), C::scanning);
    EXPECT_EQ(AppListView::content(false, true, AppFilter::all, true, false, false), C::columns);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::libraryCommandLine, false, false, false), C::homebrewPackages);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::all, false, false, false), C::emptyContent);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::all, false, AppListView::hasSearchText(" \n"), false),
              C::emptyContent);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::all, false, false, true), C::columns);

    using E = AppListView::EmptyContent;
    EXPECT_EQ(AppListView::emptyContent(false, AppFilter::updatesApps, true), E::emptyState);
    EXPECT_EQ(AppListView::emptyContent(true, AppFilter::updatesApps, true), E::updatesRefreshing);
    EXPECT_EQ(AppListView::emptyContent(true, AppFilter::updatesCommandLine, false), E::allCaughtUp);
    EXPECT_EQ(AppListView::emptyContent(true, AppFilter::github, true), E::emptyCategory);
    // Rows whose check failed are not caught up.
    EXPECT_EQ(AppListView::emptyContent(true, AppFilter::updatesApps, false, 2), E::checksFailed);
    EXPECT_EQ(AppListView::emptyContent(true, AppFilter::updatesApps, true, 2), E::updatesRefreshing);
    EXPECT_EQ(AppListView::emptyContent(true, AppFilter::updatesApps, false, 0), E::allCaughtUp);

    UpdateHistoryEntry older, newer, other;
    older.appId = newer.appId = a;
    other.appId = b;
    older.updateDate = 10;
    newer.updateDate = 20;
    other.updateDate = 5;
    const auto dates = AppListView::latestUpdateDates({newer, older, other});
    EXPECT_EQ(dates.at(a), 20);
    EXPECT_EQ(dates.at(b), 5);
}

}  // namespace
}  // namespace tandrel
