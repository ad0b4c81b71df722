#include "engine/UpdateEngineCheckCoordinator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/ThreadPriority.h"
#include "base/Uuid.h"
#include "base/Log.h"
#include "base/SlicedRelease.h"
#include "engine/UpdateResultMerger.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

CheckedRowsCopies CheckedRowsCopies::of(std::shared_ptr<const std::vector<AppWithUpdate>> base, bool twice,
                                        std::stop_token stop) {
    // Row by row, so that a quit does not wait for a long list to be copied.
    const auto copy = [&]() -> std::shared_ptr<std::vector<AppWithUpdate>> {
        auto rows = std::make_shared<std::vector<AppWithUpdate>>();
        rows->reserve(base->size());
        for (const AppWithUpdate& row : *base) {
            if (stop.stop_requested()) return nullptr;
            rows->push_back(row);
        }
        return rows;
    };
    CheckedRowsCopies copies;
    copies.first = copy();
    if (twice && copies.first) copies.second = copy();
    if (!copies.first || (twice && !copies.second)) return {};
    copies.base = std::move(base);
    return copies;
}

}  // namespace tandrel

namespace tandrel::UpdateEngineCheckCoordinator {

namespace {

const char* text(bool value) { return value ? "true" : "false"; }

void log(const std::string& message) { writeLog(message, UpdateLogLevel::info, logCategory); }

struct RunValues {
    Uuid checkID = Uuid::random();
    double startedAt = 0;  // on the run's clock
    bool checkedApps = false;
    bool commandLineRefreshed = false;
    std::vector<Uuid> markedIds;
    std::optional<PerformanceSignposts::Interval> interval;
    // The updates among the rows the run published, counted on the run's thread; unset when the
    // run published none, and then the finish counts the list's rows.
    std::optional<std::ptrdiff_t> availableUpdates;
};

std::ptrdiff_t availableUpdateCount(const std::vector<AppWithUpdate>& rows) {
    return std::ranges::count_if(rows, [](const AppWithUpdate& row) {
        return row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition();
    });
}

// Main thread: gives the refresh state back when the run still owns it, records the finish, logs
// the summary and replays a request that waited for the run.
void finishCheck(const Dependencies& dependencies, const State& state, const RunValues& values, bool cancelled) {
    if (state.shouldStillOwnRefreshState()) {
        state.setIsCheckingUpdates(false);
        state.setRefreshPhaseChecking(false);
    }
    if (values.checkedApps || values.commandLineRefreshed) state.setLastCheckFinishedAt(dependencies.clock->now());
    if (values.interval) PerformanceSignposts::endInterval(*values.interval);

    const auto availableUpdates = values.availableUpdates ? *values.availableUpdates : availableUpdateCount(*state.apps());
    const auto duration = static_cast<long long>(dependencies.clock->now() - values.startedAt);
    log("check=" + values.checkID.text() + " finished cancelled=" + text(cancelled) +
        " superseded=" + text(!state.shouldStillOwnRefreshState()) + " checkedApps=" + text(values.checkedApps) +
        " commandLineRefreshed=" + text(values.commandLineRefreshed) +
        " availableUpdates=" + std::to_string(availableUpdates) + " duration=" + std::to_string(duration) + "s");

    UpdateCheckScheduler& scheduler = *dependencies.checkScheduler;
    scheduler.updateCheckTask.reset();
    scheduler.currentUpdateCheckReason.reset();
    if (values.checkedApps && !cancelled) scheduler.lastCheckedRunSince = scheduler.currentRunSince;
    scheduler.currentRunSince.reset();
    const auto queued = std::exchange(scheduler.queuedUpdateCheck, std::nullopt);
    if (queued) state.scheduleUpdateCheck(queued->reason, queued->force);
}

// Lays the rows of a running check over the list in batches while the run goes on. Each batch is
// merged into the engine's rows in place on the main thread; a row not in the batch is left as it
// is. Stopped (and joined) before the run's own merge, so no batch lands after it; once the run is
// cancelled, no batch lands at all (its rows are kept for the run's end). The rows are handed to it,
// not copied: the run keeps no list of its own of them.
class InterimPublisher {
public:
    InterimPublisher(const State& state, MainExecutor& main, std::set<std::string> knownCaskRevisionBundleIDs,
                     std::stop_token runStop)
        : main_(main),
          apply_(std::make_shared<Apply>(
              Apply{state.applyCheckedRows, std::move(knownCaskRevisionBundleIDs), std::move(runStop), {}})),
          thread_([this](std::stop_token stop) {
              enterBackgroundPriority();
              flushLoop(stop);
          }) {}

