/*
 * Exercises AppLibraryCache on real files in a temporary folder: update information sealed with a
 * SHA-256 digest and an HMAC tag, and a plain list of installations. CacheFixture owns the folder,
 * a clock moved by hand and the key store, and a cache it makes reads them at call time, so a test
 * can move time or swap the key under an existing cache. The usual path is to save, alter the file
 * on disk, load again, then check both the result and what became of the file. Update information
 * that is refused has to be gone afterwards, while a refused installation file has to be kept
 * aside with its bytes intact.
 */
#include "library/AppLibraryCache.h"

#include "base/Crypto.h"
#include "base/Json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/CanonicalJson.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "base/WorkerPool.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::modeOf;

// The half second is exact in a double, so times derived from it can be compared with EXPECT_EQ.
// Its short decimal form, 1750000000.5, is also searched for in the text of a saved payload.
constexpr double kStart = 1'750'000'000.5;  // seconds since 1970

// Gives host and process the same architecture, which is a native process. The translated case is
// built by hand from kArm where it is needed.
ArchitectureContext hostOf(CPUArchitecture arch) {
    ArchitectureContext context;
    context.hostArch = arch;
    context.processArch = arch;
    return context;
}

const ArchitectureContext kArm = hostOf(CPUArchitecture::arm64);
const ArchitectureContext kIntel = hostOf(CPUArchitecture::x86_64);

// Builds a record whose candidate id is random, so two calls with the same arguments give
// different records. A test that compares after loading has to keep the record it saved.
CachedUpdateInfoRecord recordFor(const std::string& bundleIdentifier, const std::string& latestVersion) {
    const std::string location = "/Applications/" + bundleIdentifier + ".app";
    AppInstallation installation = test::makeInstallation("1.0", std::string("10"), bundleIdentifier, location);
    AppUpdateInfo info = test::makeCandidate(latestVersion, std::nullopt, "sparkle", {{"edition", "pro"}});
    // These fields are filled in before make() because the record carries a fingerprint over its
    // update information. Changing one afterwards calls for computeRecordFingerprint again, or a
    // save refuses the record.
    info.id = Uuid::random();
    info.appInstallationId = installation.id;
    info.downloadURL = Url::parse("https://example.com/" + bundleIdentifier + ".zip");
    info.publishedDate = 1714546800.25;
    return CachedUpdateInfoRecord::make(info, installation);
}

// A cache over a temporary folder, a key store kept in another folder, and a manual clock.
struct CacheFixture {
    // Declared first because keychain builds its path from it: members are initialised in the
    // order of declaration and destroyed in reverse.
    test::TempDir dir;
    ManualClock clock{kStart};
    // The keys sit beside the Support folder, not inside it, so clearing the cache folder down to
    // nothing can leave the key in place.
    KeychainFileStore keychain{dir / "Keys"};
    // Looked at on each call of the key provider, so setting or resetting it also affects caches
    // that were made earlier.
    std::optional<std::string> keyOverride;  // set to hand out a fixed key instead of the store's

    // The time-to-live is in seconds, one day by default. Both lambdas capture this, so a cache
    // must not be used after its fixture is gone.
    AppLibraryCache makeCache(double ttl = 86400) {
        AppLibraryCacheOptions options;
        options.baseDirectory = dir / "Support" / "Tandrel";
        options.updateInfoTTL = ttl;
        options.now = [this] { return clock.now(); };
        options.authenticationKeyProvider = [this]() -> std::optional<std::string> {
            if (keyOverride) return keyOverride;
            return updateInfoCacheAuthenticationKey(keychain);
        };
        return AppLibraryCache(std::move(options));
    }
    // The file names, versions included, are spelled out here and in several tests, so a new file
    // version in the cache has to be carried over in all these places.
    fs::path updateInfoFile() const { return dir / "Support" / "Tandrel" / "app-update-info-cache-v8.json"; }
    fs::path installationFile() const { return dir / "Support" / "Tandrel" / "app-library-cache-v3.json"; }
    // Where a file that was read and refused is kept, out of the next launch's way.
    static fs::path aside(const fs::path& file) { return fs::path(file.string() + ".unreadable"); }
    // Reads the store's key through the same function as the provider but ignores keyOverride. The
    // result is dereferenced unchecked, so the store must be accessible when this is called.
    std::string key() { return *updateInfoCacheAuthenticationKey(keychain); }

    // Rewrites the file's payload (as parsed JSON) and seals it again with the real key, so only
    // the checks after the digest and the tag can refuse it.
    void resealPayload(const std::function<void(nlohmann::json&)>& edit) {
        // The edit has to come first, then the encoding, then the two seals: digest and tag must
        // cover the same canonical bytes of the edited payload, or the load would refuse the file
        // for the seal and not for the edit.
        auto file = *parseJson(test::readFile(updateInfoFile()));
        edit(file["payload"]);
        const std::string payloadBytes = *canonicalJSON(file["payload"]);
        file["payloadSHA256"] = hexDigest(sha256(payloadBytes));
        file["authenticationTag"] = base64Encode(hmacSha256(key(), payloadBytes));
        writeFile(*canonicalJSON(file));
    }
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this function alone;
    // the calling test goes on with the failure recorded.
    void writeFile(const std::string& text) const {
        ASSERT_TRUE(atomicWrite(updateInfoFile(), text, 0600).has_value());
    }
};

