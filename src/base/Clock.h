#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

namespace tandrel {

// Monotonic time in seconds, and sleeps that can be cut short by a stop token.
// Services take a Clock& so that tests can drive time by hand (ManualClock) and no test
// sleeps to wait for a time-out. Wall-clock instants for stored records come from
// nowSince1970() in base/Dates.h, never from here.
class Clock {
public:
    virtual ~Clock() = default;

    // Seconds on a monotonic time line with an arbitrary origin.
    virtual double now() const = 0;

    // Sleeps until now() >= instant. Returns true when the instant was reached, false when
    // `stop` was requested first (also when it was already requested on entry).
    virtual bool sleepUntil(double instant, std::stop_token stop = {}) = 0;

    // Sleeps for `seconds`; zero, negative and NaN return true at once. Else as sleepUntil.
    bool sleepFor(double seconds, std::stop_token stop = {});
};

// The real clock: CLOCK_BOOTTIME, which keeps counting while the machine sleeps, so a
// back-off or a TTL measured across a suspend is not stretched.
class BootClock final : public Clock {
public:
    double now() const override;
    bool sleepUntil(double instant, std::stop_token stop = {}) override;

    // One process-wide instance for code that has no clock injected.
    static BootClock& shared();

private:
    std::mutex mutex_;
    std::condition_variable_any wakeup_;
};

// A clock that moves only when a test advances it. Sleepers wake as soon as an advance
// reaches their instant, or when their stop token is requested.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 0.0) : now_(start) {}

    double now() const override;
    bool sleepUntil(double instant, std::stop_token stop = {}) override;

    // Moves time forward (negative values are ignored) and wakes the sleepers that are due.
    void advance(double seconds);

    // Threads currently blocked in sleepUntil/sleepFor.
    std::size_t sleeperCount() const;

    // The instants the current sleepers wait for, earliest first. A sleeper whose instant lies
    // after now() has not been woken by the clock, whatever the threads' real timing.
    std::vector<double> dueTimes() const;

    // Blocks the calling thread (in real time, at most `realTimeout`) until at least `count`
    // threads sleep on this clock. Tests call it before advance() so that the advance does
    // not happen before the sleeper has computed its deadline. Returns whether it happened.
    bool waitForSleepers(std::size_t count,
                         std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    double now_;
    std::size_t sleepers_ = 0;
    std::multiset<double> dueTimes_;
};

}  // namespace tandrel
