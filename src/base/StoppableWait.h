#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>

namespace tandrel {

// Waits for a value that another thread (usually the main thread) will set, giving up as soon as
// `stop` is requested: the thread that would answer may already be gone when the program quits.
template <typename T>
std::optional<T> waitUnlessStopped(std::future<T>& future, std::stop_token stop) {
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (stop.stop_requested()) return std::nullopt;
    }
    return future.get();
}

}  // namespace tandrel