// A second thread keeps listing the folder while the saves run, which is how a temporary file with
// too wide a mode would be noticed even if the final file has the right one.
TEST(AppLibraryCache, SavedUpdateInfoLoadsFreshAndTheFileIsPrivateFromTheStart) {
    CacheFixture f;
    auto cache = f.makeCache();
    const std::vector<CachedUpdateInfoRecord> records = {recordFor("com.example.one", "2.0"),
                                                         recordFor("com.example.two", "3.1")};

    // Watch the folder while saving: no file in it may ever be open to the group or others.
    const mode_t previousMask = ::umask(0);
    // With the process umask cleared just above, a file created with a loose mode really gets it,
    // so the environment cannot hide the exposure. The umask belongs to the whole process, hence
    // it is put back once the watcher has been joined.
    std::atomic<bool> done{false};
    std::atomic<int> exposed{0};
    std::thread watcher([&] {
        while (!done) {
            // The folder does not exist until the first save makes it. With an error code passed
            // in, opening a missing folder gives an empty range instead of an exception.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(f.dir / "Support" / "Tandrel", error)) {
                struct stat info {};
                // A file may be renamed or removed between listing and lstat, so a failed lstat is
                // skipped. The mask 077 picks the group and other bits: 0644 & 077 is 044 and
                // counts, 0600 & 077 is 0 and does not.
                if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
                    ++exposed;
            }
        }
    });
    // Repeated saves give the watcher many chances to meet a short-lived file.
    for (int i = 0; i < 40; ++i) cache.saveUpdateInfo(records, kArm);
    // Has to be set before the join, since the watcher loops until it sees it.
    done = true;
    watcher.join();
    ::umask(previousMask);
    EXPECT_EQ(exposed, 0);
    EXPECT_EQ(modeOf(f.updateInfoFile()), 0600);
    EXPECT_EQ(modeOf(f.dir / "Support" / "Tandrel"), 0700);
    EXPECT_EQ(modeOf(f.dir / "Keys"), 0700);
    EXPECT_EQ(modeOf(*f.keychain.itemPath(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount)), 0600);

    const std::string text = test::readFile(f.updateInfoFile());
    // The keys are in sorted order, so the tag stands ahead of the payload it is computed from,
    // and the digest comes after it.
    EXPECT_EQ(text.rfind("{\"authenticationTag\":\"", 0), 0u) << text.substr(0, 80);
    EXPECT_LT(text.find("\"payload\":{\"createdAt\":"), text.find("\"payloadSHA256\":"));
    EXPECT_EQ(text.find(f.key()), std::string::npos);
    // The file is the canonical JSON of what it holds, and the digest covers the payload's bytes.
    const auto parsed = parseJson(text);
    ASSERT_TRUE(parsed.has_value());
    // value_or turns a failed encoding into an empty string, which shows up as a mismatch instead
    // of a dereference of nothing.
    EXPECT_EQ(encodeJson(*parsed).value_or(""), text);
    EXPECT_EQ(parsed->at("payloadSHA256"), sha256Hex(encodeJson(parsed->at("payload")).value_or("")));

    auto snapshot = cache.loadUpdateInfoSnapshot(kArm);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->records, records);
    EXPECT_EQ(snapshot->createdAt, kStart);
    // 1750000000.5 + 86400 is 1750086400.5, again exact in a double, so no tolerance is needed.
    EXPECT_EQ(snapshot->expiresAt, kStart + 86400);
    EXPECT_EQ(snapshot->freshness, UpdateInfoCacheFreshness::fresh);
    EXPECT_TRUE(snapshot->recordFingerprintsChecked);

    // An empty list is saved like any other.
    cache.saveUpdateInfo({}, kArm);
    snapshot = cache.loadUpdateInfoSnapshot(kArm);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(snapshot->records.empty());
}

// Checks that digest and tag run over the whole payload when it is too large for one piece, and
// that a refusal late in the writing leaves the existing file alone.
TEST(AppLibraryCache, AFileWrittenInManyPiecesIsSealedOverAllOfThem) {
    CacheFixture f;
    auto cache = f.makeCache();
    std::vector<CachedUpdateInfoRecord> records;
    for (int i = 0; i < 600; ++i) records.push_back(recordFor("com.example.app" + std::to_string(i), "2.0"));
    cache.saveUpdateInfo(records, kArm);

    const std::string text = test::readFile(f.updateInfoFile());
    // The bound is 262144 bytes, about 437 for each of the 600 records. Should records shrink
    // below that, the test stops here instead of passing without covering several pieces.
    ASSERT_GT(text.size(), 4u * 64 * 1024) << "the payload should span several pieces";
    const auto parsed = parseJson(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(encodeJson(*parsed).value_or(""), text);
    const std::string payload = encodeJson(parsed->at("payload")).value_or("");
    EXPECT_EQ(parsed->at("payloadSHA256"), sha256Hex(payload));
    // The tag is computed over the payload's bytes, the same input as the digest, and not over the
    // digest or the whole file.
    EXPECT_EQ(parsed->at("authenticationTag"), base64Encode(hmacSha256(f.key(), payload)));
    const auto snapshot = cache.loadUpdateInfoSnapshot(kArm);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->records, records);

    // A candidate twice, found only in the last piece, writes nothing: the file stays as it was.
    std::vector<CachedUpdateInfoRecord> twice = records;
    // An exact copy of the first record: its fingerprint still matches, so the repeated candidate
    // id is what has to refuse the list.
    twice.push_back(records.front());
    cache.saveUpdateInfo(twice, kArm);
    EXPECT_EQ(test::readFile(f.updateInfoFile()), text);
}

