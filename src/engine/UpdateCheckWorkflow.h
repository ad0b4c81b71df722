#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "engine/ReleaseNotesPipelineRunning.h"
#include "engine/UpdateProviderChecker.h"
#include "model/AppWithUpdate.h"
#include "model/ReleaseNotesResult.h"

namespace tandrel {

class NotificationManager;

// The snapshot one check run takes of the engine and of the settings before its checks.
struct UpdateCheckWorkflowInput {
    // The engine's rows before filtering, as the run found them: the merge lays the checked rows
    // over them.
    std::vector<AppWithUpdate> currentApps;
    ProviderCheckContext providerCheckContext;  // the registry and the machine, for the checks
    std::set<Uuid> ignoredIds;
    std::set<std::string> knownCaskRevisionBundleIDs;
    std::optional<std::string> currentUpdateCheckReason;
    bool activeOperationsIsEmpty = true;
    bool autoInstallUpdates = false;
    bool autoUpgradeHomebrewFormulae = false;
    bool useCustomInstallSchedule = false;
    std::int64_t autoInstallHour = 9;
    std::int64_t autoInstallMinute = 0;
    double autoInstallInterval = 86400;
    std::int64_t autoInstallDay = 2;
};

// Which updates a run installs without asking, and whether it starts the formula auto-upgrade.
struct UpdateAutoInstallDecision {
    std::vector<AppWithUpdate> candidates;
    bool shouldStartFormulaAutoUpgrade = false;

    bool operator==(const UpdateAutoInstallDecision&) const = default;

    static const UpdateAutoInstallDecision none;
};

// Refreshes the Homebrew facts of the casks behind the rows to check (the cask index implements
// it): starts the refresh and returns at once; until a cask's refresh has run, a check that reads
// its facts waits for it (the Homebrew source does), and every other check goes ahead. Never fails
// towards the caller; stops between chunks when asked.
class CaskFactsRefreshing {
public:
    virtual ~CaskFactsRefreshing() = default;
    virtual void startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) = 0;
    // Blocks until the cask catalogue has been read: the read under way (a launch's, beside its
    // scan) is waited for, and with none it is read now. Returns at once once it has been read.
    virtual void awaitCatalogue() = 0;
};

// The release-notes work that follows a check run (the pre-warm coordinator implements it): it
// cancels what the previous run started and resolves notes for the applied rows, handing them back
// through `applyResolvedNotes` on the main thread. Main thread.
class CheckReleaseNotesWork {
public:
    virtual ~CheckReleaseNotesWork() = default;
    virtual void start(const std::vector<AppWithUpdate>& applied,
                       std::function<void(const std::map<Uuid, ReleaseNotesResult>&)> applyResolvedNotes,
                       std::function<std::vector<AppWithUpdate>()> currentAppsSnapshot) = 0;
    // `start` in two steps, for a run whose main-thread part must stay short at any size: the
    // work items of the applied rows, made on any thread (they are read from the rows alone), then
    // on the main thread the start with those items.
    virtual std::vector<PipelineWorkItem> workItems(const std::vector<AppWithUpdate>& applied) const = 0;
    virtual void startItems(std::vector<PipelineWorkItem> items,
                            std::function<void(const std::map<Uuid, ReleaseNotesResult>&)> applyResolvedNotes,
                            std::function<std::vector<AppWithUpdate>()> currentAppsSnapshot) = 0;
    // Cancels whatever the runs so far started (the engine's teardown).
    virtual void cancelAll() = 0;
};

