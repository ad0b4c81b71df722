/*
 * Puts review requests, refresh failures and error messages into a harness engine and answers the
 * alerts made from them. pending() tells which kind is due, alert() builds its text and buttons,
 * and answer() carries the chosen button back, which resumes a waiter or clears the engine's
 * state. An alert is a value that can be held while the engine moves on, so several checks concern
 * what an answer may still affect. Asking for an alert whose subject is gone gives a fallback
 * text.
 */
#include "app/main/UpdateFlowAlerts.h"

#include <gtest/gtest.h>

#include "engine/ActiveUpdateOperation.h"
#include "model/DowngradeRecoveryRequest.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "settings/AppState.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using Kind = UpdateFlowAlerts::Kind;
using DowngradeWaiter = ReviewWaiter<DowngradeRecoveryAuthorization>;
using PublisherWaiter = ReviewWaiter<PublisherMigrationAuthorization>;

// Only the name and the id differ between requests, so the name in a message shows which request
// is on screen. No proposed build is set, which is why the text reads "3.0 (build 300)" but plain
// "2.9".
DowngradeRecoveryRequest downgrade(const std::string& name) {
    DowngradeRecoveryRequest request;
    request.id = Uuid::random();
    request.applicationName = name;
    request.installedVersion = "3.0";
    request.installedBuild = "300";
    request.proposedVersion = "2.9";
    request.installedChannel = "stable";
    request.proposedChannel = "stable";
    request.publisherSummary = "Team ID ABCDE12345";
    return request;
}

// Keeps the order of the buttons, so comparing the result checks their order as well as which ones
// are there.
std::vector<std::string> buttonIds(const UpdateFlowAlerts::Alert& alert) {
    std::vector<std::string> ids;
    for (const auto& button : alert.buttons) ids.push_back(button.id);
    return ids;
}

// The harness is declared before the alerts, which refer to its engine, so it is built first and
// destroyed last. The callbacks capture this, so an instance must stay where it was built.
struct Alerts {
    test::EngineHarness harness;
    int settingsOpened = 0;
    // Holds what the engine had as its failure at the time of each retry. An empty entry would
    // mean the failure was cleared before the retry ran.
    std::vector<std::optional<CandidateRefreshFailurePresentation>> retries;
    UpdateFlowAlerts alerts{*harness.engine,
                            {[this] { ++settingsOpened; },
                             [this] { retries.push_back(harness.engine->candidateRefreshFailurePresentation()); }}};
};

