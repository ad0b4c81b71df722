/*
 * Talks to a privileged helper over a socket and, when the helper cannot be reached or reports a
 * version other than the required one, tries to register it again. Commands, package installs and
 * bundle mutations first pass a readiness check, then go through exchange, which reduces reply,
 * connection error and time-out to one result. A repair checks this copy, its signature and the
 * embedded helper before it changes the registration, and afterwards drops the connection so that
 * the next call opens a new one. The connection, the check flags and the last repair error are
 * shared under mutex_, which is not held during an exchange.
 */
#include "helper/WardkeepClient.h"

#include "helper/SystemdDaemonService.h"

#include "platform/ArtifactContentDigest.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Crypto.h"
#include "base/Log.h"
#include "base/Regex.h"
#include "base/Subprocess.h"
#include "model/VersionComparator.h"
#include "helper/WardkeepConnection.h"
#include "helper/WardkeepRegistration.h"
#include "platform/CodeSigningStatus.h"
#include "shared/WardkeepAdministrators.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCategory = "Wardkeep";
constexpr double kMaximumTimeout = 1.0e9;
constexpr std::string_view kEmbeddedHelperPath = "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep";
constexpr std::string_view kHelperCodeIdentifier = "com.tandrel.pro.Wardkeep";
constexpr std::string_view kApplicationCodeIdentifier = "com.tandrel.pro";
constexpr std::string_view kBlessRight = "com.apple.ServiceManagement.blesshelper";
constexpr std::string_view kBundleName = "Tandrel.app";
// installFromInstalledCopy compares an error's message with this text to tell a signature mismatch
// from other failures, so verifyEmbeddedHelperIdentity has to return it unaltered.
constexpr std::string_view kNotPublisherSigned = "The embedded helper is not signed by Tandrel's publisher. Nothing was changed.";
// Seconds slept before each repeated registration in registerDaemon, indexed by retries - 1. The
// five entries serve retries 1 to 5 and add up to 7.75 seconds; raising kRegistrationRetryLimit
// without adding entries would read past the end.
constexpr double kHelperRegistrationBackoff[] = {0.25, 0.5, 1.0, 2.0, 4.0};
constexpr int kRegistrationRetryLimit = 5;

void log(std::string_view message, UpdateLogLevel level) { writeLog(message, level, kCategory); }

// Symbolic links resolved, then "." and ".." removed; a path that does not exist keeps its
// missing tail as written.
fs::path resolved(const fs::path& path) {
    // The overload with an error code reports trouble such as a loop of links without throwing a
    // filesystem_error. The fallback then tidies the path by its text alone, so links in it stay
    // and a comparison with a resolved path may fail.
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    if (error) return path.lexically_normal();
    return result;
}

// The digest a trust decision binds (the artifact content digest), so the helper is compared
// with the decision in the same terms.
std::optional<std::string> contentDigest(const fs::path& path) {
    // The reason for a failed digest is dropped. installViaSMAppService compares the result with
    // the accepted digest, and an empty optional equals no string, so a helper that cannot be read
    // counts as changed.
    auto digest = artifactContentSHA256(path);
    if (!digest) return std::nullopt;
    return *digest;
}

// Lets through digits only: "12" passes, while "1.2", "12b" and an empty string do not.
// installViaSMAppService replaces a helper without an explicit request only when both versions
// have this form.
bool isNumericVersion(std::string_view text) {
    static const Regex numeric = Regex::fromLiteral("^[0-9]+$");
    return numeric.find(text);
}

// Time-outs are finite and positive in every caller; anything else is clamped so that the
// deadline stays finite (NaN and non-positive values time out at once).
double clampTimeout(double timeout) {
    // Written as a negation because comparisons with NaN are false: a test for timeout <= 0 would
    // let NaN through into the deadline.
    if (!(timeout > 0)) return 0;
    return timeout > kMaximumTimeout ? kMaximumTimeout : timeout;
}

WardkeepRequest requestFor(WardkeepMethod method) {
    WardkeepRequest request;
    request.method = method;
    return request;
}

void debug(std::string_view message) { writeLog(message, UpdateLogLevel::debug, kCategory); }

// Fractions are cut off, not rounded: 2.9 gives "2" and 0.5 gives "0". The clamp has to come
// first, since converting NaN or a value too large for the integer type is undefined.
std::string wholeSeconds(double timeout) {
    return std::to_string(static_cast<long long>(std::trunc(clampTimeout(timeout))));
}

}  // namespace

// The generic lambda is instantiated for every alternative of the variant, so each one must offer
// description(); adding an error type without it fails to compile.
std::string describe(const WardkeepCommandError& error) {
    return std::visit([](const auto& e) { return e.description(); }, error);
}


// ---------------------------------------------------------------------------------------------
// One exchange: the guard is resumed exactly once, by the first of reply, connection error and
// time-out; later outcomes are dropped.

namespace {

// Hands one outcome from whichever thread produces it to the thread waiting in exchange. It is
// held through a shared_ptr because the reply and error handlers given to the connection may
// outlive that call.
template <class T>
class ContinuationGuard {
public:
    using Outcome = std::expected<T, WardkeepClientError>;

    void resume(Outcome outcome) {
        // The flag, the result and the wake-up change under one lock, so two racing outcomes
        // cannot both be stored. request_stop runs registered stop callbacks on this thread while
        // the lock is held, so a callback on wakeToken() must not call back into the guard.
        std::lock_guard lock(lock_);
        if (didResume_) return;
        didResume_ = true;
        result_.emplace(std::move(outcome));
        wake_.request_stop();
    }
    std::stop_token wakeToken() const { return wake_.get_token(); }
    // Needs an earlier resume(), because result_ is dereferenced without a test, and may be called
    // once, because the value is moved out. exchange meets both: it resumes the guard itself
    // before it takes.
    Outcome take() {
        std::lock_guard lock(lock_);
        return std::move(*result_);
    }

private:
    std::mutex lock_;
    // Stays true after take() has moved the value out, so a reply that arrives late is still
    // dropped instead of filling result_ again.
    bool didResume_ = false;
    std::optional<Outcome> result_;
    std::stop_source wake_;
};

}  // namespace

// What an exchange yields in each of its four endings. The two functions translate something
// received, a reply or an error text; the two plain values are fixed before sending. Each request
// supplies its own set, so the wording and kind of error belong to the caller while exchange stays
// generic.
template <class T>
struct WardkeepClient::ExchangeOutcomes {
    std::function<std::expected<T, WardkeepClientError>(const WardkeepReply&)> fromReply;
    std::expected<T, WardkeepClientError> timedOut;
    std::function<std::expected<T, WardkeepClientError>(const std::string&)> proxyError;
    std::expected<T, WardkeepClientError> noProxy;
};

