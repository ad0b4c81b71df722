/*
 * Checks how a release notes page is found for an app, from building addresses to choosing a
 * winner. discover() tries a known page first, then scores guessed addresses under the homepage,
 * then follows links on the homepage itself; the tests exercise those steps singly and then
 * together. Requests go to a local server that answers for the listed host names, and the tests
 * judge the engine by its results, the requests the server recorded and the log lines. Where the
 * order of answers matters, a handler holds its reply back until the server or the log shows that
 * the other probes have got far enough.
 */
#include "releasenotes/ReleaseNotesDiscoveryEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/Clock.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

// Dereferences the parse result directly, so it is meant for literals known to parse.
Url url(std::string_view text) { return *Url::parse(text); }

// Compares the start of a line only, so text after the prefix may vary without breaking a check.
bool hasLine(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

struct DiscoveryFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{
        .hostNames = {"vendor.example", "www.raycast.com", "www.rogueamoeba.com"}}};
    // Request time-outs run on this clock, which only the tests move: a probe ends early only when
    // it is cancelled.
    ManualClock clock;
    test::LogRecorder log;
    // clientConfig() runs while the fixture is being constructed and uses both server and clock,
    // so those two must stay declared above the engine.
    ReleaseNotesDiscoveryEngine engine{HttpClient(clientConfig())};

    HttpClientConfig clientConfig() {
        HttpClientConfig config = server.clientConfig();
        config.clock = &clock;
        return config;
    }

    // Keeps the order in which the server recorded the requests, so a test can tell HEAD followed
    // by GET from the reverse.
    std::vector<std::string> methodsFor(std::string_view path) {
        std::vector<std::string> out;
        for (const RecordedRequest& request : server.requests()) {
            if (request.path == path) out.push_back(request.method);
        }
        return out;
    }

    // HEAD is refused (405), so the probe reads the page with GET.
    void routePage(const std::string& path, std::function<CannedResponse()> answer) {
        // A route registered for GET also receives the HEAD requests for its path, which is why
        // the handler has to look at the method.
        server.route("GET", path, [answer](const RecordedRequest& request) {
            return request.method == "HEAD" ? CannedResponse::text("", 405) : answer();
        });
    }
};

TEST_F(DiscoveryFixture, KnownPagesVendorTemplateAndDerivedHomepage) {
    EXPECT_EQ(engine.wellKnownURL("com.raycast.macos", std::nullopt, std::nullopt), url("https://www.raycast.com/changelog"));
    // The vendor is recognised by the homepage's host whatever its letter case, and the app name
    // goes percent-encoded into that vendor's address template.
    EXPECT_EQ(engine.wellKnownURL("com.example.unknown", "Audio Hijack", url("https://www.RogueAmoeba.com/products")),
              url("https://www.rogueamoeba.com/support/releasenotes/?product=Audio%20Hijack+for+Mac"));
    EXPECT_EQ(engine.wellKnownURL("com.example.unknown", "Widget", url("https://vendor.example/")), std::nullopt);

    const auto cdn = url("https://d1.cloudfront.net/widget/Widget.zip");
    const auto feed = url("https://updates.vendor.example/appcast.xml");
    // A content delivery host says nothing about the vendor, so it is skipped in either position,
    // and only scheme and host of the other address are kept. If it is the sole address, there is
    // no homepage.
    EXPECT_EQ(engine.derivedHomepage(cdn, feed), url("https://updates.vendor.example"));
    EXPECT_EQ(engine.derivedHomepage(feed, cdn), url("https://updates.vendor.example"));
    EXPECT_EQ(engine.derivedHomepage(cdn, std::nullopt), std::nullopt);
}

TEST_F(DiscoveryFixture, CandidateAddresses) {
    const auto plain = engine.candidateURLs(url("https://vendor.example"), std::nullopt, "Mac");
    ASSERT_EQ(plain.size(), 16u);
    EXPECT_EQ(plain.front(), url("https://vendor.example/changelog"));
    EXPECT_EQ(plain.back(), url("https://vendor.example/blog"));

    const auto repository = engine.candidateURLs(url("https://github.com/owner/widget"), std::nullopt, "Mac");
    // The 16 addresses on the site root come first (0 to 15), then five starting at index 16
    // because the homepage has a path of its own, then three specific to a GitHub repository.
    ASSERT_EQ(repository.size(), 16u + 5u + 3u);
    EXPECT_EQ(repository[16], url("https://github.com/owner/widget/releasenotes"));
    EXPECT_EQ(std::vector<Url>(repository.end() - 3, repository.end()),
              (std::vector<Url>{url("https://github.com/owner/widget/releases"),
                                url("https://github.com/owner/widget/blob/main/CHANGELOG.md"),
                                url("https://github.com/owner/widget/blob/master/CHANGELOG.md")}));

    const auto named = engine.candidateURLs(url("https://www.google.com/"), "Google Chrome", "Mac");
    // One known address for this app leads, the 16 root addresses follow at 1 to 16, and seven
    // built from the app name fill 17 to 23. A homepage path of "/" adds no path-based group.
    ASSERT_EQ(named.size(), 1u + 16u + 7u);
    EXPECT_EQ(named[0], url("https://chromereleases.googleblog.com/"));
    EXPECT_EQ(named[17], url("https://www.google.com/support/releasenotes/?product=Google%20Chrome+for+Mac"));
    // For use in a path the name is lower-cased and its space becomes a hyphen.
    EXPECT_EQ(named[19], url("https://www.google.com/google-chrome/releasenotes"));
}