TEST(UpdateFlowAlerts, DowngradeReviewsAreAnsweredExactlyOnceEach) {
    Alerts a;
    UpdateEngine& engine = *a.harness.engine;
    auto first = std::make_shared<DowngradeWaiter>();
    auto second = std::make_shared<DowngradeWaiter>();
    // Both requests are queued before an alert is built, and the one queued first is shown first.
    engine.enqueueDowngradeRecoveryConfirmation(downgrade("Viewer"), first);
    engine.enqueueDowngradeRecoveryConfirmation(downgrade("Editor"), second);

    ASSERT_EQ(a.alerts.pending(), Kind::downgradeReview);
    const auto shown = a.alerts.alert(Kind::downgradeReview);
    EXPECT_EQ(shown.title, "Install older authenticated version?");
    EXPECT_NE(shown.message.find("for Viewer. You are replacing version 3.0 (build 300) with older version 2.9."), std::string::npos);
    EXPECT_EQ(buttonIds(shown), (std::vector<std::string>{"approve", "notNow"}));
    EXPECT_EQ(shown.defaultButton, "notNow");  // Return never approves
    EXPECT_EQ(shown.escapeButton, "notNow");

    // "Install Older Version": the first request is approved; the engine shows the second at once,
    // and the same alert closing does not answer it.
    a.alerts.answer(shown, "approve");
    // Checked before wait(), so the test stops here if the request was never answered.
    ASSERT_TRUE(first->isResumed());
    EXPECT_TRUE(first->wait().has_value());
    EXPECT_FALSE(second->isResumed());
    ASSERT_EQ(a.alerts.pending(), Kind::downgradeReview);
    const auto next = a.alerts.alert(Kind::downgradeReview);
    EXPECT_NE(next.message.find("for Editor."), std::string::npos);

    // Escape (a dismissal without a button) declines the second.
    a.alerts.answer(next, std::nullopt);
    ASSERT_TRUE(second->isResumed());
    // A declined request is still resumed, but without an authorization; approval is the case that
    // yields a value.
    EXPECT_FALSE(second->wait().has_value());
    EXPECT_EQ(a.alerts.pending(), std::nullopt);

    // An alert whose request was resolved elsewhere shows the fallback and answers nothing.
    auto third = std::make_shared<DowngradeWaiter>();
    engine.enqueueDowngradeRecoveryConfirmation(downgrade("Third"), third);
    // Held past the end of its request. Third is then resolved and Fourth takes its place under
    // the same kind, so the kind alone cannot show that this alert is out of date. Its approval
    // must not fall to Fourth.
    const auto stale = a.alerts.alert(Kind::downgradeReview);
    engine.resolveDowngradeRecoveryReview(false);
    auto fourth = std::make_shared<DowngradeWaiter>();
    engine.enqueueDowngradeRecoveryConfirmation(downgrade("Fourth"), fourth);
    a.alerts.answer(stale, "approve");
    EXPECT_FALSE(fourth->isResumed());
    // Resolves the last request, so the alert built next has nothing to show and falls back.
    engine.resolveDowngradeRecoveryReview(false);
    EXPECT_EQ(a.alerts.alert(Kind::downgradeReview).message, "The recovery request is no longer available.");
}

TEST(UpdateFlowAlerts, PublisherReviewNotNowDeclines) {
    Alerts a;
    UpdateEngine& engine = *a.harness.engine;
    PublisherMigrationConfirmationRequest request;
    request.id = Uuid::random();
    request.applicationName = "Viewer";
    request.existingBundleIdentifier = "com.example.old";
    request.replacementBundleIdentifier = "com.example.new";
    // No replacement team is given, so the message names the replacement source key after the
    // arrow where a team would stand.
    request.existingTeamIdentifier = "OLDTEAM";
    request.reason = "Rebranded";
    auto waiter = std::make_shared<PublisherWaiter>();
    engine.enqueuePublisherMigrationConfirmation(request, waiter);
    const auto shown = a.alerts.alert(Kind::publisherReview);
    EXPECT_EQ(shown.title, "Approve authenticated publisher change?");
    EXPECT_NE(shown.message.find("Publisher: Team ID OLDTEAM \u2192 the authenticated replacement source key."),
              std::string::npos);
    a.alerts.answer(shown, "notNow");
    ASSERT_TRUE(waiter->isResumed());
    // "Not now" has to resume the waiter with an empty answer; leaving it alone would keep the
    // requester waiting.
    EXPECT_FALSE(waiter->wait().has_value());
}