// A load checks the file's payload over its bytes as stored when the file has the shape a save
// writes; those bytes must be exactly the re-encoding, whatever the texts hold.
TEST(AppLibraryCache, StoredPayloadBytesAreTheReEncodingForAnyText) {
    // Texts that could mislead a search for the payload's end: quotes, escapes, control
    // characters, unbalanced braces and characters of two, three and four UTF-8 bytes. The last
    // one is longer than 64 KiB and ends in a backslash, which is escaped right before the closing
    // quote.
    const std::string texts[] = {
        "plain",
        "Gr\u00fc\u00dfe \u65e5\u672c \U0001F680",
        "quote \" backslash \\ slash / tab \t line \n",
        "control \x01\x1f\x7f and braces }]{[ \"}\"]",
        "",
        std::string(100000, 'n') + "\u00e9\\",
    };
    for (const std::string& text : texts) {
        CacheFixture f;
        auto cache = f.makeCache();
        CachedUpdateInfoRecord first = recordFor("com.example.one", "2.0");
        first.updateInfo.releaseNotes = text;
        first.updateInfo.latestVersion = "2.0 " + text;
        first.updateInfo.actionPayload["note"] = text;
        // The fields above were changed after make(), so the fingerprint has to be computed again
        // for the save to accept the record.
        first.recordFingerprint = computeRecordFingerprint(first.updateInfo, first.installedFingerprint);
        const std::vector<CachedUpdateInfoRecord> records = {first, recordFor("com.example.two", "3.1")};
        cache.saveUpdateInfo(records, kArm);

        const std::string file = test::readFile(f.updateInfoFile());
        // The dots merely hold the length. A 32-byte HMAC-SHA256 takes 44 characters in base64 and
        // a 32-byte digest takes 64 in hex, so opening and closing have a fixed size whatever the
        // payload is.
        const std::string opening = "{\"authenticationTag\":\"" + std::string(44, '.') + "\",\"payload\":";
        const std::string closing = ",\"payloadSHA256\":\"" + std::string(64, '.') + "\"}";
        // Sizes are unsigned: with a shorter file the subtraction below would wrap around.
        ASSERT_GT(file.size(), opening.size() + closing.size()) << text;
        const std::string stored = file.substr(opening.size(), file.size() - opening.size() - closing.size());
        const auto parsed = parseJson(file);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(stored, encodeJson(parsed->at("payload")).value_or("")) << text;
        EXPECT_EQ(parsed->at("payloadSHA256"), sha256Hex(stored)) << text;

        auto snapshot = cache.loadUpdateInfoSnapshot(kArm);
        ASSERT_TRUE(snapshot.has_value()) << text;
        EXPECT_EQ(snapshot->records, records) << text;
    }
}

