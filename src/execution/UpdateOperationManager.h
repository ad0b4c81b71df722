#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "base/Observable.h"
#include "base/Uuid.h"
#include "engine/UpdateExecutionCoordinating.h"
#include "execution/UpdateProgressReporter.h"
#include "model/AppWithUpdate.h"
#include "model/PackageVerification.h"
#include "model/UpdateFailure.h"
#include "model/UpdateMutationPolicy.h"
#include "model/UpdatePreflightGates.h"
#include "model/UpdateUserActionRequirement.h"
#include "execution/PreparedUpdateExecution.h"
#include "operations/UpdateOperationSnapshot.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/DowngradeRecovery.h"
#include "trust/PublisherMigrationAuthentication.h"

namespace tandrel {

class AppUpdateOperation;
class Clock;
class MainExecutor;
class UnknownArtifactPromotionAuthenticator;
class UpdatePlanExecuting;
class UpdateRelauncher;
class UpdateTransactionCoordinator;

// The one object that carries update operations of installed applications: it makes the
// observable operation of an update, registers its plan with the transaction ledger, watches its
// state (the completion callback, the relaunch of an application that was running, the
// dismissal 30 seconds after an ending), runs it as a cancellable task and forgets it when it is
// removed from view. It keeps no list of operations: the engine's list is handed to it for one
// call at a time.
//
// Threads: `execute`, `startProviderTask` and `cancel` block their caller until the run (or the
// cancellation) has ended and are called on worker threads; every change of an operation's
// published state happens on the main thread (directly, or through the operation's own posting).
// The manager's records are guarded by one mutex, never held across a call into the ledger, the
// plan executor, the main thread or a caller's callback.
class UpdateOperationManager final : public UpdateOperationManaging,
                                     public std::enable_shared_from_this<UpdateOperationManager> {
public:
    // The caller's check of the installed update before its ending is proposed; main thread.
    using VerifyProviderUpdate = std::function<std::expected<void, UpdateErrorValue>(AppUpdateOperation&)>;
    // What the caller does with an accepted installation; main thread.
    using OnAccepted = std::function<void(const AcceptedInstalledUpdate&)>;
    // The row's refresh after a completed update (with whether the Homebrew command succeeded),
    // and the removal of a finished operation from view; both on the main thread.
    using OnCompleted = std::function<void(bool brewCommandSucceeded)>;
    using OnAutoDismiss = std::function<void(const Uuid& operationID)>;

    struct Dependencies {
        MainExecutor* main = nullptr;
        Clock* clock = nullptr;  // the 30-second wait before an ending is dismissed
        UpdateTransactionCoordinator* transactionCoordinator = nullptr;
        UpdatePlanExecuting* planExecutor = nullptr;
        const UpdateMutationPolicy* mutationPolicy = nullptr;
        // The check of an unknown-source artifact before anything is downloaded.
        const UnknownArtifactPromotionAuthenticator* unknownPromotion = nullptr;
        std::shared_ptr<UpdateRelauncher> relauncher;
        PackageVerificationRegistry packageProfiles;
        UpdatePlanBuilder planBuilder;
        ArchitectureContext architectureContext;
        std::function<double()> wallClock;  // seconds since 1970; none: the system clock
    };

    // The parameters of one run after the prepared execution and the operation.
    struct RunContext {
        AppWithUpdate app;
        UpdateProgressReporter* reporter = nullptr;  // none: the manager's own reporter of the operation
        DowngradeRecoveryAuthorizationRequester requestDowngradeAuthorization;
        PublisherMigrationAuthorizationRequester requestPublisherMigrationAuthorization;
        VerifyProviderUpdate verifyProviderUpdate;
        OnAccepted onAccepted;
    };

    static constexpr double kAutoDismissSeconds = 30;

    static std::shared_ptr<UpdateOperationManager> make(Dependencies dependencies);
    ~UpdateOperationManager() override;

    // ---- one operation ----

    // A new operation for the update in state queued, with the line "Update queued for <name>";
    // not registered, in no list.
    std::shared_ptr<AppUpdateOperation> makeOperation(const AppInstallation& installation,
                                                      const AppUpdateInfo& updateInfo) const;
    // Checks that the prepared plan, its trust profile and the operation name the same update
    // (identityMismatch otherwise), registers the plan with the ledger in state queued and
    // remembers the operation's id. Any thread.
    std::expected<void, UpdateErrorValue> registerTransaction(const PreparedUpdateExecution& prepared,
                                                              const std::shared_ptr<AppUpdateOperation>& operation);
    // Watches the operation's state from now on (replacing an earlier watch of the same id). A
    // completed or cancelled operation is dismissed 30 s after its ending; a failed one stays
    // until the application's next start clears it or the user removes it. Main thread.
    void observeOperationState(const std::shared_ptr<AppUpdateOperation>& operation, OnCompleted onCompleted,
                               OnAutoDismiss onAutoDismiss);
    // Runs `execute` as the operation's cancellable task and waits for it; the entry is removed
    // whether it succeeded or failed. `stop` (the caller's) cancels the task too. Worker thread.
    std::expected<void, UpdateErrorValue> startProviderTask(const PreparedUpdateExecution& prepared,
                                                            const std::shared_ptr<AppUpdateOperation>& operation,
                                                            RunContext context, std::stop_token stop = {});
    // The run of one operation from registration to its one recorded ending. Returns normally after
    // an installed or a user-action ending; the cancellation error (UpdateExecutionError cancelled)
    // after a cancellation ending; the UpdateFailure after a failure ending; the ledger's or the
    // projection's error when a call of an ending is refused. Worker thread; `stop` is the task's.
    std::expected<void, UpdateErrorValue> execute(const PreparedUpdateExecution& prepared,
                                                  const std::shared_ptr<AppUpdateOperation>& operation,
                                                  const RunContext& context, std::stop_token stop);
    // A started run: cancels its task and its plan executor and waits until the run has ended. A
    // registered operation whose run has not started: records a clean cancellation and shows it.
    // Otherwise nothing. Never fails, writes no message. Worker thread.
    void cancel(const std::shared_ptr<AppUpdateOperation>& operation);
    // Starts the updated application again (the operation's verified location) on a worker of
    // the manager. Main thread.
    void relaunchApplication(const std::shared_ptr<AppUpdateOperation>& operation);

    // ---- the engine's list ----

    // The operation as the engine's list shows it: same id, following the operation's state,
    // progress, bytes, log, presentation and requirement. Main thread.
    std::shared_ptr<ActiveUpdateOperation> activeOperation(const std::shared_ptr<AppUpdateOperation>& operation);
    // The operation behind an entry of the engine's list, while the manager still knows it.
    std::shared_ptr<AppUpdateOperation> operation(const Uuid& operationID) const;

    // Removes the finished operations of the application (others keep their order) and forgets
    // them. Main thread.
    void removeFinishedOperations(const Uuid& applicationID,
                                  std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) override;
    // The same for every finished operation.
    void clearCompleted(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) override;
    // Drops the watch, the task entry, the registration and the plan executor's clean-up report.
    void cancelProviderTasks(const Uuid& operationID);

    // The program is ending: every run under way is asked to stop (its task's stop, which every
    // step honours) without waiting; each ends as a cancellation on its own thread. Any thread.
    void stopAllRuns();

    // UpdateOperationManaging: the engine's cancel of an entry of its list.
    void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation, std::stop_token stop) override;

