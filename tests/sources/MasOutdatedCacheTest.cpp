/*
 * Drives MasOutdatedCache against a fake mas executable and a clock moved by hand, and judges it
 * by the answers it gives and by how often the tool was started. A lookup may be answered from the
 * stored list, which is read with a plain "outdated" run, or from a "--bundle" run for one bundle
 * identifier whose answer is then kept. The tests fix when each kind of run may happen: the list
 * again once sixty seconds have passed or after invalidate, a single query only while memory has
 * no answer. Two tests use real threads, to cover callers that share a refresh and a refresh that
 * is stopped midway.
 */
#include "sources/MasOutdatedCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/Eventually.h"
#include "support/FakeTool.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;

const EnvironmentMap kToolEnvironment{{"PATH", "/usr/bin:/bin"}};

// Compares the whole argument list, so counting {"outdated"} leaves out the "outdated --bundle x"
// runs, and an identifier split into two arguments would not match.
std::size_t countRuns(const FakeTool& tool, const std::vector<std::string>& arguments) {
    std::size_t count = 0;
    for (const auto& invocation : tool.invocations())
        if (invocation.arguments == arguments) ++count;
    return count;
}

// The order of the members matters: mas is created inside dir, and cache takes the path of mas and
// the clock. Members are destroyed in reverse, so the cache goes before the things it was built
// from.
struct Fixture {
    TempDir dir;
    FakeTool mas{dir.path(), "mas"};
    ManualClock clock{1000};
    MasOutdatedCache cache{MasToolConfiguration::atPath(mas.path(), kToolEnvironment), std::make_shared<ProcessRunner>(),
                           clock};
};

