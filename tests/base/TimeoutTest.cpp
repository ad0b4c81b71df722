#include "base/Timeout.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// A gate the test opens by hand (real threads, no clock involved).
struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool open = false;
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
};

TEST(Timeout, ReturnsAtTheDeadlineOnTheManualClockAndDropsTheLateResult) {
    ManualClock clock(1000.0);
    TimeoutRunner runner;
    Gate lateRelease;
    std::atomic<bool> workSawStop{false};
    std::weak_ptr<int> lateValue;
    std::mutex lateValueMutex;

    std::atomic<bool> returned{false};
    std::expected<std::shared_ptr<int>, TimeoutError> outcome;
    double returnedAt = 0;
    std::jthread waiter([&] {
        outcome = runner.run(clock, 5.0, [&](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });  // until asked to stop
            workSawStop = stop.stop_requested();
            lateRelease.pass();
            auto value = std::make_shared<int>(42);
            std::lock_guard keep(lateValueMutex);
            lateValue = value;
            return value;
        });
        returnedAt = clock.now();
        returned = true;
    });

    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(4.9);
    EXPECT_FALSE(returned.load());
    clock.advance(0.1);
    waiter.join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), TimeoutError::timedOut);
    EXPECT_EQ(returnedAt, 1005.0);

    // The work now finishes late; its value goes nowhere and is destroyed.
    lateRelease.release();
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (runner.joinFinished() != 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    EXPECT_EQ(runner.joinFinished(), 0u);
    EXPECT_TRUE(workSawStop.load());  // it waited for exactly that
    std::lock_guard lock(lateValueMutex);
    EXPECT_TRUE(lateValue.expired());
}

TEST(Timeout, WorkThatFinishesInTimeGivesItsResult) {
    ManualClock clock;
    TimeoutRunner runner;
    auto value = runner.run(clock, 30.0, [](std::stop_token) { return std::string("done"); });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "done");
    auto nothing = runner.run(clock, 30.0, [](std::stop_token) {});
    EXPECT_TRUE(nothing.has_value());
    EXPECT_THROW(runner.run(clock, 30.0, [](std::stop_token) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(runner.joinFinished(), 0u);
    EXPECT_EQ(clock.now(), 0.0);
}

// Works run one after another keep to one thread; none is started and ended per work.
TEST(Timeout, WorksOneAfterAnotherShareOneThread) {
    ManualClock clock;
    TimeoutRunner runner;
    std::set<pid_t> threads;
    for (int i = 0; i < 5; ++i) {
        const auto thread = runner.run(clock, 30.0, [](std::stop_token) { return ::gettid(); });
        ASSERT_TRUE(thread.has_value());
        threads.insert(*thread);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(::gettid()));
}

TEST(Timeout, CallerStopAndEmptyBudgets) {
    ManualClock clock;
    TimeoutRunner runner;
    std::stop_source stop;
    std::atomic<bool> workSawStop{false};
    Gate workStarted;
    std::jthread canceller([&] {
        workStarted.pass();
        stop.request_stop();
    });
    auto cancelled = runner.run(
        clock, 60.0,
        [&](std::stop_token token) {
            workStarted.release();
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, token, [] { return false; });
            workSawStop = true;
            return 1;
        },
        stop.get_token());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), TimeoutError::cancelled);

    std::atomic<bool> ran{false};
    auto stoppedOnEntry = runner.run(clock, 60.0, [&](std::stop_token) { ran = true; }, stop.get_token());
    auto noTime = runner.run(clock, 0.0, [&](std::stop_token) { ran = true; });
    EXPECT_EQ(stoppedOnEntry.error(), TimeoutError::cancelled);
    EXPECT_EQ(noTime.error(), TimeoutError::timedOut);
    EXPECT_FALSE(ran.load());
    canceller.join();
}

TEST(Timeout, RunnerDestructionStopsAndJoinsAbandonedWork) {
    ManualClock clock;
    std::atomic<bool> workEnded{false};
    {
        TimeoutRunner runner;
        std::jthread waiter([&] {
            auto result = runner.run(clock, 1.0, [&](std::stop_token stop) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
                workEnded = true;
                return 0;
            });
            EXPECT_FALSE(result.has_value());
        });
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(1.0);
    }
    EXPECT_TRUE(workEnded.load());
}

TEST(Timeout, FreeFunctionUsesTheSharedRunner) {
    BootClock clock;
    auto value = withTimeout(clock, 30.0, [](std::stop_token) { return 3; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 3);
}

}  // namespace
}  // namespace tandrel
