#pragma once

#include <filesystem>
#include <memory>

#include "app/assembly/Graph.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

class AppStoreQueue;
class AppStoreUpdateExecutor;
class ApplicationTrustProfileBuilding;
class ArtifactCompatibilityInspector;
class ArtifactDownloadService;
class ArtifactStagingService;
class CustomUpdateExecutor;
class HomebrewPlanExecutor;
class InstalledExecutablePublisherInspecting;
class OpenToolApplicationOpener;
class PackageArtifactInspecting;
class PrivilegedShellExecutor;
class ProcRunningApplications;
class QuitPrompting;
class RecoveryAssembly;
class RecoveryFileMutating;
class ReplacementCodeSignatureValidating;
class SourcesAssembly;
class SparkleUpdateExecutor;
class StartupRecoveryCoordinator;
class TransactionalAppBundleInstaller;
class UnknownArtifactPromotionAuthenticator;
class UpdateExecutionCoordinating;
class UpdateMutationPolicy;
class UpdateOperationManager;
class UpdatePlanExecuting;
class UpdatePlanExecutionService;
class UpdateResourceScheduler;
class UpdateTransactionCoordinator;
class UpdateVerificationService;
class UserSourceTrustStore;
class VerifiedPackageApplicationControlling;
class VerifiedPackageExecutor;
class VerifiedPackageInstalling;
class WardkeepClient;
struct ArtifactExecutorServices;

// Everything that carries out an update once the engine asks for it, built in this order: the
// downloads and staging under their leases, the ledger of operations, the privileged helper's
// client and the journaled bundle installer over it, the checks of a staged replacement and the
// user's trusted sources, the executors and the plan execution service that picks one per plan,
// start-up recovery over the installer's moves, the operation manager, and the execution
// coordinator between the engine and the manager. Destroyed in the reverse order. Main thread.
class InstallPath {
public:
    // `bundle` is the running program's bundle, whose installer registers the helper.
    InstallPath(const GraphServices& graph, const SourcesAssembly& sources, RecoveryAssembly& recovery,
                const std::filesystem::path& bundle, const ArchitectureContext& architecture);
    ~InstallPath();
    InstallPath(const InstallPath&) = delete;
    InstallPath& operator=(const InstallPath&) = delete;

    UpdateResourceScheduler& resourceScheduler() const { return *resourceScheduler_; }
    ArtifactDownloadService& artifactDownloads() const { return *artifactDownloads_; }
    ArtifactStagingService& artifactStaging() const { return *artifactStaging_; }
    UpdateTransactionCoordinator& transactionCoordinator() const { return *transactionCoordinator_; }
    // The program's one client of the privileged helper; self-update and Homebrew use it too.
    WardkeepClient& helper() const { return *wardkeep_; }
    TransactionalAppBundleInstaller& bundleInstaller() const { return *bundleInstaller_; }
    ProcRunningApplications& runningApplications() const { return *runningApplications_; }
    const std::shared_ptr<UserSourceTrustStore>& userSourceTrust() const { return userSourceTrust_; }
    const std::shared_ptr<StartupRecoveryCoordinator>& startupRecovery() const { return startupRecovery_; }
    const std::shared_ptr<UpdateOperationManager>& operationManager() const { return operationManager_; }
    HomebrewPlanExecutor& homebrewPlanExecutor() const { return *homebrewPlanExecutor_; }
    UpdatePlanExecuting& planExecution() const;

    // A new executor for one plan of its kind, over the process's services; the plan execution
    // service makes one per run.
    std::unique_ptr<SparkleUpdateExecutor> makeSparkleUpdateExecutor() const;
    std::unique_ptr<AppStoreUpdateExecutor> makeAppStoreUpdateExecutor() const;
    std::unique_ptr<CustomUpdateExecutor> makeCustomUpdateExecutor() const;
    std::unique_ptr<VerifiedPackageExecutor> makeVerifiedPackageExecutor() const;
    // What the Sparkle and custom executors share.
    ArtifactExecutorServices artifactExecutorServices() const;

    // What the engine hands every update request to; the engine observes each request.
    const std::shared_ptr<UpdateExecutionCoordinating>& executionCoordinator() const { return executionCoordinator_; }

    // The program is ending: every update under way ends as a cancellation.
    void stopAllRuns();

private:
    void makeDownloads();
    void makeHelperAndBundleInstaller(const std::filesystem::path& bundle);
    void makeTrustChecks();
    void makePackageParts();
    void makePlanExecution();
    void makeOperationManager();
    void makeExecutionCoordinator();

    const GraphServices graph_;
    const SourcesAssembly& sources_;
    RecoveryAssembly& recovery_;
    const ArchitectureContext architecture_;
    std::unique_ptr<UpdateResourceScheduler> resourceScheduler_;
    std::unique_ptr<ArtifactDownloadService> artifactDownloads_;
    std::unique_ptr<ArtifactStagingService> artifactStaging_;
    std::unique_ptr<UpdateTransactionCoordinator> transactionCoordinator_;
    std::unique_ptr<WardkeepClient> wardkeep_;
    std::unique_ptr<PrivilegedShellExecutor> privilegedShell_;
    std::unique_ptr<ProcRunningApplications> runningApplications_;
    std::unique_ptr<QuitPrompting> quitPrompt_;
    // The store's purchase controller and download queue: none on this system.
    std::unique_ptr<AppStoreQueue> appStoreQueue_;
    std::unique_ptr<TransactionalAppBundleInstaller> bundleInstaller_;
    // The executors' checks of a staged replacement: its code identity under the production
    // anchors (notarization: none here, and spctl) and its minimum macOS.
    std::shared_ptr<const ReplacementCodeSignatureValidating> replacementValidator_;
    std::unique_ptr<ArtifactCompatibilityInspector> compatibilityInspector_;
    std::unique_ptr<UnknownArtifactPromotionAuthenticator> unknownPromotion_;
    std::shared_ptr<UserSourceTrustStore> userSourceTrust_;
    // The verified package executors' shared parts.
    std::unique_ptr<PackageArtifactInspecting> packageInspector_;
    std::unique_ptr<VerifiedPackageInstalling> packageInstaller_;
    std::unique_ptr<VerifiedPackageApplicationControlling> packageApplicationController_;
    std::unique_ptr<InstalledExecutablePublisherInspecting> executablePublisherInspector_;
    std::unique_ptr<HomebrewPlanExecutor> homebrewPlanExecutor_;
    std::unique_ptr<UpdatePlanExecutionService> planExecution_;
    // Start-up recovery over the journal, moving and removing through the installer's operations;
    // the engine runs it before any update work.
    std::unique_ptr<RecoveryFileMutating> recoveryFileMutator_;
    std::shared_ptr<StartupRecoveryCoordinator> startupRecovery_;
    // The operation manager, with the safety switches it asks and the relaunch of an updated
    // application through the platform tools' open.
    std::unique_ptr<UpdateMutationPolicy> mutationPolicy_;
    std::unique_ptr<OpenToolApplicationOpener> applicationOpener_;
    std::shared_ptr<UpdateOperationManager> operationManager_;
    // The execution coordinator's parts: the trust profiles of prepared updates and the checks and
    // history after an update.
    std::unique_ptr<ApplicationTrustProfileBuilding> trustProfileBuilder_;
    std::shared_ptr<UpdateVerificationService> verification_;
    std::shared_ptr<UpdateExecutionCoordinating> executionCoordinator_;
};

}  // namespace tandrel
