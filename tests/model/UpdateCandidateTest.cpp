/*
 * Checks how an update candidate is validated, normalised, stored as JSON and reduced to a
 * fingerprint. CandidateParts holds a valid set of inputs; a test alters a few of them and calls
 * make, which returns either a candidate or the first rule broken. Reading JSON has to apply the
 * same rules, so some tests edit the stored form and expect the same refusal. The fingerprint
 * tests change finished candidates directly and state which changes must leave the digest alone.
 */
#include "model/UpdateCandidate.h"

#include <gtest/gtest.h>

#include "base/Dates.h"
#include "base/Json.h"
#include "model/PlanURLRules.h"

namespace tandrel {
namespace {

// Dereferences the parse result unchecked, so it suits only addresses known to parse.
Url url(std::string_view text) { return *Url::parse(text); }

// The modification date must be present, because a fingerprint row below dereferences it to add
// one second.
InstalledAppFingerprint fingerprint() {
    return InstalledAppFingerprint{"/Applications/App.app", "com.example.app", "1.0", "100", 700'000'000.5, std::nullopt};
}

// The digest is padded and in capitals, so that a candidate built from it shows the trimming and
// lower-casing, giving "abcdef". The default address has no query, fragment or user, which is what
// lets it appear in the JSON.
ArtifactCandidate artifact(std::string identifier, std::string download = "https://h.test/a.zip") {
    return ArtifactCandidate::make(identifier, url(download), ArtifactType::zip,
                                   {CPUArchitecture::x86_64, CPUArchitecture::arm64}, 1000, " ABCDEF\n", std::nullopt,
                                   url("https://h.test/feed.xml"));
}

// Inputs for one candidate. The defaults pass validation, so a failure in a row is caused by the
// field that row changed.
struct CandidateParts {
    SourceIdentifier source = SourceIdentifier::sparkle();
    // Has to equal source, including letter case, or validation fails with a mismatch.
    SourceIdentifier evidenceSource = SourceIdentifier::sparkle();
    std::optional<double> expiresAt;
    std::vector<ArtifactCandidate> artifacts{artifact("a"), artifact("b", "https://h.test/b.dmg")};
    std::vector<SourceAuthenticationEvidence> authentication{SourceAuthenticationEvidence::httpsTransport(),
                                                            SourceAuthenticationEvidence::sparkleEd25519("key")};
    std::optional<PublisherMigrationEnvelope> envelope;
    Uuid id = *Uuid::parse("11111111-2222-4333-8444-555555555555");

