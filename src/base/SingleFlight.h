#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace tandrel {

// Collapses concurrent calls for one key into one piece of work. The first caller for a key
// runs `work` on its own thread; callers that arrive while it runs join it and get the same
// value (or the same exception). Once the work has finished its entry is removed, so a later
// call runs the work again: this shares work in flight, it is not a cache.
//
// The shared future is created under the lock and waited on outside it, so joiners never
// hold the lock while they wait and the lock is never held while the work runs.
template <class Key, class Value>
class SingleFlight {
public:
    struct Outcome {
        Value value;
        bool shared;  // true when this caller joined work started by another caller
    };

    // Runs `work()` (which returns a Value) or joins the run already in flight for `key`.
    template <class F>
    Value run(const Key& key, F&& work) {
        return runReportingSharing(key, std::forward<F>(work)).value;
    }

    template <class F>
    Outcome runReportingSharing(const Key& key, F&& work) {
        std::unique_lock lock(mutex_);
        if (auto found = inFlight_.find(key); found != inFlight_.end()) {
            std::shared_future<Value> future = found->second.future;
            ++found->second.joiners;
            lock.unlock();
            return Outcome{future.get(), true};
        }
        std::promise<Value> promise;
        inFlight_.emplace(key, Entry{promise.get_future().share(), 0});
        lock.unlock();
        try {
            Value value = std::forward<F>(work)();
            // Remove the entry before publishing: a caller arriving from now on starts afresh.
            finish(key);
            promise.set_value(value);
            return Outcome{std::move(value), false};
        } catch (...) {
            finish(key);
            promise.set_exception(std::current_exception());
            throw;
        }
    }

    // Keys whose work is running now.
    std::size_t inFlightCount() const {
        std::lock_guard lock(mutex_);
        return inFlight_.size();
    }

    // How many callers have joined the run in flight for `key` (0 when none runs).
    std::size_t joinerCount(const Key& key) const {
        std::lock_guard lock(mutex_);
        auto found = inFlight_.find(key);
        return found == inFlight_.end() ? 0 : found->second.joiners;
    }

    // How many callers have joined a run in flight, over every key.
    std::size_t totalJoinerCount() const {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto& [key, entry] : inFlight_) total += entry.joiners;
        return total;
    }

private:
    void finish(const Key& key) {
        std::lock_guard lock(mutex_);
        inFlight_.erase(key);
    }

    struct Entry {
        std::shared_future<Value> future;
        std::size_t joiners;
    };
    mutable std::mutex mutex_;
    std::map<Key, Entry> inFlight_;
};

// The same sharing for a service with one piece of work and no keys (a refresh, a check): callers
// that arrive while it runs join it; a caller arriving after it ended runs it again. `Value` may
// be void.
template <class Value = void>
class SingleFlightTask {
public:
    template <class F>
    Value run(F&& work) {
        if constexpr (std::is_void_v<Value>) {
            flight_.run(std::monostate{}, [&] {
                std::forward<F>(work)();
                return std::monostate{};
            });
        } else {
            return flight_.run(std::monostate{}, std::forward<F>(work));
        }
    }

    bool isRunning() const { return flight_.inFlightCount() != 0; }
    // How many callers have joined the run in flight (0 when none runs).
    std::size_t joinerCount() const { return flight_.joinerCount(std::monostate{}); }

private:
    SingleFlight<std::monostate, std::conditional_t<std::is_void_v<Value>, std::monostate, Value>> flight_;
};

}  // namespace tandrel
