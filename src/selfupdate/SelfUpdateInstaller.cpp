/*
 * Replaces the installed application bundle with the one in a disk image, hands over to a relaunch
 * helper, and puts the old bundle back when either part fails. An installation mounts the image,
 * copies the application to a staging bundle beside the target, verifies that copy, writes a
 * pending receipt and then swaps with two moves: target to backup, staging to target. The relaunch
 * takes the value the installation returned and waits for the helper to report through the same
 * receipt file. Bundle moves and removals are tried directly first and fall back to the mutate
 * dependency.
 */
#include "selfupdate/SelfUpdateInstaller.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/Log.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "process/ProcessRunner.h"
#include "recovery/AcceptedTrustDecision.h"

// POSIX leaves this declaration to the program. The relaunch helper inherits this environment,
// while the tools started by runStep get dependencies_.environment.
extern char** environ;

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "SelfUpdate";
constexpr const char* kRestoredReason = "The previous application was restored.";
constexpr const char* kRecoveryFailedReason = "Automatic recovery could not finish; backup retained.";

void log(UpdateLogLevel level, const std::string& message) { writeLog(message, level, kCategory); }

// The suffix brings its own leading space, so the ID and the text after it stay separate words in
// the log.
std::string operationLine(const Uuid& transactionID, const std::string& suffix) {
    return "op=" + transactionID.text() + suffix;
}

SelfUpdateFailure installFailed(std::string detail) {
    return SelfUpdateError{SelfUpdateError::Kind::installFailed, std::move(detail)};
}

SelfUpdateFailure recoveryRequired() { return AppBundleRecoveryRequiredError{"Tandrel"}; }

bool itemExists(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as an item that
    // occupies the path.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

// The sentence depends on the kind alone; the system error text that spawnRelauncher stores beside
// it does not appear here.
std::string SelfUpdateRelaunchError::description() const {
    switch (kind) {
        case Kind::helperLaunchFailed:
            return "Tandrel could not start its signed relaunch helper. The update remains recoverable; quit and reopen "
                   "Tandrel manually.";
        case Kind::helperUnavailable:
            return "The signed Tandrel relaunch helper is unavailable. The update remains recoverable; quit and reopen "
                   "Tandrel manually.";
    }
    return {};
}

// ---- The installed application ----

SelfUpdateResult<SelfUpdateInstalledApplication> SelfUpdateInstalledApplication::read(
    const std::filesystem::path& applicationURL, const std::filesystem::path& backupURL, const Uuid& transactionID,
    const Uuid& acknowledgementNonce) {
    const auto invalid = std::unexpected(installFailed("The installed Tandrel version/build metadata is invalid."));
    const auto plist = readPropertyListFile(applicationURL / "Contents" / "Info.plist");
    if (!plist || plist->type() != PropertyList::Type::dictionary) return invalid;
    const std::string* version = plist->stringAt("CFBundleShortVersionString");
    const std::string* build = plist->stringAt("CFBundleVersion");
    // The build must be a whole decimal number without a leading zero: "104" passes, while "0",
    // "007" and "1.2" are refused.
    static const Regex buildPattern = Regex::fromLiteral(R"(^[1-9]\d*$)");
    if (!version || version->empty() || !build || !buildPattern.find(*build)) return invalid;
    // The backup path and the two IDs are carried into the result without any check against the
    // bundle; only the version and build are read from it.
    return SelfUpdateInstalledApplication{standardizedBundlePath(applicationURL), standardizedBundlePath(backupURL),
                                          transactionID, acknowledgementNonce, *version, *build};
}

// ---- The relauncher child ----

bool SelfUpdateRelauncherProcess::isRunning() {
    // The lock covers the wait and the flag together. Once waitpid has collected the child its pid
    // may be given to another process, so terminate and kill must see exited_ before they signal.
    std::lock_guard lock(mutex_);
    if (exited_) return false;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, zero means the child exists and has not ended yet.
    if (reaped == 0) return true;
    // Reaped now, or not ours to wait for any more: either way it no longer runs as our child.
    if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) exited_ = true;
    // Any other waitpid failure leaves the child counted as running, so callers poll again instead
    // of taking it for gone.
    return !exited_;
}

void SelfUpdateRelauncherProcess::terminate() {
    std::lock_guard lock(mutex_);
    // An ended child keeps its pid until it is waited for, so a signal sent before isRunning has
    // noticed the end does no harm.
    if (!exited_) ::kill(pid_, SIGTERM);
}

void SelfUpdateRelauncherProcess::kill() {
    std::lock_guard lock(mutex_);
    // The process cannot catch or ignore SIGKILL, but its end still has to be collected through
    // isRunning.
    if (!exited_) ::kill(pid_, SIGKILL);
}

// ---- Installer ----

struct SelfUpdateInstaller::Names {
    Uuid transactionID;
    // Goes into both the receipt and the helper's arguments; readiness counts only when the
    // receipt carries this same value.
    Uuid nonce;
    std::filesystem::path source;  // the application in the image
    std::filesystem::path mountPoint;
    std::filesystem::path staging;
    std::filesystem::path target;
    std::filesystem::path backup;
};

// The store and the helper path are built from dependencies_, not from the moved-from parameter,
// so dependencies_ has to be declared before them in the class. Only empty hooks are filled in
// below; the runner, the clock, mutate and removeQuarantine get no default here.
SelfUpdateInstaller::SelfUpdateInstaller(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      store_(dependencies_.receiptDirectory),
      helperURL_(dependencies_.bundleURL / kHopoverBundlePath) {
    if (!dependencies_.now) dependencies_.now = [] { return nowSince1970(); };
    if (!dependencies_.processIdentifier) dependencies_.processIdentifier = [] { return ::getpid(); };
    // A rename does not copy between volumes. Such a move comes back as an error, which moveItem
    // answers by turning to mutate.
    if (!dependencies_.files.move)
        dependencies_.files.move = [](const std::filesystem::path& from, const std::filesystem::path& to) {
            std::error_code error;
            std::filesystem::rename(from, to, error);
            return error;
        };
    if (!dependencies_.files.remove)
        dependencies_.files.remove = [](const std::filesystem::path& item) {
            std::error_code error;
            std::filesystem::remove_all(item, error);
            return error;
        };
}

// Sorts failures into two types that commitSteps tells apart: a runner error becomes
// SelfUpdateSystemError, while a program that ran but ended by a signal or with a non-zero code
// becomes SelfUpdateCommandFailure, which holds only its file name.
std::expected<void, SelfUpdateFailure> SelfUpdateInstaller::runStep(const std::filesystem::path& executable,
                                                                    std::vector<std::string> arguments, double timeout,
                                                                    bool honorsCancellation, std::stop_token stop) {
    ProcessExecutionRequest request;
    request.executableURL = executable;
    request.arguments = std::move(arguments);
    request.environment = dependencies_.environment;
    request.timeout = timeout;
    request.terminationGracePeriod = 2;
    request.maximumOutputByteCountPerStream = outputCap;
    request.honorsTaskCancellation = honorsCancellation;
    // A default stop_token can never be triggered, so a step that does not honour cancellation
    // runs on even when the installation was cancelled.
    const auto result = dependencies_.runner->run(request, {}, honorsCancellation ? stop : std::stop_token());
    if (!result) return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{result.error().description()}));
    if (result->terminationReason != ProcessTerminationReason::exited || result->exitCode != 0)
        return std::unexpected(SelfUpdateFailure(SelfUpdateCommandFailure{executable.filename().string()}));
    return {};
}

