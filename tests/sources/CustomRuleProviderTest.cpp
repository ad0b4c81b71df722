/*
 * Runs a custom rule provider against a local HTTP server and checks each stage of a check:
 * finding the rule for the app, deciding whether the response may be read, and turning its JSON
 * body into update information. Tests of the network stage register a route and call
 * checkForUpdate, while the field tests pass a body directly to parseResponse. Plan tests use a
 * builder that records the rule it receives and returns a fixed error. A fixture's server and
 * recorder are shared by all providers made from it, so their counts add up within one fixture.
 */
#include "sources/CustomRuleProvider.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/LocalHttpServer.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;

// This is the key of the one rule the fixture installs. It has to match the identifier that
// makeInstallation uses by default, or the provider would find no rule for the app.
constexpr const char* kBundle = "com.example.app";
// The host has to be one the fixture's server is set up for, and the path has to match the routes
// the tests register.
constexpr const char* kRuleURL = "https://rules.example.com/latest.json";

// A key left empty makes the provider use its built-in field names. Tests that set one check that
// the named field is read first.
CustomAppRule rule(std::optional<std::string> versionKey = std::nullopt,
                   std::optional<std::string> downloadURLKey = std::nullopt, std::string updateURL = kRuleURL) {
    return CustomAppRule{kBundle, std::move(updateURL), std::move(versionKey), std::move(downloadURLKey), std::nullopt};
}

CannedResponse json(std::string body, std::string contentType = "application/json", int status = 200) {
    return CannedResponse::text(std::move(body), status).withContentType(std::move(contentType));
}

// Records what the provider hands to the plan builder and answers with a fixed error, so that
// pass-through is visible.
struct RecordingPlanBuilder final : CustomRuleTypedPlanBuilding {
    // Mutable because the interface methods are const. Both methods append to this one list, so
    // its order is the order of the calls.
    mutable std::vector<CustomAppRule> rules;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                 const TypedPlanInputs& inputs) const override {
        // The rule is dereferenced without a check, so the provider must have put one in the
        // inputs before it calls the builder. A copy is stored, which stays valid after the call.
        rules.push_back(*inputs.rule);
        // This error kind differs from the one makeExecutionPlan returns, so a test can tell which
        // of the two methods produced the answer.
        return std::unexpected(CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::insecureArtifactURL});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs& inputs) const override {
        rules.push_back(*inputs.rule);
        return std::unexpected(CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::ruleChanged});
    }
};

struct Fixture {
    LocalHttpServer server{LocalHttpServer::Options{{"rules.example.com"}}};
    // Shared ownership lets the test read the recorded rules while the provider holds the same
    // builder.
    std::shared_ptr<RecordingPlanBuilder> builder = std::make_shared<RecordingPlanBuilder>();

    // The rule is always filed under kBundle, and the client is configured from this fixture's
    // server, so requests to the rule's host name arrive there.
    CustomRuleProvider provider(CustomAppRule customRule = rule(), bool betas = false,
                                CustomRuleProvider::Options options = {}) {
        return CustomRuleProvider(ProviderIdentity::custom(), {{kBundle, std::move(customRule)}}, betas,
                                  HttpClient(server.clientConfig()), builder, options);
    }
};

// Reduces the error variant to text for comparison. The provider's own errors give their full
// description, while an error from elsewhere gives only "foreign", so tests that expect it do not
// pin down its details.
std::string kindOf(const ProviderError& error) {
    if (const auto* own = std::get_if<UpdateProviderError>(&error)) return providerErrorDescription(*own);
    if (std::holds_alternative<ForeignError>(error)) return "foreign";
    return "other";
}