// Separates a change of form from a change of value. The first block rewrites the file without
// touching a known value and expects it to load; the cases after it break a value, a seal or the
// envelope and expect the file to be gone.
TEST(AppLibraryCache, EditsToValuesDeleteTheFileWhileReSpacingAndReorderingDoNot) {
    CacheFixture f;
    auto cache = f.makeCache();
    const std::vector<CachedUpdateInfoRecord> records = {recordFor("com.example.one", "2.0")};
    // Saves afresh before handing out the JSON, because a refused load has deleted the file of the
    // case before.
    auto saveAndParse = [&] {
        cache.saveUpdateInfo(records, kArm);
        return *parseJson(test::readFile(f.updateInfoFile()));
    };

    // Indented, keys in another order, one number written another way, an unknown payload key.
    {
        auto file = saveAndParse();
        // An indent of 2 also puts a space after each colon, which is why the text searched for
        // below has one.
        std::string payload = file["payload"].dump(2);
        const std::string created = "\"createdAt\": 1750000000.5";
        ASSERT_NE(payload.find(created), std::string::npos) << payload;
        // 17500000005e-1 is the same double as 1750000000.5, so encoding the parsed value again
        // gives the bytes that were sealed.
        payload.replace(payload.find(created), created.size(), "\"createdAt\": 17500000005e-1");
        const std::string reordered = "{\n  \"payloadSHA256\": " + file["payloadSHA256"].dump() +
                                      ",\n  \"authenticationTag\": " + file["authenticationTag"].dump() +
                                      ",\n  \"payload\": " + payload + "\n}\n";
        f.writeFile(reordered);
        auto spaced = cache.loadUpdateInfoSnapshot(kArm);
        ASSERT_TRUE(spaced.has_value()) << reordered;
        EXPECT_EQ(spaced->records, records);
        EXPECT_TRUE(spaced->recordFingerprintsChecked) << "by the re-encoding";

        file = saveAndParse();
        // Digest and tag stay as saved although the stored payload now has one more key. The file
        // can load because the check falls back to encoding the known fields again, where the
        // extra key does not appear.
        file["payload"]["addedLater"] = "ignored";
        f.writeFile(file.dump());
        EXPECT_TRUE(cache.loadUpdateInfoSnapshot(kArm).has_value());
    }

    // Here edit receives the whole envelope, seals included; nothing is resealed afterwards unless
    // the case does it itself.
    struct Case {
        const char* label;
        std::function<void(nlohmann::json&)> edit;
    };
    const Case cases[] = {
        {"one version edited", [](nlohmann::json& file) {
             file["payload"]["entries"][0]["updateInfo"]["latestVersion"] = "9.9";
         }},
        {"one version edited and the digest recomputed (the tag holds)", [](nlohmann::json& file) {
             file["payload"]["entries"][0]["updateInfo"]["latestVersion"] = "9.9";
             file["payloadSHA256"] = hexDigest(sha256(*canonicalJSON(file["payload"])));
         }},
        {"digest in upper case", [](nlohmann::json& file) {
             // The hex digits still stand for the same bytes, so the refusal shows that the
             // digest's text has to match, lower case included.
             std::string digest = file["payloadSHA256"];
             std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
             file["payloadSHA256"] = digest;
         }},
        {"tag not base64", [](nlohmann::json& file) { file["authenticationTag"] = "not base64!"; }},
        {"tag with a line break", [](nlohmann::json& file) {
             // The break falls after 20 characters, which is five whole base64 groups or 15 bytes.
             // A decoder that skips white space would get the right tag back, so this case demands
             // a strict one.
             std::string tag = file["authenticationTag"];
             file["authenticationTag"] = tag.substr(0, 20) + "\n" + tag.substr(20);
         }},
        {"missing envelope key", [](nlohmann::json& file) { file.erase("payloadSHA256"); }},
        {"not JSON", [](nlohmann::json& file) { file = "{"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto file = saveAndParse();
        c.edit(file);
        // A case that turns the document into a JSON string wants that text written raw. Dumping
        // it would add quotes and give valid JSON, so the broken \"{\" would not reach the file.
        f.writeFile(file.is_string() ? file.get<std::string>() : file.dump());
        EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
        EXPECT_FALSE(fs::exists(f.updateInfoFile()));
    }
}

// The edits go through resealPayload, so digest and tag hold and the refusal has to come from the
// checks on the content.
TEST(AppLibraryCache, ChecksAfterTheTagDeleteResealedFilesThatBreakThem) {
    CacheFixture f;
    auto cache = f.makeCache();
    const auto one = recordFor("com.example.one", "2.0");
    const auto two = recordFor("com.example.two", "2.0");

    struct Case {
        const char* label;
        std::function<void(nlohmann::json&)> edit;
        // Stands for both outcomes at once: whether the load gives a snapshot and whether the file
        // is still there afterwards.
        bool kept;
    };
    // The unchanged case is the control: it shows that resealing alone yields an acceptable file,
    // without which the refusals below would prove nothing. A schema version on either side of the
    // saved one is refused, so it is no minimum.
    const Case cases[] = {
        {"resealed unchanged", [](nlohmann::json&) {}, true},
        {"older schema version", [](nlohmann::json& p) { p["schemaVersion"] = 0; }, false},
        {"newer schema version", [](nlohmann::json& p) { p["schemaVersion"] = 2; }, false},
        {"created after it expires", [](nlohmann::json& p) { p["createdAt"] = p["expiresAt"].get<double>() + 1; }, false},
        {"two entries with one candidate id", [](nlohmann::json& p) {
             p["entries"][1]["updateInfo"]["id"] = p["entries"][0]["updateInfo"]["id"];
         }, false},
        {"an entry whose record fingerprint no longer matches", [](nlohmann::json& p) {
             // Digest and tag already cover the new version text, so the entry's own fingerprint
             // is what no longer agrees.
             p["entries"][1]["updateInfo"]["latestVersion"] = "9.9";
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cache.saveUpdateInfo({one, two}, kArm);
        f.resealPayload(c.edit);
        EXPECT_EQ(cache.loadUpdateInfoSnapshot(kArm).has_value(), c.kept);
        EXPECT_EQ(fs::exists(f.updateInfoFile()), c.kept);
    }
}

TEST(AppLibraryCache, ClockToleranceExpiryAndHostArchitecture) {
    CacheFixture f;
    auto cache = f.makeCache();
    const std::vector<CachedUpdateInfoRecord> records = {recordFor("com.example.one", "2.0")};

    struct Ahead {
        double seconds;
        bool accepted;
    };
    // A file may come from up to 300 seconds in the reader's future, the limit included: created
    // at kStart + 300 and read at kStart it loads, at kStart + 301 it is deleted.
    for (const Ahead ahead : {Ahead{299, true}, Ahead{300, true}, Ahead{301, false}}) {
        SCOPED_TRACE(ahead.seconds);
        ManualClock writer{kStart + ahead.seconds};
        // Copying the reader's options keeps folder, key and time-to-live the same, so the clock
        // is the one difference between writer and reader.
        AppLibraryCacheOptions options = cache.options();
        options.now = [&writer] { return writer.now(); };
        AppLibraryCache(options).saveUpdateInfo(records, kArm);
        EXPECT_EQ(cache.loadUpdateInfoSnapshot(kArm).has_value(), ahead.accepted);
        EXPECT_EQ(fs::exists(f.updateInfoFile()), ahead.accepted);
    }

    // Exactly at expiry: fresh; one millisecond later: expired, and the file stays.
    cache.saveUpdateInfo(records, kArm);
    // The clock now equals expiresAt exactly, and the limit still counts as fresh.
    f.clock.advance(86400);
    auto atExpiry = cache.loadUpdateInfoSnapshot(kArm);
    ASSERT_TRUE(atExpiry.has_value());
    EXPECT_EQ(atExpiry->freshness, UpdateInfoCacheFreshness::fresh);
    // Doubles of this size lie about 0.0000002 apart, so a step of one millisecond is not lost in
    // rounding.
    f.clock.advance(0.001);
    auto late = cache.loadUpdateInfoSnapshot(kArm);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->freshness, UpdateInfoCacheFreshness::expired);
    EXPECT_EQ(late->records, records);
    EXPECT_TRUE(fs::exists(f.updateInfoFile()));

    // A time-to-live of zero: created equals expires, accepted.
    auto instant = f.makeCache(0);
    // The manual clock stands still between the two calls, so now, createdAt and expiresAt are one
    // value. The check on their order therefore has to allow equality.
    instant.saveUpdateInfo(records, kArm);
    EXPECT_TRUE(instant.loadUpdateInfoSnapshot(kArm).has_value());

    // Written on an arm64 host, read on an x86_64 host, and the reverse: deleted.
    cache.saveUpdateInfo(records, kArm);
    // The clock is still past the first expiry, but this file was saved just now, and an expired
    // one would load anyway; the refusal comes from the host architecture.
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kIntel).has_value());
    EXPECT_FALSE(fs::exists(f.updateInfoFile()));
    cache.saveUpdateInfo(records, kIntel);
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
    // A translated process on an arm64 host still reads the arm64 file.
    cache.saveUpdateInfo(records, kArm);
    // Host stays arm64 and the process alone changes, which shows that the file is tied to the
    // host and not to the process.
    ArchitectureContext translated = kArm;
    translated.processArch = CPUArchitecture::x86_64;
    translated.isRosetta = true;
    EXPECT_TRUE(cache.loadUpdateInfoSnapshot(translated).has_value());
}

TEST(AppLibraryCache, SaveRefusesRecordsThatDoNotMatchAndKeepsThePreviousFile) {
    CacheFixture f;
    auto cache = f.makeCache();
    const auto one = recordFor("com.example.one", "2.0");
    cache.saveUpdateInfo({one}, kArm);
    const std::string before = test::readFile(f.updateInfoFile());
    // Moves the time on so that a rewritten file would carry another createdAt. Without this,
    // saving the same record again could go unnoticed in the byte comparison below.
    f.clock.advance(10);

    auto edited = recordFor("com.example.two", "2.0");
    // Changed after the fingerprint was taken and not recomputed, so the record contradicts
    // itself.
    edited.updateInfo.latestVersion = "3.0";
    auto duplicate = recordFor("com.example.two", "2.0");
    // Borrows the id of another record. The fingerprint is computed again below, which leaves the
    // shared id as the reason to refuse.
    duplicate.updateInfo.id = one.updateInfo.id;
    duplicate.recordFingerprint = computeRecordFingerprint(duplicate.updateInfo, duplicate.installedFingerprint);
    auto notEncodable = recordFor("com.example.three", "2.0");
    notEncodable.updateInfo.releaseNotesResult = ReleaseNotesResult{};
    notEncodable.updateInfo.releaseNotesResult->confidence = std::numeric_limits<double>::infinity();
    notEncodable.recordFingerprint = computeRecordFingerprint(notEncodable.updateInfo, notEncodable.installedFingerprint);
    // JSON has no infinity, so the record cannot be encoded and its fingerprint comes out empty.
    // Stored and recomputed fingerprints would then be equal, both empty, and the save must refuse
    // the record all the same.
    ASSERT_EQ(notEncodable.recordFingerprint, "");

    // A valid record stands ahead of the bad one in the first two lists: one bad record refuses
    // the whole list, and the good one is not saved without it.
    for (const auto& records : {std::vector{one, edited}, std::vector{one, duplicate}, std::vector{notEncodable}}) {
        cache.saveUpdateInfo(records, kArm);
        EXPECT_EQ(test::readFile(f.updateInfoFile()), before);
    }
}

// Walks one cache through keys of a wrong length in the store, keys of a wrong length from the
// provider, a store that refuses access and finally a different valid key. The installation file
// is saved alongside to show that trouble with the key does not reach it.
TEST(AppLibraryCache, KeyOfAnotherLengthIsReplacedAndOnlyTheUpdateInfoCacheRebuilt) {
    CacheFixture f;
    auto cache = f.makeCache();
    const std::vector<CachedUpdateInfoRecord> records = {recordFor("com.example.one", "2.0")};
    const std::vector<AppInstallation> installations = {
        test::makeInstallation("1.0", std::string("10"), "com.example.one", "/Applications/One.app")};
    cache.saveInstallations(installations);
    cache.saveUpdateInfo(records, kArm);
    ASSERT_TRUE(cache.loadUpdateInfoSnapshot(kArm).has_value());

    // A planted item of 1 byte (and one of 33): refused with an error, replaced by a fresh
    // 32-byte key; the file sealed under the old key is dropped and the next save writes it again.
    for (const std::string& planted : {std::string(1, 'Q'), std::string(33, 'Q')}) {
        SCOPED_TRACE(planted.size());
        // The good key has to go before the planted one can take its place under the same service
        // and account.
        ASSERT_TRUE(f.keychain.remove(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount));
        ASSERT_TRUE(f.keychain.add(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount, planted));
        test::LogRecorder log;
        EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
        EXPECT_FALSE(fs::exists(f.updateInfoFile()));
        const auto messages = log.messages("AppLibraryCache");
        ASSERT_EQ(messages.size(), 1u);
        // For the two rounds the text looked for is \"1 bytes, not 32\" and \"33 bytes, not 32\".
        EXPECT_NE(messages[0].find(std::to_string(planted.size()) + " bytes, not 32"), std::string::npos);
        // In the first round the planted key is the single letter Q, so the message may not
        // contain a capital Q anywhere. Keep that in mind when rewording it.
        EXPECT_EQ(messages[0].find(planted), std::string::npos);  // the key itself is never logged
        // The load has already put the new key in place; no save has run since the planting.
        const auto replaced = f.keychain.find(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount);
        ASSERT_TRUE(replaced);
        EXPECT_EQ(replaced->size(), kUpdateInfoCacheKeyBytes);
        cache.saveUpdateInfo(records, kArm);
        ASSERT_TRUE(cache.loadUpdateInfoSnapshot(kArm).has_value());
        EXPECT_EQ(cache.loadUpdateInfoSnapshot(kArm)->records, records);
        EXPECT_EQ(cache.loadInstallations(), installations);  // nothing else lost
    }

    // A provider handing out a key of another length (31 or 40 bytes): the cache is off, the file
    // dropped at load and never written.
    for (const std::size_t length : {std::size_t{31}, std::size_t{40}}) {
        SCOPED_TRACE(length);
        // The round before left a key of the wrong length here, under which nothing is written.
        // Going back to the store's key lets the save produce the file that the load has to drop.
        f.keyOverride.reset();
        cache.saveUpdateInfo(records, kArm);
        ASSERT_TRUE(fs::exists(f.updateInfoFile()));
        f.keyOverride = std::string(length, 'x');
        EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
        EXPECT_FALSE(fs::exists(f.updateInfoFile()));
        cache.saveUpdateInfo(records, kArm);
        EXPECT_FALSE(fs::exists(f.updateInfoFile()));
    }
    f.keyOverride.reset();

    // A key store that refuses access (its folder open to others): the file is deleted at load,
    // and once the key can be read again the next save writes a new one.
    cache.saveUpdateInfo(records, kArm);
    // The owner can still read the folder at 0755, so it is the store's look at the mode that
    // refuses, not the file system.
    ASSERT_EQ(::chmod((f.dir / "Keys").c_str(), 0755), 0);
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
    EXPECT_FALSE(fs::exists(f.updateInfoFile()));
    ASSERT_EQ(::chmod((f.dir / "Keys").c_str(), 0700), 0);
    cache.saveUpdateInfo(records, kArm);
    EXPECT_TRUE(cache.loadUpdateInfoSnapshot(kArm).has_value());

    // Another 32-byte key: the tag no longer verifies.
    f.keyOverride = std::string(32, 'x');
    // A key of 32 bytes passes the length check, and the file on disk was sealed with the store's
    // key, so the tag is what fails. The save and load that follow agree on the new key and work.
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
    cache.saveUpdateInfo(records, kArm);
    EXPECT_TRUE(cache.loadUpdateInfoSnapshot(kArm).has_value());
}

// Two child processes wait on a shared pipe, then ask for the key of an empty store at nearly the
// same moment and send back what they got. Twenty rounds, each with a new folder, because a store
// has a first key creation just once.
TEST(AppLibraryCache, TwoProcessesRacingTheFirstKeyCreationEndWithTheSameKey) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test::TempDir dir;
        const fs::path folder = dir / "Keys";
        // Carries no data: the start signal is the end of file that readers see once all write
        // ends are closed.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        struct Child {
            pid_t pid;
            int out;
        };
        std::vector<Child> children;
        for (int i = 0; i < 2; ++i) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                ::close(out[0]);
                // The child has closed its own copy of the write end above. Had it kept it, the
                // read below would not come to an end of file and the child would wait on itself.
                char ignored;
                while (::read(go[0], &ignored, 1) > 0) {
                }
                // Opened after the signal, so anything the store does to set up its folder is part
                // of the race too.
                KeychainFileStore store(folder);
                auto key = updateInfoCacheAuthenticationKey(store);
                // A 32-byte key becomes 64 hex characters. A missing key is sent as a word of
                // four, which fails the length check in the parent.
                const std::string text = key ? toHex(*key) : std::string("none");
                // The exit status tells the parent whether the whole text was sent. Leaving
                // through _exit skips the exit handlers and the destructors of objects copied from
                // the parent, dir among them.
                const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
                ::_exit(written ? 0 : 1);
            }
            ::close(out[1]);
            // The parent closed its write end above, before the next fork. A copy kept here or
            // inherited by the second child could hold back the end of file that the read loop
            // below waits for.
            children.push_back({pid, out[0]});
        }
        ::close(go[0]);
        ::close(go[1]);  // both children start now
        std::vector<std::string> keys;
        for (const Child& child : children) {
            std::string text;
            char buffer[256];
            ssize_t count;
            while ((count = ::read(child.out, buffer, sizeof buffer)) > 0) text.append(buffer, count);
            ::close(child.out);
            // Waiting comes after the pipe has been read to its end, and it also reaps the child,
            // so the rounds do not pile up finished processes.
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            keys.push_back(text);
        }
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].size(), 64u) << keys[0];
        EXPECT_EQ(keys[0], keys[1]);
        // Compares with what is stored, since two equal answers would not be enough if a later run
        // found a different key on disk.
        KeychainFileStore store(folder);
        EXPECT_EQ(toHex(*store.find(kUpdateInfoCacheKeychainService, kUpdateInfoCacheKeychainAccount)), keys[0]);
    }
}

