#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/Uuid.h"
#include "download/ArtifactDownloading.h"
#include "download/ArtifactStaging.h"
#include "download/UpdateResourceScheduler.h"
#include "install/UpdateExecutorChecks.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/DowngradeRecovery.h"
#include "trust/PublisherMigrationAuthentication.h"

namespace tandrel {

class AppUpdateOperation;
class ArtifactCompatibilityInspector;
class ReplacementCodeSignatureValidating;
class TransactionalAppBundleInstaller;
struct ApplicationTrustProfile;

// An installer package that passed the Sparkle checks, for verified package installation: the
// downloaded file and the package (the same file, or the one found inside the staged archive),
// measured from disk.
struct SparklePreparedPackage {
    DownloadedArtifact sourceArtifact;
    DownloadedArtifact packageArtifact;

    bool operator==(const SparklePreparedPackage&) const = default;
};

// How a Sparkle run ended: the application bundle replaced and its new version confirmed, or an
// installer package prepared (nothing installed).
struct SparkleExecutionResult {
    enum class Kind { verifiedPackagePrepared, applicationInstalled };
    Kind kind = Kind::applicationInstalled;
    std::optional<SparklePreparedPackage> package;  // verifiedPackagePrepared only

    static SparkleExecutionResult applicationInstalled() { return {}; }
    static SparkleExecutionResult verifiedPackagePrepared(SparklePreparedPackage package) {
        return {Kind::verifiedPackagePrepared, std::move(package)};
    }
    bool operator==(const SparkleExecutionResult&) const = default;
};

// Installs one update announced in a Sparkle appcast: checks the plan and the installed application,
// downloads the artifact under a download lease, verifies its Ed25519 signature with the installed
// application's "SUPublicEDKey", then hands an installer package back or stages the ZIP or disk
// image under a staging lease, selects and checks the application bundle (identity, architecture,
// macOS, publisher migration, downgrade) and replaces the installed one through the transactional
// installer under a direct-commit lease. Holds at most one lease at a time and none when `execute`
// returns. Removes no file: the operation's scope does.
//
// One executor serves one dispatched plan. `execute` blocks its (background) caller; `cancel` may
// be called from any thread while it runs. Progress and log lines go to the operation, which
// applies them on the main thread.
class SparkleUpdateExecutor {
public:
    struct Dependencies {
        ArchitectureContext architectureContext;
        ArtifactDownloading* artifactDownloader = nullptr;
        ArtifactStaging* artifactStager = nullptr;
        UpdateResourceScheduler* resourceScheduler = nullptr;
        // The install pipeline's services: the bundle installer (over the process's journal,
        // accepted trust decisions and storage preflight), the strict replacement validator, the
        // macOS compatibility inspector, the user's architecture overrides and the slice tools.
        const TransactionalAppBundleInstaller* installer = nullptr;
        const ReplacementCodeSignatureValidating* replacementValidator = nullptr;
        const ArtifactCompatibilityInspector* compatibilityInspector = nullptr;
        const ArchitectureOverrideReading* architectureOverrides = nullptr;
        BinarySliceTools sliceTools;
        std::function<double()> wallClock;  // seconds since 1970; none: the system clock
    };

    struct Request {
        std::shared_ptr<AppUpdateOperation> operation;
        const ArtifactExecutionPlan* plan = nullptr;
        const ApplicationTrustProfile* trustProfile = nullptr;
        std::optional<AuthenticatedPublisherMigration> publisherMigration;
        // Ask the user; none: nobody can be asked.
        PublisherMigrationAuthorizationRequester requestPublisherMigrationAuthorization;
        DowngradeRecoveryAuthorizationRequester requestDowngradeRecoveryAuthorization;
    };

    explicit SparkleUpdateExecutor(Dependencies dependencies);

    // One run (see the class comment). Errors: an UpdateFailure, the executors' cancellation error,
    // or the error of the step that failed as it was raised (signature, download, scheduler,
    // unverified package).
    std::expected<SparkleExecutionResult, UpdateErrorValue> execute(const Request& request, std::stop_token stop = {});

    // Marks the operation cancelled; the run ends with the cancellation error at its next
    // checkpoint. A mark made before the run starts does not count.
    void cancel(const Uuid& operationID);

    const Dependencies& dependencies() const { return dependencies_; }

    // The install pipeline: stages the downloaded ZIP or disk image and either prepares the
    // installer package inside it or installs the application bundle. Called by execute.
    std::expected<std::optional<SparklePreparedPackage>, UpdateErrorValue> installDownloadedArtifact(
        const DownloadedArtifact& downloaded, ArtifactType kind, const Request& request, std::stop_token stop);

    // The conversion every pipeline step after staging applies to its errors.
    static UpdateErrorValue pipelineFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                            ArtifactType kind);

private:
    bool isCancelled(const Uuid& operationID) const;
    std::expected<UpdateResourceLease, UpdateErrorValue> acquire(const AppUpdateOperation& operation,
                                                                 UpdateMutationResourceClass resourceClass,
                                                                 std::stop_token stop);
    double now() const;
    ExecutorArchitectureInputs architectureInputs() const;

    Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::set<Uuid> cancelledOperationIds_;
};

}  // namespace tandrel
