/*
 * Drives the validator that decides whether a downloaded bundle may replace the installed one, and
 * compares its outcome as text. Most tests feed it fixed inspection answers and a fake assessment
 * tool, while the notarization logic between them is the real one. A result passes through the
 * strict signature check, the identity rules of the installed app and the notarization comparison,
 * and describe() turns what comes out into one string. The last test swaps the fixed answers for
 * real inspectors and bundles signed by a test authority.
 */
#include "trust/StrictAppleCodeSignatureValidator.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/Text.h"
#include "process/ProcessRunner.h"
#include "support/FakeTool.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

using test::TempDir;
using E = StrictAppleCodeSignatureValidationError;
using N = AppleCodeNotarizationInspectionResult;
using NCase = N::Case;

// Gives the same answer whatever path and team it is asked about, so a test can set the strict
// result directly and needs no bundle on disk.
class FixedStrictInspector final : public StrictAppleCodeInspecting {
public:
    explicit FixedStrictInspector(StrictAppleCodeInspectionResult result) : result_(std::move(result)) {}
    StrictAppleCodeInspectionResult inspect(const std::filesystem::path&, std::string_view) const override { return result_; }

private:
    StrictAppleCodeInspectionResult result_;
};

// Answers by path: the replacement and the installed application get their own answers.
class FixedRequirementInspector final : public AppleCodeNotarizationRequirementInspecting {
public:
    FixedRequirementInspector(N replacement, N installed) : replacement_(replacement), installed_(installed) {}
    N inspect(const std::filesystem::path& code) const override {
        // The name matches the path that appleSignedProfile() sets for the installed app. Any
        // other name gets the replacement's answer, so a downloaded bundle in these tests must not
        // be called Installed.app.
        return code.filename() == "Installed.app" ? installed_ : replacement_;
    }

private:
    N replacement_, installed_;
};

// The team is stored exactly as given, including case and spaces, which one test relies on. The
// identifier and fingerprint set here are what the migration test has to repeat for its migration
// to match.
ApplicationTrustProfile appleSignedProfile(const std::string& team = "ABCDE12345") {
    ApplicationTrustProfile profile;
    profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned(team, "com.example.fixture", std::nullopt);
    profile.installedFingerprint.canonicalPath = "/Applications/Installed.app";
    profile.expectedBundleIdentifier = "com.example.fixture";
    profile.candidateFingerprint = {std::string(64, 'a')};
    return profile;
}

// Reduces success and the error kinds to one string, so a table can hold its expectations as text.
// The last std::get throws if the error is some other kind, which fails the test instead of hiding
// it.
std::string describe(const std::expected<void, ReplacementValidationError>& result) {
    if (result) return "accepted";
    if (const auto* failure = std::get_if<StrictAppleCodeSignatureValidationFailure>(&result.error())) return failure->description();
    if (const auto* trust = std::get_if<UserDownloadTrustError>(&result.error())) return userDownloadTrustErrorDescription(*trust);
    return std::get<ArtifactContentDigestFailure>(result.error()).message;
}

class StrictAppleCodeSignatureValidatorTest : public ::testing::Test {
protected:
    // Only the outer ends are replaced: the strict result, the requirement answers and the
    // assessment program. The digest callback captures the fixture and reads digest_ when it is
    // called, so the validator must not outlive the test. The key callback reports "KEY" for every
    // bundle, which is the value a matching migration has to name.
    StrictAppleCodeSignatureValidator validator(StrictAppleCodeInspectionResult strict, N replacement, N installed,
                                                const std::filesystem::path& assessmentTool, double timeout = 30) {
        auto runner = std::make_shared<ProcessRunner>();
        auto gatekeeper = std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, assessmentTool, timeout);
        auto notarization = std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<FixedRequirementInspector>(replacement, installed), gatekeeper);
        return StrictAppleCodeSignatureValidator(
            std::make_shared<FixedStrictInspector>(std::move(strict)), notarization, CodeSigningAnchors(),
            [this](const std::filesystem::path&) -> std::expected<std::string, std::string> { return digest_; },
            [](const std::filesystem::path&) -> std::optional<std::string> { return "KEY"; });
    }

    // Holds the scripts of the fake tools and the bundle paths. Some of those paths are only
    // names, since the fixed inspectors do not open them.
    TempDir dir_;
    std::string digest_ = std::string(64, 'b');
};