SelfUpdateResult<SelfUpdateInstalledApplication> SelfUpdateInstaller::install(const std::filesystem::path& image,
                                                                              const SelfUpdateReleaseManifest& manifest,
                                                                              const std::filesystem::path& target,
                                                                              std::stop_token stop) {
    {
        // The lock is held only to test and set the flag, not during the installation, so a second
        // caller is refused at once instead of waiting.
        std::lock_guard lock(mutex_);
        if (isInstalling_) return std::unexpected(installFailed("A self-update is already in progress."));
        isInstalling_ = true;
    }
    // Clears the flag on every way out. It is declared after the refusal above, so a refused call
    // does not clear the flag of the installation that is running.
    struct Finish {
        SelfUpdateInstaller* installer;
        ~Finish() {
            std::lock_guard lock(installer->mutex_);
            installer->isInstalling_ = false;
        }
    } finish{this};

    if (target.empty()) return std::unexpected(installFailed("Tandrel is not running from an application bundle."));
    // Checked before anything is mounted or copied. The flag above covers only this object, while
    // receipts on disk also show an update begun by an earlier process.
    if (auto guard = store_.ensureNoUnfinishedUpdate(target, dependencies_.now()); !guard)
        return std::unexpected(SelfUpdateFailure(guard.error()));

    Names names;
    names.transactionID = Uuid::random();
    log(UpdateLogLevel::info,
        operationLine(names.transactionID, " release=" + manifest.releaseID + " preparing self-update"));
    names.nonce = Uuid::random();
    names.target = standardizedBundlePath(target);
    const std::string lowerID = toLower(names.transactionID.text());
    names.mountPoint = dependencies_.temporaryDirectory / ("TandrelSelfUpdate-" + names.transactionID.text());
    // Staging lies in the target's own folder, so that promoting it is normally a rename within
    // one volume and not a second copy. The transaction ID in the name keeps it apart from the
    // leftovers of other attempts.
    names.staging = names.target.parent_path() / (".tandrel-staging-" + lowerID + ".app");
    names.backup = ApplicationBundleBackupPolicy::backupURL(names.target, names.transactionID);

    // The lambda gathers every outcome into one result so that the detach below runs after each of
    // them, even after a failed attach. It must come last, because commit copies out of the
    // mounted image.
    auto result = [&]() -> SelfUpdateResult<SelfUpdateInstalledApplication> {
        if (auto attached = runStep(dependencies_.tools.hdiutil,
                                    {"attach", image.string(), "-nobrowse", "-mountpoint", names.mountPoint.string()},
                                    attachTimeout, true, stop);
            !attached)
            return std::unexpected(attached.error());
        std::error_code error;
        std::vector<std::filesystem::path> applications;
        for (const auto& entry : std::filesystem::directory_iterator(names.mountPoint, error))
            if (entry.path().extension() == ".app") applications.push_back(entry.path());
        // Tested before the count, so a mount point that cannot be listed is reported as a system
        // error and not as an image without an application.
        if (error) return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{error.message()}));
        // Two applications are refused just like none, since nothing here could choose between
        // them.
        if (applications.size() != 1)
            return std::unexpected(SelfUpdateFailure(SelfUpdateError{SelfUpdateError::Kind::noAppInDMG, {}}));
        names.source = applications.front();
        return commit(names, manifest, stop);
    }();
    detachDiskImage(names.mountPoint, image);
    return result;
}

SelfUpdateResult<SelfUpdateInstalledApplication> SelfUpdateInstaller::commit(const Names& names,
                                                                             const SelfUpdateReleaseManifest& manifest,
                                                                             std::stop_token stop) {
    // Tells the clean-up whether a receipt is on disk; a failure before that point has no receipt
    // to update.
    bool receiptWritten = false;
    auto committed = commitSteps(names, manifest, stop, receiptWritten);
    if (committed) return committed;

    const SelfUpdateFailure cause = committed.error();
    log(UpdateLogLevel::error, operationLine(names.transactionID, " installation failed: " + describe(cause)));
    // The backup's existence shows how far the swap got. Before the first move there is none and
    // the target is untouched, so nothing is restored. If the promotion failed, the backup exists
    // and the target is missing, and the backup is moved back.
    if (itemExists(names.backup)) {
        log(UpdateLogLevel::warning, operationLine(names.transactionID, " restoring previous installation"));
        // When the restoration fails, the caller gets the recovery error in place of the original
        // cause, which is then found only in the log. The staging bundle is left where it is.
        if (auto restored = restorePreviousApplication(names.target, names.backup); !restored) {
            (void)updateReceipt(names.transactionID, SelfUpdateLaunchReceipt::Status::recoveryFailed,
                                kRecoveryFailedReason);
            return std::unexpected(recoveryRequired());
        }
    }
    // Closing the receipt also frees the next attempt: left at pending, it would make
    // ensureNoUnfinishedUpdate refuse this target for up to 600 seconds.
    if (receiptWritten)
        (void)updateReceipt(names.transactionID, SelfUpdateLaunchReceipt::Status::rolledBack, kRestoredReason);
    (void)removeItem(names.staging, std::nullopt, PrivilegedApplicationBundleMutation::removeStaging);
    // The caller gets the first failure; the results of the receipt update and the staging removal
    // are dropped on purpose so they cannot hide it.
    return std::unexpected(cause);
}

