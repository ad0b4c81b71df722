/*
 * Takes one prepared update from its registration in the transaction ledger to a recorded ending
 * and keeps the engine's list entry in step with it. startProviderTask files a task that can be
 * stopped and calls execute, whose Run checks the plan, moves the ledger through its stages, calls
 * the plan executor and reports the result or error to the ledger. The snapshot the ledger accepts
 * is then projected on the operation, whose change signal feeds the list entry and the state
 * observer. The tables keyed by operation id share one mutex; ledger, executor and main thread are
 * called without it.
 */
#include "execution/UpdateOperationManager.h"

#include <algorithm>
#include <list>
#include <thread>
#include <utility>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/Log.h"
#include "base/MainExecutor.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "download/UpdateOperationScope.h"
#include "execution/UpdateExecutionError.h"
#include "execution/UpdatePlanExecuting.h"
#include "model/AppSourceType.h"
#include "model/UpdateLicenseReview.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "operations/AppUpdateOperation.h"
#include "execution/FailedRunClassification.h"
#include "operations/InstalledStateEvidenceBuilder.h"
#include "execution/UpdateRelauncher.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {

namespace {

// Shown when the mutation policy refuses without giving a reason of its own.
constexpr std::string_view kMutationPausedMessage = "Update installation is paused by Tandrel's safety control.";
constexpr std::string_view kUnauthenticatedEvidence = "The available evidence did not authenticate this candidate.";
// Follows the review's explanation, hence the leading space.
constexpr std::string_view kLicenseReviewSuffix = " Open this update individually to review it. Nothing was installed.";

// Runs `work` on the main thread and returns its result; directly when already there.
template <class F>
auto onMain(MainExecutor& main, F work) {
    // A caller already on the main thread would otherwise wait for work that only its own thread
    // can do.
    if (main.isMainThread()) return work();
    return main.invoke(std::move(work));
}

// The error isRunCancellation recognises, so whoever receives it can tell a cancelled run from a
// failed one.
UpdateErrorValue cancellationError() { return ClassifiedError(UpdateExecutionError::cancellation()); }


// Wraps a typed error so that it fits the engine's error value while its type can still be asked
// for.
template <class E>
UpdateErrorValue classified(E error) {
    return ClassifiedError(std::move(error));
}

// The engine's list entry follows the operation it shows.
void mirror(const AppUpdateOperation& operation, ActiveUpdateOperation& view, AppUpdateOperation::Field field,
            std::size_t& mirroredLines) {
    using Field = AppUpdateOperation::Field;
    switch (field) {
        case Field::state: view.setState(operation.state()); break;
        case Field::progress: view.setProgress(operation.progress()); break;
        case Field::totalDownloadBytes: view.setTotalDownloadBytes(operation.totalDownloadBytes()); break;
        case Field::failurePresentation: view.setFailurePresentation(operation.failurePresentation()); break;
        case Field::userActionRequirement: view.setUserActionRequirement(operation.userActionRequirement()); break;
        case Field::logMessages:
            // The count of lines already copied lives outside this call, so a notice copies only
            // what is new: with 3 lines mirrored and 5 in the operation, the lines at index 3 and
            // 4 are added and the count becomes 5. A further notice without new lines adds
            // nothing.
            for (; mirroredLines < operation.logMessages().size(); ++mirroredLines) {
                const LogMessage& line = operation.logMessages()[mirroredLines];
                view.log(line.message, line.level);
            }
            break;
        // These two have no counterpart set here, so a change to them leaves the list entry as it
        // is.
        case Field::downloadedBytes:
        case Field::error: break;
    }
}

// The progress sink of one run: each report is applied to the operation on the main thread
// before the call returns, one report at a time.
class OperationReporter final : public UpdateProgressReporter {
public:
    OperationReporter(std::shared_ptr<AppUpdateOperation> operation, MainExecutor& main)
        : operation_(std::move(operation)), main_(main) {}

    void reportProgress(double fraction, const std::optional<std::string>& message) override {
        // Held until the main thread has applied the report, so that reports from several threads
        // reach the operation whole and in the order in which they got the lock.
        std::lock_guard lock(serial_);
        // Fraction and message go over in one call, so no other report comes between the two.
        onMain(main_, [&] {
            operation_->setProgress(fraction);
            if (message) operation_->log(*message, LogLevel::info);
        });
    }
    void log(std::string_view message, LogLevel level) override {
        std::lock_guard lock(serial_);
        onMain(main_, [&] { operation_->log(message, level); });
    }

private:
    const std::shared_ptr<AppUpdateOperation> operation_;
    MainExecutor& main_;
    std::mutex serial_;
};

}  // namespace

// The manager's own worker threads (the relaunches and the waits before a dismissal): each is
// joined, the finished ones when the next starts, the rest (asked to stop) at destruction.
class UpdateOperationManager::BackgroundTasks {
public:
    // Takes the entries out under the lock and joins them without it. All threads are asked to
    // stop before the first is joined, so their waits end side by side and not one after another.
    ~BackgroundTasks() {
        std::list<Entry> entries;
        {
            std::lock_guard lock(mutex_);
            entries.swap(entries_);
        }
        for (Entry& entry : entries) entry.thread.request_stop();
        entries.clear();
    }
    void start(std::function<void(std::stop_token)> work) {
        // Declared before the lock and therefore destroyed after it: the finished threads are
        // joined once the mutex is free again.
        std::list<Entry> finished;
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // The iterator steps on before its node is spliced away, which keeps the loop on this
            // list. The flag is the last thing a thread sets, so joining such an entry takes
            // hardly any time.
            if (it->done->load()) finished.splice(finished.end(), entries_, it++);
            else ++it;
        }
        // Shared by the list entry and the thread, so each can use the flag without regard to
        // which of them goes first.
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back(Entry{done, std::jthread([work = std::move(work), done](std::stop_token stop) {
                                     // An exception that left the thread's function would end the
                                     // whole program. It is logged instead, and the flag is set
                                     // after it as after a normal end, so that the entry can still
                                     // be collected.
                                     try {
                                         work(stop);
                                     } catch (...) {
                                         writeLog("Update operation task failed: " + currentExceptionText(),
                                                  UpdateLogLevel::error, "UpdateOperationManager");
                                     }
                                     *done = true;
                                 })});
    }

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;
};

