/*
 * Exercises the release notes pre-warm end to end: which update rows go to the pipeline, how the
 * AI finder's requests are paced, and what a newer run or a cancel does to work under way. The
 * fixture joins a real coordinator, pipeline, resolver and AI client to a local HTTP server. Time
 * moves when a test advances a manual clock, and main-thread work runs when a test pumps the
 * executor. AI answers are held in a gate, so tests decide which request ends and when. They wait
 * for a sleeper to appear before they advance the clock, because time moved earlier would not
 * count towards that wait.
 */
#include "engine/UpdatePrewarmCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "base/Json.h"
#include "base/MainExecutor.h"
#include "engine/ReleaseNotesContext.h"
#include "platform/UserDefaults.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesPipeline.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "releasenotes/TandrelAI.h"
#include "settings/PreferencesStore.h"
#include "support/Eventually.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

// Taken from the client itself, so the gated route, the endless route of a later test and the
// request count there all match the path the client posts to.
const std::string kAIPath(TandrelAI::endpointPath);

CannedResponse json(std::string body) { return CannedResponse::text(std::move(body)).withContentType("application/json"); }

// Compares whole lines, not parts of them: "Pipeline complete: 1 notes resolved" does not match a
// line with another number.
std::size_t count(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A row of application `n` with an update to 2.1 from a custom rule whose notes are at /notes-<n>.
AppWithUpdate row(const std::string& n, std::optional<std::string> notes = std::nullopt) {
    AppWithUpdate out;
    out.installation = test::makeInstallation("2.0", std::nullopt, "com.example." + n, "/Applications/" + n + ".app");
    out.installation.name = "App " + n;
    AppUpdateInfo info = test::makeCandidate("2.1", std::nullopt, "com.example.rules",
                                             {{"customUpdateURL", "https://app.example/notes-" + n}});
    // Ties the update to the installation built above, whose id makeCandidate was not given.
    info.appInstallationId = out.installation.id;
    // Left empty by default, which gives a row that both the pipeline selection and the AI finder
    // regard as in need of notes.
    info.releaseNotes = std::move(notes);
    out.updateInfo = std::move(info);
    return out;
}

// With `matched` false the text belongs to some other version, and the selection test expects such
// a row to be looked up again.
ReleaseNotesResult resolved(std::string text, bool matched = true) {
    ReleaseNotesResult result;
    result.notesText = std::move(text);
    result.versionMatched = matched;
    return result;
}

// The AI service's answers wait here until the test lets them through, one application at a time.
struct AIGate {
    // Handlers block on server threads while the test thread goes on, so they change the fields
    // below under this lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;  // application names, in order of arrival
    std::set<std::string> released;
    // Stays true once set, so requests that arrive later pass straight through as well.
    bool releaseAll = false;
    std::size_t inFlight = 0;
    // High-water mark of inFlight; the pacing test reads it to prove that no more than two
    // requests overlapped.
    std::size_t mostInFlight = 0;

    // Runs as the AI route's handler and keeps the answer back until the application is released.
    // The arrival is recorded before the wait, so startedCount() includes requests that have
    // reached the service but are still unanswered.
    CannedResponse pass(const RecordedRequest& request) {
        const std::string name = nlohmann::json::parse(request.body).at("app_name");
        std::unique_lock lock(mutex);
        started.push_back(name);
        mostInFlight = std::max(mostInFlight, ++inFlight);
        // Waiting gives up the mutex, so further requests can enter and be counted meanwhile. A
        // name released before its request arrives is kept in `released` and lets that request
        // through at once.
        changed.wait(lock, [&] { return releaseAll || released.contains(name); });
        --inFlight;
        // For "App 0" the summary is "Found notes for App 0", which the pacing test later reads
        // back from the client's cache as notesText.
        return json(R"({"summary":"Found notes for )" + name + R"("})");
    }
    // Takes the application name as the request carries it, "App 1", not the bare "1" given to
    // row().
    void release(const std::string& name) {
        std::lock_guard lock(mutex);
        released.insert(name);
        changed.notify_all();
    }
    void openForGood() {
        std::lock_guard lock(mutex);
        releaseAll = true;
        changed.notify_all();
    }
    std::size_t startedCount() {
        std::lock_guard lock(mutex);
        return started.size();
    }
};

// Members are built from top to bottom and destroyed in reverse. The option helpers use `server`,
// `dir` and `clock`, so these must stay above the members configured with them.
struct PrewarmFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{.hostNames = {"ai.tandrel.test", "app.example"}}};
    test::TempDir dir;
    test::LogRecorder log;
    // Callbacks handed to the main thread wait here until a test calls runPending or runUntil,
    // which lets a test look at the state before they run.
    ManualMainExecutor main;
    ManualClock clock;       // the pre-warm's waits
    // Kept apart from `clock` so that a pending settings write is not counted among the sleepers
    // the tests wait for.
    ManualClock storeClock;  // the settings store's debounced writes
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    PreferencesStore store{defaults, main, storeClock, storeOptions()};
    TandrelAI ai{aiOptions()};
    ReleaseNotesCache cache;
    ReleaseNotesResolver resolver{cache, nullptr, resolverServices()};
    RemoteReleaseNotesFetcher fetcher{HttpClient(server.clientConfig())};
    ReleaseNotesPipeline pipeline{resolver, fetcher};
    AIGate gate;
    // Comes after the members it is built from. It is a shared pointer, so a test can drop it
    // early with reset(), which waits for a finder loop to end.
    std::shared_ptr<UpdatePrewarmCoordinator> coordinator =
        UpdatePrewarmCoordinator::create({store, main, clock, pipeline, ai});

    PrewarmFixture() {
        server.route("POST", kAIPath, [this](const RecordedRequest& request) { return gate.pass(request); });
        // These answers name version 2.1, the same version that row() offers.
        for (const std::string n : {"a", "b", "c", "d"}) {
            server.route("GET", "/notes-" + n, json(R"({"version":"2.1","notes":"Resolved notes of )" + n + R"(."})"));
        }
    }
    // The gate is destroyed before the server, so no handler may still be blocked in pass() by
    // then. Opening it first lets held requests return, and the coordinator then goes while
    // everything it was given still exists.
    ~PrewarmFixture() override {
        gate.openForGood();
        coordinator.reset();
    }

    // Runs while the members are still being initialised, as the two helpers below do, so it may
    // read only members declared above the one it configures.
    PreferencesStore::Options storeOptions() {
        PreferencesStore::Options o;
        o.homeFolder = dir / "home";
        return o;
    }
    TandrelAI::Options aiOptions() {
        TandrelAI::Options o;
        o.endpointHost = "ai.tandrel.test";
        o.cacheFolder = dir / "Tandrel";
        o.http = HttpClient(server.clientConfig());
        // The client shares the pre-warm's clock, so advancing that clock moves time for both.
        o.clock = &clock;
        return o;
    }
    ReleaseNotesResolver::Services resolverServices() {
        ReleaseNotesResolver::Services out;
        out.http = HttpClient(server.clientConfig());
        return out;
    }
    // Drops whatever else the coordinator logs under its category, so a test can compare the
    // complete list of finder starts.
    std::vector<std::string> prewarmLines() {
        std::vector<std::string> out;
        for (const std::string& line : log.messages(UpdatePrewarmCoordinator::logCategory)) {
            if (line.starts_with("AI finder pre-warm: ")) out.push_back(line);
        }
        return out;
    }
};