TEST(MasOutdatedCacheTest, ParsesOutdatedLines) {
    struct Case {
        std::string line;
        std::optional<OutdatedInfo> expected;
    };
    // The version pair comes from the last parentheses, so "Foo (Beta) (1.0 -> 1.1)" gives 1.0 and
    // 1.1. Spaces around the arrow are optional, but neither side may be empty. The identifier
    // must be plain digits that fit 64 unsigned bits: 18446744073709551615 is the largest
    // accepted, and one more is refused rather than wrapped.
    const std::vector<Case> cases = {
        {"1001 Sample App (2.0 -> 2.1)", OutdatedInfo{1001, "2.0", "2.1"}},
        {"  123 Foo (Beta) (1.0 -> 1.1)\n", OutdatedInfo{123, "1.0", "1.1"}},
        {"18446744073709551615 Max (1->2)", OutdatedInfo{18446744073709551615ull, "1", "2"}},
        {"123 Foo (1.0)", std::nullopt},
        {"abc Foo (1.0 -> 1.1)", std::nullopt},
        {"+12 Foo (1.0 -> 1.1)", std::nullopt},
        {"-12 Foo (1.0 -> 1.1)", std::nullopt},
        {"18446744073709551616 Foo (1.0 -> 1.1)", std::nullopt},
        {"12a Foo (1.0 -> 1.1)", std::nullopt},
        {"123 Foo ) 1.0 -> 1.1 (", std::nullopt},
        {"123 Foo ( -> 1.1)", std::nullopt},
        {"123 Foo (1.0 -> )", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MasOutdatedCache::parseOutdatedLine(c.line), c.expected) << c.line;
}

TEST(MasOutdatedCacheTest, ConcurrentLookupsShareOneRefresh) {
    Fixture f;
    f.mas.on({"outdated"}, FakeResponse{.standardOutput = "123 Foo (Beta) (1.0 -> 1.1)\nnot a line\n",
                                        .holdUntilReleased = true});
    std::optional<OutdatedInfo> first, second;
    std::jthread a([&] { first = f.cache.lookup(123, "com.example.foo"); });
    // mas is held until the second caller has joined the first one's refresh.
    ASSERT_TRUE(f.mas.waitUntilSleeping(1));
    std::jthread b([&] { second = f.cache.lookup(123, "com.example.foo"); });
    // Without this wait the second lookup could arrive after the refresh had ended and be answered
    // from memory. The run count would still be 1, and the test would pass without any sharing.
    ASSERT_TRUE(test::eventually([&] { return f.cache.refreshJoinerCount() == 1; }));
    f.mas.release();
    // Both joins must come before the checks, because the threads write first and second without a
    // lock.
    a.join();
    b.join();
    const OutdatedInfo expected{123, "1.0", "1.1"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(countRuns(f.mas, {"outdated"}), 1u);
    // The total over all arguments shows that neither caller went on to a "--bundle" query.
    EXPECT_EQ(f.mas.invocations().size(), 1u);
}

TEST(MasOutdatedCacheTest, ListByIdentifierThenSingleBundleAnswersKeptAcrossRefreshes) {
    Fixture f;
    f.mas.on({"outdated"}, FakeResponse{.standardOutput = "1001 Sample App (2.0 -> 2.1)\n"});
    f.mas.on({"outdated", "--bundle", "com.Example.Other"},
             FakeResponse{.standardOutput = "junk\n2002 Other (3.0 -> 3.5)\n"});
    // Answers with no output for bundle identifiers that have no exact rule. The lower-case
    // "com.example.other" falls here too, so a lookup with that spelling that still yields 2002
    // must have been answered from memory.
    f.mas.onPrefix({"outdated", "--bundle"}, FakeResponse{});

    EXPECT_EQ(f.cache.lookup(1001, "com.example.sample"), (OutdatedInfo{1001, "2.0", "2.1"}));
    // Stored under the lower-cased bundle identifier: found without an identifier, in any case.
    EXPECT_EQ(f.cache.lookup(std::nullopt, "COM.EXAMPLE.SAMPLE"), (OutdatedInfo{1001, "2.0", "2.1"}));

    // Not in the list: asked for alone with the identifier unchanged, then answered from memory.
    EXPECT_EQ(f.cache.lookup(std::nullopt, "com.Example.Other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    EXPECT_EQ(f.cache.lookup(2002, "com.example.other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    EXPECT_EQ(countRuns(f.mas, {"outdated", "--bundle", "com.Example.Other"}), 1u);

    // Unknown to mas: nothing stored, so it is asked again.
    EXPECT_EQ(f.cache.lookup(std::nullopt, "com.example.none"), std::nullopt);
    EXPECT_EQ(f.cache.lookup(std::nullopt, "com.example.none"), std::nullopt);
    EXPECT_EQ(countRuns(f.mas, {"outdated", "--bundle", "com.example.none"}), 2u);
    EXPECT_EQ(countRuns(f.mas, {"outdated"}), 1u);

    // A minute later the list is read again; the single answer survives under its bundle key.
    f.clock.advance(60);
    // Identifier 9999 appears in no answer, so the bundle key is the only way to this entry.
    EXPECT_EQ(f.cache.lookup(9999, "com.example.other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    EXPECT_EQ(countRuns(f.mas, {"outdated"}), 2u);

    // The clock stands still from here on, so the third list run and the second single run are due
    // to invalidate alone, which drops both kinds of answer.
    f.cache.invalidate();
    EXPECT_EQ(f.cache.lookup(1001, "com.example.sample"), (OutdatedInfo{1001, "2.0", "2.1"}));
    EXPECT_EQ(countRuns(f.mas, {"outdated"}), 3u);
    EXPECT_EQ(f.cache.lookup(std::nullopt, "com.Example.Other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    EXPECT_EQ(countRuns(f.mas, {"outdated", "--bundle", "com.Example.Other"}), 2u);
}

TEST(MasOutdatedCacheTest, FailedListRunEmptiesEverythingAndWaitsTheMinute) {
    Fixture f;
    // The line itself is well formed, so the exit code is the only reason for its being ignored.
    f.mas.on({"outdated"}, FakeResponse{.standardOutput = "1001 Sample App (2.0 -> 2.1)\n", .exitCode = 1});
    f.mas.on({"outdated", "--bundle", "com.example.other"}, FakeResponse{.standardOutput = "2002 Other (3.0 -> 3.5)\n"});
    f.mas.onPrefix({"outdated", "--bundle"}, FakeResponse{});

    // The list is not read from a failed run; the single answer is stored.
    EXPECT_EQ(f.cache.lookup(1001, "com.example.sample"), std::nullopt);
    EXPECT_EQ(f.cache.lookup(std::nullopt, "com.example.other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    // At 59 seconds the failed run still counts as the latest refresh, so it is not retried; the
    // step to 60 below starts the next one.
    f.clock.advance(59);
    EXPECT_EQ(f.cache.lookup(2002, "com.example.other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    EXPECT_EQ(countRuns(f.mas, {"outdated"}), 1u);
    EXPECT_EQ(countRuns(f.mas, {"outdated", "--bundle", "com.example.other"}), 1u);

    // The next failed refresh empties the single answers too.
    f.clock.advance(1);
    // The answer looks the same as before because mas is asked again; only the single-run count,
    // going from 1 to 2, shows that the stored entry was dropped.
    EXPECT_EQ(f.cache.lookup(2002, "com.example.other"), (OutdatedInfo{2002, "3.0", "3.5"}));
    EXPECT_EQ(countRuns(f.mas, {"outdated"}), 2u);
    EXPECT_EQ(countRuns(f.mas, {"outdated", "--bundle", "com.example.other"}), 2u);
}

TEST(MasOutdatedCacheTest, WithoutMasEveryLookupAnswersNothing) {
    TempDir dir;
    ManualClock clock(0);
    // Covers both ways for the tool to be absent: the locator yields no path, or it yields a path
    // where no file exists.
    for (auto tool : {MasToolConfiguration{[] { return std::optional<std::filesystem::path>(); }, kToolEnvironment},
                      MasToolConfiguration::atPath(dir / "missing/mas", kToolEnvironment)}) {
        MasOutdatedCache cache(tool, std::make_shared<ProcessRunner>(), clock);
        EXPECT_EQ(cache.lookup(1, "com.example.a"), std::nullopt);
        EXPECT_EQ(cache.lookup(std::nullopt, "com.example.a"), std::nullopt);
    }
}

TEST(MasOutdatedCacheTest, BundleIdentifierTravelsAsOneArgument) {
    Fixture f;
    f.mas.on({"outdated"}, FakeResponse{});
    f.mas.onPrefix({"outdated", "--bundle"}, FakeResponse{.standardOutput = "7 X (1 -> 2)\n"});
    // A shell would split or expand these strings. Each must reach the fake unchanged as one list
    // element, which the exact match in countRuns checks.
    const std::vector<std::string> hostile = {"a'b", "a\nb", "$(touch pwned)", "`id`", "x; rm -rf /", "a b"};
    for (const auto& identifier : hostile) {
        EXPECT_EQ(f.cache.lookup(std::nullopt, identifier), (OutdatedInfo{7, "1", "2"})) << identifier;
        EXPECT_EQ(countRuns(f.mas, {"outdated", "--bundle", identifier}), 1u) << identifier;
    }
    EXPECT_FALSE(std::filesystem::exists(f.dir / "pwned"));
    // Read as an option by mas: not asked.
    EXPECT_EQ(f.cache.queryOutdatedByBundle("--help"), std::nullopt);
    // The prefix rule above would have answered with 7 had mas been run, so an empty result shows
    // that no run was made, for the option-like string as well as the empty one.
    EXPECT_EQ(f.cache.queryOutdatedByBundle(""), std::nullopt);
}

TEST(MasOutdatedCacheTest, InvalidateStopsARunningRefreshWhichStoresNothing) {
    TempDir dir;
    std::filesystem::create_directories(dir / "slow");
    std::filesystem::create_directories(dir / "fast");
    FakeTool slow(dir / "slow", "mas");
    FakeTool fast(dir / "fast", "mas");
    slow.on({"outdated"}, FakeResponse{.standardOutput = "1001 Sample App (2.0 -> 2.1)\n", .sleepSeconds = 60});
    slow.otherwise(FakeResponse{});
    fast.on({"outdated"}, FakeResponse{.standardOutput = "1001 Sample App (2.0 -> 2.2)\n"});
    // Atomic because the locator lambda may read it on the looker thread while the test thread
    // owns the switch.
    std::atomic<bool> useFast{false};
    ManualClock clock(0);
    MasOutdatedCache cache(
        MasToolConfiguration{[&] { return std::optional<std::filesystem::path>(useFast ? fast.path() : slow.path()); },
                             kToolEnvironment},
        std::make_shared<ProcessRunner>(), clock);

    // Starts out holding a value, so the later comparison with nullopt passes only if the lookup
    // really returned and assigned nothing.
    std::optional<OutdatedInfo> answer{OutdatedInfo{}};
    std::jthread looker([&] { answer = cache.lookup(1001, "com.example.sample"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Invalidate has to meet a refresh that is already running, so wait until the slow tool has
    // recorded its start, for at most 20 seconds.
    while (countRuns(slow, {"outdated"}) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(countRuns(slow, {"outdated"}), 1u);

    const auto started = std::chrono::steady_clock::now();
    cache.invalidate();
    looker.join();
    // The slow tool sleeps for 60 seconds, so finishing within 30 means its run was cut short, not
    // waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(answer, std::nullopt);

    // Nothing was stored and the cache is still empty, so the next lookup refreshes at once.
    useFast = true;
    // Version 2.2 comes only from the fast tool. The clock has not moved, so a stopped refresh
    // must not count as one that starts the minute's wait.
    EXPECT_EQ(cache.lookup(1001, "com.example.sample"), (OutdatedInfo{1001, "2.0", "2.2"}));
    EXPECT_EQ(countRuns(fast, {"outdated"}), 1u);
}

}  // namespace
}  // namespace tandrel
