/*
 * Registers, replaces and repairs the privileged helper, and implements a daemon service that
 * keeps its registration in a JSON file. A repair passes through a chain of steps, each of which
 * returns at the first failure. The app's location and identity come first, then the daemon's
 * status, the helper file, authorization, the helper's identity, its accepted content and the
 * quarantine attribute. The registration is touched after all of these have passed. The client's
 * mutex guards its flags and the remembered error, and is released before slow calls.
 */
#include "process/WardkeepRegistration.h"

#include "platform/StaticCode.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <system_error>
#include <utility>

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Subprocess.h"
#include "model/VersionComparator.h"
#include "process/WardkeepClient.h"
#include "base/Log.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "Wardkeep";
constexpr std::string_view kPlistName = "com.tandrel.pro.Wardkeep.plist";
constexpr std::string_view kEmbeddedHelperPath = "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep";
constexpr std::string_view kHelperCodeIdentifier = "com.tandrel.pro.Wardkeep";
constexpr std::string_view kApplicationCodeIdentifier = "com.tandrel.pro";
constexpr std::string_view kBlessRight = "com.apple.ServiceManagement.blesshelper";
constexpr std::string_view kSystemInstalledLocation = "/Applications/Tandrel.app";
// Waits before each successive retry, 7.75 seconds in total. The retry limit below must not exceed
// the number of entries, because the retry count is the index.
constexpr double kHelperRegistrationBackoff[] = {0.25, 0.5, 1.0, 2.0, 4.0};
constexpr int kRegistrationRetryLimit = 5;

void log(std::string_view message, UpdateLogLevel level) { writeLog(message, level, kCategory); }

// Symbolic links resolved, then "." and ".." removed; a path that does not exist keeps its
// missing tail as written.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    if (error) return path.lexically_normal();
    return result;
}

std::optional<std::string> contentDigest(const fs::path& path) {
    auto digest = sha256File(path);
    if (!digest) return std::nullopt;
    std::string hex;
    // Room for two hexadecimal digits and the terminating null. Padding keeps every byte at two
    // digits, so 10 becomes "0a".
    char buffer[3];
    for (std::uint8_t byte : *digest) {
        std::snprintf(buffer, sizeof buffer, "%02x", byte);
        hex += buffer;
    }
    return hex;
}

bool isNumericVersion(std::string_view text) {
    // The expression is built at the first call and reused. "12" passes, while "1.2" and an empty
    // text do not.
    static const Regex numeric = Regex::fromLiteral("^[0-9]+$");
    return numeric.find(text);
}

}  // namespace

std::string_view wardkeepDaemonStatusName(WardkeepDaemonStatus status) {
    switch (status) {
        case WardkeepDaemonStatus::notRegistered: return "notRegistered";
        case WardkeepDaemonStatus::enabled: return "enabled";
        case WardkeepDaemonStatus::requiresApproval: return "requiresApproval";
        case WardkeepDaemonStatus::notFound: return "notFound";
    }
    // Reached by a value outside the enumerators. The switch has no default, so a compiler can
    // warn when a new enumerator is not handled.
    return "unknown";
}

// --- The registration record -------------------------------------------------------------------

RecordedDaemonService::RecordedDaemonService(fs::path folder, std::function<void()> launcher)
    : folder_(std::move(folder)), launcher_(std::move(launcher)) {}

fs::path RecordedDaemonService::recordPath() const {
    return folder_ / (std::string(kPlistName) + ".registration");
}

WardkeepDaemonStatus RecordedDaemonService::status() {
    std::lock_guard lock(mutex_);
    GuardedReadOptions options;
    auto bytes = guardedRead(recordPath(), options);
    // A record that is missing, unreadable, malformed or in an unknown state counts as not
    // registered, so the caller never sees a read error.
    if (!bytes) return WardkeepDaemonStatus::notRegistered;
    auto json = parseJson(*bytes, 4096);
    // The order matters: the value must be an object that holds "state" before the subscript is
    // used, as the subscript would insert a missing key.
    if (!json || !json->is_object() || !json->contains("state") || !(*json)["state"].is_string()) {
        return WardkeepDaemonStatus::notRegistered;
    }
    const std::string state = (*json)["state"].get<std::string>();
    if (state == "enabled") return WardkeepDaemonStatus::enabled;
    if (state == "requiresApproval") return WardkeepDaemonStatus::requiresApproval;
    return WardkeepDaemonStatus::notRegistered;
}

// The caller must hold mutex_, since this method does not lock it. Both failures below carry code
// 1, which the retry test in WardkeepClient::registerDaemon looks for.
std::expected<void, WardkeepPlatformError> RecordedDaemonService::writeState(std::string_view state) {
    std::error_code error;
    fs::create_directories(folder_, error);
    auto text = encodeJson(nlohmann::json{{"label", std::string(kHelperCodeIdentifier)}, {"state", std::string(state)}});
    if (!text) return std::unexpected(WardkeepPlatformError{std::string(kDaemonServiceErrorDomain), 1, text.error().description()});
    if (auto written = atomicWrite(recordPath(), *text); !written) {
        return std::unexpected(WardkeepPlatformError{std::string(kPosixErrorDomain), 1, written.error().description()});
    }
    return {};
}

std::expected<void, WardkeepPlatformError> RecordedDaemonService::registerDaemon() {
    std::lock_guard lock(mutex_);
    // The approval switch decides the recorded state, so registering can succeed and still leave
    // the daemon waiting for approval.
    return writeState(approvalRequired_ ? "requiresApproval" : "enabled");
}

std::expected<void, WardkeepPlatformError> RecordedDaemonService::unregisterDaemon() {
    std::lock_guard lock(mutex_);
    std::error_code error;
    // Removing a file that does not exist is not an error, so unregistering twice succeeds.
    fs::remove(recordPath(), error);
    if (error) return std::unexpected(WardkeepPlatformError{std::string(kPosixErrorDomain), error.value(), error.message()});
    return {};
}

bool RecordedDaemonService::startOnDemand() {
    // status takes mutex_ itself and releases it, so the launcher runs without the lock and may
    // call back into this object.
    if (status() != WardkeepDaemonStatus::enabled || !launcher_) return false;
    launcher_();
    return true;
}

void RecordedDaemonService::setApprovalRequired(bool required) {
    std::lock_guard lock(mutex_);
    // This affects the next registration; a record already written keeps its state.
    approvalRequired_ = required;
}

void RecordedDaemonService::approve() {
    // status locks mutex_ itself, so it has to be called before the lock below is taken. In any
    // other state there is nothing to approve and the record is left alone.
    if (status() != WardkeepDaemonStatus::requiresApproval) return;
    std::lock_guard lock(mutex_);
    approvalRequired_ = false;
    (void)writeState("enabled");
}

// --- Repair ----------------------------------------------------------------------------------

std::optional<WardkeepClientError> WardkeepClient::repairHelper(bool explicitRepair,
                                                                const std::optional<std::string>& reportedVersion) {
    // Callers arriving while a repair runs share its outcome.
    return pendingInstallation_.run([&] { return performInstallation(explicitRepair, reportedVersion); });
}

std::size_t WardkeepClient::repairJoinerCount() const { return pendingInstallation_.joinerCount(); }

std::optional<WardkeepClientError> WardkeepClient::performInstallation(bool explicitRepair,
                                                                       const std::optional<std::string>& reported) {
    {
        std::lock_guard lock(mutex_);
        // An explicit repair forgets the remembered failure and permits one more just-in-time
        // repair. An automatic one keeps both, so the next test returns an earlier failure without
        // trying again.
        if (explicitRepair) {
            installAttempted_ = false;
            installError_.reset();
            justInTimeRepairAttempted_ = false;
        }
        if (installAttempted_ && installError_) return installError_;
    }
    if (auto attempted = attemptInstallation(explicitRepair, reported); !attempted) return attempted.error();
    {
        std::lock_guard lock(mutex_);
        // The registration may now lead to a different helper, so version and protocol must be
        // checked afresh over a new connection.
        versionChecked_ = false;
        applicationBundleProtocolChecked_ = false;
    }
    invalidateConnection();
    return std::nullopt;
}

std::expected<void, WardkeepClientError> WardkeepClient::attemptInstallation(bool explicitRepair,
                                                                             const std::optional<std::string>& reported) {
    {
        std::lock_guard lock(mutex_);
        // The attempt is marked before it starts and the old error cleared. If it fails, the error
        // stored below is what later automatic calls receive; after a success none is stored and a
        // later call installs again.
        installAttempted_ = true;
        installError_.reset();
    }
    auto installed = installFromInstalledCopy(explicitRepair, reported);
    if (!installed) {
        std::lock_guard lock(mutex_);
        installError_ = installed.error();
    }
    return installed;
}

std::expected<void, WardkeepClientError> WardkeepClient::installFromInstalledCopy(bool explicitRepair,
                                                                                  const std::optional<std::string>& reported) {
    const auto& environment = configuration_.registration;
    // The location is tested before anything else, so a copy run from another folder is turned
    // away before the daemon's status is even read.
    if (!isInstalledCopy(environment.mainBundle, environment.homeDirectory / "Applications")) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "Open the installed, signed copy of Tandrel in Applications to set up the helper. Preview builds cannot change "
            "its registration."));
    }
    // This checks the application bundle under its own identifier. The helper inside it is checked
    // separately, under a different identifier, after authorization.
    if (auto verified = verifyEmbeddedHelperIdentity(environment.mainBundle, kApplicationCodeIdentifier); !verified) {
        return verified;
    }
    return installViaSMAppService(explicitRepair, reported);
}

std::expected<void, WardkeepClientError> WardkeepClient::installViaSMAppService(bool explicitRepair,
                                                                                const std::optional<std::string>& reported) {
    const auto& environment = configuration_.registration;
    if (!environment.daemon) {
        return std::unexpected(WardkeepClientError::blessingFailed("The helper registration service is unavailable."));
    }
    const WardkeepDaemonStatus status = environment.daemon->status();
    log("SMAppService daemon status: " + std::string(wardkeepDaemonStatusName(status)), UpdateLogLevel::info);
    {
        std::lock_guard lock(mutex_);
        // The flag follows the status in both directions: it is cleared here once approval is no
        // longer required.
        registrationRequiresApproval_ = status == WardkeepDaemonStatus::requiresApproval;
    }
    bool replacing = false;
    // Waiting for approval ends even an explicit repair, because it is the user who has to act in
    // System Settings.
    if (status == WardkeepDaemonStatus::requiresApproval) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "Allow Tandrel in System Settings > General > Login Items & Extensions, then retry. Its existing helper "
            "registration was preserved."));
    }
    if (status == WardkeepDaemonStatus::enabled) {
        replacing = true;
        // An automatic repair may replace an enabled registration just for a helper that reported
        // a lower version. A missing version, one not made of digits, or one that is equal or
        // higher leaves the registration as it is.
        const bool verifiedUpgrade = reported && isNumericVersion(*reported) && isNumericVersion(requiredHelperVersion) &&
                                     VersionComparator::compare(*reported, requiredHelperVersion) == -1;
        if (!explicitRepair && !verifiedUpgrade) {
            return std::unexpected(WardkeepClientError::blessingFailed(
                "The registered helper is unavailable or outdated. Use Repair in Settings > Advanced. Automatic checks "
                "leave its registration unchanged."));
        }
    }

    auto helper = embeddedHelperURL(environment.mainBundle);
    if (!helper) return std::unexpected(helper.error());
    log("Resolved embedded helper at " + helper->string(), UpdateLogLevel::debug);

    const std::int32_t rightStatus = environment.acquireRight ? environment.acquireRight(kBlessRight) : -60008;
    if (rightStatus != 0) {
        log("AuthorizationCopyRights failed: " + std::to_string(rightStatus), UpdateLogLevel::error);
        return std::unexpected(WardkeepClientError::authorizationFailed(rightStatus));
    }

    if (auto verified = verifyEmbeddedHelperIdentity(*helper, kHelperCodeIdentifier); !verified) return verified;

    // The trust decision is durable before the quarantine attribute is lifted, and the helper's
    // content must be the accepted one before and after it is stored.
    if (!environment.makeTrustDecision || !environment.persistTrustDecision) {
        return std::unexpected(WardkeepClientError::blessingFailed("The helper's trust decision could not be recorded."));
    }
    auto accepted = environment.makeTrustDecision(*helper, requiredHelperVersion);
    if (!accepted) return std::unexpected(WardkeepClientError::blessingFailed(accepted.error()));
    const std::string changed = "The helper changed after it was accepted.";
    // A file that cannot be read has no digest, which compares unequal to the accepted one and so
    // counts as changed. The same comparison after storing catches a change made in the meantime.
    if (contentDigest(*helper) != *accepted) return std::unexpected(WardkeepClientError::blessingFailed(changed));
    if (auto persisted = environment.persistTrustDecision(*helper, requiredHelperVersion, *accepted); !persisted) {
        return std::unexpected(WardkeepClientError::blessingFailed(persisted.error()));
    }
    if (contentDigest(*helper) != *accepted) return std::unexpected(WardkeepClientError::blessingFailed(changed));

    SubprocessRequest quarantine;
    quarantine.executable = environment.xattrToolPath;
    // The path is an argument of its own and passes through no shell, so spaces in it need no
    // quoting.
    quarantine.arguments = {"-dr", "com.apple.quarantine", helper->string()};
    auto ran = runSubprocess(quarantine);
    // Two failures are told apart: the tool could not be run at all, or it ran and ended with a
    // nonzero code. Either one stops the sequence before the registration is touched.
    if (!ran) return std::unexpected(WardkeepClientError::blessingFailed(ran.error().description()));
    if (ran->exitCode != 0) {
        return std::unexpected(WardkeepClientError::blessingFailed("The helper's quarantine attribute could not be removed."));
    }
    log("Removed helper quarantine after durable trust acceptance", UpdateLogLevel::debug);

    return registerDaemon(replacing);
}

