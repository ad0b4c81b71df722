/*
 * Exercises the resolver's strategies for finding release notes end to end: page fetching, web
 * search, Sparkle feeds, the App Store, homepage feeds and guesses, and Homebrew with GitHub. A
 * local HTTP server answers for a fixed set of host names, and cask data comes from an in-memory
 * map. A typical test registers routes, fills an update context, calls one strategy, and then
 * checks the result, the evidence lines written to the caller's vector and the requests the server
 * logged. An address without a route counts as a failed fetch, which is how tests push a strategy
 * on to its next candidate. The order of logged requests is therefore part of what is pinned here,
 * not just the final result.
 */
#include "releasenotes/HomebrewCaskInfoQuerying.h"
#include "releasenotes/ReleaseNotesResolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/Regex.h"
#include "support/GeneratedTexts.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

// Dereferences the parse result unchecked, so pass only text that is known to parse.
Url url(std::string_view text) { return *Url::parse(text); }

// Compares whole lines, not substrings, so an evidence message must match to the last character.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Stands in for the Homebrew index. The fixture and its resolver share one instance, so a test can
// add casks after the resolver has been built and the next lookup sees them.
class FakeCaskIndex final : public HomebrewCaskInfoQuerying {
public:
    std::map<std::string, CaskInfo> casks;
    std::optional<CaskInfo> caskInfo(std::string_view token) override {
        const auto found = casks.find(std::string(token));
        if (found == casks.end()) return std::nullopt;
        return found->second;
    }
};

// Member order matters: resolver is initialised by makeResolver, which reads server, cache and
// casks, so those three must stay declared above it.
struct StrategyFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{
        .hostNames = {"app.example", "publisher.example", "html.duckduckgo.com", "api.github.com", "github.com",
                      "itunes.apple.com", "o.github.io"}}};
    ReleaseNotesCache cache;
    std::shared_ptr<FakeCaskIndex> casks = std::make_shared<FakeCaskIndex>();
    ReleaseNotesResolver resolver = makeResolver({});

    // Takes options so that a test can build a second resolver, for example with a short timeout,
    // against the same server and casks.
    ReleaseNotesResolver makeResolver(ReleaseNotesResolver::Options options) {
        ReleaseNotesResolver::Services services;
        services.http = HttpClient(server.clientConfig());
        services.caskIndex = casks;
        services.options = std::move(options);
        // The lookup is constructed from services.http, so the client must be assigned before this
        // line; otherwise App Store requests would not go to the local server.
        services.appStoreLookup = std::make_shared<ITunesLookup>(services.http);
        return ReleaseNotesResolver(cache, nullptr, std::move(services));
    }

    // Returns request targets in logged order, query string included. The log covers the whole
    // test so far, so a test that makes several calls has to count across them or clear it in
    // between.
    std::vector<std::string> requestedPaths() {
        std::vector<std::string> out;
        for (const RecordedRequest& request : server.requests()) out.push_back(request.target);
        return out;
    }
};

// The fixed name and bundle id show up in expected values elsewhere: search queries quote "Widget"
// and the App Store evidence names com.example.widget. Source metadata is left at its defaults, so
// a strategy finds no feed, homepage or token until the test sets one.
AppUpdateContext context(std::optional<std::string> target) {
    AppUpdateContext out;
    out.appName = "Widget";
    out.bundleId = "com.example.widget";
    out.targetVersion = std::move(target);
    return out;
}

std::string appcast(const std::string& items) {
    // The sparkle prefix has to be bound to its namespace here, because the items use prefixed
    // elements without declaring it themselves.
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>W</title>)" +
           items + "</channel></rss>";
}

// The extra text goes in as raw markup, so the caller must supply well-formed XML and do its own
// escaping. The short version doubles as the item title.
std::string appcastItem(const std::string& shortVersion, const std::string& build, const std::string& extra) {
    return "<item><title>" + shortVersion + "</title><sparkle:shortVersionString>" + shortVersion +
           "</sparkle:shortVersionString><sparkle:version>" + build + "</sparkle:version>" + extra +
           R"(<enclosure url="https://app.example/w.zip" length="1" type="application/octet-stream"/></item>)";
}

