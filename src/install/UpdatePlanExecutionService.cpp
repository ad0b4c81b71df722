/*
 * Carries one prepared update plan from its identity check to the closing of its scope. execute()
 * publishes the scope in the shared maps, dispatch() chooses a branch by the plan's variant type,
 * and closeScope() has the last word on the result. A branch records its driver under the
 * operation's id before starting it, which is how cancel(), called while the run is still going,
 * finds what to stop. Drivers and scopes are copied out of the maps before they are called, so a
 * slow driver does not block other operations.
 */
#include "install/UpdatePlanExecutionService.h"

#include <unistd.h>

#include "base/Overloaded.h"
#include "install/AppStoreDriverSession.h"
#include "install/CustomUpdateExecutor.h"
#include "install/HomebrewPlanExecutor.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/UpdateExecutorChecks.h"
#include "install/VerifiedPackageExecutor.h"
#include "operations/AppUpdateOperation.h"

namespace tandrel {

namespace {

using Outcome = std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue>;

// Fills the error side of Outcome. The success side is itself optional: an empty value there means
// the run succeeded without a receipt or transaction to hand back, so nullopt must not be read as
// a failure.
Outcome failed(UpdateErrorValue error) { return Outcome(std::unexpect, std::move(error)); }

// The result holds a pointer to the operation's mutation tracker and a callback that captures the
// operation by reference, so it must not outlive the operation.
VerifiedPackageOperation packageOperation(AppUpdateOperation& operation) {
    return {operation.id(), operation.installation().installLocation, &operation.targetMutation(),
            [&operation](std::string_view message, LogLevel level) { operation.log(message, level); }};
}

// An artifact source that is neither listed here nor "sparkle", and that did not qualify for the
// authorised package route, ends as unsupportedArtifactSource.
bool isCustomSource(const SourceIdentifier& source) {
    return source.rawValue == "custom" || source.rawValue == "github" || source.rawValue == "googleUpdate" ||
           source.rawValue == "unknownFallback";
}

}  // namespace

UpdatePlanExecutionService::UpdatePlanExecutionService(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

// Defined here because the driver classes held in activeDrivers_ are only forward-declared in the
// header.
UpdatePlanExecutionService::~UpdatePlanExecutionService() = default;

// Everything is compared through the plan's identity, which ties the operation to the trust
// profile without comparing those two directly. A profile with the right candidate id but another
// candidate fingerprint is refused, and so is one made for an installed bundle with a different
// fingerprint.
bool UpdatePlanExecutionService::identityMatches(const ExecutionPlanIdentity& identity,
                                                 const ApplicationTrustProfile& profile,
                                                 const AppUpdateOperation& operation) {
    return identity.appID == operation.installation().id && identity.candidateID == operation.updateInfo().id &&
           profile.candidateID == identity.candidateID &&
           profile.candidateFingerprint.rawValue == identity.candidateFingerprint.rawValue &&
           profile.applicationID == identity.appID && profile.source.rawValue == identity.source.rawValue &&
           profile.installedFingerprint == identity.installedFingerprint &&
           profile.expectedBundleIdentifier == identity.installedFingerprint.bundleIdentifier;
}

Outcome UpdatePlanExecutionService::execute(const UpdatePlanExecutionRequest& request, std::stop_token stop) {
    // Without an operation there is nothing to compare the plan with, and the id, the log and the
    // mutation tracker used below all come from it.
    if (!request.operation) return failed(ClassifiedError(UpdatePlanExecutionServiceError::identityMismatch()));
    AppUpdateOperation& operation = *request.operation;
    const Uuid id = operation.id();
    // 1. Nothing is created and no stored report changes before the identity holds.
    if (!identityMatches(identityOf(request.plan), request.trustProfile, operation))
        return failed(ClassifiedError(UpdatePlanExecutionServiceError::identityMismatch()));

    // 2-4. The scope, with what an artifact run may leave behind.
    auto scope = std::make_shared<UpdateOperationScope>(id, dependencies_.wallClock);
    // Resources are registered before the scope is published in activeScopes_, so cancel() cannot
    // find a half-filled scope. A refused registration returns while the maps still hold nothing
    // of this run.
    if (std::holds_alternative<ArtifactExecutionPlan>(request.plan)) {
        if (auto registered = registerArtifactResources(*scope); !registered) return failed(scopeErrorValue(registered.error()));
    }
    {
        // The old report goes under the same lock that publishes the new scope, so nobody can see
        // this run as active and still read the result of an earlier run with the same id.
        std::lock_guard lock(mutex_);
        activeScopes_[id] = scope;
        cleanupReports_.erase(id);
    }

    // 5-6. The run; a success that comes after the task was cancelled does not count.
    Outcome outcome = dispatch(request, stop);
    if (outcome && stop.stop_requested()) outcome = failed(executorCancellation());

    // 7-8. One close on every way out; an incomplete clean-up replaces whatever the run gave.
    UpdateOperationTeardownReason reason = UpdateOperationTeardownReason::completed;
    // A success turned into a cancellation above is closed as cancelled. An unrelated error also
    // closes as cancelled once stop was requested, but the caller still receives that original
    // error.
    if (!outcome)
        reason = isRunCancellation(outcome.error()) || stop.stop_requested() ? UpdateOperationTeardownReason::cancelled
                                                                          : UpdateOperationTeardownReason::failed;
    // The scope is closed while the driver and scope are still in the maps, so a cancel() that
    // arrives during the teardown can find them.
    auto closed = closeScope(*scope, reason, operation);
    {
        std::lock_guard lock(mutex_);
        // For most drivers this gives up the service's share of an object built for this run. For
        // Homebrew only a raw pointer goes, because that executor is not owned here.
        activeDrivers_.erase(id);
        activeScopes_.erase(id);
    }
    if (!closed) return failed(closed.error());
    return outcome;
}

// Each resource gets two callbacks: the first asks the activity to stop, the second answers
// whether it is cleaned up. They capture the id and the collaborators by value and never this
// service. Registration ends at the first refusal, and execute() then gives up the run.
std::expected<void, UpdateOperationScopeError> UpdatePlanExecutionService::registerArtifactResources(
    UpdateOperationScope& scope) const {
    const Uuid id = scope.operationID();
    ArtifactDownloading* downloader = dependencies_.artifactDownloader;
    ArtifactStaging* stager = dependencies_.artifactStager;
    const std::shared_ptr<ProcessRunning> runner = dependencies_.processRunner;
    // The first callback passes on no result; only the cancel(id) in the second decides whether
    // the download counts as cleared. Without a downloader nothing can be left over, so the answer
    // is true.
    auto download = scope.registerResource(
        UpdateOwnedResourceKind::artifactDownload,
        [downloader, id] {
            if (downloader != nullptr) downloader->cancelActiveDownload(id);
        },
        [downloader, id] { return downloader == nullptr || downloader->cancel(id).has_value(); });
    if (!download) return download;
    // The runner is captured as a shared_ptr and lives as long as the callback does. There is
    // nothing to remove after the cancel, so the second callback simply answers true.
    auto processes = scope.registerResource(
        UpdateOwnedResourceKind::processGroup,
        [runner, id] {
            if (runner) runner->cancel(id);
        },
        [] { return true; });
    if (!processes) return processes;
    // Stopping the stager and removing its files are separate calls, and a failed cleanup(id) is
    // what makes this entry answer false.
    return scope.registerResource(
        UpdateOwnedResourceKind::artifactStaging,
        [stager, id] {
            if (stager != nullptr) stager->cancel(id);
        },
        [stager, id] { return stager == nullptr || stager->cleanup(id).has_value(); });
}

// The visitor has one lambda for each plan type and no generic fallback, so a new plan type does
// not compile until it is handled here. A user-action plan is refused only after its scope was
// opened, and execute() closes that scope as it does after other failures.
Outcome UpdatePlanExecutionService::dispatch(const UpdatePlanExecutionRequest& request, std::stop_token stop) {
    return std::visit(Overloaded{
                          [&](const ArtifactExecutionPlan& plan) { return dispatchArtifact(plan, request, stop); },
                          [&](const HomebrewExecutionPlan& plan) { return dispatchHomebrew(plan, request, stop); },
                          [&](const AppStoreExecutionPlan& plan) { return dispatchAppStore(plan, request, stop); },
                          [&](const UserActionPlan&) {
                              return failed(ClassifiedError(UpdatePlanExecutionServiceError::userActionRequiresCoordinator()));
                          },
                      },
                      request.plan);
}

// The order of the branches decides the route. A "github" plan with the pkgInstall strategy and an
// authorisation goes to the package executor; the same plan without the authorisation falls
// through to the custom executor.
Outcome UpdatePlanExecutionService::dispatchArtifact(const ArtifactExecutionPlan& plan,
                                                     const UpdatePlanExecutionRequest& request, std::stop_token stop) {
    AppUpdateOperation& operation = *request.operation;
    const Uuid id = operation.id();
    const SourceIdentifier& source = plan.identity.source;
    // Nothing has touched the installed application yet; each executor reports its first change.
    operation.targetMutation().setState(false);
    // A step only the helper can take is known now: a missing or stopped helper is told before a
    // download the install could not use.
    const std::filesystem::path folder = operation.installation().installLocation.parent_path();
    // Replacing an entry in a folder needs both write and search permission on that folder, so the
    // parent is tested and not the bundle: for /Applications/Example.app that is /Applications.
    const bool folderWritable = dependencies_.folderWritable ? dependencies_.folderWritable(folder)
                                                             : ::access(folder.c_str(), W_OK | X_OK) == 0;
    // An installer package asks for the helper even when the folder is writable. When no preflight
    // was supplied the question is skipped and the run goes on.
    if ((!folderWritable || plan.installStrategy == InstallStrategy::pkgInstall) && dependencies_.helperPreflight)
        if (auto refused = helperPreflightFailure(dependencies_.helperPreflight, stop)) return failed(std::move(*refused));
    // 1. An authorised installer package from any source but Sparkle goes to the package executor.
    if (plan.installStrategy == InstallStrategy::pkgInstall && plan.packageVerificationAuthorization &&
        source.rawValue != "sparkle") {
        // The factory's unique_ptr is taken as a shared_ptr, so cancel() can hold a copy and the
        // executor stays alive until both are done with it.
        std::shared_ptr<VerifiedPackageExecutor> executor = dependencies_.makeVerifiedPackageExecutor();
        setActiveDriver(id, executor);
        auto receipt = executor->execute(plan, request.trustProfile, packageOperation(operation), request.reporter, stop);
        if (!receipt) return failed(receipt.error());
        UpdatePlanExecutionResult result;
        result.packageInstallationReceipt = std::move(*receipt);
        return result;
    }
    if (source.rawValue == "sparkle") {
        std::shared_ptr<SparkleUpdateExecutor> executor = dependencies_.makeSparkleExecutor();
        setActiveDriver(id, executor);
        SparkleUpdateExecutor::Request sparkle{request.operation,
                                               &plan,
                                               &request.trustProfile,
                                               request.publisherMigration,
                                               request.requestPublisherMigrationAuthorization,
                                               request.requestDowngradeRecoveryAuthorization};
        auto ended = executor->execute(sparkle, stop);
        if (!ended) return failed(ended.error());
        // The Sparkle run either installed the application itself, which leaves no receipt to
        // return, or prepared a package that still has to be installed below.
        if (ended->kind == SparkleExecutionResult::Kind::applicationInstalled || !ended->package) return std::nullopt;
        // The package the Sparkle run prepared is installed by the package executor.
        std::shared_ptr<VerifiedPackageExecutor> installer = dependencies_.makeVerifiedPackageExecutor();
        // This replaces the Sparkle entry, so from here on cancel() reaches the package executor,
        // which may refuse once the system installer is running.
        setActiveDriver(id, installer);
        // Naming the Ed25519 mechanism lets the package executor accept a plan that is not from
        // Homebrew and has no registered profile. Since no profile is passed, an authorisation of
        // the registeredProfile kind is refused there as profileUnavailable.
        auto receipt = installer->installAuthenticatedPackage(
            plan, request.trustProfile, packageOperation(operation), ended->package->sourceArtifact,
            ended->package->packageArtifact, {PackageSourceIntegrityMechanism::sparkleEd25519}, std::nullopt,
            request.reporter, stop);
        if (!receipt) return failed(receipt.error());
        UpdatePlanExecutionResult result;
        result.packageInstallationReceipt = std::move(*receipt);
        return result;
    }
    if (isCustomSource(source)) {
        std::shared_ptr<CustomUpdateExecutor> executor = dependencies_.makeCustomExecutor();
        setActiveDriver(id, executor);
        CustomUpdateExecutor::Request custom{request.operation,
                                             &plan,
                                             &request.trustProfile,
                                             request.publisherMigration,
                                             request.requestPublisherMigrationAuthorization,
                                             request.requestDowngradeRecoveryAuthorization};
        auto promotion = executor->execute(custom, stop);
        if (!promotion) return failed(promotion.error());
        // An empty promotion is a normal success; only a promotion that took place is passed on as
        // a receipt.
        if (!*promotion) return std::nullopt;
        UpdatePlanExecutionResult result;
        result.unknownPromotionReceipt = std::move(**promotion);
        return result;
    }
    return failed(ClassifiedError(UpdatePlanExecutionServiceError::unsupportedArtifactSource(source.rawValue)));
}

// A cancelled wait becomes the cancellation error the executors share, while other refusals keep
// the scheduler's own error. After a success the caller owns the lease and must release it on
// every path.
std::expected<UpdateResourceLease, UpdateErrorValue> UpdatePlanExecutionService::acquireSystemMutationLease(
    const AppUpdateOperation& operation, std::stop_token stop) {
    auto lease = dependencies_.resourceScheduler->acquire(
        UpdateResourceRequest{operation.id(), operation.installation().installLocation,
                              UpdateMutationResourceClass::systemMutationExclusive},
        stop);
    if (lease) return *lease;
    if (lease.error().isCancellation()) return std::unexpected(executorCancellation());
    return std::unexpected(ClassifiedError(lease.error()));
}

Outcome UpdatePlanExecutionService::dispatchHomebrew(const HomebrewExecutionPlan& plan,
                                                     const UpdatePlanExecutionRequest& request, std::stop_token stop) {
    HomebrewPlanExecutor* executor = dependencies_.homebrewExecutor;
    request.operation->targetMutation().setState(false);  // until the executor's first brew command
    setActiveDriver(request.operation->id(), executor);
    auto lease = acquireSystemMutationLease(*request.operation, stop);
    if (!lease) return failed(lease.error());
    auto evidence = executor->execute(plan, request.operation, request.reporter, stop);
    // The lease is given back before the evidence is looked at, so a failed run does not keep it.
    dependencies_.resourceScheduler->release(*lease);
    if (!evidence) return failed(evidence.error());
    UpdatePlanExecutionResult result;
    result.sourceTransaction = std::move(*evidence);
    return result;
}

Outcome UpdatePlanExecutionService::dispatchAppStore(const AppStoreExecutionPlan& plan,
                                                     const UpdatePlanExecutionRequest& request, std::stop_token stop) {
    std::shared_ptr<AppStoreDriver> driver = dependencies_.makeAppStoreDriver();
    // The session is made before the lease is requested, so a plan it refuses never occupies the
    // system-mutation slot. Its random id is separate from the operation's id.
    auto session = AppStoreDriverSession::make(Uuid::random(), plan, request.operation, std::move(driver),
                                               dependencies_.wallClock);
    if (!session) return failed(ClassifiedError(session.error()));
    request.operation->targetMutation().setState(false);  // until the driver's first store step
    setActiveDriver(request.operation->id(), *session);
    auto lease = acquireSystemMutationLease(*request.operation, stop);
    if (!lease) return failed(lease.error());
    auto evidence = (*session)->start(stop);
    dependencies_.resourceScheduler->release(*lease);
    if (!evidence) return failed(evidence.error());
    UpdatePlanExecutionResult result;
    result.sourceTransaction = std::move(*evidence);
    return result;
}

// The report is stored whether or not it has issues, so a caller can tell a run that closed
// without issues from one that has no report.
std::expected<void, UpdateErrorValue> UpdatePlanExecutionService::closeScope(UpdateOperationScope& scope,
                                                                             UpdateOperationTeardownReason reason,
                                                                             AppUpdateOperation& operation) {
    UpdateOperationCleanupReport report = scope.teardown(reason);
    {
        std::lock_guard lock(mutex_);
        // Stored as a copy, because the report itself is moved into the error below when it has
        // issues.
        cleanupReports_[operation.id()] = report;
    }
    if (report.issues.empty()) return {};
    const UpdateOperationScopeError error = UpdateOperationScopeError::cleanupIncomplete(std::move(report));
    operation.log(error.description(), LogLevel::error);
    return std::unexpected(scopeErrorValue(error));
}

// One operation can have two drivers in turn, Sparkle and then the package executor. A plain
// insert would keep the first one, and cancel() would then address a driver that has already
// finished.
void UpdatePlanExecutionService::setActiveDriver(const Uuid& operationID, ActiveDriver driver) {
    std::lock_guard lock(mutex_);
    activeDrivers_.insert_or_assign(operationID, std::move(driver));
}

// Stops the driver first and tears down the scope second. An id that is unknown or whose run has
// ended is found in neither map, so the call does nothing.
void UpdatePlanExecutionService::cancel(const Uuid& operationID) {
    std::optional<ActiveDriver> driver;
    {
        std::lock_guard lock(mutex_);
        // The copied shared_ptr keeps the driver alive even if execute() erases the entry before
        // the cancel call below is made.
        if (auto found = activeDrivers_.find(operationID); found != activeDrivers_.end()) driver = found->second;
    }
    if (driver) {
        const bool proceed = std::visit(
            Overloaded{
                [&](const std::shared_ptr<SparkleUpdateExecutor>& executor) {
                    executor->cancel(operationID);
                    return true;
                },
                [&](const std::shared_ptr<CustomUpdateExecutor>& executor) {
                    executor->cancel(operationID);
                    return true;
                },
                // The helper's installation cannot be stopped halfway: the run ends on its own.
                [&](const std::shared_ptr<VerifiedPackageExecutor>& executor) { return executor->cancelUnlessInstalling(); },
                [&](HomebrewPlanExecutor* executor) {
                    executor->cancelActiveCommand();
                    return true;
                },
                [&](const std::shared_ptr<AppStoreDriverSession>& session) {
                    session->cancel();
                    return true;
                },
            },
            *driver);
        // While the system installer runs the scope must stay as it is too: its teardown would
        // cancel the processes and the staging of an installation that is still going on.
        if (!proceed) return;
    }
    // Looked up only now, because the run may have ended while the driver was being stopped. A
    // cancel that comes before a driver was recorded also gets here and still tears down the
    // scope.
    std::shared_ptr<UpdateOperationScope> scope;
    {
        std::lock_guard lock(mutex_);
        auto found = activeScopes_.find(operationID);
        if (found == activeScopes_.end()) return;
        scope = found->second;
    }
    // The callbacks run without the lock, so other operations can use the maps meanwhile.
    UpdateOperationCleanupReport report = scope->teardown(UpdateOperationTeardownReason::cancelled);
    std::lock_guard lock(mutex_);
    cleanupReports_[operationID] = std::move(report);
}

// Returns a copy that stays valid after the stored report is removed. It is empty before the scope
// is first torn down, after removal, and again from the start of a new run with the same id until
// its teardown.
std::optional<UpdateOperationCleanupReport> UpdatePlanExecutionService::cleanupReport(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    auto found = cleanupReports_.find(operationID);
    if (found == cleanupReports_.end()) return std::nullopt;
    return found->second;
}

// The end of a run does not drop its report; only this call or a new run with the same id does. A
// caller that never removes reports lets the map grow.
void UpdatePlanExecutionService::removeCleanupReport(const Uuid& operationID) {
    std::lock_guard lock(mutex_);
    cleanupReports_.erase(operationID);
}

}  // namespace tandrel
