/*
 * Runs batches of work items through the real pipeline, resolver and fetcher against a local HTTP
 * server. An item points at a custom update endpoint whose path chooses the canned answer. A test
 * starts a run, blocks on a promise that the callback fulfils, and then calls waitUntilIdle before
 * it reads logs or request counts. Handlers that hold back their answers make concurrency, joining
 * and superseded runs visible without sleeping for fixed times.
 */
#include "releasenotes/ReleaseNotesPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

// The parse result is dereferenced unchecked, so the text must be a valid address.
Url url(std::string_view text) { return *Url::parse(text); }

std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

CannedResponse json(std::string body) { return CannedResponse::text(std::move(body)).withContentType("application/json"); }

// The key combines bundle ID and target version, while appId is random. Two items made with the
// same bundle ID therefore share a key but have separate entries in the results. Leaving out
// existing notes is different from passing an empty string, though both lead to a resolution.
PipelineWorkItem item(const std::string& bundleId, const std::string& path, std::optional<std::string> existing = {}) {
    PipelineWorkItem out;
    out.key = {bundleId, "2.1"};
    out.appId = Uuid::random();
    out.appName = "App " + bundleId;
    out.installedVersion = "2.0";
    out.existingNotes = std::move(existing);
    out.context.appName = out.appName;
    out.context.bundleId = bundleId;
    out.context.targetVersion = "2.1";
    out.context.updateSourceType = AppSourceType::custom;
    out.context.sourceMetadata.customUpdateURL = url("https://app.example" + path);
    return out;
}

// A gate the endpoint's answers wait behind, counting how many wait at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inside = 0;
    // High-water mark of inside; it never goes down, so it can be read after the waiting has
    // ended.
    std::size_t most = 0;
    // Stays true once set, so later arrivals pass straight through.
    bool open = false;

    // The caller blocks until the gate is open. With openAt at 10, the first nine callers wait,
    // and the tenth sets open and wakes them all.
    void pass(std::size_t openAt) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        if (inside >= openAt) open = true;
        changed.notify_all();
        // The predicate covers spurious wake-ups and callers that arrive after the gate has
        // opened. The wait holds the mutex again when it returns, so the decrement below is still
        // guarded.
        changed.wait(lock, [&] { return open; });
        --inside;
    }
    // Opens the gate by hand, for a test whose openAt is never reached.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Read under the lock: the handlers' last writes reach the test only through it (the replies
    // travel over sockets, which ThreadSanitizer does not see as ordering).
    std::size_t mostAtOnce() {
        std::lock_guard lock(mutex);
        return most;
    }
};

// The order of the members matters because they are built in the order declared: services() and
// the fetcher read the server's configuration, the resolver takes the cache, and the pipeline
// takes the resolver and the fetcher. Destruction runs the other way, so the pipeline goes before
// what it was built from.
struct PipelineFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{
        .hostNames = {"app.example", "notes.example", "html.duckduckgo.com", "itunes.apple.com"}}};
    test::LogRecorder log;
    ReleaseNotesCache cache;
    ReleaseNotesResolver resolver{cache, nullptr, services()};
    RemoteReleaseNotesFetcher fetcher{HttpClient(server.clientConfig())};
    ReleaseNotesPipeline pipeline{resolver, fetcher};

    ReleaseNotesResolver::Services services() {
        ReleaseNotesResolver::Services out;
        out.http = HttpClient(server.clientConfig());
        return out;
    }

    // Counts by path alone, whatever the host, so a test needs distinct paths for requests it
    // wants to tell apart.
    std::size_t requestsTo(std::string_view path) {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                      [&](const RecordedRequest& r) { return r.path == path; }));
    }
};

const std::string kMatched = R"({"version":"2.1","notes":"Fixed it."})";

TEST_F(PipelineFixture, AtMostTenHydrationsAtOnce) {
    Gate gate;
    // The gate opens for good once ten answers wait at the same time.
    server.route("GET", "/custom", [&](const RecordedRequest&) {
        gate.pass(10);
        return json(kMatched);
    });
    std::vector<PipelineWorkItem> items;
    // Distinct bundle IDs give distinct keys, so no item joins another's resolution and 25
    // requests are really needed.
    for (int i = 0; i < 25; ++i) items.push_back(item("com.example.app" + std::to_string(i), "/custom"));

    // The callback uses this promise by reference, so it has to outlive the run. A second delivery
    // would throw from set_value, so the promise also guards against double calls.
    std::promise<ReleaseNotesPipeline::Results> delivered;
    pipeline.run(items, [&](const ReleaseNotesPipeline::Results& results) { delivered.set_value(results); });
    const auto results = delivered.get_future().get();
    pipeline.waitUntilIdle();

    // Equality checks both sides of the limit: fewer than ten at once would never open the gate,
    // and an eleventh waiting beside them would raise the count.
    EXPECT_EQ(gate.mostAtOnce(), 10u);
    ASSERT_EQ(results.size(), 25u);
    for (const PipelineWorkItem& one : items) EXPECT_EQ(results.at(one.appId).notesText, "Fixed it.");
    EXPECT_EQ(count(log.messages("Pipeline"), "Pipeline complete: 25 notes resolved"), 1u);
}