TEST(UpdateFlowAlerts, RefreshFailureRetryDetailsAndNotNow) {
    Alerts a;
    UpdateEngine& engine = *a.harness.engine;
    const AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.viewer",
                                                                "/Applications/Viewer.app");
    // The same value is set once for each of the three buttons, since each answer takes it out of
    // the engine.
    const auto failure = CandidateRefreshFailurePresentation::make(
        installation, {CandidateRefreshFailureKind::offline, "no route", std::nullopt});

    // "Retry" runs while the failure is still there, so the retry acts on the failure shown.
    engine.setCandidateRefreshFailurePresentation(failure);
    ASSERT_EQ(a.alerts.pending(), Kind::refreshFailure);
    auto shown = a.alerts.alert(Kind::refreshFailure);
    EXPECT_EQ(shown.title, "Update information needs to be refreshed");
    EXPECT_EQ(buttonIds(shown), (std::vector<std::string>{"retry", "details", "notNow"}));
    a.alerts.answer(shown, "retry");
    ASSERT_EQ(a.retries.size(), 1u);
    EXPECT_EQ(a.retries[0], failure);
    // The retry callback still saw the failure, yet it is gone once answer() returns, so clearing
    // comes after the callback.
    EXPECT_EQ(engine.candidateRefreshFailurePresentation(), std::nullopt);

    // "View Details" moves the failure into the details sheet, which blocks the window until closed.
    engine.setCandidateRefreshFailurePresentation(failure);
    a.alerts.answer(a.alerts.alert(Kind::refreshFailure), "details");
    // The alerts object holds the failure itself from here on, so the details stay readable
    // although the engine no longer has it.
    EXPECT_EQ(a.alerts.refreshDetails(), failure);
    EXPECT_EQ(engine.candidateRefreshFailurePresentation(), std::nullopt);
    AppState state(*a.harness.defaults);
    // The same state and flag are passed before and after closing, so the open sheet is the only
    // thing that can change the result.
    EXPECT_TRUE(a.alerts.hasBlockingPresentation(state, false));
    a.alerts.closeRefreshDetails();
    EXPECT_FALSE(a.alerts.hasBlockingPresentation(state, false));

    engine.setCandidateRefreshFailurePresentation(failure);
    a.alerts.answer(a.alerts.alert(Kind::refreshFailure), "notNow");
    EXPECT_EQ(engine.candidateRefreshFailurePresentation(), std::nullopt);
    // Still the one retry from the first button: neither "details" nor "notNow" starts another.
    EXPECT_EQ(a.retries.size(), 1u);
    EXPECT_EQ(a.alerts.alert(Kind::refreshFailure).message,
              "Tandrel couldn't confirm that this update is still current. Nothing was installed.");
}

TEST(UpdateFlowAlerts, UpdateStoppedTitlesAndHelperSettings) {
    Alerts a;
    UpdateEngine& engine = *a.harness.engine;
    const AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.viewer",
                                                                "/Applications/Viewer.app");
    engine.setErrorMessage("The download failed.");
    // With no active operation there is nothing to recover, so the general title and a lone "ok"
    // appear.
    auto plain = a.alerts.alert(Kind::updateStopped);
    EXPECT_EQ(plain.title, "Update couldn\u2019t continue");
    EXPECT_EQ(buttonIds(plain), std::vector<std::string>{"ok"});

    auto recovering = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
    // The state of an active operation changes the title, but not the buttons. Those stay at "ok"
    // until the operation also carries a failure that calls for the helper.
    recovering->setState(UpdateOperationState::recoveryRequired);
    engine.setActiveOperations({recovering});
    EXPECT_EQ(a.alerts.alert(Kind::updateStopped).title, "Update recovery required");
    EXPECT_EQ(buttonIds(a.alerts.alert(Kind::updateStopped)), std::vector<std::string>{"ok"});

    // Set on the operation the engine already shares, so the next alert sees it without the list
    // being set again. This code adds the settings button ahead of "ok".
    recovering->setFailurePresentation(UpdateFailurePresentation{"update.transactionRecoveryRequired", "t", "m", {}});
    const auto withHelper = a.alerts.alert(Kind::updateStopped);
    EXPECT_EQ(buttonIds(withHelper), (std::vector<std::string>{"openHelperSettings", "ok"}));
    a.alerts.answer(withHelper, "openHelperSettings");
    // The settings button also dismisses the error, so one press both clears the message and opens
    // the settings once.
    EXPECT_EQ(engine.errorMessage(), std::nullopt);
    EXPECT_EQ(a.settingsOpened, 1);
    // The operation still needs recovery, but the error message is gone, so the text is the
    // fallback.
    EXPECT_EQ(a.alerts.alert(Kind::updateStopped).message, "The update could not continue.");
}

}  // namespace
}  // namespace tandrel
