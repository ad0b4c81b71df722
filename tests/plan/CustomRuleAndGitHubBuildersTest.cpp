/*
 * Checks which answers the custom rule and GitHub plan builders accept, which error each refusal
 * carries and what ends up in the candidate and the plan. A test starts from an answer that would
 * be accepted, changes one detail, and passes it to makeCandidate; where that succeeds, the
 * candidate may go on to makeExecutionPlan. Some input is refused at the first step and some only
 * at the second, and the tests pin down which. The builders are called directly with made-up
 * addresses, so no server takes part.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/Text.h"
#include "plan/BuilderFixtures.h"
#include "plan/CustomRuleTypedPlanBuilder.h"
#include "plan/GitHubTypedPlanBuilder.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace test;
using CustomKind = CustomRuleTypedPlanError::Kind;
using GitHubKind = GitHubTypedPlanError::Kind;

// These are 64 digits in small letters, the normal form. Dropping the first with substr(1) gives
// the 63 digits used to test the length.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class CustomRuleBuilder : public ::testing::Test {
protected:
    TempDir dir;
    CustomRuleTypedPlanBuilder builder;
    // The folder is declared before the app because members are initialised in order of
    // declaration and the bundle is written into it.
    AppInstallation app = installationOf(BundleBuilder(dir.path()).name("Rule").write());
    // The identifier equals the default of installationOf; a rule for another identifier is
    // refused.
    CustomAppRule rule{"com.example.fixture", "https://rules.test/app.json", std::nullopt, std::nullopt, std::nullopt};

    // The rule is read from the fixture at each call, here and in plan(). A test can therefore
    // change it between the two calls and see how the builder takes an edit.
    std::expected<UpdateCandidate, TypedPlanError> candidate(const UpdateInfo& info) const {
        return builder.makeCandidate(info, app, 1.0, {.rule = rule});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> plan(const UpdateCandidate& made) const {
        return builder.makeExecutionPlan(made, app, {.rule = rule});
    }
    // The address goes into the payload and into downloadURL, because the builder compares the
    // two. A test of a mismatch changes one of them afterwards.
    UpdateInfo download(std::string text) const {
        UpdateInfo info = answer(app, "custom", {{"downloadURL", text}});
        info.downloadURL = Url::parse(text);
        return info;
    }
};

TEST_F(CustomRuleBuilder, RefusalsOfTheAnswerAndTheRule) {
    // Each row edits an accepted rule or answer and names the error that must follow. The name is
    // printed when the row fails.
    struct Row {
        std::string name;
        std::function<void(CustomAppRule&, UpdateInfo&)> edit;
        CustomKind expected;
    };
    // The near misses matter most: the provider name and the bundle identifier differ only in the
    // case of a letter, and the two download addresses only in a trailing slash. These comparisons
    // are exact.
    const std::vector<Row> rows{
        {"provider in capitals", [](auto&, auto& info) { info.providerIdentifier = "Custom"; },
         CustomKind::unexpectedProvider},
        {"identifier differs in case", [](auto& rule, auto&) { rule.bundleIdentifier = "com.example.Fixture"; },
         CustomKind::ruleIdentifierMismatch},
        {"http update address", [](auto& rule, auto&) { rule.updateURL = "http://rules.test/app.json"; },
         CustomKind::insecureMetadataOrigin},
        {"update address with a user", [](auto& rule, auto&) { rule.updateURL = "https://me@rules.test/app.json"; },
         CustomKind::insecureMetadataOrigin},
        {"update address does not parse", [](auto& rule, auto&) { rule.updateURL = "not a url"; },
         CustomKind::insecureMetadataOrigin},
        {"two download addresses differ",
         [](auto&, auto& info) { info.downloadURL = Url::parse("https://dl.test/App-2.0.zip/"); },
         CustomKind::artifactURLMismatch},
        {"63 digits", [](auto& rule, auto&) { rule.artifactSHA256 = std::string(kDigest.substr(1)); },
         CustomKind::invalidArtifactSHA256},
        {"a g among 64", [](auto& rule, auto&) { rule.artifactSHA256 = "g" + std::string(kDigest.substr(1)); },
         CustomKind::invalidArtifactSHA256},
        {"http download",
         [](auto&, auto& info) {
             info.downloadURL = Url::parse("http://dl.test/App-2.0.zip");
             // The payload still holds the https address. Without erasing it the two addresses
             // would disagree, and the row would no longer test the scheme alone.
             info.actionPayload.erase("downloadURL");
         },
         CustomKind::insecureArtifactURL},
    };
    for (const Row& row : rows) {
        // The rule and the answer are made anew for each row, so no edit reaches the next one.
        CustomAppRule edited = rule;
        UpdateInfo info = download("https://dl.test/App-2.0.zip");
        row.edit(edited, info);
        EXPECT_EQ(failure<CustomRuleTypedPlanError>(builder.makeCandidate(info, app, 1.0, {.rule = edited})).kind,
                  row.expected)
            << row.name;
    }
    // An empty context has no rule at all, which is an error of its own and not a mismatch.
    EXPECT_EQ(failure<CustomRuleTypedPlanError>(builder.makeCandidate(download("https://dl.test/a.zip"), app, 1, {})).kind,
              CustomKind::missingRule);
}

TEST_F(CustomRuleBuilder, DigestIsNormalisedAndBecomesEvidence) {
    // Spaces, capitals and a line break surround or alter the digest, and the candidate must still
    // hold the plain form in small letters.
    rule.artifactSHA256 = "  " + toUpper(kDigest) + "\n";
    UpdateInfo info = download("https://dl.test/App-arm64-2.0.zip");
    info.actionPayload["downloadSize"] = "2048";
    const auto made = candidate(info);
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->artifacts.size(), 1u);
    const ArtifactCandidate& artifact = made->artifacts[0];
    EXPECT_EQ(artifact.expectedSHA256, std::string(kDigest));
    EXPECT_EQ(artifact.expectedByteCount, 2048);
    // The architecture is taken from arm64 in the file name; nothing else in the answer mentions
    // one.
    EXPECT_EQ(artifact.architectures, std::set<CPUArchitecture>{CPUArchitecture::arm64});
    // The vectors are compared in order: transport first, then what is known about the artifact.
    EXPECT_EQ(made->sourceEvidence.authentication,
              (std::vector{SourceAuthenticationEvidence::httpsTransport(),
                           SourceAuthenticationEvidence::artifactSHA256(std::string(kDigest))}));
    // The candidate carries the revision of the rule it was made from. Planning compares it with
    // the rule then in force, as the test of an edited rule shows.
    EXPECT_EQ(made->metadataRevision, CustomRuleTypedPlanBuilder::ruleRevision(rule));
    const auto planned = plan(*made);
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(std::get<ArtifactExecutionPlan>(*planned).installStrategy, InstallStrategy::replaceApp);

    // Without a digest the evidence says so, and byte counts that are not positive are dropped.
    rule.artifactSHA256.reset();
    // The value "12 " shows that a size is not trimmed as the digest is: the trailing space makes
    // it unusable. A bad size costs only the byte count, not the candidate.
    for (const char* size : {"0", "-5", "12 ", "x"}) {
        info.actionPayload["downloadSize"] = size;
        const auto plain = candidate(info);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(plain->artifacts[0].expectedByteCount, std::nullopt) << size;
        EXPECT_EQ(plain->artifacts[0].expectedSHA256, std::nullopt);
        EXPECT_EQ(plain->sourceEvidence.authentication,
                  (std::vector{SourceAuthenticationEvidence::httpsTransport(),
                               SourceAuthenticationEvidence::unauthenticated()}));
    }
}

TEST_F(CustomRuleBuilder, WithoutDownloadTheUserInstallsByHand) {
    // The rule has a digest although the answer has no download. The evidence still lists it,
    // while the list of artifacts stays empty.
    rule.artifactSHA256 = std::string(kDigest);
    const auto made = candidate(answer(app, "custom", {}));
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->artifacts.empty());
    ASSERT_EQ(made->sourceEvidence.authentication.size(), 2u);
    EXPECT_EQ(made->sourceEvidence.authentication[1].kind, SourceAuthenticationEvidence::Kind::artifactSHA256);
    const auto planned = plan(*made);
    ASSERT_TRUE(planned.has_value());
    // std::get throws if the plan holds another alternative, so an artifact plan here would fail
    // the test as well.
    const auto& action = std::get<UserActionPlan>(*planned);
    EXPECT_EQ(action.code, "update.requiresUserAction.customRuleMissingArtifact");
    EXPECT_EQ(action.kind, UserActionPlanKind::manualInstallation);
    EXPECT_EQ(action.destination, UserActionDestination::instructions());
}

TEST_F(CustomRuleBuilder, ARuleEditedBetweenCandidateAndPlanIsRefused) {
    rule.artifactSHA256 = std::string(kDigest);
    const auto made = candidate(download("https://dl.test/App.zip"));
    ASSERT_TRUE(made.has_value());

    rule.artifactSHA256 = toUpper(kDigest);  // letter case of the digest alone is no edit
    EXPECT_TRUE(plan(*made).has_value());
    // The version key has no bearing on the artifact already chosen, yet setting it changes the
    // rule and so makes the candidate stale.
    rule.versionKey = "version";
    EXPECT_EQ(failure<CustomRuleTypedPlanError>(plan(*made)).kind, CustomKind::ruleChanged);
    // The key is taken back first, so that the next refusal is due to the address alone.
    rule.versionKey.reset();
    rule.updateURL = "https://rules.test/App.json";  // letter case of the address is an edit
    EXPECT_EQ(failure<CustomRuleTypedPlanError>(plan(*made)).kind, CustomKind::ruleChanged);
}

TEST_F(CustomRuleBuilder, PackagesAndTarballsAreNotPlanned) {
    // A tarball makes a valid candidate, with .tar.gz recognised as tar. The refusal comes only
    // when a plan is asked for, and the error then names the artifact's type.
    const auto tarball = candidate(download("https://dl.test/App-2.0.tar.gz"));
    ASSERT_TRUE(tarball.has_value());
    EXPECT_EQ(tarball->artifacts[0].kind, ArtifactType::tar);
    const auto refused = failure<CustomRuleTypedPlanError>(plan(*tarball));
    EXPECT_EQ(refused, (CustomRuleTypedPlanError{CustomKind::unsupportedArtifact, ArtifactType::tar}));

    const auto package = candidate(download("https://dl.test/App-2.0.pkg"));
    ASSERT_TRUE(package.has_value());
    // A package fails with another error type than a tarball: the check that refuses it is the
    // general validation of plans, which wants a verification profile, and not the rule builder's
    // own list of kinds.
    EXPECT_EQ(failure<SourceExecutionPlanValidationError>(plan(*package)).kind,
              SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired);
}

// ---- GitHub ----

class GitHubBuilder : public ::testing::Test {
protected:
    TempDir dir;
    // The web host is replaced, so the builder takes code.test where it would otherwise expect
    // GitHub's own host. The addresses in these tests use it for that reason.
    GitHubTypedPlanBuilder builder{TypedPlanHosts{.gitHubWebHost = "code.test"}};
    AppInstallation app = installationOf(BundleBuilder(dir.path()).name("Hub").write());

    // The owner has a capital letter so that tests can tell where case is kept and where it is
    // not. A download is written to both places the builder compares; without one, neither is set.
    UpdateInfo release(std::optional<std::string> download, std::string tag = "v2.0") const {
        UpdateInfo info =
            answer(app, "github", {{"githubOwner", "Acme"}, {"githubRepository", "tool"}, {"githubReleaseTag", tag}});
        if (download) {
            info.downloadURL = Url::parse(*download);
            info.actionPayload["downloadURL"] = *download;
        }
        return info;
    }
    std::expected<UpdateCandidate, TypedPlanError> candidate(const UpdateInfo& info) const {
        return builder.makeCandidate(info, app, 1.0, {});
    }
};

TEST_F(GitHubBuilder, ReleaseIdentityRules) {
    // Dots, slashes, hyphens and plus signs are fine inside a tag.
    for (const char* tag : {"1.2.3", "release/1.2", "1.0-beta+7"})
        EXPECT_TRUE(GitHubTypedPlanBuilder::isValidReleaseTag(tag)) << tag;
    for (const std::string& tag : std::vector<std::string>{"1..2", "a//b", "/1.0", "1.0/", "1.0.", "1 0", "1~0",
                                                           "x@{y}", "feature/.hidden", "build.LOCK", " 1.0", "a\tb",
                                                           "a\u200Bb", std::string(201, 'a')})
        EXPECT_FALSE(GitHubTypedPlanBuilder::isValidReleaseTag(tag)) << tag;
    // The limit is inclusive: 200 characters pass and the 201 above do not.
    EXPECT_TRUE(GitHubTypedPlanBuilder::isValidReleaseTag(std::string(200, 'a')));

    // The second argument is the greatest length allowed, itself included: 39 is used for an owner
    // and 100 for a repository.
    EXPECT_TRUE(GitHubTypedPlanBuilder::isValidRepositoryComponent(std::string(39, 'o'), 39));
    EXPECT_FALSE(GitHubTypedPlanBuilder::isValidRepositoryComponent(std::string(40, 'o'), 39));
    EXPECT_TRUE(GitHubTypedPlanBuilder::isValidRepositoryComponent(std::string(100, 'r'), 100));
    EXPECT_FALSE(GitHubTypedPlanBuilder::isValidRepositoryComponent(std::string(101, 'r'), 100));
    for (const char* owner : {"-acme", ".acme", ".", "ac/me"})
        EXPECT_FALSE(GitHubTypedPlanBuilder::isValidRepositoryComponent(owner, 39)) << owner;

    UpdateInfo missing = release(std::nullopt);
    // An empty value counts as missing, not as invalid, so the two errors stay apart.
    missing.actionPayload["githubRepository"] = "";
    EXPECT_EQ(failure<GitHubTypedPlanError>(candidate(missing)).kind, GitHubKind::missingReleaseIdentity);
    EXPECT_EQ(failure<GitHubTypedPlanError>(candidate(release(std::nullopt, "1..2"))).kind,
              GitHubKind::invalidReleaseIdentity);
}

TEST_F(GitHubBuilder, ReleasePageMustBeTheReleaseTagPage) {
    struct Row {
        const char* page;
        bool accepted;
    };
    // Host, owner and repository may differ in letter case, but the tag may not: V2.0 is another
    // release than v2.0. A query is refused even when it is empty, as in the row that ends in a
    // bare question mark.
    const std::vector<Row> rows{
        {"https://code.test/ACME/Tool/releases/tag/v2.0", true},
        {"https://CODE.test/Acme/tool/releases/tag/v2.0", true},
        {"https://code.test/Acme/tool/releases/tag/V2.0", false},
        {"https://code.test/Acme/tool/releases/tag/v2.0?x=1", false},
        {"https://code.test/Acme/tool/releases/tag/v2.0?", false},
        {"https://code.test/Acme/tool/releases/tag/v2.0#notes", false},
        {"https://me@code.test/Acme/tool/releases/tag/v2.0", false},
        {"http://code.test/Acme/tool/releases/tag/v2.0", false},
        {"https://elsewhere.test/Acme/tool/releases/tag/v2.0", false},
    };
    for (const Row& row : rows) {
        UpdateInfo info = release(std::nullopt);
        // The release page reaches the builder through releaseNotesURL.
        info.releaseNotesURL = Url::parse(row.page);
        const auto made = candidate(info);
        if (row.accepted) {
            ASSERT_TRUE(made.has_value()) << row.page;
            // The accepted page is kept as the answer spelled it, capitals included, and not
            // rebuilt from owner, repository and tag.
            EXPECT_EQ(made->sourceEvidence.metadataOrigin->absoluteString(), row.page);
        } else {
            EXPECT_EQ(failure<GitHubTypedPlanError>(made).kind, GitHubKind::releaseMetadataMismatch) << row.page;
        }
    }
}

TEST_F(GitHubBuilder, DownloadMustComeFromTheReleaseDownloadPath) {
    struct Row {
        std::string download;
        // No value means that the download is accepted.
        std::optional<GitHubKind> error;
    };
    // The path has to begin with the download folder of this very release. Below it a further
    // folder and a query are allowed, which is looser than the rule for the release page. A wrong
    // tag, repository or host gets the same error as plain http.
    const std::vector<Row> rows{
        {"https://code.test/Acme/tool/releases/download/v2.0/Tool.zip", std::nullopt},
        {"https://code.test/acme/TOOL/releases/download/v2.0/sub/Tool.zip?raw=1", std::nullopt},
        {"https://code.test/Acme/tool/releases/download/v1.9/Tool.zip", GitHubKind::insecureArtifactURL},
        {"https://code.test/Acme/tool/releases/download/V2.0/Tool.zip", GitHubKind::insecureArtifactURL},
        {"https://code.test/Acme/other/releases/download/v2.0/Tool.zip", GitHubKind::insecureArtifactURL},
        {"https://objects.code.test/Acme/tool/releases/download/v2.0/Tool.zip", GitHubKind::insecureArtifactURL},
        {"http://code.test/Acme/tool/releases/download/v2.0/Tool.zip", GitHubKind::insecureArtifactURL},
    };
    for (const Row& row : rows) {
        const auto made = candidate(release(row.download));
        if (row.error) EXPECT_EQ(failure<GitHubTypedPlanError>(made).kind, *row.error) << row.download;
        else EXPECT_TRUE(made.has_value()) << row.download;
    }

    UpdateInfo slash = release("https://code.test/Acme/tool/releases/download/v2.0/Tool.zip");
    // Only the answer's address gets the trailing slash; the payload keeps the one without it.
    slash.downloadURL = Url::parse("https://code.test/Acme/tool/releases/download/v2.0/Tool.zip/");
    EXPECT_EQ(failure<GitHubTypedPlanError>(candidate(slash)).kind, GitHubKind::artifactURLMismatch);
    // An unparsable payload address leaves the answer's in force.
    slash.actionPayload["downloadURL"] = "::";
    EXPECT_TRUE(candidate(slash).has_value());
}

TEST_F(GitHubBuilder, ListedAssetsDecideKindAndArchitecture) {
    // The ending .bin says nothing about the kind of file, so the kind and the architectures can
    // only come from the listed asset.
    const std::string chosen = "https://code.test/Acme/tool/releases/download/v2.0/Tool.bin";
    UpdateArtifactCandidate listed = UpdateArtifactCandidate::fromURL(url(chosen));
    listed.containerType = ArtifactType::dmg;
    listed.archHint = ArtifactArchHint::universal2;
    UpdateArtifactCandidate other = UpdateArtifactCandidate::fromURL(url(chosen + ".sig"));

    UpdateInfo info = release(chosen);
    // The chosen asset is put second, so a builder that simply took the first entry would be
    // caught; the match has to be by address.
    info.actionPayload["artifactCandidates"] = *UpdateArtifactCandidate::encodeList({other, listed});
    info.actionPayload["downloadSize"] = "12 MB";
    auto made = candidate(info);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->artifacts[0].kind, ArtifactType::dmg);
    // The universal2 hint stands for two architectures, and the set holds both.
    EXPECT_EQ(made->artifacts[0].architectures.size(), 2u);
    EXPECT_EQ(made->artifacts[0].expectedByteCount, std::nullopt);
    // The owner was given as Acme, and the revision has it in small letters.
    EXPECT_EQ(made->metadataRevision, "github:acme/tool@v2.0");
    auto planned = builder.makeExecutionPlan(*made, app, {});
    ASSERT_TRUE(planned.has_value());
    EXPECT_EQ(std::get<ArtifactExecutionPlan>(*planned).installStrategy, InstallStrategy::mountDmgCopy);

    // This list can be read but doesn't contain the chosen download, so the candidate is refused.
    info.actionPayload["artifactCandidates"] = *UpdateArtifactCandidate::encodeList({other});
    EXPECT_EQ(failure<GitHubTypedPlanError>(candidate(info)).kind, GitHubKind::selectedArtifactMissingFromRelease);
    // A list that can't be read is treated as if there were none. The kind then has to come from
    // the address, and .bin leaves it unknown, which a candidate may be but a plan may not.
    info.actionPayload["artifactCandidates"] = "not json";
    made = candidate(info);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->artifacts[0].kind, ArtifactType::unknown);
    EXPECT_EQ(failure<GitHubTypedPlanError>(builder.makeExecutionPlan(*made, app, {})),
              (GitHubTypedPlanError{GitHubKind::unsupportedArtifact, ArtifactType::unknown}));

    const auto package = candidate(release("https://code.test/Acme/tool/releases/download/v2.0/Tool.pkg"));
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(failure<SourceExecutionPlanValidationError>(builder.makeExecutionPlan(*package, app, {})).kind,
              SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired);
}

TEST_F(GitHubBuilder, WithoutDownloadTheUserViewsTheRelease) {
    // The slash in this tag is legal and has to survive as a slash in the page's address.
    const auto made = candidate(release(std::nullopt, "release/2.0"));
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->artifacts.empty());
    // The answer has no release page here, so the builder puts one together from the web host,
    // owner, repository and tag.
    EXPECT_EQ(made->sourceEvidence.metadataOrigin->absoluteString(),
              "https://code.test/Acme/tool/releases/tag/release/2.0");
    const auto planned = builder.makeExecutionPlan(*made, app, {});
    ASSERT_TRUE(planned.has_value());
    const auto& action = std::get<UserActionPlan>(*planned);
    EXPECT_EQ(action.code, "update.requiresUserAction.githubReleaseMissingArtifact");
    EXPECT_EQ(action.actionTitle, "View Release");
    // The user is sent to the same page that the evidence gives as origin.
    EXPECT_EQ(action.destination.url, made->sourceEvidence.metadataOrigin);
}

}  // namespace
}  // namespace tandrel
