/*
 * Puts the engine behind the interface the application list works with. Changes of six engine
 * fields are passed on as the list's own signals, while updates, adoption and cancelling run
 * through replaceable functions. A function that was left empty has a fallback: an empty result, a
 * log line, a refusal handed to `done`, or no action. The functions made by engineOperations hold
 * a reference to the engine, so it must outlive them as well as the adapter.
 */
#include "app/list/UpdateEngineListAdapter.h"

#include "base/Log.h"
#include "base/WorkerPool.h"
#include "engine/ActiveUpdateOperation.h"

namespace tandrel {

UpdateEngineListAdapter::UpdateEngineListAdapter(UpdateEngine& engine, Operations operations)
    : engine_(engine), operations_(std::move(operations)) {
    // The handler captures this object, so the subscription is held as a member and belongs to the
    // adapter.
    engineChanges_ = engine_.didChange.subscribe([this](UpdateEngine::Field field) {
        using Engine = UpdateEngine::Field;
        switch (field) {
            case Engine::apps: didChange.emit(Field::apps); break;
            case Engine::refreshPhase: didChange.emit(Field::refreshPhase); break;
            case Engine::hasCompletedInitialScan: didChange.emit(Field::hasCompletedInitialScan); break;
            case Engine::errorMessage: didChange.emit(Field::errorMessage); break;
            case Engine::activeOperations: didChange.emit(Field::activeOperations); break;
            case Engine::recoveryHolds: didChange.emit(Field::recoveryHolds); break;
            // A change of another engine field raises no signal here.
            default: break;
        }
    });
}

UpdateEngineListAdapter::Operations UpdateEngineListAdapter::engineOperations(UpdateEngine& engine) {
    Operations operations;
    operations.performUpdate = [&engine](const AppWithUpdate& row) { engine.performUpdate(row); };
    operations.updateAll = [&engine](std::vector<AppWithUpdate> rows) { engine.updateAll(std::move(rows)); };
    operations.adoptWithHomebrew = [&engine](std::vector<AppInstallation> installations,
                                             std::map<Uuid, std::string> caskTokens,
                                             std::function<void(std::optional<std::string>)> done) {
        // `done` runs before this call returns and tells whether the request was queued, not how
        // the adoption ended: no text when queued, the error's description when refused.
        const auto queued = engine.adoptWithHomebrew(installations, caskTokens);
        if (done) done(queued ? std::nullopt : std::optional<std::string>(queued.error().description()));
    };
    operations.activeOperations = [&engine] {
        std::vector<AppListOperation> out;
        // Null entries are skipped, so the result can be shorter than the engine's list.
        for (const auto& operation : engine.activeOperations())
            if (operation) out.push_back({operation->id(), operation->installation().id, operation->state()});
        return out;
    };
    // The operation manager's cancel blocks until the operation has wound down, so it runs on the
    // engine's worker pool.
    operations.cancelOperation = [&engine](const AppListOperation& wanted) {
        std::shared_ptr<UpdateOperationManaging> manager = engine.operationManager();
        if (!manager) return;
        // The list passes a plain record, so the live operation is looked up by its id. If it is
        // no longer registered, nothing is cancelled.
        for (const auto& operation : engine.activeOperations()) {
            if (!operation || operation->id() != wanted.id) continue;
            // Operation and manager are captured by value because the task may run after this
            // function's locals are gone.
            engine.workerPool().submit([operation, manager] { manager->cancel(operation, {}); });
            return;
        }
    };
    return operations;
}

std::vector<AppListOperation> UpdateEngineListAdapter::activeOperations() const {
    return operations_.activeOperations ? operations_.activeOperations() : std::vector<AppListOperation>{};
}

void UpdateEngineListAdapter::performUpdate(const AppWithUpdate& row) {
    // Returns from here, so the warning below is logged just when no function was given.
    if (operations_.performUpdate) return operations_.performUpdate(row);
    writeLog("No update path was given; nothing is installed: " + row.installation.name, UpdateLogLevel::warning, "AppList");
}

void UpdateEngineListAdapter::updateAll(std::vector<AppWithUpdate> rows) {
    if (operations_.updateAll) return operations_.updateAll(std::move(rows));
    writeLog("No update path was given; nothing is installed (" + std::to_string(rows.size()) + " apps)",
             UpdateLogLevel::warning, "AppList");
}

void UpdateEngineListAdapter::adoptWithHomebrew(std::vector<AppInstallation> installations,
                                                std::map<Uuid, std::string> caskTokens,
                                                std::function<void(std::optional<std::string>)> done) {
    if (operations_.adoptWithHomebrew)
        return operations_.adoptWithHomebrew(std::move(installations), std::move(caskTokens), std::move(done));
    // A refusal also goes through `done`, so a caller waiting for the outcome gets one.
    if (done) done(std::string(adoptionUnavailable));
}

void UpdateEngineListAdapter::cancelOperation(const AppListOperation& operation) {
    if (operations_.cancelOperation) operations_.cancelOperation(operation);
}

}  // namespace tandrel