// ---- making, registering, watching ----

std::shared_ptr<UpdateOperationManager> UpdateOperationManager::make(Dependencies dependencies) {
    // The manager has to be owned by a shared pointer, because its callbacks are built with
    // weak_from_this and shared_from_this.
    return std::make_shared<UpdateOperationManager>(PassKey{}, std::move(dependencies));
}

// The required parts are checked here because the methods use them without a null check. The wall
// clock is left out, as now() has a fallback for it.
UpdateOperationManager::UpdateOperationManager(PassKey, Dependencies dependencies)
    : dependencies_(std::move(dependencies)), background_(std::make_unique<BackgroundTasks>()) {
    requireDependency(dependencies_.main, "UpdateOperationManager", "main");
    requireDependency(dependencies_.clock, "UpdateOperationManager", "clock");
    requireDependency(dependencies_.transactionCoordinator, "UpdateOperationManager", "transactionCoordinator");
    requireDependency(dependencies_.planExecutor, "UpdateOperationManager", "planExecutor");
    requireDependency(dependencies_.mutationPolicy, "UpdateOperationManager", "mutationPolicy");
    requireDependency(dependencies_.unknownPromotion, "UpdateOperationManager", "unknownPromotion");
    requireDependency(dependencies_.relauncher, "UpdateOperationManager", "relauncher");
}

// Empties the tables under the lock and destroys their contents outside it. Then the background
// threads are stopped and joined; those waiting for a dismissal hold a plain reference to the main
// executor, which must therefore outlive the manager.
UpdateOperationManager::~UpdateOperationManager() {
    std::map<Uuid, SignalSubscription> subscriptions;
    std::map<Uuid, ActiveView> views;
    {
        std::lock_guard lock(mutex_);
        subscriptions.swap(operationCancellables_);
        views.swap(activeViews_);
    }
    subscriptions.clear();
    views.clear();
    background_.reset();
}

// The one source of time for ledger entries, receipts and reports, so a supplied wall clock
// governs them all.
double UpdateOperationManager::now() const {
    return dependencies_.wallClock ? dependencies_.wallClock() : nowSince1970();
}

std::shared_ptr<AppUpdateOperation> UpdateOperationManager::makeOperation(const AppInstallation& installation,
                                                                          const AppUpdateInfo& updateInfo) const {
    auto operation = AppUpdateOperation::make({*dependencies_.main, dependencies_.wallClock}, installation, updateInfo,
                                              dependencies_.architectureContext);
    // The state is set directly: no move of the state table leads into queued.
    onMain(*dependencies_.main, [&] {
        // The call returns only after both lines have run, so whoever gets the operation finds it
        // queued and with its first log line.
        operation->markQueued();
        operation->log("Update queued for " + installation.name, LogLevel::info);
    });
    return operation;
}

// Ties a plan to an operation in the ledger. The id enters the set of registered operations only
// after the ledger has agreed; after a refusal isRegistered stays false and a later run would try
// the registration again.
std::expected<void, UpdateErrorValue> UpdateOperationManager::registerTransaction(
    const PreparedUpdateExecution& prepared, const std::shared_ptr<AppUpdateOperation>& operation) {
    // Application, candidate, provider and trust profile must all belong together. Later outcomes
    // are reported under the operation's id alone, so a plan for something else has to be stopped
    // here.
    const ExecutionPlanIdentity& identity = identityOf(prepared.plan);
    if (identity.appID != operation->installation().id || identity.candidateID != operation->updateInfo().id ||
        !planSourceMatchesProvider(identity, prepared.providerIdentifier) ||
        !trustProfileMatchesPlanIdentity(prepared.trustProfile, identity))
        return std::unexpected(classified(UpdatePlanExecutionServiceError::identityMismatch()));
    auto registered = dependencies_.transactionCoordinator->registerOperation(prepared.plan, operation->id(), now());
    if (!registered) return std::unexpected(classified(registered.error()));
    std::lock_guard lock(mutex_);
    registeredTransactionOperationIDs_.insert(operation->id());
    return {};
}

void UpdateOperationManager::observeOperationState(const std::shared_ptr<AppUpdateOperation>& operation,
                                                   OnCompleted onCompleted, OnAutoDismiss onAutoDismiss) {
    // The callback sits in the operation's own signal, so it holds the operation weakly; a strong
    // pointer would let the operation keep itself alive. The manager is held weakly too, and a
    // notice that finds either one gone is dropped.
    SignalSubscription subscription = operation->didChange.subscribe(
        [weakManager = weak_from_this(), weakOperation = std::weak_ptr<AppUpdateOperation>(operation),
         onCompleted = std::move(onCompleted), onAutoDismiss = std::move(onAutoDismiss)](AppUpdateOperation::Field field) {
            if (field != AppUpdateOperation::Field::state) return;
            const auto manager = weakManager.lock();
            const auto operation = weakOperation.lock();
            if (!manager || !operation) return;
            manager->handleStateChange(operation, operation->state(), onCompleted, onAutoDismiss);
        });
    // Receives an earlier subscription of the same operation. Being declared before the lock, it
    // is destroyed after the unlock, so ending a subscription does not happen under the mutex.
    SignalSubscription replaced;
    std::lock_guard lock(mutex_);
    replaced = std::exchange(operationCancellables_[operation->id()], std::move(subscription));
}

