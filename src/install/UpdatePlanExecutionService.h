#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "download/ArtifactDownloading.h"
#include "download/ArtifactStaging.h"
#include "download/UpdateOperationScope.h"
#include "download/UpdateResourceScheduler.h"
#include "execution/UpdatePlanExecuting.h"
#include "install/UpdateExecutorChecks.h"
#include "process/ProcessRunner.h"

namespace tandrel {

class AppStoreDriver;
class AppStoreDriverSession;
class CustomUpdateExecutor;
class HomebrewPlanExecutor;
class SparkleUpdateExecutor;
class VerifiedPackageExecutor;

// The one place where a prepared plan meets the code that carries it out. For every run it checks
// that plan, operation and trust profile describe the same update, opens the operation's scope
// (an artifact run registers its download, its processes and its staging there), hands the plan
// to the one driver its kind names (the verified package, Sparkle or custom executor for an
// artifact, the Homebrew plan executor for a cask, an App Store driver session for the store;
// never a user-action plan), holds the system-mutation lease around a Homebrew or App Store run,
// and closes the scope on every way out, keeping its report until the caller removes it. A
// clean-up that left something behind ends the run with cleanupIncomplete and one error line in
// the operation's log. `cancel` stops the operation's driver the way that driver needs.
//
// The artifact executors and App Store drivers are built anew for every run through the
// factories; one Homebrew plan executor serves all runs. The maps are guarded by one mutex,
// held only between calls into the drivers, so `cancel` gets in while a run waits.
class UpdatePlanExecutionService final : public UpdatePlanExecuting {
public:
    struct Dependencies {
        ArtifactDownloading* artifactDownloader = nullptr;
        ArtifactStaging* artifactStager = nullptr;
        std::shared_ptr<ProcessRunning> processRunner;
        UpdateResourceScheduler* resourceScheduler = nullptr;
        HomebrewPlanExecutor* homebrewExecutor = nullptr;
        std::function<std::unique_ptr<SparkleUpdateExecutor>()> makeSparkleExecutor;
        std::function<std::unique_ptr<CustomUpdateExecutor>()> makeCustomExecutor;
        std::function<std::unique_ptr<VerifiedPackageExecutor>()> makeVerifiedPackageExecutor;
        std::function<std::unique_ptr<AppStoreDriver>()> makeAppStoreDriver;
        std::function<double()> wallClock;  // the reports' and evidence's times; none: the system clock
        // Asked before anything is downloaded when the installed application's folder is one this
        // user cannot change, or the update is an installer package: both go through the helper.
        HelperPreflight helperPreflight;
        // Whether this user can change the folder (none: access(2) for writing and entering).
        std::function<bool(const std::filesystem::path& folder)> folderWritable;
    };

    explicit UpdatePlanExecutionService(Dependencies dependencies);
    ~UpdatePlanExecutionService() override;

    std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue> execute(const UpdatePlanExecutionRequest& request,
                                                                                     std::stop_token stop) override;
    void cancel(const Uuid& operationID) override;
    std::optional<UpdateOperationCleanupReport> cleanupReport(const Uuid& operationID) const override;
    void removeCleanupReport(const Uuid& operationID) override;

    // The identity check: the plan is the operation's (application, candidate) and the trust
    // profile is the plan's (candidate, fingerprint, application, source, installed bundle, bundle
    // identifier).
    static bool identityMatches(const ExecutionPlanIdentity& identity, const ApplicationTrustProfile& profile,
                                const AppUpdateOperation& operation);

private:
    using ActiveDriver = std::variant<std::shared_ptr<SparkleUpdateExecutor>, std::shared_ptr<CustomUpdateExecutor>,
                                      std::shared_ptr<VerifiedPackageExecutor>, HomebrewPlanExecutor*,
                                      std::shared_ptr<AppStoreDriverSession>>;
    using Outcome = std::expected<std::optional<UpdatePlanExecutionResult>, UpdateErrorValue>;

    std::expected<void, UpdateOperationScopeError> registerArtifactResources(UpdateOperationScope& scope) const;
    Outcome dispatch(const UpdatePlanExecutionRequest& request, std::stop_token stop);
    Outcome dispatchArtifact(const ArtifactExecutionPlan& plan, const UpdatePlanExecutionRequest& request, std::stop_token stop);
    Outcome dispatchHomebrew(const HomebrewExecutionPlan& plan, const UpdatePlanExecutionRequest& request, std::stop_token stop);
    Outcome dispatchAppStore(const AppStoreExecutionPlan& plan, const UpdatePlanExecutionRequest& request, std::stop_token stop);
    std::expected<void, UpdateErrorValue> closeScope(UpdateOperationScope& scope, UpdateOperationTeardownReason reason,
                                                     AppUpdateOperation& operation);
    void setActiveDriver(const Uuid& operationID, ActiveDriver driver);
    std::expected<UpdateResourceLease, UpdateErrorValue> acquireSystemMutationLease(const AppUpdateOperation& operation,
                                                                                    std::stop_token stop);

    const Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::map<Uuid, ActiveDriver> activeDrivers_;
    std::map<Uuid, std::shared_ptr<UpdateOperationScope>> activeScopes_;
    std::map<Uuid, UpdateOperationCleanupReport> cleanupReports_;
};

}  // namespace tandrel
