#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace tandrel {

// The handle of one check task: it can be cancelled, and it says whether it was.
class CheckTask {
public:
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::stop_token token() const { return stop_.get_token(); }

private:
    std::stop_source stop_;
};

// The engine's one check task and the forced request that waits for it. Main thread only.
struct UpdateCheckScheduler {
    struct QueuedCheck {
        std::string reason;
        bool force = true;
        bool operator==(const QueuedCheck&) const = default;
    };

    // The task started by the last accepted request, or none.
    std::shared_ptr<CheckTask> updateCheckTask;
    // One forced request that arrived while a check ran; the newest replaces an older one.
    std::optional<QueuedCheck> queuedUpdateCheck;
    // The reason of the check task that runs now; none for a check started directly.
    std::optional<std::string> currentUpdateCheckReason;
    // When the check that runs now (or is about to) was accepted, or began when it was started
    // directly, on the engine's clock; none while no check runs. Every feed that run asks, it asks
    // after this moment.
    std::optional<double> currentRunSince;
    // The same moment for the last run that checked the applications and was not cancelled: a
    // forced request whose cause came before it is answered by that run, finished or not.
    std::optional<double> lastCheckedRunSince;

    // A present task that was not cancelled.
    bool hasLiveTask() const { return updateCheckTask && !updateCheckTask->isCancelled(); }

    // Cancels and forgets the task, the waiting request and the reason.
    void cancel() {
        if (updateCheckTask) updateCheckTask->cancel();
        updateCheckTask.reset();
        queuedUpdateCheck.reset();
        currentUpdateCheckReason.reset();
        currentRunSince.reset();
    }
};

}  // namespace tandrel
