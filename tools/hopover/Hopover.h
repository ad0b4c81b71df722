#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <optional>
#include <string_view>

#include "base/Uuid.h"
#include "platform/CodeSigningAnchors.h"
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

    // Whether a process of that identifier exists (signal 0 succeeds or is refused for permission).
    static bool processExists(std::int32_t pid);
};

}  // namespace tandrel