// Sends one request and blocks until a reply, a connection error, the deadline or a stop request
// settles the guard. A stop request gives the same result as a time-out, so a caller that must
// tell them apart has to look at its stop token afterwards.
template <class T>
std::expected<T, WardkeepClientError> WardkeepClient::exchange(WardkeepRequest request, double timeout,
                                                               const ExchangeOutcomes<T>& outcomes, std::stop_token stop) {
    // This reference keeps the connection alive until abandon() below, even if another thread
    // invalidates it or its loss retires it in the meantime.
    std::shared_ptr<WardkeepConnection> live = connection();
    auto guard = std::make_shared<ContinuationGuard<T>>();
    const double deadline = clock_.now() + clampTimeout(timeout);
    // Encoded only to learn whether it can be; the bytes are not used and send() gets the request
    // itself. Finding out here returns noProxy at once instead of leaving the caller to wait out
    // the deadline.
    if (auto encoded = encodeWardkeepRequest(request); !encoded) {
        // Nothing can be sent for this request.
        guard->resume(outcomes.noProxy);
        return guard->take();
    }
    // Both handlers own copies of what they call and a share of the guard, because they may still
    // run on another thread after this function has returned and outcomes is gone.
    const std::uint64_t id = live->send(
        std::move(request), [guard, fromReply = outcomes.fromReply](const WardkeepReply& reply) { guard->resume(fromReply(reply)); },
        [guard, proxyError = outcomes.proxyError](const std::string& description) { guard->resume(proxyError(description)); });
    {
        // May refer to outcomes, unlike the handlers above: the destructor of stop_callback
        // unregisters it and waits for a run on another thread, so it cannot outlast this block.
        // If stop was already requested, the constructor runs it at once and the sleep below finds
        // its token triggered.
        const std::stop_callback stopped(stop, [guard, &outcomes] { guard->resume(outcomes.timedOut); });
        clock_.sleepUntil(deadline, guard->wakeToken());
    }
    // Reached after a wake-up as well as at the deadline. If an outcome is already stored this
    // call does nothing; otherwise it stores the time-out, so take() always finds a value.
    guard->resume(outcomes.timedOut);
    live->abandon(id);  // a late reply finds no one waiting
    return guard->take();
}

// ---------------------------------------------------------------------------------------------

WardkeepClient::WardkeepClient(WardkeepClientConfiguration configuration, Clock& clock)
    : configuration_(std::move(configuration)), clock_(clock), connectionGeneration_(Uuid::random()) {}

WardkeepClient::~WardkeepClient() {
    std::shared_ptr<WardkeepConnection> live;
    std::vector<std::shared_ptr<WardkeepConnection>> retired;
    {
        std::lock_guard lock(mutex_);
        // Tells connectionLost, which may run on a reader thread while the connections are being
        // torn down, to leave without touching connection_ or retired_.
        closing_ = true;
        live = std::move(connection_);
        retired.swap(retired_);
    }
    // Joined here, outside the lock, so that a loss handler waiting for the lock can finish.
    live.reset();
    retired.clear();
}

// Returns the current connection, or makes one when there is none. Every exchange starts here, so
// after invalidateConnection() or a loss the next request reconnects without further steps.
std::shared_ptr<WardkeepConnection> WardkeepClient::connection() {
    std::vector<std::shared_ptr<WardkeepConnection>> retired;
    std::shared_ptr<WardkeepConnection> live;
    {
        std::lock_guard lock(mutex_);
        // Takes over the connections that connectionLost set aside. The local vector is declared
        // outside the locked block, so they are destroyed on the caller's thread after the lock is
        // released; a reader thread that still wants the lock can then finish.
        retired.swap(retired_);
        if (connection_) return connection_;
        // Each connection's loss handler carries the generation it was made with. If A is replaced
        // by B and A's loss is reported late, A no longer equals connectionGeneration_ and B is
        // left alone.
        const Uuid generation = Uuid::random();
        connectionGeneration_ = generation;
        // A new connection may lead to a different helper process than the last one, so the
        // version and protocol must be asked for again before they count as checked.
        versionChecked_ = false;
        applicationBundleProtocolChecked_ = false;
        connection_ = std::make_shared<WardkeepConnection>(configuration_.socketPath, configuration_.expectedPeerUid,
                                                           configuration_.registration.daemon.get(),
                                                           [this, generation] { connectionLost(generation); });
        live = connection_;
    }
    return live;
}

// Called by a connection when it ends. It acts only if that connection is still the current one: a
// report during destruction, from an older generation, or after invalidateConnection() has emptied
// connection_ is ignored.
void WardkeepClient::connectionLost(const Uuid& generation) {
    std::lock_guard lock(mutex_);
    if (closing_ || connectionGeneration_ != generation || !connection_) return;
    // Not destroyed here: this runs on the connection's own reader thread.
    retired_.push_back(std::move(connection_));
    versionChecked_ = false;
    applicationBundleProtocolChecked_ = false;
}

// Empties connection_ under the lock but calls invalidate() after releasing it, so a loss handler
// triggered by that call can take the lock; it then finds no connection and returns. The check
// flags are not cleared here, because connection() clears them when it makes the next one.
void WardkeepClient::invalidateConnection() {
    std::shared_ptr<WardkeepConnection> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(connection_);
    }
    if (dropped) dropped->invalidate();
}

void WardkeepClient::pause(double seconds, std::stop_token stop) {
    // A pause cut short by `stop` is followed by the caller's own check of it.
    clock_.sleepFor(seconds, std::move(stop));
}

// The value is a snapshot taken under the lock and may be out of date by the time the caller uses
// it. The same holds for the accessors that follow.
bool WardkeepClient::versionChecked() const {
    std::lock_guard lock(mutex_);
    return versionChecked_;
}
bool WardkeepClient::applicationBundleProtocolChecked() const {
    std::lock_guard lock(mutex_);
    return applicationBundleProtocolChecked_;
}
bool WardkeepClient::justInTimeRepairAttempted() const {
    std::lock_guard lock(mutex_);
    return justInTimeRepairAttempted_;
}
bool WardkeepClient::registrationRequiresApproval() const {
    std::lock_guard lock(mutex_);
    return registrationRequiresApproval_;
}
bool WardkeepClient::hasConnection() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}
Uuid WardkeepClient::connectionGeneration() const {
    std::lock_guard lock(mutex_);
    return connectionGeneration_;
}

// --- Calls -----------------------------------------------------------------------------------

