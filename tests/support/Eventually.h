#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tandrel::test {

// Polls `condition` until it holds or `limit` (real time) has passed; answers its last value. For
// waiting on another thread's progress, never for a time-out of the code under test (those run on
// a ManualClock).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tandrel::test
