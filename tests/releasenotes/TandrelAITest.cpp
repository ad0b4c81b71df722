/*
 * Exercises the summary and finder queries end to end: a call goes over TLS to a local server, its
 * answer is trimmed and cached, and the cache is written to a JSON file in a temporary folder.
 * Retries sleep on a manual clock that the test advances, so a call that is expected to sleep runs
 * on another thread while the test thread steps time. Dates in the summary cache come from a
 * separate wall clock value. The tests judge results by the requests the server recorded, the log
 * lines, the cache snapshots and the saved files.
 */
#include "releasenotes/TandrelAI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/Json.h"
#include "support/FileModes.h"
#include "support/Eventually.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

// The server is set up under this name. A client that asks for another one fails its TLS check,
// which the transport failure test relies on.
constexpr std::string_view kHost = "ai.tandrel.test";
const std::string kPath(TandrelAI::endpointPath);

CannedResponse json(std::string body, int status = 200) {
    return CannedResponse::text(std::move(body), status).withContentType("application/json");
}

// Compares whole lines. Where a message ends in text the test cannot predict, the tests match its
// beginning with starts_with instead.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Shared set-up for the tests that need a server, a cache folder, a log and both clocks. Each test
// gets a fresh fixture, so requests, log lines and cache files do not carry over between tests,
// though they do between the rounds of a loop inside one.
struct TandrelAIFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{.hostNames = {std::string(kHost)}}};
    test::TempDir home;
    test::LogRecorder log;
    ManualClock clock;
    double wallNow = 1'800'000'000;
    // Only a path at this point: nothing here creates the folder. It depends on home, which
    // therefore has to be declared first.
    std::filesystem::path folder = home / "Tandrel";

    // Builds options that point back into the fixture: the clock by address and the wall time
    // through this. An object made from them must not outlive the fixture. A host of nullopt
    // stands for a program without an endpoint, and withCacheFolder = false leaves the folder
    // unset so that nothing is written to disk.
    TandrelAI::Options options(std::optional<std::string> host = std::string(kHost), bool withCacheFolder = true) {
        TandrelAI::Options out;
        out.endpointHost = std::move(host);
        if (withCacheFolder) out.cacheFolder = folder;
        out.http = HttpClient(server.clientConfig());
        out.clock = &clock;
        out.wallClock = [this] { return wallNow; };
        return out;
    }

    // Filters the server's record down to POSTs on the endpoint path and returns copies, so a test
    // can keep a request while others arrive.
    std::vector<RecordedRequest> posts() const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& request : server.requests()) {
            if (request.method == "POST" && request.path == kPath) out.push_back(request);
        }
        return out;
    }

    std::vector<std::string> messages() const { return log.messages(TandrelAI::logCategory); }

    // Writes below home under the same "Tandrel" name that folder uses, so a cache file placed
    // here is the one the object under test will load.
    void writeFile(std::string_view name, const std::string& contents) { home.write(std::filesystem::path("Tandrel") / name, contents); }
    nlohmann::json readJson(std::string_view name) { return nlohmann::json::parse(test::readFile(folder / name)); }
};

// ---- the query ----

TEST_F(TandrelAIFixture, ServerErrorsAreRetriedTwiceAfterTwoAndFourSeconds) {
    server.route("POST", kPath, CannedResponse::text("busy", 503));
    TandrelAI ai(options());
    auto answer = std::async(std::launch::async, [&] { return ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false); });

    // Wait until the call is asleep before moving the clock, so that its first wait starts at time
    // 0. The steps of 1.9 and 0.1 then show that the retry comes at 2 s and not before.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(posts().size(), 1u);
    clock.advance(1.9);
    EXPECT_EQ(posts().size(), 1u);
    clock.advance(0.1);
    // The second POST proves that the first sleep is over. Without this check the next
    // waitForSleepers could be satisfied by the old sleeper, and the 4 s would be added before the
    // second wait had begun.
    ASSERT_TRUE(test::eventually([&] { return posts().size() == 2; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(4);

    EXPECT_EQ(answer.get(), std::unexpected(SummarizeError::api(503, "busy")));
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(clock.now(), 6);  // the waits were 2 s and 4 s, and none after the third answer
    const auto lines = messages();
    EXPECT_TRUE(contains(lines, "Edge function 503, retry 1/3 after 2s"));
    EXPECT_TRUE(contains(lines, "Edge function 503, retry 2/3 after 4s"));
    // Three attempts give two retry lines: the "3" in "1/3" counts attempts, and the last failure
    // is returned without announcing another try.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("Edge function "); }), 2);
    EXPECT_EQ(SummarizeError::api(503, "busy").description(), "API error (503): busy");
}

TEST_F(TandrelAIFixture, ClientErrorsFailAtOnce) {
    server.route("POST", kPath, CannedResponse::text("no such function", 404));
    TandrelAI ai(options());
    // Called on the test thread on purpose: nobody advances the clock here, so a retry that slept
    // would never return.
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false),
              std::unexpected(SummarizeError::api(404, "no such function")));
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    EXPECT_TRUE(contains(messages(), "AI summarize edge error 404: no such function"));
    EXPECT_TRUE(ai.summaryCacheSnapshot().empty());
}

