/*
 * Gets release notes ready after a check run, in two stages: pipeline requests first, then a
 * finder for rows whose notes are still missing or generic. Callers either hand over rows or make
 * the items first and pass them in; both ways end in one pipeline run. Its completion posts the
 * notes to the main executor, waits out a delay and posts the second stage, which works on a
 * thread of its own. The coordinator's members have no lock and belong to the main thread;
 * background code reaches it through stop tokens, an atomic flag and a weak pointer.
 */
#include "engine/UpdatePrewarmCoordinator.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/ThreadPriority.h"
#include "base/Log.h"
#include "base/StoppableWait.h"
#include "base/Text.h"
#include "engine/ReleaseNotesContext.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// Makes absent and blank text the same, so callers need only test for an empty string.
std::string trimmedOrEmpty(const std::optional<std::string>& text) { return text ? trimWhitespace(*text) : std::string(); }

}  // namespace

// Shared ownership is required: without it weak_from_this gives an empty pointer and the delayed
// finder stage would never run. The constructor is private, so std::make_shared cannot be used.
std::shared_ptr<UpdatePrewarmCoordinator> UpdatePrewarmCoordinator::create(Dependencies dependencies) {
    return std::shared_ptr<UpdatePrewarmCoordinator>(new UpdatePrewarmCoordinator(dependencies));
}

// Copying the dependencies copies references, so the objects behind them must outlive the
// coordinator and its threads.
UpdatePrewarmCoordinator::UpdatePrewarmCoordinator(Dependencies dependencies) : dependencies_(dependencies) {}

// Finder loops use this object through a plain pointer, so they must end before its members go.
// The pipeline's completion needs no join: it shares ownership of its stop source and holds the
// coordinator weakly.
UpdatePrewarmCoordinator::~UpdatePrewarmCoordinator() {
    if (releaseNotesPreWarmTask_) releaseNotesPreWarmTask_->request_stop();
    cancelFinderTask();
    // Each task's thread is joined as the list goes: the loops start nothing more and wait only for
    // the requests they started.
    cancelledFinderTasks_.clear();
}

void UpdatePrewarmCoordinator::start(const std::vector<AppWithUpdate>& applied, ApplyResolvedNotes applyResolvedNotes,
                                     AppsSnapshot currentAppsSnapshot) {
    cancelAll();
    makeReleaseNotesWorkItems(applied, std::move(applyResolvedNotes), std::move(currentAppsSnapshot));
}

std::vector<PipelineWorkItem> UpdatePrewarmCoordinator::workItems(const std::vector<AppWithUpdate>& applied) const {
    return releaseNotesWorkItems(applied);
}

void UpdatePrewarmCoordinator::startItems(std::vector<PipelineWorkItem> items, ApplyResolvedNotes applyResolvedNotes,
                                          AppsSnapshot currentAppsSnapshot) {
    cancelAll();
    startReleaseNotesWorkItems(std::move(items), std::move(applyResolvedNotes), std::move(currentAppsSnapshot));
}

void UpdatePrewarmCoordinator::cancelAll() {
    if (releaseNotesPreWarmTask_) {
        releaseNotesPreWarmTask_->request_stop();
        // The completion has its own share of the stop source, so it still sees the request after
        // this reset.
        releaseNotesPreWarmTask_.reset();
    }
    cancelFinderTask();
    // Synchronous, so it reaches the pipeline before any run started after it.
    dependencies_.pipeline.cancelCurrentRun();
}

// Parks the running task instead of dropping it: releasing the last pointer would join the thread
// and block the main thread until its requests end.
void UpdatePrewarmCoordinator::cancelFinderTask() {
    reapFinishedFinderTasks();
    if (!aiFinderPreWarmTask_) return;
    aiFinderPreWarmTask_->thread.request_stop();
    cancelledFinderTasks_.push_back(std::move(aiFinderPreWarmTask_));
    aiFinderPreWarmTask_.reset();
}

void UpdatePrewarmCoordinator::reapFinishedFinderTasks() {
    // A finished loop's thread has ended, so joining it here does not hold up the main thread.
    std::erase_if(cancelledFinderTasks_, [](const std::shared_ptr<FinderTask>& task) { return task->finished.load(); });
}

// A finished task stays in the member until the next cancel, so the pointer alone does not tell
// whether it runs.
bool UpdatePrewarmCoordinator::isAIFinderPreWarmRunning() const {
    return aiFinderPreWarmTask_ && !aiFinderPreWarmTask_->finished.load();
}

// ---- the release-notes pre-warm ----

std::string UpdatePrewarmCoordinator::targetVersion(const AppWithUpdate& row) {
    // A latest version of " 2.1 " gives "2.1"; a blank one gives the installed version, which is
    // returned untrimmed.
    std::string version = row.updateInfo ? trimWhitespace(row.updateInfo->latestVersion) : std::string();
    return version.empty() ? row.installation.currentVersion : version;
}

