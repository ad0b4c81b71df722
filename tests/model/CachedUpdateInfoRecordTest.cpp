/*
 * Pins down how a cached update record is built, hashed, stored as JSON and cleaned.
 * CachedUpdateInfoRecord::make joins a candidate with a fingerprint of the installation, and
 * recordFingerprint is a hash over those two parts that computeRecordFingerprint can repeat from
 * the stored record. The JSON test sends a record through canonical bytes and back with dates as
 * seconds since 1970. The cleaning tests run tables of addresses and payload entries through
 * sanitizedForCache and redactSensitivePayload, where each row states what must survive.
 */
#include "model/CachedUpdateInfoRecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/CanonicalJson.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Fills the optional fields with values that are easy to damage in encoding: quotes, slashes and a
// non-ASCII character in the notes, a date with microseconds and a nested result. Its addresses
// are plain https without user, query or fragment, the form that the address tests below expect to
// be kept unchanged.
AppUpdateInfo richCandidate() {
    AppUpdateInfo info = test::makeCandidate("2.0.1", "201", "sparkle",
                                             {{"sparkleEdSignature", "c2ln"}, {"archCompatible", "true"}});
    info.releaseNotes = "Fixes \"quotes\" and / slashes \u2019";
    info.releaseNotesURL = Url::parse("https://example.com/notes");
    info.downloadURL = Url::parse("https://example.com/App-2.0.1.zip");
    info.homepageURL = Url::parse("https://example.com/");
    info.minimumOSVersion = "13.0";
    // The fraction matters: the JSON test searches for these exact digits, and the fingerprint
    // test moves the date by one microsecond.
    info.publishedDate = 1714546800.123456;
    ReleaseNotesResult notes;
    notes.notesText = "Notes";
    notes.confidence = 0.1 + 0.2;  // a double whose shortest text is long
    notes.evidence = {"one", "two"};
    info.releaseNotesResult = notes;
    return info;
}

TEST(CachedUpdateInfoRecord, FingerprintOfTheInstallationIsBuiltFromTheRecordWithResolvedPathAndTrimmedTexts) {
    test::TempDir dir;
    fs::create_directories(dir / "Real" / "App.app");
    // The app is later addressed as Linked/./App.app. Tidying the text alone would give
    // Linked/App.app, so only a lookup in the file system can produce the expected Real/App.app.
    // The real directory must therefore exist before make runs.
    fs::create_directory_symlink(dir / "Real", dir / "Linked");

    AppInstallation installation =
        test::makeInstallation(" 2.0 \n", std::string(" 45 \n"), "  com.example.app\n", dir / "Linked" / "." / "App.app");
    CachedUpdateInfoRecord record = CachedUpdateInfoRecord::make(richCandidate(), installation);
    EXPECT_EQ(record.installedFingerprint.canonicalPath, (dir / "Real" / "App.app").string());
    EXPECT_EQ(record.installedFingerprint.bundleIdentifier, "com.example.app");
    EXPECT_EQ(record.installedFingerprint.version, "2.0");
    EXPECT_EQ(record.installedFingerprint.build, "45");
    // The bundle created above is an empty directory. Both optional fields stay unset, and the
    // record is still built.
    EXPECT_FALSE(record.installedFingerprint.executableModificationDate.has_value());
    EXPECT_FALSE(record.installedFingerprint.codeDirectoryHash.has_value());

    // A missing build and a blank one stay distinct: no value gives no value, while " \n" is
    // trimmed to an empty string that is still present.
    installation.buildNumber.reset();
    EXPECT_FALSE(CachedUpdateInfoRecord::make(richCandidate(), installation).installedFingerprint.build.has_value());
    installation.buildNumber = " \n";
    EXPECT_EQ(CachedUpdateInfoRecord::make(richCandidate(), installation).installedFingerprint.build, "");
}

