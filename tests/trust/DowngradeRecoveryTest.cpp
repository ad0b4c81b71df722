/*
 * Checks how a request to replace an installed app with an older version is built, worded and
 * approved. The fixture holds an operation and the trust profile that belongs to it; a test first
 * edits those and then calls make(), since the request is computed from their state at that
 * moment. The request then supplies the confirmation text and goes through the approval step,
 * where a callback plays the user and a lambda plays the clock. Time is passed in as a plain
 * number, so the edges of the approval window can be hit exactly.
 */
#include <gtest/gtest.h>

#include "support/TrustFixtures.h"
#include "trust/DowngradeRecovery.h"

namespace tandrel {
namespace {

constexpr double kNow = 1'800'000'000;

// The installed 2.0 (build 200) and an authenticated candidate 1.9 of the same application.
struct DowngradeFixture {
    test::TrustFixture update{"/Applications/Fixture.app"};
    DowngradeFixture() {
        update.operation.installation.currentVersion = "2.0";
        update.operation.installation.buildNumber = "200";
        update.operation.updateInfo.latestVersion = "1.9";
        update.operation.updateInfo.latestBuildNumber = "190";
    }
    // The result is empty when the operation and profile do not qualify for a downgrade review, so
    // a refusal shows as a missing value and carries no error code.
    std::optional<DowngradeRecoveryRequest> make(double at = kNow) const {
        return makeDowngradeRecoveryRequest(update.operationID, update.operation, update.profile, Uuid::random(), at);
    }
};

TEST(DowngradeRecovery, OnlyAnOlderCandidateOfThisProfileGetsAReview) {
    DowngradeFixture f;
    const auto request = f.make();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->operationID, f.update.operationID);
    EXPECT_EQ(request->candidateFingerprint, f.update.profile.candidateFingerprint.rawValue);
    EXPECT_EQ(request->installedFingerprint, f.update.profile.installedFingerprint);
    EXPECT_EQ(request->confirmationMessage(),
              "Tandrel authenticated the downloaded app for App. You are replacing version 2.0 (build 200) with older "
              "version 1.9 (build 190). Channel: stable \u2192 stable. Publisher: Apple Team ID ABCDE12345. A "
              "successful recovery replaces the current installation; if the bundle swap fails, Tandrel restores the "
              "current app. Signature, compatibility, identity, and installed-result checks remain mandatory.");

    // Each refusal starts from a new fixture and changes one field. Here the profile carries
    // another candidate identifier than the one it was set up with, so its evidence no longer
    // belongs to this download.
    DowngradeFixture otherCandidate;
    otherCandidate.update.profile.candidateID = Uuid::random();
    EXPECT_FALSE(otherCandidate.make());
    DowngradeFixture upgrade;
    // Version 2.1 is above 2.0 although build 190 is still below build 200. No request is made, so
    // a lower build number does not turn a newer version into a downgrade.
    upgrade.update.operation.updateInfo.latestVersion = "2.1";
    EXPECT_FALSE(upgrade.make());
}

TEST(DowngradeRecovery, DisplayTextsChannelsAndPublisher) {
    DowngradeFixture f;
    // The name ends up in a sentence the user must judge, so neither its line break nor its web
    // address may survive into the request.
    f.update.operation.installation.name = "Viewer\nhttps://evil.example.com/x";
    f.update.operation.installation.buildNumber = "";
    f.update.operation.updateInfo.latestVersion = "1.9-beta.2";
    // An ad hoc identity has no Team ID to show, so the publisher summary has to come from the
    // accepted source authentication set just below.
    f.update.profile.installedCodeIdentity = InstalledCodeIdentity::adHoc(std::nullopt, std::nullopt);
    f.update.profile.sourceEvidence.authentication = {
        AcceptedSourceAuthentication::of(AcceptedSourceAuthentication::Kind::sparkleEd25519, std::nullopt)};
    const auto request = f.make();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->applicationName.find('\n'), std::string::npos);
    EXPECT_EQ(request->applicationName.find("evil.example.com"), std::string::npos);
    EXPECT_FALSE(request->installedBuild);
    EXPECT_EQ(request->proposedChannel, "pre-release");
    EXPECT_EQ(request->publisherSummary, "exact bytes verified by the installed Sparkle key");
    // This phrase only matches if the empty build number drops the whole "(build ...)" part after
    // 2.0.
    EXPECT_NE(request->confirmationMessage().find("replacing version 2.0 with older"), std::string::npos);
    // A name that begins with a tool's name is a name, not a command line.
    DowngradeFixture named;
    named.update.operation.installation.name = "Brew Timer";
    EXPECT_NE(named.make()->confirmationMessage().find("the downloaded app for Brew Timer."), std::string::npos);