    // ---- small rules ----

    static UpdateUserActionRequirement userActionRequirement(const UserActionPlan& plan);
    PublisherMigrationReceipt makePublisherMigrationReceipt(const AuthenticatedPublisherMigration& migration,
                                                           const AppUpdateOperation& operation) const;
    // Whether the application has an operation in the list that has not ended. Main thread.
    static bool hasUnfinishedOperation(const AppWithUpdate& app,
                                       const std::vector<std::shared_ptr<AppUpdateOperation>>& operations);

    // What the manager holds for an id (for the views and the tests).
    bool isRegistered(const Uuid& operationID) const;
    bool isObserved(const Uuid& operationID) const;
    bool hasProviderTask(const Uuid& operationID) const;

    struct PassKey {
        explicit PassKey() = default;
    };
    UpdateOperationManager(PassKey, Dependencies dependencies);

private:
    struct ProviderTask {
        std::stop_source stop;
        std::shared_future<void> ended;
    };
    struct ActiveView {
        std::weak_ptr<AppUpdateOperation> operation;
        std::shared_ptr<ActiveUpdateOperation> view;
        SignalSubscription subscription;
    };
    class BackgroundTasks;
    class Run;

    double now() const;
    void handleStateChange(const std::shared_ptr<AppUpdateOperation>& operation, UpdateOperationState state,
                           const OnCompleted& onCompleted, const OnAutoDismiss& onAutoDismiss);
    void stopObserving(const Uuid& operationID);
    std::vector<Uuid> takeFinished(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations,
                                   const std::optional<Uuid>& applicationID);

    Dependencies dependencies_;
    std::unique_ptr<BackgroundTasks> background_;
    mutable std::mutex mutex_;
    std::set<Uuid> registeredTransactionOperationIDs_;
    std::map<Uuid, SignalSubscription> operationCancellables_;
    std::map<Uuid, std::shared_ptr<ProviderTask>> providerUpdateTasks_;
    std::map<Uuid, ActiveView> activeViews_;
};

}  // namespace tandrel
