/*
 * Checks the redirect policy without any network, in two tables. The first asks permits about a
 * target URL, given the first URL of the download; the second asks forPlan which policy an
 * execution plan receives. The download service relies on both answers when it decides whether a
 * redirect may be followed.
 */
#include <gtest/gtest.h>

#include "download/ArtifactRedirectPolicy.h"
#include "model/SourceExecutionPlan.h"

namespace tandrel {
namespace {

Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

TEST(ArtifactRedirectPolicy, PermitsOnlyHTTPSHostsThePolicyNames) {
    // The stray dots and capitals are deliberate: the policy has to normalise its suffixes, so
    // this entry must match like "githubusercontent.com".
    const auto github = ArtifactRedirectPolicy::allowedHTTPSHostSuffixes({"..GitHubUserContent.COM.", "github.com"});
    const auto same = ArtifactRedirectPolicy::sameHost();
    const auto any = ArtifactRedirectPolicy::anyHTTPSHost();
    const std::string first = "https://downloads.example.com/app.zip";
    struct Case {
        const ArtifactRedirectPolicy& policy;
        std::string target;
        bool permitted;
    };
    // A suffix matches the whole host or a part that follows a dot, and only at the end of the
    // name. An empty list therefore permits nothing, not even the host of the first URL. The text
    // without a host must still parse, so that the refusal comes from permits.
    const Case cases[] = {
        {any, "http://downloads.example.com/app.zip", false},  // never plain http
        {same, "http://downloads.example.com/app.zip", false},
        {github, "http://objects.githubusercontent.com/a", false},
        {any, "https:/no-host", false},
        {any, "https://anywhere.example.net/a", true},
        {same, "https://cdn.example.net/app.zip", false},
        {same, "HTTPS://DOWNLOADS.Example.com:8443/other", true},  // letter case and port do not matter
        {github, "https://githubusercontent.com/a", true},
        {github, "https://objects.githubusercontent.com/a", true},
        {github, "https://evilgithubusercontent.com/a", false},  // a look-alike without the dot
        {github, "https://githubusercontent.com.evil.example/a", false},
        {ArtifactRedirectPolicy::allowedHTTPSHostSuffixes({}), "https://downloads.example.com/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(c.policy.permits(url(first), url(c.target)), c.permitted);
    }
}

TEST(ArtifactRedirectPolicy, ForPlanFollowsTheDigestThenTheSource) {
    // Builds a plan in which only the source, the presence of a digest and the release identifier
    // vary. The other fields are fixed fillers.
    const auto plan = [](std::string source, bool digest, std::optional<std::string> release = std::nullopt) {
        ExecutionPlanIdentity identity;
        identity.source = SourceIdentifier{std::move(source)};
        SourceEvidence evidence;
        evidence.releaseIdentifier = std::move(release);
        return ArtifactExecutionPlan{
            .identity = identity,
            .artifact = ArtifactCandidate::make("zip", url("https://ex.test/Foo.zip"), ArtifactType::zip, {},
                                                std::nullopt, digest ? std::optional(std::string(64, 'a')) : std::nullopt,
                                                std::nullopt, url("https://ex.test/feed.json")),
            .installStrategy = InstallStrategy::replaceApp,
            .expectedBundleIdentifier = {},
            .expectedVersion = {},
            .expectedBuild = std::nullopt,
            .minimumOSRequirement = {},
            .sourceEvidence = evidence,
            .publisherMigrationEnvelope = std::nullopt,
            .packageVerificationAuthorization = std::nullopt,
            .verificationRequirements = {},
        };
    };
    const auto github = ArtifactRedirectPolicy::allowedHTTPSHostSuffixes(ArtifactRedirectPolicy::gitHubHostSuffixes());
    const auto google = ArtifactRedirectPolicy::allowedHTTPSHostSuffixes(ArtifactRedirectPolicy::googleHostSuffixes());
    const auto same = ArtifactRedirectPolicy::sameHost();
    struct Case {
        ArtifactExecutionPlan plan;
        ArtifactRedirectPolicy expected;
    };
    // A digest comes first: with one, any HTTPS host is allowed whatever the source, since the
    // bytes can be checked wherever they come from. Without one the source decides, and an unknown
    // fallback gets the GitHub hosts only for the one release identifier that names that resolver.
    const Case cases[] = {
        {plan("github", true), ArtifactRedirectPolicy::anyHTTPSHost()},
        {plan("custom", true), ArtifactRedirectPolicy::anyHTTPSHost()},
        {plan("sparkle", false), same},
        {plan("github", false), github},
        {plan("googleUpdate", false), google},
        {plan("custom", false), same},
        {plan("unknownFallback", false, "boundedGitHubResolver"), github},
        {plan("unknownFallback", false, "somethingElse"), same},
        {plan("unknownFallback", false), same},
        {plan("homebrew", false), same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan.identity.source.rawValue);
        EXPECT_EQ(ArtifactRedirectPolicy::forPlan(c.plan), c.expected);
    }
    // The table takes its expected policy from gitHubHostSuffixes itself and would follow a change
    // there unnoticed, so the list is spelled out once here.
    EXPECT_EQ(github.value(), (ArtifactRedirectPolicy::Case{ArtifactRedirectPolicy::AllowedHTTPSHostSuffixes{
                                  {"github.com", "githubusercontent.com"}}}));
}

}  // namespace
}  // namespace tandrel
