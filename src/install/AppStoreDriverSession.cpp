/*
 * Runs one App Store update through a driver and settles how it ended. `make` refuses a plan that
 * does not match the operation, `start` claims the session, runs the driver and then judges the
 * outcome, and `cancel` or a requested stop reaches the driver through `beginCancelling`. The
 * state, the running flag and the evidence are guarded by `mutex_`, and `finished_` wakes
 * cancellers once the driver has returned. The mutex must not be held across calls into the
 * driver, because a cancellation needs it while the update runs.
 */
#include "install/AppStoreDriverSession.h"

#include "base/Dates.h"
#include "install/UpdateExecutorChecks.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "operations/AppUpdateOperation.h"

namespace tandrel {

namespace {

constexpr std::string_view kAppStoreProvider = "appStore";

UpdateErrorValue sessionError(AppStoreDriverSessionError::Kind kind) {
    return ClassifiedError(AppStoreDriverSessionError{kind});
}

bool belongsToOperation(const AppStoreExecutionPlan& plan, const AppUpdateOperation& operation) {
    if (operation.installation().id != plan.identity.appID) return false;
    const AppUpdateInfo& info = operation.updateInfo();
    if (info.id != plan.identity.candidateID) return false;
    if (!info.providerIdentifier || *info.providerIdentifier != kAppStoreProvider) return false;
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload);
    const auto* appStore = std::get_if<UpdateAction::AppStore>(&action.value);
    // Identifiers below 1 must go before the cast: -1 would become 18446744073709551615 as an
    // unsigned number and be compared as if it were a product.
    if (appStore == nullptr || !appStore->appStoreID || *appStore->appStoreID < 1) return false;
    return static_cast<std::uint64_t>(*appStore->appStoreID) == plan.productIdentifier;
}

}  // namespace

std::expected<std::shared_ptr<AppStoreDriverSession>, AppStoreDriverSessionError> AppStoreDriverSession::make(
    Uuid identifier, AppStoreExecutionPlan plan, std::shared_ptr<AppUpdateOperation> operation,
    std::shared_ptr<AppStoreDriver> driver, std::function<double()> wallClock) {
    // The null checks come first because `belongsToOperation` dereferences the operation, and
    // `start` later uses the driver without asking again.
    if (!operation || !driver || !belongsToOperation(plan, *operation))
        return std::unexpected(AppStoreDriverSessionError{AppStoreDriverSessionError::Kind::operationMismatch});
    return std::make_shared<AppStoreDriverSession>(identifier, std::move(plan), std::move(operation), std::move(driver),
                                                   std::move(wallClock));
}

AppStoreDriverSession::AppStoreDriverSession(Uuid identifier, AppStoreExecutionPlan plan,
                                             std::shared_ptr<AppUpdateOperation> operation,
                                             std::shared_ptr<AppStoreDriver> driver, std::function<double()> wallClock)
    : identifier_(identifier),
      plan_(std::move(plan)),
      operation_(std::move(operation)),
      driver_(std::move(driver)),
      wallClock_(std::move(wallClock)) {}

AppStoreDriverSessionState AppStoreDriverSession::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<SourceTransactionEvidence> AppStoreDriverSession::transactionEvidence() const {
    std::lock_guard lock(mutex_);
    return transactionEvidence_;
}

// An empty `wallClock_` falls back to the system time.
double AppStoreDriverSession::now() const { return wallClock_ ? wallClock_() : nowSince1970(); }

bool AppStoreDriverSession::operationWasCancelled() const {
    return operation_->stateFromAnyThread() == UpdateOperationState::cancelled;
}