// Follow-up of a state change. Completion reports to the caller and relaunches an application that
// was running before; completion and cancellation both start the timed dismissal; failure ends
// only the observation. The other states need nothing.
void UpdateOperationManager::handleStateChange(const std::shared_ptr<AppUpdateOperation>& operation,
                                               UpdateOperationState state, const OnCompleted& onCompleted,
                                               const OnAutoDismiss& onAutoDismiss) {
    MainExecutor& main = *dependencies_.main;
    if (state == UpdateOperationState::completed) {
        // Read at the moment of completion. For a Homebrew run executeAndSettle has set it before
        // the snapshot that completes the operation is projected.
        const bool succeeded = operation->brewCommandSucceeded;
        // Posted and not called directly, so that the callback runs outside the change notice that
        // is being delivered.
        if (onCompleted) main.post([onCompleted, succeeded] { onCompleted(succeeded); });
        if (operation->wasRunningBeforeUpdate)
            main.post([manager = shared_from_this(), operation] { manager->relaunchApplication(operation); });
    }
    if (state == UpdateOperationState::failed) {
        // A failure stays in its row and the detail pane until the application's next start clears
        // finished runs, or the user removes it; only the observation ends.
        main.post([weakManager = weak_from_this(), id = operation->id()] {
            if (const auto manager = weakManager.lock()) manager->stopObserving(id);
        });
        return;
    }
    if (state != UpdateOperationState::completed && state != UpdateOperationState::cancelled) return;
    // The wait has a thread of its own because a state change must not be held up by it. The
    // operation is held strongly, so its id is still there when the wait is over.
    background_->start([&main, clock = dependencies_.clock, weakManager = weak_from_this(), operation,
                        onAutoDismiss](std::stop_token stop) {
        clock->sleepFor(kAutoDismissSeconds, stop);  // a cancelled wait goes on at once
        // The caller's dismissal comes first and does not depend on the manager; the observation
        // is ended only if the manager still exists.
        main.post([weakManager, operation, onAutoDismiss] {
            if (onAutoDismiss) onAutoDismiss(operation->id());
            if (const auto manager = weakManager.lock()) manager->stopObserving(operation->id());
        });
    });
}

void UpdateOperationManager::stopObserving(const Uuid& operationID) {
    // Outlives the lock below, so the subscription is destroyed with the mutex free. An id without
    // a subscription is left alone, which makes a second call harmless.
    SignalSubscription ended;
    std::lock_guard lock(mutex_);
    if (auto found = operationCancellables_.find(operationID); found != operationCancellables_.end()) {
        ended = std::move(found->second);
        operationCancellables_.erase(found);
    }
}

void UpdateOperationManager::relaunchApplication(const std::shared_ptr<AppUpdateOperation>& operation) {
    // Worked out before the thread starts, on the main thread to which handleStateChange posts
    // this call. The thread gets the finished path, the operation and the relauncher, but not the
    // manager, which it therefore does not keep alive.
    const std::filesystem::path bundle = UpdateRelauncher::bundleToOpen(*operation);
    background_->start([relauncher = dependencies_.relauncher, operation, bundle](std::stop_token stop) {
        relauncher->relaunch(*operation, bundle, stop);
    });
}

// ---- the task ----

std::expected<void, UpdateErrorValue> UpdateOperationManager::startProviderTask(
    const PreparedUpdateExecution& prepared, const std::shared_ptr<AppUpdateOperation>& operation, RunContext context,
    std::stop_token stop) {
    // Runs the update on the calling thread and returns when it has ended. Meanwhile the task in
    // the table gives cancel and stopAllRuns a stop source to trigger and a future to wait on.
    const Uuid id = operation->id();
    auto task = std::make_shared<ProviderTask>();
    std::promise<void> ended;
    task->ended = ended.get_future().share();
    {
        std::lock_guard lock(mutex_);
        providerUpdateTasks_[id] = task;
    }
    // A reporter for callers that bring none. It lives in this frame and the context is this
    // call's own copy, so the pointer is valid for as long as execute runs.
    std::optional<OperationReporter> ownReporter;
    if (!context.reporter) context.reporter = &ownReporter.emplace(operation, *dependencies_.main);
    std::expected<void, UpdateErrorValue> result;
    {
        // Joins two ways of stopping: the caller's token and the task's own source, which cancel
        // uses. If the caller's token is already stopped, the callback runs at once and the run
        // meets the request at its first check.
        std::stop_callback forward(stop, [task] { task->stop.request_stop(); });
        result = execute(prepared, operation, context, task->stop.get_token());
    }
    {
        std::lock_guard lock(mutex_);
        // The entry may have been removed by cancelProviderTasks, or replaced by a later task for
        // the same id. Only this call's own task is erased.
        if (auto found = providerUpdateTasks_.find(id); found != providerUpdateTasks_.end() && found->second == task)
            providerUpdateTasks_.erase(found);
    }
    // Comes after the entry is gone, so a thread released from its wait in cancel no longer finds
    // this task in the table.
    ended.set_value();
    return result;
}

// Cancels in one of two ways. With a task under way it stops the run and lets the run record its
// own ending; with a registered operation that has no task it records the cancellation itself. It
// blocks until the run has ended, and runs make calls on the main thread, so it must be called
// from another thread.
void UpdateOperationManager::cancel(const std::shared_ptr<AppUpdateOperation>& operation) {
    const Uuid id = operation->id();
    std::shared_ptr<ProviderTask> task;
    bool registered = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = providerUpdateTasks_.find(id); found != providerUpdateTasks_.end()) task = found->second;
        registered = registeredTransactionOperationIDs_.contains(id);
    }
    if (task) {
        // The stop request comes before the executor is told, so an error the executor returns
        // because of the cancel is settled as a cancellation.
        task->stop.request_stop();
        dependencies_.planExecutor->cancel(id);
        task->ended.wait();
        return;
    }
    // Without a registration the ledger has nothing to cancel, and an operation that has already
    // ended keeps its ending.
    if (!registered || isTerminal(operation->stateFromAnyThread())) return;
    UpdateTransactionCoordinator& ledger = *dependencies_.transactionCoordinator;
    const auto snapshot = ledger.snapshot(id);
    if (!snapshot) return;
    // No task is in the table, so the report says that the target was not changed and that nothing
    // is left to clean up. Phase, source and fingerprint come from the ledger's own snapshot.
    CancellationReport report;
    report.operationID = id;
    report.candidateFingerprint = snapshot->candidateFingerprint;
    report.source = snapshot->source;
    report.phase = snapshot->state;
    report.targetMayHaveMutated = false;
    report.cleanupCompleted = true;
    report.residualArtifactCount = 0;
    report.reportedAt = now();
    // The ledger decides first. Only an accepted cancellation is shown on the operation; after a
    // refusal the operation stays as it was.
    const auto accepted = ledger.acceptOutcome(id, UpdateExecutionOutcome::cancelled(report), now());
    if (!accepted) return;
    (void)operation->applySnapshot(*accepted, std::nullopt, std::nullopt);
}

