#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/WorkerPool.h"

namespace tandrel {

// Runs many similar tasks with at most `limit` of them at once (20 app checks, 10 release-note
// resolutions, 3 downloads...). forEach and map block the calling thread until every task has
// finished or been skipped; never call them on the main thread.
//
// How it runs: up to limit - 1 runners go to the pool and the calling thread is a runner too.
// Each runner takes the next unclaimed index until none is left, so at most `limit` tasks run
// at once and the group always makes progress, even when the pool is busy or shutting down
// (then the caller runs everything itself). Runners that the pool starts only after the
// group is done find nothing to claim and return at once.
//
// Cancellation: each task gets a stop token that is requested when the caller's token is, or
// when a task throws. Tasks not started by then are skipped (nullopt in map's results). The
// first exception thrown by a task is rethrown to the caller once all tasks have finished.
class TaskGroup {
public:
    TaskGroup(WorkerPool& pool, std::size_t limit) : pool_(pool), limit_(std::max<std::size_t>(limit, 1)) {}

    std::size_t limit() const { return limit_; }

    // Calls fn(index, stopToken) (or fn(index)) for every index in [0, count).
    // Returns true when every index ran, false when some were skipped after a stop.
    template <class F>
    bool forEach(std::size_t count, F&& fn, std::stop_token stop = {}) {
        return runAll(count, [&fn](std::size_t index, std::stop_token token) {
            if constexpr (std::is_invocable_v<F&, std::size_t, std::stop_token>) {
                fn(index, std::move(token));
            } else {
                fn(index);
            }
        }, std::move(stop));
    }

    // Calls fn(input, stopToken) (or fn(input)) for every input; the results come back in the
    // order of the inputs, nullopt for an input skipped after a stop.
    template <class In, class F>
    auto map(const std::vector<In>& inputs, F&& fn, std::stop_token stop = {}) {
        using R = std::remove_cvref_t<decltype(callWithOptionalToken(fn, inputs.front(), std::stop_token{}))>;
        static_assert(!std::is_void_v<R>, "use forEach for tasks without a result");
        std::vector<std::optional<R>> results(inputs.size());
        runAll(inputs.size(), [&](std::size_t index, std::stop_token token) {
            results[index].emplace(callWithOptionalToken(fn, inputs[index], std::move(token)));
        }, std::move(stop));
        return results;
    }

private:
    template <class F, class In>
    static decltype(auto) callWithOptionalToken(F& fn, const In& input, std::stop_token token) {
        if constexpr (std::is_invocable_v<F&, const In&, std::stop_token>) {
            return fn(input, std::move(token));
        } else {
            return fn(input);
        }
    }

    struct Shared {
        std::size_t count = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> skipped{0};
        std::stop_source stop;
        std::function<void(std::size_t, std::stop_token)> body;  // only called for claimed indexes < count
        std::mutex mutex;
        std::condition_variable done;
        // Counted without the lock; the task that finishes last takes it to wake the caller.
        std::atomic<std::size_t> finished{0};
        std::exception_ptr error;
    };

    static void runner(const std::shared_ptr<Shared>& shared) {
        while (true) {
            const std::size_t index = shared->next.fetch_add(1);
            if (index >= shared->count) return;
            if (shared->stop.stop_requested()) {
                shared->skipped.fetch_add(1);
            } else {
                try {
                    shared->body(index, shared->stop.get_token());
                } catch (...) {
                    std::lock_guard lock(shared->mutex);
                    if (!shared->error) shared->error = std::current_exception();
                    shared->stop.request_stop();
                }
            }
            if (shared->finished.fetch_add(1) + 1 == shared->count) {
                std::lock_guard lock(shared->mutex);
                shared->done.notify_all();
            }
        }
    }

    bool runAll(std::size_t count, std::function<void(std::size_t, std::stop_token)> body, std::stop_token stop) {
        if (count == 0) return true;
        auto shared = std::make_shared<Shared>();
        shared->count = count;
        shared->body = std::move(body);
        std::stop_callback forwardStop(stop, [&shared] { shared->stop.request_stop(); });

        const std::size_t helpers = std::min(limit_, count) - 1;
        for (std::size_t i = 0; i < helpers; ++i) pool_.submit([shared] { runner(shared); });
        runner(shared);

        std::unique_lock lock(shared->mutex);
        shared->done.wait(lock, [&] { return shared->finished.load() == shared->count; });
        // Helpers still queued in the pool keep `shared` alive but never call `body` again.
        if (shared->error) std::rethrow_exception(shared->error);
        return shared->skipped.load() == 0;
    }

    WorkerPool& pool_;
    std::size_t limit_;
};

}  // namespace tandrel