// ---- which rows get work ----

TEST(UpdatePrewarmSelection, OnlyRowsWithoutUsableNotesGoToThePipeline) {
    const std::string frame = "Skip to content. Home | Sign in | Privacy Policy. We use cookies.";
    // Makes sure the text really counts as a page frame; otherwise the "frame" row below would
    // prove nothing.
    ASSERT_TRUE(looksLikePageBoilerplate(frame));

    // Three rows drop out: "notes" and "stored" have usable text, and "noInfo" has no update at
    // all. The other five are expected in row order, so items[0] is "blank" and items[4] is
    // "noVersion".
    std::vector<AppWithUpdate> rows = {row("notes", "Fixed the sync."), row("blank", "  \n "), row("frame"),
                                       row("stored"), row("otherVersion"), row("link"), row("noInfo"), row("noVersion")};
    rows[2].updateInfo->releaseNotesResult = resolved(frame);
    rows[3].updateInfo->releaseNotesResult = resolved("Adds tabs.");
    rows[4].updateInfo->releaseNotesResult = resolved("Adds tabs.", false);
    // A link is not notes text, so the pipeline still gets this row. The AI finder, by contrast,
    // leaves a row with a link alone.
    rows[5].updateInfo->releaseNotesURL = Url::parse("https://app.example/notes.html");
    rows[6].updateInfo.reset();
    rows[7].updateInfo->latestVersion = " \n";

    const auto items = UpdatePrewarmCoordinator::releaseNotesWorkItems(rows);
    std::vector<std::string> names;
    for (const PipelineWorkItem& item : items) names.push_back(item.appName);
    EXPECT_EQ(names, (std::vector<std::string>{"App blank", "App frame", "App otherVersion", "App link", "App noVersion"}));

    const PipelineWorkItem& blank = items[0];
    EXPECT_EQ(blank.key, (PipelineKey{"com.example.blank", "2.1"}));
    EXPECT_EQ(blank.appId, rows[1].installation.id);
    EXPECT_EQ(blank.installedVersion, "2.0");
    // The whitespace-only notes of this row are dropped instead of being passed on as existing
    // notes.
    EXPECT_FALSE(blank.existingNotes);
    EXPECT_EQ(blank.context, makeAppUpdateContext(rows[1].installation, *rows[1].updateInfo));
    // An update without a version of its own is asked about the installed version.
    EXPECT_EQ(items[4].key.version, "2.0");
    EXPECT_EQ(items[4].context.targetVersion, "2.0");
}

