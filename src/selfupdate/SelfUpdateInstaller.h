#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/Uuid.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "selfupdate/SelfUpdateService.h"
#include "shared/PrivilegedApplicationBundleRequest.h"
#include "shared/SelfUpdateRelaunchRequest.h"

namespace tandrel {

class AcceptedTrustDecision;
class Clock;
class ProcessRunning;

// Why the relauncher could not take over; the text is the case's fixed sentence.
struct SelfUpdateRelaunchError {
    enum class Kind { helperLaunchFailed, helperUnavailable };
    Kind kind = Kind::helperUnavailable;
    std::string reason;  // the start error of helperLaunchFailed (logged, never shown)

    std::string description() const;
};

// The relauncher started as a direct child of the application. "Running" means not yet reaped:
// the application collects the status only while it waits for readiness or stops the child.
class SelfUpdateRelauncherProcess {
public:
    explicit SelfUpdateRelauncherProcess(pid_t pid) : pid_(pid) {}
    SelfUpdateRelauncherProcess(const SelfUpdateRelauncherProcess&) = delete;
    SelfUpdateRelauncherProcess& operator=(const SelfUpdateRelauncherProcess&) = delete;

    pid_t processIdentifier() const { return pid_; }
    // Reaps the child once it has exited; a reaped child is never signalled again.
    bool isRunning();
    void terminate();  // SIGTERM
    void kill();       // SIGKILL

private:
    std::mutex mutex_;
    pid_t pid_;
    bool exited_ = false;
};

// Replaces the running application's own bundle with a verified release: mounts the image,
// copies its one application beside the target, verifies the copy (signature, the designated
// requirement through the relauncher, version and build), records the trust decision and lifts
// quarantine, writes the "pending" receipt, moves the target to its backup and the copy into its
// place. Every bundle move or removal, and the copy, fall back to the privileged helper when the
// direct operation fails. A failure leaves or puts the previous application back and records
// the outcome in the receipt once one exists. It also hands over to the relauncher (spawn,
// readiness, stop) and restores the backup when that fails.
//
// One installation at a time: a second install() while one runs fails at once. Every call
// blocks the calling thread; never call it on the main thread.
class SelfUpdateInstaller final : public SelfUpdateInstalling, public SelfUpdateRelaunching {
public:
    // The privileged fallback of one bundle mutation (the helper client, 180 s): an error text
    // when it did not succeed.
    using Mutation = std::function<std::expected<void, std::string>(const PrivilegedApplicationBundleRequest&)>;
    // Persists the decision and lifts quarantine from the bundle.
    using QuarantineRemoval =
        std::function<std::expected<void, std::string>(const std::filesystem::path&, const AcceptedTrustDecision&)>;

    struct Tools {  // the platform's /usr/bin tools; here the program's own
        std::filesystem::path hdiutil = "/usr/bin/hdiutil";
        std::filesystem::path ditto = "/usr/bin/ditto";
        std::filesystem::path codesign = "/usr/bin/codesign";
    };

    // The file manager's two operations on bundles; none: std::filesystem (rename, remove_all).
    struct FileOperations {
        std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> move;
        std::function<std::error_code(const std::filesystem::path&)> remove;
    };

    struct Dependencies {
        ProcessRunning* runner = nullptr;
        FileOperations files;
        Mutation mutate;
        QuarantineRemoval removeQuarantine;
        std::filesystem::path receiptDirectory;  // the acknowledgement store's folder
        // The running bundle; the relauncher is <bundle>/Contents/Library/LaunchServices/... in it.
        std::filesystem::path bundleURL;
        std::filesystem::path temporaryDirectory;  // the user's private temporary folder
        Tools tools;
        // The environment every step runs with (the application's own).
        std::map<std::string, std::string> environment;
        Clock* clock = nullptr;              // the readiness and stop waits
        std::function<double()> now;         // wall-clock seconds since 1970 (receipt dates)
        std::function<pid_t()> processIdentifier;  // the application's own (default getpid)
    };

