/*
 * Runs in a separate process during a self-update, so that the old application can quit while
 * something remains to start the new one, watch it and put the backup back if it fails. Control
 * enters through main, which either checks one bundle's signature or parses a request and passes
 * it to relaunch. That sequence authenticates the parent, checks both bundles, claims the receipt,
 * waits for the parent to go, launches and then watches. The receipt file is the state shared with
 * the application: its status says how far the hand-over has come, and each edit reads the whole
 * object and rewrites it. Steps before the claim leave the receipt and the bundles untouched, and
 * a failure after the parent has gone leads to one rollback.
 */
#include "Hopover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/PropertyList.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/ProgramLocation.h"
#include "platform/Paths.h"
#include "platform/RunningApplications.h"
#include "platform/RunningCode.h"
#include "platform/RunningExecutables.h"
#include "platform/StaticCode.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

namespace {

// The platform's "enforce revocation checks" validation flag; the stand-in's chains carry no
// revocation information, so it changes nothing here.
constexpr std::uint32_t kEnforceRevocationChecks = 1u << 30;

constexpr const char* kApplicationIdentifier = "com.tandrel.pro";
// The three parent limits add up: a parent that ignores everything is given 5 + 5 + 2 = 12 seconds
// before the hand-over is abandoned.
constexpr double kParentGraceSeconds = 5;
constexpr double kParentAfterTermSeconds = 5;
constexpr double kParentAfterKillSeconds = 2;
constexpr double kLaunchSeconds = 15;
constexpr double kAcknowledgementSeconds = 60;
constexpr double kHealthWindowSeconds = 30;
constexpr double kQuitSeconds = 5;
// Serves twice in one exchange: as the timeout of a single blocking socket call and as the overall
// deadline for the matching reply.
constexpr double kHelperReplySeconds = 10;

// These texts end up as "failureReason" in the receipt, so a change here is visible to whatever
// reads that file.
constexpr const char* kParentDidNotExitReason = "existing Tandrel process did not exit after verified relaunch readiness";
constexpr const char* kLaunchFailedReason = "updated application could not be launched";
constexpr const char* kNoAcknowledgementReason = "launch acknowledgement was not received within 60 seconds";
constexpr const char* kExitedReason = "updated application exited during the 30-second health window";
constexpr const char* kUnexpectedFaultReason = "the relauncher failed while checking the updated application";
constexpr const char* kRecoveryFailedReason = "automatic rollback failed; last-known-good backup was retained";

// Converts ASCII letters only and ignores the locale, so a file name built from it is the same on
// every system; other bytes, including UTF-8 sequences, pass through unchanged.
std::string lowerCase(std::string text) {
    for (char& character : text)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return text;
}

// The receipt as an untyped object: only our own private regular file of at most 1 MiB counts.
std::optional<nlohmann::json> readReceipt(const std::filesystem::path& receipt) {
    GuardedReadOptions options;
    options.maxBytes = 1024 * 1024;
    const auto bytes = guardedRead(receipt, options);
    if (!bytes) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, so a
    // half-usable receipt is treated like an absent one.
    nlohmann::json object = nlohmann::json::parse(*bytes, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    return object;
}

// Compact, keys sorted, "/" unescaped, replaced atomically with mode 0600.
bool writeReceipt(const std::filesystem::path& receipt, const nlohmann::json& object) {
    std::string bytes;
    // Serialising throws when a string is not valid UTF-8. That can happen here because a failure
    // reason may carry an exception's own text; the file on disk then keeps its previous content.
    try {
        bytes = object.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return atomicWrite(receipt, bytes, 0600).has_value();
}

// The type is tested before the reference is taken, because get_ref throws on a value of another
// type. A missing key or a non-string is simply a mismatch.
bool stringEquals(const nlohmann::json& object, const char* key, const std::string& expected) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// Compares parsed identifiers rather than their spelling; text that does not parse is a mismatch.
bool uuidEquals(const nlohmann::json& object, const char* key, const Uuid& expected) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return false;
    const auto parsed = Uuid::parse(member->get_ref<const std::string&>());
    return parsed && *parsed == expected;
}

}  // namespace

// The file name uses the lower-case form, so the writer of the receipt must do the same: on a
// case-sensitive file system "AB12….json" and "ab12….json" are different files.
std::optional<std::filesystem::path> Hopover::receiptURL(const Uuid& transactionID) {
    // Only the data folder is needed: the session's temporary folder is neither made nor required
    // (the program may run on a replacement of it).
    const auto paths = Paths::locate(Paths::currentEnvironment());
    if (!paths) return std::nullopt;
    return paths->applicationSupport / "SelfUpdate" / (lowerCase(transactionID.text()) + ".json");
}

// Versions are compared as exact text, with no ordering or normalising: "1.2" does not match
// "1.2.0". A key that is missing fails the match, since each pointer is tested before it is read.
bool Hopover::applicationMatches(const std::filesystem::path& bundle, const std::string& version, const std::string& build) {
    const auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    if (!plist) return false;
    const std::string* identifier = plist->stringAt("CFBundleIdentifier");
    const std::string* shortVersion = plist->stringAt("CFBundleShortVersionString");
    const std::string* bundleVersion = plist->stringAt("CFBundleVersion");
    return identifier && *identifier == "com.tandrel.pro" && shortVersion && *shortVersion == version && bundleVersion &&
           *bundleVersion == build;
}

// Works as a one-time claim: it demands "pending" and writes "relauncherReady", so a second run
// with the same receipt stops at the status test. All comparisons come before the single change,
// which is made on the object in memory.
bool Hopover::markRelauncherReady(const std::filesystem::path& receipt, const SelfUpdateRelaunchRequest& request) {
    auto object = readReceipt(receipt);
    if (!object) return false;
    const auto schema = object->find("schemaVersion");
    // The number must be stored as an integer; 1.0 is a floating-point value in the parsed object
    // and is refused.
    if (schema == object->end() || !schema->is_number_integer() || *schema != 1) return false;
    if (!stringEquals(*object, "status", "pending")) return false;
    if (!uuidEquals(*object, "transactionID", request.transactionID)) return false;
    if (!uuidEquals(*object, "acknowledgementNonce", request.acknowledgementNonce)) return false;
    // Both sides are compared as text after the request's path is standardised, so the receipt
    // must already hold the standardised spelling.
    if (!stringEquals(*object, "targetPath", standardizedBundlePath(request.applicationURL).string())) return false;
    if (!stringEquals(*object, "backupPath", standardizedBundlePath(request.backupURL).string())) return false;
    if (!stringEquals(*object, "expectedVersion", request.expectedVersion)) return false;
    if (!stringEquals(*object, "expectedBuild", request.expectedBuild)) return false;
    (*object)["status"] = "relauncherReady";
    return writeReceipt(receipt, *object);
}

// Unlike markRelauncherReady, this sets the status whatever the current one is, so the caller is
// responsible for the order of states. A receipt that cannot be read is not created anew.
void Hopover::updateReceipt(const std::filesystem::path& receipt, std::string_view status,
                            const std::optional<std::string>& reason, bool healthCompleted) {
    auto object = readReceipt(receipt);
    if (!object) return;
    (*object)["status"] = std::string(status);
    // Removing the key when there is no reason keeps a "healthy" receipt from carrying a failure
    // text left by an earlier state.
    if (reason)
        (*object)["failureReason"] = *reason;
    else
        object->erase("failureReason");
    if (healthCompleted) (*object)["healthCompletedAt"] = formatISO8601(nowSince1970(), false);
    writeReceipt(receipt, *object);
}

// For "/Applications/Tandrel.app" the result is
// "/Applications/.Tandrel.tandrel-failed-<uuid>.app". Staying in the target's own folder lets the
// move be a plain rename, and the transaction in the name keeps the copies of different updates
// apart.
std::filesystem::path Hopover::failedCopyURL(const std::filesystem::path& target, const Uuid& transactionID) {
    const std::filesystem::path standardized = standardizedBundlePath(target);
    return standardized.parent_path() /
           ("." + standardized.stem().string() + ".tandrel-failed-" + lowerCase(transactionID.text()) + ".app");
}

// Moves by rename alone, so no bundle is ever half copied. The order matters: the failed copy's
// name must be free before the target moves there, and the target's name must be free before the
// backup takes it.
bool Hopover::restoreLocally(const std::filesystem::path& target, const std::filesystem::path& backup,
                             const Uuid& transactionID) {
    const std::filesystem::path failed = failedCopyURL(target, transactionID);
    std::error_code error;
    // The status of the link itself is read, so a dangling symbolic link also counts as something
    // in the way.
    if (std::filesystem::symlink_status(failed, error).type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove_all(failed, error);
        if (error) return false;
    }
    // A target that is already missing is no error; the backup then goes straight into place.
    if (std::filesystem::symlink_status(target, error).type() != std::filesystem::file_type::not_found) {
        std::filesystem::rename(target, failed, error);
        if (error) return false;
    }
    // If this rename fails, the target's name stays empty and the backup is still at its old path,
    // where the helper's restore expects it.
    std::filesystem::rename(backup, target, error);
    return !error;
}

bool Hopover::processExists(std::int32_t pid) {
    // Zero and negative numbers make kill address process groups or every process rather than one,
    // and 1 is the init process, so none of them can stand for the application.
    if (pid < 2) return false;
    // EPERM means the process exists but belongs to someone else, so only other errors count as
    // absence.
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // The state follows the command name, which may itself hold spaces and parentheses.
    const std::string text = readProcessRecord(pid, "stat").value_or(std::string());
    // Searching from the end copes with odd names: in "4321 (a) b) S 1" the last parenthesis is
    // the one after "b", and two characters further on stands the state "S".
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;  // unreadable: signal 0 decides
    const char state = text[close + 2];
    // "Z" is a zombie and "X" a dead process; both have finished running.
    return state != 'Z' && state != 'X';
}

std::optional<std::int32_t> Hopover::acknowledgedProcess(const std::filesystem::path& receipt,
                                                         const SelfUpdateRelaunchRequest& request) {
    const auto object = readReceipt(receipt);
    if (!object) return std::nullopt;
    // The nonce and transaction tie the acknowledgement to this hand-over, and the version and
    // build show that the new release wrote it, not the old one.
    if (!stringEquals(*object, "status", "acknowledged") || !uuidEquals(*object, "transactionID", request.transactionID) ||
        !uuidEquals(*object, "acknowledgementNonce", request.acknowledgementNonce) ||
        !stringEquals(*object, "launchedVersion", request.expectedVersion) ||
        !stringEquals(*object, "launchedBuild", request.expectedBuild))
        return std::nullopt;
    const auto member = object->find("launchedProcessIdentifier");
    if (member == object->end() || !member->is_number()) return std::nullopt;
    std::int64_t value = 0;
    // JSON writers may store a whole number as 4321.0, so a floating-point identifier is accepted
    // too and its fraction dropped.
    if (member->is_number_integer()) {
        value = member->get<std::int64_t>();
    } else {
        const double number = member->get<double>();
        // The test is written as a negation so that NaN, which fails every comparison, is refused
        // as well; casting an out-of-range value would be undefined.
        if (!(number >= -2147483648.0 && number < 2147483648.0)) return std::nullopt;
        value = static_cast<std::int64_t>(number);
    }
    const auto pid = static_cast<std::int32_t>(value);
    // This also filters out identifiers below 2, which processExists refuses.
    if (!processExists(pid)) return std::nullopt;
    return pid;
}

CodeSigningAnchors Hopover::anchors() {
    const ProgramLocation location = ProgramLocation::current();
    std::optional<std::filesystem::path> resources = location.resourcesFolder();
    // When the first lookup finds nothing, it is repeated from one level up: for a program in
    // "Contents/Library/LaunchServices" that starting point is "Contents/Library".
    if (!resources) resources = ProgramLocation(location.executableFolder().parent_path()).resourcesFolder();
    if (!resources) return CodeSigningAnchors();
    auto anchors = CodeSigningAnchors::fromFolder(*resources / "CodeSigning" / "AppleRoots");
    return anchors ? *anchors : CodeSigningAnchors();
}

// Each way of failing gives the same exit value, so a caller cannot tell a missing bundle from a
// bad signature.
RelauncherExit Hopover::verifyApplication(const std::string& path, const CodeSigningAnchors& anchors) {
    if (path.empty() || path.front() != '/') return RelauncherExit::invalidApplication;
    const auto code = StaticCode::createWithPath(std::filesystem::path(path));
    if (!code) return RelauncherExit::invalidApplication;
    const auto requirement = CodeRequirement::compile(kDesignatedRequirement);
    if (!requirement) return RelauncherExit::invalidApplication;
    if (code->checkValidity(kEnforceRevocationChecks, &*requirement, anchors) != codeSigningStatus::kOk)
        return RelauncherExit::invalidApplication;
    return RelauncherExit::success;
}

namespace {

// Sleeps until now() reaches `instant` or for `step` seconds, whichever is sooner.
void pause(BootClock& clock, double deadline, double step) {
    // Cutting the step to the deadline keeps polling loops from overrunning: with 0.04 s left and
    // a step of 0.25 s, it sleeps 0.04 s.
    clock.sleepUntil(std::min(deadline, clock.now() + step));
}

}  // namespace

// Combines three kinds of evidence: the file the process runs, the live state of the process and
// the signature on disk. The file identity taken at the start is compared again at the end,
// because a process can replace its program while the signature is being checked.
bool Hopover::parentIsGenuine(std::int32_t parent, const CodeSigningAnchors& anchors) {
    // An identifier from the arguments proves nothing alone. The kernel gives an orphaned process
    // a new parent, so a match here means that the named process is still the one above this one.
    if (::getppid() != parent) return false;
    struct stat running {};
    auto code = RunningCode::staticCodeOf(parent, &running);
    if (!code) return false;
    // The parent is the application itself, not a tool inside it.
    struct stat mainExecutable {};
    if (::stat(code->mainExecutable().c_str(), &mainExecutable) != 0 || !RunningCode::sameFile(running, mainExecutable))
        return false;
    const auto requirement = CodeRequirement::compile(kDesignatedRequirement);
    if (!requirement) return false;
    if (RunningCode::dynamicStatus(parent, false) != codeSigningStatus::kOk) return false;
    if (code->checkValidity(0, &*requirement, anchors) != codeSigningStatus::kOk) return false;
    // Still the same process running the same file once the check is done.
    struct stat after {};
    const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
    return ::getppid() == parent && ::stat(exe.c_str(), &after) == 0 && RunningCode::sameFile(running, after) &&
           RunningCode::dynamicStatus(parent, false) == codeSigningStatus::kOk;
}

bool Hopover::waitForParentExit(std::int32_t parent, double timeout) {
    BootClock clock;
    const double deadline = clock.now() + timeout;
    while (::getppid() == parent && clock.now() < deadline) pause(clock, deadline, 0.1);
    // Asks once more after the loop, so that an exit during the last sleep still counts; with a
    // timeout of 0 this is the only answer used.
    return ::getppid() != parent;
}

std::filesystem::path Hopover::launcherTool() {
    const ProgramLocation location = ProgramLocation::current();
    const std::filesystem::path folder = location.executableFolder();
    // Inside a bundle the folder is "X.app/Contents/Library/LaunchServices". Two levels up is
    // "Contents", from which "MacOS" is reached. If there is no launcher there, the lookup falls
    // back to this program's own folder.
    if (folder.filename() == "LaunchServices" && folder.parent_path().filename() == "Library") {
        const std::filesystem::path application = ProgramLocation(folder.parent_path().parent_path() / "MacOS").tool("open");
        std::error_code error;
        if (std::filesystem::exists(application, error)) return application;
    }
    return location.tool("open");
}

bool Hopover::launch(const std::filesystem::path& launcher, const std::filesystem::path& application,
                     const std::vector<std::string>& arguments) {
    const std::string tool = launcher.string();
    std::vector<std::string> command{tool, "-n", "-a", application.string()};
    if (!arguments.empty()) {
        command.emplace_back("--args");
        command.insert(command.end(), arguments.begin(), arguments.end());
    }
    // The pointers refer into the strings of `command`, which must not change from here on. The
    // array is built before the fork so that the child has nothing to allocate.
    std::vector<char*> argv;
    for (std::string& entry : command) argv.push_back(entry.data());
    argv.push_back(nullptr);
    // The descriptor itself closes on exec, but the copies made by dup2 do not inherit that flag,
    // so the launcher keeps a valid output and error stream.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(null);
    if (child < 0) return false;
    BootClock clock;
    const double deadline = clock.now() + kLaunchSeconds;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        // A launcher that could not be executed shows up here as exit code 127 and one killed by a
        // signal as not exited; both count as a failed launch.
        if (ended == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended < 0 && errno != EINTR) return false;
        if (clock.now() >= deadline) break;
        pause(clock, deadline, 0.05);
    }
    ::kill(child, SIGTERM);
    clock.sleepFor(0.1);
    // After SIGTERM the launcher gets 0.1 s to finish. If it has not, it is killed and waited for
    // without a limit, so that no zombie remains; either way the launch has failed.
    if (::waitpid(child, &status, WNOHANG) != child) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return false;
}

