/*
 * Drives ApplicationTrustProfileBuilder with an installation and an update candidate that agree
 * with each other, then bends them one way at a time. The first test checks which error each bad
 * candidate gives and that the code inspector is not run for it. The second checks how accepted
 * claims are trimmed, folded and merged, and which of them become flags instead of set entries.
 * The last sends a profile through its JSON text and back. The tests share the Fixture, built anew
 * for each case, and an inspector that counts its calls.
 */
#include "trust/ApplicationTrustProfileBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/Text.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;
using Error = ApplicationTrustProfileError;
using Claim = SourceAuthenticationEvidence::Kind;

// Stands in for the real inspector with a fixed answer, so a profile's installedCodeIdentity is
// known in advance. The counter is mutable because inspect is const; tests keep their own
// shared_ptr to read it after the builder is gone.
class CountingInspector final : public InstalledCodeIdentityInspecting {
public:
    InstalledCodeIdentity inspect(const std::filesystem::path&) const override {
        ++calls;
        return InstalledCodeIdentity::unsignedCode();
    }
    mutable int calls = 0;
};

// Has 64 hex digits, in lower case and with letters among them, so toUpper(kDigest) is a different
// string that must still count as the same digest.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A pair the builder accepts as it stands. A table row therefore fails only because of what its
// change function edits, so a new required field has to be filled in here first.
struct Fixture {
    TempDir dir;
    AppInstallation installation;
    UpdateCandidate candidate;

    Fixture() {
        std::filesystem::create_directories(dir / "Real.app");
        // The installation is reached through the link while the fingerprint below names the real
        // folder. The path check passes only if the builder resolves the link before comparing.
        std::filesystem::create_symlink(dir / "Real.app", dir / "Link.app");
        installation.id = Uuid::random();
        // The trailing newline is deliberate: the fingerprint holds "com.example.app" without it,
        // so the builder has to trim before it compares. The trimmed form is also what the profile
        // reports.
        installation.bundleIdentifier = "com.example.app\n";
        installation.installLocation = dir / "Link.app";
        candidate.id = Uuid::random();
        candidate.appID = installation.id;
        candidate.source = {"sparkle"};
        candidate.installedFingerprint = InstalledAppFingerprint::make((dir / "Real.app").string(), "com.example.app", "1.0",
                                                                       std::nullopt, std::nullopt, std::nullopt);
        candidate.sourceEvidence.source = {"sparkle"};
        // The single artifact carries kDigest, and a digest claim has to match it. Any other
        // well-formed digest is unbound.
        candidate.artifacts = {ArtifactCandidate::make("artifact", std::nullopt, ArtifactType::unknown, {}, std::nullopt,
                                                      std::string(kDigest), std::nullopt,
                                                      *Url::parse("https://example.com/appcast.xml"))};
    }
};