// Starts from an empty folder, then follows the installation file through a save, the removal of
// older files, a refusal and a new save.
TEST(AppLibraryCache, InstallationsRoundTripAndBadFilesAreSetAside) {
    CacheFixture f;
    auto cache = f.makeCache();
    EXPECT_TRUE(cache.loadInstallations().empty());
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
    EXPECT_FALSE(fs::exists(f.dir / "Support")) << "reading creates nothing";

    AppInstallation one = test::makeInstallation("1.0", std::string("7"), "com.example.one", "/Applications/One.app");
    one.lastModifiedDate = 1700000000.123456;
    one.homebrewStatus = HomebrewStatus::adopted("one");
    const AppInstallation two = test::makeInstallation("2.0", std::nullopt, "com.example.two", "/Applications/Two.app");
    // Two files under older names, which the next save of installations has to remove.
    f.dir.write("Support/Tandrel/app-library-cache-v2.json", "[]");
    f.dir.write("Support/Tandrel/app-library-cache.json", "[]");
    cache.saveInstallations({one, two});
    EXPECT_EQ(cache.loadInstallations(), (std::vector{one, two}));
    EXPECT_FALSE(fs::exists(f.dir / "Support/Tandrel/app-library-cache-v2.json"));
    EXPECT_FALSE(fs::exists(f.dir / "Support/Tandrel/app-library-cache.json"));
    // Dates are seconds since 2001 in this file.
    const auto stored = *parseJson(test::readFile(f.installationFile()));
    // 978307200 is the number of seconds from the start of 1970 to the start of 2001, so the
    // stored value is about 721692800.123456.
    EXPECT_DOUBLE_EQ(stored[0]["lastModifiedDate"].get<double>(), 1700000000.123456 - 978307200.0);

    // Valid JSON, but the element lacks what an installation needs, so it fails at decoding and
    // not at parsing.
    f.dir.write("Support/Tandrel/app-library-cache-v3.json", R"([{"name":"no identifier"}])");
    EXPECT_TRUE(cache.loadInstallations().empty());
    EXPECT_FALSE(fs::exists(f.installationFile()));
    EXPECT_EQ(test::readFile(CacheFixture::aside(f.installationFile())), R"([{"name":"no identifier"}])");
    cache.saveInstallations({});
    // An empty list is written as an empty array; it does not remove the file. The copy set aside
    // before does not stand in the way.
    EXPECT_EQ(test::readFile(f.installationFile()), "[]");
}

