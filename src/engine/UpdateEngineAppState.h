#pragma once

#include <unordered_map>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The engine's unfiltered rows and how many checks work on each application. Main thread only;
// shared with the coordinators of a check so that their checking marks balance even when the
// engine is gone.
struct UpdateEngineAppState {
    // The rows of the last applyApps before filtering, newer editions recomputed.
    std::vector<AppWithUpdate> unfilteredApps;
    // Application identifier -> checks in flight (check runs and single refreshes alike); no entry
    // means none.
    std::unordered_map<Uuid, int> checkingCounts;
};

}  // namespace tandrel
