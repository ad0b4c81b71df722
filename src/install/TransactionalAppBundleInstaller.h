#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <variant>

#include "base/JsonError.h"
#include "base/PropertyList.h"
#include "model/DowngradeRecoveryRequest.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "helper/WardkeepClientError.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "install/AppBundleInstallerErrors.h"
#include "install/AppProcessCleanup.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/InstalledAppFingerprint.h"
#include "platform/ArtifactContentDigest.h"
#include "process/ProcessRunner.h"
#include "recovery/AcceptedTrustDecision.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "shared/PrivilegedApplicationBundleRequest.h"
#include "trust/StrictAppleCodeSignatureValidator.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {

class Clock;
class DurableAcceptedTrustDecisionStore;
class PrivilegedShellExecutor;
class QuitPrompting;
class RunningApplicationControlling;
class UpdateTargetMutationTracker;
struct ApplicationTrustProfile;

// A file-system move or removal failed with the application's own rights.
struct BundleFileOperationError {
    std::error_code code;
    std::string path;

    bool operator==(const BundleFileOperationError&) const = default;
    std::string description() const { return "Could not change " + path + ": " + code.message(); }
};

// Every failure of the installer: its own checks, the Info.plist reading, the replacement's
// code-signature validation (and the approved bytes), a file operation, the privileged helper (its
// refusal as `commandFailed`, anything else as repair-required), the request's encoding, the
// cancellation of a tool run or of the install (ProcessRunnerError `cancelled`), a bundle's
// content digest, the accepted trust decision, the storage preflight, the journal, the two
// one-time confirmations, a retained backup and an install that could not be rolled back.
using AppBundleInstallerError =
    std::variant<TransactionalInstallError, AppBundleIdentityValidationError, PlistError, ReplacementValidationError,
                 BundleFileOperationError, WardkeepClientError, WardkeepRepairRequiredError, JsonError, ProcessRunnerError,
                 ArtifactContentDigestError, AcceptedTrustDecisionError, TransactionStoragePreflightError,
                 UpdateTransactionJournalError, PublisherMigrationAuthorizationError,
                 DowngradeRecoveryAuthorizationError, AppBundleBackupRetentionError, AppBundleRecoveryRequiredError,
                 RecoveryFileOperationError>;
std::string describe(const AppBundleInstallerError& error);

// The building blocks of a bundle replacement: the checks of a downloaded bundle, the staging
// copy, moves and removals with the privileged helper as the fallback for the installer's own
// sibling names, the re-check of an installed bundle against a fingerprint, quitting the target
// application and stopping the processes that run from inside it.
//
// Holds only its dependencies (no state between calls); every operation may be called from any
// background thread, several at once. Operations that wait (tools, the helper, the quit prompt,
// the 2 s pause) block the caller, so they are never called on the main thread.
class TransactionalAppBundleInstaller {
public:
    // One bundle mutation sent to the privileged helper with a time-out in seconds (the
    // application's WardkeepClient in production).
    using BundleMutationCall = std::function<std::expected<void, std::variant<WardkeepClientError, JsonError>>(
        const PrivilegedApplicationBundleRequest& request, double timeout)>;

    // The commands run with the user's rights: absolute paths.
    struct Tools {
        std::filesystem::path ditto;  // "<source> <destination>"
        std::filesystem::path xattr;  // "-dr com.apple.quarantine <bundle>"
    };

    // The verification the platform's "codesign --verify --deep --strict" makes of a bundle:
    // nothing when it holds, else the tool's error text.
    using CodeSignatureVerification = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
    // Our own code-signing layer: every architecture, nested code and the strict resource seal.
    static std::expected<void, std::string> verifyStrictCodeSignature(const std::filesystem::path& bundle);

    struct Dependencies {
        const PrivilegedShellExecutor* shell = nullptr;
        BundleMutationCall helper;
        // Why the helper cannot be reached: not installed, not running, cannot be set up here, or
        // (none, or none of these) needs repair.
        std::function<WardkeepRepairRequiredError()> helperUnavailable;
        Tools tools;
        CodeSignatureVerification verifySignature;  // none: verifyStrictCodeSignature
        RunningApplicationControlling* runningApplications = nullptr;
        QuitPrompting* quitPrompt = nullptr;
        // "forceCloseRunningApps" of the user defaults, read at the moment of the decision.
        std::function<bool()> forceCloseRunningApps;
        std::string ownBundleIdentifier;  // Tandrel's own: never asked to quit
        AppProcessControl processControl;
        Clock* clock = nullptr;  // the pause after a quit request
        // The installer's "✅"/"⚠️" lines; none: standard output, which the log capture records.
        std::function<void(const std::string&)> printLine;

