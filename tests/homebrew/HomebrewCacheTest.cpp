/*
 * Checks a cache that answers version and homepage questions from two sources: the outdated list
 * printed by brew, and a snapshot from an index of installed casks. A scripted brew supplies the
 * first and records its runs, a fake index supplies the second and counts its queries, and a
 * manual clock decides when either is stale. The tests therefore judge caching by how often each
 * source was asked as well as by the answers. Answers are scripted before the look-up that needs
 * them, and the concurrent tests hold a source open until the other callers have joined it.
 */
#include "homebrew/HomebrewCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/FakeTool.h"
#include "support/TempDir.h"
#include "process/ProcessRunner.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;

// Used both to script the answer and to check the arguments brew received, so the two cannot drift
// apart.
const std::vector<std::string> kOutdatedArgs = {"outdated", "--cask", "--greedy", "--json=v2"};

// A cask index whose answer the test sets; can hold every query until released.
class FakeInstalledCasks final : public HomebrewInstalledCaskListing {
public:
    // The test writes this without taking the lock, so it may change only while no query is
    // running.
    HomebrewInstalledCasks answer;
    // Atomic because queries increment it before taking the lock and the test reads it without the
    // lock.
    std::atomic<int> queries{0};

    // Announces its arrival before waiting, so a test can tell that a query is really in progress.
    // The wait releases the lock, which lets hold, release and waitUntilEntered work meanwhile.
    // The argument is ignored, so forced and unforced queries count alike.
    HomebrewInstalledCasks installedCasks(bool) override {
        ++queries;
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        return answer;
    }
    // Has to be called before the query that should block. Clearing entered_ matters because an
    // earlier query left it true, and waitUntilEntered would then return at once.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
        entered_ = false;
    }
    void waitUntilEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool entered_ = false;
};

// The order of the members matters: brew is created inside dir, so dir must be constructed first,
// and being destroyed last it outlives the tool.
struct CacheFixture {
    TempDir dir;
    FakeTool brew{dir.path(), "brew"};
    // Time moves only when a test advances it, so freshness never depends on how long the test
    // takes.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    std::shared_ptr<FakeInstalledCasks> index = std::make_shared<FakeInstalledCasks>();

    // The cache shares the fixture's clock and index, so a test can go on steering them after the
    // cache is made. The explicit brew path makes it use the scripted tool without a search.
    std::unique_ptr<HomebrewCache> make(CPUArchitecture arch = CPUArchitecture::arm64) {
        HomebrewCache::Options options;
        options.processRunner = std::make_shared<ProcessRunner>();
        options.index = index;
        options.clock = clock;
        options.brewPath = brew.pathString();
        options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}};
        options.architectureContext.hostArch = arch;
        return std::make_unique<HomebrewCache>(std::move(options));
    }
    std::size_t brewRuns() const { return brew.invocations().size(); }
};

// Covers a name that needs normalising, a version with a comma, a token listed twice whose second
// homepage is not a URL, and an entry without a version.
constexpr const char* kOutdatedJson = R"({"formulae":[],"casks":[
  {"name":"Foo App.app","token":"Foo App.app","installed_versions":["1.0"],"current_version":"1.2.3,456",
   "homepage":"https://foo.example/"},
  {"token":"bar","current_version":"2.0"},
  {"token":"bar","current_version":"2.1","homepage":"not a url"},
  {"token":"nover","homepage":"https://nover.example/"}]})";