std::expected<void, WardkeepClientError> WardkeepClient::requestVersionReply(double timeout) {
    using E = WardkeepClientError;
    // Any reply counts as success here, and its version is ignored: the question is only whether
    // the helper answers. queryHelperVersion sends the same request to read the value.
    ExchangeOutcomes<std::monostate> outcomes{
        [](const WardkeepReply&) -> std::expected<std::monostate, E> { return std::monostate{}; },
        std::unexpected(E::connectionFailed("Helper not responding (timed out after " + wholeSeconds(timeout) + "s)")),
        [](const std::string& description) -> std::expected<std::monostate, E> {
            return std::unexpected(E::connectionFailed(description));
        },
        std::unexpected(E::connectionFailed("Could not create remote proxy")),
    };
    auto outcome = exchange(requestFor(WardkeepMethod::getVersion), timeout, outcomes);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

std::expected<void, WardkeepClientError> WardkeepClient::verifyConnection(double timeout) {
    return requestVersionReply(timeout);
}

std::optional<std::string> WardkeepClient::queryHelperVersion(double timeout, std::stop_token stop) {
    using E = WardkeepClientError;
    // The error texts serve only to fill in the outcomes, since every failure becomes an empty
    // optional below. A stop request also ends that way, which is why isHelperOutdated tests its
    // token after an empty result.
    ExchangeOutcomes<std::string> outcomes{
        [](const WardkeepReply& reply) -> std::expected<std::string, E> { return reply.version; },
        std::unexpected(E::connectionFailed("timed out")),
        [](const std::string& description) -> std::expected<std::string, E> {
            return std::unexpected(E::connectionFailed(description));
        },
        std::unexpected(E::connectionFailed("Could not create proxy")),
    };
    auto outcome = exchange(requestFor(WardkeepMethod::getVersion), timeout, outcomes, std::move(stop));
    if (!outcome) return std::nullopt;
    return std::move(*outcome);
}

std::expected<std::string, WardkeepCommandError> WardkeepClient::runCommand(const std::optional<std::string>& commandID,
                                                                            const std::string& toolPath,
                                                                            const std::vector<std::string>& arguments,
                                                                            double timeout, std::stop_token stop) {
    // The stop token governs the preflight only: runCommandOnce takes none, so a stop requested
    // after dispatch does not end the wait. cancelCommand is the separate request for a command
    // sent with an ID.
    if (auto preflight = preflightProtectedCommand(std::move(stop)); !preflight) {
        // The preflight's error variant and the command's are different types, so the held
        // alternative is unpacked and wrapped again. Each preflight error must therefore convert
        // to WardkeepCommandError.
        return std::unexpected(std::visit([](const auto& e) -> WardkeepCommandError { return e; }, preflight.error()));
    }
    writeLog("Helper preflight passed; dispatching protected command", UpdateLogLevel::info, kCategory);
    auto output = runCommandOnce(commandID, toolPath, arguments, timeout);
    if (!output) return std::unexpected(WardkeepCommandError(output.error()));
    return std::move(*output);
}

std::expected<std::string, WardkeepClientError> WardkeepClient::runCommandOnce(const std::optional<std::string>& commandID,
                                                                               const std::string& toolPath,
                                                                               const std::vector<std::string>& arguments,
                                                                               double timeout) {
    using E = WardkeepClientError;
    // Assumes that readiness was established by the caller and sends the command a single time,
    // without a retry: after a time-out or a lost connection it is not known whether the command
    // took effect, and repeating it might run it twice.
    WardkeepRequest request;
    request.method = commandID ? WardkeepMethod::runCommandWithCommandID : WardkeepMethod::runCommand;
    if (commandID) request.commandID = *commandID;
    request.toolPath = toolPath;
    request.arguments = arguments;
    ExchangeOutcomes<std::string> outcomes{
        [](const WardkeepReply& reply) -> std::expected<std::string, E> {
            // Status 0 returns standard output and drops standard error; any other status returns
            // the status with standard error and drops the output. A failure in transport becomes
            // remoteError instead, so callers can tell a command that failed from one whose result
            // never came.
            if (reply.status == 0) return reply.standardOutput;
            return std::unexpected(E::commandFailed(reply.status, reply.standardError));
        },
        std::unexpected(E::connectionFailed("Command timed out after " + wholeSeconds(timeout) + " seconds")),
        [](const std::string& description) -> std::expected<std::string, E> {
            return std::unexpected(E::remoteError(description));
        },
        std::unexpected(E::connectionFailed("Could not create remote proxy")),
    };
    return exchange(std::move(request), timeout, outcomes);
}

bool WardkeepClient::cancelCommand(const std::string& commandID) {
    using E = WardkeepClientError;
    WardkeepRequest request;
    request.method = WardkeepMethod::cancelCommand;
    request.commandID = commandID;
    // Every failure maps to false, so false means either that the helper answered so or that no
    // answer came within 5 seconds. There is no readiness check first, which keeps a cancellation
    // from starting a repair.
    ExchangeOutcomes<bool> outcomes{
        [](const WardkeepReply& reply) -> std::expected<bool, E> { return reply.result; },
        false,
        [](const std::string&) -> std::expected<bool, E> { return false; },
        false,
    };
    auto outcome = exchange(std::move(request), 5.0, outcomes);
    return outcome && *outcome;
}

// Uses the same readiness_ gate as preflightProtectedCommand, so package installs, bundle
// mutations and commands share one path to ensureHelperReachable.
std::expected<void, WardkeepClientError> WardkeepClient::gatedReadiness() {
    return readiness_.run([this] { return ensureHelperReachable(); });
}

std::expected<void, WardkeepClientError> WardkeepClient::installVerifiedPackage(const std::filesystem::path& packageURL,
                                                                                const std::string& expectedSHA256,
                                                                                std::int64_t expectedByteCount,
                                                                                const std::string& expectedTeamIdentifier,
                                                                                double xpcTimeout) {
    using E = WardkeepClientError;
    // Nothing is sent unless the helper is reachable and has the required version. The bundle
    // protocol is not asked for, because this request does not carry an encoded bundle request.
    if (auto ready = gatedReadiness(); !ready) return ready;
    WardkeepRequest request;
    request.method = WardkeepMethod::installVerifiedPackage;
    request.packagePath = packageURL.string();
    request.expectedSHA256 = expectedSHA256;
    // The digest, byte count and team identifier travel with the path as the caller gave them;
    // nothing here opens the package or compares it with them.
    request.expectedByteCount = expectedByteCount;
    request.expectedTeamIdentifier = expectedTeamIdentifier;
    ExchangeOutcomes<std::monostate> outcomes{
        [](const WardkeepReply& reply) -> std::expected<std::monostate, E> {
            // Unlike runCommandOnce, a failure is explained by reply.message and not by standard
            // error.
            if (reply.status == 0) return std::monostate{};
            return std::unexpected(E::commandFailed(reply.status, reply.message));
        },
        std::unexpected(E::connectionFailed("Verified package installation timed out after " + wholeSeconds(xpcTimeout) +
                                            " seconds")),
        [](const std::string& description) -> std::expected<std::monostate, E> {
            return std::unexpected(E::remoteError(description));
        },
        std::unexpected(E::connectionFailed("Could not create remote proxy")),
    };
    auto outcome = exchange(std::move(request), xpcTimeout, outcomes);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
}

std::expected<std::int64_t, WardkeepClientError> WardkeepClient::queryApplicationBundleProtocolVersion() {
    using E = WardkeepClientError;
    ExchangeOutcomes<std::int64_t> outcomes{
        [](const WardkeepReply& reply) -> std::expected<std::int64_t, E> { return reply.protocolVersion; },
        std::unexpected(E::connectionFailed("Helper protocol query timed out")),
        [](const std::string& description) -> std::expected<std::int64_t, E> {
            return std::unexpected(E::remoteError(description));
        },
        std::unexpected(E::connectionFailed("Could not create remote proxy")),
    };
    return exchange(requestFor(WardkeepMethod::getApplicationBundleProtocolVersion), 5.0, outcomes);
}

// Makes sure, once per connection, that both sides speak the same bundle protocol. On a mismatch
// it tries one repair and asks again; a second mismatch is reported with both numbers. A query
// that fails is returned as it is and starts no repair.
std::expected<void, WardkeepClientError> WardkeepClient::verifyApplicationBundleProtocol() {
    {
        // The lock covers only the look at the flag, since the query below goes through
        // connection(), which takes the same mutex. Two threads may therefore both ask, which
        // costs a request and changes nothing else.
        std::lock_guard lock(mutex_);
        if (applicationBundleProtocolChecked_) return {};
    }
    constexpr std::int64_t expected = PrivilegedApplicationBundleRequest::currentProtocolVersion;
    auto version = queryApplicationBundleProtocolVersion();
    if (!version) return std::unexpected(version.error());
    if (*version != expected) {
        // No version is passed on, so this cannot count as a verified upgrade: where the
        // registration is enabled, the repair is turned down with advice to use Settings, and that
        // error is returned here.
        if (auto repaired = attemptJustInTimeRepair(std::nullopt); !repaired) return repaired;
        version = queryApplicationBundleProtocolVersion();
        if (!version) return std::unexpected(version.error());
        if (*version != expected) {
            return std::unexpected(WardkeepClientError::incompatibleProtocol(expected, *version));
        }
    }
    std::lock_guard lock(mutex_);
    applicationBundleProtocolChecked_ = true;
    return {};
}

std::expected<void, WardkeepMutationError> WardkeepClient::performApplicationBundleMutation(
    const PrivilegedApplicationBundleRequest& bundleRequest, double xpcTimeout) {
    using E = WardkeepClientError;
    // Readiness comes first because it may replace the helper or the connection, and either clears
    // the protocol flag. Checked the other way round, the protocol answer could belong to a helper
    // that is no longer there.
    if (auto ready = gatedReadiness(); !ready) return std::unexpected(WardkeepMutationError(ready.error()));
    if (auto checked = verifyApplicationBundleProtocol(); !checked) {
        return std::unexpected(WardkeepMutationError(checked.error()));
    }
    // Encoded before a request is built, so a bundle request that cannot be written as JSON is
    // reported with its own error and nothing is sent for it.
    auto encoded = bundleRequest.encodedJSON();
    if (!encoded) return std::unexpected(WardkeepMutationError(encoded.error()));
    WardkeepRequest request;
    request.method = WardkeepMethod::performApplicationBundleMutation;
    request.requestData = std::move(*encoded);
    ExchangeOutcomes<std::monostate> outcomes{
        [](const WardkeepReply& reply) -> std::expected<std::monostate, E> {
            if (reply.status == 0) return std::monostate{};
            return std::unexpected(E::commandFailed(reply.status, reply.message));
        },
        std::unexpected(E::connectionFailed("Application transaction timed out after " + wholeSeconds(xpcTimeout) +
                                            " seconds")),
        [](const std::string& description) -> std::expected<std::monostate, E> {
            return std::unexpected(E::remoteError(description));
        },
        std::unexpected(E::connectionFailed("Could not create remote proxy")),
    };
    auto outcome = exchange(std::move(request), xpcTimeout, outcomes);
    if (!outcome) return std::unexpected(WardkeepMutationError(outcome.error()));
    return {};
}

// --- Readiness ---

std::expected<void, WardkeepClientError> WardkeepClient::ensureHelperReachable() {
    // Tries the helper twice, then repairs. If neither attempt is answered, 10 + 1 + 10 = 21
    // seconds pass before the repair starts; a refused connection gets there sooner.
    debug("ensureHelperReachable: starting first verifyConnection(10s)");
    if (auto first = verifyConnection(10); first) {
        debug("ensureHelperReachable: first attempt succeeded");
    } else {
        debug("ensureHelperReachable: first attempt failed: " + first.error().description());
        // Without this the second attempt would reuse the connection that has just failed, because
        // connection() returns an existing one.
        invalidateConnection();
        // No repair changes who the helper serves.
        if (first.error().message == kWardkeepAdministratorsOnly) return std::unexpected(first.error());
        pause(1);
        debug("ensureHelperReachable: starting second verifyConnection(10s)");
        if (auto second = verifyConnection(10); second) {
            debug("ensureHelperReachable: second attempt succeeded");
        } else {
            debug("ensureHelperReachable: second attempt failed: " + second.error().description());
            invalidateConnection();
            if (auto repaired = attemptJustInTimeRepair(std::nullopt); !repaired) return repaired;
        }
    }

    {
        // Read only after a successful answer: if that answer needed a new connection,
        // connection() has already cleared the flag and the version is asked for again.
        std::lock_guard lock(mutex_);
        if (versionChecked_) return {};
    }
    debug("ensureHelperReachable: querying helper version\u2026");
    auto version = queryHelperVersion(5);
    if (!version) return std::unexpected(WardkeepClientError::connectionFailed("The helper version could not be verified."));
    // The versions must be equal, so a newer helper is a mismatch too. Passing the reported
    // version lets the repair replace an enabled registration, but only for an upgrade: with "13"
    // required, a report of "12" qualifies and "14" does not.
    if (*version != requiredHelperVersion) {
        debug("ensureHelperReachable: version mismatch \u2014 running " + *version + ", expected " +
              std::string(requiredHelperVersion));
        if (auto repaired = attemptJustInTimeRepair(*version); !repaired) return repaired;
        version = queryHelperVersion(8);
        // The helper is asked again rather than assumed to be the new one, since an older process
        // may still be answering. There is no second repair from here.
        if (!version || *version != requiredHelperVersion) {
            return std::unexpected(
                WardkeepClientError::connectionFailed("The repaired privileged helper did not report the required version."));
        }
    }
    {
        std::lock_guard lock(mutex_);
        versionChecked_ = true;
    }
    debug("ensureHelperReachable: version check passed");
    return {};
}

std::expected<void, WardkeepClientError> WardkeepClient::attemptJustInTimeRepair(
    const std::optional<std::string>& reportedVersion) {
    // Placed before the flag is set, so a test run does not use up the single automatic attempt.
    if (configuration_.registration.isTestHost) {
        return std::unexpected(WardkeepClientError::connectionFailed("Automatic helper repair is disabled in the XCTest host."));
    }
    {
        // Check and set happen under one lock, so of several threads only one starts the automatic
        // repair. The flag stays set after success and failure alike; an explicit repair clears it
        // in performInstallation.
        std::lock_guard lock(mutex_);
        if (justInTimeRepairAttempted_) {
            return std::unexpected(WardkeepClientError::connectionFailed(
                "The secure helper still needs repair. Recovery data was preserved; repair the helper in Settings before "
                "retrying."));
        }
        justInTimeRepairAttempted_ = true;
    }
    // repairHelper returns the error itself, so an empty optional means success, the reverse of
    // the expected results around it.
    if (auto failure = repairHelper(false, reportedVersion)) return std::unexpected(std::move(*failure));
    if (!waitForHelperActivation(20)) {
        return std::unexpected(WardkeepClientError::connectionFailed(
            "The secure helper repair completed, but the system did not activate it. Recovery data was preserved."));
    }
    // Makes the callers question the repaired helper instead of relying on a check made of the
    // previous one.
    std::lock_guard lock(mutex_);
    versionChecked_ = false;
    applicationBundleProtocolChecked_ = false;
    return {};
}

// --- Repair ----------------------------------------------------------------------------------

std::optional<WardkeepClientError> WardkeepClient::repairHelper(bool explicitRepair,
                                                                const std::optional<std::string>& reportedVersion) {
    // Callers arriving while a repair runs share its outcome.
    return pendingInstallation_.run([&] { return performInstallation(explicitRepair, reportedVersion); });
}

std::size_t WardkeepClient::repairJoinerCount() const { return pendingInstallation_.joinerCount(); }

// Runs one installation and returns its error, or nothing on success. An explicit repair forgets
// earlier attempts first; an automatic one does not.
std::optional<WardkeepClientError> WardkeepClient::performInstallation(bool explicitRepair,
                                                                       const std::optional<std::string>& reported) {
    {
        std::lock_guard lock(mutex_);
        if (explicitRepair) {
            installAttempted_ = false;
            installError_.reset();
            justInTimeRepairAttempted_ = false;
        }
        // An earlier failure is handed back without another try, so automatic checks do not ask
        // for authorization again and again. After a success installError_ is empty, and a later
        // call goes through the whole installation once more.
        if (installAttempted_ && installError_) return installError_;
    }
    if (auto attempted = attemptInstallation(explicitRepair, reported); !attempted) return attempted.error();
    {
        std::lock_guard lock(mutex_);
        versionChecked_ = false;
        applicationBundleProtocolChecked_ = false;
    }
    invalidateConnection();
    return std::nullopt;
}

std::expected<void, WardkeepClientError> WardkeepClient::attemptInstallation(bool explicitRepair,
                                                                             const std::optional<std::string>& reported) {
    {
        // The old error goes before the work starts and a new one is stored only on failure, so
        // installError_ always describes the latest attempt. The lock is released in between
        // because the installation takes it too.
        std::lock_guard lock(mutex_);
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

// Asks whether this copy may install at all before anything changes. The checks run from the
// system, over the location, to the signature of the app, so the user reads the most basic
// obstacle first; only then does installViaSMAppService ask for authorization.
std::expected<void, WardkeepClientError> WardkeepClient::installFromInstalledCopy(bool explicitRepair,
                                                                                  const std::optional<std::string>& reported) {
    const auto& environment = configuration_.registration;
    // What this system lacks comes first: no copy could install the helper here.
    if (environment.daemon) {
        if (auto reason = environment.daemon->unavailableReason())
            return std::unexpected(WardkeepClientError::blessingFailed(*reason));
    }
    // Accepts the user's own Applications folder as well as the system-wide one. The next check
    // then turns the user's copy away with a message that fits it, instead of the one for preview
    // builds.
    if (!isInstalledCopy(environment.mainBundle, environment.homeDirectory / "Applications",
                         environment.systemApplications)) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "Open the installed, signed copy of Tandrel in /Applications to set up the helper. Preview builds cannot "
            "change its registration. " + std::string(kDevelopmentBuildAdvice)));
    }
    // The user's own copy is told before anything asks an administrator.
    if (auto reason = notTheSystemWideCopy()) return std::unexpected(WardkeepClientError::blessingFailed(*reason));
    // This checks the app bundle under the application's identifier. The helper inside it is
    // checked separately in installViaSMAppService, under its own identifier.
    if (auto verified = verifyEmbeddedHelperIdentity(environment.mainBundle, kApplicationCodeIdentifier); !verified) {
        if (verified.error().message != kNotPublisherSigned) return verified;
        return std::unexpected(WardkeepClientError::blessingFailed(
            "This copy of Tandrel is a development build, not signed by its publisher, so it cannot set up the helper. " +
            std::string(kDevelopmentBuildAdvice)));
    }
    return installViaSMAppService(explicitRepair, reported);
}