// Each row makes one candidate the builder must refuse and names the exact error, since callers
// can tell the errors apart.
TEST(ApplicationTrustProfileBuilderTest, ErrorTable) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        Error expected;
    };
    // The digest rows separate three failures: substr(1) leaves 63 digits, "g" plus those 63 has
    // the right length but a wrong character, and 64 times 'f' is well formed but belongs to no
    // artifact. The blank key " \n" is empty once trimmed, so it counts as no key.
    const Case cases[] = {
        {"other application", [](Fixture& f) { f.candidate.appID = Uuid::random(); }, Error::applicationMismatch},
        {"other path", [](Fixture& f) { f.candidate.installedFingerprint.canonicalPath += "x"; }, Error::installedPathMismatch},
        {"other bundle", [](Fixture& f) { f.installation.bundleIdentifier = "com.example.other"; }, Error::installedBundleIdentifierMismatch},
        {"other source", [](Fixture& f) { f.candidate.sourceEvidence.source = {"github"}; }, Error::sourceMismatch},
        {"blank manifest key", [](Fixture& f) { f.candidate.sourceEvidence.authentication = {{Claim::signedManifest, " \n"}}; },
         Error::invalidManifestKeyIdentifier},
        {"63-digit digest", [](Fixture& f) { f.candidate.sourceEvidence.authentication = {{Claim::artifactSHA256, kDigest.substr(1)}}; },
         Error::invalidArtifactSHA256},
        {"non-hex digest", [](Fixture& f) { f.candidate.sourceEvidence.authentication = {{Claim::artifactSHA256, "g" + kDigest.substr(1)}}; },
         Error::invalidArtifactSHA256},
        {"unbound digest", [](Fixture& f) { f.candidate.sourceEvidence.authentication = {{Claim::artifactSHA256, std::string(64, 'f')}}; },
         Error::unboundArtifactSHA256},
        {"no artifacts", [](Fixture& f) {
             // Even the digest that the fixture normally accepts is unbound once no artifact is
             // left to carry it.
             f.candidate.artifacts.clear();
             f.candidate.sourceEvidence.authentication = {{Claim::artifactSHA256, kDigest}};
         }, Error::unboundArtifactSHA256},
        {"sparkle claim elsewhere", [](Fixture& f) {
             // Both sources change together. If only one did, the builder would report
             // sourceMismatch and the claim would not be the cause.
             f.candidate.source = f.candidate.sourceEvidence.source = {"github"};
             f.candidate.sourceEvidence.authentication = {{Claim::sparkleEd25519, std::nullopt}};
         }, Error::invalidSparkleEvidence},
        {"homebrew without release", [](Fixture& f) {
             // The fixture sets no releaseIdentifier, so the claimed "firefox" has nothing to
             // agree with.
             f.candidate.source = f.candidate.sourceEvidence.source = {"homebrew"};
             f.candidate.sourceEvidence.authentication = {{Claim::homebrewTransaction, "firefox"}};
         }, Error::invalidHomebrewEvidence},
        {"app store product in other case", [](Fixture& f) {
             f.candidate.source = f.candidate.sourceEvidence.source = {"appStore"};
             // Product identifiers are compared with case, so "ABC" and "abc" differ. Homebrew
             // names are not: the next test accepts " FIREFOX " for "Firefox".
             f.candidate.sourceEvidence.releaseIdentifier = "ABC";
             f.candidate.sourceEvidence.authentication = {{Claim::appStoreTransaction, "abc"}};
         }, Error::invalidAppStoreEvidence},
        {"https claim over http", [](Fixture& f) {
             // The https claim is held against the scheme of metadataOrigin, and a plain http feed
             // contradicts it.
             f.candidate.sourceEvidence.metadataOrigin = Url::parse("http://example.com/feed");
             f.candidate.sourceEvidence.authentication = {{Claim::httpsTransport, std::nullopt}};
         }, Error::insecureHTTPSTransportClaim},
        {"application checked before evidence", [](Fixture& f) {
             // Two things are wrong here, a foreign appID and an empty manifest key. The expected
             // error fixes the order: the candidate must belong to the application before its
             // evidence is looked at.
             f.candidate.appID = Uuid::random();
             f.candidate.sourceEvidence.authentication = {{Claim::signedManifest, ""}};
         }, Error::applicationMismatch},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        c.change(fixture);
        auto inspector = std::make_shared<CountingInspector>();
        auto profile = ApplicationTrustProfileBuilder(inspector).build(fixture.installation, fixture.candidate);
        // Must be an ASSERT, because reading error() from a result that holds a profile is not
        // valid. It ends the whole test, so later rows do not run after such a failure.
        ASSERT_FALSE(profile) << c.name;
        EXPECT_EQ(profile.error(), c.expected) << c.name;
        // Zero calls means that all the checks in the table come before the inspection.
        EXPECT_EQ(inspector->calls, 0) << c.name << ": a refused candidate costs no inspection";
    }
}

TEST(ApplicationTrustProfileBuilderTest, AcceptedEvidenceIsNormalisedAndDeduplicated) {
    Fixture fixture;
    // The scheme is in capitals to show that its case does not matter to the https check.
    fixture.candidate.sourceEvidence.metadataOrigin = Url::parse("HTTPS://example.com/feed");
    // Seven claims shrink to three entries. The two digests meet in lower case, " key-1 " and
    // "key-1" meet after trimming, and the blank Sparkle value becomes no value. The last two
    // claims leave the set and turn into flags.
    fixture.candidate.sourceEvidence.authentication = {
        {Claim::artifactSHA256, toUpper(kDigest)}, {Claim::artifactSHA256, kDigest}, {Claim::signedManifest, " key-1 "},
        {Claim::signedManifest, "key-1"}, {Claim::sparkleEd25519, "  "}, {Claim::httpsTransport, std::nullopt},
        {Claim::unauthenticated, std::nullopt}};
    auto inspector = std::make_shared<CountingInspector>();
    auto profile = ApplicationTrustProfileBuilder(inspector).build(fixture.installation, fixture.candidate);
    ASSERT_TRUE(profile);
    using A = AcceptedSourceAuthentication;
    EXPECT_EQ(profile->sourceEvidence.authentication,
              (std::set<A>{A::of(A::Kind::artifactSHA256, kDigest), A::of(A::Kind::signedManifest, "key-1"),
                           A::of(A::Kind::sparkleEd25519, std::nullopt)}));
    // The two flags do not exclude each other: transport over https says nothing about whether the
    // metadata itself was authenticated.
    EXPECT_TRUE(profile->sourceEvidence.usesHTTPSTransport);
    EXPECT_TRUE(profile->sourceEvidence.declaresUnauthenticatedMetadata);
    EXPECT_EQ(profile->expectedBundleIdentifier, "com.example.app");
    EXPECT_EQ(profile->installedCodeIdentity, InstalledCodeIdentity::unsignedCode());
    EXPECT_EQ(profile->candidateFingerprint, fixture.candidate.fingerprint());
    EXPECT_EQ(profile->schemaVersion, 1);
    // Checked before the builds below, which share this inspector and would raise the count.
    EXPECT_EQ(inspector->calls, 1);

    Fixture homebrew;
    homebrew.candidate.source = homebrew.candidate.sourceEvidence.source = {"homebrew"};
    homebrew.candidate.sourceEvidence.releaseIdentifier = "Firefox";
    // Trimmed and lowered, " FIREFOX " becomes "firefox", which also matches the release "Firefox"
    // without regard to case. The stored entry keeps the lowered form.
    homebrew.candidate.sourceEvidence.authentication = {{Claim::homebrewTransaction, " FIREFOX "}};
    profile = ApplicationTrustProfileBuilder(inspector).build(homebrew.installation, homebrew.candidate);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->sourceEvidence.authentication, (std::set<A>{A::of(A::Kind::homebrewTransaction, "firefox")}));

    Fixture empty;
    // A candidate without claims is still accepted. Its evidence equals a default-constructed one,
    // so the set is empty and both flags are unset.
    empty.candidate.sourceEvidence.authentication.clear();
    profile = ApplicationTrustProfileBuilder(inspector).build(empty.installation, empty.candidate);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->sourceEvidence, AcceptedSourceEvidence{});
}