// --- page decoding and fetching ---

TEST_F(StrategyFixture, DecodesDeclaredCharsetAndDropsBlankOrBinaryBodies) {
    // Byte E9 is e-acute in ISO-8859-1 and becomes the two bytes C3 A9 in UTF-8, so the output
    // shows that the declared charset was used.
    HttpResponse latin;
    latin.headers = {{"Content-Type", "text/html; charset=ISO-8859-1"}};
    EXPECT_EQ(ReleaseNotesResolver::decodePageText("caf\xE9", latin), "caf\xC3\xA9");
    // Undeclared, not UTF-8: Windows-1252 is tried before Latin 1 and before any UTF-16 reading.
    EXPECT_EQ(ReleaseNotesResolver::decodePageText("\x93quoted\x94", std::nullopt), "\xE2\x80\x9Cquoted\xE2\x80\x9D");
    // The explicit length of 6 keeps the embedded NUL bytes, which a plain literal conversion
    // would cut at. FF FE is the little-endian UTF-16 byte order mark; it selects the encoding and
    // does not appear in the output.
    EXPECT_EQ(ReleaseNotesResolver::decodePageText(std::string("\xFF\xFEh\0i\0", 6), std::nullopt), "hi");
    EXPECT_EQ(ReleaseNotesResolver::decodePageText(" \n\t  \r\n", std::nullopt), std::nullopt);
    HttpResponse image;
    image.headers = {{"Content-Type", "image/png"}};
    EXPECT_EQ(ReleaseNotesResolver::decodePageText("\x89PNG text", image), std::nullopt);
    // Three of the seven bytes are control characters. With no response to declare a type, the
    // body alone has to lead to the rejection.
    EXPECT_EQ(ReleaseNotesResolver::decodePageText(std::string("ab\0\0cd\x01", 7), std::nullopt), std::nullopt);
}

