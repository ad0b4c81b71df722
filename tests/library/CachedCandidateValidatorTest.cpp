/*
 * Tests whether a cached update candidate may still be used for an installed application, must be
 * refreshed first, or has to be dropped. Each case starts from a scenario in which the bundle on
 * disk, the installation, the candidate and the cached record agree, and then spoils one or two of
 * them. Where two are spoiled, the expected result shows which check comes first: a broken record
 * or a changed application outweighs the candidate's own rules, and those outweigh expiry and
 * missing evidence. Further tests look at the evidence a decision hands on and at the comparison
 * of fingerprints.
 */
#include "library/CachedCandidateValidator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Reason = CandidateInvalidationReason;
using Requirement = CandidateRefreshRequirement;

// Time is passed in as seconds and not read from the clock, so the expiry cases come out the same
// on any day.
constexpr double kNow = 1'750'000'000;
// RFC 8032 test key 1, and a signature that is well-formed base64 of 64 bytes.
constexpr const char* kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// 86 letters and two padding signs are 88 characters, or 22 groups of four. These give 66 bytes
// less 2 for the padding, which is 64. Nothing is downloaded in these tests, so only the form of
// the signature matters.
const std::string kSignature(std::string(86, 'A') + "==");
// Used both as the candidate's download address and as the address the signature belongs to. The
// evidence is complete only while the two agree.
constexpr const char* kDownload = "https://example.com/App-2.0.zip";

// One validation: an installed bundle on disk, its installation record, a cached candidate and
// the provenance, each of which a case may change before the record is built.
struct Scenario {
    test::TempDir dir;
    fs::path bundle;
    AppInstallation installation;
    AppUpdateInfo candidate;
    // Runs after the record is made, so it changes the content behind an already computed
    // fingerprint.
    std::function<void(CachedUpdateInfoRecord&)> tamper = [](CachedUpdateInfoRecord&) {};
    // Changes only the copy from which the record is made. The record stays consistent in itself
    // but describes another application than the one being validated.
    std::function<void(AppInstallation&)> installationForRecord = [](AppInstallation&) {};
    double now = kNow;
    double expiresAt = kNow + 3600;

    // Builds the state in which validation succeeds. Each case changes this state, so a refusal
    // can be put down to that change alone.
    Scenario() {
        bundle = test::BundleBuilder(dir.path()).name("App").bundleIdentifier("com.example.app").version("1.2")
                     .build("100").extra("SUPublicEDKey", kPublicKey).write();
        installation = test::makeInstallation("1.2", std::string("100"), "com.example.app", bundle);
        candidate = test::makeCandidate("2.0", std::nullopt, "sparkle",
                                        {{"sparkleSignatureArtifactURL", kDownload},
                                         {"sparkleEdSignature", kSignature},
                                         {"sparkleFileLength", "1234"}});
        // The candidate has to name the installation it was found for; any other id makes it
        // invalid.
        candidate.appInstallationId = installation.id;
        candidate.downloadURL = Url::parse(kDownload);
    }

    // The order matters: the installation's copy is changed before the record and its fingerprint
    // are made, the record is tampered with afterwards, and the validator is still given the
    // unchanged installation.
    CachedCandidateValidationDecision run() {
        AppInstallation recordInstallation = installation;
        installationForRecord(recordInstallation);
        CachedUpdateInfoRecord record = CachedUpdateInfoRecord::make(candidate, recordInstallation);
        tamper(record);
        // No current fingerprint is passed, so the validator has to look at the bundle itself.
        // That is why the cases that update, move or delete the bundle on disk are noticed.
        return validateCachedCandidate(CachedUpdateInfoProvenance{record, kNow - 60, expiresAt}, installation,
                                       std::nullopt, now);
    }
    // Replaces the bundle at the same path while the installation record stays as it was, like an
    // application updated since the last scan. The public key is kept, so that only version or
    // build can differ.
    void rewriteBundle(const std::string& version, std::optional<std::string> build) {
        fs::remove_all(bundle);
        test::BundleBuilder builder(dir.path());
        builder.name("App").bundleIdentifier("com.example.app").version(version).extra("SUPublicEDKey", kPublicKey);
        if (build) {
            builder.build(*build);
        } else {
            // Takes the key out explicitly, so the case does not depend on what the builder writes
            // by default.
            builder.without("CFBundleVersion");
        }
        builder.write();
    }
};

