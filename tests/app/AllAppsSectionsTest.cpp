/*
 * Checks how the all-apps list divides its rows into titled sections for each sort option and
 * section style. Most tests hand rows straight to AllAppsMasterListView::sections and compare a
 * flattened copy of the ids, titles and row names. The broadest test first runs the rows through
 * AppListView::deriveApps, as the sections made from that result must keep its order, and then
 * checks every section against the row comparison. Sections refer to their rows by pointer, so the
 * rows have to outlive them. A short test at the end covers the status titles with their counts.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/list/AllAppsMasterListView.h"
#include "app/list/AppListView.h"
#include "app/ListFakes.h"

namespace tandrel {
namespace {

using test::listRow;
using test::names;
using test::withBrew;
using test::withSlices;
using test::withStatus;
using test::withUpdate;

// A section reduced to comparable values. The defaulted comparison goes member by member, so
// comparing two vectors of these also checks the order of the sections and of the rows inside
// them.
struct Shown {
    std::string id;
    std::string title;
    std::vector<std::string> rows;
    bool operator==(const Shown&) const = default;
};

// The names are copied out before returning, which is why callers may pass a temporary vector even
// though sections point at their rows. A section without a title is recorded with an empty one.
std::vector<Shown> shown(const std::vector<AppWithUpdate>& rows, SortOption option,
                         AllAppsMasterSectionStyle style = AllAppsMasterSectionStyle::standard,
                         const UpdateDates& dates = {}) {
    std::vector<Shown> out;
    for (const auto& section : AllAppsMasterListView::sections(rows, option, dates, style))
        out.push_back({section.id, section.title.value_or(""), names(section.apps)});
    return out;
}

TEST(AllAppsSections, PinnedUpdatesThenTheSortOptionsSections) {
    // The input is out of order on purpose, with two updates among five rows. Name order ignores
    // case: "beta" lands between "Alpha" and "Gamma", where a plain byte comparison would put it
    // last.
    const std::vector<AppWithUpdate> rows = {
        withUpdate(listRow("Zeta")), listRow("beta", "sparkle"), withStatus(listRow("Alpha"), AppStatus::unknown),
        withStatus(listRow("Gamma", "github"), AppStatus::error), withUpdate(listRow("Eta", "sparkle"))};

    EXPECT_EQ(shown(rows, SortOption::name),
              (std::vector<Shown>{{"pinned-update-available", "Updates (2)", {"Eta", "Zeta"}},
                                  {"installed", "Installed (3)", {"Alpha", "beta", "Gamma"}}}));
    // Sorting by status leaves the pinned section as it was and splits the other three rows by
    // status number, lowest first: error is 2, unknown 3, up to date 4. The number becomes part of
    // the section id.
    EXPECT_EQ(shown(rows, SortOption::status),
              (std::vector<Shown>{{"pinned-update-available", "Updates (2)", {"Eta", "Zeta"}},
                                  {"status-2", "Installed Apps \u2014 Error (1)", {"Gamma"}},
                                  {"status-3", "Installed Apps \u2014 Unknown (1)", {"Alpha"}},
                                  {"status-4", "Installed Apps \u2014 Up to Date (1)", {"beta"}}}));
    // Every row pinned: no "installed" section. No row pinned: no pinned section.
    EXPECT_EQ(shown({withUpdate(listRow("A"))}, SortOption::lastUpdated).size(), 1u);
    // With nothing to pin, "installed" is the first section, and an empty list gives no sections
    // rather than an empty one.
    EXPECT_EQ(shown({listRow("A")}, SortOption::name).front().id, "installed");
    EXPECT_TRUE(shown({}, SortOption::name).empty());
}

TEST(AllAppsSections, UnpinnedUpdatesGoToTheUnknownStatus) {
    // withUpdate alone would pin both rows. The extra payload entry on each is what keeps it out
    // of the pinned section and counts it as unknown.
    AppWithUpdate branch = withUpdate(listRow("Branch"));
    branch.updateInfo->actionPayload["versionBranchUnavailable"] = "";
    AppWithUpdate maintenance = withUpdate(listRow("Maintenance"));
    maintenance.updateInfo->actionPayload["tableauMaintenanceUnavailable"] = "true";
    const auto sections = shown({branch, maintenance}, SortOption::status);
    EXPECT_EQ(sections, (std::vector<Shown>{{"status-3", "Installed Apps \u2014 Unknown (2)", {"Branch", "Maintenance"}}}));
}

TEST(AllAppsSections, SourceGroupsByLowerCasedLabel) {
    // Two unknown sources of the same group share one section; its key is the lower-cased label.
    const std::vector<AppWithUpdate> rows = {
        withBrew(listRow("Zed"), HomebrewStatus::notSupported()), listRow("Mid", "sparkle"),
        withBrew(listRow("Able"), HomebrewStatus::adopted("able"))};
    // "Zed" and "Able" carry different Homebrew statuses but share the label "Direct Vendor",
    // hence the single key "group-direct vendor", space included. Inside the group the name
    // decides, which turns the input order around.
    EXPECT_EQ(shown(rows, SortOption::source),
              (std::vector<Shown>{{"group-direct vendor", "Installed Apps \u2014 Direct Vendor (2)", {"Able", "Zed"}},
                                  {"group-sparkle", "Installed Apps \u2014 Sparkle (1)", {"Mid"}}}));
}

TEST(AllAppsSections, ArchitectureSectionsInFixedOrder) {
    // The sections come out as Intel, ARM, Universal, Unknown, which is neither the input order
    // nor alphabetical. "N1" has no slice information and "N2" has slices with both flags false;
    // the two meet in the unknown section.
    const std::vector<AppWithUpdate> rows = {
        withSlices(listRow("U1"), BinarySlices{true, true}), withSlices(listRow("N1"), std::nullopt),
        withSlices(listRow("U2"), BinarySlices{true, true}), withSlices(listRow("A1"), BinarySlices{true, false}),
        withSlices(listRow("I1"), BinarySlices{false, true}), withSlices(listRow("N2"), BinarySlices{})};
    EXPECT_EQ(shown(rows, SortOption::architecture),
              (std::vector<Shown>{{"arch-intel", "Intel (x86_64) (1)", {"I1"}},
                                  {"arch-apple silicon", "ARM (arm64) (1)", {"A1"}},
                                  {"arch-universal", "Universal (2)", {"U1", "U2"}},
                                  {"arch-unknown", "Unknown (2)", {"N1", "N2"}}}));
}

TEST(AllAppsSections, OtherSourceBreakdownOrdersInsideGroupsByOption) {
    const AppWithUpdate adoptA = withBrew(listRow("AdoptA"), HomebrewStatus::eligibleForAdoption("a", "1"));
    const AppWithUpdate adoptB = withBrew(listRow("AdoptB"), HomebrewStatus::eligibleForAdoption("b", "1"));
    const AppWithUpdate custom = listRow("Rule", "custom");
    const AppWithUpdate loose = listRow("Loose");
    // Only "AdoptB" has a date, so by last update it goes ahead of "AdoptA", which the name order
    // would put first. The order of the groups themselves does not follow the option.
    const UpdateDates dates = {{adoptB.installation.id, 50.0}};
    EXPECT_EQ(shown({adoptA, custom, loose, adoptB}, SortOption::lastUpdated,
                    AllAppsMasterSectionStyle::otherSourceBreakdown, dates),
              (std::vector<Shown>{{"other-adoptable-homebrew", "Adoptable via Homebrew (2)", {"AdoptB", "AdoptA"}},
                                  {"other-custom-rule", "Custom Rules (1)", {"Rule"}},
                                  {"other-unclassified", "Unclassified (1)", {"Loose"}}}));
}

TEST(AllAppsSections, IdenticalRowsKeepTheirOrderAndLargeCountsHaveNoSeparator) {
    AppWithUpdate first = listRow("Same", std::nullopt, "com.same");
    // The copy differs from the first in its path alone, so sorting by name finds the two equal.
    // They must then keep their input order, which a sort that is not stable would not promise.
    AppWithUpdate second = first;
    second.installation.installLocation = "/Other/Same.app";
    EXPECT_EQ(AllAppsMasterListView::sections({second, first}, SortOption::name, {},
                                              AllAppsMasterSectionStyle::standard)
                  .front()
                  .apps.front()
                  ->installation.installLocation,
              "/Other/Same.app");

    std::vector<AppWithUpdate> many;
    // One thousand is the smallest count that a locale's number format could write with a
    // thousands separator.
    for (int i = 0; i < 1000; ++i) many.push_back(listRow("App " + std::to_string(i)));
    EXPECT_EQ(shown(many, SortOption::name).front().title, "Installed (1000)");
}

TEST(AllAppsSections, TheDerivedOrderIsTheOrderInsideEverySection) {
    // Sections take the derivation's order as it is: for every option and style each section must
    // come out in its own order (the option's for the pinned, "Installed" and other-source sections,
    // the name's for the source, status and architecture groups), with every row in one section.
    AppWithUpdate branch = withUpdate(listRow("Branch", "github"));
    // Gives the list an update that must not be pinned, so the pinned check below has to go by the
    // row's status and not by the presence of an update.
    branch.updateInfo->actionPayload["versionBranchUnavailable"] = "";
    // The rows are picked to collide: "Notes" and "notes" differ in case and bundle identifier,
    // one name starts with an accented letter, and the sources, statuses and slices are mixed so
    // that the groups hold more than one kind of row.
    const std::vector<AppWithUpdate> rows = {
        withSlices(listRow("zulu", "sparkle"), BinarySlices{false, true}),
        withUpdate(withSlices(listRow("Mike", "homebrew"), BinarySlices{true, false})),
        listRow("Notes", "github", "com.b.notes"),
        withSlices(listRow("notes", "sparkle", "com.a.notes"), BinarySlices{true, true}),
        withStatus(listRow("Echo"), AppStatus::error),
        withUpdate(listRow("alpha", "custom")),
        withBrew(listRow("Kilo"), HomebrewStatus::eligibleForAdoption("kilo", "1")),
        withStatus(listRow("\u00c9clair", "appStore"), AppStatus::incompatible),
        branch,
        withBrew(listRow("Bravo"), HomebrewStatus::notSupported()),
        withUpdate(listRow("Yankee", "sparkle")),
        listRow("Delta", "custom")};
    // The dates are tied to positions in `rows`, so inserting a row above shifts them. Rows 0 and
    // 2 share 30.0, which forces a tie by date, and the rows not listed have no date at all.
    const UpdateDates dates = {{rows[0].installation.id, 30.0}, {rows[2].installation.id, 30.0},
                               {rows[5].installation.id, 10.0}, {rows[6].installation.id, 20.0},
                               {rows[10].installation.id, 40.0}};

    for (SortOption option : kAllSortOptions) {
        for (auto style : {AllAppsMasterSectionStyle::standard, AllAppsMasterSectionStyle::otherSourceBreakdown}) {
            // The dates go in here and not into the sections call below, so an order by last
            // update can only come from this derivation.
            const auto derived = AppListView::deriveApps(rows, AppFilter::all, {}, option, dates, false, {});
            std::size_t count = 0;
            for (const auto& section : AllAppsMasterListView::sections(derived.apps, derived.sortOption, style)) {
                const bool pinned = section.id == AllAppsMasterListView::pinnedSectionId;
                // The check works both ways: the pinned section holds nothing but available
                // updates, and no other section holds one.
                EXPECT_TRUE(std::ranges::all_of(section.apps, [&](const AppWithUpdate* row) {
                    return (row->status() == AppStatus::updateAvailable) == pinned;
                })) << rawValue(option) << " " << section.id;
                // Picks the order a section is held to. With last update as the option,
                // "installed" is checked by date, while a section such as "group-sparkle" is
                // checked by name.
                const bool byOption = pinned || section.id == "installed" || section.id.starts_with("other-");
                const SortOption inner = byOption ? option : SortOption::name;
                // Fails only where a row precedes the one before it, so rows that compare equal
                // may stand side by side in either order.
                EXPECT_TRUE(std::ranges::is_sorted(section.apps, [&](const AppWithUpdate* a, const AppWithUpdate* b) {
                    return AllAppsMasterListView::rowPrecedes(*a, *b, inner, dates);
                })) << rawValue(option) << " " << section.id << ": " << testing::PrintToString(names(section.apps));
                count += section.apps.size();
            }
            // Adds up the sections of one option and style: a row that was dropped or listed twice
            // moves the sum away from the twelve rows put in.
            EXPECT_EQ(count, rows.size()) << rawValue(option);
        }
    }
}

TEST(StatusBadgeTitle, GroupsAndCounts) {
    // The first argument is the status number also seen in ids such as "status-2", the second the
    // count, which is shown even when it is zero. The number 9, beyond the others used here, gets
    // the same title as 4.
    EXPECT_EQ(StatusBadge::title(0, 0), "Update Available (0)");
    EXPECT_EQ(StatusBadge::title(2, 3), "Error (3)");
    EXPECT_EQ(StatusBadge::title(4, 12), "Up to Date (12)");
    EXPECT_EQ(StatusBadge::title(9, 1), "Up to Date (1)");
}

}  // namespace
}  // namespace tandrel