TEST(HomebrewCache, ReadsTheOutdatedListThroughBrew) {
    CacheFixture f;
    f.brew.on(kOutdatedArgs, {.standardOutput = kOutdatedJson});
    auto cache = f.make();

    EXPECT_EQ(cache->latestVersion("foo-app"), "1.2.3");  // cut at the comma, normalised key
    EXPECT_EQ(cache->latestVersion("bar"), "2.1");        // the later entry wins
    EXPECT_EQ(cache->latestVersion("Foo App.app"), std::nullopt);  // keys are normalised, the token is not
    EXPECT_EQ(cache->latestVersion("nover"), std::nullopt);
    EXPECT_EQ(cache->homepage("foo-app")->absoluteString(), "https://foo.example/");
    EXPECT_EQ(cache->homepage("nover")->absoluteString(), "https://nover.example/");
    // The later entry for bar replaces the earlier one, and its unreadable homepage gives none
    // without costing the entry its version.
    EXPECT_EQ(cache->homepage("bar"), std::nullopt);

    const auto runs = f.brew.invocations();
    ASSERT_EQ(runs.size(), 1u);  // the list is young and not empty
    EXPECT_EQ(runs[0].arguments, kOutdatedArgs);
    for (const char* key : {"HOMEBREW_NO_AUTO_UPDATE", "HOMEBREW_NO_INSTALL_CLEANUP", "HOMEBREW_NO_ANALYTICS",
                            "HOMEBREW_NO_ENV_HINTS"}) {
        EXPECT_EQ(runs[0].environment.at(key), "1") << key;
    }
    // The brew folders come ahead of the inherited PATH, including the /opt/homebrew ones because
    // the fixture's default architecture is arm64.
    EXPECT_EQ(runs[0].environment.at("PATH"),
              "/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin:/bin");

    // An hour later the list is read again.
    f.clock->advance(HomebrewCache::kFreshnessSeconds + 1);
    // The answer is not needed; the look-up is made because it is what triggers the second run.
    cache->latestVersion("foo-app");
    EXPECT_EQ(f.brewRuns(), 2u);
}

TEST(HomebrewCache, FindsBrewThroughTheSearchPath) {
    CacheFixture f;
    f.brew.otherwise({.standardOutput = R"({"casks":[{"token":"x","current_version":"3"}]})"});
    // No brew path is given here, so the tool must be found through PATH, where the temporary
    // folder comes first. No index is given either, and the outdated list alone is enough for the
    // answer.
    HomebrewCache::Options options;
    options.processRunner = std::make_shared<ProcessRunner>();
    options.clock = f.clock;
    options.baseEnvironment = EnvironmentMap{{"PATH", f.dir.path().string() + ":/usr/bin:/bin"}};
    HomebrewCache cache(std::move(options));
    EXPECT_EQ(cache.latestVersion("x"), "3");
    EXPECT_EQ(f.brewRuns(), 1u);
}

TEST(HomebrewCache, FailedOrMalformedRunsChangeNothingAndRetryAtOnce) {
    CacheFixture f;
    f.brew.on(kOutdatedArgs, {.standardOutput = R"({"casks":[{"token":"a","current_version":"2.0"}]})"});
    auto cache = f.make();
    ASSERT_EQ(cache->latestVersion("a"), "2.0");
    f.clock->advance(HomebrewCache::kFreshnessSeconds + 1);

    // Each response is wrong in a different way: a failing exit status, text that is not JSON, an
    // array at the top level, an object where the list belongs, and a list with one bad element.
    // The last must be rejected whole; if its good entry were kept, the version would become 9.
    const std::vector<FakeResponse> bad = {
        {.standardOutput = R"({"casks":[]})", .exitCode = 1},
        {.standardOutput = "not json"},
        {.standardOutput = "[1,2]"},
        {.standardOutput = R"({"casks":{}})"},
        {.standardOutput = R"({"casks":[{"token":"a","current_version":"9"}, 5]})"},
    };
    // Starts at one for the good run above. The clock stays still inside the loop, yet each
    // look-up runs brew again, so a failed run must not mark the old list as fresh.
    std::size_t expectedRuns = 1;
    for (const auto& response : bad) {
        // Rewrites the same script (and shares its call log) with the next answer.
        FakeTool replaced(f.dir.path(), "brew");
        replaced.on(kOutdatedArgs, response);
        EXPECT_EQ(cache->latestVersion("a"), "2.0") << response.standardOutput;  // the old list stays
        EXPECT_EQ(f.brewRuns(), ++expectedRuns);
    }
}

TEST(HomebrewCache, ALaunchFailureIsAResult) {
    CacheFixture f;
    HomebrewCache::Options options;
    options.processRunner = std::make_shared<ProcessRunner>();
    options.clock = f.clock;
    // Nothing was written under this name, so the launch itself fails.
    options.brewPath = (f.dir.path() / "missing-brew").string();
    options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
    HomebrewCache cache(std::move(options));
    const ShellResult result = cache.runBrew(cache.brewCommandLine("--version"));
    // The failure arrives as a non-zero exit status instead of an exception, and the look-up after
    // it simply finds no version.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_EQ(cache.latestVersion("x"), std::nullopt);
}

