#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/UpdateExecutionCoordinating.h"
#include "library/CachedCandidateValidator.h"
#include "model/AppWithUpdate.h"
#include "model/CachedCandidateRefreshOutcome.h"
#include "model/UpdateLicenseReview.h"
#include "model/UpdatePreflightGates.h"
#include "execution/PreparedUpdateExecution.h"
#include "execution/UpdateOperationManager.h"

namespace tandrel {

class MainExecutor;
class UpdateVerificationService;

// The gate between the update engine and the operation manager: every update of one application
// passes its one start path, which refuses work while start-up recovery runs, outside the pinned
// version branch, for a duplicate and for an unconfirmed architecture migration, revalidates a
// cached candidate with its source, has the plan prepared, asks for the licence review where the
// candidate needs one, creates, registers and shows the operation and runs it to its ending. A
// refusal is one sentence in the engine's error line that begins with the application's name.
//
// Threads: both entries block their worker thread until their runs have ended; the observer is
// told from those threads and from the main thread. The set of applications whose start path is
// under way is guarded by one mutex.
class UpdateExecutionCoordinator final : public UpdateExecutionCoordinating,
                                         public std::enable_shared_from_this<UpdateExecutionCoordinator> {
public:
    using Operations = UpdateExecutionObserving::Operations;

    struct Dependencies {
        MainExecutor* main = nullptr;
        std::shared_ptr<UpdateOperationManager> operationManager;
        ArchitectureContext architectureContext;
        // The typed candidate, plan and trust profile of one update (blocks).
        std::function<std::expected<PreparedUpdateExecution, UpdateErrorValue>(
            const std::string& providerIdentifier, const AppInstallation&, const AppUpdateInfo&, std::stop_token)>
            prepareExecution;
        // The decision about a cached candidate (reads the bundle).
        std::function<CachedCandidateValidationDecision(const CachedUpdateInfoProvenance&, const AppInstallation&)>
            validateCachedCandidate;
        // The bundle identifiers of the running applications, in the workspace's order.
        std::function<std::vector<std::string>()> runningBundleIdentifiers;
        UpdatePlanBuilder planBuilder;
        // The architecture log before a run, the check of the installed bundle after it and the
        // history entry of an accepted installation (main thread); none: no check, no entry.
        std::shared_ptr<const UpdateVerificationService> verification;
        // After an update whose installed state could not be accepted: puts the original back
        // through the update's recovery record when it can (restored), or keeps the record for
        // the next launch (held); nothingToSettle without a record.
        enum class Settlement { nothingToSettle, restored, held };
        std::function<Settlement(const Uuid& operationID)> settleFailedUpdate;
        // The licence review of a candidate that needs one (blocks until answered); none: declined.
        std::function<bool(const UpdateLicenseReview&, std::stop_token)> requestLicenseReview;
    };

    static constexpr int kBatchWidth = 6;

    static std::shared_ptr<UpdateExecutionCoordinator> make(Dependencies dependencies);

    void startUpdate(const AppWithUpdate& row, bool allowsDowngradeAuthorization,
                     bool allowsPublisherMigrationAuthorization, const std::shared_ptr<UpdateExecutionObserving>& observer,
                     std::stop_token stop) override;
    void updateAll(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignoredAppIds,
                   const std::shared_ptr<UpdateExecutionObserving>& observer, std::stop_token stop) override;

    // Whether an error says the installed application changed under the candidate (a typed plan
    // builder's installedStateChanged).
    static bool isTypedPlanError(const UpdateErrorValue& error);
    // name + ": Update information needs to be refreshed. ..." with the kind and the redacted detail.
    static std::string candidateRefreshFailureMessage(const std::string& name, CandidateRefreshFailureKind kind,
                                                      std::string_view detail);
    // name + ": The previous update information no longer applies. " + the reason's sentence + ...
    static std::string candidateInvalidationMessage(const std::string& name, CandidateInvalidationReason reason);
    // One application's message of an Update All, with the name it begins with.
    struct BatchMessage {
        std::string name;
        std::string message;
    };
    // The one message of an Update All: none without messages, the message itself when there is
    // one, else "<n> updates didn’t finish:" followed by each reason once, after the names of the
    // applications it concerns ("Beacon, Quill and Tessellate: <reason>"), applications in name
    // order (digits by value), each reason where its first application falls.
    static std::optional<std::string> batchSummary(const std::vector<BatchMessage>& messages);
    // The run-failure sentence, none for a cancellation.
    static std::optional<std::string> runFailureMessage(const UpdateErrorValue& error, const AppUpdateOperation& operation);

    struct PassKey {
        explicit PassKey() = default;
    };
    UpdateExecutionCoordinator(PassKey, Dependencies dependencies);

private:
    class StartPath;
    // Claims the application for one start path; false when another holds it.
    bool claim(const Uuid& applicationID);
    void release(const Uuid& applicationID);

    Dependencies dependencies_;
    std::mutex mutex_;
    std::set<Uuid> startsInProgress_;
};

}  // namespace tandrel
