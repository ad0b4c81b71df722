#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// Update All: which rows may be updated without asking the user anything, and a run of one
// operation per row with a bounded number running at once. Holds no state.
namespace UpdateBatchUpdateCoordinator {

inline constexpr std::string_view licenseReviewMessage =
    "Some updates need a license review. Open each flagged update individually before installing.";
inline constexpr std::string_view noEligibleAppsMessage = "No apps available for automated update";

// The rows to run, in input order, and none; or no rows and the sentence that says why.
struct PreparedBatch {
    std::vector<AppWithUpdate> batch;
    std::optional<std::string> message;
};

// Whether the row can be updated without a question: an available update of its own edition that
// needs no licence review, an action that installs (App Store, Homebrew, download), no
// architecture migration waiting for approval, no publisher migration and no downgrade.
bool isEligible(const AppWithUpdate& row);

// The eligible rows of applications that are not ignored, in the given order; when none is left,
// the licence-review sentence if a candidate needs a review, else the no-apps sentence.
PreparedBatch prepareBatch(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignoredAppIds);

// Runs `operation` once per row with at most `limit` (at least 1) running at once; rows start in
// batch order, each one after the first `limit` when an earlier one has finished. Blocks until all
// have finished; call it on a worker thread. `operation` must not throw.
void run(const std::vector<AppWithUpdate>& batch, int limit, const std::function<void(const AppWithUpdate&)>& operation);

}  // namespace UpdateBatchUpdateCoordinator

}  // namespace tandrel
