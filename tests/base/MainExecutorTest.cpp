#include "base/MainExecutor.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainExecutor, TasksPostedFromManyThreadsRunOnTheMainThreadInOrderPerPoster) {
    ManualMainExecutor executor;
    constexpr int posters = 4, perPoster = 200;
    std::vector<std::vector<int>> seen(posters);  // touched only on the main thread
    std::atomic<int> offMain{0};
    int ran = 0;
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < posters; ++p) {
            threads.emplace_back([&, p] {
                EXPECT_FALSE(executor.isMainThread());
                for (int i = 0; i < perPoster; ++i) {
                    executor.post([&, p, i] {
                        if (!executor.isMainThread()) ++offMain;
                        seen[p].push_back(i);
                        ++ran;
                    });
                }
            });
        }
        EXPECT_TRUE(executor.runUntil([&] { return ran == posters * perPoster; }));
    }
    EXPECT_EQ(offMain.load(), 0);
    for (const auto& sequence : seen) {
        ASSERT_EQ(sequence.size(), static_cast<std::size_t>(perPoster));
        for (int i = 0; i < perPoster; ++i) EXPECT_EQ(sequence[i], i);
    }
}

TEST(ManualMainExecutor, InvokeWaitsForTheAnswerFromTheMainThread) {
    ManualMainExecutor executor;
    int mainState = 41;  // main-thread state
    std::atomic<bool> done{false};
    int answer = 0;
    bool threw = false;
    std::jthread background([&] {
        answer = executor.invoke([&] { return ++mainState; });
        try {
            executor.invoke([]() -> int { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        executor.invoke([&] { mainState = 0; });  // void result
        done = true;
    });
    ASSERT_TRUE(executor.runUntil([&] { return done.load(); }));
    background.join();
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(threw);
    EXPECT_EQ(mainState, 0);
}

TEST(ManualMainExecutor, RunPendingRunsOnlyWhatWasQueuedAndRunStopsOnRequest) {
    ManualMainExecutor executor;
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        executor.post(again);
    };
    executor.post(again);
    EXPECT_EQ(executor.runPending(), 1u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(executor.pendingCount(), 1u);
    EXPECT_EQ(executor.runPending(), 1u);
    EXPECT_EQ(runs, 2);

    // run() keeps going (the task above keeps reposting itself) until a task asks it to stop.
    std::stop_source stop;
    std::function<void()> stopper = [&] {
        if (runs >= 5) {
            stop.request_stop();
        } else {
            executor.post(stopper);
        }
    };
    executor.post(stopper);
    executor.run(stop.get_token());
    EXPECT_GE(runs, 5);
}

TEST(ManualMainExecutor, RunUntilGivesUpAfterItsTimeout) {
    ManualMainExecutor executor;
    EXPECT_FALSE(executor.runUntil([] { return false; }, 20ms));
}

TEST(ManualMainExecutorDeathTest, InvokeOnTheMainThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ManualMainExecutor executor;
            executor.invoke([] { return 1; });
        },
        "main thread");
}

}  // namespace
}  // namespace tandrel
