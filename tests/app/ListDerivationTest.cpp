/*
 * Checks how AppListView turns application rows into what the list shows: which rows a search and
 * a filter keep, how each sort option orders them and how ties are settled. Rows come from the
 * builders in ListFakes.h, go through deriveApps, and are compared by name, file name or
 * installation id, whichever tells them apart in that test. Two tests look at state that outlives
 * one derivation: name keys kept between calls, and a sorted order handed to a later call. The
 * last tests call splitOnWhitespace and other functions of AppListView directly.
 */
#include <algorithm>
#include <cstdio>
#include <thread>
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
using test::withBrew;
using test::withStatus;
using test::withUpdate;

// Left out, the arguments mean no search, name order, no dates, nothing hidden and nothing
// ignored. The derivation lists pointers to rows; names copies the strings out of them, so the
// result does not depend on the rows living on.
std::vector<std::string> derive(const std::vector<AppWithUpdate>& rows, AppFilter filter, std::string_view search = {},
                                SortOption sort = SortOption::name, const UpdateDates& dates = {},
                                bool hideSelfManaged = false, const std::set<Uuid>& ignored = {}) {
    return names(AppListView::deriveApps(rows, filter, search, sort, dates, hideSelfManaged, ignored).apps);
}

TEST(ListDerivationSearch, TokensCaseAndAccents) {
    // The bytes of this spelling begin with plain "Cafe", so a byte-wise substring search for
    // "cafe" would find it. The "cafe" case below expects no match, which means the accent has to
    // count as part of the letter.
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
    // baseStatus stays upToDate from listRow, so this row tells a filter that goes by status alone
    // from one that also needs update information.
    noInfo.updateInfo.reset();
    const std::vector<AppWithUpdate> rows = {unknown, fallback, sparkle, ignoredUpdate, cellar, noInfo};
    // One ignored row has a provider and the other has none, so the ignored filter shows both with
    // hiding off and just the first with hiding on.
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
    // With nothing ignored, Ignored comes back and leads because it has an update, ahead of
    // Fallback, which precedes it by name. Cellar, the row with isCellarApp set, is left out here
    // and listed under updatesCommandLine above.
    EXPECT_EQ(derive(rows, AppFilter::libraryApps, {}, SortOption::name, {}, false, {}),
              (std::vector<std::string>{"Ignored", "Fallback", "Loose", "NoInfo", "Sparkly"}));
    for (AppFilter empty : {AppFilter::recentlyUpdated, AppFilter::homebrewOutdatedCasks,
                            AppFilter::homebrewOutdatedFormulae, AppFilter::homebrewPackages})
        EXPECT_TRUE(derive(rows, empty).empty()) << rawValue(empty);
    EXPECT_EQ(derive(rows, AppFilter::sparkle), (std::vector<std::string>{"Ignored", "NoInfo", "Sparkly"}));
}

TEST(ListDerivationOrder, EachSortOptionWithUpdatesFirst) {
    // Zulu would be last by name, so its first place under name, status, source and date shows
    // that rows with an update go ahead before the sort option is applied.
    const AppWithUpdate update = withUpdate(listRow("Zulu", "sparkle"));
    const AppWithUpdate incompatible = withStatus(listRow("Echo", "github"), AppStatus::incompatible);
    const AppWithUpdate error = withStatus(listRow("Delta", "appStore"), AppStatus::error);
    const AppWithUpdate unknown = withStatus(listRow("Charlie"), AppStatus::unknown);
    const AppWithUpdate upToDate = listRow("alpha", "homebrew");
    const AppWithUpdate upToDate2 = listRow("Bravo", "sparkle");
    const std::vector<AppWithUpdate> rows = {upToDate2, unknown, upToDate, error, incompatible, update};

    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::name),
              (std::vector<std::string>{"Zulu", "alpha", "Bravo", "Charlie", "Delta", "Echo"}));
    // The ranks run update, incompatible, error, unknown, up to date. alpha and Bravo share the
    // last rank and fall back to the name, where case does not put Bravo first as byte order
    // would.
    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::status),
              (std::vector<std::string>{"Zulu", "Echo", "Delta", "Charlie", "alpha", "Bravo"}));
    // Labels: App Store, GitHub, Homebrew, Sparkle, and Unclassified for the unknown source.
    EXPECT_EQ(derive(rows, AppFilter::all, {}, SortOption::source),
              (std::vector<std::string>{"Zulu", "Delta", "Echo", "alpha", "Bravo", "Charlie"}));

    // Delta and Echo share 300 and go by name, Bravo follows with 100, and alpha and Charlie have
    // no date and come last. Zulu has no date either, yet stays first for its update.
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
    // Within the updates and within the rest the order is Intel only, Arm only, universal, then no
    // known architecture. A missing identity and empty slices rank the same, so NoIdentity
    // precedes None by name alone, i coming before n.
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