TEST(HomebrewCache, SearchPathNeverHasAnEmptyElement) {
    struct Case {
        CPUArchitecture arch;
        std::string inherited;
        std::string expected;
    };
    // Empty elements are dropped wherever they stand: ":/usr/bin::/bin:" leaves only /usr/bin and
    // /bin. An inherited folder that is already among the brew folders is not repeated, so
    // "/usr/local/bin:/bin" adds just /bin. On x86_64 the /opt/homebrew folders are left out.
    const std::vector<Case> cases = {
        // Without any PATH the folders stand alone: no trailing ":" that would search the current folder.
        {CPUArchitecture::arm64, "", "/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin"},
        {CPUArchitecture::x86_64, "", "/usr/local/sbin:/usr/local/bin"},
        {CPUArchitecture::x86_64, "/usr/bin:/bin", "/usr/local/sbin:/usr/local/bin:/usr/bin:/bin"},
        {CPUArchitecture::x86_64, ":/usr/bin::/bin:", "/usr/local/sbin:/usr/local/bin:/usr/bin:/bin"},
        {CPUArchitecture::x86_64, "/usr/local/bin:/bin", "/usr/local/sbin:/usr/local/bin:/bin"},
        {CPUArchitecture::arm64, "/opt/homebrew/bin:/bin", "/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HomebrewCache::brewSearchPath(c.inherited, c.arch), c.expected) << c.inherited;
    }

    // What the shell really sees, with no PATH at all and after the adapter switched the architecture.
    CacheFixture f;
    f.brew.on(kOutdatedArgs, {.standardOutput = R"({"casks":[]})"});
    HomebrewCache::Options options;
    options.processRunner = std::make_shared<ProcessRunner>();
    options.clock = f.clock;
    options.brewPath = f.brew.pathString();
    options.baseEnvironment = EnvironmentMap{};
    HomebrewCache cache(std::move(options));
    ArchitectureContext intel;
    intel.hostArch = CPUArchitecture::x86_64;
    // The switch comes after construction but before the first look-up, so the run must use the
    // current architecture, not the one the cache was built with.
    cache.setArchitectureContext(intel);
    cache.latestVersion("x");
    ASSERT_EQ(f.brewRuns(), 1u);
    EXPECT_EQ(f.brew.invocations()[0].environment.at("PATH"), "/usr/local/sbin:/usr/local/bin");
}

TEST(HomebrewCache, ConcurrentLookUpsShareOneBrewRun) {
    CacheFixture f;
    // An empty list: concurrent callers share one run, yet the empty list is never fresh, so each
    // later look-up reads it again.
    f.brew.on(kOutdatedArgs, {.standardOutput = R"({"casks":[]})", .holdUntilReleased = true});
    // The cache is made while the tool is set to hold, so the first run stays open until the
    // release below.
    auto cache = f.make();

    std::vector<std::future<std::optional<std::string>>> calls;
    for (int i = 0; i < 20; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return cache->latestVersion("foo"); }));
    // brew is held until every other caller has joined its run.
    ASSERT_TRUE(f.brew.waitUntilSleeping(1));
    // One of the twenty callers starts the run and the other 19 join it. Releasing earlier could
    // let a late caller find an empty list, which is never fresh, and start a run of its own.
    ASSERT_TRUE(test::eventually([&] { return cache->outdatedRefreshJoinerCount() == 19; }));
    f.brew.release();
    for (auto& call : calls) EXPECT_EQ(call.get(), std::nullopt);
    EXPECT_EQ(f.brewRuns(), 1u);

    // These calls come one after another, so none can join another: the first run plus three more
    // makes 4.
    for (int i = 0; i < 3; ++i) cache->latestVersion("foo");
    EXPECT_EQ(f.brewRuns(), 4u);
}