SelfUpdateResult<SelfUpdateInstalledApplication> SelfUpdateInstaller::commitSteps(
    const Names& names, const SelfUpdateReleaseManifest& manifest, std::stop_token stop, bool& receiptWritten) {
    using Mutation = PrivilegedApplicationBundleMutation;
    if (auto copied = runStep(dependencies_.tools.ditto, {names.source.string(), names.staging.string()}, copyTimeout,
                              true, stop);
        !copied) {
        // Only a copy that ran and failed goes to the helper; a launch failure, a time-out or a
        // cancellation ends the installation.
        if (!std::holds_alternative<SelfUpdateCommandFailure>(copied.error())) return std::unexpected(copied.error());
        if (auto staged = dependencies_.mutate(PrivilegedApplicationBundleRequest(Mutation::stage, names.source, names.staging));
            !staged)
            return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{staged.error()}));
    }

    log(UpdateLogLevel::info, operationLine(names.transactionID, " verifying staged application signature and version"));
    // The staged copy is checked rather than the one in the image, because this copy is what moves
    // into place. A copy made through mutate passes the same checks.
    if (auto verified = verifyCodeSignature(names.staging, stop); !verified) return std::unexpected(verified.error());
    const auto mismatch = std::unexpected(SelfUpdateFailure(
        SelfUpdateSignedReleaseError(SelfUpdateSignedReleaseError::Kind::installedMetadataMismatch)));
    // The random IDs only fill the parameters: this value is used for its version and build and
    // then dropped.
    auto staged = SelfUpdateInstalledApplication::read(names.staging, names.backup, Uuid::random(), Uuid::random());
    if (!staged) return std::unexpected(staged.error());
    // Both are compared as exact text, so "1.2" does not match "1.2.0".
    if (staged->version != manifest.version || staged->build != manifest.build) return mismatch;

    // Comes after the signature and version checks, so a bundle that fails either one is not
    // released from quarantine. The decision is made for this release and these two paths.
    auto decision = AcceptedTrustDecision::selfUpdate(manifest.releaseID, names.staging, names.target);
    if (!decision) return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{decision.error().description()}));
    if (auto lifted = dependencies_.removeQuarantine(names.staging, *decision); !lifted)
        return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{lifted.error()}));

    // The last look at the stop token. From here on a cancellation has no effect, so it cannot
    // interrupt the work between the two moves.
    if (stop.stop_requested())
        return std::unexpected(SelfUpdateFailure(
            SelfUpdateSystemError{ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled).description()}));

    const double createdAt = dependencies_.now();
    if (auto prepared = store_.prepareDirectory(); !prepared)
        return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{prepared.error().description()}));
    SelfUpdateLaunchReceipt receipt;
    receipt.schemaVersion = 1;
    receipt.transactionID = names.transactionID;
    receipt.acknowledgementNonce = names.nonce;
    receipt.status = SelfUpdateLaunchReceipt::Status::pending;
    receipt.createdAt = createdAt;
    receipt.targetPath = names.target.string();
    receipt.backupPath = standardizedBundlePath(names.backup).string();
    receipt.expectedVersion = manifest.version;
    receipt.expectedBuild = manifest.build;
    // Seven days in seconds (7 x 86,400). Until then pruneReceipts keeps the backup even when the
    // transaction is healthy.
    receipt.backupRetainUntil = createdAt + 604'800;
    // The receipt is written before the first move, so if the process ends in the middle of the
    // swap, a record naming target and backup is already on disk.
    if (auto written = store_.write(receipt); !written)
        return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{written.error().description()}));
    receiptWritten = true;

    log(UpdateLogLevel::info,
        operationLine(names.transactionID, " backing up installed app and committing verified replacement"));
    // The target has to move away first, because moveItem does not rename onto an occupied path.
    // Until the second move succeeds no application stands at the target, and a failure in between
    // is undone by commit.
    if (auto moved = moveItem(names.target, names.backup, Mutation::backupInstalled); !moved)
        return std::unexpected(moved.error());
    if (auto moved = moveItem(names.staging, names.target, Mutation::promoteStaged); !moved)
        return std::unexpected(moved.error());
    // Reads the bundle again at its final place, now with the real IDs, since relaunch works from
    // this value. A failure or mismatch here also makes commit restore the backup.
    auto installed = SelfUpdateInstalledApplication::read(names.target, names.backup, names.transactionID, names.nonce);
    if (!installed) return std::unexpected(installed.error());
    if (installed->version != manifest.version || installed->build != manifest.build) return mismatch;
    return installed;
}

