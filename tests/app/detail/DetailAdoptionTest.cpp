/*
 * Follows the adoption of an app into Homebrew from the header button to the engine's answer. The
 * fake engine records each request with its chosen casks and a done callback, and the test decides
 * when to call it. Until then the actions count as adopting, which changes the button and blocks a
 * second request. One candidate leads to a confirmation, several lead to a sheet, and both end in
 * a request to the same engine.
 */
#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "app/detail/HeaderActions.h"
#include "model/VersionBranchSelection.h"

namespace tandrel {
namespace {

using Form = HeaderActionsContent::Form;

AppWithUpdate adoptable(HomebrewStatus status) {
    AppWithUpdate row = test::listRow("Foo");
    row.installation.homebrewStatus = std::move(status);
    return row;
}

struct DetailAdoption : ::testing::Test {
    test::DetailServices services;
    // Declared after services because it is built from that object's engine and preferences.
    HeaderActions actions{services.detailEngine, *services.preferences};
    test::FakeDetailEngine& engine = services.detailEngine;

    // Computes the content anew on each call, so calling it again after a step shows the button's
    // new title and state.
    HeaderActionsContent content(const AppWithUpdate& row) {
        return actions.content({row, std::nullopt, false, row.installation.name, std::nullopt, std::nullopt});
    }
};

TEST_F(DetailAdoption, OneCaskAsksAndSendsAnEmptyMap) {
    struct Case {
        const char* name;
        HomebrewStatus status;
    };
    // A list of candidates that holds a single cask must behave like plain eligibility: a
    // confirmation, not a sheet.
    const std::vector<Case> cases = {
        {"eligible", HomebrewStatus::eligibleForAdoption("foo", "2.0")},
        {"one of multiple", HomebrewStatus::multipleAdoptionCandidates({{"foo", "2.0", std::nullopt, std::nullopt}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppWithUpdate row = adoptable(c.status);
        const auto shown = content(row);
        EXPECT_EQ(shown.form, Form::adoptButton);
        EXPECT_EQ(shown.adoptTitle, "Adopt with Homebrew");
        EXPECT_EQ(shown.adoptHelp, "Adopt Foo with Homebrew cask 'foo'");
        EXPECT_TRUE(shown.adoptEnabled);
        // This only opens the question; the request goes out with confirmAdoption.
        actions.adopt(row);
        EXPECT_TRUE(actions.showAdoptionConfirmation());
        EXPECT_FALSE(actions.showAdoptionChoiceSheet());
        EXPECT_EQ(HeaderActions::adoptionConfirmationMessage(row, "Foo"),
                  "Tandrel will queue `brew install --cask --adopt foo`, open Terminal progress, and let Homebrew manage "
                  "future updates for Foo.");
        actions.confirmAdoption(row);
        EXPECT_FALSE(actions.showAdoptionConfirmation());
        ASSERT_FALSE(engine.adoptions.empty());
        // An empty map means that the user made no choice. A cask picked in the sheet is sent
        // under the row's id instead.
        EXPECT_TRUE(engine.adoptions.back().tokens.empty());
        EXPECT_EQ(content(row).adoptTitle, "Adopting");
        EXPECT_FALSE(content(row).adoptEnabled);
        // Ends the adoption, which the next case needs: the same actions object is reused, and it
        // ignores a new request while one is running.
        engine.adoptions.back().done(std::nullopt);
        EXPECT_FALSE(actions.isAdopting());
    }
}

TEST_F(DetailAdoption, SeveralCasksOpenTheSheetPresetToTheFirst) {
    const AppWithUpdate row = adoptable(HomebrewStatus::multipleAdoptionCandidates(
        {{"foo", "2.0", std::nullopt, std::nullopt}, {"foo@beta", "", std::nullopt, std::nullopt}}));
    // With several candidates the help text names no cask, since none has been chosen yet.
    EXPECT_EQ(content(row).adoptHelp, "Adopt Foo with Homebrew");
    actions.adopt(row);
    ASSERT_TRUE(actions.showAdoptionChoiceSheet());
    auto sheet = actions.makeChoiceSheet(row);
    // Presets the first cask, foo. The test touches no picker, so this preset is what confirm
    // sends.
    sheet.fillDefaults();
    const auto pickers = sheet.appsNeedingChoice();
    ASSERT_EQ(pickers.size(), 1u);
    // The second candidate has an empty version, and its label is then the bare token.
    EXPECT_EQ(pickers[0].options[1].label, "foo@beta");
    sheet.confirm();
    EXPECT_FALSE(actions.showAdoptionChoiceSheet());
    ASSERT_EQ(engine.adoptions.size(), 1u);
    EXPECT_EQ(engine.adoptions[0].tokens, (std::map<Uuid, std::string>{{row.id(), "foo"}}));

    // Cancel closes the sheet and sends nothing.
    engine.adoptions[0].done(std::nullopt);
    // Possible again because the first adoption was answered on the line before.
    actions.adopt(row);
    actions.makeChoiceSheet(row).cancel();
    EXPECT_FALSE(actions.showAdoptionChoiceSheet());
    // Still the one request from the confirmed sheet.
    EXPECT_EQ(engine.adoptions.size(), 1u);
    EXPECT_FALSE(actions.isAdopting());
}

TEST_F(DetailAdoption, FailureShowsTheEnginesSentenceAndEnablesAgain) {
    const AppWithUpdate row = adoptable(HomebrewStatus::eligibleForAdoption("foo", "2.0"));
    actions.startAdoption(row, {});
    actions.startAdoption(row, {});  // ignored while the first runs
    ASSERT_EQ(engine.adoptions.size(), 1u);
    // The engine's sentence must reach the user word for word, without a prefix. Dismissing it
    // clears only the message; the answer itself has already enabled the button.
    engine.adoptions[0].done("Homebrew installation failed: Unsafe Homebrew cask token: -x");
    EXPECT_EQ(actions.adoptionError(), "Homebrew installation failed: Unsafe Homebrew cask token: -x");
    actions.dismissAdoptionError();
    EXPECT_FALSE(actions.adoptionError());
    EXPECT_EQ(content(row).adoptTitle, "Adopt with Homebrew");
    EXPECT_TRUE(content(row).adoptEnabled);
}

TEST_F(DetailAdoption, PinnedBranchDisablesTheButton) {
    const AppWithUpdate row = adoptable(HomebrewStatus::eligibleForAdoption("foo", "2.0"));
    // Stored for this installation before the content is computed. The button stays visible but
    // disabled, and its help text says how to enable it.
    services.preferences->setVersionBranchSelection(VersionBranchSelection{5, "sparkle"}, row.installation);
    const auto shown = content(row);
    EXPECT_EQ(shown.form, Form::adoptButton);
    EXPECT_FALSE(shown.adoptEnabled);
    EXPECT_EQ(shown.adoptHelp, "Choose Latest version in Version branch before adopting with Homebrew.");
}

TEST_F(DetailAdoption, LateAnswerAfterThePaneWentAway) {
    const AppWithUpdate row = adoptable(HomebrewStatus::eligibleForAdoption("foo", "2.0"));
    std::function<void(std::optional<std::string>)> done;
    {
        // The inner scope destroys the actions while a request is open. The engine and the
        // preferences belong to the fixture and live on, and the callback is copied out so that it
        // can be called afterwards.
        HeaderActions shortLived(engine, *services.preferences);
        shortLived.startAdoption(row, {});
        done = engine.adoptions.back().done;
    }
    // No expectation follows, because the check is that this call returns normally.
    done("refused");  // must not touch the destroyed view
}

}  // namespace
}  // namespace tandrel