    static constexpr double attachTimeout = 60;
    static constexpr double copyTimeout = 120;
    static constexpr double signatureTimeout = 60;
    static constexpr double requirementTimeout = 60;
    static constexpr double detachTimeout = 15;
    static constexpr std::int64_t outputCap = 1'048'576;
    static constexpr double readinessTimeout = 5;
    static constexpr double readinessPollSeconds = 0.05;
    static constexpr double stopWaitSeconds = 2;

    explicit SelfUpdateInstaller(Dependencies dependencies);

    const std::filesystem::path& helperURL() const { return helperURL_; }
    const SelfUpdateAcknowledgementStore& store() const { return store_; }

    SelfUpdateResult<SelfUpdateInstalledApplication> install(const std::filesystem::path& image,
                                                              const SelfUpdateReleaseManifest& manifest,
                                                              const std::filesystem::path& target,
                                                              std::stop_token stop) override;

    // Puts the backup back after a hand-over that did not happen, and records it in the receipt:
    // "rolledBack", or "recoveryFailed" with AppBundleRecoveryRequiredError when the restore or
    // the receipt update fails.
    std::expected<void, SelfUpdateFailure> rollbackAfterFailedRelaunch(const SelfUpdateInstalledApplication& installed);

    // The hand-over: starts the relauncher shipped in the running bundle with the relaunch
    // command line, waits until it proves readiness in the receipt, and on any failure stops it
    // and restores the previous version (the result then carries the text the user sees).
    std::expected<void, std::string> relaunch(const SelfUpdateInstalledApplication& installed) override;

    // The relauncher as a direct child: standard output and error on /dev/null, everything else
    // inherited. helperUnavailable when no executable file is there.
    static std::expected<std::unique_ptr<SelfUpdateRelauncherProcess>, SelfUpdateRelaunchError> spawnRelauncher(
        const SelfUpdateRelaunchRequest& request, const std::filesystem::path& bundleURL);
    // Polls the receipt every 50 ms until it is "relauncherReady" for this transaction and nonce
    // while the child still runs (true), the child has gone, or the time-out passed.
    bool waitForRelauncherReadiness(const Uuid& transactionID, const Uuid& nonce, SelfUpdateRelauncherProcess& child,
                                    double timeout);
    // SIGTERM, up to 2 s, SIGKILL, up to 2 s: whether the child is gone.
    bool stopRelauncher(SelfUpdateRelauncherProcess& child);

private:
    struct Names;
    SelfUpdateResult<SelfUpdateInstalledApplication> commit(const Names& names, const SelfUpdateReleaseManifest& manifest,
                                                            std::stop_token stop);
    SelfUpdateResult<SelfUpdateInstalledApplication> commitSteps(const Names& names,
                                                                 const SelfUpdateReleaseManifest& manifest,
                                                                 std::stop_token stop, bool& receiptWritten);
    std::expected<void, SelfUpdateFailure> restorePreviousApplication(const std::filesystem::path& target,
                                                                      const std::filesystem::path& backup);
    std::expected<void, SelfUpdateFailure> moveItem(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    PrivilegedApplicationBundleMutation mutation);
    std::expected<void, SelfUpdateFailure> removeItem(const std::filesystem::path& item,
                                                      const std::optional<std::filesystem::path>& related,
                                                      PrivilegedApplicationBundleMutation mutation);
    void detachDiskImage(const std::filesystem::path& mountPoint, const std::filesystem::path& image);
    std::expected<void, SelfUpdateFailure> verifyCodeSignature(const std::filesystem::path& application,
                                                               std::stop_token stop);
    // One step through the runner: a command failure for a status other than 0, the runner's
    // own error as a system error.
    std::expected<void, SelfUpdateFailure> runStep(const std::filesystem::path& executable,
                                                   std::vector<std::string> arguments, double timeout,
                                                   bool honorsCancellation, std::stop_token stop);
    std::expected<void, std::string> updateReceipt(const Uuid& transactionID, SelfUpdateLaunchReceipt::Status status,
                                                   const std::string& reason);

    Dependencies dependencies_;
    SelfUpdateAcknowledgementStore store_;
    std::filesystem::path helperURL_;
    std::mutex mutex_;
    bool isInstalling_ = false;
};

}  // namespace tandrel