std::expected<void, WardkeepClientError> WardkeepClient::registerDaemon(bool replacing) {
    auto& daemon = *configuration_.registration.daemon;
    if (replacing) {
        log("Replacing helper after explicit repair or verified version upgrade, authorization, and identity verification",
            UpdateLogLevel::info);
        // The connection belongs to the helper about to be removed, so it is dropped first. If
        // removal fails, no new registration is attempted.
        invalidateConnection();
        if (auto removed = daemon.unregisterDaemon(); !removed) return std::unexpected(giveUp(removed.error()));
        log("Helper unregistration completed; registering replacement", UpdateLogLevel::info);
    }
    int retries = 0;
    auto registered = daemon.registerDaemon();
    while (!registered) {
        // The reference points into registered and ends with the next assignment to it, so each
        // use has to come before the loop registers again.
        const WardkeepPlatformError& error = registered.error();
        // A retry needs all of these: an old registration was just removed, retries are left, the
        // daemon is still not registered, and the error has code 1 in one of the two domains. A
        // first-time registration therefore fails at once.
        const bool retryable = replacing && retries < kRegistrationRetryLimit &&
                               daemon.status() == WardkeepDaemonStatus::notRegistered &&
                               (error.domain == kPosixErrorDomain || error.domain == kDaemonServiceErrorDomain) &&
                               error.code == 1;
        if (!retryable) return std::unexpected(giveUp(error));
        ++retries;
        log("Waiting for macOS helper registration to settle (retry " + std::to_string(retries) + ")", UpdateLogLevel::info);
        // The counter is already raised, so the first retry waits 0.25 seconds and the fifth 4.
        // With the initial call that makes at most six registrations.
        clock_.sleepFor(kHelperRegistrationBackoff[retries - 1]);
        // If the status changed during the wait, registering again could disturb the new state, so
        // the sequence ends with the error that led to the wait.
        if (daemon.status() != WardkeepDaemonStatus::notRegistered) return std::unexpected(giveUp(error));
        registered = daemon.registerDaemon();
    }
    // A successful call does not mean that the daemon may run, so the status is read again and a
    // pending approval is reported as a failure.
    const WardkeepDaemonStatus after = daemon.status();
    log("SMAppService.register() succeeded \u2014 new status: " + std::string(wardkeepDaemonStatusName(after)),
        UpdateLogLevel::info);
    if (after == WardkeepDaemonStatus::requiresApproval) {
        {
            std::lock_guard lock(mutex_);
            registrationRequiresApproval_ = true;
        }
        return std::unexpected(WardkeepClientError::blessingFailed(
            "Allow Tandrel in System Settings > General > Login Items & Extensions, then retry. The helper is registered "
            "but not yet approved."));
    }
    // The next request then opens a new connection instead of using one made before the
    // registration.
    invalidateConnection();
    return {};
}

WardkeepClientError WardkeepClient::giveUp(const WardkeepPlatformError& error) {
    // The status is read afresh because the failed call may have changed it. If approval is what
    // is missing, the user gets instructions rather than the platform's error text.
    const WardkeepDaemonStatus status = configuration_.registration.daemon->status();
    log("Helper registration sequence failed: " + error.description() + " (domain: " + error.domain +
            ", code: " + std::to_string(error.code) + ", status: " + std::string(wardkeepDaemonStatusName(status)) + ")",
        UpdateLogLevel::error);
    if (status == WardkeepDaemonStatus::requiresApproval) {
        std::lock_guard lock(mutex_);
        registrationRequiresApproval_ = true;
        return WardkeepClientError::blessingFailed(
            "Tandrel's background items are blocked by macOS. Open System Settings \u2192 General \u2192 Login Items, "
            "find Tandrel, and allow it. Then try again.");
    }
    return WardkeepClientError::blessingFailed(error.description());
}

// --- Embedded helper and identity -------------------------------------------------------------