// Starts with a payload that mixes usable and unusable entries, then strips the provider and the
// payload to see what the context still holds.
TEST(UpdatePrewarmSelection, ReleaseNotesContextReadsThePayload) {
    AppWithUpdate app = row("a");
    AppUpdateInfo& info = *app.updateInfo;
    info.homepageURL = Url::parse("https://app.example/");
    // "+123" is read as 123. Since customUpdateURL holds no usable URL, updateURL takes its place,
    // while feedURL yields no Sparkle feed for this custom source.
    info.actionPayload = {{"appStoreID", "+123"},
                          {"customUpdateURL", "not a url"},
                          {"updateURL", "https://app.example/update.json"},
                          {"feedURL", "https://app.example/feed.xml"},
                          {"token", "app-cask"}};
    AppUpdateContext context = makeAppUpdateContext(app.installation, info);
    EXPECT_EQ(context.updateSourceType, AppSourceType::custom);
    EXPECT_EQ(context.targetVersion, "2.1");
    EXPECT_EQ(context.installedVersion, "2.0");
    EXPECT_EQ(context.sourceMetadata.appStoreID, 123);
    EXPECT_EQ(context.sourceMetadata.customUpdateURL, Url::parse("https://app.example/update.json"));
    EXPECT_EQ(context.sourceMetadata.homebrewToken, "app-cask");
    EXPECT_EQ(context.sourceMetadata.homepageURL, info.homepageURL);
    EXPECT_FALSE(context.sourceMetadata.sparkleFeedURL);

    // A sign is accepted, but the text must be a number to its very end: "12a" gives no ID rather
    // than 12, and empty text gives none rather than 0.
    for (const auto& [id, expected] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"-5", -5}, {"12a", std::nullopt}, {"", std::nullopt}}) {
        info.actionPayload = {{"appStoreID", id}};
        EXPECT_EQ(makeAppUpdateContext(app.installation, info).sourceMetadata.appStoreID, expected) << id;
    }
    // Without a provider identifier the source type is unknown, and with an empty payload the
    // homepage set earlier is the only metadata left.
    info.providerIdentifier.reset();
    info.actionPayload.clear();
    context = makeAppUpdateContext(app.installation, info);
    EXPECT_EQ(context.updateSourceType, AppSourceType::unknown);
    ReleaseNotesSourceMetadata onlyHomepage;
    onlyHomepage.homepageURL = info.homepageURL;
    EXPECT_EQ(context.sourceMetadata, onlyHomepage);
}

