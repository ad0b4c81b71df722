/*
 * Checks how an update source is chosen for one installation and how a known candidate is
 * refreshed. The provider walk goes from the highest priority down: a failure hands on to the next
 * source, while any answer, "no update" included, ends it. A pinned version branch narrows the
 * walk to one provider. A refresh asks a single named source and turns what can go wrong into an
 * outcome with a kind and a redacted text. The fixture's tests script their providers through the
 * engine harness; another test runs a real Sparkle source over HTTP.
 */
#include "engine/UpdateProviderChecker.h"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>

#include "sources/SparkleProvider.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::answerFor;
using test::ScriptedProvider;
using Outcome = TargetedUpdateRefreshOutcome;

struct CheckerTest : ::testing::Test {
    test::EngineHarness harness;
    test::LogRecorder log;
    AppInstallation app = test::makeInstallation("1.0");

    // The outer value means success, and the empty optional inside it means "no update"; failing()
    // returns the error side instead. A plain function pointer converts to the std::function of
    // answering(), so both can be branches of one conditional.
    ScriptedProvider::CheckAnswer (*none)(const AppInstallation&, std::stop_token) =
        [](const AppInstallation&, std::stop_token) { return ScriptedProvider::CheckAnswer(std::optional<UpdateInfo>{}); };

    // Copies id and version into the lambda, which outlives this call. The answer is built for the
    // installation being asked about, so it still fits after a test has replaced `app`.
    std::function<ScriptedProvider::CheckAnswer(const AppInstallation&, std::stop_token)> answering(
        const std::string& id, const std::string& version) {
        return [id, version](const AppInstallation& installation, std::stop_token) {
            return ScriptedProvider::CheckAnswer(std::optional(answerFor(installation, id, version)));
        };
    }
    // The message contains a URL with a query, which lets tests see that neither the health events
    // nor the log repeat it.
    static ScriptedProvider::CheckAnswer failing(const AppInstallation&, std::stop_token) {
        return std::unexpected(UpdateProviderError::checkFailed("HTTP 503 from https://feed.example.com/a?token=x"));
    }
    // The key is derived from the current `app`, so replace `app` first and pin afterwards. A
    // second call for the same installation replaces its earlier selection.
    void pin(std::int64_t major, std::string provider) {
        harness.registry->setVersionBranches(
            {{versionBranchInstallationKey(app), VersionBranchSelection{major, std::move(provider)}}});
    }
    std::vector<UpdateHealthEvent> events() const { return harness.health.snapshot().recentEvents; }
};

// A fails, B answers and C is never reached. C's higher version 3.0 does not matter, because
// priority decides and not the version found.
TEST_F(CheckerTest, FirstProviderThatAnswersDecidesAndFailuresHandOn) {
    auto a = harness.addProvider("A", 30);
    auto b = harness.addProvider("B", 20);
    auto c = harness.addProvider("C", 10);
    a->onCheck = failing;
    b->onCheck = answering("B", "2.0");
    c->onCheck = answering("C", "3.0");

    const auto result = UpdateProviderChecker::checkProviders(app, harness.context());

    ASSERT_TRUE(result);
    EXPECT_EQ(result->latestVersion, "2.0");
    EXPECT_EQ(result->providerIdentifier, "B");
    EXPECT_EQ(result->actionPayload.at("archCompatible"), "true");
    EXPECT_EQ(result->actionPayload.at("archSelectionReason"), test::kFakePlanReason);
    EXPECT_EQ(c->checks, 0);

    // Events are listed oldest first, so A's failure comes before B's success. C was not asked and
    // leaves no event.
    const auto recorded = events();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].metric, UpdateHealthMetric::sourceCheckFailed);
    EXPECT_EQ(recorded[0].source, "A");
    // The whole URL is replaced, query included, while the status in front of it stays readable.
    EXPECT_EQ(recorded[0].detail, "Update check failed: HTTP 503 from [redacted URL]");
    EXPECT_EQ(recorded[1].metric, UpdateHealthMetric::sourceCheckSucceeded);
    EXPECT_EQ(recorded[1].source, "B");
    EXPECT_EQ(recorded[1].detail, "updateAvailable");

    const auto lines = log.lines();
    const auto warn = std::ranges::find_if(lines, [](const std::string& l) { return l.find(" WARN ") != l.npos; });
    // The checks below dereference `warn`, so the test has to stop here if there is no warning
    // line.
    ASSERT_NE(warn, lines.end());
    EXPECT_NE(warn->find("[UpdateProviderChecker] Provider A error for App: Update check failed: HTTP 503 from "
                         "[redacted URL]"),
              std::string::npos);
    EXPECT_EQ(warn->find("feed.example.com"), std::string::npos);
}

// "No update" is an answer and not a failure, so B and C are not asked although both offer a newer
// version.
TEST_F(CheckerTest, AnAnswerOfNoUpdateEndsTheWalk) {
    auto a = harness.addProvider("A", 30);
    auto b = harness.addProvider("B", 20);
    auto c = harness.addProvider("C", 10);
    a->onCheck = none;
    b->onCheck = answering("B", "2.0");
    c->onCheck = answering("C", "3.0");

    EXPECT_FALSE(UpdateProviderChecker::checkProviders(app, harness.context()));
    EXPECT_EQ(b->checks + c->checks, 0);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].detail, "upToDate");
    EXPECT_EQ(log.messages("UpdateProviderChecker"), std::vector<std::string>{"Provider A found no update for App"});
}

// A is first in priority but is registered without the ability to check, and B can check but does
// not handle the application. Both are passed over without a call, so A's 9.0 never shows up.
TEST_F(CheckerTest, ProvidersThatCannotCheckOrDoNotHandleAreSkippedSilently) {
    auto a = harness.addProvider("A", 30, SourceCapabilities::canUpdate);
    auto b = harness.addProvider("B", 20);
    auto c = harness.addProvider("C", 10);
    a->onCheck = answering("A", "9.0");
    b->handles = false;
    c->onCheck = answering("C", "3.0");

    const auto result = UpdateProviderChecker::checkProviders(app, harness.context());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->providerIdentifier, "C");
    EXPECT_EQ(a->checks + b->checks, 0);

    // With C failing as well nobody is left to ask, and the caller gets the same empty result as
    // for "no update".
    c->onCheck = failing;
    EXPECT_FALSE(UpdateProviderChecker::checkProviders(app, harness.context()));  // every source failed
}

