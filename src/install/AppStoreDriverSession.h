#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/Uuid.h"
#include "execution/UpdateExecutionError.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateErrorCategory.h"
#include "model/UpdateFailure.h"
#include "operations/AppStoreDriver.h"
#include "operations/SourceTransactionEvidence.h"

namespace tandrel {

class AppUpdateOperation;

enum class AppStoreDriverSessionState { initialized, running, cancelling, succeeded, failed, cancelled };

// The session's error, AppStoreDriverSessionError, is in execution/UpdateExecutionError.h, where
// the manager reads a run's cancellation.

// One execution of one App Store plan for one operation: proves at creation that the plan is the
// operation's (same application and candidate, provider exactly "appStore", the payload's App
// Store ID equal to the plan's product), runs the driver's update once and turns its ending into
// one of three: the evidence of the store transaction, the driver's own error, or `cancelled`,
// whoever cancelled (the caller's stop, `cancel`, the operation's owner, the driver itself).
//
// Threads: `start` runs the driver on the calling (background) thread and blocks until it has
// finished; a stop requested meanwhile ends the driver's wait through `cleanup`, as `cancel` does.
// `cancel` may be called from any thread, any number of times; it returns once the run it
// cancelled has finished. The session writes no log line and reports no progress.
class AppStoreDriverSession {
public:
    // Refused with operationMismatch unless the plan belongs to the operation; nothing runs then.
    static std::expected<std::shared_ptr<AppStoreDriverSession>, AppStoreDriverSessionError> make(
        Uuid identifier, AppStoreExecutionPlan plan, std::shared_ptr<AppUpdateOperation> operation,
        std::shared_ptr<AppStoreDriver> driver, std::function<double()> wallClock = {});

    // Runs the update once. Errors: alreadyStarted (or cancelled, after a cancellation) for a
    // session that is not new, cancelled for any cancellation, else the driver's error unchanged.
    // The evidence's identifier is "appstore:<product>:<lower-case session identifier>".
    std::expected<SourceTransactionEvidence, UpdateErrorValue> start(std::stop_token stop = {});
    // Before `start`: the session ends cancelled and the driver is never called. While running:
    // the driver is told through cleanup with the executors' cancellation error (once per
    // session), then the call waits until the run has finished. Afterwards: nothing.
    void cancel();

    const Uuid& identifier() const { return identifier_; }
    const AppStoreExecutionPlan& plan() const { return plan_; }
    AppStoreDriverSessionState state() const;
    std::optional<SourceTransactionEvidence> transactionEvidence() const;

    AppStoreDriverSession(Uuid identifier, AppStoreExecutionPlan plan, std::shared_ptr<AppUpdateOperation> operation,
                          std::shared_ptr<AppStoreDriver> driver, std::function<double()> wallClock);

private:
    // Moves a running session to cancelling and tells the driver; true when it did.
    bool beginCancelling(std::unique_lock<std::mutex>& lock);
    bool operationWasCancelled() const;
    double now() const;

    const Uuid identifier_;
    const AppStoreExecutionPlan plan_;
    const std::shared_ptr<AppUpdateOperation> operation_;
    const std::shared_ptr<AppStoreDriver> driver_;
    const std::function<double()> wallClock_;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    AppStoreDriverSessionState state_ = AppStoreDriverSessionState::initialized;
    std::optional<SourceTransactionEvidence> transactionEvidence_;
    bool isRunning_ = false;  // the driver's executeUpdate has not returned yet
};

}  // namespace tandrel
