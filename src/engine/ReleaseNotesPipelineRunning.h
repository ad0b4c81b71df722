#pragma once

#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "model/ReleaseNotesResult.h"

namespace tandrel {

// The single-flight key of a resolution: one application and the version whose notes are wanted.
struct PipelineKey {
    std::string bundleId;
    std::string version;

    auto operator<=>(const PipelineKey&) const = default;
    bool operator==(const PipelineKey&) const = default;
};

// One request to the release-notes pipeline.
struct PipelineWorkItem {
    PipelineKey key;
    Uuid appId;  // the application row; the key of the result map
    AppUpdateContext context;
    std::string appName;  // for log lines
    std::string installedVersion;
    std::optional<std::string> existingNotes;

    bool operator==(const PipelineWorkItem&) const = default;
};

// The release-notes pipeline as the check run's hand-off needs it (the pipeline implements it).
// Thread-safe; both calls return at once.
class ReleaseNotesPipelineRunning {
public:
    using Results = std::map<Uuid, ReleaseNotesResult>;
    // Called on the run's own thread, once, when at least one note was resolved and the run was
    // not cancelled; the token is the run's, so work done inside the completion ends with the run.
    using Completion = std::function<void(const Results&, std::stop_token runStop)>;

    virtual ~ReleaseNotesPipelineRunning() = default;
    // Cancels the current run and starts a new one over the items.
    virtual void startRun(std::vector<PipelineWorkItem> items, Completion completion) = 0;
    // Cancels the current run, if any (it starts no further items and its completion ends).
    virtual void cancelCurrentRun() = 0;
};

}  // namespace tandrel
