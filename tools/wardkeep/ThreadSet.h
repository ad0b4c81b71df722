#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tandrel {

// Threads that the daemon starts for connections and for the commands they run, each joined:
// finished ones when the next one starts (or on reap()), the rest when the set is destroyed.
// None is ever detached, so a finished connection or command leaves no thread behind.
class ThreadSet {
public:
    ThreadSet() = default;
    ~ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    void spawn(std::function<void()> work);
    // Joins every thread that has finished.
    void reap();
    // Threads started and not yet finished.
    std::size_t running() const;

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
};

}  // namespace tandrel