TEST_F(StrictAppleCodeSignatureValidatorTest, NotarizationMatrix) {
    test::FakeTool notarizedTool(dir_.path(), "assess-notarized");
    // The assessment counts as notarized by its source line, here on standard error. The quiet
    // tool below names a plain Developer ID instead, which leaves a replacement not notarized.
    notarizedTool.otherwise({.standardError = "/x/Y.app: accepted\nsource=Notarized Developer ID\n"});
    test::FakeTool rejectedTool(dir_.path(), "assess-rejected");
    // This tool prints the notarized source but exits with 3. The row using it expects acceptance,
    // so such an exit is not treated as an undetermined state.
    rejectedTool.otherwise({.standardError = "source=Notarized Developer ID\n", .exitCode = 3});
    test::FakeTool silentTool(dir_.path(), "assess-silent");
    silentTool.otherwise({.standardOutput = "accepted\nsource=Developer ID\n"});
    test::FakeTool hangingTool(dir_.path(), "assess-hangs");
    // Sleeps for an hour while its row allows one second, so the assessor has to give up. The
    // outcome is then unknown and not "not notarized", which would have let the pair through.
    hangingTool.otherwise({.sleepSeconds = 3600});

    // The strict check passes in every row, so the expected text depends on the notarization
    // answers alone.
    const auto valid = StrictAppleCodeInspectionResult::of(StrictAppleCodeInspectionResult::Case::valid, "ABCDE12345");
    const N notarized = N::of(NCase::notarized), notNotarized = N::of(NCase::notNotarized), revoked = N::of(NCase::revoked),
            unavailable = N::of(NCase::unavailable, -67061);
    const std::string downgrade =
        "The installed app is notarized, but the downloaded replacement is not. Tandrel blocked this security downgrade and installed nothing.";
    // Each row pairs the requirement answers for both sides with a tool. The tool matters when the
    // requirement says the replacement is not notarized: with the notarized tool that row is
    // accepted, with the quiet one and a notarized installed app it is blocked as a downgrade. The
    // pointers refer to the tools declared above, which outlive the table.
    struct Case {
        const char* name;
        N replacement, installed;
        const test::FakeTool* tool;
        std::string expected;
        double timeout = 30;
    } cases[] = {
        {"replacement notarized by requirement", notarized, notarized, &silentTool, "accepted"},
        {"replacement notarized by assessment", notNotarized, notarized, &notarizedTool, "accepted"},
        {"assessment text with a failing exit", notNotarized, notNotarized, &rejectedTool, "accepted"},
        {"legacy pair", notNotarized, notNotarized, &silentTool, "accepted"},
        {"installed notarized, replacement not", notNotarized, notarized, &silentTool, downgrade},
        {"installed revoked", notNotarized, revoked, &silentTool,
         "Apple has revoked the installed app's notarization, so Tandrel cannot use it to authorize a legacy update. Nothing was installed."},
        {"installed unknown", notNotarized, unavailable, &silentTool,
         "Tandrel could not determine whether the installed app is notarized, so it cannot safely authorize a non-notarized "
         "replacement. Nothing was installed."},
        {"replacement revoked", revoked, notNotarized, &silentTool, "Apple has revoked the downloaded app's notarization. Nothing was installed."},
        {"replacement unknown", unavailable, notNotarized, &silentTool,
         "Tandrel could not determine the downloaded app's notarization state. Nothing was installed."},
        {"assessment never exits", notNotarized, notNotarized, &hangingTool,
         "Tandrel could not determine the downloaded app's notarization state. Nothing was installed.", 1},
    };
    // A validator is built per row because its answers are fixed at construction. An undetermined
    // or revoked state on the installed side is refused too, since the exception for two
    // non-notarized apps needs a definite answer.
    for (const auto& c : cases) {
        const auto result = validator(valid, c.replacement, c.installed, c.tool->path(), c.timeout)
                                .validate(dir_ / "Replacement.app", appleSignedProfile());
        EXPECT_EQ(describe(result), c.expected) << c.name;
    }
    // The installed side of a notarized pair is never asked; the tool saw only the replacement.
    ASSERT_FALSE(notarizedTool.invocations().empty());
    // The arguments are compared as a whole, with "--" directly before the path so that the path
    // cannot be read as an option.
    EXPECT_EQ(notarizedTool.invocations()[0].arguments,
              (std::vector<std::string>{"--assess", "--type", "execute", "--verbose=2", "--", (dir_ / "Replacement.app").string()}));
}