TEST(CachedUpdateInfoRecord, RecordFingerprintIsReproducibleAndCoversEveryField) {
    const AppInstallation installation = test::makeInstallation("1.0", std::string("100"));
    const CachedUpdateInfoRecord record = CachedUpdateInfoRecord::make(richCandidate(), installation);
    // A SHA-256 digest has 32 bytes, which makes 64 hex digits. The next check also rejects
    // upper-case digits, since fingerprints are compared as text.
    ASSERT_EQ(record.recordFingerprint.size(), 64u);
    EXPECT_EQ(record.recordFingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A second make and a recomputation from the record's own parts must both agree. Anything else
    // mixed into the hash, such as the current time, would break one of these two checks.
    EXPECT_EQ(CachedUpdateInfoRecord::make(richCandidate(), installation).recordFingerprint, record.recordFingerprint);
    EXPECT_EQ(computeRecordFingerprint(record.updateInfo, record.installedFingerprint), record.recordFingerprint);

    // Copies the stored info, applies one edit and hashes it with the unchanged installation
    // fingerprint, so a different result can come only from that edit.
    auto changedInfo = [&](auto change) {
        AppUpdateInfo info = record.updateInfo;
        change(info);
        return computeRecordFingerprint(info, record.installedFingerprint);
    };
    EXPECT_NE(changedInfo([](AppUpdateInfo& i) { i.latestVersion = "2.0.2"; }), record.recordFingerprint);
    // Near 1.7 billion, neighbouring doubles lie about 0.00000024 apart, so a microsecond is a
    // real change of a few steps. An encoder that rounded dates more coarsely would fail here.
    EXPECT_NE(changedInfo([](AppUpdateInfo& i) { i.publishedDate = *i.publishedDate + 1e-6; }), record.recordFingerprint);
    EXPECT_NE(changedInfo([](AppUpdateInfo& i) { i.actionPayload["archCompatible"] = "false"; }), record.recordFingerprint);
    // The stored value 0.1 + 0.2 is 0.30000000000000004, the double next to 0.3. The hashes differ
    // only if numbers are written with enough digits to tell the two apart.
    EXPECT_NE(changedInfo([](AppUpdateInfo& i) { i.releaseNotesResult->confidence = 0.3; }), record.recordFingerprint);
    // The info stays the same this time and only the installed build moves from 100 to 101, which
    // shows that the second input is hashed too.
    InstalledAppFingerprint otherBuild = record.installedFingerprint;
    otherBuild.build = "101";
    EXPECT_NE(computeRecordFingerprint(record.updateInfo, otherBuild), record.recordFingerprint);

    // A value that cannot be encoded gives the empty fingerprint.
    AppUpdateInfo notANumber = richCandidate();
    // JSON has no number for NaN, so there are no bytes to hash. make still returns a record, and
    // the empty text is what tells a caller that it has no fingerprint.
    notANumber.releaseNotesResult->confidence = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(CachedUpdateInfoRecord::make(notANumber, installation).recordFingerprint, "");
}

TEST(CachedUpdateInfoRecord, JsonFormRoundTripsToTheSameCanonicalBytes) {
    test::TempDir dir;
    fs::create_directories(dir / "Real" / "App.app");
    fs::create_directory_symlink(dir / "Real", dir / "Linked");
    CachedUpdateInfoRecord record = CachedUpdateInfoRecord::make(richCandidate(), test::makeInstallation("1.0"));
    // A stored path that is now reached through a link is kept as written, not resolved again.
    record.installedFingerprint.canonicalPath = (dir / "Linked" / "App.app").string();
    // This edit and the path edit come after make, so recordFingerprint still belongs to the
    // earlier values. The decode below succeeds all the same: reading a record does not recompute
    // its hash.
    record.installedFingerprint.executableModificationDate = 1700000000.25;

    auto bytes = canonicalJSON(record);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->find('\n'), std::string::npos);
    // Keys are written in sorted order, which puts installedFingerprint before recordFingerprint
    // and updateInfo. The opening brace, the quoted key and the colon are exactly 24 characters.
    EXPECT_EQ(bytes->substr(0, 24), "{\"installedFingerprint\":");
    EXPECT_NE(bytes->find("\"publishedDate\":1714546800.123456"), std::string::npos) << *bytes;
    EXPECT_NE(bytes->find("https://example.com/notes"), std::string::npos) << "slashes are not escaped";

    auto decoded = decodeRecordText<CachedUpdateInfoRecord>(*bytes, DateEncoding::secondsSince1970);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
    EXPECT_EQ(*decoded, record);
    // Equal values are not enough for a canonical form: encoding the decoded record must give the
    // same bytes, or hashes taken before and after storage would differ.
    EXPECT_EQ(*canonicalJSON(*decoded), *bytes);

    // Each top-level member is required. Every pass parses the bytes afresh, so exactly one key is
    // missing at a time.
    for (const char* missing : {"updateInfo", "installedFingerprint", "recordFingerprint"}) {
        auto json = *parseJson(*bytes);
        json.erase(missing);
        EXPECT_FALSE(decodeRecord<CachedUpdateInfoRecord>(json, DateEncoding::secondsSince1970).has_value()) << missing;
    }
}