        // The transactional install's durable records: the journal written before every phase,
        // the free-space check, the accepted trust decisions and the check of an installed
        // application against a record (backup rotation).
        UpdateTransactionJournaling* journal = nullptr;
        const TransactionStoragePreflighting* storagePreflight = nullptr;
        const DurableAcceptedTrustDecisionStore* acceptedTrustDecisionStore = nullptr;
        const RecoveredApplicationValidating* applicationValidator = nullptr;
        // Seconds since 1970 for records, decisions and confirmations; none: the system clock.
        std::function<double()> wallClock;
        // The swap as one atomic exchange of the staging copy and the installed bundle where the
        // file system allows it; false: always the two renames.
        bool exchangeOnSwap = true;
        // The architecture readers of the architecture guard.
        BinarySliceTools sliceTools;
        // Called after each change on disk (copy, move, exchange, removal) with its name; the crash
        // tests stop the process there. Production passes none.
        std::function<void(std::string_view step)> afterFileStep;
    };

    // Where a test makes the install fail on purpose; production passes none.
    enum class FaultInjection { afterBackupMove, afterSwapMove, duringRollbackRestore };

    // One replacement of an installed bundle by a verified, unpacked new one.
    struct InstallRequest {
        std::filesystem::path stagedApplicationURL;  // the new bundle as unpacked
        std::filesystem::path targetApplicationURL;  // the installed bundle to replace
        std::string appDisplayName;
        std::optional<std::string> expectedBundleIdentifier;
        std::optional<std::string> expectedVersion;
        // The version and build the plan promises: a download that carries any other is refused
        // before anything is changed (the check after the install would only find it too late).
        std::optional<NormalizedVersion> plannedVersion;
        std::optional<std::string> plannedBuild;
        CPUArchitecture expectedArchitecture = CPUArchitecture::arm64;
        std::string bundleIdentifier;  // the installed application's, to find it running
        const ApplicationTrustProfile* trustProfile = nullptr;
        const ReplacementCodeSignatureValidating* codeSignatureValidator = nullptr;
        std::optional<AuthenticatedPublisherMigration> publisherMigration;
        std::optional<PublisherMigrationConfirmationRequest> publisherMigrationRequest;
        std::optional<PublisherMigrationAuthorization> publisherMigrationAuthorization;
        // Asks the user; none back means declined.
        std::function<std::optional<PublisherMigrationAuthorization>(const PublisherMigrationConfirmationRequest&)>
            requestPublisherMigrationAuthorization;
        std::optional<DowngradeRecoveryRequest> downgradeRecoveryRequest;
        std::optional<DowngradeRecoveryAuthorization> downgradeRecoveryAuthorization;
        std::function<std::optional<DowngradeRecoveryAuthorization>(const DowngradeRecoveryRequest&)>
            requestDowngradeRecoveryAuthorization;
        Uuid operationID;
        UpdateTargetMutationTracker* mutationTracker = nullptr;
        // The caller's last check before the target is touched (after the copy and after the quit).
        std::function<std::expected<void, AppBundleInstallerError>()> beforeMutation;
        std::optional<FaultInjection> faultInjection;
        // The staged bundle is the caller's own unpacked copy in its private folder, which nothing
        // reads after the install: on the target's volume it is renamed to the staging name
        // instead of copied there. False: it is copied and stays as it was.
        bool stagedApplicationMayMove = false;
    };

    static constexpr double kHelperTimeoutSeconds = 180;
    static constexpr double kQuitWaitSeconds = 2;
    static constexpr std::string_view kStagingPrefix = ".tandrel-staging-";
    static constexpr std::string_view kBackupSuffix = ".tandrel-last-known-good.app";
    static constexpr std::string_view kCommitFailedCode = "update.transaction.commitFailed";
    static constexpr std::string_view kCancelledBeforeMutationCode = "update.transaction.cancelledBeforeMutation";

    explicit TransactionalAppBundleInstaller(Dependencies dependencies);

    // --- Checks ---
    // In order, stopping at the first failure: something exists at the path; the extension is
    // exactly "app"; Contents/Info.plist exists, reads and is a dictionary; the identifier
    // (when one is expected); the version (a lower one only prints a warning); the executable
    // (named, present, executable); the strict code validation (given a trust profile); last the
    // code-signature line, which never fails.
    std::expected<void, AppBundleInstallerError> validateBundle(
        const std::filesystem::path& bundle, const std::optional<std::string>& expectedBundleIdentifier,
        const std::optional<std::string>& expectedVersion, const std::string& appDisplayName,
        const ApplicationTrustProfile* trustProfile, const ReplacementCodeSignatureValidating& validator,
        const std::optional<AuthenticatedPublisherMigration>& migration) const;
    // Verifies the signature and prints exactly one line; never fails the install.
    void verifyCodeSignature(const std::filesystem::path& bundle, const std::string& appDisplayName) const;

    // --- File operations ---
    // ditto with the user's rights, else the helper's "stage".
    std::expected<void, AppBundleInstallerError> copyWithDitto(const std::filesystem::path& source,
                                                               const std::filesystem::path& staging,
                                                               std::stop_token stop = {}) const;
    // A move that never replaces an existing destination; on failure the helper moves a staging
    // copy (promoteStaged) or a backup (restoreBackup, backupInstalled), else the error stands.
    std::expected<void, AppBundleInstallerError> moveItem(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination) const;
    // Removes a tree if something is there; on failure the helper removes a staging copy, a
    // prior backup (related: the application) or a failed replacement (related: its backup).
    std::expected<void, AppBundleInstallerError> removeItem(
        const std::filesystem::path& item, const std::optional<std::filesystem::path>& related = std::nullopt) const;
    // One request to the helper (180 s); `commandFailed` is its refusal, every other client
    // error means the helper must be repaired.
    std::expected<void, AppBundleInstallerError> performPrivilegedBundleMutation(
        const PrivilegedApplicationBundleRequest& request) const;
    // Sets the bundle folder itself to 0755; false when that failed.
    static bool setBundlePermissions(const std::filesystem::path& bundle);

