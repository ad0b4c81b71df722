#pragma once

#include "platform/CodeSigningAnchors.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// Daemon registration of the privileged helper. Here launchd and ServiceManagement are stood in
// for by a registration record (one file in a folder given by the composition root) and a
// launcher that starts the daemon when a client finds nothing listening on its socket.

enum class WardkeepDaemonStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

std::string_view wardkeepDaemonStatusName(WardkeepDaemonStatus status);

// An error of the registration service, shaped like a platform error (domain and code).
struct WardkeepPlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string message;

    std::string description() const { return message; }
};

// What the user reads where the helper's units are installed but an administrator disabled its
// socket (the registration waits for their approval).
inline constexpr std::string_view kHelperDisabledAdvice =
    "Tandrel's helper is installed but disabled. An administrator can enable it with \"sudo systemctl enable --now "
    "com.tandrel.pro.Wardkeep.socket\", then retry.";

inline constexpr std::string_view kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kDaemonServiceErrorDomain = "SMAppServiceErrorDomain";

// The daemon service object for the helper's property list.
class WardkeepDaemonService {
public:
    virtual ~WardkeepDaemonService() = default;
    virtual WardkeepDaemonStatus status() = 0;
    virtual std::expected<void, WardkeepPlatformError> registerDaemon() = 0;
    // Blocks until the unregistration has completed.
    virtual std::expected<void, WardkeepPlatformError> unregisterDaemon() = 0;
    // Called by the client when nothing listens on the helper's socket: starts the daemon when
    // it is registered and enabled. Returns whether a start was attempted.
    virtual bool startOnDemand() { return false; }
    // Why no registration can be made on this system (the service manager or the approval
    // program is missing), in a sentence for the user; none when it can.
    virtual std::optional<std::string> unavailableReason() { return std::nullopt; }
    // What a user is told where the helper does not answer, in that order: the service manager
    // missing (no systemd as PID 1), the helper's registration on disk, the approval program
    // missing. Each in a sentence for the user with the exact command that helps; none when the
    // service has no such fact.
    virtual std::optional<std::string> serviceManagerMissing(bool /*registered*/) { return std::nullopt; }
    // Whether the registration's files are present, whatever systemd makes of them.
    virtual bool registrationInstalled() { return status() != WardkeepDaemonStatus::notRegistered; }
    virtual std::optional<std::string> approvalProgramMissing() { return std::nullopt; }
    // The one command an administrator runs to start the installed helper where no service
    // manager starts it; empty where the service has none.
    virtual std::string startCommand() const { return {}; }
    // The one command an administrator runs in a terminal to install the helper where the program
    // cannot; empty where the service has none.
    virtual std::string installCommand() const { return {}; }
};

// The record-backed service: the record "<folder>/com.tandrel.pro.Wardkeep.plist.registration"
// holds {"state": "enabled"} or {"state": "requiresApproval"}; no record means notRegistered.
// Registering writes "requiresApproval" while `approvalRequired` is set (the user has not allowed
// the background item yet), else "enabled". The launcher starts the daemon and returns once it
// listens (or has failed).
class RecordedDaemonService final : public WardkeepDaemonService {
public:
    RecordedDaemonService(std::filesystem::path folder, std::function<void()> launcher);

    WardkeepDaemonStatus status() override;
    std::expected<void, WardkeepPlatformError> registerDaemon() override;
    std::expected<void, WardkeepPlatformError> unregisterDaemon() override;
    bool startOnDemand() override;

    // The user's decision in the stand-in of System Settings > Login Items.
    void setApprovalRequired(bool required);
    // Turns an existing requiresApproval record into enabled (the user allowed the item).
    void approve();

    std::filesystem::path recordPath() const;

private:
    std::expected<void, WardkeepPlatformError> writeState(std::string_view state);

    std::filesystem::path folder_;
    std::function<void()> launcher_;
    std::mutex mutex_;
    bool approvalRequired_ = false;
};

// The anchors the program judges its own copy and the helper's with: the shipped ones, and those
// the helper's root-owned configuration names (a build's own anchor an administrator asked the
// helper to trust).
CodeSigningAnchors wardkeepClientAnchors();

// What a registration needs of the platform, injected by the composition root (fakes in tests).
struct WardkeepRegistrationEnvironment {
    std::filesystem::path mainBundle;     // the running application bundle
    std::filesystem::path homeDirectory;  // the user's home (its "Applications" folder is checked)
    // The system-wide application folder, which only root can change: the helper, which runs as
    // root, is installed only from the copy "Tandrel.app" there, never from one a user can change.
    std::filesystem::path systemApplications = "/Applications";
    std::shared_ptr<WardkeepDaemonService> daemon;
    // Creates an authorisation reference and acquires the named right, possibly prompting the
    // administrator; 0 on success, else the status. The credential never reaches us.
    std::function<std::int32_t(std::string_view right)> acquireRight;
    // The code-identity check: the code at a path against a requirement text. The error is
    // returned when the identity cannot be read; the value is the validity status (0 when the
    // requirement is satisfied). A requirement that does not compile gives
    // kRequirementUncompilable. Production: StaticCode::checkPathAgainstRequirement under the
    // shipped anchors (see pinnedIdentityCheck). An executable that is not Mach-O carries no
    // signature of its own: one in <bundle>/Contents/Library/LaunchServices is signed by the bundle
    // that seals it, and its file name is its identifier.
    std::function<std::expected<std::int32_t, std::int32_t>(const std::filesystem::path&, std::string_view)>
        checkCodeIdentity;
    static constexpr std::int32_t kRequirementUncompilable = -67052;
    // The real check over our code-signing layer, for the composition root.
    static std::function<std::expected<std::int32_t, std::int32_t>(const std::filesystem::path&, std::string_view)>
    pinnedIdentityCheck(CodeSigningAnchors anchors);
    // Builds the durable trust decision for the helper (release identifier = required version)
    // and returns the content digest it accepted (lower-case hex SHA-256), or a description.
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view)>
        makeTrustDecision;
    // Persists that decision durably; a description on failure.
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view, std::string_view)>
        persistTrustDecision;
    // The quarantine tool, run as "<tool> -dr com.apple.quarantine <helper path>".
    std::string xattrToolPath = "/usr/bin/xattr";
    std::string publisherTeamIdentifier;
    // The client is running inside a test host; automatic repairs and the installed-copy answer
    // are switched off there.
    bool isTestHost = false;
};

}  // namespace tandrel