// What a case expects. The reason has a meaning only for an invalidated decision and the
// requirement only for a refresh; otherwise the values are placeholders that nothing compares.
struct Expected {
    enum class Kind { locallyValid, refresh, invalidated };
    Kind kind;
    Reason reason = Reason::installedApplicationChanged;
    Requirement requirement = Requirement::metadataExpired;

    static Expected valid() { return {Kind::locallyValid}; }
    static Expected refresh(Requirement requirement) { return {Kind::refresh, {}, requirement}; }
    static Expected invalid(Reason reason) { return {Kind::invalidated, reason}; }
};

// A failed ASSERT leaves only this function, so the caller's loop goes on with the next case.
void expectDecision(const CachedCandidateValidationDecision& decision, const Expected& expected) {
    switch (expected.kind) {
        case Expected::Kind::locallyValid:
            EXPECT_TRUE(std::holds_alternative<CachedCandidateValidationDecision::LocallyValid>(decision.value));
            break;
        case Expected::Kind::refresh: {
            auto* refresh = std::get_if<CachedCandidateValidationDecision::RequiresConditionalRefresh>(&decision.value);
            ASSERT_NE(refresh, nullptr);
            EXPECT_EQ(refresh->requirement, expected.requirement);
            // A refresh always has to bring evidence along, because the request that follows is
            // made conditional on it.
            EXPECT_TRUE(refresh->evidence.has_value());
            break;
        }
        case Expected::Kind::invalidated: {
            auto* invalid = std::get_if<CachedCandidateValidationDecision::Invalidated>(&decision.value);
            ASSERT_NE(invalid, nullptr);
            EXPECT_EQ(invalid->reason, expected.reason);
            break;
        }
    }
}