// Name keys are kept between derivations, whatever thread runs them: a renamed row sorts by its new
// name, and a list larger than the kept keys sorts in full on another thread.
TEST(ListDerivationOrder, KeptNameKeysFollowRenamesThreadsAndLargeLists) {
    std::vector<AppWithUpdate> rows = {listRow("Beta"), listRow("Alpha"), listRow("Gamma")};
    EXPECT_EQ(derive(rows, AppFilter::all), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    // Only the name changes; the id, bundle identifier and location stay as they were. A kept key
    // found by one of those, without a look at the current name, would still sort the row first,
    // giving Zulu, Beta, Gamma.
    rows[1].installation.name = "Zulu";
    EXPECT_EQ(derive(rows, AppFilter::all), (std::vector<std::string>{"Beta", "Gamma", "Zulu"}));

    std::vector<AppWithUpdate> many;
    std::vector<std::string> expected;
    // Rows go in exactly backwards. The five-digit padding makes text order equal number order:
    // App 00009 comes before App 00010, where App 9 would come after App 10.
    for (int i = 24999; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "App %05d", i);
        many.push_back(listRow(name));
    }
    for (int i = 0; i < 25000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "App %05d", i);
        expected.emplace_back(name);
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> sorted;
        // join returns before sorted is read, so the two threads do not touch it at once. The
        // second round runs on a new thread, after the first one has ended.
        std::thread([&] { sorted = derive(many, AppFilter::all); }).join();
        EXPECT_EQ(sorted, expected) << "round " << round;
    }
    EXPECT_EQ(derive(rows, AppFilter::all), (std::vector<std::string>{"Beta", "Gamma", "Zulu"}));
}

TEST(ListDerivationOrder, SameNameFallsBackToBundleIdentifier) {
    const AppWithUpdate b = listRow("Notes", std::nullopt, "com.b.notes");
    const AppWithUpdate a = listRow("NOTES", std::nullopt, "com.a.notes");
    EXPECT_EQ(derive({b, a}, AppFilter::all), (std::vector<std::string>{"NOTES", "Notes"}));
    EXPECT_TRUE(AppListView::appPrecedes(a, b, SortOption::name, {}));
    EXPECT_FALSE(AppListView::appPrecedes(b, a, SortOption::name, {}));
    // A row must not precede itself: the standard sorts need a strict order, and a comparison that
    // is true for equal rows makes their behaviour undefined.
    EXPECT_FALSE(AppListView::appPrecedes(a, a, SortOption::name, {}));
}

