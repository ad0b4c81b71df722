/*
 * Presents the update engine through the interface the detail pane uses. Engine and operation
 * signals are narrowed to the pane's own fields, and live operations are handed out as value
 * snapshots, so the pane refers to them by id and the adapter looks them up again. Cancelling and
 * size estimates run on the worker pool, and size answers return through the main executor. Those
 * answers check a shared cell that the destructor clears, so none is delivered after the adapter
 * has gone.
 */
#include "app/detail/UpdateEngineDetailAdapter.h"

#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "engine/DownloadSizeService.h"
#include "engine/UpdateEngine.h"

namespace tandrel {

UpdateEngineDetailAdapter::UpdateEngineDetailAdapter(UpdateEngine& engine)
    : engine_(&engine),
      pool_(engine.workerPool()),
      main_(engine.mainExecutor()),
      alive_(std::make_shared<UpdateEngineDetailAdapter*>(this)) {
    engineChanges_ = engine_->didChange.subscribe([this](UpdateEngine::Field field) {
        if (field == UpdateEngine::Field::apps) didChange.emit(AppDetailEngine::Field::apps);
        if (field == UpdateEngine::Field::recoveryHolds) didChange.emit(AppDetailEngine::Field::recoveryHolds);
        if (field == UpdateEngine::Field::activeOperations) {
            // The subscriptions are renewed before the signal goes out, so that operations just
            // added are already being observed when the pane reacts.
            observeOperations();
            didChange.emit(AppDetailEngine::Field::activeOperations);
        }
    });
    // Operations already active at construction would otherwise go unobserved until the list next
    // changed.
    observeOperations();
}

UpdateEngineDetailAdapter::~UpdateEngineDetailAdapter() { *alive_ = nullptr; }

// Rebuilds the whole set of subscriptions. Clearing first drops those of removed operations and
// keeps a remaining one from being observed twice.
void UpdateEngineDetailAdapter::observeOperations() {
    operationChanges_.clear();
    for (const auto& operation : engine_->activeOperations()) {
        operationChanges_.push_back(
            operation->didChange.subscribe([this](ActiveUpdateOperation::Field) { didChange.emit(AppDetailEngine::Field::activeOperations); }));
    }
}

const std::vector<AppWithUpdate>& UpdateEngineDetailAdapter::apps() const { return engine_->apps(); }

std::optional<std::string> UpdateEngineDetailAdapter::recoveryHold(const AppInstallation& installation) const {
    return engine_->recoveryHold(installation);
}

// Copies the state at this moment, including the whole log. Later changes to the operation do not
// reach the copy, which is why each change signal calls for a new snapshot.
DetailOperation UpdateEngineDetailAdapter::snapshot(const ActiveUpdateOperation& operation) {
    DetailOperation copy;
    copy.id = operation.id();
    copy.installationId = operation.installation().id;
    copy.state = operation.state();
    copy.progress = operation.progress();
    copy.formattedTotalSize = operation.formattedTotalSize();
    copy.failurePresentation = operation.failurePresentation();
    for (const auto& line : operation.logLines()) copy.logMessages.push_back({line.message, line.level});
    return copy;
}

std::vector<DetailOperation> UpdateEngineDetailAdapter::activeOperations() const {
    std::vector<DetailOperation> operations;
    for (const auto& operation : engine_->activeOperations()) operations.push_back(snapshot(*operation));
    return operations;
}

ArchitectureContext UpdateEngineDetailAdapter::architectureContext() const { return engine_->architectureContext(); }

void UpdateEngineDetailAdapter::performUpdate(const AppWithUpdate& row) { engine_->performUpdate(row); }

// Returns shared ownership, so the operation stays valid for the caller even if the engine drops
// it from its list. An unknown id gives null, which callers treat as nothing to do.
std::shared_ptr<ActiveUpdateOperation> UpdateEngineDetailAdapter::findOperation(const Uuid& operationId) const {
    for (const auto& operation : engine_->activeOperations()) {
        if (operation->id() == operationId) return operation;
    }
    return nullptr;
}

void UpdateEngineDetailAdapter::cancelOperation(const Uuid& operationId) {
    std::shared_ptr<ActiveUpdateOperation> operation = findOperation(operationId);
    std::shared_ptr<UpdateOperationManaging> manager = engine_->operationManager();
    if (!operation || !manager) return;
    // The job owns both the operation and the manager and does not capture the adapter, so it can
    // run after the adapter is destroyed.
    pool_.submit([operation = std::move(operation), manager = std::move(manager)] { manager->cancel(operation, {}); });
}

void UpdateEngineDetailAdapter::dismissFinishedOperations(const Uuid& operationId) {
    if (const auto operation = findOperation(operationId)) engine_->dismissFinishedOperations(*operation);
}

void UpdateEngineDetailAdapter::adoptWithHomebrew(std::vector<AppInstallation> installations,
                                                  std::map<Uuid, std::string> caskTokens,
                                                  std::function<void(std::optional<std::string>)> done) {
    // The engine's answer is available at once, so `done` runs before this method returns. A
    // caller must have set its own state before calling.
    const auto queued = engine_->adoptWithHomebrew(installations, caskTokens);
    std::optional<std::string> error;
    if (!queued) error = queued.error().description();
    if (done) done(std::move(error));
}

void UpdateEngineDetailAdapter::estimateDownloadSize(const AppInstallation& installation,
                                                     const std::optional<AppUpdateInfo>& info, bool isUpdateAvailable,
                                                     std::function<void(std::optional<std::string>)> done) {
    if (!downloadSizes_ || !isUpdateAvailable) {
        std::weak_ptr<UpdateEngineDetailAdapter*> alive = alive_;
        // Even with nothing to estimate the answer is posted, not called directly, so a caller
        // meets the same asynchronous order in both cases.
        main_.post([alive, done = std::move(done)] {
            if (const auto self = alive.lock(); self && *self && done) done(std::nullopt);
        });
        return;
    }
    std::weak_ptr<UpdateEngineDetailAdapter*> alive = alive_;
    // The worker captures the service, copies of the arguments and the executor, but not `this`,
    // because the adapter may be destroyed while the estimate runs.
    pool_.submit([service = downloadSizes_, installation, info, isUpdateAvailable, &main = main_, alive,
                  done = std::move(done)]() mutable {
        std::optional<std::string> size = service->estimatedSize(installation, info, isUpdateAvailable);
        main.post([alive, done = std::move(done), size = std::move(size)]() mutable {
            // The check belongs here, just before delivery, and not in the worker, since the
            // adapter could still disappear while the answer waits in the queue.
            if (const auto self = alive.lock(); self && *self && done) done(std::move(size));
        });
    });
}

}  // namespace tandrel