TEST(CachedCandidateValidation, DecisionsInCheckOrder) {
    struct Case {
        const char* label;
        std::function<void(Scenario&)> change;
        Expected expected;
    };
    // The rows follow the order of the checks. Each function receives a new scenario, so no change
    // carries over to another row.
    const Case cases[] = {
        {"a Sparkle candidate with complete evidence", [](Scenario&) {}, Expected::valid()},
        // 1. Record integrity.
        {"record fingerprint edited", [](Scenario& s) {
             // Whatever the first character is, it ends up different: an 'a' becomes 'b' and
             // anything else becomes 'a'. The length stays the same, so only the content can give
             // it away.
             s.tamper = [](CachedUpdateInfoRecord& r) { r.recordFingerprint[0] = r.recordFingerprint[0] == 'a' ? 'b' : 'a'; };
         }, Expected::invalid(Reason::installedApplicationChanged)},
        {"candidate changed after the fingerprint", [](Scenario& s) {
             // The fingerprint was computed while the candidate said 2.0 and no longer fits the
             // content.
             s.tamper = [](CachedUpdateInfoRecord& r) { r.updateInfo.latestVersion = "3.0"; };
         }, Expected::invalid(Reason::installedApplicationChanged)},
        {"empty fingerprint of a record that cannot be encoded", [](Scenario& s) {
             s.candidate.releaseNotesResult = ReleaseNotesResult{};
             // JSON has no way to write NaN, so the record cannot be encoded. The empty
             // fingerprint that results must not pass merely because computing it again gives the
             // same empty value.
             s.candidate.releaseNotesResult->confidence = std::numeric_limits<double>::quiet_NaN();
         }, Expected::invalid(Reason::installedApplicationChanged)},
        // 2-4. Identity and the bundle on disk.
        {"another installation id", [](Scenario& s) { s.candidate.appInstallationId = Uuid::random(); },
         Expected::invalid(Reason::installedApplicationChanged)},
        {"another bundle identifier", [](Scenario& s) {
             // The record's fingerprint is correct here, since it is computed after this change.
             // The refusal has to come from comparing the identity.
             s.installationForRecord = [](AppInstallation& i) { i.bundleIdentifier = "com.example.other"; };
         }, Expected::invalid(Reason::installedApplicationChanged)},
        {"bundle updated on disk (version)", [](Scenario& s) { s.rewriteBundle("1.3", "100"); },
         Expected::invalid(Reason::installedApplicationChanged)},
        {"bundle updated on disk (build)", [](Scenario& s) { s.rewriteBundle("1.2", "101"); },
         Expected::invalid(Reason::installedApplicationChanged)},
        {"bundle deleted", [](Scenario& s) { fs::remove_all(s.bundle); },
         Expected::invalid(Reason::installedApplicationChanged)},
        {"bundle moved", [](Scenario& s) { fs::rename(s.bundle, s.dir / "Moved.app"); },
         Expected::invalid(Reason::installedApplicationChanged)},
        {"stored 1.2.0 against installed 1.2 (other component lists)", [](Scenario& s) {
             // The components are compared as lists: 1, 2, 0 is not the same as 1, 2, although
             // many would call the versions equal.
             s.installationForRecord = [](AppInstallation& i) { i.currentVersion = "1.2.0"; };
         }, Expected::invalid(Reason::installedApplicationChanged)},
        {"stored build of only white space against a bundle without one", [](Scenario& s) {
             s.rewriteBundle("1.2", std::nullopt);
             // A build of white space counts as no build, and so it matches a bundle that has
             // none.
             s.installation.buildNumber = "  ";
         }, Expected::valid()},
        // 5-7. The candidate's rules, in this order.
        {"empty minimum macOS", [](Scenario& s) { s.candidate.minimumOSVersion = ""; },
         Expected::invalid(Reason::malformedMinimumOSMetadata)},
        {"blank minimum macOS", [](Scenario& s) { s.candidate.minimumOSVersion = " \n"; },
         Expected::invalid(Reason::malformedMinimumOSMetadata)},
        {"minimum macOS newer than this system", [](Scenario& s) { s.candidate.minimumOSVersion = "99.0"; },
         Expected::valid()},
        {"marked incompatible", [](Scenario& s) { s.candidate.actionPayload["archCompatible"] = "false"; },
         Expected::invalid(Reason::architectureMismatch)},
        {"incompatible in another letter case is not", [](Scenario& s) { s.candidate.actionPayload["archCompatible"] = "False"; },
         Expected::valid()},
        {"malformed minimum before architecture", [](Scenario& s) {
             // Both faults are present: "13..1" has an empty part in the middle, and the payload
             // says incompatible. The malformed version is reported because it is checked first.
             s.candidate.minimumOSVersion = "13..1";
             s.candidate.actionPayload["archCompatible"] = "false";
         }, Expected::invalid(Reason::malformedMinimumOSMetadata)},
        {"architecture before the version transition", [](Scenario& s) {
             // Version 1.0 lies below the installed 1.2 and would be refused by itself. The
             // architecture is checked earlier and gives the reason.
             s.candidate.actionPayload["archCompatible"] = "false";
             s.candidate.latestVersion = "1.0";
         }, Expected::invalid(Reason::architectureMismatch)},
        {"downgrade", [](Scenario& s) { s.candidate.latestVersion = "1.0"; },
         Expected::invalid(Reason::unsafeVersionTransition)},
        // 9-11. Expiry, source and evidence.
        {"expiry exactly now is not expired", [](Scenario& s) { s.expiresAt = s.now; }, Expected::valid()},
        {"expired with complete evidence", [](Scenario& s) { s.now = s.expiresAt + 0.001; },
         Expected::refresh(Requirement::metadataExpired)},
        {"expired App Store candidate", [](Scenario& s) {
             // While still current, an App Store candidate asks for a source transaction instead.
             // Once it has expired, the expiry is reported, so that check comes before the one on
             // the source.
             s.candidate.providerIdentifier = "appStore";
             s.now = s.expiresAt + 1;
         }, Expected::refresh(Requirement::metadataExpired)},
        {"App Store", [](Scenario& s) { s.candidate.providerIdentifier = "appStore"; },
         Expected::refresh(Requirement::currentSourceTransactionRequired)},
        {"Homebrew", [](Scenario& s) { s.candidate.providerIdentifier = "homebrew"; },
         Expected::refresh(Requirement::currentSourceTransactionRequired)},
        {"sparkle with surrounding white space", [](Scenario& s) { s.candidate.providerIdentifier = " sparkle\n"; },
         Expected::valid()},
        {"no provider identifier", [](Scenario& s) { s.candidate.providerIdentifier.reset(); },
         Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"download address with a fragment", [](Scenario& s) {
             // The address differs from the signed one only by "#x", yet the evidence no longer
             // counts as complete.
             s.candidate.downloadURL = Url::parse(std::string(kDownload) + "#x");
         }, Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"signature for another address", [](Scenario& s) {
             // The signature is well formed but tied to another file, so it says nothing about
             // this download.
             s.candidate.actionPayload["sparkleSignatureArtifactURL"] = "https://example.com/Other.zip";
         }, Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"file length 0", [](Scenario& s) { s.candidate.actionPayload["sparkleFileLength"] = "0"; },
         Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"empty signature", [](Scenario& s) { s.candidate.actionPayload["sparkleEdSignature"] = ""; },
         Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"installed app without a public key", [](Scenario& s) {
             // Version and build are written as before, so the fingerprint still matches and only
             // the key is missing. The key therefore comes from the installed application and not
             // from the candidate.
             fs::remove_all(s.bundle);
             test::BundleBuilder(s.dir.path()).name("App").bundleIdentifier("com.example.app").version("1.2")
                 .build("100").write();
         }, Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"Google Update with an upper-case package digest", [](Scenario& s) {
             // 32 and 32 characters make the 64 hex digits of a SHA-256 digest, and capitals are
             // accepted. The payload is replaced as a whole, so no Sparkle fields remain to help.
             s.candidate.providerIdentifier = "googleUpdate";
             s.candidate.actionPayload = {{"omahaPackageSHA256", std::string(32, 'A') + std::string(32, '9')}};
         }, Expected::valid()},
        {"Google Update with 63 digits", [](Scenario& s) {
             s.candidate.providerIdentifier = "googleUpdate";
             s.candidate.actionPayload = {{"omahaPackageSHA256", std::string(63, 'a')}};
         }, Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"Google Update with 65 digits", [](Scenario& s) {
             s.candidate.providerIdentifier = "googleUpdate";
             s.candidate.actionPayload = {{"omahaPackageSHA256", std::string(65, 'a')}};
         }, Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
        {"Google Update with a character that is no hex digit", [](Scenario& s) {
             // 63 and 1 give the right length of 64, so this row fails on the last character
             // alone.
             s.candidate.providerIdentifier = "googleUpdate";
             s.candidate.actionPayload = {{"omahaPackageSHA256", std::string(63, 'a') + "g"}};
         }, Expected::refresh(Requirement::authenticatedEvidenceIncomplete)},
    };
    // A new scenario for each row also means a new temporary folder, which lets a row delete or
    // move its bundle freely.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Scenario scenario;
        c.change(scenario);
        expectDecision(scenario.run(), c.expected);
    }
}