TEST_F(StrategyFixture, FetchPageSendsBrowserHeadersAndRefusesOtherSchemes) {
    server.route("GET", "/page", CannedResponse::text("hello"));
    const auto fetch = resolver.fetchPage(url("https://app.example/page"), "text/html,*/*");
    ASSERT_TRUE(fetch.succeeded());
    EXPECT_EQ(fetch.body, "hello");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Accept value is the caller's, while the User-Agent is a fixed browser string and no
    // Authorization header is sent.
    EXPECT_EQ(requests[0].header("Accept"), "text/html,*/*");
    EXPECT_EQ(requests[0].header("User-Agent"), "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

    // Covers two schemes other than http and https, plus an https address that carries a user name
    // and password. A refusal looks like a failed fetch: an empty body and no response.
    for (const char* refused : {"file:///etc/passwd", "ftp://app.example/page", "https://user:pw@app.example/page"}) {
        const auto none = resolver.fetchPage(url(refused), "*/*");
        EXPECT_TRUE(none.body.empty()) << refused;
        EXPECT_FALSE(none.response) << refused;
    }
    // The count is still the one from the first fetch, so the https address with credentials was
    // turned down before a request went out rather than after an answer.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(StrategyFixture, ServerThatNeverAnswersEndsAtTheTimeOut) {
    // The five-minute delay is far beyond the 300 ms limit set below, so a prompt return can only
    // come from the timeout.
    server.route("GET", "/hang", CannedResponse::text("late").withDelay(std::chrono::minutes(5)));
    const ReleaseNotesResolver quick = makeResolver({.pageTimeout = std::chrono::milliseconds(300)});
    const auto fetch = quick.fetchPage(url("https://app.example/hang"), "*/*");
    EXPECT_TRUE(fetch.body.empty());
    EXPECT_FALSE(fetch.response);
}

// --- web search ---

std::string resultsPage(const std::vector<std::string>& titleLinks, const std::vector<std::string>& otherLinks) {
    // Other links are written ahead of the title links, so a test that sees titles tried first
    // knows that they are ranked by kind and not by position on the page.
    std::string page = "<html><body>";
    for (const std::string& link : otherLinks) page += "<a href=\"" + link + "\">other</a>\n";
    // The class attribute comes before href because the result-title pattern requires that order.
    for (const std::string& link : titleLinks) page += "<a rel=\"nofollow\" class=\"result__a\" href=\"" + link + "\">t</a>\n";
    return page + "</body></html>";
}

// Builds a scheme-relative redirect link with the real target percent-encoded in uddg. The
// separator is written as &amp; as HTML requires, so the unwrapping must not let it or the rut
// parameter leak into the target.
std::string wrapped(const std::string& target) { return "//duckduckgo.com/l/?uddg=" + Url::percentEncodeQueryValue(target) + "&amp;rut=x"; }

TEST_F(StrategyFixture, WebSearchUnwrapsRedirectLinksTriesTenAndFetchesEachPageOnce) {
    std::vector<std::string> titleLinks;
    for (int i = 0; i < 8; ++i) titleLinks.push_back(wrapped("https://publisher.example/p" + std::to_string(i)));
    // The Google link takes up none of the ten places: eight titles plus x1 and x2 make ten, which
    // leaves x3 as the eleventh.
    std::vector<std::string> otherLinks = {"https://publisher.example/x1", "https://www.google.com/search?q=a",
                                           "https://publisher.example/x2", "https://publisher.example/x3"};
    // The same results page answers whichever query is sent, so only the request log can tell how
    // many queries were made.
    server.route("GET", "/html/", [&](const RecordedRequest&) {
        return CannedResponse::text(resultsPage(titleLinks, otherLinks)).withContentType("text/html");
    });
    // Every candidate is an ordinary page, except the last one the search reaches.
    server.route("GET", "/x2", CannedResponse::text(
                                   "<title>Widget release notes</title><h2>Version 2.0</h2><p>Sync fixes</p>")
                                   .withContentType("text/html"));

    AppUpdateContext app = context("2.0");
    app.sourceMetadata.homepageURL = url("https://publisher.example/widget");
    std::vector<std::string> evidence;
    const auto result = resolver.webSearch(app, evidence);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->notesURL, url("https://publisher.example/x2"));
    // The notes are the text under the heading that matches the target; the page title and the
    // heading itself are not part of them.
    EXPECT_EQ(result->notesText, "Sync fixes");
    EXPECT_TRUE(result->versionMatched);
    EXPECT_DOUBLE_EQ(result->confidence, 0.86);
    EXPECT_EQ(result->sourceType, ReleaseNotesSourceType::vendor);

    const auto paths = requestedPaths();
    // The first query's ten links: eight result titles in order, then x1 and x2; x3 is never tried.
    std::vector<std::string> expected = {"/html/?q=site%3Apublisher.example%20%22Widget%22%20%22release%20notes%22%20%222.0%22"};
    for (int i = 0; i < 8; ++i) expected.push_back("/p" + std::to_string(i));
    expected.push_back("/x1");
    expected.push_back("/x2");
    // Exact equality also shows that no second query follows once a page has been accepted.
    EXPECT_EQ(paths, expected);
    EXPECT_TRUE(contains(evidence, "Web search candidate: https://publisher.example/p0"));
    // p0 to p7 and x1 have no route, and a failed fetch is recorded as a rejection while the
    // search carries on with the next link.
    EXPECT_TRUE(contains(evidence, "Rejected: Web search candidate fetch failed for https://publisher.example/p0"));
    EXPECT_TRUE(contains(evidence, "Accepted: Web search provided release notes (versionMatched=true)."));
}

TEST_F(StrategyFixture, WebSearchFetchesAPageSeenUnderTwoQueriesOnce) {
    server.route("GET", "/html/", [&](const RecordedRequest&) {
        return CannedResponse::text(resultsPage({wrapped("https://publisher.example/notes")}, {}))
            .withContentType("text/html");
    });
    server.route("GET", "/notes", CannedResponse::text("<h1>Widget</h1><p>Nothing versioned</p>").withContentType("text/html"));
    AppUpdateContext app = context(std::nullopt);
    app.sourceMetadata.homepageURL = url("https://publisher.example/");
    std::vector<std::string> evidence;
    EXPECT_FALSE(resolver.webSearch(app, evidence));
    const auto paths = requestedPaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/notes"), 1);
    // Without a target version there are two queries, one limited to the publisher's site and one
    // open. Both return the same link, yet the page is fetched once, so rejected pages are
    // remembered from one query to the next.
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("/html/"); }), 2);
    EXPECT_TRUE(contains(evidence, "Rejected: Web search candidate is not a release-notes page: https://publisher.example/notes"));
}

