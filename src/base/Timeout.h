#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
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

// What a timed work may carry. The work is a function of its stop token and its inputs that
// carries nothing of its own (a lambda without captures, a stateless function object, a plain
// function), so it cannot reach the caller's locals through a reference capture; its inputs are
// copied (or moved) into the runner, and an input or a result that only refers to something else
// (a pointer, a reference wrapper, a string view, a span) is refused when the call is compiled.
// What an input shares on purpose, it shares by a shared_ptr.
template <class F>
inline constexpr bool isSelfContainedTimedWork =
    std::is_empty_v<std::remove_cvref_t<F>> ||
    (std::is_pointer_v<std::remove_cvref_t<F>> && std::is_function_v<std::remove_pointer_t<std::remove_cvref_t<F>>>);

template <class T>
struct IsBorrowingTimedInput : std::bool_constant<std::is_pointer_v<T> || std::is_member_pointer_v<T>> {};
template <class T>
struct IsBorrowingTimedInput<std::reference_wrapper<T>> : std::true_type {};
template <class C, class T>
struct IsBorrowingTimedInput<std::basic_string_view<C, T>> : std::true_type {};
template <class T, std::size_t N>
struct IsBorrowingTimedInput<std::span<T, N>> : std::true_type {};

template <class T>
inline constexpr bool isOwnedTimedInput = !IsBorrowingTimedInput<std::decay_t<T>>::value;

// Races a piece of work against a deadline on a Clock.
//
// run(clock, seconds, stop, work, inputs...) copies the inputs into the runner and starts
// work(stopToken, inputs...) at once on a thread of the runner's, the inputs handed to it as
// lvalues it may read, change or move from. It waits on `clock` until the deadline, the work's
// end or the caller's stop, whichever comes first. On the deadline (or the caller's stop) it asks
// the work to stop through its token and returns the error at once; whatever the work returns
// later is dropped (destroyed on the work's thread, never delivered). A ManualClock advance past
// the deadline ends the wait, so tests never sleep for a time-out.
//
// At its return:
// - with the work's result: the work has ended and everything it owned (the callable, the inputs,
//   whatever it made and did not return) has been destroyed, on its thread, before the result
//   was handed over;
// - with an error: the work may still be running, or destroying what it owned, on its thread.
//   That is also the answer when the deadline comes while the work is ending (its result made,
//   its inputs not yet destroyed): a result is returned only once the work has wholly ended.
//   Because the work owns what it reads, nothing of the caller's is read after run returns.
//
// Threads: the runner keeps the threads it started and gives a free one the next work, so a
// stream of works (a check run's thousands of checks) does not start and end a thread for each:
// a new thread starts with an empty per-thread allocation cache, makes its thread-local parsers
// and random generators again, and hands everything back to the shared allocator when it ends,
// all of it contending with the main thread. A work never waits for a thread (one starts when
// none is free), and a thread left without a work for a while ends. No thread is detached: a
// work that is abandoned keeps running on its thread; the destructor asks every abandoned work to
// stop and joins every thread. Works must therefore honour their stop token (or end on their own)
// so that the owner can be destroyed.
class TimeoutRunner {
public:
    TimeoutRunner() = default;
    ~TimeoutRunner();
    TimeoutRunner(const TimeoutRunner&) = delete;
    TimeoutRunner& operator=(const TimeoutRunner&) = delete;

    // The process-wide runner used by the free withTimeout(); joined at exit.
    static TimeoutRunner& shared();

    template <class F, class... Inputs>
    auto run(Clock& clock, double seconds, std::stop_token stop, F work, Inputs&&... inputs)
        -> std::expected<std::invoke_result_t<F&, std::stop_token, std::decay_t<Inputs>&...>, TimeoutError>;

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

template <class F, class... Inputs>
auto TimeoutRunner::run(Clock& clock, double seconds, std::stop_token stop, F work, Inputs&&... inputs)
    -> std::expected<std::invoke_result_t<F&, std::stop_token, std::decay_t<Inputs>&...>, TimeoutError> {
    static_assert(isSelfContainedTimedWork<F>,
                  "a timed work carries nothing of its own: pass what it reads as inputs, by value");
    static_assert((isOwnedTimedInput<Inputs> && ...),
                  "a timed work's input must own what it holds (no pointer, reference wrapper, view or span)");
    using R = std::invoke_result_t<F&, std::stop_token, std::decay_t<Inputs>&...>;
    static_assert(std::is_void_v<R> || isOwnedTimedInput<R>,
                  "a timed work's result must own what it holds: its inputs are gone when it is returned");
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

    joinFinished();
    if (stop.stop_requested()) return std::unexpected(TimeoutError::cancelled);
    if (!(seconds > 0)) return std::unexpected(TimeoutError::timedOut);

    struct State {
        std::mutex mutex;
        std::optional<Stored> result;
        std::exception_ptr error;
        bool done = false;  // the work has ended and what it owned is destroyed
        bool abandoned = false;
        std::stop_source workStop;  // the work's own token: requested when it is abandoned
        std::stop_source wake;      // requested when the work ends or the caller stops
        std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    };
    struct Bound {
        F work;
        std::tuple<std::decay_t<Inputs>...> inputs;
    };
    auto state = std::make_shared<State>();
    const double deadline = clock.now() + seconds;

    // The work's end is told (`then`) once its thread is free again, so a caller that runs one
    // work after another keeps to the same threads.
    threads_.submit(
        [state, bound = std::make_unique<Bound>(Bound{std::move(work), {std::forward<Inputs>(inputs)...}})]() mutable {
            std::optional<Stored> value;
            std::exception_ptr error;
            try {
                const auto call = [&](auto&... in) -> R { return bound->work(state->workStop.get_token(), in...); };
                if constexpr (std::is_void_v<R>) {
                    std::apply(call, bound->inputs);
                    value.emplace(true);
                } else {
                    value.emplace(std::apply(call, bound->inputs));
                }
            } catch (...) {
                error = std::current_exception();
            }
            // What the work owned goes before its end is recorded, so a waiter that takes the
            // result never runs beside the work's last destructors.
            bound.reset();
            std::lock_guard lock(state->mutex);
            if (!state->abandoned) {
                state->result = std::move(value);
                state->error = error;
            }
            state->done = true;
            // A late value is destroyed here, on the work's thread, when `value` goes out of scope.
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
template <class F, class... Inputs>
auto withTimeout(Clock& clock, double seconds, std::stop_token stop, F work, Inputs&&... inputs) {
    return TimeoutRunner::shared().run(clock, seconds, std::move(stop), std::move(work), std::forward<Inputs>(inputs)...);
}

// withTimeout on a runner the caller owns, so the caller decides when abandoned works are
// joined (its destructor).
template <class F, class... Inputs>
auto withTimeout(TimeoutRunner& runner, Clock& clock, double seconds, std::stop_token stop, F work,
                 Inputs&&... inputs) {
    return runner.run(clock, seconds, std::move(stop), std::move(work), std::forward<Inputs>(inputs)...);
}

}  // namespace tandrel
