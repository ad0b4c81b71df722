/*
 * Checks when a staged application from an unknown source may be promoted to replace the installed
 * one, and which error each refusal carries. A fixture writes an installed bundle, a staged bundle
 * and a small archive into a temporary folder, with two fakes answering for the signature reader
 * and the strict validator. The refusal cases change the fixture first and then call the
 * authenticator, so the error can be tied to that change. The curated feed test calls the plan
 * check by itself, and the Sparkle test adds a signature over the archive's bytes.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/Crypto.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"
#include "support/TestSigningKey.h"
#include "support/TrustFixtures.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {
namespace {

using Kind = UnknownArtifactPromotionError::Kind;

// The code signature of the staged application, as the platform would read it.
class StagedIdentity final : public InstalledCodeIdentityInspecting {
public:
    // The team is in lower case here while the receipt is expected to hold ABCDE12345, so the
    // match must not depend on case. Tests overwrite this field to stage another signer.
    InstalledCodeIdentity identity = InstalledCodeIdentity::appleSigned("abcde12345", "com.example.fixture", std::nullopt);
    InstalledCodeIdentity inspect(const std::filesystem::path&) const override { return identity; }
};

// The strict replacement validation's verdict.
class StrictVerdict final : public ReplacementCodeSignatureValidating {
public:
    // The paths and the profile handed to the validator are ignored; this flag alone decides, so
    // the bundles on disk need no real signature.
    bool passes = true;
    std::expected<void, ReplacementValidationError> validate(const std::filesystem::path&,
                                                             const ApplicationTrustProfile&) const override {
        if (passes) return {};
        return std::unexpected(ReplacementValidationError(StrictAppleCodeSignatureValidationFailure::of(
            StrictAppleCodeSignatureValidationError::strictValidationFailed)));
    }
    std::expected<void, ReplacementValidationError> validateMigration(
        const std::filesystem::path& replacement, const ApplicationTrustProfile& profile,
        const std::optional<AuthenticatedPublisherMigration>&) const override {
        // A migration gets the same verdict as an ordinary replacement, whatever migration
        // evidence comes with it.
        return validate(replacement, profile);
    }
};

// 64 hexadecimal digits in mixed case, so a receipt that kept the text unchanged would differ from
// toLower(kDigest).
const std::string kDigest = std::string(32, 'A') + std::string(32, 'f');

// An unknown-source plan found by the bounded GitHub resolver, a downloaded file and the staged
// application it produced.
struct PromotionFixture {
    // Members are initialized in the order of their declaration: installed needs dir, and update
    // needs installed. Keep dir first, or the paths below would be built from an object that does
    // not exist yet.
    test::TempDir dir;
    test::TestSigningKey key;
    std::filesystem::path installed = test::BundleBuilder(dir.path()).folderName("Installed.app").write();
    test::TrustFixture update{installed, SourceIdentifier::unknownFallback()};
    std::filesystem::path staged = test::BundleBuilder(dir / "staging").write();
    std::filesystem::path artifact = dir / "app-2.0.zip";
    // These two are shared with each authenticator built below, so a test can change the signer or
    // the verdict after construction and the next call sees it.
    std::shared_ptr<StagedIdentity> identity = std::make_shared<StagedIdentity>();
    std::shared_ptr<StrictVerdict> verdict = std::make_shared<StrictVerdict>();

    PromotionFixture() {
        update.plan.sourceEvidence.releaseIdentifier = "boundedGitHubResolver";
        update.plan.sourceEvidence.authentication = {SourceAuthenticationEvidence::httpsTransport()};
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a test authenticates. There is no newline after them, and the Sparkle test must
        // sign exactly this text.
        std::ofstream(artifact) << "zip bytes";
    }
    UnknownArtifactPromotionAuthenticator authenticator() const { return {identity, verdict, TypedPlanHosts{}}; }
    // Apart from the digest, the inputs are read from the fixture's fields at the time of the
    // call, so a test has to make its changes first.
    std::expected<UnknownPromotionReceipt, UnknownArtifactPromotionError> authenticate(std::string_view digest = kDigest) const {
        return authenticator().authenticate(artifact, digest, staged, update.plan, update.profile, update.operationID, 1000);
    }
};

TEST(UnknownArtifactPromotion, TheStagedAppOfTheInstalledTeamIsPromotedWithAReceipt) {
    PromotionFixture f;
    // The line break must be trimmed before the digest is measured, and the receipt then holds the
    // 64 digits in lower case.
    const auto receipt = f.authenticate(kDigest + "\n");
    ASSERT_TRUE(receipt) << receipt.error().description();
    EXPECT_EQ(receipt->observedArtifactSHA256, toLower(kDigest));
    EXPECT_EQ(receipt->discoveryOrigin, UnknownArtifactDiscoveryOrigin::boundedGitHubResolver);
    EXPECT_EQ(receipt->expectedTeamIdentifier, "ABCDE12345");
    EXPECT_EQ(receipt->observedTeamIdentifier, "ABCDE12345");
    EXPECT_EQ(receipt->artifactIdentifier, "app-2.0");
    EXPECT_EQ(receipt->operationID, f.update.operationID);
    // The whole set is compared, so a mechanism that is missing or one too many both fail the
    // test.
    EXPECT_EQ(receipt->trustMechanisms, (std::set{UnknownPromotionTrustMechanism::appleTeamContinuity,
                                                   UnknownPromotionTrustMechanism::strictCodeValidation,
                                                   UnknownPromotionTrustMechanism::notarizationContinuity}));
}

TEST(UnknownArtifactPromotion, AnythingElseThanTheApprovedArtifactIsRefused) {
    struct Case {
        const char* name;
        std::function<void(PromotionFixture&)> change;
        UnknownArtifactPromotionError expected;
        // Cases that leave this out use the valid digest. The view points into kDigest, which
        // outlives the table.
        std::string_view digest = kDigest;
    };
    // The expected error is compared with its two values as well as its kind: first what was
    // expected, then what was observed. The identifier " com.example.Fixture " shows both rules
    // for bundle identifiers: the spaces are trimmed in the error, but the capital F still makes
    // it a mismatch. Two spaces alone count as no identifier.
    const std::vector<Case> cases = {
        {"another bundle identifier",
         [](auto& f) { f.staged = test::BundleBuilder(f.dir / "other").bundleIdentifier(" com.example.Fixture ").write(); },
         {Kind::applicationIdentityMismatch, "com.example.fixture", "com.example.Fixture"}},
        {"no bundle identifier",
         [](auto& f) { f.staged = test::BundleBuilder(f.dir / "blank").bundleIdentifier("  ").write(); },
         {Kind::applicationIdentityMissing}},
        {"another team",
         [](auto& f) { f.identity->identity = InstalledCodeIdentity::appleSigned("OTHER12345", std::nullopt, std::nullopt); },
         {Kind::replacementPublisherMismatch, "ABCDE12345", "OTHER12345"}},
        {"an ad-hoc staged app",
         [](auto& f) { f.identity->identity = InstalledCodeIdentity::adHoc(std::nullopt, std::nullopt); },
         {Kind::replacementPublisherMissing}},
        {"strict validation fails", [](auto& f) { f.verdict->passes = false; }, {Kind::replacementTrustValidationFailed}},
        {"a digest of 63 digits", [](auto&) {}, {Kind::invalidObservedDigest}, std::string_view(kDigest).substr(1)},
        {"a package", [](auto& f) { f.update.plan.artifact.kind = ArtifactType::pkg; }, {Kind::unsupportedArtifact}},
        {"an ad-hoc installed app",
         [](auto& f) { f.update.profile.installedCodeIdentity = InstalledCodeIdentity::adHoc(std::nullopt, std::nullopt); },
         {Kind::unsupportedInstalledIdentity}},
        {"https twice",
         [](auto& f) { f.update.plan.sourceEvidence.authentication.push_back(SourceAuthenticationEvidence::httpsTransport()); },
         {Kind::untrustedDiscoveryOrigin}},
        {"plain http download",
         [](auto& f) { f.update.plan.artifact.url = Url::parse("http://downloads.example.com/app-2.0.zip"); },
         {Kind::insecureTransport}},
        {"a migration envelope",
         [](auto& f) { f.update.plan.publisherMigrationEnvelope = PublisherMigrationEnvelope{"a", "b"}; }, {Kind::invalidPlan}},
        {"another candidate", [](auto& f) { f.update.profile.candidateID = Uuid::random(); }, {Kind::invalidPlan}},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps one change from causing the refusal of the next.
        PromotionFixture f;
        c.change(f);
        const auto result = f.authenticate(c.digest);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().description();
    }
    // Pins the order of the two teams: the second value is the staged app's signer and the first
    // the installed app's. Swapping them would turn the message around.
    EXPECT_EQ(UnknownArtifactPromotionError(Kind::replacementPublisherMismatch, "ABCDE12345", "OTHER12345").description(),
              "The staged app was signed by Team ID OTHER12345, but the installed app is signed by Team ID ABCDE12345.");
}

TEST(UnknownArtifactPromotion, TheCuratedFeedOnlyAtItsFixedAddresses) {
    PromotionFixture f;
    const TypedPlanHosts hosts;
    auto& plan = f.update.plan;
    plan.sourceEvidence.releaseIdentifier = "curatedPublisherFeed";
    // The bundle identifier stands in four places, the expected one and the installed
    // fingerprint's in both plan and profile. All four are changed together so that they still
    // agree.
    plan.expectedBundleIdentifier = f.update.profile.expectedBundleIdentifier = "zozudive.vezevu.razizer";
    plan.identity.installedFingerprint.bundleIdentifier = "zozudive.vezevu.razizer";
    f.update.profile.installedFingerprint.bundleIdentifier = "zozudive.vezevu.razizer";
    plan.sourceEvidence.metadataOrigin =
        Url::parse("https://" + hosts.curatedFeedHost + "/desktop/releases/darwin/universal/RELEASES.json");
    plan.expectedVersion = NormalizedVersion::make("2.1.0-beta.1");
    plan.artifact.url = Url::parse("https://" + hosts.curatedFeedHost +
                                   "/desktop/releases/darwin/universal/Zadeda-darwin-universal-2.1.0-beta.1.zip");
    EXPECT_TRUE(UnknownArtifactPromotionAuthenticator::validatePlan(plan, f.update.profile, hosts));
    // The version and the file name change together and still agree with each other, yet a leading
    // "v" is refused, while the pre-release 2.1.0-beta.1 above is accepted.
    plan.expectedVersion = NormalizedVersion::make("v2.1.0");
    plan.artifact.url = Url::parse("https://" + hosts.curatedFeedHost +
                                   "/desktop/releases/darwin/universal/Zadeda-darwin-universal-v2.1.0.zip");
    EXPECT_EQ(UnknownArtifactPromotionAuthenticator::validatePlan(plan, f.update.profile, hosts).error(),
              UnknownArtifactPromotionError(Kind::untrustedDiscoveryOrigin));
}

TEST(UnknownArtifactPromotion, FromTheInstalledSparkleFeedTheBytesMustAlsoVerify) {
    PromotionFixture f;
    f.installed = test::BundleBuilder(f.dir / "keyed").extra("SUPublicEDKey", base64Encode(f.key.rawPublicKey())).write();
    // The trust fixture is built again so that it is made from the bundle that carries the public
    // key. This also discards what the constructor set in the plan, so the origin and the HTTPS
    // evidence are filled in once more.
    f.update = test::TrustFixture(f.installed, SourceIdentifier::unknownFallback());
    f.update.plan.sourceEvidence.releaseIdentifier = "installedSparkleFeed";
    f.update.plan.sourceEvidence.authentication = {SourceAuthenticationEvidence::httpsTransport()};

    EXPECT_EQ(f.authenticate().error(), UnknownArtifactPromotionError(Kind::requiredSparkleSignatureMissing));
    // A well-formed signature by the right key, but over other content, is told apart from a
    // missing one.
    f.update.plan.artifact.sparkleEd25519Signature = base64Encode(f.key.sign("other bytes"));
    EXPECT_EQ(f.authenticate().error(), UnknownArtifactPromotionError(Kind::invalidSparkleSignature));
    f.update.plan.artifact.sparkleEd25519Signature = base64Encode(f.key.sign("zip bytes"));
    const auto receipt = f.authenticate();
    ASSERT_TRUE(receipt) << receipt.error().description();
    EXPECT_TRUE(receipt->trustMechanisms.contains(UnknownPromotionTrustMechanism::sparkleEd25519));
    // The three mechanisms of an ordinary promotion plus the Sparkle signature.
    EXPECT_EQ(receipt->trustMechanisms.size(), 4u);
}

}  // namespace
}  // namespace tandrel