std::expected<void, SelfUpdateFailure> SelfUpdateInstaller::verifyCodeSignature(const std::filesystem::path& application,
                                                                                std::stop_token stop) {
    // Turns whatever stopped a check, including a time-out or a cancellation, into
    // codeSignatureInvalid and keeps its description as the detail.
    auto invalid = [](const SelfUpdateFailure& failure) {
        return std::unexpected(
            SelfUpdateFailure(SelfUpdateError{SelfUpdateError::Kind::codeSignatureInvalid, describe(failure)}));
    };
    // Without a stated requirement, codesign accepts a valid signature from any signer. The helper
    // in dependencies_.bundleURL, not the one in the copy under test, therefore has to approve the
    // bundle as well.
    if (auto signature = runStep(dependencies_.tools.codesign, {"--verify", "--deep", application.string()},
                                 signatureTimeout, true, stop);
        !signature)
        return invalid(signature.error());
    if (auto requirement = runStep(helperURL_, {kHopoverVerifyOption, application.string()}, requirementTimeout, true, stop);
        !requirement)
        return invalid(requirement.error());
    return {};
}

std::expected<void, SelfUpdateFailure> SelfUpdateInstaller::moveItem(const std::filesystem::path& source,
                                                                     const std::filesystem::path& destination,
                                                                     PrivilegedApplicationBundleMutation mutation) {
    // Never onto something already there (a rename would replace an empty folder silently).
    std::error_code error;
    // An occupied destination is treated like a failed rename: the request goes on to mutate,
    // whose answer becomes the result.
    if (itemExists(destination)) error = std::make_error_code(std::errc::file_exists);
    else error = dependencies_.files.move(source, destination);
    if (!error) return {};
    if (auto moved = dependencies_.mutate(PrivilegedApplicationBundleRequest(mutation, source, destination)); !moved)
        return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{moved.error()}));
    return {};
}

std::expected<void, SelfUpdateFailure> SelfUpdateInstaller::removeItem(const std::filesystem::path& item,
                                                                       const std::optional<std::filesystem::path>& related,
                                                                       PrivilegedApplicationBundleMutation mutation) {
    // An absent item counts as removed, so callers need not know whether it was ever created or
    // has already been moved away.
    if (!itemExists(item)) return {};
    // The hook returns an error_code, so the negation means no error. The second look makes sure
    // that the item is really gone before mutate is passed over.
    if (!dependencies_.files.remove(item) && !itemExists(item)) return {};
    if (auto removed = dependencies_.mutate(PrivilegedApplicationBundleRequest(mutation, item, related)); !removed)
        return std::unexpected(SelfUpdateFailure(SelfUpdateSystemError{removed.error()}));
    return {};
}