// The JSON form of a profile: keys are the field names, each authentication one case object.
TEST(ApplicationTrustProfileBuilderTest, AProfileReadsBackFromItsJsonForm) {
    Fixture f;
    // No metadataOrigin is set in this fixture, yet the https claim is accepted and
    // usesHTTPSTransport is expected to be true further down.
    f.candidate.sourceEvidence.authentication = {
        SourceAuthenticationEvidence::artifactSHA256(kDigest),
        SourceAuthenticationEvidence::sparkleEd25519(),
        SourceAuthenticationEvidence::httpsTransport(),
    };
    auto profile = ApplicationTrustProfileBuilder(std::make_shared<CountingInspector>()).build(f.installation, f.candidate);
    ASSERT_TRUE(profile);
    // These two are added to the finished profile, past the builder's checks, to cover a case with
    // several named values and one with a single named value.
    profile->sourceEvidence.authentication.insert(AcceptedSourceAuthentication::userApprovedArtifact("a", "s", "i"));
    profile->sourceEvidence.authentication.insert(
        AcceptedSourceAuthentication::of(AcceptedSourceAuthentication::Kind::appStoreTransaction, "497"));

    const auto text = encodeRecordText(*profile, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text);
    const auto json = nlohmann::json::parse(*text);
    EXPECT_EQ(json.at("schemaVersion"), 1);
    EXPECT_EQ(json.at("applicationID"), f.installation.id.text());
    EXPECT_EQ(json.at("source"), "sparkle");
    EXPECT_EQ(json.at("expectedBundleIdentifier"), "com.example.app");
    EXPECT_EQ(json.at("installedCodeIdentity"), nlohmann::json::parse(R"({"unsigned":{}})"));
    // Entries are searched for by content, so the test does not depend on the order in which the
    // set is written.
    const auto& authentication = json.at("sourceEvidence").at("authentication");
    EXPECT_TRUE(json.at("sourceEvidence").at("usesHTTPSTransport").get<bool>());
    // The raw string is closed and reopened around kDigest. An unnamed value is stored under "_0",
    // while a case without a value is an empty object.
    EXPECT_NE(std::ranges::find(authentication, nlohmann::json::parse(R"({"artifactSHA256":{"_0":")" + kDigest + R"("}})")),
              authentication.end());
    EXPECT_NE(std::ranges::find(authentication, nlohmann::json::parse(R"({"sparkleEd25519":{}})")), authentication.end());
    EXPECT_NE(std::ranges::find(authentication, nlohmann::json::parse(
                                                    R"({"userApprovedArtifact":{"archiveSHA256":"a","installedSHA256":"i","stagedSHA256":"s"}})")),
              authentication.end());
    EXPECT_NE(std::ranges::find(authentication, nlohmann::json::parse(R"({"appStoreTransaction":{"productIdentifier":"497"}})")),
              authentication.end());

    // The text has to be read with the same date encoding it was written with. Comparing whole
    // profiles also covers fields not looked up by key above.
    const auto decoded = decodeRecordText<ApplicationTrustProfile>(*text, DateEncoding::secondsSince2001);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, *profile);

    // One object stands for one case, so two case keys are refused even though each is valid
    // alone.
    const auto twoKeys = decodeRecordText<AcceptedSourceAuthentication>(
        R"({"signedManifest":{"keyIdentifier":"k"},"sparkleEd25519":{}})", DateEncoding::secondsSince2001);
    ASSERT_FALSE(twoKeys);
    EXPECT_EQ(twoKeys.error().description(), "Invalid number of keys found, expected one.");
    // The case name is known but the value it needs is absent, so decoding fails instead of giving
    // an empty name.
    EXPECT_FALSE(decodeRecordText<AcceptedSourceAuthentication>(R"({"homebrewTransaction":{}})",
                                                                DateEncoding::secondsSince2001));
}

}  // namespace
}  // namespace tandrel
