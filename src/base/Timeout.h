#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/WorkerPool.h"

namespace tandrel {

enum class TimeoutError {
    timedOut,   // the deadline passed first; the work was asked to stop
    cancelled,  // the caller's stop token was requested first; the work was asked to stop
};

// Races a piece of work against a deadline on a Clock.
//
// run(clock, seconds, work, stop) starts work(stopToken) at once on a thread of the runner's
// and waits on `clock` until the deadline, the work's result or the caller's stop, whichever
// comes first. On the deadline (or the caller's stop) it asks the work to stop through its token
// and returns the error at once; whatever the work returns later is dropped (destroyed on the
// work's thread, never delivered). A ManualClock advance past the deadline ends the wait, so
// tests never sleep for a time-out.
//
// Threads: the runner keeps the threads it started and gives a free one the next work, so a
// stream of works (a check run's thousands of checks) does not start and end a thread for each:
// a new thread starts with an empty per-thread allocation cache, makes its thread-local parsers
// and random generators again, and hands everything back to the shared allocator when it ends,
// all of it contending with the main thread. A work never waits for a thread (one starts when
// none is free), and a thread left without a work for a while ends. No thread is detached: a
// work that finishes in time has released what it holds before run returns; a work that is
// abandoned keeps running on its thread; the destructor asks every abandoned work to stop and
// joins every thread. Works must therefore honour their stop token (or end on their own) so
// that the owner can be destroyed.
class TimeoutRunner {
public:
    TimeoutRunner() = default;
    ~TimeoutRunner();
    TimeoutRunner(const TimeoutRunner&) = delete;
    TimeoutRunner& operator=(const TimeoutRunner&) = delete;

    // The process-wide runner used by the free withTimeout(); joined at exit.
    static TimeoutRunner& shared();

    template <class F>
    auto run(Clock& clock, double seconds, F work, std::stop_token stop = {})
        -> std::expected<std::invoke_result_t<F&, std::stop_token>, TimeoutError>;

    // Forgets the abandoned works that have finished; returns how many are still running.
    std::size_t joinFinished();

private:
    struct Abandoned {
        std::stop_source stop;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void keep(std::stop_source stop, std::shared_ptr<std::atomic<bool>> finished);

    // A thread free for this long ends: long enough to carry a run of works from one to the
    // next, short enough that what the threads hold goes back soon after the run.
    static constexpr std::chrono::milliseconds kThreadIdleTimeout{1'000};
    // Declared first, so destroyed last: the destructor's body has asked the abandoned works to
    // stop before the pool joins its threads.
    WorkerPool threads_{std::numeric_limits<std::size_t>::max(), kThreadIdleTimeout};
    std::mutex mutex_;
    std::vector<Abandoned> abandoned_;
};

template <class F>
auto TimeoutRunner::run(Clock& clock, double seconds, F work, std::stop_token stop)
    -> std::expected<std::invoke_result_t<F&, std::stop_token>, TimeoutError> {
    using R = std::invoke_result_t<F&, std::stop_token>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

    joinFinished();
    if (stop.stop_requested()) return std::unexpected(TimeoutError::cancelled);
    if (!(seconds > 0)) return std::unexpected(TimeoutError::timedOut);

    struct State {
        std::mutex mutex;
        std::optional<Stored> result;
        std::exception_ptr error;
        bool done = false;
        bool abandoned = false;
        std::stop_source workStop;  // the work's own token: requested when it is abandoned
        std::stop_source wake;      // requested when the work ends or the caller stops
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };
    auto state = std::make_shared<State>();
    const double deadline = clock.now() + seconds;

    // The work's end is told (`then`) once its thread is free again, so a caller that runs one
    // work after another keeps to the same threads.
    threads_.submit(
        [state, work = std::move(work)]() mutable {
            std::optional<Stored> value;
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<R>) {
                    work(state->workStop.get_token());
                    value.emplace(true);
                } else {
                    value.emplace(work(state->workStop.get_token()));
                }
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(state->mutex);
            if (!state->abandoned) {
                state->result = std::move(value);
                state->error = error;
            }
            state->done = true;
            // A late value is destroyed here, on the work's thread, when `value` goes out of scope;
            // the work itself with this task, before `then` runs.
        },
        [state] {
            state->wake.request_stop();
            state->finished->store(true);
        });

    {
        std::stop_callback forwardStop(stop, [&state] { state->wake.request_stop(); });
        clock.sleepUntil(deadline, state->wake.get_token());
    }

    std::unique_lock lock(state->mutex);
    if (state->done) {
        lock.unlock();
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (std::is_void_v<R>) {
            return {};
        } else {
            return std::move(*state->result);
        }
    }
    state->abandoned = true;
    lock.unlock();
    state->workStop.request_stop();
    keep(state->workStop, state->finished);
    return std::unexpected(stop.stop_requested() ? TimeoutError::cancelled : TimeoutError::timedOut);
}

// withTimeout on the process-wide runner (see TimeoutRunner for how its threads are joined).
template <class F>
auto withTimeout(Clock& clock, double seconds, F work, std::stop_token stop = {}) {
    return TimeoutRunner::shared().run(clock, seconds, std::move(work), std::move(stop));
}

// withTimeout on a runner the caller owns, so the caller decides when abandoned works are
// joined (its destructor).
template <class F>
auto withTimeout(TimeoutRunner& runner, Clock& clock, double seconds, F work, std::stop_token stop = {}) {
    return runner.run(clock, seconds, std::move(work), std::move(stop));
}

}  // namespace tandrel