std::expected<fs::path, WardkeepClientError> WardkeepClient::embeddedHelperURL(const fs::path& bundle) {
    // The bundle is resolved first, so a link leading to the app is harmless to the comparison
    // below, while a link inside the bundle makes the resolved path differ and is refused.
    const fs::path path = resolved(bundle) / std::string(kEmbeddedHelperPath);
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::unexpected(WardkeepClientError::blessingFailed("The embedded helper is missing at " + path.string() +
                                                                   ". The existing registration was not changed."));
    }
    // This looks at the entry itself without following a final link, so a link to a regular file
    // is not taken for one.
    const fs::file_status own = fs::symlink_status(path, error);
    const bool acceptable = !error && fs::is_regular_file(own) && !fs::is_symlink(own) && resolved(path) == path &&
                            ::access(path.c_str(), X_OK) == 0;
    if (!acceptable) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper at " + path.string() + " is not a regular executable in this app. The existing registration "
            "was not changed."));
    }
    return path;
}

std::function<std::expected<std::int32_t, std::int32_t>(const fs::path&, std::string_view)>
WardkeepRegistrationEnvironment::pinnedIdentityCheck(CodeSigningAnchors anchors) {
    // The function owns its copy of the anchors, so it stays usable after the caller's object is
    // gone.
    return [anchors = std::move(anchors)](const fs::path& path, std::string_view requirement) {
        return StaticCode::checkPathAgainstRequirement(path, requirement, anchors);
    };
}

std::expected<void, WardkeepClientError> WardkeepClient::verifyEmbeddedHelperIdentity(const fs::path& url,
                                                                                      std::string_view codeIdentifier) const {
    const auto& environment = configuration_.registration;
    // The three conditions must hold together: a certificate chain ending at Apple, the given code
    // identifier, and the publisher's team in the leaf certificate's organizational unit.
    const std::string requirement = "anchor apple generic and identifier \"" + std::string(codeIdentifier) +
                                    "\" and certificate leaf[subject.OU] = \"" + environment.publisherTeamIdentifier + "\"";
    if (!environment.checkCodeIdentity) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper's code identity could not be read. Quarantine was not changed."));
    }
    auto status = environment.checkCodeIdentity(resolved(url), requirement);
    // An error means that no verdict was reached. A value is a verdict, in which 0 is a match and
    // the uncompilable case is sorted out before the general mismatch.
    if (!status) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper's code identity could not be read. Quarantine was not changed."));
    }
    if (*status == WardkeepRegistrationEnvironment::kRequirementUncompilable) {
        return std::unexpected(
            WardkeepClientError::blessingFailed("Tandrel could not construct the pinned helper identity requirement."));
    }
    if (*status != 0) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper does not match Tandrel's pinned publisher identity (status " + std::to_string(*status) +
            "). Quarantine was not changed."));
    }
    return {};
}

bool WardkeepClient::isInstalledCopy(const fs::path& bundle, const fs::path& userApplications) {
    // Links are resolved before comparing, so an app opened through a link to its installed place
    // still counts. The user's folder is resolved as well, since the home path may itself contain
    // links.
    const fs::path p = resolved(bundle);
    if (p.string() == kSystemInstalledLocation) return true;
    return p == resolved(userApplications / "Tandrel.app");
}

bool WardkeepClient::isInstalledApplicationCopy() const {
    const auto& environment = configuration_.registration;
    // A test host never counts as installed, wherever its bundle lies.
    if (environment.isTestHost) return false;
    return isInstalledCopy(environment.mainBundle, environment.homeDirectory / "Applications");
}

// --- Outdated check and activation wait -------------------------------------------------------

bool WardkeepClient::isHelperOutdated() {
    // Any difference counts as outdated, a newer version included.
    if (auto version = queryHelperVersion(5)) return *version != requiredHelperVersion;
    invalidateConnection();
    pause(1.5);
    auto version = queryHelperVersion(8);
    // Silence on both tries gives false: a helper that cannot be reached is not reported as
    // outdated.
    if (!version) return false;
    return *version != requiredHelperVersion;
}

bool WardkeepClient::waitForHelperActivation(double timeout) {
    // The deadline is tested after each try, so there is at least one request even with a time-out
    // of 0. If every failed round took 6 seconds, a time-out of 20 would end after the fourth
    // round, at 24.
    const double deadline = clock_.now() + timeout;
    for (;;) {
        // Any reply is enough here; whether the version is the required one is checked later by
        // ensureHelperReachable.
        if (requestVersionReply(5)) return true;
        invalidateConnection();
        pause(1);
        if (!(clock_.now() < deadline)) return false;
    }
}

}  // namespace tandrel
