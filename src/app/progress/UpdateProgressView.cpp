/*
 * Links the progress panel to the update engine without holding operations itself. Engine changes
 * are narrowed to the operation list and passed on as operationsChanged, after which listeners
 * read operations() again; user actions go to the engine, its operation manager or
 * performPublisherAction.
 */
#include "app/progress/UpdateProgressView.h"

#include <algorithm>

#include "app/progress/UpdateOperationRow.h"
#include "base/Log.h"
#include "base/WorkerPool.h"
#include "engine/UpdateEngine.h"

namespace tandrel {

UpdateProgressView::UpdateProgressView(UpdateEngine& engine, AppWorkspace& workspace)
    : engine_(engine), workspace_(workspace) {
    // The handler captures `this`, so it must not run after the view is destroyed.
    engineChanges_ = engine_.didChange.subscribe([this](UpdateEngine::Field field) {
        if (field == UpdateEngine::Field::activeOperations) operationsChanged.emit();
    });
}

UpdateProgressView::~UpdateProgressView() = default;

const std::vector<std::shared_ptr<ActiveUpdateOperation>>& UpdateProgressView::operations() const {
    return engine_.activeOperations();
}

bool UpdateProgressView::canClearCompleted() const {
    // Null entries are skipped, so they never enable the button.
    return std::ranges::any_of(operations(), [](const auto& operation) {
        return operation && isTerminal(operation->state());
    });
}

void UpdateProgressView::clearCompleted() { engine_.clearCompletedOperations(); }

void UpdateProgressView::cancel(const std::shared_ptr<ActiveUpdateOperation>& operation) {
    if (!operation) return;
    std::shared_ptr<UpdateOperationManaging> manager = engine_.operationManager();
    if (!manager) {
        writeLog("No operation manager runs in this build; the update of " + operation->installation().name +
                     " cannot be cancelled",
                 UpdateLogLevel::warning, "UpdateProgress");
        return;
    }
    // The task holds shared ownership of both objects, so they outlive its wait in the pool even
    // if the list drops the operation.
    engine_.workerPool().submit([operation, manager] { manager->cancel(operation, {}); });
}

void UpdateProgressView::openPublisherAction(ActiveUpdateOperation& operation) {
    performPublisherAction(operation, workspace_);
}

}  // namespace tandrel