TEST(CachedCandidateValidation, EvidenceCarriedByTheDecisions) {
    Scenario valid;
    // The white space must be gone from the source in the decision below, which expects plain
    // "sparkle".
    valid.candidate.providerIdentifier = " sparkle\n";
    const CachedUpdateInfoRecord record = CachedUpdateInfoRecord::make(valid.candidate, valid.installation);
    // The stored fingerprint is the one reported, even when a current one is given that differs only
    // in what matching ignores.
    InstalledAppFingerprint current = record.installedFingerprint;
    current.executableModificationDate = 1.0;
    auto decision = validateCachedCandidate(CachedUpdateInfoProvenance{record, kNow, kNow + 10}, valid.installation,
                                            current, kNow);
    // The expiry in the evidence is the one stored with the record, so a later step can still tell
    // how long the candidate holds.
    EXPECT_EQ(decision, CachedCandidateValidationDecision::locallyValid(AuthenticatedCandidateEvidence{
                            record.recordFingerprint, record.installedFingerprint, SourceIdentifier{"sparkle"}, kNow + 10}));

    struct Case {
        std::map<std::string, std::string> payload;
        std::optional<std::string> build;
        ConditionalRequestEvidence evidence;
    };
    // The rows show which value wins. Lower-case "etag" and "lastModified" are taken before the
    // header spellings. For the third value the release tag comes first, then the build, then the
    // version: the second row has tag "v2.0" and build "200" and gives "v2.0", and the last row
    // has neither and falls back to "2.0".
    const Case cases[] = {
        {{{"etag", "\"lower\""}, {"ETag", "\"upper\""}, {"lastModified", "a"}, {"Last-Modified", "b"}}, "200",
         {"\"lower\"", "a", "200"}},
        {{{"ETag", "\"upper\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"githubReleaseTag", "v2.0"}},
         "200", {"\"upper\"", "Wed, 21 Oct 2015 07:28:00 GMT", "v2.0"}},
        {{}, std::nullopt, {std::nullopt, std::nullopt, "2.0"}},
    };
    for (const Case& c : cases) {
        Scenario s;
        // Without a provider the evidence can never be complete, so each row ends in a refresh,
        // the decision whose evidence is examined here.
        s.candidate.providerIdentifier.reset();
        s.candidate.actionPayload = c.payload;
        s.candidate.latestBuildNumber = c.build;
        EXPECT_EQ(s.run(), CachedCandidateValidationDecision::requiresConditionalRefresh(
                               c.evidence, Requirement::authenticatedEvidenceIncomplete));
    }
}

TEST(CachedCandidateValidation, FingerprintMatching) {
    // Stored without a modification date or code hash, so the checks below can add one of them at
    // a time.
    const InstalledAppFingerprint stored = InstalledAppFingerprint::make("/Applications/App.app", "com.example.app",
                                                                         "1.2", std::string("100"), std::nullopt,
                                                                         std::nullopt);
    // If no current fingerprint can be obtained, the application counts as changed.
    EXPECT_FALSE(fingerprintsMatch(stored, std::nullopt));
    EXPECT_TRUE(fingerprintsMatch(stored, stored));

    InstalledAppFingerprint current = stored;
    current.version = "1.2-beta";  // the label beside the components is not compared
    EXPECT_TRUE(fingerprintsMatch(stored, current));
    current = stored;
    current.executableModificationDate = 5;
    current.codeDirectoryHash = "abc";
    EXPECT_TRUE(fingerprintsMatch(stored, current)) << "compared only when stored";

    InstalledAppFingerprint withDate = stored;
    withDate.executableModificationDate = 5;
    // The current side also carries a hash that the stored side lacks. Only the date is compared,
    // and 5 equals 5.
    EXPECT_TRUE(fingerprintsMatch(withDate, current));
    current.executableModificationDate.reset();
    // A stored date must be found again. A missing one counts as a difference, although the
    // opposite case above is let through.
    EXPECT_FALSE(fingerprintsMatch(withDate, current));

    InstalledAppFingerprint withHash = stored;
    withHash.codeDirectoryHash = "abc";
    current = stored;
    current.codeDirectoryHash = "abd";
    EXPECT_FALSE(fingerprintsMatch(withHash, current));

    current = stored;
    // Unlike date and hash, the build is compared in any case: "100" against none is a mismatch.
    current.build.reset();
    EXPECT_FALSE(fingerprintsMatch(stored, current));
    current.canonicalPath = "/Applications/App 2.app";
    // Puts the build back, so that the path is the only difference left for the last check.
    current.build = "100";
    EXPECT_FALSE(fingerprintsMatch(stored, current));
}

}  // namespace
}  // namespace tandrel
