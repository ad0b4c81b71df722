#include "base/TaskGroup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Counts tasks running at once and remembers the highest count seen.
struct ConcurrencyMeter {
    std::atomic<int> current{0};
    std::atomic<int> highest{0};
    std::mutex mutex;
    std::condition_variable changed;

    void enter() {
        const int now = ++current;
        int seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
        changed.notify_all();
    }
    void leave() { --current; }
    // Blocks until `count` tasks have been seen at once (or a generous real-time guard).
    void awaitHighest(int count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return highest.load() >= count; });
    }
};

TEST(TaskGroup, NeverRunsMoreThanItsLimitAtOnce) {
    WorkerPool pool(8);
    for (std::size_t limit : {1u, 3u, 5u}) {
        SCOPED_TRACE(limit);
        TaskGroup group(pool, limit);
        ConcurrencyMeter meter;
        std::atomic<int> ran{0};
        const bool complete = group.forEach(40, [&](std::size_t) {
            meter.enter();
            // Hold the first tasks until `limit` of them run together, so the limit is reached
            // for sure; a group that let more in would show a higher count.
            meter.awaitHighest(static_cast<int>(limit));
            std::this_thread::yield();
            ++ran;
            meter.leave();
        });
        EXPECT_TRUE(complete);
        EXPECT_EQ(ran.load(), 40);
        EXPECT_EQ(meter.highest.load(), static_cast<int>(limit));
    }
}

TEST(TaskGroup, MapKeepsTheInputOrder) {
    WorkerPool pool(4);
    TaskGroup group(pool, 4);
    std::vector<int> inputs;
    for (int i = 0; i < 100; ++i) inputs.push_back(i);
    // Early inputs take longest, so they finish last.
    auto results = group.map(inputs, [](const int& value) {
        std::this_thread::sleep_for(std::chrono::microseconds((100 - value) * 20));
        return std::to_string(value * value);
    });
    ASSERT_EQ(results.size(), inputs.size());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(results[i].has_value());
        EXPECT_EQ(*results[i], std::to_string(i * i));
    }
    EXPECT_TRUE(group.map(std::vector<int>{}, [](const int& v) { return v; }).empty());
}

TEST(TaskGroup, StopSkipsTasksNotYetStartedAndReachesRunningOnes) {
    WorkerPool pool(2);
    TaskGroup group(pool, 1);  // one at a time: the order of starts is the input order
    std::stop_source stop;
    std::atomic<bool> runningTaskSawStop{false};
    std::vector<int> inputs{0, 1, 2, 3, 4, 5};
    auto results = group.map(
        inputs,
        [&](const int& value, std::stop_token token) {
            if (value == 2) {
                stop.request_stop();
                runningTaskSawStop = token.stop_requested();
            }
            return value;
        },
        stop.get_token());
    EXPECT_TRUE(runningTaskSawStop.load());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].has_value(), i <= 2) << i;

    EXPECT_FALSE(group.forEach(3, [](std::size_t) { ADD_FAILURE() << "ran after stop"; }, stop.get_token()));
}

TEST(TaskGroup, FirstExceptionStopsTheRestAndReachesTheCaller) {
    WorkerPool pool(2);
    TaskGroup group(pool, 1);
    std::atomic<int> ran{0};
    EXPECT_THROW(group.forEach(10,
                               [&](std::size_t index) {
                                   ++ran;
                                   if (index == 3) throw std::runtime_error("broken");
                               }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 4);
}

TEST(TaskGroup, MakesProgressWhenThePoolIsBusyAndWhenGroupsNest) {
    // Every pool thread is blocked: the calling thread runs the tasks itself.
    {
        WorkerPool pool(1);
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        pool.submit([&] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        });
        TaskGroup group(pool, 4);
        std::atomic<int> ran{0};
        EXPECT_TRUE(group.forEach(8, [&](std::size_t) { ++ran; }));
        EXPECT_EQ(ran.load(), 8);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    }
    // Groups inside groups on a pool smaller than their limits.
    WorkerPool pool(2);
    TaskGroup outer(pool, 4);
    std::atomic<int> innerRuns{0};
    outer.forEach(4, [&](std::size_t) {
        TaskGroup inner(pool, 4);
        inner.forEach(4, [&](std::size_t) { ++innerRuns; });
    });
    EXPECT_EQ(innerRuns.load(), 16);
}

TEST(WorkerPool, AsyncReturnsAFutureAndDestructionDrainsTheQueue) {
    std::atomic<int> ran{0};
    std::future<int> answer;
    {
        WorkerPool pool(2);
        answer = pool.async([] { return 7; });
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(answer.get(), 7);
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace tandrel
