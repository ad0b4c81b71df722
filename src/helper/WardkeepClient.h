#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "base/JsonError.h"
#include "base/SingleFlight.h"
#include "base/Uuid.h"
#include "helper/HelperReadinessCoordinator.h"
#include "shared/PrivilegedApplicationBundleRequest.h"
#include "helper/WardkeepClientError.h"
#include "shared/WardkeepProtocol.h"
#include "helper/WardkeepRegistration.h"
#include "helper/WardkeepRepairRequiredError.h"

namespace tandrel {

// The helper version this application requires.
inline constexpr std::string_view requiredHelperVersion = "15";

// The waiting caller was cancelled.
struct WardkeepCancellationError {
    std::string description() const { return "The operation was cancelled."; }
    bool operator==(const WardkeepCancellationError&) const = default;
};

// Errors of the protected-command preflight, and of runCommand (preflight first, then the call).
using WardkeepPreflightError = std::variant<WardkeepRepairRequiredError, WardkeepCancellationError>;
using WardkeepCommandError = std::variant<WardkeepClientError, WardkeepRepairRequiredError, WardkeepCancellationError>;
// Errors of performApplicationBundleMutation: the call's, or the request's encoding.
using WardkeepMutationError = std::variant<WardkeepClientError, JsonError>;

std::string describe(const WardkeepCommandError& error);

class WardkeepConnection;

// Why the helper did not answer, as the settings and the first run's setup page show it. The
// reason is a sentence for the user, the real cause first, with the command that helps.
struct WardkeepSetupState {
    enum class Kind {
        notInstalled,       // never installed here: Install
        notRunning,         // installed, but nothing runs it (disabled, no systemd, silent)
        needsRepair,        // installed, but broken: Repair
        cannotInstallHere,  // no systemd as PID 1, no pkexec, not the system-wide publisher's copy
        refusingAccount,    // it runs, but its socket is closed to this account (not in its group)
        refusingCopy,       // it runs, but ends this copy's connection unanswered (not the installed program)
    };
    Kind kind = Kind::notInstalled;
    std::string reason;
    // The commands an administrator types, one per line, which the reason quotes, for the user to
    // copy: notRunning where nothing starts the helper, the one that starts it; cannotInstallHere
    // where an administrator can still set it up from a terminal, those that do it; refusingAccount,
    // the one that adds this account to the helper's group.
    std::string command = {};
    bool operator==(const WardkeepSetupState&) const = default;
};

// What the user reads where this copy is not one that may set up the helper.
inline constexpr std::string_view kDevelopmentBuildAdvice =
    "A copy built from source is installed in /Applications with its helper by an administrator: run "
    "\"sudo ./scripts/install.sh\" in Tandrel's source folder.";

struct WardkeepClientConfiguration {
    std::filesystem::path socketPath;  // where the helper daemon listens
    // The helper must run as root or as this user (tests run it as themselves).
    uid_t expectedPeerUid = 0;
    WardkeepRegistrationEnvironment registration;
};

// The application's one way to the privileged helper. One client per process.
//
// The client is a service with one lock over its state; the lock is released around every
// exchange, pause and repair. Its calls block the calling thread until their outcome, so they
// are made from background threads, never from the main thread. Each exchange ends exactly once:
// with the reply, with an error of the connection, or with its time-out (measured on the clock);
// a later reply is dropped. Nothing is ever re-sent.
class WardkeepClient {
public:
    WardkeepClient(WardkeepClientConfiguration configuration, Clock& clock);
    ~WardkeepClient();
    WardkeepClient(const WardkeepClient&) = delete;
    WardkeepClient& operator=(const WardkeepClient&) = delete;

    // --- Connection and calls ---
    // The live connection, created on demand. Never fails: a connection that cannot be made
    // fails each of its exchanges through the connection-error outcome.
    std::shared_ptr<WardkeepConnection> connection();
    std::expected<void, WardkeepClientError> verifyConnection(double timeout);
    std::optional<std::string> queryHelperVersion(double timeout, std::stop_token stop = {});
    std::expected<std::string, WardkeepCommandError> runCommand(const std::optional<std::string>& commandID,
                                                                const std::string& toolPath,
                                                                const std::vector<std::string>& arguments,
                                                                double timeout, std::stop_token stop = {});
    bool cancelCommand(const std::string& commandID);
    std::expected<void, WardkeepClientError> installVerifiedPackage(const std::filesystem::path& packageURL,
                                                                    const std::string& expectedSHA256,
                                                                    std::int64_t expectedByteCount,
                                                                    const std::string& expectedTeamIdentifier,
                                                                    double xpcTimeout);
    std::expected<std::int64_t, WardkeepClientError> queryApplicationBundleProtocolVersion();
    std::expected<void, WardkeepMutationError> performApplicationBundleMutation(
        const PrivilegedApplicationBundleRequest& request, double xpcTimeout);

    // --- Protected-command preflight ---
    std::expected<void, WardkeepPreflightError> preflightProtectedCommand(std::stop_token stop = {});

