/*
 * Puts a job into the queue through the interface's calls alone, and starts the runner last, when
 * the job is already listed and saved.
 */
#include "homebrew/BrewJobQueueing.h"

#include <string>
#include <utility>

namespace tandrel {

void queueBrewJob(BrewJobQueueing& queue, BrewJob job, bool showTerminal) {
    const std::string detail = "Queued " + std::string(title(job.type)) + ".";
    queue.insertJobAtFront(job);
    queue.logEvent(job, "queued", detail, UpdateLogLevel::info);
    queue.saveJobs();
    if (showTerminal && !queue.isTerminalVisible()) queue.setTerminalVisible(true);
    queue.startQueueIfNeeded();
}

}  // namespace tandrel
