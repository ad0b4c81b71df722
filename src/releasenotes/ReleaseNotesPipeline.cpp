/*
 * Looks up release notes for a batch of items on a background thread and reports them together.
 * startRun gives each run its own thread, runItems spreads the items over a task group, and
 * hydrate calls resolve, then fetches text when only an address came back. Answers gather in a map
 * local to the run, while mutex_ guards the list of runs, whose last entry is the latest.
 */
#include "releasenotes/ReleaseNotesPipeline.h"

#include "base/TaskGroup.h"
#include "base/Text.h"
#include "releasenotes/ReleaseNotesFormatter.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "Pipeline";
constexpr std::int64_t kLatestSections = 3;

// A debug line's text, or what builds it: the lines written for each application are built only
// when debug lines are written.
template <class Message>
void logDebug(Message&& message) {
    writeLog(std::forward<Message>(message), UpdateLogLevel::debug, kCategory);
}

}  // namespace

// A concurrency of 0 is raised to 1, so `concurrency_ - 1` cannot wrap around; the default of 10
// hands 9 to pool_. concurrency_ must stay declared before pool_, which is built from it.
ReleaseNotesPipeline::ReleaseNotesPipeline(ReleaseNotesResolver& resolver, RemoteReleaseNotesFetcher& fetcher,
                                           std::size_t concurrency)
    : resolver_(resolver), fetcher_(fetcher), concurrency_(std::max<std::size_t>(concurrency, 1)),
      pool_(concurrency_ - 1) {}

ReleaseNotesPipeline::~ReleaseNotesPipeline() {
    std::vector<Run> runs;
    {
        // The runs are taken out under the lock but joined without it: a completion that calls
        // startRun or cancelCurrentRun needs mutex_ to finish.
        std::lock_guard lock(mutex_);
        runs.swap(runs_);
    }
    for (Run& run : runs) run.thread.request_stop();
    // The jthreads join here, before the pool and the flights go.
}

void ReleaseNotesPipeline::run(std::vector<PipelineWorkItem> items, ResultsCallback onResults) {
    Completion completion;
    // An empty callback must stay an empty completion, because runItems tests for that; a wrapper
    // around it would look callable and throw when called.
    if (onResults) completion = [onResults = std::move(onResults)](const Results& results, std::stop_token) {
        onResults(results);
    };
    startRun(std::move(items), std::move(completion));
}

void ReleaseNotesPipeline::cancelCurrentRun() {
    std::lock_guard lock(mutex_);
    if (!runs_.empty()) runs_.back().thread.request_stop();
}

void ReleaseNotesPipeline::startRun(std::vector<PipelineWorkItem> items, Completion onResults) {
    // Declared before `lock` on purpose: locals are destroyed in reverse order, so the mutex is
    // released before these threads are joined.
    std::vector<Run> finished;
    std::lock_guard lock(mutex_);
    if (!runs_.empty()) runs_.back().thread.request_stop();
    // Runs that have ended are joined (outside the lock, when `finished` goes).
    std::erase_if(runs_, [&finished](Run& run) {
        if (!run.finished->load()) return false;
        finished.push_back(std::move(run));
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    runs_.push_back(Run{std::jthread([this, items = std::move(items), onResults = std::move(onResults),
                                      done](std::stop_token stop) {
                            runItems(items, onResults, stop);
                            // Set only after the completion has returned. A completion that itself
                            // calls startRun therefore finds its own run unfinished, and that run
                            // is not joined from its own thread.
                            done->store(true);
                        }),
                        done});
}

void ReleaseNotesPipeline::runItems(const std::vector<PipelineWorkItem>& items, const Completion& onResults,
                                    std::stop_token stop) {
    Results results;
    std::mutex resultsMutex;
    // A cancelled run starts no further items; the ones started finish, and their resolutions and
    // downloads never see the run's cancellation.
    TaskGroup group(pool_, concurrency_);
    group.forEach(items.size(), [&](std::size_t index) {
        Hydration answer = hydrate(items[index]);
        if (!answer.result) return;
        // Taken only after hydrate, so slow lookups run side by side. If two items carry the same
        // appId, the one that finishes last wins.
        std::lock_guard lock(resultsMutex);
        results.insert_or_assign(answer.appId, std::move(*answer.result));
    }, stop);

    // A stop that arrives after this check can no longer prevent the call, so the completion also
    // gets the token to test for itself.
    if (!results.empty() && !stop.stop_requested() && onResults) onResults(results, stop);
    logDebug([&] { return "Pipeline complete: " + std::to_string(results.size()) + " notes resolved"; });
}

// Must not be called from a completion, since the run's thread would then try to join itself.
void ReleaseNotesPipeline::waitUntilIdle() {
    std::vector<Run> runs;
    {
        std::lock_guard lock(mutex_);
        runs.swap(runs_);
    }
    for (Run& run : runs) {
        if (run.thread.joinable()) run.thread.join();
    }
}

// Blank text counts as no text. If the fetch fails or brings only whitespace, the resolved result
// is returned unchanged, still with its address.
ReleaseNotesPipeline::Hydration ReleaseNotesPipeline::hydrate(const PipelineWorkItem& item) {
    std::optional<ReleaseNotesResult> result = resolve(item);
    if (!result) return {item.appId, std::nullopt};
    if (result->notesText && !trimWhitespace(*result->notesText).empty()) return {item.appId, std::move(result)};
    if (!result->notesURL) return {item.appId, std::move(result)};

    auto fetched = fetcher_.fetchText(*result->notesURL);
    if (!fetched) {
        logDebug([&] { return "Remote notes hydration failed for " + item.appName + ": " + fetched.error().description(); });
        return {item.appId, std::move(result)};
    }
    if (trimWhitespace(fetched->text).empty()) return {item.appId, std::move(result)};
    const std::string source(rawValue(fetched->source));
    // Confidence, source type and version match carry over from the resolution; only the text, the
    // evidence and the failure reason change.
    ReleaseNotesResult hydrated = *result;
    hydrated.notesText = ReleaseNotesFormatter::limitToLatestSections(fetched->text, kLatestSections);
    hydrated.evidence.push_back("remote-notes-" + source);
    hydrated.failureReason.reset();
    logDebug([&] { return "Hydrated remote notes text: " + item.appName + " source=" + source; });
    return {item.appId, std::move(hydrated)};
}

std::optional<ReleaseNotesResult> ReleaseNotesPipeline::resolve(const PipelineWorkItem& item) {
    if (item.existingNotes && !item.existingNotes->empty()) {
        ReleaseNotesResult existing;
        existing.notesText = item.existingNotes;
        existing.sourceType = ReleaseNotesSourceType::none;
        existing.versionMatched = true;
        existing.confidence = 1.0;
        existing.evidence = {"pre-existing"};
        return existing;
    }
    // The first caller resolves on its own thread without any caller's stop token, so a cancelled
    // run or a closed detail pane never cuts a resolution short for the others.
    auto outcome = resolutionFlights_.runReportingSharing(item.key, [&]() -> std::optional<ReleaseNotesResult> {
        ReleaseNotesResult resolved = resolver_.resolve(item.context);
        // A result with neither text nor address becomes empty here, which makes runItems leave
        // the application out of the results.
        if (!resolved.notesText && !resolved.notesURL) return std::nullopt;
        return resolved;
    });
    if (outcome.shared) logDebug([&] { return "Resolution single-flight join: " + item.appName; });
    return std::move(outcome.value);
}

}  // namespace tandrel