namespace {

// Whether the row has an update whose notes are still to be found.
bool wantsReleaseNotes(const AppWithUpdate& row) {
    if (!row.updateInfo) return false;
    const AppUpdateInfo& info = *row.updateInfo;
    if (!trimmedOrEmpty(info.releaseNotes).empty()) return false;
    if (info.releaseNotesResult) {
        const std::string resolved = trimmedOrEmpty(info.releaseNotesResult->notesText);
        // A stored result settles the row only if all three conditions hold. Text found for
        // another version, for example, leaves the row wanted.
        if (!resolved.empty() && info.releaseNotesResult->versionMatched && !looksLikePageBoilerplate(resolved)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<PipelineWorkItem> UpdatePrewarmCoordinator::releaseNotesWorkItems(const std::vector<AppWithUpdate>& rows) {
    // Counted first: a list grown item by item would hold its last two buffers at once, half as
    // much again as the items themselves (about 1.4 KiB each) at the end of every check run.
    std::vector<PipelineWorkItem> items;
    items.reserve(static_cast<std::size_t>(std::ranges::count_if(rows, wantsReleaseNotes)));
    for (const AppWithUpdate& row : rows) {
        if (!wantsReleaseNotes(row)) continue;
        // wantsReleaseNotes is false for a row without updateInfo, so the optional holds a value
        // here.
        const AppUpdateInfo& info = *row.updateInfo;
        PipelineWorkItem item;
        item.key = PipelineKey{row.installation.bundleIdentifier, targetVersion(row)};
        item.appId = row.installation.id;
        item.context = makeAppUpdateContext(row.installation, info);
        // An update without a version of its own is asked about the installed one.
        if (trimWhitespace(info.latestVersion).empty()) item.context.targetVersion = item.key.version;
        item.appName = row.installation.name;
        item.installedVersion = row.installation.currentVersion;
        items.push_back(std::move(item));
    }
    return items;
}

void UpdatePrewarmCoordinator::makeReleaseNotesWorkItems(const std::vector<AppWithUpdate>& rows,
                                                         ApplyResolvedNotes applyResolvedNotes,
                                                         AppsSnapshot currentAppsSnapshot) {
    startReleaseNotesWorkItems(releaseNotesWorkItems(rows), std::move(applyResolvedNotes),
                               std::move(currentAppsSnapshot));
}

void UpdatePrewarmCoordinator::startReleaseNotesWorkItems(std::vector<PipelineWorkItem> items,
                                                          ApplyResolvedNotes applyResolvedNotes,
                                                          AppsSnapshot currentAppsSnapshot) {
    // Stops the earlier stages before the item count is looked at, so an empty list still ends old
    // work but starts no run.
    if (releaseNotesPreWarmTask_) releaseNotesPreWarmTask_->request_stop();
    cancelFinderTask();
    if (items.empty()) return;

    // Each run gets its own stop source; a late stop of an older run cannot touch this one.
    auto task = std::make_shared<std::stop_source>();
    releaseNotesPreWarmTask_ = task;
    std::weak_ptr<UpdatePrewarmCoordinator> weak = weak_from_this();
    // Taken as separate references because the completion may run after the coordinator is gone
    // and so cannot go through dependencies_.
    MainExecutor& main = dependencies_.mainExecutor;
    Clock& clock = dependencies_.clock;

    // Runs on the pipeline run's thread: the run's cancellation (by the next run, or cancelAll)
    // and this pre-warm's own both end the wait.
    auto completion = [task, weak, &main, &clock, apply = std::move(applyResolvedNotes),
                       snapshot = std::move(currentAppsSnapshot)](const ReleaseNotesPipelineRunning::Results& results,
                                                                  std::stop_token runStop) {
        // Joins two stop tokens into one that the waits below can take. If either has stopped
        // already, its callback fires while it is being constructed.
        std::stop_source cancelled;
        std::stop_callback byRun(runStop, [&cancelled] { cancelled.request_stop(); });
        std::stop_callback byCoordinator(task->get_token(), [&cancelled] { cancelled.request_stop(); });

        auto applied = std::make_shared<std::promise<bool>>();
        std::future<bool> appliedFuture = applied->get_future();
        // Captures the results by copy, since a cancelled completion may return before this runs.
        // The closure checks no stop token: once posted, the notes are applied even if the finder
        // stage is then cancelled.
        main.post([applied, apply, results] {
            apply(results);
            applied->set_value(true);
        });
        try {
            if (!waitUnlessStopped(appliedFuture, cancelled.get_token())) return;
        } catch (const std::future_error&) {
            return;  // the main thread went away without running it
        }

        // The delay counts from the moment the notes were applied, not from the start of the run.
        // The sleep may end early on a stop, hence the test after it.
        clock.sleepFor(prewarmDelaySeconds, cancelled.get_token());
        if (cancelled.stop_requested()) return;
        main.post([task, weak, runStop, snapshot] {
            // Checked again on the main thread, because a newer run may have cancelled this one
            // while the closure was queued.
            if (task->stop_requested() || runStop.stop_requested()) return;
            auto coordinator = weak.lock();
            if (!coordinator) return;
            // The snapshot is taken only now, so the finder judges the rows as they stand after
            // the delay, not those of the check run.
            coordinator->prewarm(snapshot());
        });
    };
    dependencies_.pipeline.startRun(std::move(items), std::move(completion));
}

// ---- the AI finder pre-warm ----

bool UpdatePrewarmCoordinator::needsAIFinder(const AppWithUpdate& row) const {
    if (!row.updateInfo) return false;
    const AppUpdateInfo& info = *row.updateInfo;
    const std::string notes = trimmedOrEmpty(info.releaseNotes);
    // The update's own notes decide alone when present; a stored result is looked at only if they
    // are blank.
    if (!notes.empty()) return dependencies_.finder.looksGeneric(notes);
    const std::string resolved =
        info.releaseNotesResult ? trimmedOrEmpty(info.releaseNotesResult->notesText) : std::string();
    // With no text at all, a release notes URL is enough to leave the row out.
    if (resolved.empty()) return !info.releaseNotesURL;
    return dependencies_.finder.looksGeneric(resolved);
}

FinderCandidate UpdatePrewarmCoordinator::finderCandidate(const AppWithUpdate& row) {
    FinderCandidate candidate;
    candidate.appName = row.installation.name;
    candidate.bundleId = row.installation.bundleIdentifier;
    candidate.version = targetVersion(row);
    // The update's homepage wins over the resolved website; with neither, homepageURL stays unset.
    if (row.updateInfo && row.updateInfo->homepageURL) {
        candidate.homepageURL = row.updateInfo->homepageURL->absoluteString();
    } else if (row.resolvedWebsite) {
        candidate.homepageURL = row.resolvedWebsite->url.absoluteString();
    }
    return candidate;
}

void UpdatePrewarmCoordinator::prewarm(const std::vector<AppWithUpdate>& rows) {
    // Comes before the settings test, so a call with the setting off still ends an earlier finder
    // pass.
    cancelFinderTask();
    if (!dependencies_.preferencesStore.settings().autoSummarizeReleaseNotes) return;

    std::vector<FinderCandidate> candidates;
    for (const AppWithUpdate& row : rows) {
        if (needsAIFinder(row)) candidates.push_back(finderCandidate(row));
    }
    if (candidates.empty()) return;
    writeLog("AI finder pre-warm: " + std::to_string(candidates.size()) + " candidate(s)", UpdateLogLevel::info,
             logCategory);

    auto task = std::make_shared<FinderTask>();
    // The thread gets a plain pointer to the flag, as owning its own task could make it join
    // itself. The flag is declared before the thread in FinderTask, so it is destroyed after the
    // join.
    std::atomic<bool>* finished = &task->finished;
    task->thread = std::jthread([this, finished, candidates = std::move(candidates)](std::stop_token stop) {
        enterBackgroundPriority();
        runFinderLoop(candidates, stop);
        // Must stay the last step: reaping takes a set flag to mean that joining will hardly wait.
        finished->store(true);
    });
    aiFinderPreWarmTask_ = std::move(task);
}

// With three candidates, the first request starts at once, the second 3 s later, and the third
// once fewer than two are in flight and another 3 s have passed.
void UpdatePrewarmCoordinator::runFinderLoop(const std::vector<FinderCandidate>& candidates, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t inFlight = 0;
    std::vector<std::jthread> requests;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (stop.stop_requested()) break;
        // The first two rounds cannot meet the limit, so they skip the wait. The wait does not
        // watch the stop token; it ends when a request does, and the requests receive the same
        // token.
        if (i >= finderRequestsInFlight) {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return inFlight < finderRequestsInFlight; });
        }
        // A pause cut short by cancellation still lets this step's request start; the next
        // round starts none.
        if (i >= 1) dependencies_.clock.sleepFor(finderRequestSpacingSeconds, stop);
        {
            // Counted before the thread exists, so the next round cannot miss a request that has
            // yet to begin.
            std::lock_guard lock(mutex);
            ++inFlight;
        }
        // A request in flight is ended with the pre-warm, as when a newer check run starts its own.
        requests.emplace_back([&, stop, candidate = candidates[i]] {
            dependencies_.finder.prefetchReleaseNotes(candidate, stop);
            {
                std::lock_guard lock(mutex);
                --inFlight;
            }
            ended.notify_all();
        });
    }
    // The request threads use the mutex, the condition variable and the counter by reference, so
    // they must end before this function returns.
    for (std::jthread& request : requests) request.join();
}

}  // namespace tandrel
