#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// Whether `rows` is held by no one else, so that it may be written in place. Every other holder
// has let it go with a releasing decrement of the count (as every shared_ptr's must be, for its
// deleter's sake) and use_count() read the last of them; the fence turns that read into an
// acquire, so whatever those holders read of the rows is done before they are written.
template <class Rows>
bool heldAlone(const std::shared_ptr<Rows>& rows) {
    if (!rows || rows.use_count() != 1) return false;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences: the same order through an acquiring decrement.
    { const std::shared_ptr<Rows> acquire = rows; }
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
}

// The engine's unfiltered rows and how many checks work on each application. Main thread only;
// shared with the coordinators of a check so that their checking marks balance even when the
// engine is gone.
struct UpdateEngineAppState {
    // The rows of the last applyApps before filtering, newer editions recomputed; a scan reads them
    // on its own thread (shared()), so they are written in place only while no one else holds them.
    const std::vector<AppWithUpdate>& unfilteredApps() const { return *unfiltered_; }
    std::shared_ptr<const std::vector<AppWithUpdate>> sharedUnfilteredApps() const { return unfiltered_; }
    // The rows to write in place: a copy of them first while someone else still reads them.
    std::vector<AppWithUpdate>& writableUnfilteredApps() {
        if (!heldAlone(unfiltered_)) unfiltered_ = std::make_shared<std::vector<AppWithUpdate>>(*unfiltered_);
        return *unfiltered_;
    }
    // Puts `rows` in their place and answers the rows they replace.
    std::shared_ptr<const std::vector<AppWithUpdate>> replaceUnfilteredApps(std::vector<AppWithUpdate> rows) {
        return std::exchange(unfiltered_, std::make_shared<std::vector<AppWithUpdate>>(std::move(rows)));
    }

    // Application identifier -> checks in flight (check runs and single refreshes alike); no entry
    // means none.
    std::unordered_map<Uuid, int> checkingCounts;

private:
    std::shared_ptr<std::vector<AppWithUpdate>> unfiltered_ = std::make_shared<std::vector<AppWithUpdate>>();
};

}  // namespace tandrel
