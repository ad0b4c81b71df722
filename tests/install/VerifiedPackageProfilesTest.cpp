/*
 * Pins down the built-in package profiles and the checks around them: the table and its registry,
 * lookup by cask token, the application versions expected from a cask version, the agreement of
 * plan, trust and inspection about a package's source, and the accepted install paths. The source
 * test starts from a prepared PackageCase that passes and applies each row's change to a new one.
 */
#include <gtest/gtest.h>

#include <functional>

#include "install/PackageFixtures.h"
#include "install/VerifiedPackageProfiles.h"

namespace tandrel {
namespace {

namespace Profiles = VerifiedPackageProfiles;

TEST(VerifiedPackageProfilesTest, FiveBuiltInProfilesInTableOrderAndTheirRegistry) {
    const auto& all = Profiles::all();
    std::vector<std::string> identifiers;
    for (const auto& profile : all) identifiers.push_back(profile.identifier);
    EXPECT_EQ(identifiers, (std::vector<std::string>{"homebrew.microsoft-excel.v1", "homebrew.microsoft-teams.v1", "homebrew.zoom.v1",
                                                     "homebrew.nordvpn.v1", "homebrew.google-drive.v1"}));
    const PackageVerificationRegistry& registry = builtInPackageVerificationRegistry();
    ASSERT_EQ(registry.profilesByIdentifier.size(), 5u);
    for (const auto& profile : all) {
        EXPECT_EQ(*registry.profile(profile.identifier), profile);
        EXPECT_EQ(profile.allowedSources, std::set<SourceIdentifier>{SourceIdentifier::homebrew()});
        EXPECT_EQ(profile.postcondition.targetBundleIdentifier, profile.targetBundleIdentifier);
    }
    const auto excel = registry.profile("homebrew.microsoft-excel.v1");
    EXPECT_TRUE(excel->allowedPayloadPathPrefixes.contains("/Library/PrivilegedHelperTools/com.microsoft.office.licensingV2.helper"));
    // The whole set is compared, so an added team identifier fails here, while the contains check
    // above would let further prefixes through.
    EXPECT_EQ(excel->expectedInstallerTeamIdentifiers, std::set<std::string>{"UBF8T346G9"});
    EXPECT_EQ(registry.profile("homebrew.google-drive.v1")->postcondition.requiredReceiptIdentifiers,
              std::set<std::string>{"com.google.drivefs.shortcuts"});
}

TEST(VerifiedPackageProfilesTest, CaskTokensAndVersions) {
    // Case is ignored in a token, but nothing else here is: a leading space or an added -beta
    // finds no profile.
    EXPECT_EQ(Profiles::profile("MICROSOFT-EXCEL")->identifier, "homebrew.microsoft-excel.v1");
    EXPECT_FALSE(Profiles::profile(" zoom"));
    EXPECT_FALSE(Profiles::profile("zoom-beta"));
    EXPECT_EQ(Profiles::profile("zoom")->targetBundleIdentifier, "us.zoom.xos");

    using V = Profiles::ExpectedApplicationVersion;
    struct Case {
        const char* token;
        const char* version;
        std::optional<V> expected;
    };
    // The rule for the pair depends on the token. For microsoft-excel the first value keeps two
    // components, 16.89, beside the whole version, and four components give nothing. For
    // google-drive the part from the comma on is dropped first, so 98.0.1 gives 98.0 and 98.0.1.
    // The fourth zoom component moves into parentheses, 6.0.11 (39959), and has to be there. For
    // nordvpn there is no second value, and the letter in 8.25.1b is refused.
    const std::vector<Case> cases = {
        {"microsoft-excel", "16.89.24091630", V{"16.89", "16.89.24091630"}},
        {"microsoft-excel", "16.89.1.2", std::nullopt},
        {"google-drive", "98.0.1,abc", V{"98.0", "98.0.1"}},
        {"zoom", "6.0.11.39959", V{"6.0.11 (39959)", "6.0.11.39959"}},
        {"zoom", "6.0.11", std::nullopt},
        {"nordvpn", "8.25.1", V{"8.25.1", std::nullopt}},
        {"microsoft-teams", "24215.1007.3082.1590", V{"24215.1007.3082.1590", "24215.1007.3082.1590"}},
        {"nordvpn", "8.25.1b", std::nullopt},
        {"firefox", "128.0.1", std::nullopt},
    };
    for (const Case& item : cases)
        EXPECT_EQ(Profiles::expectedApplicationVersion(item.token, item.version), item.expected) << item.token << " " << item.version;
}

TEST(VerifiedPackageProfilesTest, SourceBindingNeedsEverySideToAgree) {
    struct Case {
        const char* what;
        std::function<void(test::PackageCase&)> change;
        bool bound;
    };
    using Integrity = PackageSourceIntegrityMechanism;
    // The prepared case carries an expected digest and a proven cask checksum, which is why
    // erasing that proof alone is enough to break the binding.
    const std::vector<Case> cases = {
        {"as prepared", [](test::PackageCase&) {}, true},
        {"no expected digest: the inspection's set does not matter",
         [](test::PackageCase& c) {
             c.plan.artifact.expectedSHA256.reset();
             c.inspection.sourceIntegrity.clear();
         },
         true},
        {"a digest without the cask checksum proven", [](test::PackageCase& c) { c.inspection.sourceIntegrity.erase(Integrity::homebrewChecksum); },
         false},
        {"release identifier in capitals (lower-cased, evidence must be lower case)",
         [](test::PackageCase& c) { c.plan.sourceEvidence.releaseIdentifier = "ZOOM"; }, true},
        {"evidence token in capitals",
         [](test::PackageCase& c) {
             // Replaces the second entry in place, so this row needs PackageCase to prepare at
             // least two.
             c.plan.sourceEvidence.authentication[1] = SourceAuthenticationEvidence::homebrewTransaction("Zoom");
         },
         false},
        {"trust declares unauthenticated metadata", [](test::PackageCase& c) { c.trust.sourceEvidence.declaresUnauthenticatedMetadata = true; },
         false},
        {"trust without HTTPS", [](test::PackageCase& c) { c.trust.sourceEvidence.usesHTTPSTransport = false; }, false},
        {"another catalogue document",
         [](test::PackageCase& c) { c.plan.sourceEvidence.metadataOrigin = Url::parse("https://formulae.brew.sh/api/cask/zoom2.json"); },
         false},
        {"the artifact from elsewhere",
         [](test::PackageCase& c) { c.plan.artifact.metadataOrigin = *Url::parse("https://example.com/api/cask/zoom.json"); }, false},
        {"a GitHub plan", [](test::PackageCase& c) { c.plan.identity.source = SourceIdentifier::github(); }, false},
    };
    for (const Case& item : cases) {
        // Built anew for each row, since the change is made in place and must not reach the next
        // one.
        test::PackageCase c;
        item.change(c);
        EXPECT_EQ(sourceIntegrityIsBound(c.plan, c.trust, c.inspection), item.bound) << item.what;
    }

    // Sparkle: Ed25519 evidence on both sides and proven by the inspection.
    test::PackageCase sparkle;
    sparkle.plan.identity.source = SourceIdentifier::sparkle();
    sparkle.plan.sourceEvidence.authentication = {SourceAuthenticationEvidence::sparkleEd25519("key")};
    sparkle.trust.sourceEvidence.authentication = {
        AcceptedSourceAuthentication::of(AcceptedSourceAuthentication::Kind::sparkleEd25519, std::nullopt)};
    // Evidence in the plan and the trust is not enough: the prepared inspection has proven no
    // Ed25519 signature yet. Inserting that one mechanism turns the answer.
    EXPECT_FALSE(sourceIntegrityIsBound(sparkle.plan, sparkle.trust, sparkle.inspection));
    sparkle.inspection.sourceIntegrity.insert(Integrity::sparkleEd25519);
    EXPECT_TRUE(sourceIntegrityIsBound(sparkle.plan, sparkle.trust, sparkle.inspection));
}

TEST(VerifiedPackageProfilesTest, InstallationLocations) {
    // Whole path components count: /Applications itself passes, a single dot or a trailing slash
    // does no harm, and /ApplicationsX below is not taken for a folder inside /Applications.
    for (const char* allowed : {"/Applications", "/opt/homebrew/Caskroom", "/Library/Foo/", "/usr/local/bin/./x"})
        EXPECT_TRUE(isAllowedPackageInstallationLocation(allowed)) << allowed;
    for (const char* refused : {"/ApplicationsX/Foo.app", "/Applications/../etc/x", "Applications/Foo.app", "/Users/x/Applications/A.app", "/"})
        EXPECT_FALSE(isAllowedPackageInstallationLocation(refused)) << refused;
    // Matching compares the two paths after tidying them and does not ask about allowed roots:
    // both lie under /Users, where the check above refuses a bundle.
    EXPECT_TRUE(packageInstallationLocationMatches("/Users/x/Apps/./A.app/", "/Users/x/Apps/A.app"));
    EXPECT_FALSE(packageInstallationLocationMatches("/Users/x/Apps/B.app", "/Users/x/Apps/A.app"));
}

}  // namespace
}  // namespace tandrel
