#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "engine/UpdateCheckScheduler.h"
#include "engine/UpdateCheckWorkflow.h"
#include "engine/UpdateProviderChecker.h"
#include "model/AppWithUpdate.h"
#include "model/ReleaseNotesResult.h"
#include "process/ShellExecutor.h"

namespace tandrel {

class NotificationManager;
class PreferencesStore;

// One outdated-package list of the Homebrew views (formulae or casks). Loading blocks and never
// fails towards the caller: a failure shows as the list's error message.
class HomebrewOutdatedListLoading {
public:
    virtual ~HomebrewOutdatedListLoading() = default;
    virtual void loadOutdated(bool force, std::stop_token stop) = 0;
    // None after a load that succeeded.
    virtual std::optional<std::string> errorMessage() const = 0;
};

// Copies of one published list for the batches of a check run to write into, made off the main
// thread so that no batch copies the list there: two, as a batch writes into the list published
// two changes before it (one is enough for the run's last).
struct CheckedRowsCopies {
    std::shared_ptr<const std::vector<AppWithUpdate>> base;
    std::shared_ptr<std::vector<AppWithUpdate>> first;
    std::shared_ptr<std::vector<AppWithUpdate>> second;

    // Copies `base` (twice, or once); none once `stop` is requested. Blocks; any thread (a
    // published list is never changed).
    static CheckedRowsCopies of(std::shared_ptr<const std::vector<AppWithUpdate>> base, bool twice = true,
                                std::stop_token stop = {});
};

// Conducts one check run from its first log line to its last. Keeps nothing between runs: the
// engine hands every run its services (Dependencies) and callbacks into itself (State).
//
// A run executes on a worker thread, blocking there while it waits (the command-line refresh, the
// re-read of installed versions, the checks); every step that reads or writes the engine or the
// settings runs on the main thread through the main executor, so the main thread never waits.
// The rows the checks have rebuilt are laid over the list as they come (`interimPublishInterval`),
// so the list fills in during the run; at the end the rows no batch brought are laid over it the
// same way, and only then does the run log, notify, persist and decide the automatic installation.
// No step on the main thread copies or rebuilds the whole list: the copies batches write into are
// made on the run's thread.
namespace UpdateEngineCheckCoordinator {

inline constexpr std::string_view logCategory = "UpdateCheck";
// While a run goes on, the rows checked so far reach the list in batches: the first at once, the
// next ones at most this often (real time: it paces the list's redraws, nothing else).
inline constexpr std::chrono::milliseconds interimPublishInterval{250};

struct Dependencies {
    PreferencesStore* preferencesStore = nullptr;       // read on the main thread
    std::shared_ptr<UpdateCheckScheduler> checkScheduler;  // main thread
    ProviderCheckContext providerCheckContext;
    Clock* clock = nullptr;  // the checks' time-outs and the run's duration
    WorkerPool* pool = nullptr;
    CaskFactsRefreshing* caskFacts = nullptr;
    NotificationManager* notifications = nullptr;
    CheckReleaseNotesWork* releaseNotes = nullptr;
    // Refreshes the command-line package lists; true when both were reloaded without an error.
    // Blocks; called on the run's thread.
    std::function<bool(std::stop_token)> refreshCommandLineUpdates;
    // Starts the write of the update-information cache from the applied rows and returns at once.
    // Called on the run's thread.
    std::function<void(std::shared_ptr<const std::vector<AppWithUpdate>>)> persistUpdateInfo;
    // Starts the Homebrew formula auto-upgrade, which tests its settings once more.
    std::function<void()> startFormulaAutoUpgrade;
    std::function<double()> wallClock;  // seconds since 1970
};

// Callbacks into the engine; all called on the main thread except the blocking
// refreshInstalledVersionsFromDisk, which the run calls on its own thread.
struct State {
    std::function<std::shared_ptr<const std::vector<AppWithUpdate>>()> apps;  // the published rows, shared
    std::function<std::vector<AppWithUpdate>()> currentAppsSnapshot;
    std::function<bool()> activeOperationsIsEmpty;
    bool isCheckingUpdates = false;
    std::function<bool()> shouldStillOwnRefreshState;
    std::function<void(bool)> setIsCheckingUpdates;
    std::function<void(bool)> setRefreshPhaseChecking;  // true: checking, false: none
    std::function<void(std::optional<std::string>)> setErrorMessage;
    std::function<void(const std::string&, double)> recordCheckAttempt;
    std::function<void(std::optional<double>)> setLastCheckFinishedAt;  // on the run's clock
    std::function<void()> refreshInstalledVersionsFromDisk;
    std::function<void(const std::vector<Uuid>&)> markChecking;
    std::function<void(const std::vector<Uuid>&)> unmarkChecking;
    std::function<std::shared_ptr<const std::vector<AppWithUpdate>>(std::vector<AppWithUpdate>)> applyApps;
    // Lays rows the running check has rebuilt over the list in place (the interim batches), with
    // the learned cask-revision layouts.
    std::function<void(const std::vector<AppWithUpdate>&, const std::set<std::string>&)> applyCheckedRows;
    std::function<void(CheckedRowsCopies)> takeCheckedRowsCopies;  // what the next batches write into
    // Whether the next batch has a list of its own to write into already (none: it copies the list).
    std::function<bool()> hasSpareRows;
    std::function<void(const std::map<Uuid, ReleaseNotesResult>&)> applyResolvedNotes;
    std::function<void(std::vector<AppWithUpdate>)> performUpdates;  // starts the installation
    std::function<void(const std::string&, bool)> scheduleUpdateCheck;
};

// Runs one check. Call on a worker thread (never the main thread); `stop` is the run's task.
void run(const Dependencies& dependencies, const State& state, MainExecutor& main, std::stop_token stop);

// Reloads the outdated formulae and casks after "brew update" (checking that brew exists first);
// true when both lists were reloaded without an error. Blocks.
bool refreshHomebrewIndex(HomebrewOutdatedListLoading& formulae, HomebrewOutdatedListLoading& casks,
                          ShellExecutor& shellExecutor, std::stop_token stop);

}  // namespace UpdateEngineCheckCoordinator

}  // namespace tandrel