TEST(DiscoveryScoring, PageScores) {
    const std::string fiveKeywords = "Version 2 fixed improved added bug fix";
    std::string versions;
    for (int i = 1; i <= 6; ++i) versions += " 1." + std::to_string(i);
    struct Case {
        std::string address;
        std::string text;
        int score;
    };
    // Points from address and text add up. The /news address earns nothing by itself, as the empty
    // page shows, so three version numbers alone give 4. In the /whats-new case the two words give
    // 3, which leaves 4 + 2 for the address.
    const std::vector<Case> cases = {
        {"https://a.example/release-notes", "<title>Release Notes</title>", 10},
        {"https://a.example/docs/changelog", "<title>Home</title><title>What's New</title>" + fiveKeywords + versions, 5 + 7 + 6 + 5},
        {"https://a.example/whats-new?product=x", "fixed and added", 4 + 2 + 3},
        {"https://a.example/news", "1.0 and 2.0 and 3.0", 4},
        {"https://a.example/news", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ReleaseNotesDiscoveryEngine::scorePage(c.text, url(c.address)), c.score) << c.address;

    // Versions are looked for in the first 20,000 UTF-16 units, not bytes: "€" is one unit, three bytes.
    std::string padding;
    // Makes 19,980 units but 59,940 bytes, so a limit counted in bytes would cut the text long
    // before the version numbers.
    for (int i = 0; i < 19'980; ++i) padding += "\xE2\x82\xAC";
    // The twelve characters added here end at unit 19,992, so all three versions are seen.
    EXPECT_EQ(ReleaseNotesDiscoveryEngine::scorePage(padding + " 1.0 2.0 3.0", url("https://a.example/n")), 4);
    // The wider gap moves the final digit of 3.0 to unit 20,001. Just two whole versions remain
    // inside the limit, and two earn nothing.
    EXPECT_EQ(ReleaseNotesDiscoveryEngine::scorePage(padding + "          1.0 2.0 3.0", url("https://a.example/n")), 0);
}

TEST_F(DiscoveryFixture, ProbeReadsThePageOnlyWhenTheHeadAnswerAllowsIt) {
    routePage("/changelog", [] { return CannedResponse::text("<title>Changelog</title>").withContentType("text/html"); });
    server.route("GET", "/manual.pdf", CannedResponse::text("%PDF").withContentType("application/pdf"));
    server.route("GET", "/gone", CannedResponse::text("gone", 410));

    EXPECT_EQ(engine.probe(url("https://vendor.example/changelog")), 10);
    EXPECT_EQ(methodsFor("/changelog"), (std::vector<std::string>{"HEAD", "GET"}));
    // The type given in the HEAD answer already rules the page out, so no GET follows. The 410
    // below ends the probe in the same way, unlike the 405 above, which means only that HEAD is
    // not accepted.
    EXPECT_EQ(engine.probe(url("https://vendor.example/manual.pdf")), 0);
    EXPECT_EQ(methodsFor("/manual.pdf"), (std::vector<std::string>{"HEAD"}));
    EXPECT_EQ(engine.probe(url("https://vendor.example/gone")), 0);
    EXPECT_EQ(methodsFor("/gone"), (std::vector<std::string>{"HEAD"}));

    // A refused HEAD does not make a page unreachable.
    EXPECT_TRUE(engine.isReachable(url("https://vendor.example/changelog")));
    EXPECT_FALSE(engine.isReachable(url("https://vendor.example/gone")));
}

TEST_F(DiscoveryFixture, ACandidateScoringTenEndsTheRunAndCancelsTheOtherProbes) {
    const std::vector<std::string> losers = {"/changelog", "/history", "/news"};
    for (const std::string& path : losers) {
        // These pages start with a promising title but never finish, so their probes stay open
        // until the engine gives them up.
        routePage(path, [] { return CannedResponse::endless("<html><title>Changelog</title>"); });
    }
    // The winner answers only once every other probe is in the middle of its page.
    routePage("/release-notes", [this, count = losers.size()] {
        EXPECT_TRUE(server.waitUntilStalled(count));
        return CannedResponse::text("<title>Release Notes</title>").withContentType("text/html");
    });

    // The list starts with /changelog, one of the stalled pages, so the winner cannot be found by
    // probing one address after another.
    const auto candidates = engine.candidateURLs(url("https://vendor.example"), std::nullopt, "Mac");
    const auto result = engine.scoreCandidates(candidates);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->url, url("https://vendor.example/release-notes"));
    // Ending the run early gives this fixed confidence, where a best score below ten gives a lower
    // one.
    EXPECT_EQ(result->confidence, 0.95);
    EXPECT_EQ(result->source, DiscoverySource::directCandidate);
    EXPECT_TRUE(hasLine(log.messages("Discovery"), "Direct candidate EARLY EXIT: [redacted URL] (Score: 10)"));

    // The clock never moved, so only cancellation can have closed the other pages.
    ASSERT_TRUE(server.waitUntilAbandoned(losers.size()));
    auto abandoned = server.abandonedPaths();
    // The order in which the connections close is not determined, so the paths are sorted before
    // comparing.
    std::sort(abandoned.begin(), abandoned.end());
    EXPECT_EQ(abandoned, (std::vector<std::string>{"/changelog", "/history", "/news"}));
}

TEST_F(DiscoveryFixture, EqualBestScoresKeepTheFirstAnswerAndNoCandidatesGiveNothing) {
    // Seven is below the ten that ends a run early, so both pages get scored and the tie has to be
    // settled.
    const std::string fiveKeywordPage = "version 3 fixed improved added resolved";  // 7 points
    // Each handler answers from its own copy: a request still served after the result is in does
    // not read the test's string.
    routePage("/changes", [fiveKeywordPage] { return CannedResponse::text(fiveKeywordPage); });
    // The second page answers only after the first has been scored (log lines show addresses
    // redacted, and only these two pages score at all).
    routePage("/history", [this, fiveKeywordPage] {
        // The engine's log line is the signal that /changes has been scored, so the wording of
        // that line is part of what this test depends on.
        while (!hasLine(log.messages("Discovery"), "Candidate checked: ")) {
            std::this_thread::yield();
        }
        return CannedResponse::text(fiveKeywordPage);
    });
    const auto result = engine.scoreCandidates(engine.candidateURLs(url("https://vendor.example"), std::nullopt, "Mac"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->url, url("https://vendor.example/changes"));
    // A best score of 7 becomes a confidence of 0.7.
    EXPECT_DOUBLE_EQ(result->confidence, 0.7);
    EXPECT_TRUE(hasLine(log.messages("Discovery"), "Found direct candidate (Best): [redacted URL] (Score: 7)"));

    EXPECT_EQ(engine.scoreCandidates({}), std::nullopt);
}

TEST_F(DiscoveryFixture, DiscoverRunsKnownPageCandidatesThenHomepageLinks) {
    // A reachable known page wins at once.
    server.routeForHost("www.raycast.com", "GET", "/changelog", [](const RecordedRequest&) { return CannedResponse::text("ok"); });
    // Neither a homepage nor any other address is given, since the bundle identifier alone leads
    // to the known page.
    const auto known = engine.discover("Raycast", "com.raycast.macos", std::nullopt, {});
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, (ReleaseNotesDiscoveryResult{url("https://www.raycast.com/changelog"), 0.95, DiscoverySource::wellKnown}));

    // No homepage, nothing to derive one from: no request at all.
    server.clearRequests();
    EXPECT_EQ(engine.discover("Widget", "com.example.widget", std::nullopt, {}), std::nullopt);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(hasLine(log.messages("Discovery"), "No homepage derivable \u2014 skipping heuristic discovery"));

    // Candidates reach only 3; the homepage links to the same page, which is then accepted at 0.7.
    routePage("/news", [] { return CannedResponse::text("fixed and added"); });
    server.route("GET", "/", CannedResponse::text(R"(<html><a href="/news">Release notes</a></html>)").withContentType("text/html"));
    // A score of 3 is too low for a direct candidate, so the run goes on to read the homepage and
    // finds the link there.
    const auto linked = engine.discover("Widget", "com.example.widget", url("https://vendor.example"), {});
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, (ReleaseNotesDiscoveryResult{url("https://vendor.example/news"), 0.7, DiscoverySource::homepageLink}));
    const auto messages = log.messages("Discovery");
    // 16 root addresses and 7 built from the name make 23.
    EXPECT_TRUE(hasLine(messages, "Heuristic Candidates for Widget: 23 URLs"));
    // The log covers the whole test, so this also rules out a direct hit in the earlier runs.
    EXPECT_FALSE(hasLine(messages, "Found direct candidate"));
}

TEST_F(DiscoveryFixture, UnreachableKnownPageFallsBackToTheCandidates) {
    server.routeForHost("www.raycast.com", "GET", "/changelog",
                        [](const RecordedRequest&) { return CannedResponse::text("missing", 404); });
    // The 404 discards the known page without ending the search. Nothing is routed on the vendor's
    // host, so the candidates and the homepage bring no result either.
    EXPECT_EQ(engine.discover("Raycast", "com.raycast.macos", url("https://vendor.example"), {}), std::nullopt);
    const auto messages = log.messages("Discovery");
    EXPECT_FALSE(hasLine(messages, "Well-known mapping hit: "));
    EXPECT_TRUE(hasLine(messages, "Heuristic Candidates for Raycast: 23 URLs"));
}

}  // namespace
}  // namespace tandrel
