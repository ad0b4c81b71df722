/*
 * Exercises the signed statement by which an existing publisher moves an app to a new bundle
 * identifier, team or source key. The fixture writes a bundle carrying the public key, signs a
 * statement with the matching private key and hands the envelope to the verifier together with the
 * plan and profile. A verified migration then feeds the confirmation request, the approval bound
 * to it and the receipt. Tests edit the statement before signing it when they want a content check
 * to refuse, and edit the envelope afterwards when they want the signature or encoding to fail.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Crypto.h"
#include "base/Json.h"
#include "model/InstalledAppFingerprint.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"
#include "support/TestSigningKey.h"
#include "support/TrustFixtures.h"
#include "trust/PublisherMigrationAuthentication.h"
#include "trust/PublisherMigrationStatement.h"

namespace tandrel {
namespace {

using E = PublisherMigrationEvidenceError;
constexpr double kNow = 1'800'000'000;

// An installed application whose Info.plist carries the test key as its update-signing key, the
// prepared update for it, and a statement that moves it to a new identifier and team.
struct MigrationFixture {
    // The order of these members matters, because they are initialised as declared: the bundle
    // needs the directory and the existing key, the update needs the bundle path, and the
    // statement needs the replacement key.
    test::TempDir dir;
    test::TestSigningKey existingKey;
    test::TestSigningKey replacementKey;
    std::filesystem::path installed = test::BundleBuilder(dir.path())
                                          .extra("SUPublicEDKey", base64Encode(existingKey.rawPublicKey()))
                                          .write();
    test::TrustFixture update{installed};
    // The values are chosen to show normalisation later: the new team is in lower case and the
    // reason contains a line break and a web address. Expiry, designated requirement and first
    // eligible build stay unset, so tests can add them one at a time.
    PublisherMigrationStatement statement = [this] {
        PublisherMigrationStatement s;
        s.migrationIdentifier = "6F1C2B7A-1D1E-4C8B-9A0B-2C3D4E5F6A7B";
        s.existingBundleIdentifier = "com.example.fixture";
        s.replacementBundleIdentifier = "com.example.renamed";
        s.existingTeamIdentifier = "ABCDE12345";
        s.replacementTeamIdentifier = "zyxwv98765";
        s.firstEligibleVersion = "2.0";
        s.replacementSourcePublicKey = base64Encode(replacementKey.rawPublicKey());
        s.reason = "Moved to https://new.example.com/app\nunder a new company";
        return s;
    }();

    // The signature covers the raw payload bytes, not their base64 text. Taking any string lets a
    // test sign text that is no canonical statement, so that the checks behind the signature are
    // reached.
    PublisherMigrationEnvelope sign(const std::string& payload) const {
        return {base64Encode(payload), base64Encode(existingKey.sign(payload))};
    }
    // Built from the statement as it is now, so a change to the statement must come before this
    // call to be covered by the signature.
    PublisherMigrationEnvelope envelope() const { return sign(*statement.canonicalPayload()); }

    // The envelope is the caller's choice, while plan and profile come from the fixture. Editing
    // the profile first therefore changes the installed side against which the same envelope is
    // judged.
    std::expected<AuthenticatedPublisherMigration, E> verify(const PublisherMigrationEnvelope& e, double now = kNow) const {
        return verifyPublisherMigrationEnvelope(e.canonicalPayloadBase64, e.oldTrustRootSignatureBase64, update.plan,
                                                update.profile, now);
    }
};

TEST(PublisherMigration, ASignedCanonicalStatementAuthenticatesTheChange) {
    MigrationFixture f;
    const std::string payload = *f.statement.canonicalPayload();
    // No value in this statement contains a colon or comma followed by a space, so a hit here or
    // in the next check could only come from separators.
    EXPECT_EQ(payload.find(": "), std::string::npos);  // compact
    EXPECT_EQ(payload.find(", "), std::string::npos);
    EXPECT_NE(payload.find("https://new.example.com"), std::string::npos);  // "/" is not escaped
    // One pair of keys stands for the sorted key order that makes the payload text reproducible
    // byte for byte.
    EXPECT_LT(payload.find("\"existingBundleIdentifier\""), payload.find("\"schemaVersion\""));

    const auto envelope = f.envelope();
    const auto migration = f.verify(envelope);
    ASSERT_TRUE(migration) << description(migration.error());
    EXPECT_EQ(migration->migrationIdentifier.text(), "6F1C2B7A-1D1E-4C8B-9A0B-2C3D4E5F6A7B");
    // The digest is taken over the two base64 texts as received, each with its length in front.
    // Without the lengths, the pairs "ab", "c" and "a", "bc" would join to the same input.
    EXPECT_EQ(migration->envelopeDigest,
              lengthPrefixedSHA256Hex({envelope.canonicalPayloadBase64, envelope.oldTrustRootSignatureBase64}));
    EXPECT_EQ(migration->replacementBundleIdentifier, "com.example.renamed");
    EXPECT_EQ(migration->existingTeamIdentifier, "ABCDE12345");
    // The statement gave this team in lower case; the authenticated result holds the upper-case
    // form.
    EXPECT_EQ(migration->replacementTeamIdentifier, "ZYXWV98765");
    EXPECT_EQ(migration->candidateFingerprint, f.update.plan.identity.candidateFingerprint);
    EXPECT_EQ(migration->reason.find('\n'), std::string::npos);
    EXPECT_EQ(migration->reason.find("new.example.com"), std::string::npos);  // redacted
    EXPECT_EQ(migration->authenticatedAt, kNow);

    // The digest changes with the signature text alone.
    EXPECT_NE(publisherMigrationEnvelopeDigest(envelope.canonicalPayloadBase64, base64Encode(std::string(64, 's'))),
              migration->envelopeDigest);
}

TEST(PublisherMigration, RefusalsComeInTheOrderOfTheChecks) {
    // A row builds its envelope from a fixture it may change first. The time has a default, so
    // only the row about a late check has to give one.
    struct Case {
        const char* name;
        std::function<PublisherMigrationEnvelope(MigrationFixture&)> envelope;
        E expected;
        double now = kNow;
    };
    // The change is applied before signing, so the altered statement still has a valid signature
    // from the installed key and the refusal must come from the check on its content.
    const auto withStatement = [](std::function<void(PublisherMigrationStatement&)> change) {
        return [change](MigrationFixture& f) {
            change(f.statement);
            return f.envelope();
        };
    };
    // Where a row breaks two rules, its expected error shows which check runs first. The signature
    // text of 257 characters is also no valid base64, since 257 is not a multiple of four, yet the
    // size error is the one reported.
    const std::vector<Case> cases = {
        {"empty signature", [](MigrationFixture& f) { return PublisherMigrationEnvelope{f.envelope().canonicalPayloadBase64, ""}; },
         E::incompleteEnvelope},
        {"signature text of 257 bytes",
         [](MigrationFixture& f) { return PublisherMigrationEnvelope{f.envelope().canonicalPayloadBase64, std::string(257, 'A')}; },
         E::payloadTooLarge},
        {"payload without padding",
         [](MigrationFixture& f) {
             auto e = f.envelope();
             while (e.canonicalPayloadBase64.back() == '=') e.canonicalPayloadBase64.pop_back();
             // Stripping "=" changes nothing when the payload length is a multiple of three. A
             // text of 8 characters without padding would stay at 8 and remain valid, so one more
             // character is dropped to reach 7; "xxxxxxx=" is already at 7 and is left alone.
             if (e.canonicalPayloadBase64.size() % 4 == 0) e.canonicalPayloadBase64.pop_back();
             return e;
         },
         E::invalidPayloadEncoding},
        {"signature of 63 bytes",
         [](MigrationFixture& f) {
             auto e = f.envelope();
             // 63 bytes encode to 84 characters without padding, so the text is well-formed base64
             // and only the decoded length is wrong: an Ed25519 signature has 64 bytes.
             e.oldTrustRootSignatureBase64 = base64Encode(std::string(63, 's'));
             return e;
         },
         E::invalidSignatureEncoding},
        {"one changed byte of the signed text",
         [](MigrationFixture& f) {
             std::string payload = *f.statement.canonicalPayload();
             // Signing comes before the edit. Swapping one letter keeps the length and the JSON
             // intact, so nothing but the signature can notice the change.
             auto e = f.sign(payload);
             payload[payload.find("renamed")] = 'R';
             e.canonicalPayloadBase64 = base64Encode(payload);
             return e;
         },
         E::invalidOldTrustRootSignature},
        {"signed by another key",
         [](MigrationFixture& f) {
             const std::string payload = *f.statement.canonicalPayload();
             // This key is the one the statement itself names as the replacement. Its signature is
             // correct for the payload, but a new key cannot vouch for its own introduction; only
             // the installed key counts.
             return PublisherMigrationEnvelope{base64Encode(payload), base64Encode(f.replacementKey.sign(payload))};
         },
         E::invalidOldTrustRootSignature},
        {"a space after a colon",
         [](MigrationFixture& f) {
             std::string payload = *f.statement.canonicalPayload();
             // The text is signed after the space is added, so the signature holds and the JSON
             // means the same. It is refused because the bytes differ from the canonical form.
             payload.insert(payload.find(':') + 1, " ");
             return f.sign(payload);
         },
         E::nonCanonicalPayload},
        {"an explicit null",
         [](MigrationFixture& f) {
             std::string payload = *f.statement.canonicalPayload();
             // The field is unset in the statement, so writing it as null at the head of the
             // object gives the same meaning in different bytes.
             payload.insert(1, "\"firstEligibleBuild\":null,");
             return f.sign(payload);
         },
         E::nonCanonicalPayload},
        {"signed JSON that is no statement", [](MigrationFixture& f) { return f.sign("[1,2,3]"); }, E::invalidPayloadEncoding},
        {"schema 2", withStatement([](auto& s) { s.schemaVersion = 2; }), E::unsupportedSchema},
        {"identifier with a leading space", withStatement([](auto& s) { s.migrationIdentifier.insert(0, " "); }),
         E::invalidMigrationIdentifier},
        {"bundle identifier without a dot", withStatement([](auto& s) { s.replacementBundleIdentifier = "renamed"; }),
         E::invalidBundleIdentifier},
        {"existing identifier in another case",
         withStatement([](auto& s) { s.existingBundleIdentifier = "com.example.Fixture"; }),
         E::existingBundleIdentifierMismatch},
        {"another existing team", withStatement([](auto& s) { s.existingTeamIdentifier = "OTHER12345"; }),
         E::existingTeamIdentifierMismatch},
        {"no existing team for a team-signed app", withStatement([](auto& s) { s.existingTeamIdentifier.reset(); }),
         E::existingTeamIdentifierMismatch},
        {"replacement team of nine characters", withStatement([](auto& s) { s.replacementTeamIdentifier = "ABCDE1234"; }),
         E::invalidReplacementTeamIdentifier},
        {"nothing changes",
         withStatement([](auto& s) {
             // Both identities must match to reach this error. The team is given as "abcde12345"
             // and still counts as equal to ABCDE12345, so a change of case alone is no migration.
             s.replacementBundleIdentifier = s.existingBundleIdentifier;
             s.replacementTeamIdentifier = "abcde12345";
         }),
         E::migrationDoesNotChangeIdentity},
        {"replacement key of 31 bytes",
         withStatement([](auto& s) { s.replacementSourcePublicKey = base64Encode(std::string(31, 'k')); }),
         E::invalidReplacementSourcePublicKey},
        {"a requirement without key or team",
         withStatement([](auto& s) {
             // The bundle identifier still changes here, but a designated requirement by itself
             // does not replace the missing key and team as a root of trust.
             s.replacementSourcePublicKey.reset();
             s.replacementTeamIdentifier.reset();
             s.replacementDesignatedRequirement = "anchor apple generic";
         }),
         E::missingReplacementTrustRoot},
        {"candidate older than the first eligible version",
         withStatement([](auto& s) { s.firstEligibleVersion = "2.1"; }), E::candidateNotEligible},
        {"expiry 0", withStatement([](auto& s) { s.expiresAtUnixSeconds = 0; }), E::expired},
        {"checked half a second after the expiry",
         withStatement([](auto& s) { s.expiresAtUnixSeconds = std::int64_t(kNow); }), E::expired, kNow + 0.5},
        {"reason of 401 bytes", withStatement([](auto& s) { s.reason = std::string(401, 'r'); }), E::invalidReason},
    };
    // Every row gets its own fixture, because the callbacks edit the statement in place. The late
    // row expires at kNow and is checked at kNow + 0.5, which shows that fractions of a second are
    // not cut off before the comparison.
    for (const Case& c : cases) {
        MigrationFixture f;
        const auto result = f.verify(c.envelope(f), c.now);
        // An accepted row must end the test here, since there would be no error to read below. A
        // row with the wrong error only fails and lets the later rows run.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name << ": " << description(result.error());
    }
}

TEST(PublisherMigration, OnlyAValidInstalledSignatureAndKeyAreATrustRoot) {
    {
        MigrationFixture f;  // the statement expires exactly now: still valid, and a lower-case team matches
        f.statement.expiresAtUnixSeconds = std::int64_t(kNow);
        f.statement.existingTeamIdentifier = "abcde12345";
        EXPECT_TRUE(f.verify(f.envelope()));
    }
    {
        MigrationFixture f;  // a bundle whose own signature fails could carry a planted key
        // The identity still names the team that the statement expects, so the refusal comes from
        // the failed signature and not from a team mismatch.
        f.update.profile.installedCodeIdentity = InstalledCodeIdentity::invalid(-67061, "ABCDE12345", std::nullopt, std::nullopt);
        EXPECT_EQ(f.verify(f.envelope()).error(), E::oldTrustRootUnavailable);
    }
    {
        MigrationFixture f;
        const auto withoutKey = test::BundleBuilder(f.dir.path()).folderName("Plain.app").write();
        // The public key is read from the bundle at the fingerprint's path, so pointing that path
        // at another bundle swaps the trust root while envelope and plan stay as they were.
        f.update.profile.installedFingerprint.canonicalPath = withoutKey.string();
        EXPECT_EQ(f.verify(f.envelope()).error(), E::oldTrustRootUnavailable);
        // The key text has 16 base64 characters, which is 12 bytes and not the 32 of an Ed25519
        // public key. A key that is present but malformed gets a different error from a missing
        // one.
        const auto badKey = test::BundleBuilder(f.dir.path()).folderName("Bad.app").extra("SUPublicEDKey", "bm90IDMyIGJ5dGVz").write();
        f.update.profile.installedFingerprint.canonicalPath = badKey.string();
        EXPECT_EQ(f.verify(f.envelope()).error(), E::invalidOldTrustRoot);
    }
}

TEST(PublisherMigration, PlanTimeAuthenticationNeedsTheSameEnvelopeInMetadataAndPlan) {
    MigrationFixture f;
    const auto envelope = f.envelope();
    // A reference into the operation, so each edit below is seen by the next call that receives
    // the operation.
    auto& metadata = f.update.operation.updateInfo.actionPayload;
    const SourceExecutionPlan noMigration = f.update.plan;
    // With no evidence on either side the call succeeds and yields an empty optional. That no
    // confirmation can be obtained, the false argument, does not matter then.
    EXPECT_EQ(*authenticatePublisherMigration(noMigration, f.update.profile, f.update.operation, false, kNow), std::nullopt);

    metadata["publisherMigrationPayload"] = envelope.canonicalPayloadBase64;
    // The surrounding space and line break must be trimmed before the metadata is compared with
    // the plan; the accepted call further down has these same values against the plain envelope.
    metadata["publisherMigrationSignature"] = " " + envelope.oldTrustRootSignatureBase64 + "\n";
    // Evidence that the metadata declares but the plan lacks is an error, not an ordinary update.
    // Otherwise an identity change could lose its statement on the way to the plan.
    auto onlyMetadata = authenticatePublisherMigration(noMigration, f.update.profile, f.update.operation, true, kNow);
    ASSERT_FALSE(onlyMetadata);
    EXPECT_EQ(onlyMetadata.error().category, UpdateErrorCategory::bundleIdentityMismatch);
    EXPECT_NE(onlyMetadata.error().message.find("did not preserve the exact signed migration evidence"), std::string::npos);

    ArtifactExecutionPlan withEnvelope = f.update.plan;
    withEnvelope.publisherMigrationEnvelope = envelope;
    // Envelope and metadata now agree, and only the ability to ask the user is absent. That gives
    // a category of its own, so the caller can tell it from failed evidence.
    auto noHandler = authenticatePublisherMigration(withEnvelope, f.update.profile, f.update.operation, false, kNow);
    ASSERT_FALSE(noHandler);
    EXPECT_EQ(noHandler.error().category, UpdateErrorCategory::publisherMigrationConfirmationRequired);
    auto migration = authenticatePublisherMigration(withEnvelope, f.update.profile, f.update.operation, true, kNow);
    // Two layers are checked: the call succeeded, and it did contain a migration and not the empty
    // optional of an ordinary update.
    ASSERT_TRUE(migration && *migration);

    // Only the payload text is taken from this new envelope. The metadata keeps the earlier
    // signature, which does not cover the added space.
    metadata["publisherMigrationPayload"] = f.sign(*f.statement.canonicalPayload() + " ").canonicalPayloadBase64;
    // The plan's envelope is rebuilt from the edited metadata so that both agree again. The
    // refusal then comes from verifying the evidence, not from comparing the two copies.
    withEnvelope.publisherMigrationEnvelope = PublisherMigrationEnvelope::fromSourceMetadata(metadata);
    auto refused = authenticatePublisherMigration(withEnvelope, f.update.profile, f.update.operation, true, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "This update declares a different application identity for App, but Tandrel could not authenticate an "
              "authorized publisher migration. The existing publisher did not authenticate this identity change. "
              "Nothing was installed.");
}

TEST(PublisherMigration, TheConfirmationHoldsOnceForItsRequestAndTenMinutes) {
    MigrationFixture f;
    const auto migration = *f.verify(f.envelope());
    const auto request = makePublisherMigrationConfirmationRequest(f.update.operationID, f.update.operation, f.update.profile,
                                                                   migration, Uuid::random(), kNow);
    // The reason is inserted from the authenticated migration, in its cleaned form, and not from
    // the statement, whose text still has the line break and address.
    EXPECT_EQ(request.confirmationMessage(),
              "The existing publisher authenticated an identity change for App. Bundle ID: com.example.fixture \u2192 "
              "com.example.renamed. Publisher: Team ID ABCDE12345 \u2192 Team ID ZYXWV98765. Reason: " +
                  migration.reason +
                  ". Approval applies only to this exact migration and update; all signature, compatibility, "
                  "installation, and post-install checks remain mandatory.");

    double now = kNow + 10;
    const auto clock = [&] { return now; };
    int asked = 0;
    // The counter shows how often the user would be asked, and the approval takes its time from
    // the same variable that the clock reads.
    const PublisherMigrationAuthorizationRequester approve = [&](const PublisherMigrationConfirmationRequest& r, std::stop_token) {
        ++asked;
        return std::optional(PublisherMigrationAuthorization::approving(r, now));
    };
    const PublisherMigrationAuthorizationRequester decline = [](const auto&, std::stop_token) {
        return std::optional<PublisherMigrationAuthorization>();
    };
    using AE = PublisherMigrationAuthorizationError;
    EXPECT_EQ(obtainPublisherMigrationAuthorization(request, std::nullopt, nullptr, clock).error(), AE::confirmationUnavailable);
    EXPECT_EQ(obtainPublisherMigrationAuthorization(request, std::nullopt, decline, clock).error(), AE::userDeclined);
    const auto authorization = obtainPublisherMigrationAuthorization(request, std::nullopt, approve, clock);
    ASSERT_TRUE(authorization);
    EXPECT_EQ(asked, 1);

    // Held and checked again: valid through exactly 600 s, never renewed afterwards.
    now = authorization->approvedAt + 600;
    EXPECT_TRUE(obtainPublisherMigrationAuthorization(request, std::optional(*authorization), approve, clock));
    // A double near 1.8 billion still resolves steps far below a microsecond times ten, so the
    // extra 0.001 is really there and the limit is tested just past 600 seconds.
    now = authorization->approvedAt + 600.001;
    EXPECT_EQ(obtainPublisherMigrationAuthorization(request, std::optional(*authorization), approve, clock).error(),
              AE::invalidOrExpiredAuthorization);
    EXPECT_EQ(asked, 1);
    now = authorization->approvedAt - 1;  // a clock set back
    EXPECT_FALSE(authorization->authorizes(request, now));
    now = authorization->approvedAt + 1;
    // A second use: the same approval for another run's request, or another envelope.
    auto secondRun = request;
    secondRun.id = Uuid::random();
    secondRun.operationID = Uuid::random();
    EXPECT_FALSE(authorization->authorizes(secondRun, now));
    auto otherEnvelope = request;
    otherEnvelope.envelopeDigest = std::string(64, 'e');
    EXPECT_FALSE(authorization->authorizes(otherEnvelope, now));
    auto changedInstall = request;
    // Version and identifiers stay equal here. A different modification date of the executable is
    // enough to end the approval, because it covers the installation as it was when the user
    // agreed.
    changedInstall.installedFingerprint.executableModificationDate = 5;
    EXPECT_FALSE(authorization->authorizes(changedInstall, now));

    // The receipt without teams leaves their keys out and reads back equal.
    auto teamless = migration;
    // Absent teams must leave no trace in the record, and the search below covers both keys at
    // once because each of them ends in "TeamIdentifier".
    teamless.existingTeamIdentifier.reset();
    teamless.replacementTeamIdentifier.reset();
    const auto receipt = makePublisherMigrationReceipt(teamless, f.update.operationID, kNow + 20);
    const std::string json = *encodeRecordText(receipt, DateEncoding::secondsSince2001);
    EXPECT_EQ(json.find("TeamIdentifier"), std::string::npos);
    // Encoding and decoding have to name the same date form, or the time of the receipt would not
    // read back equal.
    EXPECT_EQ(*decodeRecordText<PublisherMigrationReceipt>(json, DateEncoding::secondsSince2001), receipt);
}

TEST(PublisherMigration, MetadataAndBundleIdentifierRules) {
    EXPECT_FALSE(PublisherMigrationEnvelope::fromSourceMetadata({}));
    // One of the two fields is enough to produce an envelope, with the other half left empty. A
    // half-declared migration therefore reaches the verifier and is refused as incomplete instead
    // of passing for an update without one.
    const auto onlySignature = PublisherMigrationEnvelope::fromSourceMetadata({{"publisherMigrationSignature", " c2ln\n"}});
    ASSERT_TRUE(onlySignature);
    EXPECT_EQ(onlySignature->canonicalPayloadBase64, "");
    EXPECT_EQ(onlySignature->oldTrustRootSignatureBase64, "c2ln");
    // The presence of the key decides, not its value, so an empty payload still declares a
    // migration.
    EXPECT_TRUE(hasPublisherMigrationMetadata({{"publisherMigrationPayload", ""}}));
    EXPECT_FALSE(hasPublisherMigrationMetadata({{"sparkleEdSignature", "x"}}));
    // An empty part in the middle, as in "com..example", is accepted, whereas a dot at the end is
    // not.
    for (const char* valid : {"a.b", "com..example", "com.example-app.1"}) EXPECT_TRUE(isValidMigrationBundleIdentifier(valid)) << valid;
    // The last entry uses only allowed characters but is 250 + 6 = 256 of them long, so it fails
    // on length alone.
    for (const std::string& invalid : std::vector<std::string>{"ab", "-com.example", "com.example.", "com.ex ample", "com.\u00e9xample",
                                      std::string(250, 'a') + ".bcdef"})
        EXPECT_FALSE(isValidMigrationBundleIdentifier(invalid)) << invalid;
}

}  // namespace
}  // namespace tandrel