TEST_F(StrategyFixture, WebSearchQueriesAndLinks) {
    AppUpdateContext app = context(" 3.1 ");
    // A search engine's host is no use for a site: filter, so the homepage is passed over and the
    // download address supplies the host, in lower case. The target is trimmed from " 3.1 " to
    // "3.1" before it is quoted.
    app.sourceMetadata.homepageURL = url("https://www.bing.com/widget");
    app.sourceMetadata.downloadURL = url("https://Downloads.Example/w.zip");
    EXPECT_EQ(resolver.webSearchQueries(app),
              (std::vector<std::string>{R"(site:downloads.example "Widget" "release notes" "3.1")",
                                        R"(site:downloads.example "Widget" "release notes")",
                                        R"("Widget" "release notes" "3.1")"}));
    // A blank name yields no queries at all, even though a version and a download host are known.
    app.appName = "  ";
    EXPECT_TRUE(resolver.webSearchQueries(app).empty());

    // With no uddg parameter there is nothing to unwrap, so the link is just resolved against the
    // search host.
    EXPECT_EQ(resolver.unwrapSearchResultLink("/l/?rut=1"), url("https://html.duckduckgo.com/l/?rut=1"));
    // The decoded target is a file: address, which is not accepted as an unwrapped link; the
    // redirect link itself comes back instead.
    EXPECT_EQ(resolver.unwrapSearchResultLink("/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd"),
              url("https://html.duckduckgo.com/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd"));
    EXPECT_EQ(resolver.unwrapSearchResultLink("//publisher.example/a"), url("https://publisher.example/a"));
    // Redirect links that cannot be unwrapped stay on the search host and are never candidates.
    EXPECT_TRUE(resolver.parseSearchResults(R"(<a class="result__a" href="/l/?rut=1">x</a>)").empty());
}

// The result-title links are what their pattern finds, on generated tags with several class and
// href attributes, quotes of both kinds and ">" inside values.
TEST(ReleaseNotesSearchResults, TitleLinksGiveWhatTheirPatternGives) {
    // Serves as the reference for the hand-checked rule: class must precede href within one tag,
    // and since the runs are greedy, the last usable href wins. For a result__a tag with
    // href="/l/1" followed by HREF='/l/2', the expected link is /l/2.
    const Regex resultTitle =
        Regex::fromLiteral(R"(<a[^>]+class=['"][^'"]*result__a[^'"]*['"][^>]+href=['"]([^'"]+)['"])",
                           {.caseInsensitive = true, .workLimit = 1 << 30});
    // Openers without a closing quote, stray quotes and a two-byte character are mixed in so that
    // broken tags and non-ASCII text are compared too, not just tidy markup.
    const std::vector<std::string> pieces = {"<a", "<A ", " class=\"result__a\"", " CLASS='x result__A y'", " class=\"",
                                             " href=\"/l/1\"", " HREF='/l/2'", " href=\"", "'", "\"", ">", " ",
                                             "result__a", "x", "\xC3\xA9"};
    std::size_t found = 0;
    test::forEachGeneratedText(pieces, 14, [&](const std::string& page) {
        std::vector<std::string> expected;
        for (const RegexMatch& match : resultTitle.allMatches(page)) expected.push_back(match.group(1));
        found += expected.size();
        EXPECT_EQ(ReleaseNotesResolver::searchResultTitleLinks(page), expected) << testing::PrintToString(page);
    });
    // Guards against an empty pass: if the generated pages hardly ever matched, both sides would
    // return empty lists and agree without testing anything.
    EXPECT_GT(found, 1000u);
}