    // Any thread: one checked row.
    void add(AppWithUpdate row) {
        std::lock_guard lock(mutex_);
        answered_.insert(row.id());
        pending_.push_back(std::move(row));
        arrived_.notify_all();
    }

    // What the flushing left to the run's end: the rows that went in no batch, and the applications
    // of every row added.
    struct Left {
        std::vector<AppWithUpdate> pending;
        std::set<Uuid> answered;
    };
    // Ends the flushing.
    Left stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return {std::move(pending_), std::move(answered_)};
    }

    // Main thread, once every batch has run: the rows of the batches dropped because the run was
    // cancelled.
    std::vector<AppWithUpdate> takeDropped() { return std::move(apply_->dropped); }

private:
    struct Apply {
        std::function<void(const std::vector<AppWithUpdate>&, const std::set<std::string>&)> applyCheckedRows;
        std::set<std::string> knownCaskRevisionBundleIDs;
        std::stop_token runStop;
        std::vector<AppWithUpdate> dropped;  // main thread

        // Merged in place: the main thread's work follows the batch, not the length of the list.
        void operator()(std::vector<AppWithUpdate>& batch) {
            if (!applyCheckedRows) return;
            if (runStop.stop_requested()) {
                dropped.insert(dropped.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
                return;
            }
            applyCheckedRows(batch, knownCaskRevisionBundleIDs);
        }
    };

    void flushLoop(std::stop_token stop) {
        std::optional<std::chrono::steady_clock::time_point> lastFlush;
        std::unique_lock lock(mutex_);
        while (true) {
            arrived_.wait(lock, stop, [&] { return !pending_.empty(); });
            if (lastFlush) arrived_.wait_until(lock, stop, *lastFlush + interimPublishInterval, [] { return false; });
            if (stop.stop_requested()) return;
            std::vector<AppWithUpdate> batch = std::exchange(pending_, {});
            lastFlush = std::chrono::steady_clock::now();
            lock.unlock();
            main_.post([apply = apply_, batch = std::move(batch)]() mutable { (*apply)(batch); });
            lock.lock();
        }
    }