    // --- Re-checks against a recorded fingerprint ---
    // Whether the bundle at the fingerprint's path, fingerprinted afresh, equals it in all six
    // fields (none: true without touching the disk).
    static bool installedBundleMatches(const std::optional<InstalledAppFingerprint>& expected);
    template <class Error>
    static std::expected<void, Error> fingerprintsMatch(const std::optional<InstalledAppFingerprint>& expected,
                                                        Error error) {
        if (installedBundleMatches(expected)) return {};
        return std::unexpected(std::move(error));
    }
    // installedStateChanged when the request's installed bundle is no longer the same.
    static std::expected<void, DowngradeRecoveryAuthorizationError> checkDowngradeRecovery(
        const DowngradeRecoveryRequest* request);

    // --- Quarantine ---
    // Lifts "com.apple.quarantine" from the bundle only under the accepted decision for its exact
    // content: the bundle's digest must equal the decision's (artifactChangedAfterAcceptance,
    // nothing written, otherwise), the decision is stored durably (the store's error leaves the
    // attribute), then xattr removes the attribute through the whole tree with the user's rights,
    // else the helper does (its refusal: quarantineMutationFailed; unreachable: repair-required).
    // A stored decision stays even when the attribute could not be removed. A cancelled xattr run
    // still goes to the helper.
    std::expected<AcceptedTrustDecisionReceipt, AppBundleInstallerError> removeAcceptedQuarantine(
        const std::filesystem::path& bundle, const AcceptedTrustDecision& decision,
        const DurableAcceptedTrustDecisionStore& store, std::stop_token stop = {}) const;

    // --- Quitting the target ---
    // Before the installed bundle is moved aside: unless the target is not running or is
    // Tandrel itself, asks the user (or not, with "forceCloseRunningApps"), asks the first
    // instance to quit, waits 2 s when the request was delivered, fails when the application
    // still runs; then stops every process that runs from inside the bundle.
    std::expected<void, TransactionalInstallError> prepareTargetProcessesForMutation(
        const std::optional<std::string>& bundleIdentifier, const std::filesystem::path& targetAppURL,
        const std::string& appDisplayName, std::stop_token stop = {}) const;

    // --- The transactional install ---
    // Admits the update (every check before the installed bundle is touched, a verified staging
    // copy beside it, an older retained backup rotated away) and journals it as prepared; then
    // journals the commit, quits the target, moves the installed bundle to its last-known-good
    // backup and the staging copy into its place, validates the result, lifts quarantine under
    // the accepted trust decision and commits, each phase saved durably before the next step.
    // Any failure ends cancelled before mutation (nothing changed, record deleted), rolled back
    // (the original restored and verified, record deleted) with the failure's own error, or with
    // AppBundleRecoveryRequiredError, leaving the record and the backup for start-up recovery.
    // Success leaves the record in cleanupPending and the backup in place.
    std::expected<void, AppBundleInstallerError> install(const InstallRequest& request, std::stop_token stop = {}) const;

    // Inside a CheckMemo scope, before the commit lease: makes the checks of the staged bundle
    // that admission repeats under the lease and that read the whole bundle or run a tool (the
    // replacement's code-signature and notarization validation, the content digest an accepted
    // trust decision binds, the slices of both executables),
    // so that under the lease their answers are found in the memo. Fails nothing and prints
    // nothing: install still makes every check in its own order. Outside a scope it does nothing.
    void precheck(const InstallRequest& request, std::stop_token stop = {}) const;

    const Dependencies& dependencies() const { return dependencies_; }

private:
    struct InstallRun;
    std::expected<void, AppBundleInstallerError> admit(InstallRun& run, std::stop_token stop) const;
    std::expected<void, AppBundleInstallerError> commit(InstallRun& run, std::stop_token stop) const;
    std::expected<void, AppBundleInstallerError> exitRemovingStaging(InstallRun& run, AppBundleInstallerError error) const;
    std::expected<void, AppBundleInstallerError> placeStagingCopy(const InstallRequest& request,
                                                                  const std::filesystem::path& staging,
                                                                  std::stop_token stop) const;
    std::expected<void, AppBundleInstallerError> handleMutationFailure(InstallRun& run, AppBundleInstallerError error,
                                                                       bool mutationStarted, bool rollbackNeeded) const;
    double now() const;
    void fileStepDone(std::string_view step) const;

    bool isRunning(const std::string& bundleIdentifier) const;
    bool terminateRunningApplication(const std::string& bundleIdentifier) const;
    void print(const std::string& line) const;

    Dependencies dependencies_;
};

}  // namespace tandrel