TEST_F(StrictAppleCodeSignatureValidatorTest, StrictResultsAndInstalledIdentitiesMapToTheirErrors) {
    using S = StrictAppleCodeInspectionResult;
    test::FakeTool tool(dir_.path(), "assess");
    tool.otherwise({});
    // Used for both sides, this is the pair that notarization lets through, so the refusals below
    // come from the strict result or the installed identity.
    const N none = N::of(NCase::notNotarized);
    // The team texts have two sources. A mismatch prints both teams from the inspection result,
    // while an unsigned or team-less replacement prints the team of the profile.
    const std::pair<S, std::string> strictCases[] = {
        {S::of(S::Case::teamIdentifierMismatch, "ZZZZZ99999", "ABCDE12345"),
         "The downloaded app is signed by Team ID ZZZZZ99999, but the installed app is signed by Team ID ABCDE12345. Tandrel could "
         "not verify an authorized publisher change, so nothing was installed."},
        {S::of(S::Case::unsignedCode),
         "The installed app is signed by Team ID abcde12345 , but the downloaded replacement is unsigned. Nothing was installed."},
        {S::of(S::Case::teamIdentifierMissing),
         "The downloaded app did not contain the expected Team ID abcde12345 . Nothing was installed."},
        {S::of(S::Case::strictValidationFailed, "", "", -67054),
         "The downloaded app's Apple signature, sealed resources, or nested code failed strict validation. Nothing was installed."},
        {S::of(S::Case::invalidExpectedTeamIdentifier),
         "The installed app's publisher identity is malformed, so Tandrel could not verify continuity. Nothing was installed."},
    };
    // The profile's team is in lower case with a space at the end, and it appears unchanged in the
    // messages, which makes visible where each text took its team from.
    for (const auto& [strict, expected] : strictCases)
        EXPECT_EQ(describe(validator(strict, none, none, tool.path()).validate(dir_ / "R.app", appleSignedProfile("abcde12345 "))),
                  expected);

    const auto valid = S::of(S::Case::valid, "ABCDE12345");
    ApplicationTrustProfile profile = appleSignedProfile();
    // The team is still present, but a failed signature on the installed app means it proves
    // nothing, so a valid replacement of the same team is refused as well.
    profile.installedCodeIdentity = InstalledCodeIdentity::invalid(-67054, "ABCDE12345", std::nullopt, std::nullopt);
    EXPECT_EQ(describe(validator(valid, none, none, tool.path()).validate(dir_ / "R.app", profile)),
              "Tandrel could not establish a valid Apple signing identity for the installed app. The update was not installed.");
    // An ad hoc signature names no publisher to compare with. The decision then rests on the
    // accepted source evidence, which is still empty at this point.
    profile.installedCodeIdentity = InstalledCodeIdentity::adHoc("x", std::nullopt);
    EXPECT_EQ(describe(validator(valid, none, none, tool.path()).validate(dir_ / "R.app", profile)),
              "The installed app has no verifiable Apple publisher identity, and no accepted signature, digest, key, or source "
              "transaction authenticates the downloaded bytes. Nothing was installed.");
    // The approval holds the digest in capitals, "BBB..." against the computed "bbb...". It is
    // refused as changed content, so digests are compared as exact text.
    profile.sourceEvidence.authentication.insert(
        AcceptedSourceAuthentication::userApprovedArtifact("a", toUpper(digest_), "c"));
    EXPECT_EQ(describe(validator(valid, none, none, tool.path()).validate(dir_ / "R.app", profile)),
              "The downloaded app changed after it was reviewed. Nothing was installed.");
    // Assigning replaces the whole set, which removes the approval in capitals inserted before.
    // With only the exact digest left, the same bundle is accepted.
    profile.sourceEvidence.authentication = {AcceptedSourceAuthentication::userApprovedArtifact("a", digest_, "c")};
    EXPECT_EQ(describe(validator(valid, none, none, tool.path()).validate(dir_ / "R.app", profile)), "accepted");
}