    // --- Readiness ---
    HelperReadinessCoordinator& readiness() { return readiness_; }
    std::expected<void, WardkeepClientError> ensureHelperReachable();
    std::expected<void, WardkeepClientError> attemptJustInTimeRepair(const std::optional<std::string>& reportedVersion);

    // --- Registration and repair ---
    std::optional<WardkeepClientError> repairHelper(bool explicitRepair, const std::optional<std::string>& reportedVersion);
    // Callers waiting for the running repair besides the one that started it.
    std::size_t repairJoinerCount() const;
    // A program that is quitting (`stop`) ends the check at once, as not outdated.
    bool isHelperOutdated(std::stop_token stop = {});
    bool waitForHelperActivation(double timeout);
    bool isInstalledApplicationCopy() const;
    // Why a helper that did not answer does not: the registration's state on this system and
    // whether this copy may install it. Reads files and asks systemctl; sends nothing to the helper.
    WardkeepSetupState diagnoseSetup();
    // Why a protected command cannot be sent, as the update failure tells it: the setup state
    // (not installed, not running with its start command, cannot be set up here) or needs repair.
    WardkeepRepairRequiredError unavailableHelperError();
    // Whether the helper's registration is installed on this computer (it may still not run); true
    // without a registration service to ask.
    bool helperRegistered();
    // Whether the bundle is "Tandrel.app" in the system-wide or in the user's Applications folder.
    static bool isInstalledCopy(const std::filesystem::path& bundle, const std::filesystem::path& userApplications,
                                const std::filesystem::path& systemApplications = "/Applications");
    static std::expected<std::filesystem::path, WardkeepClientError> embeddedHelperURL(const std::filesystem::path& bundle);
    std::expected<void, WardkeepClientError> verifyEmbeddedHelperIdentity(const std::filesystem::path& url,
                                                                          std::string_view codeIdentifier) const;

    // --- State, for the application's checks and for tests ---
    bool versionChecked() const;
    bool applicationBundleProtocolChecked() const;
    bool justInTimeRepairAttempted() const;
    bool registrationRequiresApproval() const;
    bool hasConnection() const;
    Uuid connectionGeneration() const;

    // Invalidates the live connection (if any) and drops it; the next call connects anew.
    void invalidateConnection();

private:
    template <class T>
    struct ExchangeOutcomes;
    template <class T>
    // Waits for the reply at most `timeout` seconds, or until `stop` is requested (then as a
    // time-out).
    std::expected<T, WardkeepClientError> exchange(WardkeepRequest request, double timeout,
                                                   const ExchangeOutcomes<T>& outcomes, std::stop_token stop = {});
    std::expected<void, WardkeepClientError> requestVersionReply(double timeout);
    std::expected<std::string, WardkeepClientError> runCommandOnce(const std::optional<std::string>& commandID,
                                                                   const std::string& toolPath,
                                                                   const std::vector<std::string>& arguments,
                                                                   double timeout);
    std::expected<void, WardkeepClientError> verifyApplicationBundleProtocol();
    std::expected<void, WardkeepClientError> gatedReadiness();
    void connectionLost(const Uuid& generation);
    void pause(double seconds, std::stop_token stop = {});

    std::optional<WardkeepClientError> performInstallation(bool explicitRepair, const std::optional<std::string>& reported);
    std::expected<void, WardkeepClientError> attemptInstallation(bool explicitRepair, const std::optional<std::string>& reported);
    std::expected<void, WardkeepClientError> installFromInstalledCopy(bool explicitRepair, const std::optional<std::string>& reported);
    std::expected<void, WardkeepClientError> installViaSMAppService(bool explicitRepair, const std::optional<std::string>& reported);
    std::expected<void, WardkeepClientError> registerDaemon(bool replacing);
    WardkeepClientError giveUp(const WardkeepPlatformError& error);
    // Why an installed copy that is not the system-wide one (the user's own) cannot set up the
    // helper; none for the system-wide copy.
    std::optional<std::string> notTheSystemWideCopy() const;
    // A helper that runs but refuses this caller, as its socket tells: closed to this account, or
    // ending this copy's connection without an answer. Nothing when no helper listens or it answers.
    std::optional<WardkeepSetupState> runningHelperRefusal() const;

    WardkeepClientConfiguration configuration_;
    Clock& clock_;
    HelperReadinessCoordinator readiness_;

    mutable std::mutex mutex_;
    std::shared_ptr<WardkeepConnection> connection_;
    std::vector<std::shared_ptr<WardkeepConnection>> retired_;  // dropped by a loss handler
    Uuid connectionGeneration_;
    bool closing_ = false;
    SingleFlightTask<std::optional<WardkeepClientError>> pendingInstallation_;
    bool installAttempted_ = false;
    std::optional<WardkeepClientError> installError_;
    bool versionChecked_ = false;
    bool applicationBundleProtocolChecked_ = false;
    bool justInTimeRepairAttempted_ = false;
    bool registrationRequiresApproval_ = false;
};

}  // namespace tandrel
