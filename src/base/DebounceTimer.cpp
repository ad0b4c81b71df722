/*
 * The calling threads and one worker thread work together through a generation number: schedule()
 * and cancel() raise it, and a wait or posted task that carries an older number does nothing. The
 * worker sleeps until the deadline, then posts the action to the main executor. Where both locks
 * are held, mutex_ is taken before the shared state's mutex.
 */
#include "base/DebounceTimer.h"

#include "base/Clock.h"
#include "base/MainExecutor.h"

namespace tandrel {

DebounceTimer::DebounceTimer(Clock& clock, MainExecutor& main, double delay, std::function<void()> action)
    : clock_(clock), main_(main), delay_(delay), shared_(std::make_shared<State>()) {
    shared_->action = std::move(action);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DebounceTimer::~DebounceTimer() {
    {
        // Clearing alive first turns tasks already posted into no-ops; they hold the state, not
        // this object.
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
    }
    thread_.request_stop();
    {
        std::lock_guard lock(mutex_);
        wakeSleeper_.request_stop();
    }
    changed_.notify_all();
    thread_.join();
}

void DebounceTimer::schedule() {
    std::lock_guard lock(mutex_);
    ++generation_;
    // With a delay of 0.5, calls at 10.0 and 10.3 lead to one action, due at 10.8.
    deadline_ = clock_.now() + delay_;
    wakeSleeper_.request_stop();
    // A stop request cannot be withdrawn, so the next sleep needs a fresh source.
    wakeSleeper_ = std::stop_source();
    {
        std::lock_guard stateLock(shared_->mutex);
        shared_->generation = generation_;
    }
    changed_.notify_all();
}

void DebounceTimer::cancel() {
    std::lock_guard lock(mutex_);
    ++generation_;
    deadline_.reset();
    wakeSleeper_.request_stop();
    wakeSleeper_ = std::stop_source();
    {
        std::lock_guard stateLock(shared_->mutex);
        shared_->generation = generation_;
    }
    changed_.notify_all();
}

bool DebounceTimer::isPending() const {
    std::lock_guard lock(mutex_);
    return deadline_.has_value();
}

void DebounceTimer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return deadline_.has_value(); })) return;
        const double deadline = *deadline_;
        const std::uint64_t generation = generation_;
        std::stop_source wake = wakeSleeper_;
        lock.unlock();

        std::stop_callback onStop(stop, [wake]() mutable { wake.request_stop(); });
        const bool reached = clock_.sleepUntil(deadline, wake.get_token());
        if (stop.stop_requested()) return;
        if (!reached) continue;  // rescheduled or cancelled meanwhile

        lock.lock();
        // A schedule() or cancel() may slip in between the end of the sleep and this lock.
        if (generation_ != generation || !deadline_) continue;
        deadline_.reset();
        lock.unlock();

        main_.post([state = shared_, generation] {
            std::function<void()> action;
            {
                std::lock_guard stateLock(state->mutex);
                if (!state->alive || state->generation != generation) return;
                action = state->action;
            }
            // Called with the mutex free, so the action may itself call schedule() or cancel().
            if (action) action();
        });
    }
}

}  // namespace tandrel