// Asks every run in the table to stop and returns without waiting. Tasks and operations are
// gathered under the lock and used after it, because a stop request runs callbacks at once on this
// thread.
void UpdateOperationManager::stopAllRuns() {
    std::vector<std::shared_ptr<ProviderTask>> tasks;
    std::vector<std::shared_ptr<AppUpdateOperation>> operations;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, task] : providerUpdateTasks_) tasks.push_back(task);
        // Only operations with a list entry can be found this way; the tasks themselves do not
        // give access to their operation.
        for (const auto& [id, active] : activeViews_)
            if (auto operation = active.operation.lock()) operations.push_back(std::move(operation));
    }
    // What ends now ends because the program was asked to quit, not because the user cancelled it.
    for (const auto& operation : operations) operation->stoppedByProgramEnd = true;
    // Comes after the marks above, so a run that ends because of this request already carries the
    // mark.
    for (const auto& task : tasks) task->stop.request_stop();
}

void UpdateOperationManager::cancel(const std::shared_ptr<ActiveUpdateOperation>& entry, std::stop_token) {
    // A list entry leads back to its operation through the table of views. With no entry, or with
    // the operation gone, there is nothing to cancel.
    if (!entry) return;
    if (const auto found = operation(entry->id())) cancel(found);
}

// ---- the engine's list ----

std::shared_ptr<ActiveUpdateOperation> UpdateOperationManager::activeOperation(
    const std::shared_ptr<AppUpdateOperation>& operation) {
    {
        // An operation that already has a list entry gets the same one again, so the list does not
        // show two for it.
        std::lock_guard lock(mutex_);
        if (auto found = activeViews_.find(operation->id()); found != activeViews_.end()) return found->second.view;
    }
    auto view = std::make_shared<ActiveUpdateOperation>(operation->id(), operation->installation(),
                                                        operation->updateInfo().latestVersion);
    // Shared by the first filling and the later notices. If the operation has two log lines now,
    // the count is 2 after the filling and the first notice goes on with the third line, so no
    // line is copied twice.
    auto lines = std::make_shared<std::size_t>(0);
    using Field = AppUpdateOperation::Field;
    // A new entry starts with the present values; the signal reports only later changes.
    for (Field field : {Field::state, Field::progress, Field::totalDownloadBytes, Field::failurePresentation,
                        Field::userActionRequirement, Field::logMessages})
        mirror(*operation, *view, field, *lines);
    ActiveView entry;
    // The table holds the operation weakly and the view strongly: the list entry can outlast the
    // operation and then keeps its last values.
    entry.operation = operation;
    entry.view = view;
    // Both ends are held weakly, so the subscription keeps neither alive.
    entry.subscription = operation->didChange.subscribe(
        [weakOperation = std::weak_ptr<AppUpdateOperation>(operation), weakView = std::weak_ptr<ActiveUpdateOperation>(view),
         lines](Field field) {
            const auto operation = weakOperation.lock();
            const auto view = weakView.lock();
            if (operation && view) mirror(*operation, *view, field, *lines);
        });
    std::lock_guard lock(mutex_);
    activeViews_[operation->id()] = std::move(entry);
    return view;
}

std::shared_ptr<AppUpdateOperation> UpdateOperationManager::operation(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    const auto found = activeViews_.find(operationID);
    // Null both for an unknown id and for an operation that no longer exists.
    return found == activeViews_.end() ? nullptr : found->second.operation.lock();
}

// Takes the ended entries out of the caller's list and returns their ids, for one application or,
// without an id, for all. With two entries of application A, one ended and one running, and an
// ended one of B, a call for A returns one id and leaves two entries. Null entries are skipped and
// stay in the list.
std::vector<Uuid> UpdateOperationManager::takeFinished(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations,
                                                       const std::optional<Uuid>& applicationID) {
    std::vector<Uuid> ids;
    for (const auto& entry : operations) {
        if (!entry || !isTerminal(entry->state())) continue;
        if (applicationID && entry->installation().id != *applicationID) continue;
        ids.push_back(entry->id());
    }
    // Goes by the ids gathered above and not by the state again, so the entries removed are
    // exactly those whose ids are returned.
    std::erase_if(operations, [&](const std::shared_ptr<ActiveUpdateOperation>& entry) {
        return entry && std::ranges::find(ids, entry->id()) != ids.end();
    });
    return ids;
}

void UpdateOperationManager::removeFinishedOperations(const Uuid& applicationID,
                                                      std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) {
    // The list is cut first; then the manager drops what it holds for each id that was removed.
    for (const Uuid& id : takeFinished(operations, applicationID)) cancelProviderTasks(id);
}

void UpdateOperationManager::clearCompleted(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) {
    for (const Uuid& id : takeFinished(operations, std::nullopt)) cancelProviderTasks(id);
}