TEST_F(TandrelAIFixture, TransportFailuresAreRetriedAndReportedAsNetworkErrors) {
    // A host the server's certificate does not name: every attempt fails its TLS check.
    TandrelAI ai(options("other.tandrel.test"));
    auto answer = std::async(std::launch::async, [&] { return ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false); });
    // With the TLS check failing, no POST shows up on the server to be counted. The second attempt
    // is recognised by its log line instead, which appears only after the first sleep has ended.
    const auto retried = [&](std::string_view prefix) {
        return std::ranges::any_of(messages(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(2);
    ASSERT_TRUE(test::eventually([&] { return retried("Edge function network error, retry 2/3 after 4s: "); }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(4);
    const auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SummarizeError::Kind::networkError);
    EXPECT_TRUE(result.error().description().starts_with("Network error: "));
    const auto lines = messages();
    // The text after the colon comes from the network layer and is not fixed, so the prefix is
    // counted. Exactly one match each shows that no attempt was announced twice.
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const std::string& l) { return l.starts_with("Edge function network error, retry 1/3 after 2s: "); }),
              1);
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const std::string& l) { return l.starts_with("Edge function network error, retry 2/3 after 4s: "); }),
              1);
}

TEST_F(TandrelAIFixture, RequestCarriesTheQueryAndNoCredentials) {
    // The summary is padded with blanks and a line break to show that the answer is trimmed. The
    // X-Cache header has no effect on the result and turns up only in the log line checked at the
    // end.
    server.route("POST", kPath, json(R"({"summary":"  - Faster sync.\n"})").withHeader("X-Cache", "HIT"));
    {
        TandrelAI ai(options());
        EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Line one\nLine two", false), "- Faster sync.");
    }
    ASSERT_EQ(posts().size(), 1u);
    const RecordedRequest request = posts()[0];
    EXPECT_TRUE(request.overTls);
    EXPECT_EQ(request.host(), kHost);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Tandrel-AI/1.0");
    EXPECT_FALSE(request.header("Authorization"));
    // Comparing the whole object also proves what is absent: the bundle identifier is passed to
    // summarize but is not sent.
    EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"query_type", "summarize"},
                                                                   {"app_name", "Foo"},
                                                                   {"app_version", "2.0"},
                                                                   {"changelog", "Line one\nLine two"},
                                                                   {"language", "en"}}));
    EXPECT_TRUE(contains(messages(), "AI summarize edge response: status=200, cache=HIT"));
}

TEST_F(TandrelAIFixture, AnswersWithoutAUsableSummaryAreEmptyResponses) {
    // Five ways to have no usable summary: blank once trimmed, not JSON at all, a number instead
    // of a string, an array at the top level, and an object without the key. All must end in the
    // same error and leave the cache empty.
    const std::vector<std::string> bodies = {R"({"summary":" \n\t "})", "not json", R"({"summary":42})", R"(["summary"])",
                                             R"({"text":"x"})"};
    // The handler keeps its own copy of the bodies and shares the index: it reads them on the
    // server's thread, ordered after the loop's steps only by the loopback.
    const auto index = std::make_shared<std::atomic<std::size_t>>(0);
    server.route("POST", kPath, [bodies, index](const RecordedRequest&) { return json(bodies[index->load()]); });
    TandrelAI ai(options());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        index->store(i);
        const auto result = ai.summarize("Foo", "com.example.foo", "2.0", "Notes " + std::to_string(i), false);
        ASSERT_FALSE(result) << bodies[i];
        EXPECT_EQ(result.error().description(), "The AI returned an empty response.") << bodies[i];
    }
    EXPECT_TRUE(ai.summaryCacheSnapshot().empty());
}