std::optional<std::int32_t> Hopover::waitForAcknowledgement(const std::filesystem::path& receipt,
                                                             const SelfUpdateRelaunchRequest& request) {
    BootClock clock;
    const double deadline = clock.now() + kAcknowledgementSeconds;
    for (;;) {
        // The receipt is read before the deadline is tested, so an acknowledgement written during
        // the last sleep is still found.
        if (const auto pid = acknowledgedProcess(receipt, request)) return pid;
        if (clock.now() >= deadline) return std::nullopt;
        pause(clock, deadline, 0.25);
    }
}

bool Hopover::survivesHealthWindow(std::int32_t pid) {
    // A descriptor of the process itself: once it has ended its identifier may name another
    // process, but the descriptor still names the one that acknowledged.
    const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto alive = [&] {
        // The descriptor becomes readable when its process ends. If it could not be opened, the
        // check rests on processExists alone.
        if (process.valid()) {
            pollfd ended{process.get(), POLLIN, 0};
            if (::poll(&ended, 1, 0) > 0) return false;
        }
        return processExists(pid);
    };
    BootClock clock;
    const double deadline = clock.now() + kHealthWindowSeconds;
    while (clock.now() < deadline) {
        if (!alive()) return false;
        pause(clock, deadline, 0.25);
    }
    return true;
}