// Forgets all that the manager holds for one operation. Unlike cancel, it asks a task that is
// still there to stop but does not wait for it. Everything is moved out under the lock and let go
// after it.
void UpdateOperationManager::cancelProviderTasks(const Uuid& operationID) {
    SignalSubscription subscription;
    std::shared_ptr<ProviderTask> task;
    std::optional<ActiveView> view;
    {
        std::lock_guard lock(mutex_);
        if (auto found = operationCancellables_.find(operationID); found != operationCancellables_.end()) {
            subscription = std::move(found->second);
            operationCancellables_.erase(found);
        }
        if (auto found = providerUpdateTasks_.find(operationID); found != providerUpdateTasks_.end()) {
            task = found->second;
            providerUpdateTasks_.erase(found);
        }
        registeredTransactionOperationIDs_.erase(operationID);
        if (auto found = activeViews_.find(operationID); found != activeViews_.end()) {
            view = std::move(found->second);
            activeViews_.erase(found);
        }
    }
    // The observation ends before the stop request, so a state change that follows from the
    // request starts no dismissal or relaunch.
    subscription.reset();
    if (task) task->stop.request_stop();
    // The executor keeps clean-up reports by operation id; this one has no reader left once the
    // operation is forgotten.
    dependencies_.planExecutor->removeCleanupReport(operationID);
}

// Lets a run skip the registration when the caller has made it beforehand.
bool UpdateOperationManager::isRegistered(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    return registeredTransactionOperationIDs_.contains(operationID);
}

bool UpdateOperationManager::isObserved(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    return operationCancellables_.contains(operationID);
}

// True only between the two table steps of startProviderTask, and false earlier if
// cancelProviderTasks has removed the entry.
bool UpdateOperationManager::hasProviderTask(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    return providerUpdateTasks_.contains(operationID);
}

// ---- small rules ----

UpdateUserActionRequirement UpdateOperationManager::userActionRequirement(const UserActionPlan& plan) {
    UpdateUserActionRequirement requirement;
    requirement.code = plan.code;
    switch (plan.kind) {
        case UserActionPlanKind::publisherWebsite: requirement.kind = UpdateUserActionKind::publisherWebsite; break;
        case UserActionPlanKind::vendorUpdater: requirement.kind = UpdateUserActionKind::vendorUpdater; break;
        // Two kinds of plan share one kind of requirement: a source verification is shown to the
        // user as a manual installation, with its own code and texts.
        case UserActionPlanKind::manualInstallation:
        case UserActionPlanKind::sourceVerification: requirement.kind = UpdateUserActionKind::manualInstallation; break;
    }
    requirement.title = plan.title;
    requirement.message = plan.message;
    requirement.actionTitle = plan.actionTitle;
    requirement.actionURL = plan.destination.url;
    return requirement;
}

// Records which identity gave way to which. The identities are those of the authenticated
// migration; the operation and the time are added here.
PublisherMigrationReceipt UpdateOperationManager::makePublisherMigrationReceipt(
    const AuthenticatedPublisherMigration& migration, const AppUpdateOperation& operation) const {
    PublisherMigrationReceipt receipt;
    receipt.operationID = operation.id();
    receipt.candidateFingerprint = migration.candidateFingerprint;
    receipt.migrationIdentifier = migration.migrationIdentifier;
    receipt.envelopeDigest = migration.envelopeDigest;
    receipt.existingBundleIdentifier = migration.existingBundleIdentifier;
    receipt.replacementBundleIdentifier = migration.replacementBundleIdentifier;
    receipt.existingTeamIdentifier = migration.existingTeamIdentifier;
    receipt.replacementTeamIdentifier = migration.replacementTeamIdentifier;
    receipt.recordedAt = now();
    return receipt;
}

bool UpdateOperationManager::hasUnfinishedOperation(const AppWithUpdate& app,
                                                    const std::vector<std::shared_ptr<AppUpdateOperation>>& operations) {
    // Goes by application and not by candidate, so an unfinished update to another version of the
    // same application counts as well. Null entries are skipped, and an empty list gives false.
    return std::ranges::any_of(operations, [&](const std::shared_ptr<AppUpdateOperation>& operation) {
        return operation && operation->installation().id == app.installation.id && !isTerminal(operation->state());
    });
}

// ---- the run ----

// One run of one operation: the steps before the driver, the driver, the installed-state
// evidence and the one ending, with the working state they share.
class UpdateOperationManager::Run {
public:
    // Keeps references to the prepared update and the context, and the identity refers into the
    // plan; all of them must outlive the object, which execute uses for a single call.
    Run(UpdateOperationManager& manager, const PreparedUpdateExecution& prepared,
        std::shared_ptr<AppUpdateOperation> operation, const RunContext& context, std::stop_token stop)
        : manager_(manager),
          main_(*manager.dependencies_.main),
          ledger_(*manager.dependencies_.transactionCoordinator),
          prepared_(prepared),
          identity_(identityOf(prepared.plan)),
          operation_(std::move(operation)),
          context_(context),
          stop_(std::move(stop)) {}

    // Order matters: registration, planning, then the checks, and the driver last. From the first
    // stop check on, errors go through settle, which gives the run its recorded ending.
    std::expected<void, UpdateErrorValue> run() {
        const Uuid id = operation_->id();
        // Registration and the move to planning end the run without an ending when refused.
        if (!manager_.isRegistered(id)) {
            if (auto registered = manager_.registerTransaction(prepared_, operation_); !registered) return registered;
        }
        if (auto planning = ledger_.transition(id, UpdateOperationState::planning, manager_.now()); !planning)
            return std::unexpected(classified(planning.error()));
        const UpdateOperationState state = operation_->stateFromAnyThread();
        // An operation that has already been started is not started again.
        if (state == UpdateOperationState::queued || state == UpdateOperationState::idle) operation_->start();

        if (stop_.stop_requested()) return settle(cancellationError(), false);
        // Such a plan has no driver to run. It ends here, before the download checks and the
        // ledger's stages.
        if (const auto* action = std::get_if<UserActionPlan>(&prepared_.plan)) return endWithUserAction(*action);
        if (auto checked = checkBeforeDownload(); !checked) return settle(checked.error(), false);
        // The ledger passes through all stages before the executor is called. For an artifact plan
        // that makes five moves, and the ledger stands at committing when execution begins. A
        // refused move ends the run with the driver not started.
        for (UpdateOperationState stage : stages()) {
            if (auto moved = ledger_.transition(id, stage, manager_.now()); !moved)
                return settle(classified(moved.error()), false);
        }
        return executeAndSettle();
    }

private:
    using Result = std::expected<void, UpdateErrorValue>;