bool WardkeepClient::helperRegistered() {
    // Without a registration service nothing says the helper was never installed.
    const auto& daemon = configuration_.registration.daemon;
    return !daemon || daemon->registrationInstalled();
}

std::optional<WardkeepSetupState> WardkeepClient::runningHelperRefusal() const {
    using Kind = WardkeepSetupState::Kind;
    // Opens its own socket instead of using exchange, because it has to tell an end without any
    // byte from other failures. An empty result means that no refusal was established, not that
    // the helper works.
    const std::string path = configuration_.socketPath.string();
    auto connected = connectWardkeepSocket(path);
    if (!connected) {
        // No socket, or one nobody listens on: nothing runs. A socket this account may not open
        // belongs to a helper that serves another group.
        if (connected.error() != EACCES && connected.error() != EPERM) return std::nullopt;
        // The socket's group owner names who may connect. Each lookup has a fallback, a general
        // phrase for the group and the numeric ID for the user, because stat, getgrgid and
        // getpwuid can all come back without an entry.
        struct stat info {};
        std::string group = "its administrators";
        if (::stat(path.c_str(), &info) == 0) {
            if (const ::group* named = ::getgrgid(info.st_gid)) group = named->gr_name;
        }
        std::string user = std::to_string(::geteuid());
        if (const passwd* account = ::getpwuid(::geteuid())) user = account->pw_name;
        const std::string command = "sudo usermod -aG " + group + " " + user;
        return WardkeepSetupState{Kind::refusingAccount,
                                  "It serves only root and the members of the group " + group + ", and this account (" +
                                      user + ") is not one of them in this session. An administrator adds it with \"" +
                                      command + "\"; it counts from the next login.",
                                  command};
    }
    // Takes ownership of the descriptor, so the many early returns below close it.
    FileDescriptor socket(*connected);
    // Only a helper running as the expected user is asked anything.
    const auto peer = wardkeepPeerCredentials(socket.get());
    if (!peer || peer->uid != configuration_.expectedPeerUid) return std::nullopt;
    WardkeepRequest request;
    // Only one request is sent on this socket, so a fixed ID cannot clash with another.
    request.id = 1;
    request.method = WardkeepMethod::getVersion;
    const auto body = encodeWardkeepRequest(request);
    const auto frame = body ? encodeWardkeepFrame(*body) : std::unexpected(body.error());
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; otherwise SIGPIPE would,
    // by default, end the whole application.
    if (!frame || ::send(socket.get(), frame->data(), frame->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame->size()))
        return std::nullopt;
    // The helper ends a connection it refuses at once and without a word; one it serves gets its
    // answer. A silent helper is left to the caller's own account of it.
    pollfd readable{socket.get(), POLLIN, 0};
    // An interrupted poll starts over with the full 5000 ms. A closed connection also makes poll
    // return above zero, so a refusal is noticed at once and not after the time-out.
    int ready;
    do ready = ::poll(&readable, 1, 5000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    // An answer is read whole (its length first), so that the connection ends cleanly for the
    // helper; only an end before any byte is a refusal.
    const timeval bound{5, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string answer;
    // Starts at the 4 bytes of the length and grows once that is known. Each recv asks for no more
    // than is still wanted, so nothing beyond the frame is read.
    std::size_t wanted = 4;
    while (answer.size() < wanted) {
        char buffer[4096];
        const ssize_t got = ::recv(socket.get(), buffer, std::min(sizeof buffer, wanted - answer.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A refusal is an end of stream or a reset before the first byte. A partial answer
            // proves that the helper was serving this caller, and other errors, the receive
            // time-out among them, prove nothing, so both give an empty result.
            if (!answer.empty() || (got < 0 && errno != ECONNRESET)) return std::nullopt;
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
        // Both conditions are needed: the length is decoded once, when exactly the header has
        // arrived. A length of 0 leaves wanted at 4 and the loop ends.
        if (answer.size() == 4 && wanted == 4) {
            // The length is sent with its highest byte first: 0, 0, 1, 44 gives 256 + 44 = 300, so
            // wanted becomes 304. The bytes are read as unsigned because a plain char of 128 or
            // more may be negative and would spoil the sum.
            const auto* bytes = reinterpret_cast<const unsigned char*>(answer.data());
            const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                       (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
            // Tested before the length is used, so a bogus header cannot make the loop collect up
            // to 4 GiB.
            if (length > kWardkeepMaxMessageBytes) return std::nullopt;
            wanted = 4 + length;
        }
    }
    if (!answer.empty()) return std::nullopt;
    // The copy in the system-wide applications folder is the one the helper serves: a connection
    // it ends unanswered there (every place taken, say) says nothing about this copy.
    const std::filesystem::path& bundle = configuration_.registration.mainBundle;
    // Compared by text, without resolving links. With an empty bundle path the copy cannot be
    // recognised, and the refusal is reported without a path.
    if (!bundle.empty() &&
        bundle.lexically_normal() == (configuration_.registration.systemApplications / kBundleName).lexically_normal())
        return std::nullopt;
    return WardkeepSetupState{Kind::refusingCopy,
                              "It serves only the installed Tandrel, and this copy" +
                                  (bundle.empty() ? std::string() : " (" + bundle.string() + ")") +
                                  " is not it. Quit this copy and start the one in /Applications."};
}

// Works out why the helper is not available and which command could help, without installing or
// changing anything. The first cause that applies wins: a running helper that refuses, a missing
// service manager, an existing registration that does not work, then what would stop this copy
// from installing. It can take several seconds, since it may wait for the helper to answer.
WardkeepSetupState WardkeepClient::diagnoseSetup() {
    using Kind = WardkeepSetupState::Kind;
    const auto& environment = configuration_.registration;
    // A helper that runs and refuses this caller is told as such, whatever its registration says.
    if (auto refused = runningHelperRefusal()) return *refused;
    if (!environment.daemon) return {Kind::notInstalled, {}};
    WardkeepDaemonService& daemon = *environment.daemon;
    const bool installed = daemon.registrationInstalled();
    // Without a service manager the command depends on what is there: an installed helper only has
    // to be started, otherwise the installation comes first and the start follows on a second
    // line.
    if (auto missing = daemon.serviceManagerMissing(installed)) {
        if (!installed) return {Kind::cannotInstallHere, *missing, daemon.installCommand() + "\n" + daemon.startCommand()};
        return {Kind::notRunning, *missing, daemon.startCommand()};
    }
    if (installed) {
        // The service manager is present here, so the cause lies with the registration. None of
        // these three answers sets a command, which unavailableHelperError uses to tell them from
        // a helper that must be started by hand.
        switch (daemon.status()) {
            case WardkeepDaemonStatus::requiresApproval: return {Kind::notRunning, std::string(kHelperDisabledAdvice)};
            case WardkeepDaemonStatus::enabled:
                return {Kind::notRunning,
                        "Tandrel's helper is installed and enabled but did not answer. Repair it here, or read its log: "
                        "journalctl -u " + std::string(kWardkeepServiceName) + ".service"};
            default:
                return {Kind::needsRepair,
                        "Tandrel's helper service has failed or is incomplete. Repair it here; an administrator approves."};
        }
    }
    // Asked only when nothing is installed yet. The program that asks for approval has to be there
    // before the installation, so its command stands on the first line.
    if (auto missing = daemon.approvalProgramMissing())
        return {Kind::cannotInstallHere, *missing, std::string(kInstallPkexecCommand) + "\n" + daemon.installCommand()};
    // From here on the tests follow those of installFromInstalledCopy, so that the diagnosis names
    // an obstacle before the user runs into it. A change to the conditions there belongs here as
    // well.
    if (environment.isTestHost ||
        !isInstalledCopy(environment.mainBundle, environment.homeDirectory / "Applications", environment.systemApplications))
        return {Kind::cannotInstallHere,
                "This copy of Tandrel runs from " + environment.mainBundle.string() +
                    ", not from /Applications, so it cannot set up the helper. " + std::string(kDevelopmentBuildAdvice),
                sourceInstallCommand(environment.mainBundle)};
    if (auto reason = notTheSystemWideCopy()) return {Kind::cannotInstallHere, *reason};
    if (auto verified = verifyEmbeddedHelperIdentity(environment.mainBundle, kApplicationCodeIdentifier); !verified)
        return {Kind::cannotInstallHere,
                "This copy of Tandrel is a development build, not signed by its publisher, so it cannot set up the "
                "helper. " + std::string(kDevelopmentBuildAdvice),
                sourceInstallCommand(environment.mainBundle)};
    // No obstacle was found: the helper is just not installed, and the empty reason and command
    // leave the wording to the caller.
    return {Kind::notInstalled, {}};
}

// Combines what the last registration attempt recorded with a fresh diagnosis. administratorsOnly
// is false because preflightProtectedCommand deals with that case before it calls this.
WardkeepRepairRequiredError WardkeepClient::unavailableHelperError() {
    using Kind = WardkeepSetupState::Kind;
    WardkeepRepairRequiredError error{.requiresApproval = registrationRequiresApproval(),
                                      .administratorsOnly = false,
                                      .notInstalled = !helperRegistered()};
    const WardkeepSetupState state = diagnoseSetup();
    // notRunning alone is not enough: a disabled helper and an enabled one that does not answer
    // have the same kind but no command. For those the flag and the reason stay unset, and
    // requiresApproval and notInstalled describe the state.
    if (state.kind == Kind::notRunning && !state.command.empty()) {
        error.notRunning = true;
        error.reason = state.reason;
    } else if (state.kind == Kind::cannotInstallHere) {
        error.cannotInstallHere = true;
        error.reason = state.reason;
    } else if (state.kind == Kind::refusingAccount || state.kind == Kind::refusingCopy) {
        error.refusedAccount = state.kind == Kind::refusingAccount;
        error.refusedCopy = state.kind == Kind::refusingCopy;
        error.reason = state.reason;
    }
    return error;
}

// Decides whether the registration may be touched, then gets authorization, verifies the helper,
// records the trust decision, lifts the quarantine mark and registers. Each step returns on
// failure, so the registration is changed only after all the others have succeeded.
std::expected<void, WardkeepClientError> WardkeepClient::installViaSMAppService(bool explicitRepair,
                                                                                const std::optional<std::string>& reported) {
    const auto& environment = configuration_.registration;
    if (!environment.daemon) {
        return std::unexpected(WardkeepClientError::blessingFailed("The helper registration service is unavailable."));
    }
    const WardkeepDaemonStatus status = environment.daemon->status();
    log("Helper service status: " + std::string(wardkeepDaemonStatusName(status)), UpdateLogLevel::info);
    {
        // Assigned in both directions, so an approval given since the last attempt clears the flag
        // again.
        std::lock_guard lock(mutex_);
        registrationRequiresApproval_ = status == WardkeepDaemonStatus::requiresApproval;
    }
    if (auto reason = environment.daemon->unavailableReason()) {
        return std::unexpected(WardkeepClientError::blessingFailed(*reason));
    }
    // Stays false unless the service is enabled. registerDaemon unregisters first, and repeats a
    // failed registration, only when this is true.
    bool replacing = false;
    if (status == WardkeepDaemonStatus::requiresApproval) {
        return std::unexpected(WardkeepClientError::blessingFailed(std::string(kHelperDisabledAdvice) +
                                                                   " Its existing helper registration was preserved."));
    }
    if (status == WardkeepDaemonStatus::enabled) {
        replacing = true;
        // Automatic replacement needs a reported version that is strictly lower than the required
        // one, both plain numbers. For "9" and "10" the comparison has to be numeric, since as
        // text "9" would come last. Without a report, as after a failed connection, only an
        // explicit repair goes on.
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

    // When no function for acquiring the right was supplied, a nonzero status takes its place, so
    // the missing function ends in the same authorization error as a refusal.
    const std::int32_t rightStatus = environment.acquireRight ? environment.acquireRight(kBlessRight) : -60008;
    if (rightStatus != 0) {
        log("AuthorizationCopyRights failed: " + std::to_string(rightStatus), UpdateLogLevel::error);
        return std::unexpected(WardkeepClientError::authorizationFailed(rightStatus));
    }

    // Checked before the trust decision, so that a helper with the wrong signature is neither
    // recorded as accepted nor freed from its quarantine mark.
    if (auto verified = verifyEmbeddedHelperIdentity(*helper, kHelperCodeIdentifier); !verified) return verified;

    // The trust decision is durable before the quarantine attribute is lifted, and the helper's
    // content must be the accepted one before and after it is stored.
    if (!environment.makeTrustDecision || !environment.persistTrustDecision) {
        return std::unexpected(WardkeepClientError::blessingFailed("The helper's trust decision could not be recorded."));
    }
    auto accepted = environment.makeTrustDecision(*helper, requiredHelperVersion);
    if (!accepted) return std::unexpected(WardkeepClientError::blessingFailed(accepted.error()));
    const std::string changed = "The helper changed after it was accepted.";
    // Binds the decision to the bytes now on disk. The same test is repeated after the decision
    // has been stored, because storing takes time in which the file could be replaced.
    if (contentDigest(*helper) != *accepted) return std::unexpected(WardkeepClientError::blessingFailed(changed));
    if (auto persisted = environment.persistTrustDecision(*helper, requiredHelperVersion, *accepted); !persisted) {
        return std::unexpected(WardkeepClientError::blessingFailed(persisted.error()));
    }
    if (contentDigest(*helper) != *accepted) return std::unexpected(WardkeepClientError::blessingFailed(changed));

    SubprocessRequest quarantine;
    quarantine.executable = environment.xattrToolPath;
    quarantine.arguments = {"-dr", "com.apple.quarantine", helper->string()};
    // Two failures are told apart: the tool could not be run, which brings its own description,
    // and the tool ran but ended with a nonzero code.
    auto ran = runSubprocess(quarantine);
    if (!ran) return std::unexpected(WardkeepClientError::blessingFailed(ran.error().description()));
    if (ran->exitCode != 0) {
        return std::unexpected(WardkeepClientError::blessingFailed("The helper's download mark could not be cleared."));
    }
    log("Removed helper quarantine after durable trust acceptance", UpdateLogLevel::debug);

    return registerDaemon(replacing);
}

// Registers the service and, when replacing, removes the old registration first. It dereferences
// the registration service without a test, relying on installViaSMAppService having checked it.
std::expected<void, WardkeepClientError> WardkeepClient::registerDaemon(bool replacing) {
    auto& daemon = *configuration_.registration.daemon;
    if (replacing) {
        log("Replacing helper after explicit repair or verified version upgrade, authorization, and identity verification",
            UpdateLogLevel::info);
        // Dropped before the service goes away, so that a request made meanwhile does not use a
        // connection to the helper being removed. If unregistering fails, no registration is
        // attempted.
        invalidateConnection();
        if (auto removed = daemon.unregisterDaemon(); !removed) return std::unexpected(giveUp(removed.error()));
        log("Helper unregistration completed; registering replacement", UpdateLogLevel::info);
    }
    int retries = 0;
    auto registered = daemon.registerDaemon();
    while (!registered) {
        // Refers into registered, so it must not be used after registered is assigned again at the
        // end of the loop.
        const WardkeepPlatformError& error = registered.error();
        // Only a replacement is retried, because the removal just before may not have settled yet.
        // All conditions must hold: retries left, the service still not registered, and code 1
        // from one of the two domains. With 5 retries, registerDaemon is called at most 6 times.
        const bool retryable = replacing && retries < kRegistrationRetryLimit &&
                               daemon.status() == WardkeepDaemonStatus::notRegistered &&
                               (error.domain == kPosixErrorDomain || error.domain == kDaemonServiceErrorDomain) &&
                               error.code == 1;
        if (!retryable) return std::unexpected(giveUp(error));
        ++retries;
        log("Waiting for the helper registration to settle (retry " + std::to_string(retries) + ")", UpdateLogLevel::info);
        clock_.sleepFor(kHelperRegistrationBackoff[retries - 1]);
        // If the state changed during the pause, another attempt would act on a registration that
        // has appeared meanwhile. The earlier error goes to giveUp, which reads the new status.
        if (daemon.status() != WardkeepDaemonStatus::notRegistered) return std::unexpected(giveUp(error));
        registered = daemon.registerDaemon();
    }
    const WardkeepDaemonStatus after = daemon.status();
    log("Helper service registration succeeded \u2014 new status: " + std::string(wardkeepDaemonStatusName(after)),
        UpdateLogLevel::info);
    // A registration can succeed and still leave the service disabled. That is returned as an
    // error, because otherwise the caller would wait for an activation that needs an
    // administrator.
    if (after == WardkeepDaemonStatus::requiresApproval) {
        {
            std::lock_guard lock(mutex_);
            registrationRequiresApproval_ = true;
        }
        return std::unexpected(WardkeepClientError::blessingFailed(std::string(kHelperDisabledAdvice) +
                                                                   " The helper is registered but not yet enabled."));
    }
    // A connection made during the replacement may still belong to the old helper; the next
    // request has to open a new one.
    invalidateConnection();
    return {};
}

// Turns a platform error into the client's error and logs the domain, code and status that the
// user does not see. The status is read again here, and if approval is what is lacking, that
// advice replaces the platform's text.
WardkeepClientError WardkeepClient::giveUp(const WardkeepPlatformError& error) {
    const WardkeepDaemonStatus status = configuration_.registration.daemon->status();
    log("Helper registration sequence failed: " + error.description() + " (domain: " + error.domain +
            ", code: " + std::to_string(error.code) + ", status: " + std::string(wardkeepDaemonStatusName(status)) + ")",
        UpdateLogLevel::error);
    if (status == WardkeepDaemonStatus::requiresApproval) {
        std::lock_guard lock(mutex_);
        registrationRequiresApproval_ = true;
        return WardkeepClientError::blessingFailed(std::string(kHelperDisabledAdvice));
    }
    return WardkeepClientError::blessingFailed(error.description());
}

// --- Embedded helper and identity -------------------------------------------------------------

std::expected<fs::path, WardkeepClientError> WardkeepClient::embeddedHelperURL(const fs::path& bundle) {
    // Only the bundle is resolved before the fixed tail is added. That keeps the tail as written,
    // so the comparison below can detect a link inside the bundle.
    const fs::path path = resolved(bundle) / std::string(kEmbeddedHelperPath);
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::unexpected(WardkeepClientError::blessingFailed("The embedded helper is missing at " + path.string() +
                                                                   ". The existing registration was not changed."));
    }
    const fs::file_status own = fs::symlink_status(path, error);
    // symlink_status looks at the entry itself and not at a link's target, and resolved(path) ==
    // path also rules out a linked folder on the way: if Contents/Library pointed elsewhere, the
    // resolved path would differ. This keeps the file to be registered inside the bundle.
    const bool acceptable = !error && fs::is_regular_file(own) && !fs::is_symlink(own) && resolved(path) == path &&
                            ::access(path.c_str(), X_OK) == 0;
    if (!acceptable) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper at " + path.string() + " is not a regular executable in this app. The existing registration "
            "was not changed."));
    }
    return path;
}

std::expected<void, WardkeepClientError> WardkeepClient::verifyEmbeddedHelperIdentity(const fs::path& url,
                                                                                      std::string_view codeIdentifier) const {
    const auto& environment = configuration_.registration;
    // Three conditions must hold together: a certificate chain that ends at Apple, the given
    // identifier, and the publisher's team in the signing certificate. The identifier tells the
    // app from its helper, since both carry the same team.
    const std::string requirement = "anchor apple generic and identifier \"" + std::string(codeIdentifier) +
                                    "\" and certificate leaf[subject.OU] = \"" + environment.publisherTeamIdentifier + "\"";
    // Without a check function the identity counts as unreadable and the result is an error, so a
    // missing setup cannot pass for a valid signature.
    if (!environment.checkCodeIdentity) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper's code identity could not be read. Nothing was changed."));
    }
    auto status = environment.checkCodeIdentity(resolved(url), requirement);
    if (!status) {
        return std::unexpected(WardkeepClientError::blessingFailed(
            "The embedded helper's code identity could not be read. Nothing was changed."));
    }
    // Tested before the general nonzero case, so that a requirement that cannot be compiled is not
    // reported as a bad signature.
    if (*status == WardkeepRegistrationEnvironment::kRequirementUncompilable) {
        return std::unexpected(
            WardkeepClientError::blessingFailed("Tandrel could not construct the pinned helper identity requirement."));
    }
    if (*status != 0) {
        // The status is for the log; the user reads what it means.
        log("Code identity of " + url.string() + " does not satisfy the pinned requirement: " +
                std::string(codeSigningStatusText(*status)),
            UpdateLogLevel::error);
        return std::unexpected(WardkeepClientError::blessingFailed(std::string(kNotPublisherSigned)));
    }
    return {};
}

// True for the copy in either Applications folder. If the system-wide Tandrel.app is itself a link
// to /opt/x, the bundle resolves to /opt/x and does not match the path as written; a link in the
// user's folder is followed on both sides and does match.
bool WardkeepClient::isInstalledCopy(const fs::path& bundle, const fs::path& userApplications,
                                     const fs::path& systemApplications) {
    const fs::path p = resolved(bundle);
    // The system-wide location is compared as written; the user's is resolved like the bundle.
    if (p.string() == (systemApplications / kBundleName).lexically_normal().string()) return true;
    return p == resolved(userApplications / kBundleName);
}

bool WardkeepClient::isInstalledApplicationCopy() const {
    const auto& environment = configuration_.registration;
    // A test host is never an installed copy, wherever its bundle lies; diagnoseSetup makes the
    // same exception.
    if (environment.isTestHost) return false;
    return isInstalledCopy(environment.mainBundle, environment.homeDirectory / "Applications", environment.systemApplications);
}

// Returns the message to show, or nothing when this is the system-wide copy. The text speaks of
// the user's own Applications folder, so callers first have to rule out other locations with
// isInstalledCopy, as both callers here do.
std::optional<std::string> WardkeepClient::notTheSystemWideCopy() const {
    const auto& environment = configuration_.registration;
    const fs::path systemCopy = (environment.systemApplications / kBundleName).lexically_normal();
    if (resolved(environment.mainBundle).string() == systemCopy.string()) return std::nullopt;
    return "This copy of Tandrel runs from " + resolved(environment.mainBundle).string() +
           ", in your own Applications folder, so it cannot set up the helper. The helper runs as root and is "
           "installed only from the copy in the system-wide Applications folder, " + systemCopy.string() +
           ", which no user can change. An administrator can move Tandrel there. " + std::string(kDevelopmentBuildAdvice);
}

// --- Outdated check and activation wait -------------------------------------------------------

bool WardkeepClient::isHelperOutdated(std::stop_token stop) {
    // Any difference from the required version counts, a newer helper included. An answer is used
    // even if stop was requested meanwhile.
    if (auto version = queryHelperVersion(5, stop)) return *version != requiredHelperVersion;
    // A stopped query looks like an unanswered one, so the token decides whether to go on. Without
    // this test a cancelled check would still drop the connection that other calls share.
    if (stop.stop_requested()) return false;
    invalidateConnection();
    pause(1.5, stop);
    if (stop.stop_requested()) return false;
    // The second try gets a new connection and 8 seconds instead of 5. If it fails too, the answer
    // is false: a helper that cannot be reached is not known to be outdated.
    auto version = queryHelperVersion(8, stop);
    if (!version) return false;
    return *version != requiredHelperVersion;
}

bool WardkeepClient::waitForHelperActivation(double timeout) {
    // The deadline is looked at only after a failed attempt and its pause, so there is at least
    // one attempt and the wait can run over. With a timeout of 20 and no answers, each round takes
    // 5 + 1 seconds; the fourth starts at 18 and the wait ends at about 24.
    const double deadline = clock_.now() + timeout;
    for (;;) {
        if (requestVersionReply(5)) return true;
        invalidateConnection();
        pause(1);
        if (!(clock_.now() < deadline)) return false;
    }
}

std::expected<void, WardkeepPreflightError> WardkeepClient::preflightProtectedCommand(std::stop_token stop) {
    // Looked at before the readiness check, so that a cancelled command does not start a repair or
    // ask for authorization.
    if (stop.stop_requested()) return std::unexpected(WardkeepCancellationError{});
    auto ready = readiness_.run([this] { return ensureHelperReachable(); });
    // A failed check is reported as such even when the caller was cancelled meanwhile: the
    // helper needs repair either way, and nothing was sent.
    if (!ready) {
        writeLog("Helper preflight failed before command dispatch: " + ready.error().description(), UpdateLogLevel::warning,
                 "Wardkeep");
        // The message already names the cause, so diagnoseSetup and its extra exchange with the
        // helper are skipped.
        if (ready.error().message == kWardkeepAdministratorsOnly)
            return std::unexpected(WardkeepRepairRequiredError{.requiresApproval = false, .administratorsOnly = true});
        return std::unexpected(unavailableHelperError());
    }
    // The readiness check can take a long time, and this is the last look at the token before
    // runCommand sends the command.
    if (stop.stop_requested()) return std::unexpected(WardkeepCancellationError{});
    return {};
}

}  // namespace tandrel
