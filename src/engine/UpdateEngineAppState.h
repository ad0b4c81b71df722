#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/SharedValue.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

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
