#pragma once

#include <memory>
#include <set>
#include <stop_token>
#include <vector>

#include "base/Uuid.h"
#include "engine/ActiveUpdateOperation.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The engine's view of the execution coordinator, which carries every update request through its
// guards, confirmations and operation. Both calls block until the coordinator has finished with
// the request (for a started update: until its operation has ended); they are made on worker
// threads, never on the main thread.
class UpdateExecutionCoordinating {
public:
    virtual ~UpdateExecutionCoordinating() = default;

    // One row. The flags allow the interactive confirmations: downgrade recovery and publisher
    // migration (only with both: the user-source trust prompt and the licence review).
    virtual void startUpdate(const AppWithUpdate& row, bool allowsDowngradeRecoveryConfirmation,
                             bool allowsPublisherMigrationConfirmation, std::stop_token stop) = 0;
    // Update All: the batch of the rows that may run without asking (rows of ignored applications
    // never start), at most six at once; an empty batch sets the engine's error line.
    virtual void updateAll(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignoredAppIds,
                           std::stop_token stop) = 0;
};

// The engine's view of the operation manager.
class UpdateOperationManaging {
public:
    virtual ~UpdateOperationManaging() = default;
    // Cancels the operation's run and its plan executor and records the cancellation. Blocks; a
    // worker thread.
    virtual void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation, std::stop_token stop) = 0;
    // "Clear Completed": removes every finished operation from the list (the others keep their
    // order) and forgets what the manager kept for the removed ones. Main thread.
    virtual void clearCompleted(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) {
        removeAllFinishedOperations(operations);
    }
    // The same for the finished operations of one application (the detail pane's dismissal, a
    // new update of the application). Main thread.
    virtual void removeFinishedOperations(const Uuid& applicationID,
                                          std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) {
        tandrel::removeFinishedOperations(applicationID, operations);
    }
};

}  // namespace tandrel