TEST_F(CheckerTest, PinnedApplicationsAskOnlyTheirBranchProvider) {
    auto github = harness.addProvider("github", 30);
    auto sparkle = harness.addProvider("sparkle", 10);
    // With priority 30 github would be asked first if there were no pin. Its count of zero after
    // all cases shows that the pin overrides priority.
    github->onCheck = answering("github", "1.9");
    app = test::makeInstallation("5.0");

    struct Case {
        const char* installed;
        const char* answer;  // nullptr: sparkle has no update
        // True when the result carries versionBranchUnavailable and the installed version instead
        // of an update.
        bool placeholder;
        // Zero where the installed version already lies outside the branch, because that is
        // decided before any source is asked.
        int sparkleChecks;
    };
    const Case cases[] = {
        {"5.0", "5.3", false, 1},   // inside the branch
        {"5.0", "6.0", true, 1},    // the answer left the branch
        {"4.2", "5.1", true, 0},    // the installed version left the branch: nobody is asked
        {"5.0", nullptr, false, 1},  // no update is no update, pinned or not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed + std::string(" -> ") + (c.answer ? c.answer : "none"));
        app = test::makeInstallation(c.installed);
        // Branch 5 takes in versions with major number 5: 5.3 lies inside, while 6.0 and 4.2 lie
        // outside.
        pin(5, "sparkle");
        // The provider lives through all cases, so its counter has to start again for each one.
        sparkle->checks = 0;
        sparkle->onCheck = c.answer ? answering("sparkle", c.answer) : none;
        const auto result = UpdateProviderChecker::checkProviders(app, harness.context());
        EXPECT_EQ(sparkle->checks, c.sparkleChecks);
        if (c.placeholder) {
            ASSERT_TRUE(result);
            // Compares the complete payload, so nothing of a rejected answer such as 6.0 may come
            // along with the marker.
            EXPECT_EQ(result->actionPayload, (std::map<std::string, std::string>{{"versionBranchUnavailable", "true"}}));
            EXPECT_EQ(result->latestVersion, c.installed);
        } else if (c.answer) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->latestVersion, c.answer);
        } else {
            EXPECT_FALSE(result);
        }
    }
    EXPECT_EQ(github->checks, 0);

    // A pinned application whose branch provider is gone gets the placeholder.
    harness.registry->clear();
    // Clearing the registry removed the providers, but the pin set in the loop still applies.
    // Without it the empty registry would simply give no result.
    app = test::makeInstallation("5.0");
    const auto orphan = UpdateProviderChecker::checkProviders(app, harness.context());
    ASSERT_TRUE(orphan);
    EXPECT_TRUE(orphan->actionPayload.contains("versionBranchUnavailable"));
}

// One provider stays registered throughout and only its scripted answer, its `handles` flag and
// the pin change, so each expected outcome follows from the step just before it.
TEST_F(CheckerTest, CandidateRefreshOutcomes) {
    auto sparkle = harness.addProvider("sparkle", 10);
    // Holds the full failure, text included, so the comparisons below also fix the wording of the
    // message.
    const auto unavailable = [](std::string detail) {
        return Outcome::unavailable({CandidateRefreshFailureKind::sourceUnavailable, std::move(detail), std::nullopt});
    };
    const auto refresh = [&](const std::string& id) {
        return UpdateProviderChecker::refreshCandidate(app, id, std::nullopt, harness.context());
    };
    // The lambda keeps its own copy, since the parameter is gone by the time the provider is
    // asked.
    const auto answers = [&](ScriptedProvider::RefreshAnswer answer) {
        sparkle->onRefresh = [answer](const AppInstallation&, std::stop_token) { return answer; };
    };

    // No provider named github is registered in this test, so the refresh has nobody to ask.
    EXPECT_EQ(refresh("github"), unavailable("The update source is no longer registered."));

    answers(ProviderCandidateRefreshResult::upToDate());
    EXPECT_EQ(refresh("sparkle"), Outcome::upToDate());
    // "Not modified" stays an outcome of its own and is not folded into "up to date".
    answers(ProviderCandidateRefreshResult::notModified());
    EXPECT_EQ(refresh("sparkle"), Outcome::notModified());

    answers(ProviderCandidateRefreshResult::available(answerFor(app, "sparkle", "2.0")));
    const Outcome available = refresh("sparkle");
    ASSERT_EQ(available.kind, Outcome::Kind::available);
    EXPECT_EQ(available.info->latestVersion, "2.0");
    EXPECT_EQ(available.info->actionPayload.at("archCompatible"), "true");

    // An answer has to match both the installation's id and the provider asked. A random id fails
    // the first check, and the github answer given by sparkle fails the second; both end in the
    // same message.
    UpdateInfo otherApp = answerFor(app, "sparkle", "2.0");
    otherApp.appId = Uuid::random();
    answers(ProviderCandidateRefreshResult::available(otherApp));
    EXPECT_EQ(refresh("sparkle"), unavailable("The source returned update information for a different app."));
    answers(ProviderCandidateRefreshResult::available(answerFor(app, "github", "2.0")));
    EXPECT_EQ(refresh("sparkle"), unavailable("The source returned update information for a different app."));

    // A provider error becomes an unavailable outcome whose text has lost its URL. This answer
    // stays scripted for the steps below until another one replaces it.
    answers(std::unexpected(UpdateProviderError::networkError("GET https://x.example/feed?token=abc failed")));
    const Outcome failed = refresh("sparkle");
    ASSERT_EQ(failed.kind, Outcome::Kind::unavailable);
    EXPECT_EQ(failed.failure->kind, CandidateRefreshFailureKind::sourceUnavailable);
    EXPECT_EQ(failed.failure->detail.find("x.example"), std::string::npos);
    EXPECT_NE(failed.failure->detail.find("[redacted URL]"), std::string::npos);

    // The source is still set to fail from above, so getting this message shows that the `handles`
    // check takes precedence over the source's answer.
    sparkle->handles = false;
    EXPECT_EQ(refresh("sparkle"), unavailable("The update source no longer recognizes this installation."));
    sparkle->handles = true;

    app = test::makeInstallation("5.0");
    // The pin names another provider, and that too is reported ahead of the failing answer still
    // scripted for sparkle.
    pin(5, "github");
    EXPECT_EQ(refresh("sparkle"), unavailable("This cached update belongs to a different version branch. Scan again."));
    pin(5, "sparkle");
    // The provider is now the pinned one, but 6.0 lies outside branch 5, so the answer itself is
    // turned down.
    answers(ProviderCandidateRefreshResult::available(answerFor(app, "sparkle", "6.0")));
    EXPECT_EQ(refresh("sparkle"), unavailable("This release is outside the selected version branch."));
    EXPECT_TRUE(events().empty());  // the caller records the health events of a refresh
}

