/*
 * Drives the cache with a clock value the tests set by hand, and checks expiry, admission, the cut
 * made when the cache is full, and content hashing. Results go in through store() under an
 * identifier, a target version and a source, and come back through lookup() under the same three
 * values. The clock value is shared by the fixture and its cache, so raising it between calls is
 * what ages the entries. One test writes through the recorder instead and reads the result
 * straight from the cache.
 */
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesRecorder.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

using Source = ReleaseNotesSourceType;

// Sets the version flag because store() turns away a result without it. The source inside stays
// sparkle even where a test stores under vendor or mas, so the key's source comes from the
// argument, not from the result.
ReleaseNotesResult matched(std::optional<std::string> text, std::optional<Url> url = std::nullopt) {
    ReleaseNotesResult result;
    result.notesText = std::move(text);
    result.notesURL = std::move(url);
    result.sourceType = Source::sparkle;
    result.versionMatched = true;
    result.confidence = 0.95;
    return result;
}

struct CacheFixture : ::testing::Test {
    double now = 1'000'000;
    // The callback reads now from the fixture, so a change to now reaches the cache without a
    // further call.
    ReleaseNotesCache cache{[this] { return now; }};
};

TEST_F(CacheFixture, EntryLivesExactlyOneDay) {
    cache.store("com.a", "1.0", Source::sparkle, matched("notes"));
    now += 86'400;
    EXPECT_EQ(cache.lookup("com.a", "1.0", Source::sparkle), matched("notes"));
    // The age becomes 86,401 seconds, one past the limit, and after the failed lookup nothing is
    // counted any more.
    now += 1;
    EXPECT_EQ(cache.lookup("com.a", "1.0", Source::sparkle), std::nullopt);
    EXPECT_EQ(cache.count(), 0u);
}

TEST_F(CacheFixture, AdmissionRules) {
    cache.store("com.a", "1.0", Source::sparkle, matched("first"));
    ReleaseNotesResult unmatched = matched("second");
    unmatched.versionMatched = false;
    // A refused result neither replaces nor removes the entry already held under the key.
    cache.store("com.a", "1.0", Source::sparkle, unmatched);
    EXPECT_EQ(cache.lookup("com.a", "1.0", Source::sparkle)->notesText, "first");

    // With neither text nor address the result is not kept. An address alone is enough, and so is
    // a text that is present but empty.
    cache.store("com.b", "1.0", Source::sparkle, matched(std::nullopt));
    EXPECT_EQ(cache.lookup("com.b", "1.0", Source::sparkle), std::nullopt);
    cache.store("com.c", "1.0", Source::sparkle, matched(std::nullopt, Url::parse("https://n.test/1")));
    EXPECT_TRUE(cache.lookup("com.c", "1.0", Source::sparkle));
    cache.store("com.d", "1.0", Source::sparkle, matched(""));
    EXPECT_EQ(cache.lookup("com.d", "1.0", Source::sparkle)->notesText, "");

    // An absent target version and the empty one are different keys; so are sources.
    cache.store("com.e", std::nullopt, Source::mas, matched("none"));
    cache.store("com.e", "", Source::mas, matched("empty"));
    EXPECT_EQ(cache.lookup("com.e", std::nullopt, Source::mas)->notesText, "none");
    EXPECT_EQ(cache.lookup("com.e", "", Source::mas)->notesText, "empty");
    EXPECT_EQ(cache.lookup("com.e", "", Source::sparkle), std::nullopt);

    // Storing twice keeps the second result with its own time.
    now += 80'000;
    // At the last lookup the first entry would be 160,000 seconds old and expired, while this one
    // is 80,000.
    cache.store("com.a", "1.0", Source::sparkle, matched("again"));
    now += 80'000;
    EXPECT_EQ(cache.lookup("com.a", "1.0", Source::sparkle)->notesText, "again");
}

TEST_F(CacheFixture, StoreOfThe301stEntryDropsTheOldestFifth) {
    for (int i = 0; i < 300; ++i) {
        cache.store("app" + std::to_string(i), "1", Source::vendor, matched("n"));
        // Spacing the stores one second apart gives the entries a definite order of age.
        now += 1;
    }
    EXPECT_EQ(cache.count(), 300u);
    cache.store("app300", "1", Source::vendor, matched("n"));
    // A fifth of 300 is 60, so app0 to app59 go and the new entry comes in: 300 - 60 + 1 = 241.
    EXPECT_EQ(cache.count(), 241u);
    EXPECT_EQ(cache.lookup("app59", "1", Source::vendor), std::nullopt);
    EXPECT_TRUE(cache.lookup("app60", "1", Source::vendor));
    EXPECT_TRUE(cache.lookup("app300", "1", Source::vendor));
}

TEST_F(CacheFixture, ExpiredEntriesGoFirst) {
    for (int i = 0; i < 5; ++i) cache.store("old" + std::to_string(i), "1", Source::vendor, matched("n"));
    now += 86'401;
    for (int i = 0; i < 295; ++i) cache.store("new" + std::to_string(i), "1", Source::vendor, matched("n"));
    // Expired entries still count until something removes them: 5 + 295 = 300.
    EXPECT_EQ(cache.count(), 300u);
    cache.store("last", "1", Source::vendor, matched("n"));
    // Removing the five expired entries makes room enough, so no fifth is cut: 300 - 5 + 1 = 296.
    EXPECT_EQ(cache.count(), 296u);
    EXPECT_TRUE(cache.lookup("new0", "1", Source::vendor));
}

// The update sources store release bodies through the recorder; the resolver finds them under the
// same key.
TEST_F(CacheFixture, RecorderStoresForTheSources) {
    ReleaseNotesRecorder recorder(cache);
    EXPECT_TRUE(recorder.versionMatches("2.1", "v2.1.0"));
    EXPECT_FALSE(recorder.versionMatches("2.1", "v2.2"));
    recorder.store("com.a", "2.1", Source::vendor, matched("body"));
    EXPECT_EQ(cache.lookup("com.a", std::string("2.1"), Source::vendor), matched("body"));
}

TEST(ReleaseNotesCacheHash, Sha256InLowerCaseHex) {
    EXPECT_EQ(ReleaseNotesCache::contentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ReleaseNotesCache::contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Whitespace is not folded before hashing, so one space and two give different hashes.
    EXPECT_NE(ReleaseNotesCache::contentHash("a b"), ReleaseNotesCache::contentHash("a  b"));
}

}  // namespace
}  // namespace tandrel