// Letter case does not matter to the match: the phrases appear here in upper, lower and mixed
// case.
TEST(UpdatePrewarmSelection, PageFramesNeedThreePhrasesInAShortText) {
    const std::string three = "SKIP TO CONTENT, privacy policy, Cookie";
    // Pads the text to exactly 1999 characters, the longest that still counts as a page frame; the
    // next line makes it 2000, which is already too long.
    EXPECT_TRUE(looksLikePageBoilerplate(three + std::string(1999 - three.size(), '.')));
    EXPECT_FALSE(looksLikePageBoilerplate(three + std::string(2000 - three.size(), '.')));
    // Repeats do not add up: three times "cookie" and one "privacy policy" are two different
    // phrases, one short of the limit.
    EXPECT_FALSE(looksLikePageBoilerplate("cookie cookie cookie privacy policy"));
}

TEST_F(PrewarmFixture, FinderCandidatesAreRowsWithMissingOrGenericNotes) {
    // The generic phrase is recognised through its HTML paragraph tags, so markup around it does
    // not make the notes specific.
    std::vector<AppWithUpdate> rows = {row("generic", "<p>Bug fixes and improvements</p>"), row("specific", "Adds tabs."),
                                       row("nothing"), row("linkOnly"), row("resolvedGeneric"), row("noInfo")};
    rows[3].updateInfo->releaseNotesURL = Url::parse("https://app.example/notes.html");
    // Resolved notes are judged as inline notes are: a result with a matching version still needs
    // the finder when its text says nothing specific.
    rows[4].updateInfo->releaseNotesResult = resolved("Improvements");
    rows[5].updateInfo.reset();
    std::vector<bool> needs;
    for (const AppWithUpdate& one : rows) needs.push_back(coordinator->needsAIFinder(one));
    EXPECT_EQ(needs, (std::vector<bool>{true, false, true, false, true, false}));

    AppWithUpdate blankVersion = row("v");
    // A blank latest version makes the candidate fall back to the installed 2.0, and without a
    // homepage in the update the resolved website is used.
    blankVersion.updateInfo->latestVersion = "  ";
    blankVersion.resolvedWebsite = ResolvedWebsite{*Url::parse("https://v.example/"),
                                                   ResolvedWebsite::SourceType::officialMetadata, 0.9};
    EXPECT_EQ(UpdatePrewarmCoordinator::finderCandidate(blankVersion),
              (FinderCandidate{"App v", "com.example.v", "2.0", "https://v.example/"}));
    // The update's own homepage wins over the resolved website.
    blankVersion.updateInfo->homepageURL = Url::parse("https://home.example");
    EXPECT_EQ(UpdatePrewarmCoordinator::finderCandidate(blankVersion).homepageURL, "https://home.example");
}

// ---- the AI finder pre-warm ----

