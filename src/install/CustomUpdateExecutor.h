#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.h"
#include "download/ArtifactDownloading.h"
#include "download/ArtifactStaging.h"
#include "download/UpdateResourceScheduler.h"
#include "install/UpdateExecutorChecks.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanHosts.h"
#include "model/UnknownPromotionReceipt.h"
#include "model/UpdateFailure.h"
#include "process/ProcessRunner.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/DowngradeRecovery.h"
#include "trust/PublisherMigrationAuthentication.h"
#include "trust/UserSourceTrust.h"

namespace tandrel {

class AppUpdateOperation;
class ArtifactCompatibilityInspector;
class ReplacementCodeSignatureValidating;
class TransactionalAppBundleInstaller;
class UnknownArtifactPromotionAuthenticator;
struct ApplicationTrustProfile;

// What a downloaded file turned out to be (the plan's ArtifactType is what it announced).
enum class DetectedArtifactType { dmg, zip, pkg, unsupported };
std::string_view rawValue(DetectedArtifactType type);

// One command-line tool's answer: exit status and both streams as UTF-8 text.
struct ToolRunResult {
    std::int32_t exitCode = 0;
    std::string standardOutput;
    std::string standardError;
};

// Installs an update that arrives as a downloadable ZIP or disk image from a custom rule, a GitHub
// release, Google's update service or the unknown-source fallback. The run downloads the artifact
// under a download lease, recognises what arrived (a package or anything else is refused, nothing
// is opened), stages it under a staging lease and selects the one application bundle (identity,
// architecture, macOS), then settles how far the bundle may be trusted: an unknown-source artifact
// must pass strict publisher promotion, a download whose source authenticates nothing and whose
// installed application has no Apple publisher needs the user's approval of exactly these bytes,
// a publisher migration and a downgrade each need the user's one-time confirmation. Last, the
// transactional installer replaces the installed bundle under a direct-commit lease and the
// version on disk is checked. Holds at most one lease at a time, none while the user is asked and
// none when `execute` returns; removes no file (the operation's scope does).
//
// One executor serves one dispatched plan. `execute` blocks its (background) caller; `cancel` may
// be called from any thread while it runs. Progress and log lines go to the operation, which
// applies them on the main thread; the trust store is asked on the main thread.
class CustomUpdateExecutor {
public:
    struct Dependencies {
        // The user's trusted sources and download approvals; none (or gone): nothing can be
        // approved, so a download that needs approval is never installed.
        std::weak_ptr<UserSourceTrustStore> userSourceTrust;
        ArchitectureContext architectureContext;
        ArtifactDownloading* artifactDownloader = nullptr;
        ArtifactStaging* artifactStager = nullptr;
        // Runs the type detection's "file" (found in `toolDirectory`).
        std::shared_ptr<ProcessRunning> processRunner;
        std::filesystem::path toolDirectory = "/usr/bin";
        UpdateResourceScheduler* resourceScheduler = nullptr;
        const UnknownArtifactPromotionAuthenticator* unknownPromotionAuthenticator = nullptr;
        // The install pipeline's services, as the Sparkle executor's: the bundle installer, the
        // strict replacement validator, the macOS compatibility inspector, the user's architecture
        // overrides, the slice tools, and the hosts a trusted source's scope is read with.
        const TransactionalAppBundleInstaller* installer = nullptr;
        const ReplacementCodeSignatureValidating* replacementValidator = nullptr;
        const ArtifactCompatibilityInspector* compatibilityInspector = nullptr;
        const ArchitectureOverrideReading* architectureOverrides = nullptr;
        BinarySliceTools sliceTools;
        TypedPlanHosts hosts;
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

    // The install pipeline's result: the receipt of an unknown-source promotion, if one was made.
    struct InstallResult {
        std::optional<UnknownPromotionReceipt> promotionReceipt;
    };

    static constexpr double kToolTimeoutSeconds = 30;
    static constexpr std::int64_t kToolOutputLimit = 16777216;

    explicit CustomUpdateExecutor(Dependencies dependencies);

    // One run (see the class comment): the promotion receipt of an unknown-source update, else
    // none. Errors: an UpdateFailure, the executors' cancellation error, or the error of the step
    // that failed as it was raised (download, scheduler, unverified package, unsupported format).
    std::expected<std::optional<UnknownPromotionReceipt>, UpdateErrorValue> execute(const Request& request,
                                                                                   std::stop_token stop = {});

    // Marks the operation cancelled; the run ends with the cancellation error at its next
    // checkpoint. A mark made before the run starts does not count.
    void cancel(const Uuid& operationID);

    // What the file is: its extension first ("dmg", "zip", "pkg"/"mpkg"), then its first bytes
    // ("PK" a ZIP, "xar!" a package, a gzip or bzip2 stream unsupported) and its last four ("koly"
    // a disk image), then its MIME type (a ZIP type, not gzip or bzip2, is a ZIP).
    // Reads at most 8 + 4 bytes; never fails (anything unreadable is unsupported).
    DetectedArtifactType detectArtifactType(const std::filesystem::path& file, const Uuid& operationID,
                                            std::stop_token stop = {}) const;
    // "file -b --mime-type": the trimmed answer, none on a non-zero exit or an empty answer.
    std::expected<std::optional<std::string>, ProcessRunnerError> mimeType(const std::filesystem::path& file,
                                                                           const Uuid& operationID,
                                                                           std::stop_token stop = {}) const;
    // Runs `toolDirectory`/<tool> with the arguments: 30 s, 2 s grace, 16 MiB per stream.
    std::expected<ToolRunResult, ProcessRunnerError> runTool(std::string_view tool, std::vector<std::string> arguments,
                                                             const Uuid& operationID, std::stop_token stop = {}) const;

    // The install pipeline: stages the downloaded ZIP or disk image (`kind`), selects and checks
    // the application, promotes or has the download approved where that applies, obtains the
    // confirmations and commits. Called by execute.
    std::expected<InstallResult, UpdateErrorValue> installDownloadedArtifact(const DownloadedArtifact& downloaded,
                                                                             ArtifactType kind, const Request& request,
                                                                             std::stop_token stop);

    // The conversion every pipeline step after staging applies to its errors.
    static UpdateErrorValue pipelineFailure(const UpdateErrorValue& error, const UpdateOperationSubject& operation,
                                            const ArtifactExecutionPlan& plan, ArtifactType kind);

    // The user's approval still holds (checked on the main thread); nothing to check without a
    // grant. The installer runs it right before it touches the installed application.
    std::expected<void, UserDownloadTrustError> revalidateDownloadGrant(
        const std::optional<UserDownloadTrustGrant>& grant) const;

    const Dependencies& dependencies() const { return dependencies_; }

private:
    struct Approval;
    bool isCancelled(const Uuid& operationID) const;
    double now() const;
    ExecutorArchitectureInputs architectureInputs() const;
    std::expected<UpdateResourceLease, UpdateErrorValue> acquire(const AppUpdateOperation& operation,
                                                                 UpdateMutationResourceClass resourceClass,
                                                                 std::stop_token stop);
    std::expected<Approval, UpdateErrorValue> approveDownload(const Request& request, const DownloadedArtifact& downloaded,
                                                              const std::filesystem::path& stagedApplication,
                                                              std::stop_token stop);

    Dependencies dependencies_;
    mutable std::mutex mutex_;
    std::set<Uuid> cancelledOperationIds_;
};

}  // namespace tandrel