TEST_F(TandrelAIFixture, WithoutAUsableAddressNothingIsSent) {
    // A missing host and a malformed one are told apart: this object reports itself unavailable,
    // while the hosts in the loop below give a network error with a fixed text.
    TandrelAI unconfigured(options(std::nullopt));
    EXPECT_FALSE(unconfigured.isAvailable());
    const auto result = unconfigured.summarize("Foo", "com.example.foo", "2.0", "Notes", false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SummarizeError::Kind::unavailable);
    auto found = unconfigured.findReleaseNotes("Foo", "com.example.foo", "2.0", std::nullopt);
    ASSERT_FALSE(found);
    EXPECT_EQ(std::get<SummarizeError>(found.error()).kind, SummarizeError::Kind::unavailable);

    // Each host would bend the address if it were pasted in unchecked: a path with a query, a user
    // name, a port, and a space. The calls run on the test thread with the clock standing still,
    // so they must fail without entering the retry waits.
    for (std::string host : {"ai.tandrel.test/other?x=", "user@ai.tandrel.test", "ai.tandrel.test:8443", "bad host"}) {
        TandrelAI ai(options(host));
        EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false),
                  std::unexpected(SummarizeError::network("Invalid edge function URL")))
            << host;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(SummarizeError::network("Invalid edge function URL").description(),
              "Network error: Invalid edge function URL");
}

// ---- summaries ----

TEST_F(TandrelAIFixture, ConcurrentCallsForTheSameNotesShareOneRequest) {
    // One round shares a success, the other a failure. The name differs between rounds because the
    // log is not cleared: the join line of "Foo" must not satisfy the handler's wait in the round
    // for "Bar".
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds);
        server.clearRequests();
        const std::string version = succeeds ? "2.0" : "3.0";
        const std::string name = succeeds ? "Foo" : "Bar";
        // The answer waits until the second caller has joined the request under way.
        // By value: the loop's strings end with each round, and only the loopback orders the
        // handler's reads before that.
        server.route("POST", kPath, [this, name, succeeds](const RecordedRequest&) {
            test::eventually([&] { return contains(messages(), "AI summary single-flight join: " + name); });
            return succeeds ? json(R"({"summary":"Shared."})") : CannedResponse::text("nope", 400);
        });
        TandrelAI ai(options());
        auto first = std::async(std::launch::async, [&] { return ai.summarize(name, "com.example.foo", version, "Notes", false); });
        // The first call must own the request before the second starts; otherwise either could
        // become the one that joins. The handler keeps that request open until the join is logged.
        ASSERT_TRUE(test::eventually([&] { return posts().size() == 1; }));
        // Spacing and line breaks do not make other notes.
        auto second = std::async(std::launch::async,
                                 [&] { return ai.summarize(name, "com.example.foo", version, " Notes\n", false); });
        const auto a = first.get();
        const auto b = second.get();
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.has_value(), succeeds);
        if (!succeeds) {
            EXPECT_EQ(a, std::unexpected(SummarizeError::api(400, "nope")));
        }
        EXPECT_EQ(posts().size(), 1u);
    }
}

TEST_F(TandrelAIFixture, CachedSummariesAnswerExactAndVersionMatchesUnlessForced) {
    // Numbers the answers, so the text of a summary tells which request produced it. Atomic
    // because the handler raises it on the server's thread while the test reads it.
    std::atomic<int> answers = 0;
    server.route("POST", kPath, [&](const RecordedRequest&) {
        return json(R"({"summary":"Summary )" + std::to_string(++answers) + R"("})");
    });
    TandrelAI ai(options());
    // These notes and the ones in the next call differ only in runs of white space, so they share
    // one key and the second call is an exact hit.
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Fixed   the\n\nsync.", false), "Summary 1");
    wallNow += 10;
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Fixed the sync.", false), "Summary 1");
    EXPECT_TRUE(contains(messages(), "AI summary cache hit (local): Foo v2.0"));
    // A hit counts as use: the entry's date moves to the time of the call, 10 s after it was
    // stored. Eviction goes by this date.
    EXPECT_EQ(ai.summaryCacheSnapshot().begin()->second.lastAccessedAt, wallNow);

    // Other notes give another hash, so the exact lookup misses. The entry for the same bundle and
    // version answers instead, and no request is made.
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Entirely new notes.", false), "Summary 1");
    EXPECT_TRUE(contains(messages(), "AI summary cache hit (local version match): Foo v2.0"));
    EXPECT_EQ(ai.summaryCacheSnapshot().size(), 1u);  // the old key keeps its hash; nothing added
    EXPECT_EQ(answers.load(), 1);

    // Forcing passes over both kinds of match and asks again. The new summary has the same key as
    // the old one and replaces it, so the cache still holds one entry.
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Fixed the sync.", true), "Summary 2");
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Fixed the sync.", false), "Summary 2");
    EXPECT_EQ(ai.summaryCacheSnapshot().size(), 1u);
    EXPECT_EQ(ai.summaryCacheSnapshot().begin()->first, TandrelAI::summaryKey("com.example.foo", "2.0", "Fixed the sync."));
    EXPECT_EQ(answers.load(), 2);
    EXPECT_TRUE(contains(messages(), "AI summary generated: Foo v2.0"));
}