// An app without a rule is turned away by canHandle, and checkForUpdate repeats that test itself
// instead of relying on the caller to have asked first.
TEST(CustomRuleProvider, IdentityAndRuleLookup) {
    Fixture f;
    auto provider = f.provider();
    EXPECT_EQ(provider.identifier(), "custom");
    EXPECT_EQ(provider.capabilities().rawValue, 67);
    EXPECT_EQ(provider.detectionPriority(), 70);
    EXPECT_TRUE(provider.canHandle(test::makeInstallation("1.0")));
    // Differs from kBundle only in one capital letter, so identifiers are compared with case.
    EXPECT_FALSE(provider.canHandle(test::makeInstallation("1.0", std::nullopt, "com.example.App")));

    auto answer = provider.checkForUpdate(test::makeInstallation("1.0", std::nullopt, "com.example.other"), {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(kindOf(answer.error()), "App not supported: com.example.other");
    // The missing rule is noticed before any request is sent.
    EXPECT_TRUE(f.server.requests().empty());
}

// Only status 200 with an accepted JSON content type lets the body be parsed, and the parsed value
// must be an object. Parameters such as a charset and vendor types ending in +json are accepted.
// The status and content type cases carry a valid body, so their errors can come only from the
// headers or status.
TEST(CustomRuleProvider, AnswerStatusAndContentTypeDecideWhetherTheBodyIsRead) {
    const std::string body = R"({"version":"2.0","downloadURL":"https://cdn.example.com/App.zip"})";
    struct Case {
        const char* label;
        CannedResponse response;
        std::optional<std::string> error;  // none: an answer with version 2.0
    };
    const std::vector<Case> cases = {
        {"json with charset", json(body, "application/json; charset=utf-8"), std::nullopt},
        {"vendor json type", json(body, "application/vnd.api+json"), std::nullopt},
        {"xml", json(body, "text/xml"), "Update check failed: Appcast format is not supported for custom sources"},
        {"capitals", json(body, "APPLICATION/JSON"),
         "Update check failed: Appcast format is not supported for custom sources"},
        {"created", json(body, "application/json", 201),
         std::string("Network error: ") + std::string(CustomRuleProvider::kBadServerResponseDescription)},
        {"not modified", json(body, "application/json", 304),
         std::string("Network error: ") + std::string(CustomRuleProvider::kBadServerResponseDescription)},
        {"server error", json(body, "application/json", 500),
         std::string("Network error: ") + std::string(CustomRuleProvider::kBadServerResponseDescription)},
        {"top-level array", json("[" + body + "]"), "Update check failed: Invalid JSON response"},
        {"not json", json("version: 2.0"), "Update check failed: Invalid JSON response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture for each case starts with an empty request list, which the count of one
        // below depends on.
        Fixture f;
        f.server.route("GET", "/latest.json", c.response);
        auto answer = f.provider().checkForUpdate(test::makeInstallation("1.0"), {});
        if (c.error) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(kindOf(answer.error()), *c.error);
        } else {
            ASSERT_TRUE(answer);
            ASSERT_TRUE(*answer);
            EXPECT_EQ((*answer)->latestVersion, "2.0");
        }
        // Checked for failures too: a rejected answer is not requested again, and the request went
        // over TLS.
        const auto requests = f.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_TRUE(requests[0].overTls);
        EXPECT_EQ(requests[0].target, "/latest.json");
    }
}

// The rule's address is checked before connecting, redirects are held to HTTPS as well, and the
// body size is limited. Each block has its own fixture so that its request count stands alone.
TEST(CustomRuleProvider, UntrustedEndpointIsFetchedOnlyOverHttpsWithinTheBodyCap) {
    {
        Fixture f;
        f.server.route("GET", "/latest.json", json(R"({"version":"2.0"})"));
        auto answer = f.provider(rule(std::nullopt, std::nullopt, "http://rules.example.com/latest.json"))
                          .checkForUpdate(test::makeInstallation("1.0"), {});
        ASSERT_FALSE(answer);
        EXPECT_EQ(kindOf(answer.error()), "Update check failed: Custom rule address must use HTTPS");
        for (const char* address : {"file:///etc/passwd", "ftp://rules.example.com/latest.json"}) {
            auto other = f.provider(rule(std::nullopt, std::nullopt, address)).checkForUpdate(test::makeInstallation("1.0"), {});
            ASSERT_FALSE(other);
            EXPECT_EQ(kindOf(other.error()), "Update check failed: Custom rule address must use HTTPS");
        }
        // Text that does not parse as a URL is reported as missing configuration, unlike a parsed
        // address with the wrong scheme.
        auto unparsable = f.provider(rule(std::nullopt, std::nullopt, "not a url")).checkForUpdate(test::makeInstallation("1.0"), {});
        ASSERT_FALSE(unparsable);
        EXPECT_EQ(kindOf(unparsable.error()), "Configuration missing: updateURL");
        // Covers every address tried in this block: none of them led to a request.
        EXPECT_TRUE(f.server.requests().empty());
    }
    {
        Fixture f;
        // The target has a working route, so following the redirect would have given version 2.0.
        // The single recorded request shows that the plain HTTP address was never fetched.
        f.server.redirect("/latest.json", 302, "http://rules.example.com/plain.json");
        f.server.route("GET", "/plain.json", json(R"({"version":"2.0"})"));
        auto answer = f.provider().checkForUpdate(test::makeInstallation("1.0"), {});
        ASSERT_FALSE(answer);
        EXPECT_EQ(kindOf(answer.error()), "foreign");
        EXPECT_EQ(f.server.requests().size(), 1u);
    }
    {
        Fixture f;
        // The padding alone is 4096 bytes against a limit of 1024, and the document is otherwise
        // valid JSON with a version, so the size is the only reason to fail.
        f.server.route("GET", "/latest.json", json(R"({"version":"2.0","pad":")" + std::string(4096, 'x') + "\"}"));
        CustomRuleProvider::Options options;
        options.maxBodyBytes = 1024;
        auto answer = f.provider(rule(), false, options).checkForUpdate(test::makeInstallation("1.0"), {});
        ASSERT_FALSE(answer);
        EXPECT_EQ(kindOf(answer.error()), "foreign");
    }
}

// Calls parseResponse directly, so the shared fixture never receives a request. A body without a
// usable version is not an error: the call succeeds with an empty answer. A version that is not
// newer is still reported, but without a download.
TEST(CustomRuleProvider, ReadsVersionDownloadAndNotesWithTheirFallbacks) {
    struct Case {
        const char* label;
        CustomAppRule rule;
        std::string installed;
        std::string body;
        std::optional<std::string> version;  // none: no answer
        std::optional<std::string> download;
        std::optional<std::string> notes = std::nullopt;
        std::optional<std::string> notesURL = std::nullopt;
    };
    // Fallbacks differ by field. A note of the wrong type is skipped, so with release_notes 5 the
    // next field, "Fixes", is used, and it wins over body. A notes address that is text but does
    // not parse ends the search: "::" gives no address even though releaseNotesUrl holds a good
    // one.
    const std::vector<Case> cases = {
        {"latestVersion without a rule key", rule(), "1.0", R"({"latestVersion":"2.0"})", "2.0", std::nullopt},
        {"own key holding a number falls back to latestVersion, not version", rule("ver"), "1.0",
         R"({"ver":3,"version":"9.0","latestVersion":"2.5"})", "2.5", std::nullopt},
        {"own keys", rule("v", "dl"), "1.0", R"({"v":"2.0","dl":"https://cdn.example.com/a.dmg"})", "2.0",
         "https://cdn.example.com/a.dmg"},
        {"url fallback when newer", rule(), "1.0", R"({"version":"2.0","url":"https://cdn.example.com/a.zip"})", "2.0",
         "https://cdn.example.com/a.zip"},
        {"no download when not newer", rule(), "2.0", R"({"version":"2.0","url":"https://cdn.example.com/a.zip"})",
         "2.0", std::nullopt},
        {"older announced", rule(), "3.0", R"({"version":"2.0","downloadURL":"https://cdn.example.com/a.zip"})", "2.0",
         std::nullopt},
        {"download text that is no URL", rule(), "1.0", R"({"version":"2.0","downloadURL":"a.zip"})", "2.0",
         std::nullopt},
        {"local file address dropped", rule(), "1.0", R"({"version":"2.0","downloadURL":"file:///etc/passwd"})", "2.0",
         std::nullopt},
        {"no version", rule(), "1.0", R"({"downloadURL":"https://cdn.example.com/a.zip"})", std::nullopt,
         std::nullopt},
        {"version not a string", rule(), "1.0", R"({"version":2})", std::nullopt, std::nullopt},
        {"beta while betas are off", rule(), "1.0", R"({"version":"2.0-beta.1"})", std::nullopt, std::nullopt},
        {"notes skip a number", rule(), "1.0",
         R"({"version":"2.0","release_notes":5,"releaseNotes":"Fixes","body":"Other","html_url":"https://example.com/r"})",
         "2.0", std::nullopt, "Fixes", "https://example.com/r"},
        {"notes address that does not parse is dropped", rule(), "1.0",
         R"({"version":"2.0","body":"B","release_notes_url":"::","releaseNotesUrl":"https://example.com/n"})", "2.0",
         std::nullopt, "B", std::nullopt},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto provider = f.provider(c.rule);
        const auto app = test::makeInstallation(c.installed);
        auto answer = provider.parseResponse(c.body, c.rule, app);
        ASSERT_TRUE(answer);
        // The outer result has already been checked for success, so this compares only whether an
        // update was found.
        ASSERT_EQ(answer->has_value(), c.version.has_value());
        if (!c.version) continue;
        const UpdateInfo& info = **answer;
        EXPECT_EQ(info.latestVersion, *c.version);
        EXPECT_EQ(info.providerIdentifier, "custom");
        EXPECT_EQ(info.appId, app.id);
        EXPECT_FALSE(info.isPreRelease);
        EXPECT_EQ(info.downloadURL ? std::optional(info.downloadURL->absoluteString()) : std::nullopt, c.download);
        // The payload repeats the download address under one key and is empty when there is none,
        // so the two must always agree.
        if (c.download) {
            EXPECT_EQ(info.actionPayload, (std::map<std::string, std::string>{{"downloadURL", *c.download}}));
        } else {
            EXPECT_TRUE(info.actionPayload.empty());
        }
        EXPECT_EQ(info.releaseNotes, c.notes);
        EXPECT_EQ(info.releaseNotesURL ? std::optional(info.releaseNotesURL->absoluteString()) : std::nullopt,
                  c.notesURL);
        // None of the bodies above supplies these fields, so they must stay unset.
        EXPECT_FALSE(info.homepageURL || info.latestBuildNumber || info.publishedDate || info.minimumOSVersion);
    }
}

// The same route serves identical bodies to both checks, so differing ids show that the id is made
// anew for each answer and not derived from its content. With betas on, 2.0-beta.1 is returned and
// marked as a pre-release, whereas the table above expects no answer for it.
TEST(CustomRuleProvider, BetaAnswersWithBetasOnAndEveryAnswerHasItsOwnId) {
    Fixture f;
    f.server.route("GET", "/latest.json", json(R"({"version":"2.0-beta.1","downloadURL":"https://cdn.example.com/a.zip"})"));
    auto provider = f.provider(rule(), true);
    auto first = provider.checkForUpdate(test::makeInstallation("1.0"), {});
    auto second = provider.checkForUpdate(test::makeInstallation("1.0"), {});
    // Each pair checks the call's success first and then that it holds an update, so nothing is
    // dereferenced before both are known.
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_TRUE((*first)->isPreRelease);
    EXPECT_EQ((*first)->actionPayload.at("downloadURL"), "https://cdn.example.com/a.zip");
    EXPECT_NE((*first)->id, (*second)->id);

    auto refreshed = provider.refreshCandidate(test::makeInstallation("1.0"), std::nullopt, {});
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->kind, ProviderCandidateRefreshResult::Kind::available);
}

// The provider looks up the rule itself and reports missingRule without reaching the builder. When
// there is a rule, it is handed to the builder and the builder's error comes back unchanged.
TEST(CustomRuleProvider, PlanBuildingNeedsTheRuleAndPassesBuilderAnswersThrough) {
    Fixture f;
    const CustomAppRule customRule = rule("v", "dl");
    auto provider = f.provider(customRule);
    const auto stranger = test::makeInstallation("1.0", std::nullopt, "com.example.other");
    const UpdateInfo info{};
    const UpdateCandidate candidate{};  // never read by the provider

    // Held as the common plan error type, so the comparisons cover both which error type is stored
    // and its kind.
    const TypedPlanError missing = CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::missingRule};
    auto noRuleCandidate = provider.makeCandidate(info, stranger, 0);
    ASSERT_FALSE(noRuleCandidate);
    EXPECT_EQ(noRuleCandidate.error(), missing);
    auto noRulePlan = provider.makeExecutionPlan(candidate, stranger, {});
    ASSERT_FALSE(noRulePlan);
    EXPECT_EQ(noRulePlan.error(), missing);
    // Must come before the calls for the known app, which add entries to the same list.
    EXPECT_TRUE(f.builder->rules.empty());

    auto built = provider.makeCandidate(info, test::makeInstallation("1.0"), 0);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), TypedPlanError(CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::insecureArtifactURL}));
    auto plan = provider.makeExecutionPlan(candidate, test::makeInstallation("1.0"), {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), TypedPlanError(CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::ruleChanged}));
    // One entry from each successful lookup, in call order: index 0 from makeCandidate and index 1
    // from makeExecutionPlan. The keys "v" and "dl" show that the configured rule arrived in both.
    ASSERT_EQ(f.builder->rules.size(), 2u);
    EXPECT_EQ(f.builder->rules[0].versionKey, customRule.versionKey);
    EXPECT_EQ(f.builder->rules[1].downloadURLKey, customRule.downloadURLKey);
}

}  // namespace
}  // namespace tandrel