TEST(HomebrewCache, LookUpFallsBackToTheInstalledSnapshot) {
    CacheFixture f;
    f.brew.on(kOutdatedArgs, {.standardOutput = R"({"casks":[{"token":"MixedCase","current_version":"9.0"}]})"});
    f.index->answer.tokens = {"MixedCase", "same", "older"};
    f.index->answer.installedVersions = {{"MixedCase", "1.0"}, {"same", "2.0"}, {"older", "3.0"}};
    f.index->answer.catalogVersions = {{"MixedCase", "1.5"}, {"same", "2.0"}, {"older", "2.9"}};
    f.index->answer.homepages = {{"same", *Url::parse("https://same.example/")}};
    auto cache = f.make();
    // Loads the index's answer into the snapshot that the checks below read.
    cache->refresh(false);

    EXPECT_TRUE(cache->containsToken("MixedCase"));
    EXPECT_TRUE(cache->hasInstalledVersion("older"));
    // The snapshot is keyed by the exact token, unlike the outdated list with its normalised keys.
    EXPECT_FALSE(cache->hasInstalledVersion("mixedcase"));
    EXPECT_EQ(cache->latestVersion("mixedcase"), "9.0");   // the outdated list, by normalised key
    EXPECT_EQ(cache->latestVersion("MixedCase"), "1.5");   // misses the list, answered by the index
    // The catalog version is offered only when it is newer than the installed one: 1.5 over 1.0
    // was, but 2.0 equals 2.0 here, and 2.9 is older than 3.0 below.
    EXPECT_EQ(cache->latestVersion("same"), std::nullopt);
    EXPECT_EQ(cache->latestVersion("older"), std::nullopt);
    EXPECT_EQ(cache->homepage("same")->absoluteString(), "https://same.example/");
}

TEST(HomebrewCache, InstalledSnapshotRefreshRules) {
    CacheFixture f;
    auto cache = f.make();

    // An empty snapshot is never fresh.
    cache->refresh(false);
    cache->refresh(false);
    EXPECT_EQ(f.index->queries, 2);

    // With one token the snapshot is no longer empty, so the first refresh makes the third query
    // and the second reuses its result.
    f.index->answer.tokens = {"a"};
    cache->refresh(false);
    cache->refresh(false);
    EXPECT_EQ(f.index->queries, 3);
    // Forcing skips the freshness check, although the snapshot was taken at this same clock time.
    cache->refresh(true);
    EXPECT_EQ(f.index->queries, 4);
    // Advancing by exactly the limit is enough, so a snapshot is fresh only while its age is below
    // kFreshnessSeconds.
    f.clock->advance(HomebrewCache::kFreshnessSeconds);
    cache->refresh(false);
    EXPECT_EQ(f.index->queries, 5);

    // A forced refresh that finds one running joins it instead of starting a second query.
    f.clock->advance(HomebrewCache::kFreshnessSeconds);
    f.index->hold();
    auto unforced = std::async(std::launch::async, [&] { cache->refresh(false); });
    // The forced refresh must start after the first query has reached the index, or it might
    // become the one that runs.
    f.index->waitUntilEntered();
    auto forced = std::async(std::launch::async, [&] { cache->refresh(true); });
    ASSERT_TRUE(test::eventually([&] { return cache->installedRefreshJoinerCount() == 1; }));
    // A zero wait only polls: the forced call must still be blocked, since joining means waiting
    // for the running query's result.
    EXPECT_EQ(forced.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Must come before the two get calls, which would otherwise wait forever on the held query.
    f.index->release();
    unforced.get();
    forced.get();
    // One more than before, although two refreshes were asked for and one of them was forced.
    EXPECT_EQ(f.index->queries, 6);
}

TEST(HomebrewCache, NormalisesTokens) {
    EXPECT_EQ(normalizedHomebrewCacheToken("Foo App.app"), "foo-app");
    // The suffix is matched without regard to case and removed even in the middle: "Foo.APP Bar"
    // loses ".APP", and the remaining "Foo Bar" becomes foo-bar.
    EXPECT_EQ(normalizedHomebrewCacheToken("Foo.APP Bar"), "foo-bar");
    EXPECT_EQ(normalizedHomebrewCacheToken("plain"), "plain");
}

}  // namespace
}  // namespace tandrel