// The steps of a check run between its start and its finish: which rows are checked, the checks,
// and the merge with the automatic-install decision. Stateless.
namespace UpdateCheckWorkflow {

inline constexpr std::string_view logCategory = "UpdateCheckWorkflow";
// A slot of the installation schedule counts from 15 minutes before to 15 minutes after.
inline constexpr double installWindowSeconds = 900;

// `toCheck` points into `rows`, the list that was partitioned, which the partition keeps: a run
// partitions the engine's shared list without copying the rows it checks.
struct Partition {
    std::shared_ptr<const std::vector<AppWithUpdate>> rows;
    std::vector<const AppWithUpdate*> toCheck;
    std::vector<AppWithUpdate> ignored;
    std::vector<AppWithUpdate> skipped;  // always empty: nothing else is set aside
};

// The rows of ignored applications set aside; the others in check order: rows that show an
// available update first (each row scores its position, plus 1000 when it shows none; equal
// scores keep list order).
Partition partitionApps(std::shared_ptr<const std::vector<AppWithUpdate>> apps, const std::set<Uuid>& ignoredIds);

// The cask tokens of the rows to check, as the refresh of their facts takes them.
std::vector<std::string> caskTokensToCheck(const std::vector<const AppWithUpdate*>& toCheck);

// Starts the refresh of the cask facts of the rows to check and checks them meanwhile with
// min(rows, 20) checks at once, each within 45 s (a check that reads a cask's facts waits for its
// chunk of the refresh). None when `stop` was requested before or during the checks (no check
// starts after it, and none still under way is waited for). `handOff`, when given, is handed each
// rebuilt row as its check ends, on a worker thread, and the list answered is then empty.
// Blocks: never on the main thread.
std::optional<std::vector<AppWithUpdate>> performChecks(const UpdateCheckWorkflowInput& input,
                                                        const std::vector<const AppWithUpdate*>& toCheck,
                                                        CaskFactsRefreshing* caskFacts, Clock& clock, WorkerPool& pool,
                                                        std::stop_token stop,
                                                        const std::function<void(AppWithUpdate)>& handOff = {});

struct MergeOutcome {
    std::shared_ptr<const std::vector<AppWithUpdate>> applied;  // the engine's published rows
    UpdateAutoInstallDecision decision;
};

// Main thread: merges the checked rows over the input's rows, applies them, announces the
// available updates (not ignored, not Cellar, inside the installed edition), starts the
// release-notes work and decides the automatic installation. `now` is the wall clock in seconds
// since 1970. Consumes the run's rows (the input's, the checked ones and the partition's): each
// is let go as soon as the merge has used it.
MergeOutcome mergeResults(UpdateCheckWorkflowInput input, std::vector<AppWithUpdate> checked, Partition partition,
                          NotificationManager* notifications,
                          CheckReleaseNotesWork* releaseNotes,
                          const std::function<std::shared_ptr<const std::vector<AppWithUpdate>>(
                              std::vector<AppWithUpdate>)>& applyApps,
                          const std::function<void(const std::map<Uuid, ReleaseNotesResult>&)>& applyResolvedNotes,
                          const std::function<std::vector<AppWithUpdate>()>& currentAppsSnapshot, double now);
// Main thread: what follows once a run's rows are applied (`applied`, the published rows): the
// log line, the announcement, the release-notes work and the automatic installation's decision,
// as mergeResults does.
MergeOutcome announceApplied(const UpdateCheckWorkflowInput& input,
                             std::shared_ptr<const std::vector<AppWithUpdate>> applied,
                             NotificationManager* notifications, CheckReleaseNotesWork* releaseNotes,
                             const std::function<void(const std::map<Uuid, ReleaseNotesResult>&)>& applyResolvedNotes,
                             const std::function<std::vector<AppWithUpdate>()>& currentAppsSnapshot, double now);

// The first half of announceApplied, for a caller that makes the release-notes work off the main
// thread: the log line and the announcement. Main thread.
void announceUpdates(const UpdateCheckWorkflowInput& input, const std::vector<AppWithUpdate>& applied,
                     NotificationManager* notifications);

// Only "auto." runs install automatically: inside the installation window (always for
// "auto.install-schedule" or without a custom schedule), with no update operation registered, the
// applied rows that pass every candidate test; the formula auto-upgrade whenever it got that far.
UpdateAutoInstallDecision autoInstallDecision(const UpdateCheckWorkflowInput& input,
                                              const std::vector<AppWithUpdate>& applied, double now);

// The next slot of the custom installation schedule found searching forward from 900.001 s before
// `now`, in the user's calendar and time zone; none for out-of-range values or an interval that is
// not hourly, 4-hourly, 12-hourly, daily, weekly or monthly.
std::optional<double> nextInstallSlot(const UpdateCheckWorkflowInput& input, double now);
bool isInsideInstallWindow(const UpdateCheckWorkflowInput& input, double now);

}  // namespace UpdateCheckWorkflow

}  // namespace tandrel