TEST_F(StrictAppleCodeSignatureValidatorTest, MigrationRules) {
    using S = StrictAppleCodeInspectionResult;
    test::FakeTool tool(dir_.path(), "assess");
    tool.otherwise({});
    // The strict answer reports the new team, as the inspection of a replacement that fits the
    // migration would.
    const auto valid = S::of(S::Case::valid, "NEWTEAM123");
    const N none = N::of(NCase::notNotarized), notarized = N::of(NCase::notarized);
    const ApplicationTrustProfile profile = appleSignedProfile();
    // The migration has to agree with the profile on candidate fingerprint and existing
    // identifier, and with the replacement on team and source key. The copies below each break one
    // of these.
    AuthenticatedPublisherMigration migration;
    migration.migrationIdentifier = Uuid::random();
    migration.candidateFingerprint = profile.candidateFingerprint;
    migration.existingBundleIdentifier = "com.example.fixture";
    migration.replacementTeamIdentifier = "NEWTEAM123";
    migration.replacementSourcePublicKey = "KEY";

    EXPECT_EQ(describe(validator(valid, notarized, none, tool.path()).validateMigration(dir_ / "R.app", profile, migration)), "accepted");
    // Neither side is notarized, a pair that an ordinary update would be allowed. An identity
    // change gets no such exception, so the replacement itself must be notarized.
    EXPECT_EQ(describe(validator(valid, none, none, tool.path()).validateMigration(dir_ / "R.app", profile, migration)),
              "The identity-changing replacement is not notarized. Tandrel requires notarization for an Apple-signed publisher "
              "migration, so nothing was installed.");
    auto otherBundle = migration;
    otherBundle.existingBundleIdentifier = "com.example.other";
    EXPECT_EQ(describe(validator(valid, notarized, none, tool.path()).validateMigration(dir_ / "R.app", profile, otherBundle)),
              "The replacement validator cannot authenticate this publisher migration. Nothing was installed.");
    auto noTeam = migration;
    // Without a new team there is no Apple publisher to hold the replacement to, so the valid
    // strict result does not help and the error is that of an app without a verifiable identity.
    noTeam.replacementTeamIdentifier.reset();
    EXPECT_EQ(describe(validator(valid, notarized, none, tool.path()).validateMigration(dir_ / "R.app", profile, noTeam)),
              "The installed app has no verifiable Apple publisher identity, and no accepted signature, digest, key, or source "
              "transaction authenticates the downloaded bytes. Nothing was installed.");
    auto otherKey = migration;
    // The key found in the bundle is still "KEY", so a migration that names another one shows that
    // the download is not the app the old publisher described.
    otherKey.replacementSourcePublicKey = "OTHER";
    EXPECT_EQ(describe(validator(valid, notarized, none, tool.path()).validateMigration(dir_ / "R.app", profile, otherKey)),
              "The downloaded app does not contain the replacement source key authenticated by the existing publisher. Nothing was installed.");
}

TEST_F(StrictAppleCodeSignatureValidatorTest, RealSignedReplacementOfARealSignedInstallation) {
    // Building and signing real binaries needs these external programs, so the test is skipped on
    // machines that lack them and does not fail there.
    if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
    test::TestCodeSigningAuthority authority(dir_ / "ca");
    // The root of the test authority is the only anchor loaded, and the validator and both
    // inspectors must share it for the fixture signatures to chain to a known root.
    const CodeSigningAnchors anchors = *CodeSigningAnchors::fromFiles({authority.rootFile()});
    auto sign = [&](const std::string& folder, const std::string& team) {
        return test::makeTeamSignedFixtureBundle(dir_ / folder, authority, team);
    };
    const auto installed = sign("installed", "ABCDE12345");
    const auto same = sign("same", "ABCDE12345");
    const auto other = sign("other", "ZZZZZ99999");
    test::FakeTool tool(dir_.path(), "assess");
    // The tool exits with 3 and prints no source line, and no notarization service is available,
    // so the bundles are judged as a pair without notarization.
    tool.otherwise({.exitCode = 3});
    auto runner = std::make_shared<ProcessRunner>();
    const StrictAppleCodeSignatureValidator real(
        std::make_shared<SecurityStrictAppleCodeInspector>(anchors),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(), anchors),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, tool.path())),
        anchors, [](const std::filesystem::path&) -> std::expected<std::string, std::string> { return std::string(); },
        [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; });
    ApplicationTrustProfile profile = appleSignedProfile();
    // The installed path must point at the real bundle, since real inspectors open it, unlike the
    // fixed ones that only looked at the name.
    profile.installedFingerprint.canonicalPath = installed.string();
    EXPECT_EQ(describe(real.validate(same, profile)), "accepted");
    EXPECT_EQ(describe(real.validate(other, profile)),
              "The downloaded app is signed by Team ID ZZZZZ99999, but the installed app is signed by Team ID ABCDE12345. Tandrel could "
              "not verify an authorized publisher change, so nothing was installed.");
    // This must follow the first validation, because it alters the accepted bundle in place. One
    // added line break leaves the property list readable but breaks the seal over its bytes. The
    // temporary stream closes at the end of the statement, so the change is on disk before the
    // next check.
    std::ofstream(same / "Contents" / "Info.plist", std::ios::app) << "\n";
    EXPECT_EQ(describe(real.validate(same, profile)),
              "The downloaded app's Apple signature, sealed resources, or nested code failed strict validation. Nothing was installed.");
}

}  // namespace
}  // namespace tandrel