// Two items with equal keys but different appIds must cause one request and still get an entry
// each. The handler keeps the first resolution in flight until joinerCount shows the second item
// waiting on it; a quick answer could otherwise finish before there was anything to join.
TEST_F(PipelineFixture, SameApplicationAndVersionShareOneResolution) {
    const PipelineWorkItem first = item("com.example.same", "/same");
    PipelineWorkItem second = item("com.example.same", "/same");
    // The resolution answers only once the second item has joined it.
    server.route("GET", "/same", [&](const RecordedRequest&) {
        while (pipeline.joinerCount(first.key) == 0) std::this_thread::yield();
        return json(kMatched);
    });
    std::promise<ReleaseNotesPipeline::Results> delivered;
    pipeline.run({first, second}, [&](const ReleaseNotesPipeline::Results& results) { delivered.set_value(results); });
    const auto results = delivered.get_future().get();
    pipeline.waitUntilIdle();

    EXPECT_EQ(requestsTo("/same"), 1u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.at(first.appId), results.at(second.appId));
    EXPECT_EQ(count(log.messages("Pipeline"), "Resolution single-flight join: App com.example.same"), 1u);
}

// Starting a new run must stop the older one from delivering and from starting more work, without
// cutting off the requests already under way.
TEST_F(PipelineFixture, ASecondRunSilencesTheFirst) {
    Gate gate;
    server.route("GET", "/slow", [&](const RecordedRequest&) {
        // A thousand waiting callers are never reached here, so only release() lets these answers
        // go.
        gate.pass(1'000);
        return json(kMatched);
    });
    server.route("GET", "/quick", json(kMatched));
    std::vector<PipelineWorkItem> firstItems;
    // Ten slow items fill the pipeline's ten places, which leaves the eleventh queued when the
    // second run starts.
    for (int i = 0; i < 10; ++i) firstItems.push_back(item("com.example.slow" + std::to_string(i), "/slow"));
    firstItems.push_back(item("com.example.eleventh", "/eleventh"));
    // Atomic because the callback may run on a thread other than the test's.
    std::atomic<int> firstCalls{0};
    pipeline.run(firstItems, [&](const ReleaseNotesPipeline::Results&) { ++firstCalls; });
    while (requestsTo("/slow") < 10) std::this_thread::yield();

    std::promise<ReleaseNotesPipeline::Results> delivered;
    const PipelineWorkItem quick = item("com.example.quick", "/quick");
    pipeline.run({quick}, [&](const ReleaseNotesPipeline::Results& results) { delivered.set_value(results); });
    const auto results = delivered.get_future().get();
    // The gate opens only after the second run has delivered, which proves that the new run does
    // not wait for the ten held requests of the old one.
    gate.release();
    pipeline.waitUntilIdle();

    // The first run finished the ten it had started, started no eleventh and called nobody.
    EXPECT_EQ(firstCalls.load(), 0);
    EXPECT_EQ(requestsTo("/eleventh"), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.contains(quick.appId));
    const auto lines = log.messages("Pipeline");
    // The superseded run still logs its completion, counting the ten it finished and not the
    // eleventh.
    EXPECT_EQ(count(lines, "Pipeline complete: 10 notes resolved"), 1u);
    EXPECT_EQ(count(lines, "Pipeline complete: 1 notes resolved"), 1u);
}

// Three kinds of item share one run. Notes of two spaces count as existing and are kept unchanged,
// an empty string counts as missing and is resolved, and a payload with a version but neither
// notes nor an address leaves no entry in the results.
TEST_F(PipelineFixture, ExistingNotesNothingResolvedAndEmptyRuns) {
    server.route("GET", "/none", json(R"({"version":"2.1"})"));
    server.route("GET", "/custom", json(kMatched));
    const PipelineWorkItem existing = item("com.example.has", "/never", "  ");
    const PipelineWorkItem emptyExisting = item("com.example.empty", "/custom", "");
    const PipelineWorkItem nothing = item("com.example.nothing", "/none");

    std::promise<ReleaseNotesPipeline::Results> delivered;
    pipeline.run({existing, emptyExisting, nothing},
                 [&](const ReleaseNotesPipeline::Results& results) { delivered.set_value(results); });
    const auto results = delivered.get_future().get();
    pipeline.waitUntilIdle();

    ASSERT_EQ(results.size(), 2u);
    const ReleaseNotesResult& kept = results.at(existing.appId);
    EXPECT_EQ(kept.notesText, "  ");
    EXPECT_EQ(kept.sourceType, ReleaseNotesSourceType::none);
    EXPECT_TRUE(kept.versionMatched);
    EXPECT_EQ(kept.confidence, 1.0);
    EXPECT_EQ(kept.evidence, std::vector<std::string>{"pre-existing"});
    // Existing notes skip the network entirely; the path has no route, but no request even reaches
    // the server.
    EXPECT_EQ(requestsTo("/never"), 0u);
    EXPECT_EQ(results.at(emptyExisting.appId).notesText, "Fixed it.");
    EXPECT_FALSE(results.contains(nothing.appId));

    bool called = false;
    // An empty run logs its completion but does not call back, so a caller must not wait for a
    // delivery from it.
    pipeline.run({}, [&](const ReleaseNotesPipeline::Results&) { called = true; });
    pipeline.waitUntilIdle();
    EXPECT_FALSE(called);
    EXPECT_EQ(count(log.messages("Pipeline"), "Pipeline complete: 0 notes resolved"), 1u);
}

// Covers payloads that give an address in place of the text. The pipeline then fetches the page
// itself and cuts it to the latest sections: of 2.1, 2.0, 1.9 and 1.8 the first three stay, so
// "Speed" is found and "Oldest" is not.
TEST_F(PipelineFixture, NotesKnownByAddressAreFetchedAndCut) {
    server.route("GET", "/addressed", json(R"({"version":"2.1","url":"http://notes.example/n"})"));
    server.route("GET", "/broken", json(R"({"version":"2.1","url":"https://notes.example/missing"})"));
    server.routeForHost("notes.example", "GET", "/n", [](const RecordedRequest&) {
        return CannedResponse::text("## 2.1\n- Sync\n\n## 2.0\n- Look\n\n## 1.9\n- Speed\n\n## 1.8\n- Oldest\n");
    });
    const PipelineWorkItem addressed = item("com.example.addressed", "/addressed");
    const PipelineWorkItem broken = item("com.example.broken", "/broken");

    std::promise<ReleaseNotesPipeline::Results> delivered;
    pipeline.run({addressed, broken}, [&](const ReleaseNotesPipeline::Results& results) { delivered.set_value(results); });
    const auto results = delivered.get_future().get();
    pipeline.waitUntilIdle();

    const ReleaseNotesResult& hydrated = results.at(addressed.appId);
    ASSERT_TRUE(hydrated.notesText);
    EXPECT_NE(hydrated.notesText->find("Speed"), std::string::npos);
    EXPECT_EQ(hydrated.notesText->find("Oldest"), std::string::npos);
    EXPECT_EQ(hydrated.evidence.back(), "remote-notes-network");
    // The reason for missing notes no longer applies once the text has been fetched, so it must
    // not remain beside it.
    EXPECT_EQ(hydrated.failureReason, std::nullopt);
    EXPECT_EQ(hydrated.notesURL, url("http://notes.example/n"));

    // A failed fetch does not remove the item. It keeps the resolver's result with that result's
    // own failure reason, and the HTTP status goes to the log.
    const ReleaseNotesResult& unchanged = results.at(broken.appId);
    EXPECT_EQ(unchanged.notesText, std::nullopt);
    EXPECT_EQ(unchanged.failureReason, "Custom payload missing notes");
    EXPECT_EQ(count(log.messages("Pipeline"),
                    "Remote notes hydration failed for App com.example.broken: Release notes URL returned HTTP 404."),
              1u);
    // The same page within the fetcher's lifetime comes from its cache.
    const auto again = pipeline.hydrate(item("com.example.other", "/addressed"));
    ASSERT_TRUE(again.result);
    // The item belongs to another application but leads to the same notes page, so the fetcher's
    // cache goes by page and not by application.
    EXPECT_EQ(again.result->evidence.back(), "remote-notes-cache");
}

}  // namespace
}  // namespace tandrel