void Hopover::terminateRunningTarget(const std::filesystem::path& target) {
    const std::filesystem::path standardized = standardizedBundlePath(target);
    std::error_code error;
    // Symbolic links in the path are resolved because the running copy may be listed under its
    // real location; either spelling counts as the target.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(standardized, error);
    ProcRunningApplications running;
    for (const RunningApplication& application : running.runningApplications()) {
        if (application.bundleIdentifier != kApplicationIdentifier) continue;
        const std::filesystem::path bundle = standardizedBundlePath(application.bundleURL);
        if (bundle != standardized && bundle != resolved) continue;
        running.terminate(application);
        BootClock clock;
        const double deadline = clock.now() + kQuitSeconds;
        auto stillRuns = [&] {
            // Comparing the executable as well as the identifier matters: if the application has
            // quit and its number was reused, the newcomer must be neither waited for nor killed.
            return processExecutable(application.processIdentifier) == application.executableURL &&
                   processExists(application.processIdentifier);
        };
        while (stillRuns() && clock.now() < deadline) pause(clock, deadline, 0.1);
        if (stillRuns()) running.forceTerminate(application);
    }
}

std::filesystem::path Hopover::helperSocketPath() {
    return configuredWardkeepSocketPath().value_or(std::string(kWardkeepSocketPath));
}