    std::vector<UpdateOperationState> stages() const {
        using S = UpdateOperationState;
        // Only an artifact plan has a download of its own to record; the other plans begin with
        // authentication, which makes four stages and not five.
        if (std::holds_alternative<ArtifactExecutionPlan>(prepared_.plan))
            return {S::downloading, S::authenticating, S::staging, S::quiescing, S::committing};
        return {S::authenticating, S::staging, S::quiescing, S::committing};
    }

    // Gives the artifact plan of a candidate from the unknown source, and null for another source
    // or another kind of plan. Callers use the pointer itself as the condition.
    const ArtifactExecutionPlan* unknownSourceArtifact() const {
        if (identity_.source != SourceIdentifier::unknownFallback()) return nullptr;
        return std::get_if<ArtifactExecutionPlan>(&prepared_.plan);
    }

    // Adds the operation's context to the failure, so that the rules below need to supply only
    // category and text.
    UpdateFailure runFailure(UpdateErrorCategory category, std::string message,
                             std::optional<ArtifactType> artifactType = std::nullopt) const {
        return UpdateFailure{category, std::move(message),
                             UpdatePreflightGates::failureContextForOperation(operation_->subject(), std::nullopt,
                                                                              artifactType)};
    }

    // The rules decided before anything is downloaded, in order.
    std::expected<void, UpdateErrorValue> checkBeforeDownload() {
        // Each rule returns its failure at once, so the first one broken decides what the user
        // reads. Migration and version transition are kept in members, because executeAndSettle
        // and endInstalled need them later.
        const UpdateOperationSubject& subject = operation_->subject();
        const std::string& name = subject.installation.name;
        const auto& dependencies = manager_.dependencies_;
        if (const ArtifactExecutionPlan* artifact = unknownSourceArtifact()) {
            if (auto valid = dependencies.unknownPromotion->validatePlan(*artifact, prepared_.trustProfile); !valid) {
                return std::unexpected(runFailure(
                    UpdateErrorCategory::unknownCandidateNotAuthenticated,
                    "Tandrel could not authenticate the Unknown-source candidate for " + name +
                        " before download. Nothing was downloaded, opened, or installed. Reason: " +
                        valid.error().description(),
                    artifact->artifact.kind));
            }
        }
        // Told only whether the caller can ask for an authorization. The question itself is passed
        // on to the executor in executeAndSettle.
        auto migration = authenticatePublisherMigration(prepared_.plan, prepared_.trustProfile, subject,
                                                        static_cast<bool>(context_.requestPublisherMigrationAuthorization),
                                                        manager_.now());
        if (!migration) return std::unexpected(migration.error());
        // Stays empty when the plan brings no migration; then neither a log line nor a receipt is
        // made.
        migration_ = *migration;
        if (migration_) operation_->log("Existing publisher trust authenticated a scoped identity migration.", LogLevel::info);

        if (auto guarded = UpdatePreflightGates::packageVerificationRequired(subject, prepared_.plan,
                                                                              dependencies.packageProfiles,
                                                                              dependencies.planBuilder);
            !guarded)
            return std::unexpected(guarded.error());

        const bool isArtifact = std::holds_alternative<ArtifactExecutionPlan>(prepared_.plan);
        // An error ends the run here. A true value for an artifact plan means that the answer has
        // to wait for the staged artifact, which the log then says.
        auto deferred = UpdatePreflightGates::minimumOSIncompatible(subject, isArtifact);
        if (!deferred) return std::unexpected(deferred.error());
        if (isArtifact && *deferred)
            operation_->log("Minimum-macOS compatibility will be verified from the staged artifact before installation.",
                            LogLevel::info);

        // The flag is true only for an artifact plan whose caller can ask for a downgrade
        // authorization; for other plans it is false even if the caller could ask.
        auto transition = UpdatePreflightGates::versionTransitionBlocked(
            subject, isArtifact && static_cast<bool>(context_.requestDowngradeAuthorization));
        if (!transition) return std::unexpected(transition.error());
        transition_ = *transition;
        operation_->log("Version transition classified as " + std::string(rawValue(*transition_)) + ".", LogLevel::info);

        const std::optional<std::string>& provider = subject.updateInfo.providerIdentifier;
        const std::string sourceName = std::string(
            displayName(provider ? UpdateSourceAdapterRegistry::sourceType(provider, AppSourceType::custom)
                                 : AppSourceType::unknown));
        // Policy is asked for each run and before any download, so a pause also stops updates that
        // were prepared earlier.
        const UpdateMutationDecision decision =
            dependencies.mutationPolicy->evaluate(prepared_.providerIdentifier, sourceName);
        if (!decision.isAllowed)
            return std::unexpected(runFailure(UpdateErrorCategory::mutationDisabled,
                                              decision.reason.value_or(std::string(kMutationPausedMessage))));

        if (const auto review = UpdateLicenseReview::evaluate(subject.installation, subject.updateInfo)) {
            // The approval that would fit is built from the present installation, update and
            // review and compared with the one stored on the operation. A missing approval differs
            // from it just as one given for other details does, so both end the run.
            const UpdateLicenseApproval wanted = UpdateLicenseApproval::make(subject.installation, subject.updateInfo, *review);
            const std::optional<UpdateLicenseApproval> stored =
                onMain(main_, [this] { return operation_->licenseReviewApproval; });
            if (stored != wanted)
                return std::unexpected(runFailure(UpdateErrorCategory::licenseReviewRequired,
                                                  review->explanation() + std::string(kLicenseReviewSuffix)));
        }
        return {};
    }

