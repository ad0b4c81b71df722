/*
 * Keeps a count of rows with an available update, adjusting it by the replaced rows where possible
 * and recounting otherwise.
 */
#include "model/AvailableUpdateTally.h"

#include <algorithm>

namespace tandrel {

bool AvailableUpdateTally::counts(const AppWithUpdate& row, const std::set<Uuid>& ignoredAppIds) {
    if (!row.baseIsUpdateAvailable || row.candidateOutsideInstalledEdition() || row.isCellarApp) return false;
    return !ignoredAppIds.contains(row.installation.id);
}

std::int64_t AvailableUpdateTally::count(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds) {
    return std::ranges::count_if(apps, [&](const AppWithUpdate& row) { return counts(row, ignoredAppIds); });
}

void AvailableUpdateTally::recount(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds) {
    value_ = count(apps, ignoredAppIds);
    counted_ = true;
}

void AvailableUpdateTally::listChanged(const std::vector<AppWithUpdate>& apps, const std::optional<ReplacedRows>& replaced,
                                       const std::set<Uuid>& ignoredAppIds) {
    // Adjusting needs an earlier count to start from and positions that exist in the new list; one
    // position out of range forces a full recount.
    if (!counted_ || !replaced ||
        std::ranges::any_of(*replaced, [&](const auto& entry) { return entry.first >= apps.size(); })) {
        recount(apps, ignoredAppIds);
        return;
    }
    for (const auto& [position, before] : *replaced) {
        // Both sides use the same ignored set: at 5, a row that counted before and no longer does
        // gives 4.
        value_ -= counts(before, ignoredAppIds) ? 1 : 0;
        value_ += counts(apps[position], ignoredAppIds) ? 1 : 0;
    }
}

}  // namespace tandrel