bool Hopover::performPrivilegedMutation(int connection, PrivilegedApplicationBundleMutation mutation,
                                        const std::filesystem::path& source, const std::filesystem::path& related) {
    const PrivilegedApplicationBundleRequest request(mutation, source, related);
    const auto requestData = request.encodedJSON();
    if (!requestData) return false;
    WardkeepRequest message;
    // Derived from the mutation, so the two requests sent over one connection carry different
    // numbers and a late reply to the first is not taken for the second.
    message.id = static_cast<std::uint64_t>(mutation) + 1;
    message.method = WardkeepMethod::performApplicationBundleMutation;
    message.requestData = *requestData;
    const auto body = encodeWardkeepRequest(message);
    if (!body) return false;
    // Every blocking read and write on the socket ends within the reply's time, too.
    BootClock clock;
    const double deadline = clock.now() + kHelperReplySeconds;
    timeval limit{static_cast<time_t>(kHelperReplySeconds), 0};
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!writeWardkeepFrame(connection, *body)) return false;
    for (;;) {
        // Computed afresh on each pass, so interruptions and replies to other requests use up the
        // same 10 seconds instead of restarting them.
        const double left = deadline - clock.now();
        if (left <= 0) return false;
        pollfd readable{connection, POLLIN, 0};
        // The extra millisecond makes up for truncation: with 0.0004 s left the product becomes 0,
        // and a zero timeout would make the loop spin until the deadline.
        const int ready = ::poll(&readable, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const auto frame = readWardkeepFrame(connection);
        if (!frame) return false;
        const auto id = wardkeepReplyId(*frame);
        if (!id) return false;
        if (*id != message.id) continue;  // not ours: a reply to an exchange given up on
        const auto reply = decodeWardkeepReply(WardkeepMethod::performApplicationBundleMutation, *frame);
        return reply && reply->status == 0;
    }
}