// ---- the summary cache file ----

std::string keyJson(const std::string& version, const std::string& hash = std::string(64, 'a')) {
    // One cache key as the files store it. The default hash is filler that was not computed from
    // any notes, so an entry built with it is there to be found by its version.
    return R"({"bundleId":"com.example.foo","version":")" + version + R"(","contentHash":")" + hash + R"("})";
}

TEST_F(TandrelAIFixture, OlderCacheShapesAreReadAndTheNextSaveWritesTheEnvelope) {
    struct Case {
        std::string file;
        std::string logLine;
    };
    // In all three shapes keys and values alternate in one flat array. The oldest has a bare
    // string as value, the next an object with a date, and the last wraps the array in an envelope
    // with a version number. The 7 shows that an envelope with another number than the one written
    // is still read.
    const std::vector<Case> cases = {
        {"[" + keyJson("1.0") + R"(,"Old summary"])", "Migrated legacy AI summary cache (v1): 1 entries"},
        {"[" + keyJson("1.0") + R"(,{"summary":"Old summary","lastAccessedAt":1000.5}])",
         "Loaded AI summary cache (v2 bare): 1 entries"},
        {R"({"version":7,"entries":[)" + keyJson("1.0") + R"(,{"summary":"Old summary","lastAccessedAt":12}]})",
         "Loaded AI summary cache (v7): 1 entries"},
    };
    server.route("POST", kPath, json(R"({"summary":"New summary"})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logLine);
        writeFile(TandrelAI::summaryCacheFileName, c.file);
        // A new object for each shape, since the file just written has to be read afresh. No load
        // is called here: the first summarize reads the file itself.
        TandrelAI ai(options());
        // The old summary answers for its version whatever notes are shown now.
        EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "1.0", "Anything", false), "Old summary");
        EXPECT_TRUE(contains(messages(), c.logLine));
        EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false), "New summary");

        // The second summarize stored a new entry, so the file now holds 2 entries as 4 array
        // elements: key, value, key, value. The envelope carries version 3 whichever shape was
        // loaded.
        const nlohmann::json saved = readJson(TandrelAI::summaryCacheFileName);
        EXPECT_EQ(saved["version"], 3);
        ASSERT_EQ(saved["entries"].size(), 4u);
        EXPECT_EQ(saved["entries"][0], nlohmann::json::parse(keyJson("1.0")));
        EXPECT_EQ(saved["entries"][1]["summary"], "Old summary");
        // The hit moved the old entry's date to now.
        EXPECT_DOUBLE_EQ(saved["entries"][1]["lastAccessedAt"].get<double>(), since2001From1970(wallNow));
        // The hash depends on the notes alone: a key made for the bundle "x" has the same one.
        EXPECT_EQ(saved["entries"][2]["contentHash"], TandrelAI::summaryKey("x", "2.0", "Notes").contentHash);
        EXPECT_EQ(saved["entries"][3]["summary"], "New summary");
        // Readable and writable by the owner only.
        EXPECT_EQ(test::modeOf(folder / TandrelAI::summaryCacheFileName), 0600u);
    }
}

