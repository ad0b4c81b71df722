#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "engine/ActiveUpdateOperation.h"
#include "model/DowngradeRecoveryRequest.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "library/CachedCandidateValidator.h"
#include "model/AppWithUpdate.h"
#include "model/CachedCandidateRefreshOutcome.h"

namespace tandrel {

// What the execution coordinator asks of the engine and tells it while it carries an update
// request: the questions before a start, the reviews, the typed progress of the list (the
// operations it shows, the error line, a refresh failure, an application held for recovery) and
// the one completion of each update that ran. The engine is the observer. Any thread: the engine
// reaches its state on the main thread (directly when called there) and, once it is gone, does
// nothing and answers the neutral value (no, none, an empty list).
class UpdateExecutionObserving {
public:
    using Operations = std::vector<std::shared_ptr<ActiveUpdateOperation>>;

    virtual ~UpdateExecutionObserving() = default;

    // ---- before a start ----
    // Whether start-up recovery has finished, so new update work may start.
    virtual bool permitsNewUpdateWork() = 0;
    // Whether the candidate still matches the application's pinned version branch.
    virtual bool permitsUpdateCandidate(const AppWithUpdate& row) = 0;
    // Why new update work on this application waits for recovery, if it does.
    virtual std::optional<std::string> recoveryHold(const AppInstallation& installation) = 0;
    // A cached candidate confirmed with its source, or the installed application read again after
    // it changed under the candidate (block).
    virtual CachedCandidateRefreshOutcome refreshCachedCandidate(const AppWithUpdate& row,
                                                                 const std::optional<ConditionalRequestEvidence>& evidence,
                                                                 std::stop_token stop) = 0;
    virtual CachedCandidateRefreshOutcome refreshChangedInstalledState(const AppWithUpdate& row, std::stop_token stop) = 0;
    // A cached candidate that no longer applies leaves the list and the cache (blocks).
    virtual void invalidateCachedCandidate(const AppWithUpdate& row, CandidateInvalidationReason reason,
                                           std::stop_token stop) = 0;

    // ---- reviews: block the calling worker until answered; none when declined or stopped ----
    virtual std::optional<DowngradeRecoveryAuthorization> requestDowngradeAuthorization(
        const DowngradeRecoveryRequest& request, std::stop_token stop) = 0;
    virtual std::optional<PublisherMigrationAuthorization> requestPublisherMigrationAuthorization(
        const PublisherMigrationConfirmationRequest& request, std::stop_token stop) = 0;

    // ---- progress ----
    virtual Operations activeOperations() = 0;
    virtual void setActiveOperations(Operations operations) = 0;
    // The error line: one sentence that begins with the application's name; none clears it.
    virtual void setErrorMessage(std::optional<std::string> message) = 0;
    // A cached candidate whose source could not confirm it: the row marked stale, the failure shown.
    virtual void candidateRefreshFailed(const AppWithUpdate& row, const CandidateRefreshFailure& failure) = 0;
    // An application whose failed update recovery has not settled yet is held, with the reason.
    virtual void holdForRecovery(const std::string& path, std::string reason) = 0;

    // ---- completion ----
    // An update ran to its ending (with whether its brew command succeeded): the application's row
    // is read again. Must not block.
    virtual void updateDidFinish(const AppWithUpdate& row, bool brewCommandSucceeded) = 0;
};

// The engine's view of the execution coordinator, which carries every update request through its
// guards, confirmations and operation, telling `observer` as it goes. Both calls block until the
// coordinator has finished with the request (for a started update: until its operation has
// ended); they are made on worker threads, never on the main thread.
class UpdateExecutionCoordinating {
public:
    virtual ~UpdateExecutionCoordinating() = default;

    // One row. The flags allow the interactive confirmations: downgrade recovery and publisher
    // migration (only with both: the user-source trust prompt and the licence review).
    virtual void startUpdate(const AppWithUpdate& row, bool allowsDowngradeRecoveryConfirmation,
                             bool allowsPublisherMigrationConfirmation,
                             const std::shared_ptr<UpdateExecutionObserving>& observer, std::stop_token stop) = 0;
    // Update All: the batch of the rows that may run without asking (rows of ignored applications
    // never start), at most six at once; an empty batch sets the observer's error line.
    virtual void updateAll(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignoredAppIds,
                           const std::shared_ptr<UpdateExecutionObserving>& observer, std::stop_token stop) = 0;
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