// Runs the same set of damaged files through both ways of reading, which have to agree on what
// loads and what does not.
TEST(AppLibraryCache, TruncatedGarbledOrDeepFilesLoadNothingAndAreSetAside) {
    CacheFixture f;
    auto cache = f.makeCache();
    AppInstallation one = test::makeInstallation("1.0", std::string("7"), "com.example.one", "/Applications/One.app");
    const AppInstallation two = test::makeInstallation("2.0", std::nullopt, "com.example.two", "/Applications/Two.app");
    cache.saveInstallations({one, two});
    cache.saveUpdateInfo({recordFor("com.example.one", "2.0")}, kArm);
    const std::string installations = test::readFile(f.installationFile());
    const std::string updateInfo = test::readFile(f.updateInfoFile());
    // One level beyond the limit, with the brackets balanced, so depth is the sole reason to
    // refuse it.
    const std::string deep = std::string(kDefaultJsonMaxDepth + 1, '[') + std::string(kDefaultJsonMaxDepth + 1, ']');

    // Read one record at a time, and split at the records' ends and decoded side by side on a pool.
    WorkerPool workers(3);
    // The cast gives both list elements the type WorkerPool*, which the braced list needs to
    // deduce one.
    for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), &workers}) {
        SCOPED_TRACE(pool ? "side by side" : "one at a time");
        // Written another way (indented, an unknown key, a repeated key whose last value holds): it loads.
        auto document = *parseJson(installations);
        // Puts brackets and a comma inside an element, which a search for the ends of the records
        // must not take for a boundary.
        document[0]["addedLater"] = {{"nested", {1, 2}}};
        std::string indented = document.dump(2);
        // The number lands ahead of the real name in the first record. It has the wrong type, so
        // taking the first of the two values would refuse the file.
        indented.insert(indented.find('{') + 1, "\"name\": 7,");
        f.dir.write("Support/Tandrel/app-library-cache-v3.json", indented);
        EXPECT_EQ(cache.loadInstallations(pool), (std::vector{one, two}));

        std::vector<std::pair<std::string, std::string>> bad;  // label, installation file text
        // The first cut loses just the closing bracket, the second ends in the middle, and the
        // third leaves a lone opening bracket.
        for (const std::size_t cut : {installations.size() - 1, installations.size() / 2, std::size_t{1}})
            bad.emplace_back("cut at " + std::to_string(cut), installations.substr(0, cut));
        bad.emplace_back("a byte garbled", std::string(installations).replace(installations.size() / 2, 1, ""));
        bad.emplace_back("text after the array", installations + "[]");
        bad.emplace_back("nested too deep", "[" + deep + "]");
        // The array's text without its outer brackets, for putting together documents with
        // something added behind valid elements.
        const std::string elements = installations.substr(1, installations.size() - 2);
        bad.emplace_back("an element nested too deep", "[" + elements + "," + deep + "]");
        bad.emplace_back("a bracket left open inside an element",
                         std::string(installations).insert(installations.find('{') + 1, "\"x\":[1,"));
        bad.emplace_back("an empty element", "[" + elements + ",]");
        bad.emplace_back("two elements without a comma",
                         std::string(installations).replace(installations.find("},{"), 3, "}{"));
        for (const auto& [label, text] : bad) {
            SCOPED_TRACE(label);
            f.dir.write("Support/Tandrel/app-library-cache-v3.json", text);
            EXPECT_TRUE(cache.loadInstallations(pool).empty());
            EXPECT_FALSE(fs::exists(f.installationFile())) << "the next launch does not meet it again";
            // The copy aside holds this round's text, so it replaces the one from the round
            // before.
            EXPECT_EQ(test::readFile(CacheFixture::aside(f.installationFile())), text);
        }
        // The update information goes with a file that does not read; a whole one loads again.
        const std::string entries = "\"entries\":[";
        // The position right behind the opening bracket of the entries, so what is inserted there
        // becomes the start of the list.
        const std::size_t entriesAt = updateInfo.find(entries) + entries.size();
        for (const std::string& text :
             {updateInfo.substr(0, updateInfo.size() - 1), updateInfo.substr(0, updateInfo.size() / 2),
              "{\"payload\":" + deep + "}", std::string(updateInfo).insert(entriesAt, deep + ","),
              std::string(updateInfo).insert(entriesAt, "{\"x\":[1,")}) {
            f.writeFile(text);
            EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm, pool).has_value());
            EXPECT_FALSE(fs::exists(f.updateInfoFile()));
        }
        // The original bytes, under the same key and an unmoved clock, have to load again after
        // all the refusals with the same cache and pool.
        f.writeFile(updateInfo);
        EXPECT_TRUE(cache.loadUpdateInfoSnapshot(kArm, pool).has_value());
    }
}