// --- Sparkle ---

TEST_F(StrategyFixture, StaleSparkleFeedConfidenceAndEvidence) {
    // Newest release in the feed is 2.0. Target 3.0 differs in its major number and gives 0.2,
    // target 2.1 shares the major number and gives 0.65, and target 1.9 is found in the feed and
    // gives 0.95.
    server.route("GET", "/appcast.xml",
                 CannedResponse::text(appcast(appcastItem("2.0", "200", "<description>Two</description>") +
                                              appcastItem("1.9", "190", "<description>One nine</description>")))
                     .withContentType("application/xml"));
    AppUpdateContext app = context("3.0");
    app.sourceMetadata.sparkleFeedURL = url("https://app.example/appcast.xml");
    std::vector<std::string> evidence;
    const auto stale = resolver.resolveSparkle(app, evidence);
    EXPECT_DOUBLE_EQ(stale.confidence, 0.2);
    // A stale feed still returns the notes of its latest item; the low confidence and
    // versionMatched=false are what tell a caller not to rely on them.
    EXPECT_EQ(stale.notesText, "Two");
    EXPECT_FALSE(stale.versionMatched);
    EXPECT_TRUE(contains(stale.evidence,
                         "Rejected: Sparkle feed appears stale: feed latest=2.0 target=3.0. Major version mismatch."));
    EXPECT_TRUE(contains(stale.evidence, "Sparkle item: shortVersion=2.0 build=200 prerelease=false"));

    app.targetVersion = "2.1";
    evidence.clear();
    EXPECT_DOUBLE_EQ(resolver.resolveSparkle(app, evidence).confidence, 0.65);
    app.targetVersion = "1.9";
    evidence.clear();
    const auto matched = resolver.resolveSparkle(app, evidence);
    EXPECT_DOUBLE_EQ(matched.confidence, 0.95);
    EXPECT_EQ(matched.notesText, "One nine");
}

TEST_F(StrategyFixture, SparkleNotesLinkFallsBackToTheDescription) {
    // missing.html has no route, so the linked notes fail in both feeds and the inline description
    // is the only difference between them.
    server.route("GET", "/with-description.xml",
                 CannedResponse::text(appcast(appcastItem(
                     "2.0", "200",
                     "<sparkle:releaseNotesLink>https://app.example/missing.html</sparkle:releaseNotesLink>"
                     "<description><![CDATA[<p>Inline notes</p>]]></description>"))));
    server.route("GET", "/without-description.xml",
                 CannedResponse::text(appcast(appcastItem(
                     "2.0", "200", "<sparkle:releaseNotesLink>https://app.example/missing.html</sparkle:releaseNotesLink>"))));
    AppUpdateContext app = context("2.0");
    app.sourceMetadata.sparkleFeedURL = url("https://app.example/with-description.xml");
    std::vector<std::string> evidence;
    const auto inlineNotes = resolver.resolveSparkle(app, evidence);
    EXPECT_TRUE(contains(evidence, "Rejected: Sparkle release notes link fetch failed."));
    // The markup from the CDATA section is kept as it is. The URL still points to the notes link
    // even though its fetch failed, and no failure reason is set because the description supplied
    // text.
    EXPECT_EQ(inlineNotes.notesText, "<p>Inline notes</p>");
    EXPECT_EQ(inlineNotes.notesURL, url("https://app.example/missing.html"));
    EXPECT_EQ(inlineNotes.sourceType, ReleaseNotesSourceType::sparkle);
    EXPECT_EQ(inlineNotes.failureReason, std::nullopt);

    app.sourceMetadata.sparkleFeedURL = url("https://app.example/without-description.xml");
    evidence.clear();
    const auto failed = resolver.resolveSparkle(app, evidence);
    // Built after the call from the filled vector, so this also requires the failed result to
    // carry the same evidence lines that the caller received.
    EXPECT_EQ(failed, ReleaseNotesResolver::failureResult("Sparkle feed item had no release notes", evidence));
    EXPECT_TRUE(contains(evidence, "Rejected: Sparkle feed item had no release notes content."));
}