TEST_F(PrewarmFixture, FinderRequestsRunTwoAtATimeThreeSecondsApart) {
    // With this setting off, prewarm() starts no finder run at all.
    store.setAutoSummarizeReleaseNotes(true);
    std::vector<AppWithUpdate> rows;
    for (const std::string n : {"0", "1", "2", "3", "4"}) rows.push_back(row(n));
    // This sixth row already has specific notes, which is why the log speaks of 5 candidates.
    rows.push_back(row("specific", "Adds tabs."));
    coordinator->prewarm(rows);
    EXPECT_EQ(prewarmLines(), (std::vector<std::string>{"AI finder pre-warm: 5 candidate(s)"}));

    // The first request goes out at time 0 without a pause; the sleeper awaited next is the gap
    // before the second one.
    ASSERT_TRUE(test::eventually([&] { return gate.startedCount() == 1; }));
    ASSERT_TRUE(clock.waitForSleepers(1));
    // 2.9 s falls just short of the 3 s gap, and the 0.1 s that follows completes it.
    clock.advance(2.9);
    EXPECT_EQ(gate.startedCount(), 1u);
    clock.advance(0.1);
    ASSERT_TRUE(test::eventually([&] { return gate.startedCount() == 2; }));

    // Two are in flight: the third starts only after one has ended, and 3 s after that.
    for (const char* finished : {"App 1", "App 0", "App 2"}) {
        // App 1 is let go before the older App 0, so the free slot need not come from the request
        // that started first.
        const std::size_t before = gate.startedCount();
        // No sleeper means that the loop is waiting for a free slot, not for the clock. The pause
        // begins once a request has ended, so time spent waiting for the slot does not shorten it.
        EXPECT_EQ(clock.sleeperCount(), 0u);
        gate.release(finished);
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_EQ(gate.startedCount(), before);
        clock.advance(3);
        ASSERT_TRUE(test::eventually([&] { return gate.startedCount() == before + 1; }));
    }
    // All five requests have started by now, but the run counts as running until the last answers
    // are in.
    EXPECT_TRUE(coordinator->isAIFinderPreWarmRunning());
    gate.openForGood();
    ASSERT_TRUE(test::eventually([&] { return !coordinator->isAIFinderPreWarmRunning(); }));

    EXPECT_EQ(gate.mostInFlight, 2u);
    EXPECT_EQ(gate.started, (std::vector<std::string>{"App 0", "App 1", "App 2", "App 3", "App 4"}));
    // One gap before the second request and three in the loop above give 3 + 3 × 3 = 12 s. The run
    // ended without a further pause after the fifth request.
    EXPECT_EQ(clock.now(), 12);
    for (const std::string n : {"0", "1", "2", "3", "4"}) {
        EXPECT_EQ(ai.cachedFinderResult("com.example." + n, "2.1")->notesText, "Found notes for App " + n);
    }
}

// The cancel must happen even when the newer call has nothing to start, so the setting is switched
// off between the two calls.
TEST_F(PrewarmFixture, ANewPrewarmCancelsTheRunningOneAndStartsNothingWithTheSettingOff) {
    store.setAutoSummarizeReleaseNotes(true);
    coordinator->prewarm({row("0"), row("1"), row("2")});
    ASSERT_TRUE(test::eventually([&] { return gate.startedCount() == 1; }));
    ASSERT_TRUE(clock.waitForSleepers(1));  // the pause before the second request

    store.setAutoSummarizeReleaseNotes(false);
    coordinator->prewarm({row("0"), row("1"), row("2")});
    EXPECT_FALSE(coordinator->isAIFinderPreWarmRunning());
    // The cut-short pause still adds its request, but as a request of the cancelled pre-warm it
    // never reaches the service; the one in flight is given up; nothing after them starts.
    coordinator.reset();  // joins the cancelled loop
    // Opened only after the loop has been joined, so no answer from the service can have helped
    // the cancelled run to end.
    gate.openForGood();
    EXPECT_EQ(gate.started, (std::vector<std::string>{"App 0"}));
    // The clock never moved, so it was the cancel and not the passing of time that ended the
    // pause.
    EXPECT_EQ(clock.now(), 0);
    // The one line comes from the first call; the second call logged no start.
    EXPECT_EQ(prewarmLines().size(), 1u);
    coordinator = UpdatePrewarmCoordinator::create({store, main, clock, pipeline, ai});

    // With the setting on but no candidate, nothing is logged.
    store.setAutoSummarizeReleaseNotes(true);
    coordinator->prewarm({row("specific", "Adds tabs.")});
    EXPECT_EQ(prewarmLines().size(), 1u);
}