    // Ends the run successfully with nothing installed: the ledger accepts a receipt that the
    // action was presented, and the operation then shows what the user has to do.
    Result endWithUserAction(const UserActionPlan& action) {
        UserActionReceipt receipt;
        receipt.operationID = operation_->id();
        receipt.candidateFingerprint = identity_.candidateFingerprint;
        receipt.source = identity_.source;
        receipt.code = action.code;
        receipt.presentedAt = manager_.now();
        auto ended = ledger_.acceptOutcome(operation_->id(), UpdateExecutionOutcome::requiresUserAction(receipt),
                                           manager_.now());
        if (!ended) return settle(classified(ended.error()), false);
        if (auto projected = operation_->applySnapshot(*ended, std::nullopt, userActionRequirement(action)); !projected)
            return settle(classified(projected.error()), false);
        return {};
    }

    // From the executor's return on, each error is settled with the driver marked as started, so
    // that the target counts as possibly changed unless something more exact is known.
    Result executeAndSettle() {
        UpdatePlanExecutionRequest request{prepared_.plan, prepared_.trustProfile, operation_};
        // The downgrade question is handed over only when the check has classified this update as
        // a downgrade; otherwise the executor gets no means to ask.
        if (transition_ == UpdateVersionTransition::downgrade)
            request.requestDowngradeRecoveryAuthorization = context_.requestDowngradeAuthorization;
        request.publisherMigration = migration_;
        request.requestPublisherMigrationAuthorization = context_.requestPublisherMigrationAuthorization;
        request.reporter = context_.reporter;
        auto executed = manager_.dependencies_.planExecutor->execute(request, stop_);
        if (!executed) return settle(executed.error(), true);
        // Success without a result becomes an empty one, which carries no receipts and so takes
        // the path of an ordinary installation below.
        const UpdatePlanExecutionResult result = executed->value_or(UpdatePlanExecutionResult{});
        // For the unknown source, success alone is not enough: without a promotion receipt the run
        // ends as a failure.
        if (const ArtifactExecutionPlan* artifact = unknownSourceArtifact(); artifact && !result.unknownPromotionReceipt) {
            const std::string& name = operation_->installation().name;
            return settle(runFailure(UpdateErrorCategory::unknownCandidateNotAuthenticated,
                                     "Tandrel downloaded the update for " + name + ", but couldn't prove that it came from " +
                                         name + "'s publisher. Nothing was installed. Reason: " +
                                         UnknownArtifactPromotionError{UnknownArtifactPromotionError::Kind::invalidPlan}
                                             .description(),
                                     artifact->artifact.kind),
                          true);
        }
        if (result.sourceTransaction) {
            auto accepted = ledger_.acceptOutcome(
                operation_->id(), UpdateExecutionOutcome::sourceTransactionCompleted(*result.sourceTransaction),
                manager_.now());
            if (!accepted) return settle(classified(accepted.error()), true);
            if (const auto* brew = std::get_if<HomebrewTransactionReceipt>(&result.sourceTransaction->receipt)) {
                // The last step decides: exit codes 1, 0 count as success and 0, 1 do not. With no
                // steps at all it is false.
                const bool succeeded = !brew->steps.empty() && brew->steps.back().exitCode == 0;
                onMain(main_, [&] { operation_->brewCommandSucceeded = succeeded; });
            }
        } else {
            // Without a source transaction there is no outcome to accept yet, so the ledger is
            // moved on to the verification stage by hand.
            auto moved = ledger_.transition(operation_->id(), UpdateOperationState::postVerifying, manager_.now());
            if (!moved) return settle(classified(moved.error()), true);
        }
        return endInstalled(result);
    }

    // Proves the installation and ends the run. The order is verification, evidence, ledger,
    // operation, and only then the caller's callback, so that onAccepted sees an update already
    // accepted everywhere.
    Result endInstalled(const UpdatePlanExecutionResult& result) {
        if (!result.packageInstallationReceipt) {
            // The provider's check is optional and runs on the main thread. A package receipt
            // replaces it, as the branch below logs.
            if (context_.verifyProviderUpdate) {
                auto verified = onMain(main_, [&] { return context_.verifyProviderUpdate(*operation_); });
                if (!verified) return settle(verified.error(), true);
            }
        } else {
            operation_->log("Using the independently verified package post-install result.", LogLevel::info);
        }
        // Gathers what the run has learned: receipts from the executor, the migration and
        // transition from the checks. The migration receipt is added only if there was a
        // migration.
        InstalledStateEvidenceBuilder::Inputs inputs;
        inputs.operationID = operation_->id();
        inputs.installLocation = context_.app.installation.installLocation;
        inputs.identity = identity_;
        inputs.resultCarriesSourceTransaction = result.sourceTransaction.has_value();
        inputs.unknownPromotionReceipt = result.unknownPromotionReceipt;
        inputs.packageInstallationReceipt = result.packageInstallationReceipt;
        if (migration_) inputs.publisherMigrationReceipt = manager_.makePublisherMigrationReceipt(*migration_, *operation_);
        inputs.versionTransition = transition_;
        inputs.verifiedAt = manager_.now();
        auto evidence = InstalledStateEvidenceBuilder::build(inputs);
        if (!evidence) return settle(classified(evidence.error()), true);

        auto accepted = ledger_.acceptOutcome(operation_->id(), UpdateExecutionOutcome::installed(*evidence), manager_.now());
        if (!accepted) return settle(classified(accepted.error()), true);
        const AcceptedInstalledUpdate update{*accepted, *evidence};
        // Set before the snapshot is projected, so that observers told of the new state already
        // find the verified location.
        onMain(main_, [&] { operation_->setVerifiedInstallLocation(evidence->afterFingerprint.canonicalPath); });
        if (auto projected = operation_->applySnapshot(*accepted, std::nullopt, std::nullopt); !projected)
            return settle(classified(projected.error()), true);
        if (context_.onAccepted) onMain(main_, [&] { context_.onAccepted(update); });
        // An application that was not running has no relaunch to wait for: this accepted
        // installation is its verification.
        if (!onMain(main_, [&] { return operation_->wasRunningBeforeUpdate; }))
            manager_.dependencies_.relauncher->acknowledgeVerifiedInstall(*operation_,
                                                                          evidence->afterFingerprint.canonicalPath);
        return {};
    }

