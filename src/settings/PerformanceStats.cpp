/*
 * Hands out one process-wide object, built on first use, that drops recorded durations; one lock
 * guards the list that a reset clears and appChecks copies out.
 */
#include "settings/PerformanceStats.h"

namespace tandrel {

PerformanceStats& PerformanceStats::shared() {
    static PerformanceStats stats;
    return stats;
}

void PerformanceStats::record(const AppInstallation& /*installation*/, double /*seconds*/) {}

std::string PerformanceStats::reportAndReset() {
    std::lock_guard lock(mutex_);
    appChecks_.clear();
    return {};
}

std::vector<PerformanceStats::AppCheck> PerformanceStats::appChecks() const {
    std::lock_guard lock(mutex_);
    return appChecks_;
}

}  // namespace tandrel