// Every sort key and every tie: equal ranks, labels and dates fall to the name, names equal but for
// case to the bundle identifier, rows equal in everything keep the order they came in. Each row is
// named by its place's file name (two rows share a name and bundle).
TEST(ListDerivationOrder, TiesUnderEverySortOption) {
    // Sets the location alone, after withSlices has copied the earlier path into the identity. The
    // stem of the new path, such as notes-b, is what the test reads back.
    const auto at = [](AppWithUpdate row, const std::string& tag) {
        row.installation.installLocation = "/Applications/" + tag + ".app";
        return row;
    };
    AppWithUpdate branch = withUpdate(listRow("Branch", "github"));
    // With this key in the payload the row no longer counts as an update, although withUpdate
    // marked it as one: it comes after alpha and zulu under every option, and under status it sits
    // behind the errors.
    branch.updateInfo->actionPayload["versionBranchUnavailable"] = "";
    const AppWithUpdate same = withSlices(listRow("Same", std::nullopt, "com.same"), std::nullopt);
    // The two rows made from same differ in their location only, and each case lists them in the
    // order they have here, same-2 before same-1, so the location takes no part in the comparison.
    const std::vector<AppWithUpdate> rows = {
        at(same, "same-2"),
        at(withSlices(listRow("Notes", "sparkle", "com.b.notes"), BinarySlices{true, true}), "notes-b"),
        at(withUpdate(withSlices(listRow("Zulu", "github"), BinarySlices{false, true})), "zulu"),
        at(withSlices(listRow("notes", "sparkle", "com.a.notes"), BinarySlices{true, true}), "notes-a"),
        at(withStatus(withSlices(listRow("Echo", "appStore"), BinarySlices{false, true}), AppStatus::error), "echo"),
        at(withUpdate(withSlices(listRow("alpha", "custom"), BinarySlices{true, false})), "alpha"),
        at(withBrew(withSlices(listRow("Kilo"), BinarySlices{false, true}), HomebrewStatus::eligibleForAdoption("kilo", "1")),
           "kilo"),
        at(withStatus(withSlices(listRow("\u00c9clair", "appStore"), BinarySlices{true, false}), AppStatus::incompatible),
           "eclair"),
        at(withSlices(listRow("Sparkly", "sparkle"), BinarySlices{false, true}), "sparkly"),
        at(withSlices(branch, BinarySlices{true, true}), "branch"),
        at(same, "same-1"),
        at(withSlices(listRow("Custom", "custom"), BinarySlices{}), "custom"),
        at(withStatus(withSlices(listRow("Delta", "appStore"), BinarySlices{false, true}), AppStatus::error), "delta"),
    };
    // By index, notes-b, notes-a, echo and eclair share 10, kilo and sparkly share 7, and zulu has
    // 5, which is enough to pass alpha, the other update, which has no date.
    const UpdateDates dates = {{rows[1].installation.id, 10.0}, {rows[3].installation.id, 10.0},
                               {rows[2].installation.id, 5.0},  {rows[4].installation.id, 10.0},
                               {rows[7].installation.id, 10.0}, {rows[6].installation.id, 7.0},
                               {rows[8].installation.id, 7.0}};
    struct Case {
        SortOption option;
        std::vector<std::string> expected;
    };
    // Read each list as updates first, then the option's groups, then names within a group. Under
    // architecture zulu (Intel) leads alpha (Arm); then come delta, echo, kilo and sparkly for
    // Intel, eclair for Arm, and branch and both notes for universal.
    const Case cases[] = {
        {SortOption::name,
         {"alpha", "zulu", "branch", "custom", "delta", "echo", "eclair", "kilo", "notes-a", "notes-b", "same-2",
          "same-1", "sparkly"}},
        // Unknown: the unavailable branch; up to date after it.
        {SortOption::status,
         {"alpha", "zulu", "eclair", "delta", "echo", "branch", "custom", "kilo", "notes-a", "notes-b", "same-2",
          "same-1", "sparkly"}},
        // Adoptable via Homebrew, App Store, Custom, GitHub, Sparkle, Unclassified.
        {SortOption::source,
         {"alpha", "zulu", "kilo", "delta", "echo", "eclair", "custom", "branch", "notes-a", "notes-b", "sparkly",
          "same-2", "same-1"}},
        // Newest first, rows without an update date last.
        {SortOption::lastUpdated,
         {"zulu", "alpha", "echo", "eclair", "notes-a", "notes-b", "kilo", "sparkly", "branch", "custom", "delta",
          "same-2", "same-1"}},
        {SortOption::architecture,
         {"zulu", "alpha", "delta", "echo", "kilo", "sparkly", "eclair", "branch", "notes-a", "notes-b", "custom",
          "same-2", "same-1"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const AppWithUpdate* row : AppListView::deriveApps(rows, AppFilter::all, {}, c.option, dates, false, {}).apps)
            got.push_back(row->installation.installLocation.stem().string());
        EXPECT_EQ(got, c.expected) << rawValue(c.option);
    }
}

// A derivation keeps its rows from an order worked out before over the same list (a search
// keystroke, a filter, an order chosen again) and lists what sorting them would list.
TEST(ListDerivationOrder, AKeptOrderListsWhatASortWould) {
    std::vector<AppWithUpdate> rows;
    // The remainders make the properties overlap in different patterns. Names repeat, for example
    // rows 1 and 35 are both App 1, with bundle endings 1 and 3, and every fifth row has an
    // update, eight in all.
    for (int i = 0; i < 40; ++i) {
        // Equal names and bundles among them: the ties fall back to the list's order.
        AppWithUpdate row = listRow((i % 3 ? "App " : "Tool ") + std::to_string(i % 17), i % 2 ? "sparkle" : "github",
                                    "com.example." + std::to_string(i % 4));
        // The ids helper and the dates go by id, so each row gets its own, and gets it before
        // withUpdate copies it into the candidate.
        row.installation.id = Uuid::random();
        rows.push_back(i % 5 == 0 ? withUpdate(std::move(row)) : std::move(row));
    }
    UpdateDates dates;
    for (int i = 0; i < 40; i += 3) dates[rows[std::size_t(i)].installation.id] = double(i % 7);
    // By installation: equal names must keep their order too.
    const auto ids = [](const std::vector<const AppWithUpdate*>& listed) {
        std::vector<std::string> out;
        for (const AppWithUpdate* row : listed) out.push_back(row->installation.id.text());
        return out;
    };
    const auto apps = std::make_shared<const std::vector<AppWithUpdate>>(rows);
    const auto inputs = [&](AppFilter filter, std::string search, SortOption option, const UpdateDates& on) {
        return AppListView::Inputs{apps, filter, std::move(search), option, on, false, {}};
    };
    for (const SortOption option : {SortOption::name, SortOption::status, SortOption::source, SortOption::lastUpdated,
                                    SortOption::architecture}) {
        const AppListView::DerivedApps whole = AppListView::deriveApps(inputs(AppFilter::all, "", option, dates));
        ASSERT_NE(whole.sorted, nullptr) << rawValue(option);
        for (const auto& [filter, search] : std::vector<std::pair<AppFilter, std::string>>{
                 {AppFilter::all, "app"}, {AppFilter::all, "1"}, {AppFilter::updatesApps, ""}, {AppFilter::all, ""}}) {
            AppListView::Inputs again = inputs(filter, search, option, dates);
            // kept starts from the order of the full list and has to pick its rows out of that,
            // while sorted gets no order and must work one out. The same ids in the same sequence
            // mean the shortcut changes nothing that is listed.
            again.sortedRows = {whole.sorted};
            const auto kept = AppListView::deriveApps(again);
            const auto sorted = AppListView::deriveApps(inputs(filter, search, option, dates));
            EXPECT_EQ(ids(kept.apps), ids(sorted.apps)) << rawValue(option) << " \"" << search << "\"";
            EXPECT_EQ(kept.sorted, whole.sorted);
            // Each row's status goes along with it, whichever way the rows came.
            for (const auto* derived : {&kept, &sorted, &whole}) {
                ASSERT_EQ(derived->statuses.size(), derived->apps.size());
                for (std::size_t i = 0; i < derived->apps.size(); ++i) {
                    EXPECT_EQ(derived->statuses[i], derived->apps[i]->status());
                    EXPECT_EQ(derived->find(derived->apps[i]->installation.id), derived->apps[i]);
                }
            }
        }
    }

    // An order is taken only for its own list, option and (newest first) dates: a false one under
    // any other key changes nothing.
    const auto forged = [&](std::shared_ptr<const std::vector<AppWithUpdate>> source, SortOption option,
                            const UpdateDates& on) {
        // The key claims the given list, option and dates, but the rows are just the list
        // backwards, so a derivation that takes this order shows it in its result. source keeps
        // alive the rows that the pointers refer to.
        auto order = std::make_shared<AppListView::SortedRows>();
        order->source = source;
        order->sortOption = option;
        if (option == SortOption::lastUpdated) order->updateDates = on;
        for (const AppWithUpdate& row : *source) order->rows.push_back(&row);
        std::ranges::reverse(order->rows);
        return std::shared_ptr<const AppListView::SortedRows>(std::move(order));
    };
    // Equal rows at other addresses: a check by contents would accept an order made for this list,
    // and its pointers would lead into the copy.
    const auto copy = std::make_shared<const std::vector<AppWithUpdate>>(rows);
    UpdateDates later = dates;
    // Row 1 had no date and has no update, so 99 takes it to the top of the rows below the
    // updates. An order worked out with the old dates would put it elsewhere.
    later[rows[1].installation.id] = 99;
    const std::vector<std::string> byName = ids(AppListView::deriveApps(inputs(AppFilter::all, "", SortOption::name, dates)).apps);
    const std::vector<std::string> newest =
        ids(AppListView::deriveApps(inputs(AppFilter::all, "", SortOption::lastUpdated, later)).apps);
    struct Case {
        std::shared_ptr<const AppListView::SortedRows> order;
        SortOption option;
        const std::vector<std::string>* expected;
    };
    const Case cases[] = {
        {forged(copy, SortOption::name, {}), SortOption::name, &byName},                    // another list
        {forged(apps, SortOption::status, {}), SortOption::name, &byName},                  // another option
        {forged(apps, SortOption::lastUpdated, dates), SortOption::lastUpdated, &newest},   // other dates
    };
    for (const Case& c : cases) {
        AppListView::Inputs again = inputs(AppFilter::all, "", c.option, c.option == SortOption::lastUpdated ? later : dates);
        again.sortedRows = {c.order};
        EXPECT_EQ(ids(AppListView::deriveApps(again).apps), *c.expected) << rawValue(c.option);
    }
    // Under its own key the order is the one taken (so the cases above would show a false take).
    AppListView::Inputs same = inputs(AppFilter::all, "", SortOption::name, dates);
    same.sortedRows = {forged(apps, SortOption::name, {})};
    // A matching order is used as it stands, without a look at whether it is really sorted, so
    // whoever fills sortedRows must pass on one that a derivation produced for that key.
    EXPECT_NE(ids(AppListView::deriveApps(same).apps), byName);
}

TEST(ListDerivationLookup, HoldsEveryRowOnceEvenWithRepeatedIds) {
    AppWithUpdate first = listRow("One");
    // The copy keeps the id, so three rows carry two ids: both copies are listed, and the lookup
    // holds one entry for them. Which of the two find returns is left open here.
    AppWithUpdate again = first;
    again.installation.name = "One again";
    const auto derived = AppListView::deriveApps({first, again, listRow("Two")}, AppFilter::all, {}, SortOption::name,
                                                 {}, false, {});
    EXPECT_EQ(derived.apps.size(), 3u);
    EXPECT_EQ(derived.lookup->size(), 2u);
    ASSERT_NE(derived.find(first.installation.id), nullptr);
    EXPECT_EQ(derived.find(Uuid::random()), nullptr);
}

TEST(SplitOnWhitespace, Pieces) {
    EXPECT_EQ(splitOnWhitespace("  a\tb  c "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(splitOnWhitespace("").empty());
    EXPECT_TRUE(splitOnWhitespace(" \n ").empty());
    // The no-break space and the paragraph separator take several bytes in UTF-8, so splitting has
    // to go by code points; a byte-by-byte test for ASCII spaces would leave one piece.
    EXPECT_EQ(splitOnWhitespace("x\u00a0y\u2029z"), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ListDerivationPure, IdentitySelectionContentAndHistory) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    // The sort option always counts; the ids only without search text.
    EXPECT_NE(AppListView::listIdentity(SortOption::name, {a, b}, false),
              AppListView::listIdentity(SortOption::name, {b, a}, false));
    // With search text the ids drop out, so {a, b} and {b} give one identity, and it does not
    // change as typing adds and removes rows.
    EXPECT_EQ(AppListView::listIdentity(SortOption::name, {a, b}, true),
              AppListView::listIdentity(SortOption::name, {b}, true));
    EXPECT_NE(AppListView::listIdentity(SortOption::name, {}, true),
              AppListView::listIdentity(SortOption::source, {}, true));

    // A selection that is still listed stays, one that is gone or was never made falls to the
    // first id, and an empty list leaves none.
    EXPECT_EQ(AppListView::repairedSelection(b, {a, b}), b);
    EXPECT_EQ(AppListView::repairedSelection(Uuid::random(), {a, b}), a);
    EXPECT_EQ(AppListView::repairedSelection(std::nullopt, {b}), b);
    EXPECT_EQ(AppListView::repairedSelection(a, {}), std::nullopt);

    using C = AppListView::Content;
    EXPECT_EQ(AppListView::content(false, false, AppFilter::all, false, false, false), C::scanning);
    EXPECT_EQ(AppListView::content(false, true, AppFilter::all, true, false, false), C::columns);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::libraryCommandLine, false, false, false), C::homebrewPackages);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::all, false, false, false), C::emptyContent);
    // Whitespace does not count as search text, so this ends where the literal false above does.
    EXPECT_EQ(AppListView::content(true, true, AppFilter::all, false, AppListView::hasSearchText(" \n"), false),
              C::emptyContent);
    EXPECT_EQ(AppListView::content(true, true, AppFilter::all, false, false, true), C::columns);

    using E = AppListView::EmptyContent;
    // The cases fix a precedence: false in the first place gives emptyState even where true would
    // give updatesRefreshing, and a running refresh in turn wins over failed checks, as the case
    // with true and 2 shows.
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
    // newer goes in before older, so taking the last entry seen would give 10 for a; the expected
    // 20 needs the dates compared.
    const auto dates = AppListView::latestUpdateDates({newer, older, other});
    EXPECT_EQ(dates.at(a), 20);
    EXPECT_EQ(dates.at(b), 5);
}

}  // namespace
}  // namespace tandrel