TEST_F(StrategyFixture, SparkleFeedAddressFromInfoPlistIsNeverReadFromDisk) {
    test::TempDir dir;
    // The file exists and holds an item for the target 9.0, so reading it would produce a match;
    // the failure below therefore means that it was not read.
    const auto secret = dir.write("secret.xml", appcast(appcastItem("9.0", "900", "<description>local</description>")));
    dir.write("W.app/Contents/Info.plist",
              R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>SUFeedURL</key><string>file://)" +
                  secret.string() + "</string></dict></plist>");
    AppUpdateContext app = context("9.0");
    app.installLocation = dir / "W.app";
    // The file: address is passed on unchanged from Info.plist. The refusal happens later, when
    // the feed is fetched, so callers of sparkleFeedURL must not assume a web address.
    EXPECT_EQ(ReleaseNotesResolver::sparkleFeedURL(app), url("file://" + secret.string()));
    std::vector<std::string> evidence;
    EXPECT_EQ(resolver.resolveSparkle(app, evidence).failureReason, "Sparkle feed fetch failed");
    EXPECT_TRUE(server.requests().empty());
}

// --- App Store ---

TEST_F(StrategyFixture, AppStoreWithoutRecordOrFeed) {
    server.route("GET", "/lookup", CannedResponse::text(R"({"resultCount":0,"results":[]})").withContentType("application/json"));
    std::vector<std::string> evidence;
    // An empty lookup leads on to the Sparkle fallback, and this context has no feed, so the
    // combined failure is reported. The evidence is compared as a whole, which fixes its order as
    // well.
    const auto result = resolver.resolveAppStore(context("1.0"), evidence);
    EXPECT_EQ(result.failureReason, "App Store lookup failed and no Sparkle fallback");
    EXPECT_EQ(evidence, (std::vector<std::string>{"App Store lookup for bundleId=com.example.widget",
                                                  "App Store lookup failed; trying Sparkle fallback."}));
}

TEST_F(StrategyFixture, AppStoreRecordWithNotes) {
    server.route("GET", "/lookup",
                 CannedResponse::text(
                     R"({"resultCount":1,"results":[{"kind":"mac-software","version":"1.0","releaseNotes":" Fixes ","trackViewUrl":"https://apps.apple.com/app/id42"}]})")
                     .withContentType("application/json"));
    std::vector<std::string> evidence;
    const auto result = resolver.resolveAppStore(context("1.0"), evidence);
    // Surrounding spaces are trimmed: " Fixes " in the record becomes "Fixes".
    EXPECT_EQ(result.notesText, "Fixes");
    EXPECT_EQ(result.sourceType, ReleaseNotesSourceType::mas);
    EXPECT_DOUBLE_EQ(result.confidence, 0.95);
    EXPECT_TRUE(contains(evidence, "App Store version matched: true"));
}

// --- homepage feed and fallback ---

TEST_F(StrategyFixture, FileFeedLinkIsNeverReadOrRequested) {
    test::TempDir dir;
    // Holds an entry for the target 2.0, so a read from disk would show up as a result instead of
    // nothing.
    const auto local = dir.write("feed.xml", "<rss><channel><item><title>2.0</title><description>secret</description></item></channel></rss>");
    const std::string fileLink = "file://" + local.string();
    server.route("GET", "/", CannedResponse::text("<html><head><link rel=\"alternate\" type=\"application/rss+xml\" href=\"" +
                                                  fileLink + "\"></head><body>Home</body></html>")
                                 .withContentType("text/html"));
    std::vector<std::string> evidence;
    const auto result = resolver.resolveHomepageFeed(url("https://app.example/"), std::string("2.0"), evidence);
    EXPECT_FALSE(result);
    EXPECT_TRUE(contains(evidence, "Rejected: Feed fetch failed for " + fileLink));
    // The entry's text must not reach the evidence either, since those lines are handed back to
    // the caller.
    for (const std::string& line : evidence) EXPECT_EQ(line.find("secret"), std::string::npos);
    const auto paths = requestedPaths();
    // When the advertised link fails, five fixed names on the site root are tried in this order.
    // The file link itself leaves no trace in the log.
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/releases.xml", "/releases.json", "/feed.xml", "/rss.xml", "/atom.xml"}));
}

TEST_F(StrategyFixture, HomepageFeedPicksTheEntryOfTheTarget) {
    server.route("GET", "/", CannedResponse::text(R"(<link rel="alternate" type="application/rss+xml" href="/feed.xml">)")
                                 .withContentType("text/html"));
    // The wanted 2.0 entry comes second and has a link but no description, so taking the first
    // entry or insisting on text would both fail the checks below.
    server.route("GET", "/feed.xml",
                 CannedResponse::text("<rss><channel><item><title>3.0</title><link>https://app.example/3</link>"
                                      "<description>three</description></item><item><title>2.0</title>"
                                      "<link>https://app.example/2</link></item></channel></rss>")
                     .withContentType("application/rss+xml"));
    std::vector<std::string> evidence;
    const auto result = resolver.resolveHomepageFeed(url("https://app.example/"), std::string("2.0"), evidence);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->notesText, std::nullopt);
    EXPECT_EQ(result->notesURL, url("https://app.example/2"));
    EXPECT_DOUBLE_EQ(result->confidence, 0.9);
    // A returned result can carry a failure reason: here the link is usable at confidence 0.9
    // while the text is absent, so callers should check notesText separately.
    EXPECT_EQ(result->failureReason, "Feed entry missing content");
    // The advertised feed gave an answer, so the fixed names are not tried.
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"/", "/feed.xml"}));
}

