#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tandrel {

// A one-time "done" that one thread signals and another waits for. The wait also ends as soon as
// one of its stop tokens is requested: the thread that would signal may be gone when the program
// quits. Copies share one state, so a copy can travel into the work that signals it. Any thread.
class CompletionSignal {
public:
    CompletionSignal() : state_(std::make_shared<State>()) {}

    // Marks the work done and wakes every waiter; later calls do nothing.
    void signal() const {
        {
            std::scoped_lock lock(state_->mutex);
            state_->done = true;
        }
        state_->changed.notify_all();
    }

    bool isSignalled() const {
        std::scoped_lock lock(state_->mutex);
        return state_->done;
    }

    // Blocks until the signal (true) or until one of `stops` is requested first (false).
    bool wait(std::initializer_list<std::stop_token> stops = {}) const {
        std::vector<std::unique_ptr<std::stop_callback<Wake>>> wakes;
        wakes.reserve(stops.size());
        for (const std::stop_token& stop : stops) wakes.push_back(std::make_unique<std::stop_callback<Wake>>(stop, Wake{state_.get()}));
        const auto stopped = [&] {
            for (const std::stop_token& stop : stops)
                if (stop.stop_requested()) return true;
            return false;
        };
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->done || stopped(); });
        return state_->done;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    // Wakes the waiters when a stop is requested (under the lock, so no wake-up is lost).
    struct Wake {
        State* state;
        void operator()() const {
            { std::scoped_lock lock(state->mutex); }
            state->changed.notify_all();
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace tandrel
