#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <optional>
#include <string_view>

#include "base/Uuid.h"
#include "platform/CodeSigningAnchors.h"
#include "shared/PrivilegedApplicationBundleRequest.h"
#include "shared/SelfUpdateRelaunchRequest.h"

namespace tandrel {

// How a run of the relauncher ends; the process exits with the raw value.
enum class RelauncherExit : std::int32_t {
    success = 0,
    invalidArguments = 64,
    invalidParent = 65,
    parentDidNotExit = 66,
    invalidApplication = 67,
    acknowledgementFailed = 69,
    recoveryFailed = 70,
};

// The self-update relauncher. Three entries (program path, "--verify-application", an absolute
// bundle path) ask whether that bundle's static signature satisfies the program's designated
// requirement; eight entries hand a self-update over from the quitting application to its new
// version. It prints nothing and logs nothing: the exit status and its edits of the launch
// receipt are its only results.
class Hopover {
public:
    // The requirement every release of the application satisfies.
    static constexpr const char* kDesignatedRequirement =
        R"(anchor apple generic and identifier "com.tandrel.pro" and certificate leaf[subject.OU] = "K9TQMV3XRB")";

    // The process entry: the argument vector, program path included.
    static RelauncherExit main(const std::vector<std::string>& arguments);

    // The anchors the relauncher judges signatures with: the roots shipped in the resources of
    // the bundle it lives in (Contents/Resources beside Contents/Library/LaunchServices), or of
    // the build folder it runs from.
    static CodeSigningAnchors anchors();

    // The verification mode on its own: 0 when the bundle at the absolute path satisfies the
    // designated requirement under the anchors (resources included), 67 otherwise.
    static RelauncherExit verifyApplication(const std::string& path, const CodeSigningAnchors& anchors);

    // The launch receipt the application wrote for the transaction: "SelfUpdate/<uuid>.json" in
    // the user's data folder (the lower-case UUID); none when that folder cannot be resolved.
    // The relauncher never creates the folder or the file.
    static std::optional<std::filesystem::path> receiptURL(const Uuid& transactionID);

    // The bundle's Info.plist names "com.tandrel.pro" at exactly this version and build.
    static bool applicationMatches(const std::filesystem::path& bundle, const std::string& version,
                                   const std::string& build);

    // Moves a "pending" receipt that describes exactly this hand-over (schema 1, transaction,
    // nonce, standardised target and backup paths, version and build) to "relauncherReady",
    // keeping every other key as read. False, with the file untouched, at the first mismatch.
    static bool markRelauncherReady(const std::filesystem::path& receipt, const SelfUpdateRelaunchRequest& request);

    // Sets the status; sets "failureReason" to the reason or removes it; with `healthCompleted`
    // sets "healthCompletedAt" to now (ISO 8601, UTC, whole seconds). Failures are silent.
    static void updateReceipt(const std::filesystem::path& receipt, std::string_view status,
                              const std::optional<std::string>& reason, bool healthCompleted);

    // One poll for the relaunched application's acknowledgement: the process identifier when the
    // receipt is "acknowledged" for this transaction, nonce, version and build by a live process
    // (identifier 2 or above); none otherwise, whatever the reason.
    static std::optional<std::int32_t> acknowledgedProcess(const std::filesystem::path& receipt,
                                                           const SelfUpdateRelaunchRequest& request);

    // Where a failed new version is moved aside during a rollback: ".<name>.tandrel-failed-<uuid>.app"
    // beside the target (lower-case UUID).
    static std::filesystem::path failedCopyURL(const std::filesystem::path& target, const Uuid& transactionID);

    // The rollback's own file moves, as the user: removes a failed copy left by an earlier
    // attempt, moves whatever is at the target to the failed copy, then the backup to the target.
    // False at the first failure (the rest is skipped; the helper's two mutations take over from
    // there). The failed copy is left for the caller to remove once the backup is back.
    static bool restoreLocally(const std::filesystem::path& target, const std::filesystem::path& backup,
                               const Uuid& transactionID);

    // Whether a process of that identifier exists (signal 0 succeeds or is refused for permission)
    // and has not ended: a zombie, which still answers signal 0 until it is reaped, has gone.
    static bool processExists(std::int32_t pid);

    // The relaunch sequence after the arguments passed their checks: parent checks (65), target,
    // backup and receipt checks and readiness (67), the parent's exit (66), the launch, the
    // acknowledgement and the health window (0), or the rollback (69, 70).
    static RelauncherExit relaunch(const SelfUpdateRelaunchRequest& request, const CodeSigningAnchors& anchors);

    // Whether this process's parent is `parent` and runs the genuine application: the bundle its
    // executable belongs to satisfies the designated requirement under the anchors, and the
    // running process still matches that code (not traced, no injected libraries, same files).
    static bool parentIsGenuine(std::int32_t parent, const CodeSigningAnchors& anchors);

    // Waits, checking every 100 ms, until this process has been re-parented, at most `timeout`
    // seconds; true when it has. The parent's identifier itself is never probed.
    static bool waitForParentExit(std::int32_t parent, double timeout);

    // Starts the application through the launcher tool: "<launcher> -n -a <application>", followed
    // by "--args" and the arguments when there are any. True when the launcher exited 0 within
    // 15 s; a launcher still running then is ended.
    static bool launch(const std::filesystem::path& launcher, const std::filesystem::path& application,
                       const std::vector<std::string>& arguments);

    // Polls for the acknowledgement every 250 ms, the first time at once, for 60 s.
    static std::optional<std::int32_t> waitForAcknowledgement(const std::filesystem::path& receipt,
                                                              const SelfUpdateRelaunchRequest& request);

    // Whether the acknowledged process stays alive through the 30 s health window (probed every
    // 250 ms; a process that ended counts as gone even before it is reaped).
    static bool survivesHealthWindow(std::int32_t pid);

    // Asks every running application "com.tandrel.pro" whose bundle is the target to quit and
    // gives each 5 s (checked every 100 ms) before forcing it; copies at other paths are left alone.
    static void terminateRunningTarget(const std::filesystem::path& target);

    // Puts the backup back at the target: the local moves, else the helper's two mutations. A
    // completed restore removes the failed copy, records "rolledBack" with the reason, starts the
    // restored application without options and answers 69; otherwise the receipt says
    // "recoveryFailed" and the answer is 70, nothing further moved.
    static RelauncherExit rollback(const std::filesystem::path& launcher, const std::filesystem::path& target,
                                   const std::filesystem::path& backup, const Uuid& transactionID,
                                   const std::string& reason);

    // The helper's part of a rollback: "removeFailedTarget" (source the target, related the
    // backup), then "restoreBackup" (source the backup, related the target), over one connection
    // to the helper's socket. True only when both replied 0, each within 10 s.
    static bool restoreThroughHelper(const std::filesystem::path& target, const std::filesystem::path& backup);

    // Sends one bundle mutation on a connected helper socket and waits at most 10 s for its reply;
    // true only for status 0.
    static bool performPrivilegedMutation(int connection, PrivilegedApplicationBundleMutation mutation,
                                          const std::filesystem::path& source, const std::filesystem::path& related);

    // The helper's socket: $TANDREL_WARDKEEP_SOCKET when it names an absolute path, else the
    // installed helper's. Whatever the path, only a socket served by root is used.
    static std::filesystem::path helperSocketPath();

    // The launcher tool: the `open` of the application the relauncher ships in (its tool folder
    // beside Contents/MacOS), else the one of the build folder it runs from. Resolved once, at the
    // start: a rollback moves the bundle the relauncher lives in.
    static std::filesystem::path launcherTool();
};

}  // namespace tandrel
