/*
 * Checks how an inspected package is admitted or refused on two routes, one against a registered
 * profile and one on continuity with the installed publisher, and how a finished installation
 * becomes a receipt. The tests start from a package case that passes, change one fact and compare
 * the exact text of the refusal. The small helpers call the two routes with the plan's own
 * installed fingerprint and a fixed time. What the source-bound route admits is then fed to the
 * check after installation, whose receipt is encoded, decoded and compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/Json.h"
#include "install/PackageAuthentication.h"
#include "install/PackageFixtures.h"
#include "install/VerifiedPackageProfiles.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

using ErrorKind = PackageAuthenticationError::Kind;
using Integrity = PackageSourceIntegrityMechanism;
// A fixed time handed to the calls instead of a clock reading, so that the recorded times can be
// compared exactly and the later verification can be set 60 seconds after it.
constexpr double kAuthenticatedAt = 1'800'000'000;

// The lookup is dereferenced without a check, so the built-in registry has to keep a profile under
// this identifier for the tests of the registered route to run.
const PackageVerificationProfile& zoom() { return *builtInPackageVerificationRegistry().profile("homebrew.zoom.v1"); }

// Passes the plan's own fingerprint as the current state of the installed application, so the
// check for a changed installation cannot be what refuses a case here. A test of that check has to
// call the function directly.
auto registered(const test::PackageCase& c, const PackageVerificationProfile& profile = zoom()) {
    return authenticatePackageInspection(c.operationID, c.plan, c.trust, profile, c.inspection, c.plan.identity.installedFingerprint,
                                         kAuthenticatedAt);
}

// The team of the installed executable is left out by default; it matters for the cases whose
// installed seal is broken.
auto sourceBound(const test::PackageCase& c, std::optional<std::string> executableTeam = std::nullopt) {
    return authenticateSourceBoundPackage(c.operationID, c.plan, c.trust, c.inspection, c.plan.identity.installedFingerprint,
                                          executableTeam, kAuthenticatedAt);
}

// Builds a variant through the same validation as any profile, taking everything but the sources
// and the script policy from the registered one. A refusal under the variant can therefore be put
// down to those two values.
PackageVerificationProfile zoomWith(PackageScriptPolicy policy, std::set<SourceIdentifier> sources = {SourceIdentifier::homebrew()}) {
    const PackageVerificationProfile& base = zoom();
    return PackageVerificationProfile::validate(1, base.identifier, sources, base.targetBundleIdentifier, base.expectedInstallerTeamIdentifiers,
                                                base.allowedPackageIdentifiers, base.allowedPayloadPathPrefixes, policy, base.postcondition)
        .value();
}

TEST(PackageAuthenticationTest, TheRegisteredProfileRouteAdmitsExactlyTheAnnouncedPackage) {
    test::PackageCase c;
    // Digests and the team arrive in capitals or lower case and with stray blanks or a line break.
    // They have to be admitted, and the package has to carry the normalized forms, a lower-case
    // digest and an upper-case team, because later comparisons use those.
    c.inspection.artifactSHA256 = toUpper(std::string(test::PackageCase::kDigest)) + "\n";
    c.inspection.sourceArtifactSHA256 = std::string(test::PackageCase::kDigest) + " ";
    c.inspection.installerTeamIdentifier = " bj4haab9b3";
    const auto package = registered(c);
    ASSERT_TRUE(package) << package.error().description();
    EXPECT_EQ(package->artifactSHA256, test::PackageCase::kDigest);
    EXPECT_EQ(package->sourceArtifactSHA256, test::PackageCase::kDigest);
    EXPECT_EQ(package->installerTeamIdentifier, "BJ4HAAB9B3");
    EXPECT_EQ(package->profileIdentifier, "homebrew.zoom.v1");
    EXPECT_EQ(package->targetBundleIdentifier, "us.zoom.xos");
    EXPECT_EQ(package->requiredReceiptIdentifiers, std::set<std::string>{"us.zoom.pkg.videomeeting"});
    EXPECT_EQ(package->artifactIdentifier, "zoom.pkg");
    EXPECT_EQ(package->authenticatedAt, kAuthenticatedAt);

    // Without a source digest and size the package's own stand in; a blank expected build asks nothing.
    test::PackageCase own;
    // Both source values are cleared together. The package's own count of 4096 then has to appear
    // as the source count below.
    own.inspection.sourceArtifactSHA256.reset();
    own.inspection.sourceArtifactByteCount.reset();
    own.plan.expectedBuild = "  ";
    // This build would be refused if the plan asked for one; the two blanks in the plan count as
    // no expectation, so it is never compared.
    own.inspection.targetApplicationBuild = "other";
    const auto ownPackage = registered(own);
    ASSERT_TRUE(ownPackage) << ownPackage.error().description();
    EXPECT_EQ(ownPackage->sourceArtifactByteCount, 4096);

    // A plan without an expected digest needs only the installer signature.
    test::PackageCase signatureOnly;
    // The digest must be gone from the plan as well as from the integrity set. With the plan's
    // digest still there, a set lacking the authenticated digest is refused, as the table in the
    // next test shows.
    signatureOnly.plan.artifact.expectedSHA256.reset();
    signatureOnly.inspection.sourceIntegrity = {Integrity::installerSignature};
    EXPECT_TRUE(registered(signatureOnly));
}

TEST(PackageAuthenticationTest, EachRegisteredProfileRefusalHasItsText) {
    struct Case {
        const char* what;
        // Edits a fresh package case in place. Rows that test the profile leave the case alone and
        // give another profile in the last field.
        std::function<void(test::PackageCase&)> change;
        std::string text;
        // Stands last with a default, so that a row can end after its text and run against the
        // registered profile.
        PackageVerificationProfile profile = zoom();
    };
    // Sixty-four hexadecimal digits, so this value passes as a digest and fails only when it is
    // compared. The row with 63 characters stops earlier, with the text about binding.
    const std::string other = std::string(64, 'e');
    // Each row breaks one fact. The source size of 4097 misses the 4096 of the plan by one byte,
    // and the malformed team has nine characters instead of ten. The path
    // /Applications/zoom.us.application begins with the text of the allowed
    // /Applications/zoom.us.app, so a plain prefix comparison would let it in; the refusal shows
    // that a match has to end at a path separator. The team zzzzz99999 appears in capitals in the
    // message, since teams are normalized before they are reported.
    const std::vector<Case> cases = {
        {"another profile named", [](auto& c) { c.plan.packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("homebrew.nordvpn.v1"); },
         "The package no longer matches this update plan."},
        {"a replace strategy", [](auto& c) { c.plan.installStrategy = InstallStrategy::replaceApp; }, "The package no longer matches this update plan."},
        {"trust for another candidate", [](auto& c) { c.trust.candidateFingerprint = {std::string(64, '0')}; },
         "The package no longer matches this update plan."},
        {"a source the profile does not allow", [](auto&) {}, "This installer profile is not authorized for the selected update source.",
         zoomWith(PackageScriptPolicy::expectedInstallerSignature, {SourceIdentifier::sparkle()})},
        {"a 63-character digest", [](auto& c) { c.inspection.artifactSHA256.pop_back(); },
         "Tandrel could not bind the downloaded installer to a SHA-256 digest."},
        {"another source digest", [other](auto& c) { c.inspection.sourceArtifactSHA256 = other; },
         "The installer did not match its authenticated SHA-256 digest."},
        {"an empty package", [](auto& c) { c.inspection.artifactByteCount = 0; }, "The installer had an invalid byte count."},
        {"another source size", [](auto& c) { c.inspection.sourceArtifactByteCount = 4097; }, "The installer did not match its authenticated size."},
        {"no authenticated digest", [](auto& c) { c.inspection.sourceIntegrity.erase(Integrity::authenticatedDigest); },
         "The installer bytes were not authenticated by the selected source."},
        {"a malformed installer team", [](auto& c) { c.inspection.installerTeamIdentifier = "BJ4HAAB9B"; },
         "The installer did not have a valid Developer ID Installer signature."},
        {"no trusted timestamp", [](auto& c) { c.inspection.hasSecureTimestamp = false; },
         "The installer signature did not have an acceptable secure timestamp."},
        {"another installer team", [](auto& c) { c.inspection.installerTeamIdentifier = "ZZZZZ99999"; },
         "The installer was signed by Team ID ZZZZZ99999, but this profile requires BJ4HAAB9B3."},
        {"assessment rejected", [](auto& c) { c.inspection.gatekeeperAccepted = false; }, "Apple's installer security assessment rejected the package."},
        {"not notarized", [](auto& c) { c.inspection.notarizationAccepted = false; }, "Tandrel could not verify that Apple notarized this installer."},
        {"not compatible", [](auto& c) { c.inspection.compatibilityAccepted = false; },
         "Tandrel could not verify that this installer is compatible with this computer."},
        {"an extra component", [](auto& c) { c.inspection.packageIdentifiers.insert("us.zoom.pkg.helper"); },
         "The package identifiers did not match the selected application."},
        {"no payload", [](auto& c) { c.inspection.payloadPaths.clear(); }, "The package identifiers did not match the selected application."},
        {"a sibling of the allowed bundle", [](auto& c) { c.inspection.payloadPaths.insert("/Applications/zoom.us.application"); },
         "The installer declared an unexpected payload path: /Applications/zoom.us.application."},
        {"scripts under a forbidding profile", [](auto&) {}, "The installer contained privileged scripts that this profile does not permit.",
         zoomWith(PackageScriptPolicy::forbidden)},
        {"another application", [](auto& c) { c.inspection.targetApplicationBundleIdentifier = "us.zoom.other"; },
         "The installer contained bundle identifier us.zoom.other, but us.zoom.xos was required."},
        {"no application", [](auto& c) { c.inspection.targetApplicationBundleIdentifier.clear(); },
         "The installer did not contain the selected application."},
        {"an application of another team", [](auto& c) { c.inspection.targetApplicationTeamIdentifier = "zzzzz99999"; },
         "The packaged application was signed by Team ID ZZZZZ99999, but this profile requires BJ4HAAB9B3."},
        {"failed strict checks", [](auto& c) { c.inspection.targetApplicationPassedStrictValidation = false; },
         "The packaged application's signature, nested code, resources, or notarization could not be verified."},
        {"another version", [](auto& c) { c.inspection.targetApplicationVersion = "6.0.10"; },
         "The packaged application version was 6.0.10, but 6.0.11 (39959) was required."},
        {"no build", [](auto& c) { c.inspection.targetApplicationBuild.reset(); },
         "The packaged application build was missing, but 6.0.11.39959 was required."},
    };
    // A new case is built for every row, so no change carries over to the next. The row's label is
    // added to each failure because the loop has only one place to report from.
    for (const Case& item : cases) {
        test::PackageCase c;
        item.change(c);
        const auto result = registered(c, item.profile);
        ASSERT_FALSE(result) << item.what;
        EXPECT_EQ(result.error().description(), item.text) << item.what;
    }
    // The installed application changed since the plan was made.
    test::PackageCase changed;
    // Only the version differs from the fingerprint in the plan, and that is enough to refuse. The
    // call is made directly because the helper would pass the unchanged fingerprint.
    InstalledAppFingerprint now = changed.plan.identity.installedFingerprint;
    now.version = "6.0.1";
    const auto result = authenticatePackageInspection(changed.operationID, changed.plan, changed.trust, zoom(), changed.inspection, now, 0);
    EXPECT_EQ(result.error(), ErrorKind::installedStateChanged);
    EXPECT_EQ(result.error().description(), "The installed application changed after this update was checked.");
}

TEST(PackageAuthenticationTest, TheSourceBoundRouteKeepsThePublisherAndTheLocations) {
    test::PackageCase c;
    c.sourceBound();
    // The recorder has to exist before the package is authenticated, since the version message is
    // logged during that call.
    test::LogRecorder log;
    const auto package = sourceBound(c);
    ASSERT_TRUE(package) << package.error().description();
    // No profile takes part on this route, so the package carries a fixed identifier in its place
    // and asks for no particular receipts.
    EXPECT_EQ(package->profileIdentifier, "source-bound.publisher-continuity.v1");
    EXPECT_TRUE(package->requiredReceiptIdentifiers.empty());
    EXPECT_EQ(log.messages("PackageVerification"),
              std::vector<std::string>{"Package version check | installed=6.0.0 installedBuild=6.0.0.38000 packaged=6.0.11 (39959) "
                                       "packagedBuild=6.0.11.39959 transition=upgrade"});

    struct Case {
        const char* what;
        std::function<void(test::PackageCase&)> change;
        // A row without a text expects the package to be admitted, which lets the limits of the
        // route be shown from both sides.
        std::optional<std::string> text;  // none: admitted
        std::optional<std::string> executableTeam = std::nullopt;
    };
    // The two rows with a broken seal differ only in the executable's team: with it, even in lower
    // case, the package is admitted, and without it the recorded team alone does not suffice.
    // Paths are not held to a profile's prefixes, so /opt/example passes, but a path with a parent
    // step or inside a home folder is refused. Install scripts are admitted. In the last row 5.9
    // with build 90 is below the installed 6.0.0, and the message names both versions with their
    // builds.
    const std::vector<Case> cases = {
        {"a registered authorisation", [](auto& c) { c.plan.packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("x.y.z"); },
         "The package no longer matches this update plan."},
        {"an ad-hoc installed application", [](auto& c) { c.trust.installedCodeIdentity = InstalledCodeIdentity::adHoc(std::nullopt, std::nullopt); },
         "The packaged application's signature, nested code, resources, or notarization could not be verified."},
        {"a broken seal whose executable keeps the team",
         [](auto& c) { c.trust.installedCodeIdentity = InstalledCodeIdentity::invalid(-67061, "BJ4HAAB9B3", std::nullopt, std::nullopt); },
         std::nullopt, "bj4haab9b3"},
        {"a broken seal without the executable's team",
         [](auto& c) { c.trust.installedCodeIdentity = InstalledCodeIdentity::invalid(-67061, "BJ4HAAB9B3", std::nullopt, std::nullopt); },
         "The packaged application's signature, nested code, resources, or notarization could not be verified."},
        {"unbound integrity", [](auto& c) { c.trust.sourceEvidence.usesHTTPSTransport = false; },
         "The installer bytes were not authenticated by the selected source."},
        {"another installer team", [](auto& c) { c.inspection.installerTeamIdentifier = "ZZZZZ99999"; },
         "The installer was signed by Team ID ZZZZZ99999, but this profile requires BJ4HAAB9B3."},
        {"a path climbing out", [](auto& c) { c.inspection.payloadPaths.insert("/Applications/../etc/x"); },
         "The installer declared an unexpected payload path: /Applications/../etc/x."},
        {"a home folder path", [](auto& c) { c.inspection.payloadPaths.insert("/Users/x/Applications/A.app"); },
         "The installer declared an unexpected payload path: /Users/x/Applications/A.app."},
        {"a path under /opt", [](auto& c) { c.inspection.payloadPaths.insert("/opt/example"); }, std::nullopt},
        {"install scripts", [](auto& c) { c.inspection.containsInstallScripts = true; }, std::nullopt},
        {"installed elsewhere, not allowed", [](auto& c) { c.inspection.targetApplicationInstallationPath = "/Users/x/zoom.us.app"; },
         "The package identifiers did not match the selected application."},
        {"a lower version", [](auto& c) { c.inspection.targetApplicationVersion = "5.9"; c.inspection.targetApplicationBuild = "90"; },
         "The packaged application version was 5.9 (build 90), but a newer version or build than 6.0.0 (build 6.0.0.38000) was required."},
    };
    for (const Case& item : cases) {
        test::PackageCase variant;
        // Has to come before the row's change. The first row sets the authorization itself, and
        // switching the route afterwards would overwrite it and leave a case that passes.
        variant.sourceBound();
        item.change(variant);
        const auto result = sourceBound(variant, item.executableTeam);
        if (!item.text) {
            // The streamed text is evaluated only if the expectation fails, so the error is not
            // read from an admitted result.
            EXPECT_TRUE(result) << item.what << ": " << result.error().description();
            continue;
        }
        ASSERT_FALSE(result) << item.what;
        EXPECT_EQ(result.error().description(), *item.text) << item.what;
    }
}

TEST(PackageAuthenticationTest, VersionTransitionsOfTheSourceBoundRoute) {
    using T = UpdateVersionTransition;
    struct Case {
        const char* installed;
        std::optional<std::string> installedBuild;
        const char* packaged;
        std::optional<std::string> packagedBuild;
        T expected;
    };
    // Version and build are weighed together. At 5.2 a build going from 100 to 101 is an upgrade
    // of the build only, and without builds nothing tells the two apart. From 5.2 to 5.3 with the
    // build falling from 120 to 110, the signs disagree and the answer is ambiguous. A stable
    // version followed by a beta changes channel, while beta1 to beta2 is a plain upgrade. Going
    // from 2024.1 to 3.0 is ambiguous, not a downgrade like 5.3 to 5.2, and from 0.0.0 the builds
    // 5 and 6 decide.
    const std::vector<Case> cases = {
        {"5.2", "100", "5.2", "101", T::buildOnlyUpgrade},
        {"5.2", std::nullopt, "5.2", std::nullopt, T::ambiguous},
        {"5.2", "120", "5.3", "110", T::ambiguous},
        {"5.2", std::nullopt, "5.3-beta1", std::nullopt, T::channelTransition},
        {"2024.1", std::nullopt, "3.0", std::nullopt, T::ambiguous},
        {"0.0.0", "5", "1.0", "6", T::buildOnlyUpgrade},
        {"5.3", std::nullopt, "5.2", std::nullopt, T::downgrade},
        {"5.2", std::nullopt, "5.3", std::nullopt, T::upgrade},
        {"5.2-beta1", std::nullopt, "5.2-beta2", std::nullopt, T::upgrade},
    };
    for (const Case& item : cases)
        EXPECT_EQ(packageVersionTransition(item.installed, item.installedBuild, item.packaged, item.packagedBuild), item.expected)
            << item.installed << " -> " << item.packaged;
}

TEST(PackageAuthenticationTest, ASourceBoundInstallationIsVerifiedIntoAReceiptThatReadsBack) {
    test::PackageCase c;
    c.sourceBound();
    const AuthenticatedPackage package = sourceBound(c).value();
    // The state after a successful installation: same path and bundle identifier, the announced
    // version and build, and a last field that differs from the one in the fixture.
    InstalledAppFingerprint after{"/Applications/zoom.us.app", "us.zoom.xos", "6.0.11", "6.0.11.39959", std::nullopt, std::string(40, 'b')};
    // The package requires no receipts on this route, yet the one observed is passed in and has to
    // be recorded.
    const auto receipt = verifySourceBoundPackageInstallation(package, c.plan, 0, after, {"us.zoom.pkg.videomeeting"}, kAuthenticatedAt + 60);
    ASSERT_TRUE(receipt) << receipt.error().description();

    // Writing and reading must use the same date encoding, or the two times would come back
    // shifted.
    const auto text = encodeRecordText(*receipt, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text);
    const auto back = decodeRecordText<PackageInstallationReceipt>(*text, DateEncoding::secondsSince2001);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back->operationID, c.operationID);
    EXPECT_EQ(back->candidateFingerprint, c.plan.identity.candidateFingerprint);
    EXPECT_EQ(back->artifactIdentifier, "zoom.pkg");
    EXPECT_EQ(back->profileIdentifier, "source-bound.publisher-continuity.v1");
    EXPECT_EQ(back->artifactSHA256, test::PackageCase::kDigest);
    EXPECT_EQ(back->sourceArtifactSHA256, test::PackageCase::kDigest);
    EXPECT_EQ(back->installerTeamIdentifier, "BJ4HAAB9B3");
    EXPECT_EQ(back->packageIdentifiers, std::set<std::string>{"us.zoom.pkg.videomeeting"});
    EXPECT_EQ(back->observedReceiptIdentifiers, std::set<std::string>{"us.zoom.pkg.videomeeting"});
    EXPECT_EQ(back->targetApplicationInstallationPath, "/Applications/zoom.us.app");
    EXPECT_EQ(back->beforeFingerprint, c.plan.identity.installedFingerprint);
    EXPECT_EQ(back->afterFingerprint, after);
    EXPECT_EQ(back->installerExitCode, 0);
    EXPECT_EQ(back->authenticatedAt, kAuthenticatedAt);
    EXPECT_EQ(back->verifiedAt, kAuthenticatedAt + 60);
    // Compares the whole record as well, which covers a field that is added later without a line
    // of its own above.
    EXPECT_EQ(*back, *receipt);

    // Without the two optional fields the record leaves their keys out and still reads back.
    PackageInstallationReceipt bare = *receipt;
    bare.sourceArtifactSHA256.reset();
    bare.targetApplicationInstallationPath.reset();
    const auto bareText = encodeRecordText(bare, DateEncoding::secondsSince2001).value();
    // The key itself must be absent, not present with a null value.
    EXPECT_EQ(bareText.find("sourceArtifactSHA256"), std::string::npos);
    EXPECT_EQ(bareText.find("targetApplicationInstallationPath"), std::string::npos);
    EXPECT_EQ(decodeRecordText<PackageInstallationReceipt>(bareText, DateEncoding::secondsSince2001).value(), bare);
    auto json = parseJson(bareText).value();
    // The counterpart of the optional fields: a record without its verification time must not
    // decode.
    json.erase("verifiedAt");
    EXPECT_FALSE(decodeRecord<PackageInstallationReceipt>(json, DateEncoding::secondsSince2001));

    struct Case {
        const char* what;
        std::int32_t status;
        // Empty when no application was found after the installer ended.
        std::optional<InstalledAppFingerprint> found;
        std::string text;
    };
    InstalledAppFingerprint old = after;
    // Differs from the good state only in its version, so the version check alone can refuse it.
    old.version = "6.0.0";
    InstalledAppFingerprint otherBuild = after;
    otherBuild.build = " ";
    // The order of the checks shows in the texts. The first row has a perfect application and
    // still reports status 1, so the installer's status is looked at before the application. The
    // unchanged application is reported as having the wrong version, because the version is
    // compared before the test for a change on disk. A blank build counts as missing.
    const std::vector<Case> cases = {
        {"installer status 1", 1, after, "The system installer failed with status 1."},
        {"nothing installed", 0, std::nullopt, "The expected application was not present after the system installer finished."},
        {"old version", 0, old, "The installed version was 6.0.0, but 6.0.11 (39959) was required."},
        {"blank build", 0, otherBuild, "The installed build was missing, but 6.0.11.39959 was required."},
        {"unchanged", 0, c.plan.identity.installedFingerprint,
         "The installed version was 6.0.0, but 6.0.11 (39959) was required."},
    };
    for (const Case& item : cases) {
        const auto result = verifySourceBoundPackageInstallation(package, c.plan, item.status, item.found, {}, 0);
        ASSERT_FALSE(result) << item.what;
        EXPECT_EQ(result.error().description(), item.text) << item.what;
    }
    // The same version and build but nothing changed on disk.
    AuthenticatedPackage sameVersion = package;
    // The target is lowered to the installed version and build so that both comparisons pass and
    // the check for an unchanged installation is reached at all.
    sameVersion.targetVersion = "6.0.0";
    sameVersion.targetBuild = "6.0.0.38000";
    EXPECT_EQ(verifySourceBoundPackageInstallation(sameVersion, c.plan, 0, c.plan.identity.installedFingerprint, {}, 0).error(),
              ErrorKind::installedStateUnchanged);
}

TEST(PackageAuthenticationTest, ErrorTextsCarryTheirPayloads) {
    // The teams are given as B, A and printed as A, B: the text follows their sorted order, so it
    // does not depend on how the set was written.
    EXPECT_EQ(PackageAuthenticationError::publisherMismatch({"B", "A"}, "C").description(),
              "The installer was signed by Team ID C, but this profile requires A, B.");
    // A negative status keeps its sign in the text.
    EXPECT_EQ(PackageAuthenticationError::installerFailed(-3).description(), "The system installer failed with status -3.");
    EXPECT_EQ(PackageAuthenticationError::requiredReceiptMissing("com.x").description(),
              "The expected package receipt com.x was not present after installation.");
    EXPECT_EQ(PackageAuthenticationError(ErrorKind::helperRevalidationFailed).description(),
              "The privileged helper rejected the installer during its independent signature, publisher, or launch-policy revalidation.");
    // Two errors of the same kind are equal only if their payloads are too, so a comparison also
    // tells status 1 from status 2.
    EXPECT_NE(PackageAuthenticationError::installerFailed(1), PackageAuthenticationError::installerFailed(2));
}

}  // namespace
}  // namespace tandrel