bool Hopover::restoreThroughHelper(const std::filesystem::path& target, const std::filesystem::path& backup) {
    // The helper runs as root and trusts this process while the connection lasts: no other
    // process of this user may attach to it or write its memory (the helper checks that too).
    ::prctl(PR_SET_DUMPABLE, 0);
    const auto connected = connectWardkeepSocket(helperSocketPath().string());
    if (!connected) return false;
    const FileDescriptor connection(*connected);
    // Only the privileged helper itself may answer for the file system.
    const auto peer = wardkeepPeerCredentials(connection.get());
    if (!peer || peer->uid != 0) return false;
    using Mutation = PrivilegedApplicationBundleMutation;
    // The place must be cleared before the backup can go there. A failure here ends the attempt
    // without asking for the restore.
    if (!performPrivilegedMutation(connection.get(), Mutation::removeFailedTarget, target, backup)) return false;
    return performPrivilegedMutation(connection.get(), Mutation::restoreBackup, backup, target);
}

RelauncherExit Hopover::rollback(const std::filesystem::path& launcher, const std::filesystem::path& target,
                                 const std::filesystem::path& backup, const Uuid& transactionID,
                                 const std::string& reason) {
    // No receipt path means only that nothing is reported; the restore itself goes ahead.
    const auto receipt = receiptURL(transactionID);
    // The helper is asked only after the local moves have failed, and it continues from whatever
    // state they left.
    const bool restored = restoreLocally(target, backup, transactionID) || restoreThroughHelper(target, backup);
    if (!restored) {
        // The general recovery text replaces the reason passed in, so the receipt then no longer
        // names the original failure.
        if (receipt) updateReceipt(*receipt, "recoveryFailed", std::string(kRecoveryFailedReason), false);
        return RelauncherExit::recoveryFailed;
    }
    std::error_code error;
    // Done only once the backup is back in place. An error is ignored, since a leftover copy does
    // not affect the restored application.
    std::filesystem::remove_all(failedCopyURL(target, transactionID), error);
    // Written before the launch, so the restored application can already find the outcome when it
    // starts.
    if (receipt) updateReceipt(*receipt, "rolledBack", reason, false);
    (void)launch(launcher, target, {});
    // A completed rollback is still reported as a failed update, even when the old version runs
    // again.
    return RelauncherExit::acknowledgementFailed;
}

