#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/Uuid.h"
#include "engine/ReleaseNotesFinding.h"
#include "engine/ReleaseNotesPipelineRunning.h"
#include "engine/UpdateCheckWorkflow.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class PreferencesStore;

// Prepares in the background what the user is likely to open after a check run: the release notes
// of the updates found (resolved by the release-notes pipeline and laid over the rows), and, a
// minute later, AI-found notes for the updates whose notes are still missing or say nothing. A new
// check run cancels what the previous one started. Used on the main thread; created with
// `create` (its background work holds it weakly).
class UpdatePrewarmCoordinator final : public CheckReleaseNotesWork,
                                       public std::enable_shared_from_this<UpdatePrewarmCoordinator> {
public:
    static constexpr std::string_view logCategory = "UpdatePrewarmCoordinator";
    // The wait between notes applied and the AI finder pre-warm.
    static constexpr double prewarmDelaySeconds = 60;
    // The finder pre-warm: requests at once, and the pause before each after the first.
    static constexpr std::size_t finderRequestsInFlight = 2;
    static constexpr double finderRequestSpacingSeconds = 3;

    struct Dependencies {
        PreferencesStore& preferencesStore;  // read for autoSummarizeReleaseNotes
        MainExecutor& mainExecutor;
        Clock& clock;
        ReleaseNotesPipelineRunning& pipeline;
        ReleaseNotesFinding& finder;
    };

    using ApplyResolvedNotes = std::function<void(const std::map<Uuid, ReleaseNotesResult>&)>;
    using AppsSnapshot = std::function<std::vector<AppWithUpdate>()>;

    static std::shared_ptr<UpdatePrewarmCoordinator> create(Dependencies dependencies);
    // Cancels the finder pre-warms still running and waits for their requests to end.
    ~UpdatePrewarmCoordinator() override;
    UpdatePrewarmCoordinator(const UpdatePrewarmCoordinator&) = delete;
    UpdatePrewarmCoordinator& operator=(const UpdatePrewarmCoordinator&) = delete;

    // CheckReleaseNotesWork: what the merge of every check run calls (cancelAll, then the work
    // items of the applied rows).
    void start(const std::vector<AppWithUpdate>& applied, ApplyResolvedNotes applyResolvedNotes,
               AppsSnapshot currentAppsSnapshot) override;
    std::vector<PipelineWorkItem> workItems(const std::vector<AppWithUpdate>& applied) const override;
    void startItems(std::vector<PipelineWorkItem> items, ApplyResolvedNotes applyResolvedNotes,
                    AppsSnapshot currentAppsSnapshot) override;

    // Cancels the pending pre-warm work and the pipeline's current run. Main thread.
    void cancelAll();
    // Hands the rows that lack usable notes to the pipeline; once notes were applied and a minute
    // has passed without a newer run, the AI finder pre-warm looks at the rows as they are then.
    // Main thread.
    void makeReleaseNotesWorkItems(const std::vector<AppWithUpdate>& rows, ApplyResolvedNotes applyResolvedNotes,
                                   AppsSnapshot currentAppsSnapshot);
    // The same with the rows' requests made already (releaseNotesWorkItems). Main thread.
    void startReleaseNotesWorkItems(std::vector<PipelineWorkItem> items, ApplyResolvedNotes applyResolvedNotes,
                                    AppsSnapshot currentAppsSnapshot);
    // Asks the AI finder, two at a time and 3 s apart, for the rows whose notes are missing or
    // generic; does nothing with the setting off. Cancels the previous finder pre-warm. Main thread.
    void prewarm(const std::vector<AppWithUpdate>& rows);

    // The rows' pipeline requests, in row order: rows without notes text, whose stored result is
    // empty, for another version, or the frame of a web page.
    static std::vector<PipelineWorkItem> releaseNotesWorkItems(const std::vector<AppWithUpdate>& rows);
    // The version a row's notes are wanted for: the update's version trimmed, else the installed one.
    static std::string targetVersion(const AppWithUpdate& row);
    bool needsAIFinder(const AppWithUpdate& row) const;
    static FinderCandidate finderCandidate(const AppWithUpdate& row);

    // For status and tests: whether a release-notes pre-warm is pending (its minute not yet over or
    // its pipeline run not yet done), and whether a finder pre-warm is still running.
    bool hasReleaseNotesPreWarmTask() const { return releaseNotesPreWarmTask_ != nullptr; }
    bool isAIFinderPreWarmRunning() const;

private:
    explicit UpdatePrewarmCoordinator(Dependencies dependencies);

    struct FinderTask {
        std::atomic<bool> finished{false};
        std::jthread thread;
    };
    void runFinderLoop(const std::vector<FinderCandidate>& candidates, std::stop_token stop);
    void cancelFinderTask();
    void reapFinishedFinderTasks();

    Dependencies dependencies_;
    // Cancelling this cuts the pending pre-warm of the latest run short.
    std::shared_ptr<std::stop_source> releaseNotesPreWarmTask_;
    std::shared_ptr<FinderTask> aiFinderPreWarmTask_;
    std::vector<std::shared_ptr<FinderTask>> cancelledFinderTasks_;  // joined once they have ended
};

}  // namespace tandrel