TEST(CachedUpdateInfoRecord, DigestHelpers) {
    // The expected texts are the widely published SHA-256 digests of the empty input and of "abc",
    // so the helpers are checked against the standard and not against their own output.
    EXPECT_EQ(hexDigest(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexDigest(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A download address is kept whole or dropped whole, never trimmed. It must be https, in any
// letter case, with no user, query or fragment; even a bare "?" with nothing after it counts as a
// query.
TEST(CachedUpdateInfoRecord, DownloadAddressSurvivesOnlyWhenClean) {
    struct Case {
        const char* address;
        bool kept;
    };
    const Case cases[] = {
        {"https://example.com/App.zip", true},
        {"HTTPS://example.com/App.zip", true},
        {"https://example.com/App.zip?token=1", false},
        {"https://example.com/App.zip?", false},
        {"https://user@example.com/App.zip", false},
        {"https://user:pw@example.com/App.zip", false},
        {"https://example.com/App.zip#part", false},
        {"http://example.com/App.zip", false},
        {"ftp://example.com/App.zip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        AppUpdateInfo info = test::makeCandidate("2.0");
        info.downloadURL = Url::parse(c.address);
        // Without this check, an address that failed to parse would look just like one that the
        // cleaning removed.
        ASSERT_TRUE(info.downloadURL.has_value());
        const AppUpdateInfo copy = sanitizedForCache(info);
        EXPECT_EQ(copy.downloadURL.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(copy.downloadURL, info.downloadURL);
        }
    }
}

// Links are trimmed where download addresses are dropped, and plain http is accepted. The first
// row loses user:pw, x=1 and frag but keeps its mixed-case scheme and host, the port and %20 as
// written. Schemes other than http and https leave no link at all.
TEST(CachedUpdateInfoRecord, LinksLoseCredentialsQueryAndFragment) {
    struct Case {
        const char* address;
        std::optional<std::string> cleaned;
    };
    const Case cases[] = {
        {"HtTp://user:pw@Example.com:8080/a/b%20c?x=1#frag", "HtTp://Example.com:8080/a/b%20c"},
        {"https://example.com/notes", "https://example.com/notes"},
        {"https://[::1]/notes?q", "https://[::1]/notes"},
        {"ftp://example.com/notes", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"file:///tmp/notes", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        AppUpdateInfo info = test::makeCandidate("2.0");
        info.releaseNotesURL = Url::parse(c.address);
        info.homepageURL = Url::parse(c.address);
        ASSERT_TRUE(info.releaseNotesURL.has_value());
        const AppUpdateInfo copy = sanitizedForCache(info);
        if (!c.cleaned) {
            EXPECT_FALSE(copy.releaseNotesURL.has_value());
            EXPECT_FALSE(copy.homepageURL.has_value());
            continue;
        }
        ASSERT_TRUE(copy.releaseNotesURL.has_value());
        EXPECT_EQ(copy.releaseNotesURL->absoluteString(), *c.cleaned);
        EXPECT_EQ(copy.homepageURL->absoluteString(), *c.cleaned);
    }
}

TEST(CachedUpdateInfoRecord, PayloadEntriesThatCouldCarrySecretsAreDropped) {
    struct Case {
        const char* key;
        std::string value;
        bool kept;
    };
    // The key rows mostly carry harmless values, so the key alone must cause the drop; "token" is
    // refused inside a longer key but allowed as the whole key. Among values, an address must be
    // clean https, and JSON objects and arrays are searched inside, even behind white space or a
    // byte order mark. Text that does not parse, or a lone JSON string, counts as plain text. The
    // length limit is 8192: one character more is dropped.
    const Case cases[] = {
        // Keys, whatever the value.
        {"Authorization", "1.0", false},
        {"X-Cookie-Header", "1.0", false},
        {"installPath", "1.0", false},
        {"downloadSignedURL", "https://example.com/a", false},
        {"commandOutput", "true", false},
        {"apiKey", "abc", false},
        {"access_token", "abc", false},
        {"refreshToken", "abc", false},
        {"private-key", "abc", false},
        {"bearerValue", "abc", false},
        {"sessionID", "abc", false},
        {"token", "firefox", true},  // the cask token
        // Values.
        {"version", "2.0.1", true},
        {"archCompatible", "false", true},
        {"arch", "arm64", true},
        {"link", "https://example.com/a?x=1", false},
        {"link2", "https://example.com/a", true},
        {"contact", "mailto:someone@example.com", false},
        {"plain", "not a url: just text", true},
        {"json", R"({"nested":{"Password":"x"}})", false},
        {"jsonUrl", R"({"u":"http://example.com"})", false},
        {"jsonList", R"(["https://example.com/a","https://example.com/b"])", true},
        {"notJson", R"({"password")", true},
        {"spacedJson", " \n\t[{\"cookie\":1}]", false},
        {"markedJson", "\xEF\xBB\xBF{\"secret\":1}", false},
        {"scalarJson", "\"password\"", true},
        {"exactly8192", std::string(8192, 'a'), true},
        {"over8192", std::string(8193, 'a'), false},
    };
    // All rows share one map, which also shows that a dropped entry does not take its neighbours
    // along. Keys in the table must be unique, since a repeated key would overwrite the earlier
    // row's value.
    std::map<std::string, std::string> payload;
    for (const Case& c : cases) payload[c.key] = c.value;
    const auto kept = redactSensitivePayload(payload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto found = kept.find(c.key);
        EXPECT_EQ(found != kept.end(), c.kept);
        if (c.kept && found != kept.end()) {
            EXPECT_EQ(found->second, c.value);
        }
    }
    // Letters are lowered, and hyphens, underscores and digits fall away, so different spellings
    // of a key come out the same.
    EXPECT_EQ(normalizedPayloadKey("Signed-URL_2"), "signedurl");
}

// The incoming stability is replaced, not adjusted: experimental becomes beta when the pre-release
// flag is set and stable when it is not.
TEST(CachedUpdateInfoRecord, CachedStabilityFollowsThePreReleaseFlag) {
    AppUpdateInfo info = test::makeCandidate("2.0");
    info.stability = UpdateStability::experimental;
    info.isPreRelease = true;
    EXPECT_EQ(sanitizedForCache(info).stability, UpdateStability::beta);
    info.isPreRelease = false;
    EXPECT_EQ(sanitizedForCache(info).stability, UpdateStability::stable);
}

}  // namespace
}  // namespace tandrel