RelauncherExit Hopover::relaunch(const SelfUpdateRelaunchRequest& request, const CodeSigningAnchors& anchors) {
    const std::filesystem::path launcher = launcherTool();
    const std::int32_t parent = request.parentProcessIdentifier;
    if (!parentIsGenuine(parent, anchors)) return RelauncherExit::invalidParent;

    const std::filesystem::path target = standardizedBundlePath(request.applicationURL);
    const std::filesystem::path backup = standardizedBundlePath(request.backupURL);
    if (target.string().empty() || target.string().front() != '/') return RelauncherExit::invalidApplication;
    // The extension is compared without regard to case, so "Tandrel.APP" passes too.
    if (lowerCase(target.extension().string()) != ".app") return RelauncherExit::invalidApplication;
    if (!ApplicationBundleBackupPolicy::isBackup(backup, target)) return RelauncherExit::invalidApplication;
    if (!applicationMatches(target, request.expectedVersion, request.expectedBuild))
        return RelauncherExit::invalidApplication;
    const auto receipt = receiptURL(request.transactionID);
    // Comes last among the checks because it is the signal on which the application quits; after
    // it, returning early would leave no version running.
    if (!receipt || !markRelauncherReady(*receipt, request)) return RelauncherExit::invalidApplication;

    // The application quits once it sees the readiness; help it along when it does not.
    bool parentGone = waitForParentExit(parent, kParentGraceSeconds);
    for (const auto& [signal, wait] : {std::pair{SIGTERM, kParentAfterTermSeconds}, std::pair{SIGKILL, kParentAfterKillSeconds}}) {
        if (parentGone) break;
        // ESRCH means that the process has just gone, so the wait still follows to confirm it.
        // Another error shows that signals do not reach it, and stronger ones are not tried.
        if (::kill(parent, signal) != 0 && errno != ESRCH) break;
        parentGone = waitForParentExit(parent, wait);
    }
    if (!parentGone) {
        // Nothing is rolled back here: the old process still runs, so both bundles stay where they
        // are.
        updateReceipt(*receipt, "recoveryFailed", std::string(kParentDidNotExitReason), false);
        return RelauncherExit::parentDidNotExit;
    }

    // From here the old version has quit and the new one is in its place: whatever goes wrong,
    // the user is left with a running application, never with an unchecked new version. Only the
    // checks sit inside the guard; the rollback runs once, outside it, so a fault can never start
    // a second rollback over a restored application.
    std::string failure;
    // An empty `failure` after this block is what marks success, so each branch that fails must
    // set a non-empty text.
    try {
        const std::vector<std::string> options{std::string(kSelfUpdateTransactionOption), request.transactionID.text(),
                                               std::string(kSelfUpdateNonceOption), request.acknowledgementNonce.text()};
        if (!launch(launcher, target, options)) {
            failure = kLaunchFailedReason;
        } else if (const auto acknowledged = waitForAcknowledgement(*receipt, request); !acknowledged) {
            terminateRunningTarget(target);
            failure = kNoAcknowledgementReason;
        } else if (!survivesHealthWindow(*acknowledged)) {
            terminateRunningTarget(target);
            failure = kExitedReason;
        }
    } catch (const std::exception& fault) {
        // Stopping the application can itself throw. Swallowing that second fault keeps control on
        // the way to the rollback, and the first fault is the one reported.
        try {
            terminateRunningTarget(target);
        } catch (const std::exception&) {
        }
        // The receipt is the relauncher's only report: it names the fault for whoever reads it.
        failure = std::string(kUnexpectedFaultReason) + ": " + fault.what();
    }
    if (!failure.empty()) return rollback(launcher, target, backup, request.transactionID, failure);
    updateReceipt(*receipt, "healthy", std::nullopt, true);
    return RelauncherExit::success;
}

RelauncherExit Hopover::main(const std::vector<std::string>& arguments) {
    // The number of entries alone selects the mode, so three entries with another option are an
    // error and never reach the hand-over.
    if (arguments.size() == 3) {
        if (arguments[1] != kHopoverVerifyOption) return RelauncherExit::invalidArguments;
        return verifyApplication(arguments[2], anchors());
    }
    if (arguments.size() != 8) return RelauncherExit::invalidArguments;
    // The program path is dropped, which leaves seven of the eight entries for the parser.
    const auto request = SelfUpdateRelaunchRequest::parse({arguments.begin() + 1, arguments.end()});
    if (!request) return RelauncherExit::invalidArguments;
    return relaunch(*request, anchors());
}

}  // namespace tandrel