std::expected<void, SelfUpdateFailure> SelfUpdateInstaller::restorePreviousApplication(
    const std::filesystem::path& target, const std::filesystem::path& backup) {
    // This check must precede the removal below: without a backup, removing the target would leave
    // no application at all.
    if (!itemExists(backup)) return std::unexpected(recoveryRequired());
    // The target has to be cleared first, because moveItem does not rename onto an existing item.
    // If it cannot be removed, the backup stays untouched.
    if (auto removed = removeItem(target, backup, PrivilegedApplicationBundleMutation::removeFailedTarget); !removed)
        return removed;
    return moveItem(backup, target, PrivilegedApplicationBundleMutation::restoreBackup);
}

void SelfUpdateInstaller::detachDiskImage(const std::filesystem::path& mountPoint, const std::filesystem::path& image) {
    // Runs without regard to cancellation, so a cancelled installation is still unmounted. A
    // failure is only logged, because the outcome of the installation is settled by now.
    if (!runStep(dependencies_.tools.hdiutil, {"detach", mountPoint.string(), "-force"}, detachTimeout, false, {}))
        log(UpdateLogLevel::warning, "Self-update mount cleanup did not finish; installation result was preserved");
    std::error_code error;
    // The image file is deleted even when the detach failed, so install uses up the image it was
    // given once it has tried to mount it.
    std::filesystem::remove(image, error);
}

std::expected<void, std::string> SelfUpdateInstaller::updateReceipt(const Uuid& transactionID,
                                                                    SelfUpdateLaunchReceipt::Status status,
                                                                    const std::string& reason) {
    // The file is read afresh instead of rewriting the receipt built in commitSteps, so fields
    // that another process has changed since then are kept.
    auto receipt = store_.read(transactionID);
    if (!receipt) return std::unexpected(receipt.error().description());
    receipt->status = status;
    receipt->failureReason = reason;
    if (auto written = store_.write(*receipt); !written) return std::unexpected(written.error().description());
    return {};
}

std::expected<void, SelfUpdateFailure> SelfUpdateInstaller::rollbackAfterFailedRelaunch(
    const SelfUpdateInstalledApplication& installed) {
    log(UpdateLogLevel::warning, operationLine(installed.transactionID, " relaunch failed; restoring previous installation"));
    auto restored = restorePreviousApplication(installed.applicationURL, installed.backupURL);
    // Both halves must succeed. If the old application is back but the receipt cannot be marked,
    // the result is still the recovery error.
    if (restored &&
        updateReceipt(installed.transactionID, SelfUpdateLaunchReceipt::Status::rolledBack, kRestoredReason))
        return {};
    (void)updateReceipt(installed.transactionID, SelfUpdateLaunchReceipt::Status::recoveryFailed, kRecoveryFailedReason);
    return std::unexpected(recoveryRequired());
}

// ---- Hand-over ----

std::expected<std::unique_ptr<SelfUpdateRelauncherProcess>, SelfUpdateRelaunchError> SelfUpdateInstaller::spawnRelauncher(
    const SelfUpdateRelaunchRequest& request, const std::filesystem::path& bundleURL) {
    const std::filesystem::path helper = bundleURL / kHopoverBundlePath;
    std::error_code error;
    // Tested ahead of the spawn so that a missing or non-executable helper is reported as
    // unavailable and not as a failed launch.
    if (!std::filesystem::is_regular_file(helper, error) || ::access(helper.c_str(), X_OK) != 0)
        return std::unexpected(SelfUpdateRelaunchError{SelfUpdateRelaunchError::Kind::helperUnavailable, {}});

    std::vector<std::string> arguments{helper.string()};
    for (auto& argument : request.arguments()) arguments.push_back(std::move(argument));
    // argv points into the strings of arguments, so that vector must be complete before this loop
    // and unchanged until posix_spawn returns. The closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Standard output and error on /dev/null; nothing else of ours is handed down; the signal
    // mask and the dispositions this process changed (SIGPIPE) are reset.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Closes descriptors from 3 upwards in the child. Standard input is not redirected, so it is
    // inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal that is ignored stays ignored in a newly started program, whereas handlers fall
    // back to the default by themselves.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn disregards the mask and the default set stored in the
    // attributes.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and need not set errno, so the result is what
    // goes to strerror below.
    const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::unexpected(
            SelfUpdateRelaunchError{SelfUpdateRelaunchError::Kind::helperLaunchFailed, std::strerror(spawned)});
    return std::make_unique<SelfUpdateRelauncherProcess>(pid);
}