    // A pre-release marker counts after a space as well as after a hyphen, and in capitals too.
    EXPECT_EQ(versionChannel("3.0 Developer"), "pre-release");
    EXPECT_EQ(versionChannel("3.0-RC1"), "pre-release");
    EXPECT_EQ(versionChannel("3.0"), "stable");
}

TEST(DowngradeRecovery, TheApprovalIsAskedOnceAndBindsThisCandidateAndInstallation) {
    DowngradeFixture f;
    const auto request = *f.make();
    // Both the clock and the approving callback read this variable by reference, so moving it
    // shifts the time for the approval and for later checks alike.
    double now = kNow + 5;
    const auto clock = [&] { return now; };
    int asked = 0;
    const DowngradeRecoveryAuthorizationRequester approve = [&](const DowngradeRecoveryRequest& r, std::stop_token) {
        ++asked;
        return std::optional(DowngradeRecoveryAuthorization::approving(r, now));
    };
    using AE = DowngradeRecoveryAuthorizationError;
    // A missing callback and a callback that returns no approval are different errors. Neither
    // call uses the counting callback, so the counter still stands at 0 afterwards.
    EXPECT_EQ(obtainDowngradeRecoveryAuthorization(request, std::nullopt, nullptr, clock).error(), AE::authorizationUnavailable);
    EXPECT_EQ(obtainDowngradeRecoveryAuthorization(
                  request, std::nullopt, [](const auto&, std::stop_token) { return std::optional<DowngradeRecoveryAuthorization>(); },
                  clock)
                  .error(),
              AE::userDeclined);
    const auto authorization = obtainDowngradeRecoveryAuthorization(request, std::nullopt, approve, clock);
    ASSERT_TRUE(authorization);
    // The held approval is checked again, not asked for again.
    now += 600;
    // The approval dates from kNow + 5 and the clock now shows kNow + 605, an age of exactly 600
    // seconds, which still holds. One second more makes it 601 and the held approval is refused
    // without a new question.
    EXPECT_TRUE(obtainDowngradeRecoveryAuthorization(request, std::optional(*authorization), approve, clock));
    now += 1;
    EXPECT_EQ(obtainDowngradeRecoveryAuthorization(request, std::optional(*authorization), approve, clock).error(),
              AE::invalidOrExpiredAuthorization);
    EXPECT_EQ(asked, 1);

    now = authorization->approvedAt;
    EXPECT_TRUE(authorization->authorizes(request, now));
    EXPECT_FALSE(authorization->authorizes(request, now - 0.001));  // a clock set back
    // The following copies each change one bound field while the clock stays at the moment of
    // approval, so age cannot be the cause of the refusal.
    auto otherCandidate = request;
    otherCandidate.candidateFingerprint = std::string(64, 'd');
    EXPECT_FALSE(authorization->authorizes(otherCandidate, now));
    auto updatedMeanwhile = request;
    updatedMeanwhile.installedFingerprint.version = "2.0.1";
    EXPECT_FALSE(authorization->authorizes(updatedMeanwhile, now));
    auto approvedBeforeRequest = *authorization;
    // Checked at the creation time, this approval is one second old and well inside the window. It
    // fails because it was given before the request existed.
    approvedBeforeRequest.approvedAt = request.createdAt - 1;
    EXPECT_FALSE(approvedBeforeRequest.authorizes(request, request.createdAt));
    EXPECT_EQ(description(AE::userDeclined), "The authenticated recovery downgrade was not approved. Nothing was installed.");
}

}  // namespace
}  // namespace tandrel
