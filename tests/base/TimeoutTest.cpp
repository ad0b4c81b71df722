#include "base/Timeout.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A work that could reach its caller's frame does not compile: no captures (by reference, by
// pointer, or a callable with state), no input that only refers to something.
TEST(Timeout, AWorkCanReadOnlyWhatItOwns) {
    int local = 0;
    const auto byReference = [&local](std::stop_token) { return local; };
    const auto byPointer = [pointer = &local](std::stop_token) { return *pointer; };
    const auto withoutCaptures = [](std::stop_token, int value) { return value; };
    static_assert(!isSelfContainedTimedWork<decltype(byReference)>);
    static_assert(!isSelfContainedTimedWork<decltype(byPointer)>);
    static_assert(!isSelfContainedTimedWork<std::function<int(std::stop_token)>>);
    static_assert(isSelfContainedTimedWork<decltype(withoutCaptures)>);
    static_assert(isSelfContainedTimedWork<int (*)(std::stop_token)>);
    static_assert(!isOwnedTimedInput<int*> && !isOwnedTimedInput<const char (&)[3]>);
    static_assert(!isOwnedTimedInput<std::reference_wrapper<int>> && !isOwnedTimedInput<std::string_view>);
    static_assert(!isOwnedTimedInput<std::span<const int>>);
    static_assert(isOwnedTimedInput<std::string&> && isOwnedTimedInput<std::shared_ptr<int>>);
    ManualClock clock;
    TimeoutRunner runner;
    EXPECT_EQ(runner.run(clock, 30.0, {}, withoutCaptures, local), 0);
}

TEST(Timeout, ReturnsAtTheDeadlineOnTheManualClockAndDropsTheLateResult) {
    ManualClock clock(1000.0);
    TimeoutRunner runner;
    // What the work shares with the test, owned by both.
    struct Shared {
        Gate lateRelease;
        std::atomic<bool> workSawStop{false};
        std::mutex lateValueMutex;
        std::weak_ptr<int> lateValue;
    };
    const auto shared = std::make_shared<Shared>();

    std::atomic<bool> returned{false};
    std::expected<std::shared_ptr<int>, TimeoutError> outcome;
    double returnedAt = 0;
    std::jthread waiter([&] {
        outcome = runner.run(
            clock, 5.0, {},
            [](std::stop_token stop, const std::shared_ptr<Shared>& with) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });  // until asked to stop
                with->workSawStop = stop.stop_requested();
                with->lateRelease.pass();
                auto value = std::make_shared<int>(42);
                std::lock_guard keep(with->lateValueMutex);
                with->lateValue = value;
                return value;
            },
            shared);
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
    shared->lateRelease.release();
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (runner.joinFinished() != 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    EXPECT_EQ(runner.joinFinished(), 0u);
    EXPECT_TRUE(shared->workSawStop.load());  // it waited for exactly that
    std::lock_guard lock(shared->lateValueMutex);
    EXPECT_TRUE(shared->lateValue.expired());
}

// The moment the deadline and the work's end coincide: the deadline comes while the work is
// destroying what it owned, after its result was made. The runner hands a result over only once
// the work has wholly ended, so at this moment it answers the time-out, and it never returns
// beside the work's last destructor. A work that ended before the deadline gives its result with
// everything it owned already destroyed.
TEST(Timeout, AResultIsHandedOverOnlyOnceTheWorkHasReleasedWhatItOwned) {
    // An input whose destruction is the work's last act; it can move the clock to the deadline
    // as it goes, and then waits for the test.
    struct Probe {
        ManualClock* clock = nullptr;
        double advanceBy = 0;
        Gate finish;
        std::atomic<bool> released{false};
    };
    struct LastInput {
        std::shared_ptr<Probe> probe;
        LastInput(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
        LastInput(LastInput&& other) noexcept = default;
        ~LastInput() {
            if (!probe) return;  // moved from
            if (probe->advanceBy > 0) {
                probe->clock->waitForSleepers(1);
                probe->clock->advance(probe->advanceBy);
                probe->finish.pass();
            }
            probe->released = true;
        }
    };
    const auto work = [](std::stop_token, LastInput& input) { return input.probe->advanceBy; };

    for (const bool coincident : {true, false}) {
        SCOPED_TRACE(coincident ? "the deadline comes as the work ends" : "the work ends before the deadline");
        ManualClock clock;
        TimeoutRunner runner;
        const auto probe = std::make_shared<Probe>();
        probe->clock = &clock;
        probe->advanceBy = coincident ? 5.0 : 0.0;
        const auto outcome = runner.run(clock, 5.0, {}, work, LastInput(probe));
        // What holds at the return: a result means the work has released all it owned.
        if (outcome.has_value()) {
            EXPECT_TRUE(probe->released.load());
        }
        if (coincident) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), TimeoutError::timedOut);
            EXPECT_FALSE(probe->released.load());
            probe->finish.release();
        } else {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(*outcome, 0.0);
        }
        const auto guard = std::chrono::steady_clock::now() + 10s;
        while (runner.joinFinished() != 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
        EXPECT_EQ(runner.joinFinished(), 0u);
        EXPECT_TRUE(probe->released.load());
    }
}