    MainExecutor& main_;
    std::shared_ptr<Apply> apply_;
    std::mutex mutex_;
    std::condition_variable_any arrived_;
    std::vector<AppWithUpdate> pending_;
    std::set<Uuid> answered_;
    std::jthread thread_;  // last: it starts once everything it reads is built
};

}  // namespace

void run(const Dependencies& dependencies, const State& state, MainExecutor& main, std::stop_token stop) {
    if (state.isCheckingUpdates) return;
    const PreferencesStore& preferences = *dependencies.preferencesStore;
    UpdateCheckScheduler& scheduler = *dependencies.checkScheduler;
    RunValues values;

    // Start: decide whether there is anything to do and take the refresh state.
    const auto refreshCommandLine = main.invoke([&]() -> std::optional<bool> {
        const std::optional<std::string> reason = scheduler.currentUpdateCheckReason;
        const bool commandLine = preferences.settings().enableHomebrew && reason && reason->starts_with("auto.");
        const std::size_t rowCount = state.apps()->size();
        if (rowCount == 0 && !commandLine) {
            scheduler.updateCheckTask.reset();
            scheduler.currentRunSince.reset();
            state.setRefreshPhaseChecking(false);
            return std::nullopt;
        }
        values.startedAt = dependencies.clock->now();
        if (!scheduler.currentRunSince) scheduler.currentRunSince = values.startedAt;
        const std::string label = reason.value_or("manual");
        log("check=" + values.checkID.text() + " started reason=" + label + " apps=" + std::to_string(rowCount));
        state.recordCheckAttempt(label, dependencies.wallClock());
        values.interval = PerformanceSignposts::beginInterval("checkForUpdates");
        state.setIsCheckingUpdates(true);
        state.setErrorMessage(std::nullopt);
        state.setRefreshPhaseChecking(true);
        return commandLine;
    });
    if (!refreshCommandLine) return;

    if (*refreshCommandLine) values.commandLineRefreshed = dependencies.refreshCommandLineUpdates(stop);

    const bool proceed = !stop.stop_requested() &&
                         main.invoke([&] { return state.shouldStillOwnRefreshState() && !state.apps()->empty(); });
    if (proceed) {
        {
            const auto interval = PerformanceSignposts::beginInterval("checkForUpdates.refreshInstalledVersionsFromDisk");
            state.refreshInstalledVersionsFromDisk();
            PerformanceSignposts::endInterval(interval);
        }

        // What the checks work from, taken on the main thread without copying a row: the shared
        // list to partition and the settings.
        struct Prepared {
            std::shared_ptr<const std::vector<AppWithUpdate>> shown;
            UpdateCheckWorkflowInput input;
        };
        Prepared prepared = main.invoke([&] {
            const Settings& settings = preferences.settings();
            Prepared made;
            made.shown = state.apps();
            UpdateCheckWorkflowInput& input = made.input;
            input.providerCheckContext = dependencies.providerCheckContext;
            input.ignoredIds = settings.ignoredAppIds;
            input.knownCaskRevisionBundleIDs = settings.brewCaskRevisionBundleIDs;
            input.currentUpdateCheckReason = scheduler.currentUpdateCheckReason;
            input.activeOperationsIsEmpty = state.activeOperationsIsEmpty();
            input.autoInstallUpdates = settings.autoInstallUpdates;
            input.autoUpgradeHomebrewFormulae = settings.autoUpgradeHomebrewFormulae;
            input.useCustomInstallSchedule = settings.useCustomInstallSchedule;
            input.autoInstallHour = settings.autoInstallHour;
            input.autoInstallMinute = settings.autoInstallMinute;
            input.autoInstallInterval = settings.autoInstallInterval;
            input.autoInstallDay = settings.autoInstallDay;
            return made;
        });
        UpdateCheckWorkflow::Partition partition = [&] {
            const auto interval = PerformanceSignposts::beginInterval("checkForUpdates.partitionApps");
            auto made = UpdateCheckWorkflow::partitionApps(std::move(prepared.shown), prepared.input.ignoredIds);
            PerformanceSignposts::endInterval(interval);
            return made;
        }();
        values.checkedApps = !partition.toCheck.empty();
        for (const AppWithUpdate* row : partition.toCheck) values.markedIds.push_back(row->id());

        // The cask checks read the cask catalogue, which a launch reads beside its scan: a check
        // that follows the scan at once lets that read end before it copies the list and opens its
        // connections, so that the read's passing heap (several megabytes for the full catalogue)
        // is not taken beside theirs. Its cask checks would wait for it all the same.
        if (dependencies.caskFacts && !stop.stop_requested() && !UpdateCheckWorkflow::caskTokensToCheck(partition.toCheck).empty()) {
            const auto interval = PerformanceSignposts::beginInterval("checkForUpdates.awaitCaskCatalogue");
            dependencies.caskFacts->awaitCatalogue();
            PerformanceSignposts::endInterval(interval);
        }

        // The rows are marked while the first checks wait for their answers; the copies the
        // batches write into are made here, on the run's thread, and handed over before the first
        // batch (tasks on the main thread run in the order they were queued).
        main.post([markChecking = state.markChecking, ids = values.markedIds] { markChecking(ids); });
        if (!values.markedIds.empty() && state.takeCheckedRowsCopies) {
            main.post([take = state.takeCheckedRowsCopies,
                       copies = std::make_shared<CheckedRowsCopies>(CheckedRowsCopies::of(partition.rows, true, stop))]() mutable {
                take(std::move(*copies));
            });
        }

        InterimPublisher interim(state, main, prepared.input.knownCaskRevisionBundleIDs, stop);
        const auto checked = UpdateCheckWorkflow::performChecks(
            prepared.input, partition.toCheck, dependencies.caskFacts, *dependencies.clock, *dependencies.pool,
            stop, [&interim](AppWithUpdate row) { interim.add(std::move(row)); });
        InterimPublisher::Left left = interim.stop();
        if (checked) {
            // The run's end is one more batch: the rows no batch took, each checked application
            // without a row of its own (it has no update now) and the ignored rows with a
            // candidate (rebuilt as the checked ones are), laid over the list where they stand.
            // Made here; the main thread's part follows those rows, not the list.
            std::vector<AppWithUpdate> last = std::move(left.pending);
            for (const AppWithUpdate* row : partition.toCheck) {
                if (left.answered.contains(row->id())) continue;
                AppWithUpdate cleared = *row;
                cleared.updateInfo = std::nullopt;
                cleared.checkFailure = std::nullopt;
                last.push_back(std::move(cleared));
            }
            left = {};
            for (const AppWithUpdate& row : partition.ignored)
                if (row.updateInfo) last.push_back(row);
            // The list the run started from is let go before the end's own work: its rows would
            // otherwise keep the records they were shown from (a warm start's cached candidates)
            // beside the rows and records that replace them.
            partition = {};
            // The list the last batch writes into: the engine's spare where the batches left one
            // (the list before the last batch, which that batch's rows bring up to date), else a
            // copy made here, unless a batch changes the list first.
            const auto [shown, spareReady] = main.invoke([&] {
                return std::pair{state.apps(), state.hasSpareRows && state.hasSpareRows()};
            });
            auto copies = std::make_shared<CheckedRowsCopies>(spareReady ? CheckedRowsCopies{}
                                                                         : CheckedRowsCopies::of(shown, false, stop));
            const std::shared_ptr<const std::vector<AppWithUpdate>> applied = main.invoke([&] {
                if (state.takeCheckedRowsCopies && copies->first) state.takeCheckedRowsCopies(std::move(*copies));
                // A batch dropped because the run was cancelled meanwhile is laid over here too
                // (every batch has run by now: they were queued before this task).
                if (stop.stop_requested()) {
                    std::vector<AppWithUpdate> dropped = interim.takeDropped();
                    last.insert(last.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
                }
                state.applyCheckedRows(last, prepared.input.knownCaskRevisionBundleIDs);
                std::shared_ptr<const std::vector<AppWithUpdate>> rows = state.apps();
                UpdateCheckWorkflow::announceUpdates(prepared.input, *rows, dependencies.notifications);
                return rows;
            });
            // The write is queued from here, not from the window's thread: handing a task to the
            // pool can start a thread, which takes milliseconds on a busy machine.
            if (dependencies.persistUpdateInfo) dependencies.persistUpdateInfo(applied);
            // The finish's summary counts them here, not on the window's thread.
            values.availableUpdates = availableUpdateCount(*applied);
            // What was laid over the list is in it now; it is let go on the run's thread.
            releaseInSlices(last);
            // The release-notes requests of every applied row are made here, from the published
            // rows, which nobody changes; the main thread only hands them on.
            std::vector<PipelineWorkItem> notesItems;
            if (dependencies.releaseNotes) notesItems = dependencies.releaseNotes->workItems(*applied);
            main.invoke([&] {
                if (dependencies.releaseNotes)
                    dependencies.releaseNotes->startItems(std::move(notesItems), state.applyResolvedNotes,
                                                          state.currentAppsSnapshot);
                const UpdateAutoInstallDecision decision =
                    UpdateCheckWorkflow::autoInstallDecision(prepared.input, *applied, dependencies.wallClock());
                log("check=" + values.checkID.text() +
                    " autoInstallCandidates=" + std::to_string(decision.candidates.size()) +
                    " formulaAutoUpgrade=" + text(decision.shouldStartFormulaAutoUpgrade));
                if (!decision.candidates.empty()) {
                    // Installation runs as its own task on the main thread; the run does not wait.
                    main.post([performUpdates = state.performUpdates, candidates = decision.candidates] {
                        performUpdates(candidates);
                    });
                }
                if (decision.shouldStartFormulaAutoUpgrade && dependencies.startFormulaAutoUpgrade)
                    dependencies.startFormulaAutoUpgrade();
            });
        }
        main.invoke([&] { state.unmarkChecking(values.markedIds); });
    }

    main.invoke([&] { finishCheck(dependencies, state, values, stop.stop_requested()); });
}

bool refreshHomebrewIndex(HomebrewOutdatedListLoading& formulae, HomebrewOutdatedListLoading& casks,
                          ShellExecutor& shellExecutor, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    bool shellFailed = false;
    const auto which = shellExecutor.run("which brew", {}, stop);
    if (!which) {
        shellFailed = true;
    } else if (which->exitCode != 0) {
        return false;  // Homebrew is not installed
    }
    if (!shellFailed) {
        if (stop.stop_requested()) return false;
        const auto update = shellExecutor.run("brew update", {}, stop);
        if (!update) {
            shellFailed = true;
        } else if (update->exitCode != 0) {
            writeLog("Background Homebrew index refresh failed; checking cached index", UpdateLogLevel::warning,
                     "Homebrew");
        }
    }
    if (shellFailed) {
        if (stop.stop_requested()) return false;
        writeLog("Background Homebrew index refresh unavailable; checking cached index", UpdateLogLevel::warning,
                 "Homebrew");
    }
    if (stop.stop_requested()) return false;
    formulae.loadOutdated(true, stop);
    if (stop.stop_requested()) return false;
    casks.loadOutdated(true, stop);
    if (stop.stop_requested()) return false;
    return !formulae.errorMessage() && !casks.errorMessage();
}

}  // namespace tandrel::UpdateEngineCheckCoordinator
