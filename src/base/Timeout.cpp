#include "base/Timeout.h"

#include <algorithm>

namespace tandrel {

TimeoutRunner::~TimeoutRunner() {
    std::vector<Abandoned> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.swap(abandoned_);
    }
    for (auto& entry : remaining) entry.thread.request_stop();
    remaining.clear();  // joins
}

TimeoutRunner& TimeoutRunner::shared() {
    static TimeoutRunner runner;
    return runner;
}

std::size_t TimeoutRunner::joinFinished() {
    std::vector<Abandoned> finished;
    std::size_t stillRunning = 0;
    {
        std::lock_guard lock(mutex_);
        auto split = std::partition(abandoned_.begin(), abandoned_.end(),
                                    [](const Abandoned& entry) { return !entry.finished->load(); });
        finished.assign(std::make_move_iterator(split), std::make_move_iterator(abandoned_.end()));
        abandoned_.erase(split, abandoned_.end());
        stillRunning = abandoned_.size();
    }
    finished.clear();  // joins outside the lock; these threads are at their very end
    return stillRunning;
}

void TimeoutRunner::keep(std::jthread thread, std::shared_ptr<std::atomic<bool>> finished) {
    std::lock_guard lock(mutex_);
    abandoned_.push_back(Abandoned{std::move(thread), std::move(finished)});
}

}  // namespace tandrel
