/*
 * Drives the release notes resolver through its chain of sources against a local HTTP server and a
 * clock moved by hand. Tests of the whole chain call resolve and read the finished result, the log
 * and the list of requests. Tests of a single step call resolveCustom or resolveUnknownApp and
 * pass their own evidence list, which the step fills as it goes. Together they fix which source
 * wins, when the chain stops early, and which partial result is kept when no text matches the
 * target version.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include "base/Clock.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

// Only for literals known to be valid, since the parse result is dereferenced unchecked.
Url url(std::string_view text) { return *Url::parse(text); }

bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// The resolver is built last because makeResolver reads the server, the clock and the cache. The
// client configuration holds the clock's address, so the clock also has to outlive the resolver,
// which the order of declaration ensures.
struct ResolutionFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{
        .hostNames = {"app.example", "publisher.example", "html.duckduckgo.com", "itunes.apple.com"}}};
    ManualClock clock;
    test::LogRecorder log;
    ReleaseNotesCache cache;
    ReleaseNotesResolver resolver = makeResolver();

    ReleaseNotesResolver makeResolver() {
        HttpClientConfig config = server.clientConfig();
        config.clock = &clock;
        ReleaseNotesResolver::Services services;
        services.http = HttpClient(config);
        return ReleaseNotesResolver(cache, nullptr, std::move(services));
    }

    // Hosts in the order of the recorded requests, with repeats, so a test can check both who was
    // asked and who was not.
    std::vector<std::string> hosts() {
        std::vector<std::string> out;
        for (const RecordedRequest& request : server.requests()) out.push_back(request.host());
        return out;
    }
};

// A minimal application with neither homepage, custom address nor install location. The sources
// that need one of these have nothing to work with until a test adds it.
AppUpdateContext context(AppSourceType source, std::optional<std::string> target = "2.1") {
    AppUpdateContext out;
    out.appName = "Widget";
    out.bundleId = "com.example.widget";
    out.targetVersion = std::move(target);
    out.updateSourceType = source;
    return out;
}

CannedResponse json(std::string body) { return CannedResponse::text(std::move(body)).withContentType("application/json"); }

// An application whose source is GitHub but which carries a custom update address is answered by
// that address. The result names the custom source, while the cache files it under the vendor type
// that goes with the application's own source, so a lookup has to use that type.
TEST_F(ResolutionFixture, GitHubSourceUsesTheCustomEndpointAndIsCachedAsVendor) {
    server.route("GET", "/update.json", json(R"({"latestVersion":"2.1","releaseNotes":" Faster sync. "})"));
    // The target has stray spaces and a line break on purpose: it must still match 2.1, and the
    // cache key and the log line must hold the trimmed form.
    AppUpdateContext app = context(AppSourceType::github, " 2.1 \n");
    app.sourceMetadata.customUpdateURL = url("https://app.example/update.json");

    const ReleaseNotesResult first = resolver.resolve(app);
    EXPECT_EQ(first.notesText, "Faster sync.");
    EXPECT_EQ(first.sourceType, ReleaseNotesSourceType::custom);
    EXPECT_TRUE(first.versionMatched);
    EXPECT_EQ(first.confidence, 0.95);
    EXPECT_EQ(first.failureReason, std::nullopt);
    EXPECT_EQ(cache.lookup("com.example.widget", "2.1", ReleaseNotesSourceType::vendor), first);

    const ReleaseNotesResult second = resolver.resolve(app);
    EXPECT_EQ(second, first);
    // Still one request after two calls, so the second answer came from the cache.
    EXPECT_EQ(server.requests().size(), 1u);
    const auto messages = log.messages("ReleaseNotes");
    // The opening log line appears once for two calls because the cache is checked before it is
    // written.
    EXPECT_EQ(countStartingWith(messages, "Resolving release notes: "), 1u);
    EXPECT_TRUE(contains(messages, "Resolving release notes: Widget source=github target=2.1"));
    EXPECT_TRUE(contains(messages, "Cache hit for Widget [com.example.widget]"));
    EXPECT_TRUE(contains(messages, "Resolved Widget: source=custom, confidence=0.95, hasNotes=true"));
}

// An unknown application with a store receipt in its bundle is treated as a store application, so
// the lookup answers before the steps for unknown applications begin.
TEST_F(ResolutionFixture, StoreReceiptShortCutsTheChain) {
    test::TempDir bundle("Widget.app");
    std::filesystem::create_directories(bundle.path() / "Contents" / "_MASReceipt");
    // The file's presence is what the test sets up; its content is just a word and not a real
    // receipt.
    std::ofstream(bundle.path() / "Contents" / "_MASReceipt" / "receipt") << "receipt";
    server.route("GET", "/lookup", json(R"({"resultCount":1,"results":[{"kind":"mac-software","version":"2.1",
        "releaseNotes":"Store notes","trackViewUrl":"https://apps.apple.com/app/id1"}]})"));
    AppUpdateContext app = context(AppSourceType::unknown);
    app.installLocation = bundle.path();
    // The homepage gives the later steps something to request, so the check on hosts below would
    // notice a chain that went on.
    app.sourceMetadata.homepageURL = url("https://publisher.example");

    const ReleaseNotesResult result = resolver.resolve(app);
    EXPECT_EQ(result.notesText, "Store notes");
    EXPECT_EQ(result.sourceType, ReleaseNotesSourceType::mas);
    EXPECT_TRUE(result.versionMatched);
    EXPECT_TRUE(contains(result.evidence, "Unknown app: App Store receipt found."));
    // Only the store was asked: no homepage, discovery or search request.
    for (const std::string& host : hosts()) EXPECT_EQ(host, "itunes.apple.com");
}

// A source without a resolver of its own still goes through the cross-source fallback. When that
// finds nothing either, the failure reason reported is the one tied to the source, not the last
// one from the fallback. No route is set, so none of the requests can succeed.
TEST_F(ResolutionFixture, GoogleUpdateFallsBackAndKeepsItsOwnFailure) {
    const ReleaseNotesResult result = resolver.resolve(context(AppSourceType::googleUpdate));
    EXPECT_EQ(result.sourceType, ReleaseNotesSourceType::none);
    EXPECT_EQ(result.confidence, 0);
    EXPECT_EQ(result.failureReason, "Google Update release notes not available");
    // Read from the log and not from the result, because the log also holds the lines of the
    // fallback steps.
    const auto evidence = log.messages("ReleaseNotes");
    EXPECT_TRUE(contains(evidence, "No source-native release notes resolver for Google Update."));
    EXPECT_TRUE(contains(evidence, "Source-specific resolver had no version-matched text (versionMatched=false); "
                                   "trying cross-source fallback."));
    EXPECT_TRUE(contains(evidence, "Rejected: Unknown app has no homepage URL."));
    // The store lookup and the web search still ran.
    EXPECT_TRUE(contains(evidence, "Trying iTunes API lookup for release notes: com.example.widget"));
    const auto asked = hosts();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "html.duckduckgo.com"), asked.end());
}

// Runs the custom endpoint step alone on payloads of different shapes. Confidence follows the
// version: 0.95 when it matches the target, 0.75 when it is absent or different, and 0 when there
// is no usable payload.
TEST_F(ResolutionFixture, CustomPayloads) {
    struct Case {
        std::string name;
        CannedResponse answer;
        std::optional<std::string> text;
        std::optional<std::string> notesURL;
        double confidence;
        std::optional<std::string> failure;
    };
    // In "number notes" the notes field is not a string, so the releaseNotes field is used, and
    // version 2.1.0 counts as equal to the target 2.1. In "local address" the file address is
    // refused, which leaves neither text nor address and so a failure reason.
    const std::vector<Case> cases = {
        {"array", json("[1]"), std::nullopt, std::nullopt, 0, "Custom update JSON parse failed"},
        {"not modified", CannedResponse::text("", 304), std::nullopt, std::nullopt, 0, "Custom update fetch failed"},
        {"number notes", json(R"({"notes":5,"releaseNotes":"Text","version":"2.1.0"})"), "Text", std::nullopt, 0.95, std::nullopt},
        {"blank notes", json(R"({"notes":"  ","version":"2.1"})"), std::nullopt, std::nullopt, 0.95, std::nullopt},
        {"no version", json(R"({"notes":"x","url":"https://app.example/n"})"), "x", "https://app.example/n", 0.75, std::nullopt},
        {"local address", json(R"({"notesURL":"file:///etc/passwd","version":"1.0"})"), std::nullopt, std::nullopt, 0.75,
         "Custom payload missing notes"},
    };
    for (const Case& c : cases) {
        // Setting the route again replaces the previous case's answer on the same path.
        server.route("GET", "/custom", c.answer);
        AppUpdateContext app = context(AppSourceType::custom);
        app.sourceMetadata.customUpdateURL = url("https://app.example/custom");
        std::vector<std::string> evidence;
        // The step is called directly because the cases share one bundle ID and version; through
        // resolve, a cached result could answer for a later case.
        const ReleaseNotesResult result = resolver.resolveCustom(app, evidence);
        EXPECT_EQ(result.notesText, c.text) << c.name;
        // Turns the optional address into optional text so that it can be compared with the table.
        EXPECT_EQ(result.notesURL ? std::optional(result.notesURL->absoluteString()) : std::nullopt, c.notesURL) << c.name;
        EXPECT_EQ(result.confidence, c.confidence) << c.name;
        EXPECT_EQ(result.failureReason, c.failure) << c.name;
    }
    std::vector<std::string> evidence;
    // Without an address the step gives up before it writes any evidence.
    EXPECT_EQ(resolver.resolveCustom(context(AppSourceType::custom), evidence).failureReason, "Custom update URL missing");
    EXPECT_TRUE(evidence.empty());
}

// The discovered page: found by its address and title, then read again by the step.
struct DiscoveredPage {
    // Counts the reads other than HEAD and so decides which of the two answers is served. Atomic
    // because the handler may run on the server's threads.
    std::atomic<int> reads{0};
    // Served from the second read on, when the resolver reads the page again to check it and take
    // its text.
    std::string validationAnswer;
    int validationStatus = 200;
};

// Plays a page whose content can differ between discovery and the later read. The handler holds
// its own reference to the shared state, so the state lives as long as the route does.
void routeDiscoveredPage(LocalHttpServer& server, const std::shared_ptr<DiscoveredPage>& page) {
    server.routeForHost("publisher.example", "GET", "/release-notes", [page](const RecordedRequest& request) {
        // Refusing HEAD makes the discovery fall back to a GET, which then counts as the first
        // read.
        if (request.method == "HEAD") return CannedResponse::text("", 405);
        // The increment returns the old value, so only the first GET sees zero and gets the bare
        // title page; later ones get the answer under test.
        if (page->reads++ == 0) return CannedResponse::text("<title>Release Notes</title>").withContentType("text/html");
        return CannedResponse::text(page->validationAnswer, page->validationStatus).withContentType("text/html");
    });
}

// An unknown source with only a homepage, which is the starting point of the discovery step.
AppUpdateContext unknownWithHomepage() {
    AppUpdateContext app = context(AppSourceType::unknown);
    app.sourceMetadata.homepageURL = url("https://publisher.example");
    return app;
}

// Holds the target version beside an older one, so the text can be matched to a section for 2.1.
const std::string kNotesPage = "<html><h1>Release notes</h1><h2>Version 2.1</h2><p>Fixed the sync.</p>"
                               "<h2>Version 2.0</h2><p>New look.</p></html>";

// Once the discovered page yields text for the target version, the chain ends there and the later
// sources are not asked.
TEST_F(ResolutionFixture, DiscoveredPageWithTheTargetSectionEndsTheChain) {
    auto page = std::make_shared<DiscoveredPage>();
    page->validationAnswer = kNotesPage;
    routeDiscoveredPage(server, page);

    const ReleaseNotesResult result = resolver.resolve(unknownWithHomepage());
    EXPECT_EQ(result.sourceType, ReleaseNotesSourceType::vendor);
    EXPECT_TRUE(result.versionMatched);
    EXPECT_EQ(result.notesURL, url("https://publisher.example/release-notes"));
    EXPECT_EQ(result.confidence, 0.95);
    ASSERT_TRUE(result.notesText);
    EXPECT_NE(result.notesText->find("Fixed the sync."), std::string::npos);
    const auto& evidence = result.evidence;
    EXPECT_TRUE(contains(evidence, "Heuristic engine found URL: https://publisher.example/release-notes "
                                   "(Confidence: 0.95, Source: Direct Candidate Guess)"));
    // The result's evidence is a copy taken when it was built; the chain's later lines are logged.
    const auto logged = log.messages("ReleaseNotes");
    EXPECT_TRUE(contains(logged, "Accepted: Unknown app: Heuristic Discovery produced version-matched release notes text."));
    // No line about keeping the address as a fallback may appear, because matched text was
    // accepted first.
    EXPECT_EQ(countStartingWith(logged, "Unknown app: Heuristic Discovery URL"), 0u);
    // Nothing after the discovery: no store lookup, no search.
    for (const std::string& host : hosts()) EXPECT_EQ(host, "publisher.example");
}

// Covers three ways in which the second read of the discovered page falls short. An address and an
// unmatched text are kept as separate candidates while the chain goes on, and the choice between
// them comes at the end.
TEST_F(ResolutionFixture, DiscoveredPageOutcomesAndTheFinalChoice) {
    struct Case {
        std::string name;
        std::string answer;
        int status;
        std::string line;
        std::optional<std::string> failure;
        bool text;  // the unmatched text wins over the address
    };
    // The 500 answer and the page without notes leave only the address. The page with version 1.9
    // yields real text, but not for 2.1, so it is reported as unmatched.
    const std::vector<Case> cases = {
        {"server error", "", 500, "Rejected: Heuristic URL fetch failed.", "Text extraction failed; URL-only fallback", false},
        {"older versions only", "<html><h1>Release notes</h1><h2>Version 1.9</h2><p>Old fix.</p></html>", 200,
         "Unknown app: Heuristic Discovery produced unmatched text (confidence 0.95); keeping as fallback.",
         "Version not matched on discovered page", true},
        {"no notes page", "<html><p>Welcome</p></html>", 200,
         "Heuristic URL fetched but failed validation as release notes page.", "Text extraction failed; URL-only fallback",
         false},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        // A new page per case starts the read count at zero again; with a shared one, the title
        // page would be served in the first case only.
        auto page = std::make_shared<DiscoveredPage>();
        page->validationAnswer = c.answer;
        page->validationStatus = c.status;
        routeDiscoveredPage(server, page);
        std::vector<std::string> evidence;
        const ReleaseNotesResult result = resolver.resolveUnknownApp(unknownWithHomepage(), evidence);
        EXPECT_TRUE(contains(evidence, c.line)) << c.name;
        EXPECT_EQ(result.failureReason, c.failure) << c.name;
        EXPECT_EQ(result.notesURL, url("https://publisher.example/release-notes")) << c.name;
        // The confidence is that of the discovery and is not lowered when the page's text cannot
        // be used.
        EXPECT_EQ(result.confidence, 0.95) << c.name;
        EXPECT_FALSE(result.versionMatched) << c.name;
        EXPECT_EQ(result.notesText.has_value(), c.text) << c.name;
        // The address is kept in all three cases, even where the text wins in the end.
        EXPECT_TRUE(contains(evidence, "Unknown app: Heuristic Discovery URL produced notes URL only; keeping as fallback candidate."))
            << c.name;
        EXPECT_TRUE(contains(evidence, c.text ? "Unknown app: returning best unmatched-text fallback with confidence 0.95."
                                              : "Unknown app: returning best URL-only fallback with confidence 0.95."))
            << c.name;
    }
}

// With one hanging source after another, the resolution must still end, which it can only do if
// the fetches respect their time-outs. Time is moved by hand, so the test does not wait out the
// real seconds.
TEST_F(ResolutionFixture, EveryFetchFailingOrHangingEndsWithNoSourcesEachAtItsTimeOut) {
    // The homepage, the store and the search never finish; everything else is missing.
    server.route("GET", "/", CannedResponse::endless("<html>"));
    server.route("GET", "/lookup", CannedResponse::endless("{"));
    server.route("GET", "/html/", CannedResponse::endless("<html>"));

    // The resolver blocks in its fetches, so it runs on another thread while this one moves the
    // clock.
    auto resolution = std::async(std::launch::async, [&] { return resolver.resolve(unknownWithHomepage()); });
    // Each hanging fetch ends once the clock reaches its time-out (15 s for the discovery engine's
    // read of the homepage, 10 s for every page of the resolver and for the store); the clock moves
    // only after the fetch has started.
    std::size_t hung = 0;
    // A zero wait only polls the future, so the loop ends soon after the last source has given up.
    while (resolution.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        // The wait for the next stalled fetch is short because there may be none: after the last
        // one the loop has to return and look at the future again.
        if (!server.waitUntilStalled(hung + 1, std::chrono::milliseconds(50))) continue;
        // The first hanging fetch gets 15 seconds and those after it 10 each, so four of them move
        // the clock by 45 seconds.
        clock.advance(hung == 0 ? 15 : 10);
        // Waiting for the fetch to be given up before the loop goes round keeps the steps in line:
        // one advance ends one fetch and is not spent on the next.
        ASSERT_TRUE(server.waitUntilAbandoned(hung + 1)) << "fetch " << hung << " did not end at its time-out";
        ++hung;
    }
    const ReleaseNotesResult result = resolution.get();
    EXPECT_EQ(result.failureReason, "No release notes sources available");
    EXPECT_EQ(result.notesText, std::nullopt);
    EXPECT_EQ(result.notesURL, std::nullopt);
    const auto abandoned = server.abandonedPaths();
    // At least four: the homepage twice, the store lookup and the web search. The bound is open so
    // that further hanging reads do not fail the test.
    EXPECT_GE(abandoned.size(), 4u);
    EXPECT_EQ(abandoned[0], "/");  // the discovery engine's homepage links
    EXPECT_EQ(abandoned[1], "/");  // the homepage feed step
    EXPECT_NE(std::find(abandoned.begin(), abandoned.end(), "/lookup"), abandoned.end());
    // The web search comes last in the chain, so its path closes the list.
    EXPECT_EQ(abandoned.back(), "/html/");
}

}  // namespace
}  // namespace tandrel
