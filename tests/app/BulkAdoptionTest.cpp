/*
 * Checks how several applications are adopted by Homebrew at once from a section's header. The
 * list offers the buttons, then takes one of two ways: a choice sheet if an application has
 * several casks, a plain confirmation if each has one. Both ways end in a single call to the
 * engine, and the fake keeps that call with its `done` callback, so the test decides when and how
 * the adoption ends. Until then the list counts as adopting and starts nothing else. The last test
 * drives the sheet without a list.
 */
#include <gtest/gtest.h>

#include "app/list/AllAppsMasterListView.h"
#include "app/list/HomebrewAdoptionChoiceSheet.h"
#include "app/ListFakes.h"

namespace tandrel {
namespace {

using test::listRow;
using test::withBrew;
using test::withUpdate;

HomebrewAdoptionCandidate cask(std::string token, std::string version = "1.0") {
    return {std::move(token), std::move(version), std::nullopt, std::nullopt};
}

// The section keeps the addresses of the rows, so the vector passed in must outlive it and must
// not be resized meanwhile.
AllAppsSection sectionOf(std::string id, const std::vector<AppWithUpdate>& rows) {
    AllAppsSection section{std::move(id), "Section", {}};
    for (const auto& row : rows) section.apps.push_back(&row);
    return section;
}

// The order of the members is part of the setup: the list is built on the engine, and the section
// points into `rows`, so each must come after what it uses.
struct BulkAdoption : ::testing::Test {
    test::FakeListEngine engine;
    AllAppsMasterListView list{engine};
    std::vector<AppWithUpdate> rows = {
        withBrew(listRow("One"), HomebrewStatus::eligibleForAdoption("one", "1")),
        withBrew(listRow("Three"),
                 HomebrewStatus::multipleAdoptionCandidates({cask("three"), cask("three-beta", ""), cask("three@2")})),
        withBrew(listRow("Two"), HomebrewStatus::eligibleForAdoption("two", "2"))};
    AllAppsSection section = sectionOf("other-adoptable-homebrew", rows);
};

TEST_F(BulkAdoption, HeaderButtons) {
    // A row that has an update and can also be adopted, so the pinned section qualifies for both
    // buttons.
    const std::vector<AppWithUpdate> updates = {withUpdate(rows[0])};
    const auto pinned = sectionOf(std::string(AllAppsMasterListView::pinnedSectionId), updates);
    auto actions = list.headerActions(pinned);
    EXPECT_TRUE(actions.updateAll);
    EXPECT_TRUE(actions.adoptAll);  // both, Update All first
    EXPECT_EQ(actions.adoptAllTitle, "Adopt All");

    const AppWithUpdate sparkly = listRow("Sparkly", "sparkle");
    AllAppsSection mixed = section;
    // A single row that cannot be adopted takes the button away from the whole section, though the
    // other three still qualify.
    mixed.apps.push_back(&sparkly);
    EXPECT_FALSE(list.headerActions(mixed).adoptAll);
    EXPECT_FALSE(list.headerActions(mixed).updateAll);
    EXPECT_FALSE(list.headerActions(AllAppsSection{"installed", "Installed (0)", {}}).adoptAll);

    list.updateAll(pinned);
    ASSERT_EQ(engine.updateAllCalls.size(), 1u);
    EXPECT_EQ(engine.updateAllCalls.front(), updates);
}

TEST_F(BulkAdoption, SeveralCasksOpenTheChoiceSheetWithOnePickerPresetToTheFirst) {
    list.adoptAllAction(section);
    // One application with a choice to make is enough to send all three to the sheet, and the list
    // for the plain confirmation stays empty.
    ASSERT_EQ(list.pendingBulkAdoptionChoiceApps().size(), 3u);
    EXPECT_TRUE(list.pendingBulkAdoptionApps().empty());

    std::vector<AppInstallation> installations;
    for (const auto& row : list.pendingBulkAdoptionChoiceApps()) installations.push_back(row.installation);
    // The sheet is joined to the list by callbacks alone: cancelling and confirming both lead back
    // into the list, which then calls the engine.
    HomebrewAdoptionChoiceSheet sheet(installations, [&] { list.cancelCaskChoice(); },
                                      [&](std::map<Uuid, std::string> tokens) { list.adoptWithChosenCasks(tokens); });
    // Enters the first cask for each application that has a choice, so the sheet can be confirmed
    // without touching a picker.
    sheet.fillDefaults();
    const auto pickers = sheet.appsNeedingChoice();
    ASSERT_EQ(pickers.size(), 1u);
    EXPECT_EQ(pickers[0].title, "Three");
    EXPECT_EQ(pickers[0].options[0].label, "three 1.0");
    EXPECT_EQ(pickers[0].options[1].label, "three-beta");  // no version: the token alone
    EXPECT_EQ(sheet.selection(pickers[0].installationId), "three");

    sheet.confirm();
    EXPECT_TRUE(list.pendingBulkAdoptionChoiceApps().empty());
    ASSERT_EQ(engine.adoptions.size(), 1u);
    EXPECT_EQ(engine.adoptions[0].installations.size(), 3u);
    // Tokens are sent only for the application that had a choice. "One" and "Two" go along without
    // an entry, as their status already names their cask.
    EXPECT_EQ(engine.adoptions[0].tokens,
              (std::map<Uuid, std::string>{{rows[1].installation.id, "three"}}));
    // The fake has not called `done` yet, so the adoption is still under way and the header shows
    // it.
    EXPECT_TRUE(list.isBulkAdopting());
    EXPECT_EQ(list.headerActions(section).adoptAllTitle, "Adopting");
    EXPECT_FALSE(list.headerActions(section).adoptAllEnabled);

    // A second Adopt All while one runs starts nothing.
    list.startBulkAdoption(rows, {});
    EXPECT_EQ(engine.adoptions.size(), 1u);

    // The engine refuses: the alert shows its text; after OK the button is usable again.
    engine.adoptions[0].done(std::string("Choose a Homebrew cask for Three before adopting."));
    EXPECT_EQ(list.bulkAdoptionError(), "Choose a Homebrew cask for Three before adopting.");
    EXPECT_FALSE(list.isBulkAdopting());
    list.dismissBulkAdoptionError();
    EXPECT_FALSE(list.bulkAdoptionError());
    EXPECT_EQ(list.headerActions(section).adoptAllTitle, "Adopt All");
}

TEST_F(BulkAdoption, OneCaskEachAsksForConfirmation) {
    // Works on a copy, so the fixture's section keeps its three rows.
    AllAppsSection single = section;
    single.apps.erase(single.apps.begin() + 1);  // leaves the two rows with one cask each
    list.adoptAllAction(single);
    EXPECT_EQ(list.pendingBulkAdoptionApps().size(), 2u);
    EXPECT_EQ(list.confirmationTitle(), "Adopt 2 apps with Homebrew?");
    // Cancelling clears the waiting applications without reaching the engine, and the same action
    // can be started again afterwards.
    list.cancelBulkAdoption();
    EXPECT_TRUE(list.pendingBulkAdoptionApps().empty());
    EXPECT_TRUE(engine.adoptions.empty());

    list.adoptAllAction(single);
    list.confirmBulkAdoption();
    ASSERT_EQ(engine.adoptions.size(), 1u);
    EXPECT_TRUE(engine.adoptions[0].tokens.empty());
    // Finishing without a text means success: the busy state ends and no error is left to show.
    engine.adoptions[0].done(std::nullopt);
    EXPECT_FALSE(list.isBulkAdopting());
    EXPECT_FALSE(list.bulkAdoptionError());
}

TEST(HomebrewAdoptionChoiceSheetModel, KeepsChoicesAndIgnoresAppsWithoutAChoice) {
    AppInstallation several = listRow("Several").installation;
    several.homebrewStatus = HomebrewStatus::multipleAdoptionCandidates({cask("a"), cask("b")});
    AppInstallation one = listRow("One").installation;
    // The status is the one for several casks but holds just one, so there is nothing to choose
    // and no picker appears.
    one.homebrewStatus = HomebrewStatus::multipleAdoptionCandidates({cask("only")});
    std::optional<std::map<Uuid, std::string>> adopted;
    bool cancelled = false;
    HomebrewAdoptionChoiceSheet sheet({several, one}, [&] { cancelled = true; },
                                      [&](std::map<Uuid, std::string> tokens) { adopted = tokens; });
    // Chosen before the defaults are filled in, as filling must add missing entries and not
    // overwrite "b" with the first cask "a".
    sheet.choose(several.id, "b");
    sheet.fillDefaults();  // an existing entry stays
    sheet.confirm();
    EXPECT_EQ(adopted, (std::map<Uuid, std::string>{{several.id, "b"}}));

    HomebrewAdoptionChoiceSheet none({one}, [&] { cancelled = true; },
                                     [&](std::map<Uuid, std::string> tokens) { adopted = tokens; });
    EXPECT_TRUE(none.appsNeedingChoice().empty());
    // A sheet without pickers can still be confirmed. It passes an empty map, which replaces the
    // earlier result and so shows that the callback ran.
    none.confirm();
    EXPECT_EQ(adopted, (std::map<Uuid, std::string>{}));
    none.cancel();
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace tandrel