// Calling start() without rows must still end a finder run. The endless route replaces the gated
// one, so the request cannot finish by itself.
TEST_F(PrewarmFixture, ANewCheckRunEndsTheFinderRequestInFlight) {
    // The AI service answers a request that never ends; only the client can end it.
    server.route("POST", kAIPath, CannedResponse::endless("{", "application/json"));
    store.setAutoSummarizeReleaseNotes(true);
    coordinator->prewarm({row("0"), row("1")});
    // Once the service has begun its answer: a client gone before the first byte leaves no
    // never-ending answer behind to be counted as given up.
    ASSERT_TRUE(server.waitUntilStalled(1));

    // The merge of a newer check run: the request in flight is given up at once, and the one whose
    // pause it cut short never reaches the service.
    coordinator->start({}, [](const std::map<Uuid, ReleaseNotesResult>&) {}, [] { return std::vector<AppWithUpdate>{}; });
    ASSERT_TRUE(server.waitUntilAbandoned(1));
    coordinator.reset();  // joins the ended loop
    const auto requests = server.requests();
    // Two rows were candidates, yet the server saw one AI request: the second row's request never
    // arrived.
    EXPECT_EQ(std::ranges::count_if(requests, [](const RecordedRequest& r) { return r.path == kAIPath; }), 1);
    // An answer cut off midway must not leave a result in the cache.
    EXPECT_FALSE(ai.cachedFinderResult("com.example.0", "2.1"));
    EXPECT_EQ(clock.now(), 0);
}

// ---- the hand-off after a check run ----

TEST_F(PrewarmFixture, ResolvedNotesAreAppliedAndTheFinderLooksAMinuteLater) {
    store.setAutoSummarizeReleaseNotes(true);
    std::vector<AppWithUpdate> rows = {row("a", "Fixed the sync."), row("b", " "), row("c")};
    // Although this stored result matches the version, its text is a page frame, so c goes to the
    // pipeline together with b. Row a has notes and stays out.
    rows[2].updateInfo->releaseNotesResult = resolved("Skip to content | Sign in | Privacy Policy | Cookie settings");

    std::vector<std::map<Uuid, ReleaseNotesResult>> applied;
    // A separate copy that the test edits later: the coordinator asks for the rows again when its
    // wait is over, and those decide who is a candidate.
    std::vector<AppWithUpdate> current = rows;
    coordinator->start(
        rows, [&](const std::map<Uuid, ReleaseNotesResult>& notes) { applied.push_back(notes); },
        [&] { return current; });
    // The callback arrives through the main executor, so the test has to pump it while the
    // pipeline works on other threads.
    ASSERT_TRUE(main.runUntil([&] { return !applied.empty(); }, std::chrono::seconds(30)));
    ASSERT_EQ(applied[0].size(), 2u);
    EXPECT_EQ(applied[0].at(rows[1].id()).notesText, "Resolved notes of b.");
    EXPECT_EQ(applied[0].at(rows[2].id()).notesText, "Resolved notes of c.");
    EXPECT_FALSE(applied[0].contains(rows[0].id()));

    // By the time the minute is over, b's notes say nothing and c's are specific.
    current[1].updateInfo->releaseNotes = "Bug fixes and improvements.";
    current[2].updateInfo->releaseNotesResult = resolved("Adds tabs.");
    ASSERT_TRUE(clock.waitForSleepers(1));
    // 59.5 s leaves the one-minute wait half a second short; the later 0.5 s brings it to exactly
    // 60.
    clock.advance(59.5);
    main.runPending();
    EXPECT_TRUE(prewarmLines().empty());
    clock.advance(0.5);
    ASSERT_TRUE(main.runUntil([&] { return !prewarmLines().empty(); }));
    EXPECT_EQ(prewarmLines(), (std::vector<std::string>{"AI finder pre-warm: 1 candidate(s)"}));
    ASSERT_TRUE(test::eventually([&] { return gate.startedCount() == 1; }));
    EXPECT_EQ(gate.started[0], "App b");
    EXPECT_EQ(applied.size(), 1u);
}