bool SelfUpdateInstaller::waitForRelauncherReadiness(const Uuid& transactionID, const Uuid& nonce,
                                                     SelfUpdateRelauncherProcess& child, double timeout) {
    Clock& clock = *dependencies_.clock;
    const double deadline = clock.now() + timeout;
    // Tested before each pass, so a timeout of zero gives false without reading the receipt.
    while (clock.now() < deadline) {
        const auto receipt = store_.read(transactionID);
        // A receipt that cannot be read counts as not ready yet. Status, transaction and nonce
        // must all match, and the child must still be alive, since one that reported readiness and
        // then ended cannot relaunch anything.
        if (receipt && receipt->status == SelfUpdateLaunchReceipt::Status::relauncherReady &&
            receipt->transactionID == transactionID && receipt->acknowledgementNonce == nonce)
            return child.isRunning();
        // A child that has ended will not become ready, so there is no point in waiting for the
        // deadline.
        if (!child.isRunning()) return false;
        clock.sleepFor(readinessPollSeconds);
    }
    return false;
}

bool SelfUpdateInstaller::stopRelauncher(SelfUpdateRelauncherProcess& child) {
    Clock& clock = *dependencies_.clock;
    auto waitForExit = [&] {
        // Each call sets a fresh deadline, so SIGTERM and SIGKILL get stopWaitSeconds apiece and
        // the whole stop can take about twice that.
        const double deadline = clock.now() + stopWaitSeconds;
        while (child.isRunning()) {
            if (clock.now() >= deadline) return false;
            clock.sleepFor(readinessPollSeconds);
        }
        return true;
    };
    if (!child.isRunning()) return true;
    child.terminate();
    if (waitForExit()) return true;
    child.kill();
    // False means the child could not be confirmed as gone even after SIGKILL, and relaunch then
    // must not restore.
    return waitForExit();
}

std::expected<void, std::string> SelfUpdateInstaller::relaunch(const SelfUpdateInstalledApplication& installed) {
    // The fields are filled by position, and several neighbours share a type: swapping the two
    // paths, or version and build, would still compile.
    const SelfUpdateRelaunchRequest request{static_cast<std::int32_t>(dependencies_.processIdentifier()),
                                            installed.applicationURL,
                                            installed.backupURL,
                                            installed.transactionID,
                                            installed.acknowledgementNonce,
                                            installed.version,
                                            installed.build};
    auto failed = [](const SelfUpdateRelaunchError& error) {
        log(UpdateLogLevel::error, "Failed to start signed relaunch helper: " + error.description());
        return error;
    };
    SelfUpdateRelaunchError relaunchError;
    auto child = spawnRelauncher(request, dependencies_.bundleURL);
    if (!child) {
        relaunchError = failed(child.error());
    } else {
        log(UpdateLogLevel::info,
            "Signed relaunch helper spawned (PID " + std::to_string((*child)->processIdentifier()) + ")");
        if (waitForRelauncherReadiness(installed.transactionID, installed.acknowledgementNonce, **child,
                                       readinessTimeout)) {
            log(UpdateLogLevel::info, "Signed relaunch helper confirmed nonce-bound readiness");
            return {};
        }
        // A helper that ended early and one that missed the deadline are reported alike, as a
        // failed launch.
        relaunchError = failed({SelfUpdateRelaunchError::Kind::helperLaunchFailed, {}});
        // While the relauncher may still act on the receipt, nothing is restored.
        if (!stopRelauncher(**child)) return std::unexpected(AppBundleRecoveryRequiredError{"Tandrel"}.description());
    }
    // Reached when no helper was started or the started one is known to have ended, so nothing
    // else is working on the bundles during the rollback.
    if (auto restored = rollbackAfterFailedRelaunch(installed); !restored)
        return std::unexpected(describe(restored.error()));
    // A completed rollback is still a failed relaunch, so the launch error is returned; the only
    // success is the confirmed readiness above.
    return std::unexpected(relaunchError.description());
}

}  // namespace tandrel
