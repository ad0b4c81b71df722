#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tandrel {

class Clock;
class MainExecutor;

// Runs an action on the main thread once things have been quiet for `delay` seconds: every
// schedule() restarts the wait, cancel() drops it. The wait runs on the injected clock (a manual
// clock in tests), on one thread of its own that the destructor stops and joins; the action
// runs only on the main thread and never after cancel(), a later schedule() or destruction.
class DebounceTimer {
public:
    DebounceTimer(Clock& clock, MainExecutor& main, double delay, std::function<void()> action);
    ~DebounceTimer();
    DebounceTimer(const DebounceTimer&) = delete;
    DebounceTimer& operator=(const DebounceTimer&) = delete;

    void schedule();
    void cancel();
    bool isPending() const;

private:
    void run(std::stop_token stop);

    Clock& clock_;
    MainExecutor& main_;
    const double delay_;

    // Shared with tasks posted to the main thread, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::uint64_t generation = 0;  // the schedule() whose action may run
        bool alive = true;
        std::function<void()> action;
    };
    std::shared_ptr<State> shared_;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<double> deadline_;
    std::uint64_t generation_ = 0;
    std::stop_source wakeSleeper_;
    std::jthread thread_;
};

}  // namespace tandrel
