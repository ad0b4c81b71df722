#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/SingleFlight.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "engine/ReleaseNotesPipelineRunning.h"
#include "model/ReleaseNotesResult.h"

namespace tandrel {

class ReleaseNotesResolver;
class RemoteReleaseNotesFetcher;

// Resolves the release notes of many applications after a check run, at most ten at a time, and
// makes two requests for the same application and version share one resolution. Notes known only
// by an address are fetched as text and cut to their three latest sections. A newer run silences
// the one before it. Thread-safe; every run's thread is joined (at the latest by the destructor).
class ReleaseNotesPipeline final : public ReleaseNotesPipelineRunning {
public:
    using Results = ReleaseNotesPipelineRunning::Results;
    using ResultsCallback = std::function<void(const Results&)>;

    struct Hydration {
        Uuid appId;
        std::optional<ReleaseNotesResult> result;
    };

    static constexpr std::size_t kConcurrency = 10;

    ReleaseNotesPipeline(ReleaseNotesResolver& resolver, RemoteReleaseNotesFetcher& fetcher,
                         std::size_t concurrency = kConcurrency);
    ~ReleaseNotesPipeline() override;
    ReleaseNotesPipeline(const ReleaseNotesPipeline&) = delete;
    ReleaseNotesPipeline& operator=(const ReleaseNotesPipeline&) = delete;

    // Cancels the previous run (it starts no further items and never calls its callback) and
    // starts a new one on its own thread; returns at once. `onResults` is called on the run's
    // thread, once, when at least one item resolved and no newer run has started meanwhile.
    void run(std::vector<PipelineWorkItem> items, ResultsCallback onResults);
    // ReleaseNotesPipelineRunning: the same, with the run's stop token handed to the completion.
    void startRun(std::vector<PipelineWorkItem> items, Completion completion) override;
    // Cancels the latest run (it starts no further items, and its completion is skipped or sees
    // its token stopped).
    void cancelCurrentRun() override;
    // Resolves one item, then fetches notes that came only as an address.
    Hydration hydrate(const PipelineWorkItem& item);
    // The existing notes, or one resolution shared by every caller asking for the same key.
    std::optional<ReleaseNotesResult> resolve(const PipelineWorkItem& item);

    // Blocks until every run started so far has written its completion line.
    void waitUntilIdle();
    // Callers waiting on the resolution in progress for the key.
    std::size_t joinerCount(const PipelineKey& key) const { return resolutionFlights_.joinerCount(key); }

private:
    struct Run {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void runItems(const std::vector<PipelineWorkItem>& items, const Completion& onResults, std::stop_token stop);

    ReleaseNotesResolver& resolver_;
    RemoteReleaseNotesFetcher& fetcher_;
    std::size_t concurrency_;
    WorkerPool pool_;
    SingleFlight<PipelineKey, std::optional<ReleaseNotesResult>> resolutionFlights_;
    std::mutex mutex_;
    std::vector<Run> runs_;  // the latest run last; the ones before it are cancelled
};

}  // namespace tandrel
