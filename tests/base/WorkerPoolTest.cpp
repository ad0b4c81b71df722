#include "base/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Holds every task that enters until released, and tells how many are held at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int highest = 0;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        highest = std::max(highest, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --inside;
    }
    // Waits for the sign that `count` tasks are held (a real-time guard only against a hang).
    bool awaitInside(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return inside >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Waits for the sign that the pool's threads have all ended (a real-time guard only against a hang).
bool awaitNoLiveThread(const WorkerPool& pool) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (pool.liveThreads() != 0) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::yield();
    }
    return true;
}

// Threads start only for queued work, never beyond the pool's size, and every task runs.
TEST(WorkerPool, StartsThreadsForQueuedWorkUpToItsSize) {
    struct Case {
        std::size_t size;
        int tasks;
    };
    for (const Case& c : {Case{1, 5}, Case{3, 2}, Case{4, 12}}) {
        SCOPED_TRACE(c.size);
        Gate gate;
        std::atomic<int> ran{0};
        {
            WorkerPool pool(c.size);
            EXPECT_EQ(pool.liveThreads(), 0u);
            EXPECT_EQ(pool.threadCount(), c.size);
            for (int i = 0; i < c.tasks; ++i)
                pool.submit([&] {
                    gate.pass();
                    ++ran;
                });
            const int together = std::min<int>(static_cast<int>(c.size), c.tasks);
            ASSERT_TRUE(gate.awaitInside(together));
            EXPECT_EQ(pool.liveThreads(), static_cast<std::size_t>(together));
            gate.release();
        }
        EXPECT_EQ(ran.load(), c.tasks);
        EXPECT_EQ(gate.highest, std::min<int>(static_cast<int>(c.size), c.tasks));
    }
}

// A pool whose idle threads have ended starts them again for new work, up to its size again.
TEST(WorkerPool, ThreadsThatEndedWhenIdleStartAgainForNewWork) {
    WorkerPool pool(3, 0ms);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Gate gate;
        std::vector<std::future<std::thread::id>> answers;
        for (int i = 0; i < 5; ++i)
            answers.push_back(pool.async([&] {
                gate.pass();
                return std::this_thread::get_id();
            }));
        ASSERT_TRUE(gate.awaitInside(3));
        gate.release();
        std::set<std::thread::id> threads;
        for (auto& answer : answers) threads.insert(answer.get());
        EXPECT_LE(threads.size(), 3u);
        EXPECT_EQ(gate.highest, 3);
        ASSERT_TRUE(awaitNoLiveThread(pool));
    }
}

}  // namespace
}  // namespace tandrel