std::expected<SourceTransactionEvidence, UpdateErrorValue> AppStoreDriverSession::start(std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        // Test and change happen under one lock, so of two concurrent calls only one finds
        // `initialized`. A session still in `cancelling` answers alreadyStarted; only one that has
        // reached `cancelled` answers cancelled.
        if (state_ != AppStoreDriverSessionState::initialized) {
            return std::unexpected(sessionError(state_ == AppStoreDriverSessionState::cancelled
                                                    ? AppStoreDriverSessionError::Kind::cancelled
                                                    : AppStoreDriverSessionError::Kind::alreadyStarted));
        }
        state_ = AppStoreDriverSessionState::running;
        isRunning_ = true;
    }
    std::expected<void, UpdateErrorValue> outcome;
    {
        // The caller's stop ends the driver's wait the way `cancel` does; the wait itself never
        // watches the stop. The callback is gone before the outcome is judged.
        std::stop_callback onStop(stop, [this] {
            // Runs on the thread that requests the stop, or right here if the stop came before the
            // registration, in which case the driver gets `cleanup` before `executeUpdate`.
            // Destroying the callback waits for one that is running on another thread, so `mutex_`
            // must stay free until this scope closes.
            std::unique_lock lock(mutex_);
            beginCancelling(lock);
        });
        outcome = driver_->executeUpdate(operation_);
    }
    std::unique_lock lock(mutex_);
    isRunning_ = false;
    // Waiters can go on only when this function releases the lock, so they find the final state
    // and not `cancelling`.
    finished_.notify_all();
    const bool cancelling =
        state_ == AppStoreDriverSessionState::cancelling || state_ == AppStoreDriverSessionState::cancelled;
    // After a normal finish a stopped caller counts as a cancellation; after a failure only the
    // error's own type does.
    const bool cancelled = outcome ? (cancelling || operationWasCancelled() || stop.stop_requested())
                                   : (cancelling || operationWasCancelled() || isExecutorCancellation(outcome.error()));
    if (cancelled) {
        // A driver that finished normally after a cancellation had begun also ends here, and no
        // evidence is stored for it.
        state_ = AppStoreDriverSessionState::cancelled;
        return std::unexpected(sessionError(AppStoreDriverSessionError::Kind::cancelled));
    }
    if (!outcome) {
        state_ = AppStoreDriverSessionState::failed;
        return std::unexpected(outcome.error());
    }
    SourceTransactionEvidence evidence = SourceTransactionEvidence::appStore(
        operation_->id(), plan_.identity.candidateFingerprint, plan_.productIdentifier, identifier_, now());
    transactionEvidence_ = evidence;
    state_ = AppStoreDriverSessionState::succeeded;
    return evidence;
}

// The caller passes the lock held and gets it back held, but it is released around `cleanup`, so
// the state may have changed on return. Only the step from `running` passes, which limits
// `cleanup` to one call.
bool AppStoreDriverSession::beginCancelling(std::unique_lock<std::mutex>& lock) {
    if (state_ != AppStoreDriverSessionState::running) return false;
    state_ = AppStoreDriverSessionState::cancelling;
    lock.unlock();
    driver_->cleanup(executorCancellation());
    lock.lock();
    return true;
}

void AppStoreDriverSession::cancel() {
    std::unique_lock lock(mutex_);
    switch (state_) {
        case AppStoreDriverSessionState::initialized: state_ = AppStoreDriverSessionState::cancelled; return;
        case AppStoreDriverSessionState::running:
            beginCancelling(lock);
            // The run may have ended while `beginCancelling` had the lock released; the predicate
            // then lets this return at once.
            finished_.wait(lock, [this] { return !isRunning_; });
            if (state_ == AppStoreDriverSessionState::cancelling) state_ = AppStoreDriverSessionState::cancelled;
            return;
        // Another caller has already begun the cancellation; this one only waits for the same run.
        case AppStoreDriverSessionState::cancelling: finished_.wait(lock, [this] { return !isRunning_; }); return;
        case AppStoreDriverSessionState::succeeded:
        case AppStoreDriverSessionState::failed:
        case AppStoreDriverSessionState::cancelled: return;
    }
}

}  // namespace tandrel