TEST_F(TandrelAIFixture, LoadedDatesAreKeptAndLegacyEntriesCountAsOldest) {
    writeFile(TandrelAI::summaryCacheFileName, "[" + keyJson("1.0") + R"(,"Old summary"])");
    TandrelAI legacy(options());
    legacy.loadSummaryCache();
    // An entry that is a bare string has no date and gets the distant past, which puts it first in
    // line for eviction.
    EXPECT_EQ(legacy.summaryCacheSnapshot().begin()->second.lastAccessedAt,
              since1970From2001(TandrelAI::distantPastSince2001));

    writeFile(TandrelAI::summaryCacheFileName, "[" + keyJson("1.0") + R"(,{"summary":"S","lastAccessedAt":1000.5}])");
    TandrelAI bare(options());
    bare.loadSummaryCache();
    // Files hold seconds since 2001, memory holds seconds since 1970. The value is converted on
    // loading and back on saving, so mixing the two would shift every date by 31 years.
    EXPECT_EQ(bare.summaryCacheSnapshot().begin()->second.lastAccessedAt, since1970From2001(1000.5));
}

TEST_F(TandrelAIFixture, ASaveBeyondFiveHundredEntriesDropsTheLeastRecentlyUsedFifth) {
    // Both sides of the limit: 500 stored plus 1 new is 501, which is cut by 100 to 401, while 499
    // plus 1 is exactly 500 and stays whole.
    for (const std::size_t stored : {std::size_t{500}, std::size_t{499}}) {
        SCOPED_TRACE(stored);
        nlohmann::json entries = nlohmann::json::array();
        for (std::size_t i = 0; i < stored; ++i) {
            // Dates out of key order, so the order of the map is not the order of use.
            const double date = static_cast<double>((i * 7919) % stored);
            entries.push_back(nlohmann::json::parse(keyJson(std::to_string(i))));
            entries.push_back({{"summary", "S" + std::to_string(i)}, {"lastAccessedAt", date}});
        }
        writeFile(TandrelAI::summaryCacheFileName, nlohmann::json{{"version", 3}, {"entries", entries}}.dump());
        server.route("POST", kPath, json(R"({"summary":"Newest"})"));
        TandrelAI ai(options());
        ASSERT_TRUE(ai.summarize("Foo", "com.example.foo", "new", "Notes", false));

        const auto kept = ai.summaryCacheSnapshot();
        const std::size_t total = stored + 1;
        EXPECT_EQ(kept.size(), total > 500 ? 401u : total);
        const nlohmann::json saved = readJson(TandrelAI::summaryCacheFileName);
        EXPECT_EQ(saved["entries"].size(), 2 * kept.size());
        if (total > 500) {
            // Dates 0 to 99 (seconds since 2001) were the hundred oldest.
            for (const auto& [key, entry] : kept) EXPECT_GE(entry.lastAccessedAt, since1970From2001(100)) << key.version;
        }
    }
}

TEST_F(TandrelAIFixture, ACacheFileInNoKnownShapeIsMovedAside) {
    // The three contents fail at different depths: broken syntax, an object without entries whose
    // version is not a number, and an array whose elements are not keys and values.
    for (const std::string bad : {"{ not json", R"({"version":"three"})", R"([1,2,3])"}) {
        SCOPED_TRACE(bad);
        writeFile(TandrelAI::summaryCacheFileName, bad);
        writeFile(TandrelAI::finderCacheFileName, bad);
        TandrelAI ai(options());
        ai.loadSummaryCache();
        ai.loadFinderCache();
        EXPECT_TRUE(ai.summaryCacheSnapshot().empty());
        // The content is kept byte for byte under the added suffix. All rounds use the same
        // folder, so the move must also replace the file left by the round before.
        EXPECT_EQ(test::readFile(folder / "ai-summary-cache.json.unreadable"), bad);
        EXPECT_EQ(test::readFile(folder / "ai-finder-cache.json.unreadable"), bad);
        EXPECT_FALSE(std::filesystem::exists(folder / TandrelAI::summaryCacheFileName));
    }
}

TEST_F(TandrelAIFixture, WithoutACacheFolderSummariesLiveInMemory) {
    server.route("POST", kPath, json(R"({"summary":"Kept."})"));
    TandrelAI ai(options(std::string(kHost), false));
    EXPECT_FALSE(ai.summaryCacheURL());
    ASSERT_TRUE(ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false));
    EXPECT_EQ(ai.summarize("Foo", "com.example.foo", "2.0", "Notes", false), "Kept.");
    // The second answer came from memory: still one request, and the folder was not even created.
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// ---- the finder ----

