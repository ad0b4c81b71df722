/*
 * Checks a DebounceTimer against a ManualClock, so the timer's delay runs out only when a test
 * calls advance(). Once the delay has passed, the timer posts its action to a MainExecutor. One
 * test lets the posted action run on the main thread; the other holds it in a queue, withdraws it,
 * and only then runs the queue.
 */
#include "base/DebounceTimer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/MainExecutor.h"

namespace tandrel {
namespace {

TEST(DebounceTimerTest, RunsOnceOnTheMainThreadAfterTheLastSchedule) {
    ManualClock clock;
    ManualMainExecutor main;
    int runs = 0;
    bool onMain = false;
    DebounceTimer timer(clock, main, 0.3, [&] {
        ++runs;
        onMain = main.isMainThread();
    });
    // Each schedule restarts the 0.3 s wait. The last one comes at 0.8 s and the loop ends at 1.0
    // s, so the action is due at 1.1 s; the step of 0.11 s below takes the clock just past that.
    for (int i = 0; i < 5; ++i) {
        timer.schedule();
        clock.advance(0.2);
    }
    main.runPending();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(timer.isPending());
    clock.advance(0.11);
    ASSERT_TRUE(main.runUntil([&] { return runs == 1; }));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(timer.isPending());

    timer.schedule();  // usable again after firing
    clock.advance(0.3);
    ASSERT_TRUE(main.runUntil([&] { return runs == 2; }));
}

// Keeps posted tasks until the test runs them, so a task can be held back past the timer's end.
class HoldingExecutor final : public MainExecutor {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        posted_.notify_all();
    }
    bool isMainThread() const override { return std::this_thread::get_id() == main_; }
    bool waitForTasks(std::size_t count) {
        std::unique_lock lock(mutex_);
        return posted_.wait_for(lock, std::chrono::seconds(10), [&] { return tasks_.size() >= count; });
    }
    // Takes the queue out under the lock but runs it without, so a task may post again without a
    // deadlock. The emptied queue also makes the next waitForTasks(1) wait for a new post.
    void runAll() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<std::function<void()>> tasks_;
    std::thread::id main_ = std::this_thread::get_id();
};

TEST(DebounceTimerTest, CancelAndDestructionDropTheAction) {
    ManualClock clock;
    HoldingExecutor main;
    int runs = 0;
    {
        DebounceTimer timer(clock, main, 0.3, [&] { ++runs; });
        timer.schedule();
        timer.cancel();
        EXPECT_FALSE(timer.isPending());

        timer.schedule();
        clock.advance(1);
        ASSERT_TRUE(main.waitForTasks(1));  // due and posted, not run yet
        timer.schedule();                   // a later schedule withdraws the posted run ...
        main.runAll();
        EXPECT_EQ(runs, 0);

        clock.advance(1);
        ASSERT_TRUE(main.waitForTasks(1));
    }                                       // ... and so does the timer's end
    main.runAll();
    EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace tandrel