TEST_F(StrategyFixture, HomepageFallbackCandidates) {
    // The page mentions 1.5 and not the target 2.0. It is still returned, but at confidence 0.4
    // and with a reason that says so.
    server.route("GET", "/app/changelog",
                 CannedResponse::text("<title>Changelog</title><h2>Version 1.5</h2><p>Older</p>")
                     .withContentType("text/html"));
    std::vector<std::string> evidence;
    const auto result = resolver.resolveHomepageFallback(url("https://app.example/app/index.html"), std::string("2.0"), evidence);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->notesURL, url("https://app.example/app/changelog"));
    EXPECT_DOUBLE_EQ(result->confidence, 0.4);
    EXPECT_EQ(result->failureReason, "Version not matched on fallback page");
    const auto paths = requestedPaths();
    // Ten distinct addresses on the root (the relative paths repeat rooted ones there), then the
    // directory's relative paths until one answers.
    ASSERT_EQ(paths.size(), 14u);
    // Indexes 0 to 9 are the ten root addresses. Indexes 10 to 13 are four under /app/, the
    // directory left after index.html is dropped, and the last of them is the page with a route.
    EXPECT_EQ(paths[9], "/whatsnew.php");
    EXPECT_EQ(paths[10], "/app/releasenotes.php");
    EXPECT_EQ(paths[13], "/app/changelog");
    // A homepage that is not a web address gives no result instead of a failed fetch.
    EXPECT_TRUE(resolver.resolveHomepageFallback(url("file:///Applications/W.app"), std::nullopt, evidence) == std::nullopt);
}

// --- Homebrew and GitHub ---