TEST(TandrelAIFinderQuery, HintsComeFromTheKnownPagesAndTheHomePage) {
    struct Case {
        std::string bundleId;
        std::optional<std::string> homepage;
        std::optional<std::vector<std::string>> hints;
    };
    const std::string docker = TandrelAI::knownChangelogPages().at("com.docker.docker");
    const std::vector<Case> cases = {
        {"com.docker.docker",
         "https://h.example/",
         std::vector<std::string>{docker, "https://h.example/changelog", "https://h.example/release-notes",
                                  "https://h.example/releases", "https://h.example/whats-new"}},
        {"com.example.app",
         "https://h.example//",
         std::vector<std::string>{"https://h.example//changelog", "https://h.example//release-notes",
                                  "https://h.example//releases", "https://h.example//whats-new"}},
        {"com.example.app", "", std::nullopt},
        {"com.example.app", std::nullopt, std::nullopt},
        {"com.docker.docker", std::nullopt, std::vector<std::string>{docker}},
        {"COM.DOCKER.DOCKER", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundleId + " " + c.homepage.value_or("(none)"));
        const nlohmann::json query = TandrelAI::finderQuery("App", c.bundleId, "2.1", c.homepage);
        EXPECT_EQ(query["query_type"], "finder");
        EXPECT_EQ(query["app_name"], "App");
        EXPECT_EQ(query["app_version"], "2.1");
        EXPECT_EQ(query["language"], "en");
        // The bundle identifier only selects the known page; it is not part of the query.
        EXPECT_FALSE(query.contains("bundle_id"));
        // The home page itself is sent unchanged, trailing slashes included; the slash is dropped
        // only when hints are built.
        if (c.homepage && !c.homepage->empty()) {
            EXPECT_EQ(query["homepage_url"], *c.homepage);
        } else {
            EXPECT_FALSE(query.contains("homepage_url"));
        }
        if (c.hints) {
            EXPECT_EQ(query["changelog_url_hints"], *c.hints);
        } else {
            EXPECT_FALSE(query.contains("changelog_url_hints"));
        }
    }
    EXPECT_EQ(TandrelAI::knownChangelogPages().size(), 10u);
    for (const auto& [bundleId, page] : TandrelAI::knownChangelogPages()) EXPECT_TRUE(page.starts_with("https://")) << bundleId;
}

