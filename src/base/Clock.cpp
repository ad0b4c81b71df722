/*
 * Measures time and sleeps on it in two ways: against the real boot clock, and against a number
 * that moves only when advance is called. A relative sleep becomes an absolute instant once, then
 * goes through the virtual sleepUntil. In the manual clock one mutex guards the time, the sleeper
 * count and the due instants, and one condition variable serves both sleepers and waitForSleepers.
 */
#include "base/Clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tandrel {

namespace {

// The longest single real wait of BootClock: the condition variable measures on
// CLOCK_MONOTONIC, which stops during a suspend, so long sleeps re-check the boot clock.
constexpr double kLongestRealWait = 1.0;

std::chrono::nanoseconds toNanoseconds(double seconds) {
    // Rounds up, so 0.4 ns left becomes a 1 ns wait and not a zero wait that would spin.
    return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

bool Clock::sleepFor(double seconds, std::stop_token stop) {
    if (!(seconds > 0)) return true;
    return sleepUntil(now() + seconds, std::move(stop));
}

double BootClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool BootClock::sleepUntil(double instant, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        const double remaining = instant - now();
        if (!(remaining > 0)) return true;
        if (stop.stop_requested()) return false;
        // The predicate never holds, so only the time-out or a stop ends this wait; 2.5 s are
        // slept as about 1, 1 and 0.5 s.
        wakeup_.wait_for(lock, stop, toNanoseconds(std::min(remaining, kLongestRealWait)), [] { return false; });
    }
}

BootClock& BootClock::shared() {
    static BootClock clock;
    return clock;
}

double ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ManualClock::sleepUntil(double instant, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    // The iterator lets this sleeper erase its own entry even when another waits for the same
    // instant.
    const auto due = dueTimes_.insert(instant);
    changed_.notify_all();  // waitForSleepers
    // Returns the predicate's last value, so an instant already reached wins over a requested
    // stop.
    const bool reached = changed_.wait(lock, stop, [&] { return !(now_ < instant); });
    dueTimes_.erase(due);
    --sleepers_;
    changed_.notify_all();
    return reached;
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        if (seconds > 0) now_ += seconds;
    }
    changed_.notify_all();
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

std::vector<double> ManualClock::dueTimes() const {
    std::lock_guard lock(mutex_);
    return {dueTimes_.begin(), dueTimes_.end()};
}

bool ManualClock::waitForSleepers(std::size_t count, std::chrono::milliseconds realTimeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeout, [&] { return sleepers_ >= count; });
}

}  // namespace tandrel
