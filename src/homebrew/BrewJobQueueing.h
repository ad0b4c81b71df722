#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "base/Observable.h"
#include "homebrew/BrewJob.h"

namespace tandrel {

// What the engine's Homebrew work asks of the job manager. Main thread only.
class BrewJobQueueing {
public:
    virtual ~BrewJobQueueing() = default;

    // Every job, newest first.
    virtual const std::vector<BrewJob>& jobs() const = 0;
    virtual void insertJobAtFront(BrewJob job) = 0;
    virtual bool isTerminalVisible() const = 0;
    virtual void setTerminalVisible(bool visible) = 0;
    // The first open upgrade job of that package kind (or the one running now) whose targets are
    // empty or hold the name; none when there is none.
    virtual std::optional<BrewJob> activeJob(HomebrewOutdatedKind kind, std::string_view name) const = 0;
    // Records one event of the job, redacted and flattened to one line.
    virtual void logEvent(const BrewJob& job, std::string_view event, std::string_view detail, UpdateLogLevel level) = 0;
    // Writes the jobs; a failure is logged there and not reported.
    virtual void saveJobs() = 0;
    // Starts running queued jobs one at a time, unless that already runs.
    virtual void startQueueIfNeeded() = 0;
};

// Queues a job the way the engine's producers do: at the front of the list, the "queued" event
// ("Queued <title>."), saved, the terminal shown when asked, and the queue started.
void queueBrewJob(BrewJobQueueing& queue, BrewJob job, bool showTerminal);

}  // namespace tandrel