// Both lists hold 300 records that differ by index in identifier and version, so a batch put
// together in the wrong order shows up in the comparison.
TEST(AppLibraryCache, ManyRecordsDecodedSideBySideComeBackInFileOrder) {
    CacheFixture f;
    auto cache = f.makeCache();
    std::vector<AppInstallation> installations;
    std::vector<CachedUpdateInfoRecord> records;
    for (int i = 0; i < 300; ++i) {
        const std::string identifier = "com.example.app" + std::to_string(i);
        installations.push_back(test::makeInstallation("1." + std::to_string(i), std::nullopt, identifier,
                                                       "/Applications/" + identifier + ".app"));
        records.push_back(recordFor(identifier, "2." + std::to_string(i)));
    }
    cache.saveInstallations(installations);
    cache.saveUpdateInfo(records, kArm);
    WorkerPool pool(3);
    EXPECT_EQ(cache.loadInstallations(&pool), installations);
    const auto snapshot = cache.loadUpdateInfoSnapshot(kArm, &pool);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->records, records);
    // One installation among them that is no installation: nothing is loaded, and the file is set aside.
    const std::string text = test::readFile(f.installationFile());
    // The quotes in the search text keep it from matching the path, which also contains the
    // identifier. The damage sits at index 250, so a load that returned the good records before it
    // would fail the check for an empty list.
    const std::string broken = std::string(text).insert(text.find("\"com.example.app250\""), "7,");
    f.dir.write("Support/Tandrel/app-library-cache-v3.json", broken);
    EXPECT_TRUE(cache.loadInstallations(&pool).empty());
    EXPECT_FALSE(fs::exists(f.installationFile()));
    EXPECT_EQ(test::readFile(CacheFixture::aside(f.installationFile())), broken);
}