// Lets the first run use up half of its minute before the second one starts, so a wait that
// survived the replacement would end visibly early.
TEST_F(PrewarmFixture, ASecondCheckRunWithinTheMinuteReplacesTheFirstRunsPrewarm) {
    store.setAutoSummarizeReleaseNotes(true);
    std::vector<std::map<Uuid, ReleaseNotesResult>> firstApplied;
    std::vector<std::map<Uuid, ReleaseNotesResult>> secondApplied;
    coordinator->start(
        {row("a")}, [&](const auto& notes) { firstApplied.push_back(notes); }, [&] { return std::vector{row("a")}; });
    ASSERT_TRUE(main.runUntil([&] { return !firstApplied.empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(30);

    coordinator->start(
        {row("b")}, [&](const auto& notes) { secondApplied.push_back(notes); }, [&] { return std::vector{row("b")}; });
    // The first run's wait ends without a pre-warm; the second run is not touched by that cancel.
    ASSERT_TRUE(test::eventually([&] { return count(log.messages("Pipeline"), "Pipeline complete: 1 notes resolved") >= 1; }));
    ASSERT_TRUE(main.runUntil([&] { return !secondApplied.empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The wait for b began at 30 s, so the clock now reads 89: past the 60 at which a's wait would
    // have ended, and one second short of b's 90.
    clock.advance(59);
    main.runPending();
    EXPECT_TRUE(prewarmLines().empty());
    clock.advance(1);
    ASSERT_TRUE(main.runUntil([&] { return !prewarmLines().empty(); }));
    ASSERT_TRUE(test::eventually([&] { return gate.startedCount() == 1; }));
    EXPECT_EQ(gate.started, (std::vector<std::string>{"App b"}));
    EXPECT_EQ(firstApplied.size(), 1u);
    EXPECT_EQ(secondApplied.size(), 1u);
    EXPECT_EQ(prewarmLines().size(), 1u);
}

// Cancels while the one-minute wait is pending, after the resolved notes have already been
// applied.
TEST_F(PrewarmFixture, CancelAllEndsThePendingPrewarmAndNoRowsStartsNothing) {
    store.setAutoSummarizeReleaseNotes(true);
    bool applied = false;
    coordinator->start({row("a")}, [&](const auto&) { applied = true; }, [&] { return std::vector{row("a")}; });
    ASSERT_TRUE(main.runUntil([&] { return applied; }, std::chrono::seconds(30)));
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_TRUE(coordinator->hasReleaseNotesPreWarmTask());

    coordinator->cancelAll();
    EXPECT_FALSE(coordinator->hasReleaseNotesPreWarmTask());
    // The cancelled wait leaves the clock by itself, without any advance.
    ASSERT_TRUE(test::eventually([&] { return clock.sleeperCount() == 0; }));
    // Twice the length of the wait, so a pre-warm that had outlived the cancel would show in the
    // log.
    clock.advance(120);
    main.runPending();
    EXPECT_TRUE(prewarmLines().empty());

    // Rows that all have notes start no run.
    coordinator->start({row("a", "Fixed.")}, [&](const auto&) { FAIL(); }, [] { return std::vector<AppWithUpdate>{}; });
    EXPECT_FALSE(coordinator->hasReleaseNotesPreWarmTask());
}

}  // namespace
}  // namespace tandrel