// Of these errors the timeout alone gets a kind of its own. A refused connection and an error that
// is no transfer failure both count as an unavailable source.
TEST(RefreshFailureTest, KindFollowsTheTransferFailure) {
    HttpError timedOut;
    timedOut.kind = HttpError::Kind::timedOut;
    timedOut.message = "The request timed out.";
    HttpError refused;
    refused.kind = HttpError::Kind::cannotConnect;
    refused.message = "Could not connect to the server.";

    // The transfer's message is passed on unchanged as the detail, and the last field stays empty.
    EXPECT_EQ(UpdateProviderChecker::refreshFailure(CandidateRefreshError::from(timedOut)),
              (CandidateRefreshFailure{CandidateRefreshFailureKind::timedOut, "The request timed out.", std::nullopt}));
    EXPECT_EQ(UpdateProviderChecker::refreshFailure(CandidateRefreshError::from(refused)).kind,
              CandidateRefreshFailureKind::sourceUnavailable);
    EXPECT_EQ(UpdateProviderChecker::refreshFailure(
                  CandidateRefreshError::from(ProviderError(UpdateProviderError::checkFailed("bad feed"))))
                  .kind,
              CandidateRefreshFailureKind::sourceUnavailable);
}

// A real Sparkle source over the real HTTP client: how its feed request failed decides the kind of
// the revalidation's failure.
TEST(RefreshFailureTest, ARealFeedThatCannotBeReachedIsOfflineTimedOutOrUnavailable) {
    // Refuses every plan, which is enough here: in each case the feed request fails, so there is
    // no feed to build a plan from.
    struct NoPlans final : SparkleTypedPlanBuilding {
        std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                     const TypedPlanInputs&) const override {
            return std::unexpected(TypedPlanError{SparkleTypedPlanError{SparkleTypedPlanError::Kind::insecureArtifactURL}});
        }
        std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                             const AppInstallation&,
                                                                             const TypedPlanInputs&) const override {
            return std::unexpected(TypedPlanError{SparkleTypedPlanError{SparkleTypedPlanError::Kind::installedStateChanged}});
        }
    };
    test::LocalHttpServer server{test::LocalHttpServer::Options{.hostNames = {"feeds.example.com"}}};
    // Holds back the answer for /held.xml until it is opened after the loop, so in the last case
    // the client's deadline is what ends the request.
    const auto gate = std::make_shared<test::ResponseGate>();
    server.route("GET", "/held.xml", test::CannedResponse::text("<rss>").withHold(0, gate));
    test::TempDir dir;
    // Request deadlines run on this clock, so the timeout case needs no real waiting.
    ManualClock transferClock;
    test::EngineHarness harness;

    struct Case {
        const char* name;
        bool reachable;     // the feed's server accepts connections
        bool networkPath;   // the machine has a default route
        CandidateRefreshFailureKind kind;
    };
    // The first two cases fail at the same dead address. Only the report of a network path
    // differs, and it alone separates "offline" from "source unavailable".
    const Case cases[] = {
        {"no network path", false, false, CandidateRefreshFailureKind::offline},
        {"server refuses", false, true, CandidateRefreshFailureKind::sourceUnavailable},
        {"server holds its answer", true, true, CandidateRefreshFailureKind::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientConfig config = server.clientConfig();
        // Follows libcurl's connect-to form, host:port:target host:target port, where an empty
        // host and port match any request.
        if (!c.reachable) config.connectTo = {"::127.0.0.1:1"};  // nothing listens on port 1
        config.networkPathAvailable = [path = c.networkPath] { return path; };
        config.clock = &transferClock;
        SparkleProviderArguments arguments;
        arguments.identity = ProviderIdentity::sparkle();
        // Removes the provider of the previous case, whose HTTP client was built with that case's
        // settings.
        harness.registry->clear();
        harness.registry->registerProvider(
            std::make_shared<SparkleProvider>(arguments, HttpClient(config), std::make_shared<NoPlans>()), 10);
        const std::string feed = c.reachable ? "https://feeds.example.com/held.xml" : "https://feeds.example.com/a.xml";
        // The source learns its feed address from the bundle's SUFeedURL. Each case uses its own
        // bundle name, since all of them share one temporary folder.
        const AppInstallation app = test::makeInstallation(
            "2.0", std::nullopt, "com.example.app",
            test::BundleBuilder(dir.path()).name(c.name).extra("SUFeedURL", feed.c_str()).write());

        // The refresh blocks until its request ends, so it runs on a second thread while this one
        // waits for the server and moves the clock.
        auto outcome = std::async(std::launch::async, [&] {
            return UpdateProviderChecker::refreshCandidate(app, "sparkle", std::nullopt, harness.context());
        });
        if (c.reachable) {
            // The deadline counts once the request is held at the server.
            ASSERT_TRUE(server.waitUntilStalled());
            // An hour on the manual clock takes the request past its deadline.
            transferClock.advance(3600);
        }
        const Outcome answer = outcome.get();
        ASSERT_EQ(answer.kind, Outcome::Kind::unavailable);
        EXPECT_EQ(answer.failure->kind, c.kind);
        EXPECT_FALSE(answer.failure->detail.empty());
        // The detail must say something but may not name the feed's host, whichever way the
        // request failed.
        EXPECT_EQ(answer.failure->detail.find("example.com"), std::string::npos) << answer.failure->detail;
    }
    // Lets the held answer go before the server is destroyed at the end of the test.
    gate->open();
}

// A URL disappears as a whole, user info and query included. Otherwise only the value goes:
// "Bearer" stays in front of its token, "token=" loses its value up to the "&", and "--api-key"
// loses the word after it. Text without a match comes back unchanged.
TEST(RedactCandidateRefreshTextTest, CredentialRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"see https://user:pw@host.example/a?b=c now", "see [redacted URL] now"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
        {"token=s3cr3t&x=1", "token=<redacted>&x=1"},
        {"run --api-key K123 next", "run --api-key <redacted> next"},
        {"plain text", "plain text"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redactCandidateRefreshText(input), expected) << input;
}

}  // namespace
}  // namespace tandrel