// A memo travels with its installation in the same file, and losing one must not cost the
// installation.
TEST(AppLibraryCache, ReadMemosAreStoredBesideInstallationsAndOptional) {
    CacheFixture f;
    auto cache = f.makeCache();
    AppInstallation withMemo = test::makeInstallation("1.0", std::string("7"), "com.example.one", "/Applications/One.app");
    BundleReadMemo memo;
    memo.stamps.bundle = FileStamp{66306, 1234567, 4096, 1600000000, 5, 1700000000, 999999999};
    // 2 to the 40th does not fit in 32 bits, so it comes back right only if the number is carried
    // in 64.
    memo.stamps.infoPlist = FileStamp{66306, std::uint64_t{1} << 40, 731, 1600000001, 0, 1700000001, 1};
    // The spaces around the identifier have to survive: the memo keeps text as it was read and
    // does not trim it.
    memo.bundleIdentifier = " com.example.one ";
    memo.version = "1.0";
    memo.build = "7";
    memo.sparklePublicKey = "key";
    memo.executable = FileStamp{66306, 7654321, 52064, 1600000002, 3, 1700000002, 4};
    withMemo.readMemo.memo = memo;
    const AppInstallation without = test::makeInstallation("2.0", std::nullopt, "com.example.two", "/Applications/Two.app");
    cache.saveInstallations({withMemo, without});
    const auto loaded = cache.loadInstallations();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].readMemo.memo, memo);
    EXPECT_FALSE(loaded[1].readMemo.memo.has_value());

    // A file of an earlier version has no memos; a memo that cannot be read is dropped alone.
    auto stored = *parseJson(test::readFile(f.installationFile()));
    EXPECT_EQ(test::readFile(f.installationFile()), *encodeJson(stored)) << "the compact form, keys in order";
    ASSERT_TRUE(stored[0].contains("bundleReadMemo"));
    // Two stamps of seven numbers each, laid end to end: the bundle's at 0 to 6, the Info.plist's
    // at 7 to 13. The executable's stamp has a key of its own, which is why a memo can lack it.
    ASSERT_EQ(stored[0]["bundleReadMemo"]["stamps"].size(), 14u);
    ASSERT_EQ(stored[0]["bundleReadMemo"]["executableStamp"].size(), 7u);
    // A memo of an earlier version names no executable: it is read, without one.
    auto earlier = stored;
    earlier[0]["bundleReadMemo"].erase("executableStamp");
    f.dir.write("Support/Tandrel/app-library-cache-v3.json", *encodeJson(earlier));
    BundleReadMemo withoutExecutable = memo;
    withoutExecutable.executable.reset();
    EXPECT_EQ(cache.loadInstallations()[0].readMemo.memo, withoutExecutable);
    // Index 8 is the second number of the second stamp, where 2 to the 40th was stored. A negative
    // number does not fit the unsigned field, so the whole memo is dropped.
    stored[0]["bundleReadMemo"]["stamps"][8] = -1;  // the Info.plist's inode
    stored[1]["bundleReadMemo"] = "not a memo";
    f.dir.write("Support/Tandrel/app-library-cache-v3.json", *encodeJson(stored));
    const auto reloaded = cache.loadInstallations();
    ASSERT_EQ(reloaded.size(), 2u);
    // Holds although the loaded records have lost their memos: comparing installations leaves the
    // memo out, hence the separate checks below.
    EXPECT_EQ(reloaded, (std::vector{withMemo, without}));
    EXPECT_FALSE(reloaded[0].readMemo.memo.has_value());
    EXPECT_FALSE(reloaded[1].readMemo.memo.has_value());
}

// Covers both ways older files go: in passing, during a load, and all together in clear().
TEST(AppLibraryCache, LegacyFilesGoAndClearRemovesEverythingButTheKey) {
    CacheFixture f;
    auto cache = f.makeCache();
    const fs::path legacy = f.dir.write("Support/Tandrel/app-update-info-cache-v7.json", "{}");
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
    EXPECT_FALSE(fs::exists(legacy)) << "removed even when the current file is missing";

    const std::vector<CachedUpdateInfoRecord> records = {recordFor("com.example.one", "2.0")};
    cache.saveUpdateInfo(records, kArm);
    cache.saveInstallations({test::makeInstallation("1.0")});
    // Read before clear(), so the comparison afterwards can tell a key that was kept from one
    // newly created.
    const std::string key = f.key();
    // Written after the saves, because saving installations removes the two older library files by
    // itself and would leave clear() nothing to prove.
    for (const char* name : {"app-update-info-cache-v7.json", "app-library-cache-v2.json", "app-library-cache.json"})
        f.dir.write(fs::path("Support/Tandrel") / name, "{}");
    cache.clear();
    // The folder itself has to remain, as is_empty reports an error for a path that does not
    // exist.
    EXPECT_TRUE(fs::is_empty(f.dir / "Support" / "Tandrel"));
    EXPECT_EQ(f.key(), key);
    EXPECT_TRUE(cache.loadInstallations().empty());
    EXPECT_FALSE(cache.loadUpdateInfoSnapshot(kArm).has_value());
}

}  // namespace
}  // namespace tandrel
