/*
 * Keeps each started thread beside a flag its body sets last, which tells threads that can be
 * joined at once from those still working.
 */
#include "ThreadSet.h"

#include <utility>

namespace tandrel {

ThreadSet::~ThreadSet() {
    // Emptied under the lock but joined after it, so work still running can call running() without
    // deadlock.
    std::list<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    // jthread joins on destruction.
}

void ThreadSet::spawn(std::function<void()> work) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A failed thread start throws here, before any entry is added.
    std::jthread thread([work = std::move(work), done] {
        work();
        done->store(true, std::memory_order_release);
    });
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(done), std::move(thread)});
}

void ThreadSet::reap() {
    std::list<Entry> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Taken before the splice, after which `it` would lead on through `finished`.
            auto next = std::next(it);
            if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), entries_, it);
            it = next;
        }
    }
    // Joined outside the lock: a finished thread may still be returning from its body.
}

std::size_t ThreadSet::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Entry& entry : entries_)
        if (!entry.done->load(std::memory_order_acquire)) ++count;
    return count;
}

}  // namespace tandrel
