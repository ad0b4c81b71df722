#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "base/Clock.h"

namespace tandrel::test {

// A ManualClock that also knows the instants its sleepers wait for, so a test reads the length of a
// pause instead of advancing to just before its end and watching (in real time) for an early wake.
class PauseRecordingClock final : public Clock {
public:
    double now() const override { return clock_.now(); }

    bool sleepUntil(double instant, std::stop_token stop = {}) override {
        std::multiset<double>::iterator sleeper;
        {
            std::lock_guard lock(mutex_);
            sleeper = deadlines_.insert(instant);
        }
        changed_.notify_all();
        const bool reached = clock_.sleepUntil(instant, std::move(stop));
        {
            std::lock_guard lock(mutex_);
            deadlines_.erase(sleeper);
        }
        changed_.notify_all();
        return reached;
    }

    void advance(double seconds) { clock_.advance(seconds); }
    std::size_t sleeperCount() const { return clock_.sleeperCount(); }
    bool waitForSleepers(std::size_t count) const { return clock_.waitForSleepers(count); }

    // Blocks (in real time, at most `limit`) until a thread sleeps toward an instant later than
    // `instant` (after advance() ended one pause: the sleeper of the next one), and answers that
    // instant; none when no such sleeper came.
    std::optional<double> waitForSleeperAfter(double instant,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return !deadlines_.empty() && *deadlines_.rbegin() > instant; }))
            return std::nullopt;
        return *deadlines_.rbegin();
    }

private:
    ManualClock clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::multiset<double> deadlines_;
};

}  // namespace tandrel::test