TEST_F(TandrelAIFixture, NotFoundIsNotRememberedAndOtherFailuresKeepTheirStatus) {
    std::atomic<int> status = 404;
    server.route("POST", kPath, [&](const RecordedRequest&) { return CannedResponse::text("none", status.load()); });
    TandrelAI ai(options());
    // Two rounds with the same arguments must cause two POSTs. If a 404 were remembered, the
    // second would be answered without one.
    for (int i = 0; i < 2; ++i) {
        const auto result = ai.findReleaseNotes("App", "com.example.app", "2.1", std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(description(result.error()), "No release notes found on the web for this app version.");
    }
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_TRUE(contains(messages(), "AI finder: no results found (404)"));

    // Any status but 404 keeps its code and body in the error, as 429 does here. The call returns
    // without the clock being advanced, so this status is not waited on and retried.
    status = 429;
    const auto limited = ai.findReleaseNotes("App", "com.example.app", "2.1", std::nullopt);
    ASSERT_FALSE(limited);
    EXPECT_EQ(std::get<FinderError>(limited.error()), (FinderError{FinderError::Kind::apiError, 429, "none"}));
    EXPECT_EQ(description(limited.error()), "API error (429): none");
    EXPECT_TRUE(contains(messages(), "AI finder edge error 429: none"));
    EXPECT_FALSE(ai.cachedFinderResult("com.example.app", "2.1"));
}

TEST_F(TandrelAIFixture, AFoundResultIsKeptAcrossARestart) {
    // The source_url is a number on purpose. A field of the wrong type is treated as absent and
    // does not spoil the rest of the answer.
    server.route("POST", kPath, json(R"({"summary":"\n Adds dark mode. ","source_title":"Changelog","source_url":7})"));
    {
        TandrelAI ai(options());
        // This lookup only consults the cache: it finds nothing and, as the next line shows, sends
        // nothing.
        EXPECT_FALSE(ai.cachedFinderResult("com.example.app", "2.1"));
        EXPECT_TRUE(posts().empty());
        const auto found = ai.findReleaseNotes("App", "com.example.app", "2.1", "https://app.example");
        EXPECT_EQ(found, (AIFinderResult{"Adds dark mode.", std::nullopt, "Changelog"}));
        EXPECT_TRUE(contains(messages(), "AI finder result: App v2.1"));
    }
    const nlohmann::json saved = readJson(TandrelAI::finderCacheFileName);
    // The finder's file is a plain array of alternating keys and values, without an envelope or
    // dates. The missing source address is left out, not written as null.
    EXPECT_EQ(saved, (nlohmann::json::array({{{"bundleId", "com.example.app"}, {"version", "2.1"}},
                                             {{"notesText", "Adds dark mode."}, {"sourceTitle", "Changelog"}}})));
    EXPECT_EQ(test::modeOf(folder / TandrelAI::finderCacheFileName), 0600u);

    TandrelAI relaunched(options());
    // The home page differs from the first call, yet the entry is found: bundle and version alone
    // make the key.
    EXPECT_EQ(relaunched.findReleaseNotes("App", "com.example.app", "2.1", std::nullopt),
              (AIFinderResult{"Adds dark mode.", std::nullopt, "Changelog"}));
    EXPECT_TRUE(contains(messages(), "Loaded AI finder cache: 1 entries"));
    EXPECT_TRUE(contains(messages(), "AI finder cache hit (local): App v2.1"));
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(TandrelAIFixture, ConcurrentFindsForOneVersionShareOneRequest) {
    server.route("POST", kPath, [&](const RecordedRequest&) {
        // Holds the answer until the second call has logged its join, so that the request cannot
        // finish and be cached before then.
        test::eventually([&] { return contains(messages(), "AI finder single-flight join: App"); });
        return json(R"({"summary":"Notes.","source_url":"https://app.example/changes"})");
    });
    TandrelAI ai(options());
    auto first = std::async(std::launch::async, [&] { return ai.findReleaseNotes("App", "com.example.app", "2.1", {}); });
    ASSERT_TRUE(test::eventually([&] { return posts().size() == 1; }));
    const auto second = ai.findReleaseNotes("App", "com.example.app", "2.1", {});
    EXPECT_EQ(first.get(), second);
    EXPECT_EQ(second->sourceURL, "https://app.example/changes");
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(TandrelAIFixture, TheFinderCacheKeepsAtMostFiveHundredEntries) {
    // Fills the file to the limit with versions 1000 to 1499. The find below adds version 2000 as
    // number 501, which triggers the cut.
    nlohmann::json content = nlohmann::json::array();
    for (int i = 0; i < 500; ++i) {
        content.push_back({{"bundleId", "com.example.app"}, {"version", std::to_string(1000 + i)}});
        content.push_back({{"notesText", "N"}});
    }
    writeFile(TandrelAI::finderCacheFileName, content.dump());
    server.route("POST", kPath, json(R"({"summary":"Newest."})"));
    TandrelAI ai(options());
    ASSERT_TRUE(ai.findReleaseNotes("App", "com.example.app", "2000", std::nullopt));
    // 501 entries less 100 leaves 401, each taking two elements of the array. The entries have no
    // dates, so the test asks only for the count and for the newest to survive.
    EXPECT_EQ(readJson(TandrelAI::finderCacheFileName).size(), 2u * 401u);
    EXPECT_TRUE(ai.cachedFinderResult("com.example.app", "2000"));
}

// ---- boilerplate ----

TEST(TandrelAIGenericNotes, StockPhrasesInShortTextsAreGeneric) {
    // 130 letters plus the 27 characters of the appended phrase make 157, which is over the length
    // limit although the phrase itself is a stock one.
    const std::string filler(130, 'x');
    // Tags, asterisks, letter case and runs of blanks make no difference. Some phrases count
    // anywhere in a short text, while "bug fixes" and "improvements" are too common for that:
    // after "Redesigned the editor;" the former does not make the notes generic.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"<p>Bug fixes and improvements</p>", true},
        {"**Bug fixes.**", true},
        {"Minor fixes!", false},
        {filler + " bug fixes and improvements", false},  // 150 characters or more
        {"Improvements", true},
        {"Improvements!", false},
        {"  THIS UPDATE INCLUDES   bug fixes for you\n", true},
        {"Stability improvements.", true},
        {"Redesigned the editor; bug fixes.", false},
    };
    for (const auto& [text, generic] : cases) {
        EXPECT_EQ(TandrelAI::isGenericReleaseNotes(text), generic) << text;
    }
}

}  // namespace
}  // namespace tandrel
