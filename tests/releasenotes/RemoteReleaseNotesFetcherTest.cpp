/*
 * Drives the release notes fetcher against a local HTTP server and checks which source each text
 * came from: the network, a request already under way, or the cache. The server's record of
 * requests is the second witness, since a cached or joined answer must leave it unchanged. Time
 * comes from a plain number in the fixture, so the age of the cache is tested without waiting.
 */
#include "releasenotes/RemoteReleaseNotesFetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/LocalHttpServer.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using Source = RemoteReleaseNotesFetcher::Source;

Url url(std::string_view text) { return *Url::parse(text); }

struct FetcherFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{.hostNames = {"notes.example"}}};
    double now = 1'000'000;
    // Declared after server, whose client settings it needs, and after now, which its clock reads
    // through this whenever it is called. Tests age the cache by changing now.
    RemoteReleaseNotesFetcher fetcher{HttpClient(server.clientConfig()), [this] { return now; }};
};

TEST_F(FetcherFixture, HttpAndHttpsShareOneSecuredDownloadAndConcurrentCallersJoinIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler owns a copy of the shared future and holds its answer back until release is set,
    // which keeps the first request under way while the second caller arrives.
    server.route("GET", "/notes", [released](const test::RecordedRequest&) {
        released.wait();
        return CannedResponse::text("Fixed the sync.");
    });

    auto first = std::async(std::launch::async, [&] { return fetcher.fetchText(url("http://notes.example/notes")); });
    while (server.requests().empty()) std::this_thread::yield();
    auto second = std::async(std::launch::async, [&] { return fetcher.fetchText(url("https://notes.example/notes")); });
    while (fetcher.joinerCount(url("https://notes.example/notes")) == 0) std::this_thread::yield();
    // Released only once a joiner is counted. Any earlier, the first download could finish and the
    // second caller would get the cached text instead of joining.
    release.set_value();

    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text, "Fixed the sync.");
    EXPECT_EQ(a->source, Source::network);
    EXPECT_EQ(b->text, "Fixed the sync.");
    EXPECT_EQ(b->source, Source::inFlightJoin);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].overTls);
    EXPECT_EQ(requests[0].header("Accept"), "text/html,text/plain,application/xhtml+xml,*/*");

    const auto cached = fetcher.fetchText(url("http://notes.example/notes"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->source, Source::cache);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FetcherFixture, TextIsServedFromTheCacheFor900Seconds) {
    server.route("GET", "/notes", CannedResponse::text("Notes"));
    EXPECT_EQ(fetcher.fetchText(url("https://notes.example/notes"))->source, Source::network);
    // The limit is inclusive: at an age of 900 s the text still comes from the cache, at 901 s it
    // is fetched again.
    now += 900;
    EXPECT_EQ(fetcher.fetchText(url("https://notes.example/notes"))->source, Source::cache);
    now += 1;
    EXPECT_EQ(fetcher.fetchText(url("https://notes.example/notes"))->source, Source::network);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(FetcherFixture, FailuresCarryTheirCodeAndAreNotCached) {
    server.route("GET", "/blank", CannedResponse::text(" \n\t "));
    struct Case {
        std::string path;
        int code;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"/missing", 404, "Release notes URL returned HTTP 404."},
        {"/blank", -1, "Could not read release notes from URL."},
    };
    for (const Case& c : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto result = fetcher.fetchText(url("https://notes.example" + c.path));
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().code, c.code) << c.path;
            EXPECT_EQ(result.error().description(), c.description) << c.path;
        }
    }
    // Each failing address was asked twice: nothing was kept.
    EXPECT_EQ(server.requests().size(), 4u);

    // A file address ends in a transport error without a request, so the count stays at the 4 from
    // the loop above: 2 paths times 2 attempts.
    const auto local = fetcher.fetchText(url("file:///etc/passwd"));
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().kind, RemoteReleaseNotesError::Kind::transport);
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(FetcherFixture, MarkupBecomesTextAndPlainTextIsOnlyTrimmed) {
    server.route("GET", "/html", CannedResponse::text("<p>Faster start-up.</p>").withContentType("text/html"));
    // The double space and the inner line break survive; only the ends are trimmed.
    server.route("GET", "/plain", CannedResponse::text("  \n- Faster  start-up\n- Fewer crashes \n"));
    EXPECT_EQ(fetcher.fetchText(url("https://notes.example/html"))->text, "Faster start-up.");
    EXPECT_EQ(fetcher.fetchText(url("https://notes.example/plain"))->text, "- Faster  start-up\n- Fewer crashes");
}

TEST(NormalizeWhitespace, CollapsesRunsAndTrims) {
    EXPECT_EQ(normalizeWhitespace("   one\n\n two\tthree  "), "one two three");
    EXPECT_EQ(normalizeWhitespace(" \n "), "");
}

}  // namespace
}  // namespace tandrel