TEST(Timeout, WorkThatFinishesInTimeGivesItsResult) {
    ManualClock clock;
    TimeoutRunner runner;
    auto value = runner.run(clock, 30.0, {}, [](std::stop_token) { return std::string("done"); });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "done");
    // Inputs are the work's own copies: the work may change or move them, the caller's stay.
    std::string text = "kept";
    auto moved = runner.run(
        clock, 30.0, {}, [](std::stop_token, std::string& input, int suffix) {
            return std::move(input) + std::to_string(suffix);
        },
        text, 7);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, "kept7");
    EXPECT_EQ(text, "kept");
    auto nothing = runner.run(clock, 30.0, {}, [](std::stop_token) {});
    EXPECT_TRUE(nothing.has_value());
    EXPECT_THROW(runner.run(clock, 30.0, {}, [](std::stop_token) -> int { throw std::runtime_error("x"); }),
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
        const auto thread = runner.run(clock, 30.0, {}, [](std::stop_token) { return ::gettid(); });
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
    struct Shared {
        std::atomic<bool> workSawStop{false};
        std::atomic<bool> ran{false};
        Gate workStarted;
    };
    const auto shared = std::make_shared<Shared>();
    std::jthread canceller([&] {
        shared->workStarted.pass();
        stop.request_stop();
    });
    auto cancelled = runner.run(
        clock, 60.0, stop.get_token(),
        [](std::stop_token token, const std::shared_ptr<Shared>& with) {
            with->workStarted.release();
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, token, [] { return false; });
            with->workSawStop = true;
            return 1;
        },
        shared);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), TimeoutError::cancelled);

    const auto run = [](std::stop_token, const std::shared_ptr<Shared>& with) { with->ran = true; };
    auto stoppedOnEntry = runner.run(clock, 60.0, stop.get_token(), run, shared);
    auto noTime = runner.run(clock, 0.0, {}, run, shared);
    EXPECT_EQ(stoppedOnEntry.error(), TimeoutError::cancelled);
    EXPECT_EQ(noTime.error(), TimeoutError::timedOut);
    EXPECT_FALSE(shared->ran.load());
    canceller.join();
}

TEST(Timeout, RunnerDestructionStopsAndJoinsAbandonedWork) {
    ManualClock clock;
    const auto workEnded = std::make_shared<std::atomic<bool>>(false);
    {
        TimeoutRunner runner;
        std::jthread waiter([&] {
            auto result = runner.run(
                clock, 1.0, {},
                [](std::stop_token stop, const std::shared_ptr<std::atomic<bool>>& ended) {
                    std::mutex m;
                    std::condition_variable_any cv;
                    std::unique_lock lock(m);
                    cv.wait(lock, stop, [] { return false; });
                    *ended = true;
                    return 0;
                },
                workEnded);
            EXPECT_FALSE(result.has_value());
        });
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(1.0);
    }
    EXPECT_TRUE(workEnded->load());
}

TEST(Timeout, FreeFunctionUsesTheSharedRunner) {
    BootClock clock;
    auto value = withTimeout(clock, 30.0, {}, [](std::stop_token, int input) { return input; }, 3);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 3);
}

}  // namespace
}  // namespace tandrel
