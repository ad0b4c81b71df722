/*
 * Keeps the abandoned works in one list under a mutex: keep adds to it, joinFinished prunes it,
 * the destructor empties it to stop what remains.
 */
#include "base/Timeout.h"

#include <algorithm>

namespace tandrel {

TimeoutRunner::~TimeoutRunner() {
    std::vector<Abandoned> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.swap(abandoned_);
    }
    // request_stop runs registered stop callbacks on this thread, so it is called with mutex_
    // released.
    for (auto& entry : remaining) entry.stop.request_stop();
    // threads_ joins them once this body has run.
}

TimeoutRunner& TimeoutRunner::shared() {
    static TimeoutRunner runner;
    return runner;
}

std::size_t TimeoutRunner::joinFinished() {
    std::lock_guard lock(mutex_);
    std::erase_if(abandoned_, [](const Abandoned& entry) { return entry.finished->load(); });
    return abandoned_.size();
}

void TimeoutRunner::keep(std::stop_source stop, std::shared_ptr<std::atomic<bool>> finished) {
    std::lock_guard lock(mutex_);
    abandoned_.push_back(Abandoned{std::move(stop), std::move(finished)});
}

}  // namespace tandrel