TEST_F(StrategyFixture, GitHubTagOrderWithEncodedTags) {
    // Only the seventh and last tag in the expected order has a route, so the lookup has to go
    // through the whole list.
    server.route("GET", "/repos/o/tool/releases/tags/t-1.2.3-abcdef12", [&](const RecordedRequest&) {
        return CannedResponse::text(R"({"tag_name":"t-1.2.3-abcdef12","body":" Notes ","html_url":"https://github.com/o/tool/releases/1"})")
            .withContentType("application/json");
    });
    // Both addresses name the same repository once .git is removed, so the match is unambiguous.
    casks->casks["t"] = {"https://github.com/o/tool", "https://github.com/o/tool.git"};
    AppUpdateContext app = context("1.2.3-abcdef12");
    app.sourceMetadata.homebrewToken = "t";
    std::vector<std::string> evidence;
    const auto result = resolver.resolveHomebrew(app, evidence);
    EXPECT_EQ(result.notesText, "Notes");
    EXPECT_EQ(result.sourceType, ReleaseNotesSourceType::homebrew);
    EXPECT_TRUE(result.versionMatched);
    EXPECT_DOUBLE_EQ(result.confidence, 0.95);
    // The short form 1.2.3 goes first: bare, then with v, release- and the cask token t- in front.
    // The full 1.2.3-abcdef12 follows as bare, v and t-, without a release- attempt.
    EXPECT_EQ(requestedPaths(),
              (std::vector<std::string>{"/repos/o/tool/releases/tags/1.2.3", "/repos/o/tool/releases/tags/v1.2.3",
                                        "/repos/o/tool/releases/tags/release-1.2.3", "/repos/o/tool/releases/tags/t-1.2.3",
                                        "/repos/o/tool/releases/tags/1.2.3-abcdef12",
                                        "/repos/o/tool/releases/tags/v1.2.3-abcdef12",
                                        "/repos/o/tool/releases/tags/t-1.2.3-abcdef12"}));
    // API calls use GitHub's media type and the application's own User-Agent, unlike page fetches,
    // which send a browser string.
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
        EXPECT_EQ(request.header("User-Agent"), "Tandrel/1.0");
    }

    // Empties the log so that the counts below cover just the direct tag lookups.
    server.clearRequests();
    resolver.fetchGitHubReleaseByTag("o", "tool", "2.0#x/../y?z", std::string("2.0"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The #, / and ? are percent-encoded, which keeps the tag in one path segment. Left raw, #
    // would start a fragment, ? would start a query and the slashes would change the path.
    EXPECT_EQ(server.requests()[0].target, "/repos/o/tool/releases/tags/2.0%23x%2F..%2Fy%3Fz");
    // An owner of ".." would climb out of the repos path, so it is refused before a request is
    // made; the count stays at one.
    EXPECT_FALSE(resolver.fetchGitHubReleaseByTag("..", "tool", "1", std::nullopt));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(StrategyFixture, GitHubRepositoryInference) {
    EXPECT_EQ(resolver.findGitHubRepo({url("https://github.com/o/tool.git"), url("https://github.com/o/tool")}),
              (ReleaseNotesResolver::GitHubRepo{"o", "tool"}));
    EXPECT_EQ(resolver.findGitHubRepo({url("https://github.com/o/tool/releases"), url("https://o.github.io/")}),
              std::nullopt);
    // Absent addresses are skipped, and a single subdomain of github.com supplies both the owner
    // and the repository name. A host with two labels in front, as in the last check, gives
    // nothing.
    EXPECT_EQ(resolver.findGitHubRepo({std::nullopt, url("https://d.github.com/")}),
              (ReleaseNotesResolver::GitHubRepo{"d", "d"}));
    EXPECT_EQ(resolver.findGitHubRepo({url("https://a.b.github.com/")}), std::nullopt);
}

TEST_F(StrategyFixture, HomebrewWithoutRepositoryOrHomepage) {
    // The cask has no homepage and its download is not on GitHub, so both routes to notes end, and
    // each adds its own rejection in the order checked below.
    casks->casks["plain"] = {std::nullopt, "https://downloads.example/p.zip"};
    AppUpdateContext app = context("1.0");
    app.sourceMetadata.homebrewToken = "plain";
    std::vector<std::string> evidence;
    const auto result = resolver.resolveHomebrew(app, evidence);
    EXPECT_EQ(result.failureReason, "No homebrew release notes found");
    EXPECT_EQ(evidence, (std::vector<std::string>{"Homebrew token: plain", "Rejected: No unambiguous GitHub repo found.",
                                                  "Rejected: Homebrew metadata had no homepage URL."}));
    app.sourceMetadata.homebrewToken.reset();
    // Must be cleared, or lines from the first call would hide that a missing token returns before
    // any evidence is written.
    evidence.clear();
    EXPECT_EQ(resolver.resolveHomebrew(app, evidence).failureReason, "Homebrew token unavailable");
    EXPECT_TRUE(evidence.empty());
}

}  // namespace
}  // namespace tandrel
