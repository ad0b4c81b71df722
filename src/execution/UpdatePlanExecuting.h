#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/Uuid.h"
#include "download/UpdateOperationScope.h"
#include "model/PackageInstallationReceipt.h"
#include "model/SourceExecutionPlan.h"
#include "model/UnknownPromotionReceipt.h"
#include "model/UpdateErrorCategory.h"
#include "model/UpdateFailure.h"
#include "operations/SourceTransactionEvidence.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/DowngradeRecovery.h"
#include "trust/PublisherMigrationAuthentication.h"

namespace tandrel {

class AppUpdateOperation;
class UpdateProgressReporter;

// What one run of a plan proved. At most one field is present, the one that matches the plan's
// kind: the source transaction of a Homebrew or App Store run, the promotion receipt of a custom
// run that promoted a discovered artifact, the installation receipt of a package run.
struct UpdatePlanExecutionResult {
    std::optional<SourceTransactionEvidence> sourceTransaction;
    std::optional<UnknownPromotionReceipt> unknownPromotionReceipt;
    std::optional<PackageInstallationReceipt> packageInstallationReceipt;

    bool operator==(const UpdatePlanExecutionResult&) const = default;
};

// The plan execution service's own refusals. They carry no sentence for the user: what the user
// is shown for them is decided where errors become update failures.
struct UpdatePlanExecutionServiceError {
    enum class Kind {
        unsupportedArtifactSource,     // an artifact plan whose source has no executor
        identityMismatch,              // plan, operation and trust profile describe different updates
        userActionRequiresCoordinator  // a user-action plan is never run here
    };
    Kind kind = Kind::identityMismatch;
    std::string source;  // unsupportedArtifactSource: the source's raw value

    static UpdatePlanExecutionServiceError unsupportedArtifactSource(std::string source) {
        return {Kind::unsupportedArtifactSource, std::move(source)};
    }
    static UpdatePlanExecutionServiceError identityMismatch() { return {Kind::identityMismatch, {}}; }
    static UpdatePlanExecutionServiceError userActionRequiresCoordinator() {
        return {Kind::userActionRequiresCoordinator, {}};
    }
    // For logs only: the case and its payload.
    std::string description() const;
    bool operator==(const UpdatePlanExecutionServiceError&) const = default;
};

// installationFailed for every case.
UpdateErrorCategory updateErrorCategory(const UpdatePlanExecutionServiceError& error);

// One run of a plan for one operation, with what the operation manager hands over for it.
struct UpdatePlanExecutionRequest {
    SourceExecutionPlan plan;
    ApplicationTrustProfile trustProfile;
    std::shared_ptr<AppUpdateOperation> operation;
    // Passed only when the run's version transition is a downgrade; none: nobody can be asked.
    DowngradeRecoveryAuthorizationRequester requestDowngradeRecoveryAuthorization = {};
    std::optional<AuthenticatedPublisherMigration> publisherMigration = {};
    PublisherMigrationAuthorizationRequester requestPublisherMigrationAuthorization = {};
    // Bound to the operation; handed to the package and Homebrew runs. None: nothing is shown.
    UpdateProgressReporter* reporter = nullptr;
};

// How the operation manager runs, cancels and collects the clean-up of one plan.
//
// Threads: `execute` blocks its (background) caller until the run has ended; `stop` is the run's
// task cancellation. `cancel` may be called from any thread while the run goes on (the manager
// first requests the run's stop, then calls it); it returns once the driver has been told (an App
// Store run: once it has finished) and the scope torn down, without waiting for `execute`.
class UpdatePlanExecuting {
public:
    virtual ~UpdatePlanExecuting() = default;

    // Runs the plan. No result: the executor replaced the application itself without a receipt.
    // Errors: the identity check's, the scope's, the scheduler's and the driver's, unchanged;
    // an incomplete clean-up replaces any of them (and a success) with UpdateOperationScopeError
    // cleanupIncomplete; a driver that succeeded after `stop` was requested ends with the
    // executors' cancellation error (UpdateExecutionError cancelled).
    virtual std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue> execute(
        const UpdatePlanExecutionRequest& request, std::stop_token stop) = 0;
    // Stops the operation's driver the way it needs and tears its scope down with `cancelled`;
    // the report is stored, not returned. Nothing happens for an operation without a run, or
    // while a verified package is being installed. Never fails.
    virtual void cancel(const Uuid& operationID) = 0;
    // The stored report of the operation's last scope, kept until removed or the next run.
    virtual std::optional<UpdateOperationCleanupReport> cleanupReport(const Uuid& operationID) const = 0;
    virtual void removeCleanupReport(const Uuid& operationID) = 0;
};

// The scope's error as an update error: ClassifiedError holding UpdateOperationScopeError.
UpdateErrorValue scopeErrorValue(const UpdateOperationScopeError& error);
// The UpdateOperationScopeError cleanupIncomplete inside an update error, if it is one.
const UpdateOperationScopeError* cleanupIncompleteError(const UpdateErrorValue& error);

}  // namespace tandrel