    // Every error after the run started ends here, exactly once: as a cancellation when the task
    // was cancelled or the error is the cancellation, else as a failure.
    Result settle(const UpdateErrorValue& error, bool driverStarted) {
        // A stop request outweighs the error itself: a network error that arrives after the stop
        // is recorded as a cancellation and not as a failure.
        if (isRunCancellation(error) || stop_.stop_requested()) return endCancelled(driverStarted);
        const bool mayHaveChanged = runMayHaveMutatedTarget(error, *operation_, prepared_.plan, driverStarted);
        return endFailed(operationFailure(error, *operation_), mayHaveChanged);
    }

    // Records the failure and, where the target may have changed, also completes the rollback with
    // a recovery presentation; the later snapshot is the one shown. If the ledger refuses, its
    // error is returned directly and not settled again, which would lead back here.
    Result endFailed(const UpdateFailure& failure, bool mayHaveChanged) {
        const Uuid& id = operation_->id();
        const TransactionFailure record{failure.presentation(), mayHaveChanged, manager_.now()};
        auto snapshot = ledger_.recordFailure(id, record, manager_.now());
        if (!snapshot) return std::unexpected(classified(snapshot.error()));
        if (mayHaveChanged) {
            snapshot = ledger_.completeRollback(id, recoveryRequiredPresentation(failure.presentation()), manager_.now());
            if (!snapshot) return std::unexpected(classified(snapshot.error()));
        }
        if (auto projected = operation_->applySnapshot(*snapshot, ClassifiedError(failure), std::nullopt); !projected)
            return std::unexpected(classified(projected.error()));
        return std::unexpected(failure);
    }

    // The mutation tracker has the first word on whether the target changed, and driverStarted
    // counts only when the tracker holds no answer. A tracker that says false therefore keeps the
    // run out of recovery even after the driver has started.
    Result endCancelled(bool driverStarted) {
        const Uuid& id = operation_->id();
        auto current = ledger_.snapshot(id);
        if (!current) return std::unexpected(classified(current.error()));
        const std::optional<UpdateOperationCleanupReport> cleanup = manager_.dependencies_.planExecutor->cleanupReport(id);
        CancellationReport report;
        report.operationID = id;
        report.candidateFingerprint = identity_.candidateFingerprint;
        report.source = identity_.source;
        report.phase = current->state;
        // The tracker is read once: the report and the rollback decision agree.
        report.targetMayHaveMutated = operation_->targetMutation().state().value_or(driverStarted);
        // No clean-up report counts as complete with 0 left over; a report with two issues gives
        // incomplete and 2.
        report.cleanupCompleted = !cleanup || cleanup->issues.empty();
        report.residualArtifactCount = cleanup ? static_cast<std::int64_t>(cleanup->issues.size()) : 0;
        report.reportedAt = manager_.now();
        auto snapshot = ledger_.acceptOutcome(id, UpdateExecutionOutcome::cancelled(report), manager_.now());
        if (!snapshot) {
            // A cancellation the ledger cannot accept (its clean-up left something behind, or it
            // came in another state than the one recorded) still ends the run: as a failure that
            // says what was left, so the operation never stays unfinished.
            if (snapshot.error().kind == UpdateTransactionCoordinatorError::Kind::terminalOutcomeAlreadyAccepted)
                return std::unexpected(classified(snapshot.error()));
            // Leftovers from the clean-up tell the user more than the ledger's refusal, so they
            // are named as the cause if there are any.
            const UpdateErrorValue cause = cleanup && !cleanup->issues.empty()
                                               ? scopeErrorValue(UpdateOperationScopeError::cleanupIncomplete(*cleanup))
                                               : classified(snapshot.error());
            return endFailed(operationFailure(cause, *operation_), report.targetMayHaveMutated);
        }
        // An accepted cancellation is not enough if the target may have changed: the rollback step
        // puts the recovery presentation into the snapshot that is shown.
        if (report.targetMayHaveMutated) {
            const UpdateFailurePresentation cancelledPresentation{
                "update.cancelled", "Cancellation needs verification",
                "The update was cancelled after its update driver started.", std::nullopt};
            snapshot = ledger_.completeRollback(id, recoveryRequiredPresentation(cancelledPresentation), manager_.now());
            if (!snapshot) return std::unexpected(classified(snapshot.error()));
        }
        if (auto projected = operation_->applySnapshot(*snapshot, std::nullopt, std::nullopt); !projected)
            return std::unexpected(classified(projected.error()));
        // Returned although the ending was recorded properly, so that the caller does not take the
        // run for a success.
        return std::unexpected(cancellationError());
    }

    UpdateOperationManager& manager_;
    MainExecutor& main_;
    UpdateTransactionCoordinator& ledger_;
    const PreparedUpdateExecution& prepared_;
    const ExecutionPlanIdentity& identity_;
    const std::shared_ptr<AppUpdateOperation> operation_;
    const RunContext& context_;
    const std::stop_token stop_;
    // Both are filled by checkBeforeDownload and still empty before it; the request and the
    // evidence read them afterwards.
    std::optional<AuthenticatedPublisherMigration> migration_;
    std::optional<UpdateVersionTransition> transition_;
};

std::expected<void, UpdateErrorValue> UpdateOperationManager::execute(const PreparedUpdateExecution& prepared,
                                                                      const std::shared_ptr<AppUpdateOperation>& operation,
                                                                      const RunContext& context, std::stop_token stop) {
    // The temporary object lives until run() has returned, so its references to the arguments stay
    // valid throughout.
    return Run(*this, prepared, operation, context, std::move(stop)).run();
}

}  // namespace tandrel
