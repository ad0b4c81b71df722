/*
 * Runs the clocks' sleeps on other threads and checks how each one ends. The ManualClock tests
 * wait in waitForSleepers until the sleepers are counted, then advance the clock or request a
 * stop, so the outcome doesn't depend on thread timing. The BootClock tests sleep in real time and
 * use wide bounds, so a slow machine still passes.
 */
#include "base/Clock.h"

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenAnAdvanceReachesItsInstant) {
    ManualClock clock(100.0);
    std::atomic<bool> returned{false};
    // A plain bool is enough because it is read only after join; returned is atomic because it is
    // read while the sleeper may still be running.
    bool reached = false;
    std::jthread sleeper([&] {
        reached = clock.sleepFor(10.0);
        returned = true;
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // The sleep is due at 110: 109.5 falls short, and the next 0.5 lands exactly on it, which
    // counts as reached.
    clock.advance(9.5);
    EXPECT_EQ(clock.now(), 109.5);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(clock.sleeperCount(), 1u);
    clock.advance(0.5);
    sleeper.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(ManualClock, StopTokenEndsASleepWithFalse) {
    ManualClock clock;
    std::stop_source stop;
    // Starts true, so the false checked below must come from sleepFor.
    bool reached = true;
    std::jthread sleeper([&] { reached = clock.sleepFor(3600.0, stop.get_token()); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(reached);
    EXPECT_EQ(clock.now(), 0.0);
}

TEST(ManualClock, ImmediateCases) {
    ManualClock clock(5.0);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_TRUE(clock.sleepUntil(5.0));                           // already due
    EXPECT_TRUE(clock.sleepFor(0.0, stopped.get_token()));        // nothing to wait for
    EXPECT_FALSE(clock.sleepFor(1.0, stopped.get_token()));       // stopped before the instant
    clock.advance(-3.0);                                          // time never goes back
    EXPECT_EQ(clock.now(), 5.0);
}

TEST(ManualClock, OneAdvanceWakesEverySleeperThatIsDue) {
    ManualClock clock;
    std::atomic<int> woken{0};
    // Declared after clock and woken, so it is destroyed first: each jthread requests a stop and
    // joins while what its lambda refers to still exists.
    std::vector<std::jthread> sleepers;
    for (double seconds : {1.0, 2.0, 3.0, 10.0}) {
        sleepers.emplace_back([&, seconds](std::stop_token stop) {
            if (clock.sleepFor(seconds, stop)) ++woken;
        });
    }
    ASSERT_TRUE(clock.waitForSleepers(4));
    clock.advance(3.0);
    // Three wake; the ten-second sleeper stays.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (woken.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(clock.sleeperCount(), 1u);
    sleepers.back().request_stop();
}

TEST(BootClock, FollowsTheBootTimeClockAndSleeps) {
    BootClock clock;
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const double reference = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    const double before = clock.now();
    EXPECT_NEAR(before, reference, 1.0);
    EXPECT_TRUE(clock.sleepFor(0.05));
    EXPECT_GE(clock.now() - before, 0.05);
}

TEST(BootClock, StopTokenCutsALongSleepShort) {
    BootClock clock;
    std::stop_source stop;
    const double before = clock.now();
    // The stop may come before or during the sleep; both must give false.
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(clock.sleepFor(3600.0, stop.get_token()));
    EXPECT_LT(clock.now() - before, 30.0);
}

}  // namespace
}  // namespace tandrel