    // Builds from the current fields without changing them, so it can be called repeatedly.
    // Version, build and revision are passed with blanks around them for the normalisation test.
    // An expiry is measured against 700'000'200, the later of the two fixed times.
    std::expected<UpdateCandidate, UpdateCandidateValidationError> make() const {
        return UpdateCandidate::make(
            id, *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), source, fingerprint(),
            NormalizedVersion::make(" 2.1.0-beta "), std::string(" 210 "),
            MinimumOSRequirementEvidence::fromMinimumOSVersion("14.2"), envelope, 700'000'100.0, 700'000'200.0,
            expiresAt, std::string(" r1 "), artifacts,
            SourceEvidence::make(evidenceSource, "tag", std::nullopt, url("https://u:p@h.test/feed.xml?x=1#f"),
                                 authentication));
    }
};

TEST(UpdateCandidate, LengthPrefixedDigestIsUnambiguous) {
    // An empty list feeds no bytes, so this is the well-known SHA-256 of empty input.
    EXPECT_EQ(lengthPrefixedSHA256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Differs from the plain SHA-256 of "abc", because the length of the text is hashed along with
    // it.
    EXPECT_EQ(lengthPrefixedSHA256Hex({"abc"}), "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
    // Both lists join to "abc". The lengths 2 and 1 against 1 and 2 are what keep their digests
    // apart.
    const std::string split1 = lengthPrefixedSHA256Hex({"ab", "c"});
    const std::string split2 = lengthPrefixedSHA256Hex({"a", "bc"});
    EXPECT_TRUE(split1.starts_with("601d5476")) << split1;
    EXPECT_TRUE(split2.starts_with("3fafa1cf")) << split2;
    // One second after the reference date, as digests write dates.
    EXPECT_EQ(digestDateText(kSeconds1970To2001 + 1.0), "4607182418800017408");
    // The text is the 64-bit pattern of the double, counted from 2001 and printed as a decimal
    // integer. The offset 1.0 gives the long number above and the offset 0.0 gives "0".
    EXPECT_EQ(digestDateText(kSeconds1970To2001), "0");
}

TEST(UpdateCandidate, ValidationChecksInOrder) {
    using K = UpdateCandidateValidationError::Kind;
    struct Row {
        const char* name;
        CandidateParts parts;
        // Empty means that the candidate must be accepted.
        std::optional<UpdateCandidateValidationError> expected;
    };
    std::vector<Row> rows;
    {
        // Breaks two rules at once, with a blank source and repeated artifact identifiers. Only
        // the source error may be reported, which fixes the order of the checks.
        CandidateParts blank;
        blank.source = SourceIdentifier::make("  ");
        blank.evidenceSource = SourceIdentifier::make(" ");
        blank.artifacts = {artifact("x"), artifact("x")};
        rows.push_back({"blank source wins over duplicates", blank, UpdateCandidateValidationError{K::missingSourceIdentifier, "", ""}});
    }
    {
        CandidateParts mismatch;
        mismatch.evidenceSource = SourceIdentifier::github();
        // The error carries the candidate's source first and the evidence's source second.
        rows.push_back({"evidence of another source", mismatch,
                        UpdateCandidateValidationError{K::sourceEvidenceMismatch, "sparkle", "github"}});
        mismatch.evidenceSource = SourceIdentifier::make("Sparkle");
        rows.push_back({"letter case differs", mismatch,
                        UpdateCandidateValidationError{K::sourceEvidenceMismatch, "sparkle", "Sparkle"}});
    }
    {
        CandidateParts expiry;
        // One second before the check time is refused, while an expiry equal to it is accepted
        // further down.
        expiry.expiresAt = 700'000'199.0;
        rows.push_back({"expiry before the check", expiry, UpdateCandidateValidationError{K::invalidExpiration, "", ""}});
        expiry.expiresAt = 700'000'200.0;
        rows.push_back({"expiry at the check", expiry, std::nullopt});
    }
    {
        CandidateParts duplicates;
        // Identifiers are compared after trimming, so " x" repeats "x", and the error names the
        // trimmed text.
        duplicates.artifacts = {artifact("x"), artifact("y"), artifact(" x")};
        rows.push_back({"duplicate after trimming", duplicates,
                        UpdateCandidateValidationError{K::duplicateArtifactIdentifier, "x", ""}});
        duplicates.artifacts = {artifact("x"), artifact("X")};
        rows.push_back({"letter case makes another identifier", duplicates, std::nullopt});
        duplicates.artifacts = {};
        rows.push_back({"no artifacts", duplicates, std::nullopt});
    }
    for (const Row& row : rows) {
        const auto candidate = row.parts.make();
        if (row.expected) {
            // Has to stop the test here, because reading error() from a result that holds a value
            // is undefined.
            ASSERT_FALSE(candidate.has_value()) << row.name;
            EXPECT_EQ(candidate.error(), *row.expected) << row.name << ": " << candidate.error().debugText();
        } else {
            EXPECT_TRUE(candidate.has_value()) << row.name;
        }
    }
}

TEST(UpdateCandidate, NormalisesTextsDigestsAndOrigins) {
    const auto candidate = CandidateParts{}.make();
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(candidate->version.sourceValue, "2.1.0-beta");
    // The suffix "-beta" adds no component, though sourceValue keeps it.
    EXPECT_EQ(candidate->version.components, (std::vector<std::int64_t>{2, 1, 0}));
    EXPECT_EQ(candidate->build, "210");
    EXPECT_EQ(candidate->metadataRevision, "r1");
    EXPECT_EQ(candidate->artifacts[0].expectedSHA256, "abcdef");
    // User, password, query and fragment are all removed from the origin, so credentials or tokens
    // in a feed address do not reach the stored evidence.
    EXPECT_EQ(candidate->sourceEvidence.metadataOrigin->absoluteString(), "https://h.test/feed.xml");
    // The parsed number is filled up to three parts and the source text follows it, so "14.2"
    // gives 14.2.0 and then 14.2.
    EXPECT_EQ(candidate->minimumOSRequirement.canonicalText(), "parsed:14.2.0:14.2");
    // A port and percent escapes belong to the location and are kept.
    EXPECT_EQ(sanitizedMetadataURL(url("https://u:p@h.test:8443/a%20b/c?q#f")).absoluteString(),
              "https://h.test:8443/a%20b/c");
}

TEST(UpdateCandidate, JsonRoundTripLeavesSignedLinksOut) {
    CandidateParts parts;
    // Only the first address is plain. The others carry a query, an empty fragment and a user
    // name, and any one of these is enough to keep the address out of the JSON.
    parts.artifacts = {artifact("plain"), artifact("signed", "https://h.test/a.zip?sig=1"),
                       artifact("fragment", "https://h.test/a.zip#"), artifact("user", "https://me@h.test/a.zip")};
    parts.envelope = PublisherMigrationEnvelope{"cGF5bG9hZA==", "c2ln"};
    parts.authentication = {SourceAuthenticationEvidence::sparkleEd25519(),
                            SourceAuthenticationEvidence::artifactSHA256("AB"),
                            SourceAuthenticationEvidence::appStoreTransaction(std::nullopt)};
    const auto candidate = parts.make();
    ASSERT_TRUE(candidate.has_value());
    for (const auto encoding : {DateEncoding::secondsSince2001, DateEncoding::secondsSince1970}) {
        const auto json = encodeRecord(*candidate, encoding);
        const auto& artifacts = json.at("artifacts");
        EXPECT_TRUE(artifacts[0].contains("url"));
        for (int index = 1; index < 4; ++index) EXPECT_FALSE(artifacts[index].contains("url")) << index;
        // A case without a value is written as an empty object under its name; an unnamed value
        // goes under "_0", as in the next check.
        EXPECT_EQ(json.at("sourceEvidence").at("authentication")[0], nlohmann::json::parse(R"({"sparkleEd25519":{}})"));
        EXPECT_EQ(json.at("sourceEvidence").at("authentication")[1],
                  nlohmann::json::parse(R"({"artifactSHA256":{"_0":"AB"}})"));
        EXPECT_EQ(json.at("minimumOSRequirement"),
                  nlohmann::json::parse(R"({"parsed":{"major":14,"minor":2,"patch":0,"sourceValue":"14.2"}})"));

        auto back = decodeRecord<UpdateCandidate>(json, encoding);
        ASSERT_TRUE(back.has_value()) << back.error().description();
        EXPECT_EQ(back->artifacts[1].url, std::nullopt);
        UpdateCandidate expected = *candidate;
        // The left-out addresses are the only loss allowed, so they are cleared in the expected
        // copy before the full comparison.
        for (std::size_t index = 1; index < expected.artifacts.size(); ++index) expected.artifacts[index].url.reset();
        EXPECT_EQ(*back, expected);
        // Holds although three addresses are gone, because download links are not part of the
        // fingerprint.
        EXPECT_EQ(back->fingerprint(), candidate->fingerprint());
    }
}

TEST(UpdateCandidate, JsonReadingRefusesWhatTheRulesRefuse) {
    const auto read = [](const char* text) {
        return decodeRecordText<MinimumOSRequirementEvidence>(text, DateEncoding::secondsSince2001);
    };
    // One text has two cases and the other has none. Exactly one key is required, so both fail
    // with the same message.
    for (const char* text : {R"({"parsed":{"major":1,"minor":0,"patch":0,"sourceValue":"1"},"absent":{}})", "{}"}) {
        const auto result = read(text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error().description(), kInvalidNumberOfKeysMessage) << text;
    }
    EXPECT_EQ(read(R"({"absent":{}})"), MinimumOSRequirementEvidence::absent());

    // A stored version gets its components from the trimmed text; stored components are ignored.
    const auto version =
        decodeRecordText<NormalizedVersion>(R"({"sourceValue":" 3.4 ","components":[9]})", DateEncoding::secondsSince2001);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, NormalizedVersion::make("3.4"));

    // A stored candidate whose artifacts repeat an identifier is refused like a new one.
    CandidateParts parts;
    parts.artifacts = {artifact("x")};
    auto json = encodeRecord(*parts.make(), DateEncoding::secondsSince2001);
    json["artifacts"].push_back(json["artifacts"][0]);
    // The copied artifact gets a leading blank, so the clash appears only after trimming. Editing
    // the JSON gets past make, which leaves decoding to catch it.
    json["artifacts"][1]["identifier"] = " x";
    const auto candidate = decodeRecord<UpdateCandidate>(json, DateEncoding::secondsSince2001);
    ASSERT_FALSE(candidate.has_value());
    EXPECT_EQ(candidate.error().description(), "duplicateArtifactIdentifier(x)");
}

TEST(UpdateCandidate, FingerprintInvariance) {
    const auto base = CandidateParts{}.make();
    ASSERT_TRUE(base.has_value());
    const UpdateCandidateFingerprint original = base->fingerprint();
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(original.rawValue.size(), 64u);

    // The change is applied to a copy of the base candidate; same tells whether the fingerprint
    // must survive it.
    struct Row {
        const char* name;
        std::function<void(UpdateCandidate&)> change;
        bool same;
    };
    // Order is ignored but repetition is not: swapping two pieces of evidence keeps the digest,
    // while adding one a second time changes it. An envelope with two empty texts also changes it,
    // so its presence counts, not just its content.
    const std::vector<Row> rows{
        {"another id", [](UpdateCandidate& c) { c.id = Uuid::random(); }, true},
        {"artifacts reordered", [](UpdateCandidate& c) { std::swap(c.artifacts[0], c.artifacts[1]); }, true},
        {"evidence reordered",
         [](UpdateCandidate& c) { std::swap(c.sourceEvidence.authentication[0], c.sourceEvidence.authentication[1]); },
         true},
        {"a fresh download link", [](UpdateCandidate& c) { c.artifacts[0].url = url("https://h.test/a.zip?t=2"); }, true},
        {"evidence added", [](UpdateCandidate& c) {
             c.sourceEvidence.authentication.push_back(SourceAuthenticationEvidence::artifactSHA256("AB"));
         }, false},
        {"evidence duplicated",
         [](UpdateCandidate& c) { c.sourceEvidence.authentication.push_back(c.sourceEvidence.authentication[0]); },
         false},
        {"envelope added", [](UpdateCandidate& c) { c.publisherMigrationEnvelope = PublisherMigrationEnvelope{"", ""}; },
         false},
        {"artifact origin", [](UpdateCandidate& c) { c.artifacts[0].metadataOrigin = url("https://h.test/other.xml"); },
         false},
        {"artifact size", [](UpdateCandidate& c) { c.artifacts[0].expectedByteCount = 1001; }, false},
        {"artifact signature", [](UpdateCandidate& c) { c.artifacts[0].sparkleEd25519Signature = "sig"; }, false},
        {"installed executable touched",
         [](UpdateCandidate& c) { *c.installedFingerprint.executableModificationDate += 1; }, false},
        {"absent build", [](UpdateCandidate& c) { c.installedFingerprint.build.reset(); }, false},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row keeps the changes from adding up.
        UpdateCandidate changed = *base;
        row.change(changed);
        EXPECT_EQ(changed.fingerprint() == original, row.same) << row.name;
    }

    // Equal texts: an upper-case digest is fed lower-cased; a key identifier absent or empty.
    UpdateCandidate upper = *base;
    UpdateCandidate lower = *base;
    upper.sourceEvidence.authentication = {SourceAuthenticationEvidence::artifactSHA256("AB"),
                                           SourceAuthenticationEvidence::sparkleEd25519()};
    lower.sourceEvidence.authentication = {SourceAuthenticationEvidence::artifactSHA256("ab"),
                                           SourceAuthenticationEvidence::sparkleEd25519("")};
    EXPECT_EQ(upper.fingerprint(), lower.fingerprint());
    // A missing build and an empty one feed the same text here. The row "absent build" above
    // differs because it removes the installed build "100", which is a real change of content.
    UpdateCandidate noBuild = *base;
    UpdateCandidate emptyBuild = *base;
    noBuild.build.reset();
    emptyBuild.build = "";
    EXPECT_EQ(noBuild.fingerprint(), emptyBuild.fingerprint());
}

}  // namespace
}  // namespace tandrel
