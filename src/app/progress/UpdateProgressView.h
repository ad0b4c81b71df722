#pragma once

#include <memory>
#include <vector>

#include "base/Observable.h"
#include "engine/ActiveUpdateOperation.h"

namespace tandrel {

class AppWorkspace;
class UpdateEngine;

// The "Updates" panel as plain behaviour: every operation the engine knows, in the order they
// were created (waiting, running and finished alike), "Clear Completed" and the two actions of a
// row. It keeps no copy of the list: everything is read from the engine when asked. Main thread.
class UpdateProgressView {
public:
    UpdateProgressView(UpdateEngine& engine, AppWorkspace& workspace);
    ~UpdateProgressView();
    UpdateProgressView(const UpdateProgressView&) = delete;
    UpdateProgressView& operator=(const UpdateProgressView&) = delete;

    const std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations() const;
    // "No Active Updates" stands in for the list.
    bool showsEmptyState() const { return operations().empty(); }
    // Enabled while at least one operation has finished (completed, failed, cancelled,
    // requiresUserAction or recoveryRequired).
    bool canClearCompleted() const;
    // Removes the finished operations through the operation manager; the engine publishes the
    // shorter list in one change. The panel stays open.
    void clearCompleted();

    // A row's Cancel: the operation manager's cancel runs on the engine's worker pool and the
    // cancelled state reaches the row through the operation. Without a manager nothing can be
    // cancelled, which is logged.
    void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation);
    // A row's publisher action (see performPublisherAction).
    void openPublisherAction(ActiveUpdateOperation& operation);

    // Emitted after the engine published another list of operations.
    Signal<> operationsChanged;

private:
    UpdateEngine& engine_;
    AppWorkspace& workspace_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel
