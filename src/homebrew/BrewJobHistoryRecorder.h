#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/WorkerPool.h"
#include "homebrew/BrewJob.h"

namespace tandrel {

class PreferencesStore;

// The job manager's announcement that a job ended: the finished job as its object, and under
// "pendingFormulaUpdates" (a vector of PendingFormulaUpdate) and "pendingAdoptions" (a vector of
// PendingHomebrewAdoption) what it carried. Values of another type count as missing.
struct BrewJobFinishedNotification {
    std::any object;
    std::optional<std::map<std::string, std::any>> userInfo;
};
using BrewJobFinishedNotifications = Signal<const BrewJobFinishedNotification&>;

// Which casks a finished job upgraded: none, all of them, or the listed tokens (lower-case,
// trimmed, non-empty).
struct CaskUpgradeScope {
    enum class Kind { none, allCasks, tokens };
    Kind kind = Kind::none;
    std::set<std::string> tokens;

    bool operator==(const CaskUpgradeScope&) const = default;
};

// The scope of a successful cask upgrade job; none for any other job.
CaskUpgradeScope completedCaskUpgradeScope(const BrewJob& job);

// Writes the formula upgrades of successful Homebrew jobs into the update history: one entry per
// pending formula update, with every text redacted and on one line.
namespace BrewJobHistoryRecorder {

struct Services {
    PreferencesStore* preferencesStore = nullptr;
    MainExecutor* main = nullptr;
    WorkerPool* pool = nullptr;             // runs the recording
    std::function<double()> wallClock;      // seconds since 1970; none: the system clock
};

// Observes finished jobs (delivered on the main thread) for as long as the subscription lives.
BrewJobFinishedNotifications::Subscription startObserving(BrewJobFinishedNotifications& notifications,
                                                          Services services);
// Main thread: starts the recording of a successful job's formula updates and returns.
void handleJobFinished(const BrewJobFinishedNotification& notification, const Services& services);
// Adds the entries one after the other, each on the main thread. Blocks; worker thread.
void recordFormulaUpdates(const std::vector<PendingFormulaUpdate>& updates, const Services& services);

}  // namespace BrewJobHistoryRecorder

}  // namespace tandrel
