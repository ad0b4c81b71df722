// A client of the privileged helper for the helper's tests: the application's own WardkeepClient
// in a small program, so that a test can put it in a signed (or mis-signed) bundle and run it.
//
//   wardkeep_test_client --socket <path> --peer-uid <uid> <command> ...
//     version | protocol-version
//     run [--id <id>] [--timeout <s>] <tool> <argument>...
//     repeat <n> run|mutate ...   the same request n times; {"outcomes": [...]}
//     run-then-cancel <id> <marker file> <tool> <argument>...   (cancels once the marker exists)
//     run-and-leave <marker file> <tool> <argument>...          (exits once the marker exists)
//     mutate <mutation> <source path> [<related path>]   one application-bundle mutation
//     installer-move <source path> <destination path>     the bundle installer's move, with the
//                     helper as its fallback
//     install-pkg <package path> <sha256> <byte count> <team>   one verified package installation
//     check <registration folder>   registers the helper when it is not, then runs the
//                     application's helper check (reachable, version) and asks the protocol version
//     hold <n> <state file> <release file>   n connections, each asked for the version once
//                     and then left silent (every second one with half a frame header sent);
//                     "<state file>" gets {"accepted", "refused", "open"} whenever that changes
//                     (open: accepted ones the helper has not closed) until the release file exists
//     trickle <interval ms> <bytes>   one connection that begins a request (its header announces
//                     1,000 bytes) and then sends one byte of it per interval, up to <bytes> bytes in
//                     all, until the helper closes the connection; {"closed", "sent"}
//     raw [--mark <folder>] [--from-child | --passed-to-child] [--stay-dumpable] <file>...   one connection per
//                     file: sends its bytes as they are (from a child that inherited the connection, with
//                     --from-child, or from a child started before the connection existed that was handed it
//                     over a local socket, with --passed-to-child), closes the sending
//                     side and lists the reply frames that come back before the helper closes
//                     the connection
//
// Each outcome is one JSON line on standard output: {"status", "standardOutput", "standardError"}
// for commands, {"status", "message"} for mutations, {"moved"} or {"failure"} for installer-move, {"version"} / {"protocolVersion"} / {"cancelled"}, or {"failure"} when the
// helper gave no reply.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/Clock.h"
#include "base/Log.h"
#include "helper/WardkeepClient.h"
#include "install/QuitPrompting.h"
#include "platform/CodeLoadingSettings.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "platform/RunningApplications.h"
#include "shared/WardkeepProtocol.h"
#include "process/ShellExecutor.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "trust/StrictAppleCodeInspector.h"

using namespace tandrel;

namespace {

nlohmann::json commandOutcome(const std::expected<std::string, WardkeepCommandError>& outcome) {
    if (outcome) return {{"status", 0}, {"standardOutput", *outcome}, {"standardError", ""}};
    if (const auto* error = std::get_if<WardkeepClientError>(&outcome.error());
        error != nullptr && error->kind == WardkeepClientError::Kind::commandFailed)
        return {{"status", error->status}, {"standardOutput", ""}, {"standardError", error->message}};
    return {{"failure", describe(outcome.error())}};
}

void waitForFile(const std::filesystem::path& marker) {
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The reply frames the helper sent back on a connection that carried `bytes`, in the order
// they came, until it closed the connection (null when it could not connect; a trailing
// partial frame is reported as the text "partial"). With a marker folder, each frame leaves
// "<folder>/reply-<id>" as it arrives.
enum class Sender { self, inheritingChild, childHandedTheConnection };

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the helper may close before it has read everything
        sent += static_cast<std::size_t>(n);
    }
}

// A child that exists before the connection does: it waits for a descriptor over `channel`
// (SCM_RIGHTS) and sends `bytes` on it.
pid_t startReceivingChild(int channel, const std::string& bytes) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, 0) <= 0) ::_exit(1);
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) ::_exit(1);
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
    sendAll(passed, bytes);
    ::_exit(0);
}

bool handOver(int channel, int fd) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, 0) == 1;
}

nlohmann::json rawExchange(const std::string& socketPath, const std::string& bytes,
                           const std::optional<std::filesystem::path>& markers, Sender sender) {
    int channel[2] = {-1, -1};
    pid_t receiver = -1;
    if (sender == Sender::childHandedTheConnection) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return nullptr;
        receiver = startReceivingChild(channel[1], bytes);
        ::close(channel[1]);
    }
    auto connected = connectWardkeepSocket(socketPath);
    if (!connected) return nullptr;
    const int fd = *connected;
    if (sender == Sender::self) {
        sendAll(fd, bytes);
    } else if (sender == Sender::childHandedTheConnection) {
        handOver(channel[0], fd);
        ::close(channel[0]);
        ::waitpid(receiver, nullptr, 0);
    } else if (const pid_t child = ::fork(); child == 0) {
        sendAll(fd, bytes);
        ::_exit(0);
    } else if (child > 0) {
        ::waitpid(child, nullptr, 0);
    }
    ::shutdown(fd, SHUT_WR);
    nlohmann::json frames = nlohmann::json::array();
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        while (pending.size() >= 4) {
            const auto* header = reinterpret_cast<const unsigned char*>(pending.data());
            const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                       (std::size_t{header[2]} << 8) | std::size_t{header[3]};
            if (pending.size() - 4 < length) break;
            auto reply = nlohmann::json::parse(pending.substr(4, length), nullptr, false);
            pending.erase(0, 4 + length);
            if (markers && reply.is_object() && reply.contains("id"))
                std::ofstream(*markers / ("reply-" + reply["id"].dump())).close();
            frames.push_back(std::move(reply));
        }
    }
    ::close(fd);
    if (!pending.empty()) frames.push_back("partial");
    return frames;
}

// Connections that ask for the version once and then stay silent, until `release` exists; the
// counts go to `state` (written beside and renamed) whenever they change.
nlohmann::json holdConnections(const std::string& socketPath, int count, const std::filesystem::path& state,
                               const std::filesystem::path& release) {
    const std::string request = [] {
        const std::string body = R"({"id":1,"method":"getVersionWithReply:","arguments":{}})";
        const auto n = static_cast<std::uint32_t>(body.size());
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} + body;
    }();
    std::vector<int> accepted;
    int refused = 0;
    for (int index = 0; index < count; ++index) {
        auto connected = connectWardkeepSocket(socketPath);
        if (!connected) {
            ++refused;
            continue;
        }
        const int fd = *connected;
        sendAll(fd, request);
        // The reply's header and body, or the end of the connection (refused).
        std::string reply;
        auto replyLength = [&reply]() -> std::size_t {
            if (reply.size() < 4) return SIZE_MAX;
            const auto* header = reinterpret_cast<const unsigned char*>(reply.data());
            return 4 + ((std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
                        std::size_t{header[3]});
        };
        char buffer[4096];
        ssize_t n = 0;
        while (reply.size() < replyLength() && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() < replyLength()) {
            ++refused;
            ::close(fd);
            continue;
        }
        if (index % 2 == 1) sendAll(fd, std::string("\0\0", 2));  // inside a frame
        accepted.push_back(fd);
    }
    auto openCount = [&] {
        int open = 0;
        for (int fd : accepted) {
            pollfd ready{fd, POLLIN, 0};
            char byte;
            if (::poll(&ready, 1, 0) == 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++open;
        }
        return open;
    };
    nlohmann::json counts{{"accepted", accepted.size()}, {"refused", refused}, {"open", -1}};
    while (true) {
        const int open = openCount();
        if (counts["open"] != open) {
            counts["open"] = open;
            const auto staged = state.string() + ".new";
            std::ofstream(staged) << counts.dump();
            std::filesystem::rename(staged, state);
        }
        if (std::filesystem::exists(release)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : accepted) ::close(fd);
    return counts;
}

// A request begun and then fed a byte at a time: whether the helper closed the connection before
// `count` bytes of it were sent, and how many were.
nlohmann::json trickle(const std::string& socketPath, int intervalMilliseconds, int count) {
    auto connected = connectWardkeepSocket(socketPath);
    if (!connected) return {{"failure", "no connection"}};
    const int fd = *connected;
    const std::string header{'\0', '\0', '\x03', '\xe8'};  // 1,000 bytes follow
    int sent = 0;
    bool closed = false;
    for (; sent < count; ++sent) {
        pollfd ready{fd, POLLIN, 0};
        char byte;
        if (::poll(&ready, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
            closed = true;
            break;
        }
        const char next = sent < 4 ? header[static_cast<std::size_t>(sent)] : 'x';
        if (::send(fd, &next, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        if (sent >= 4) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMilliseconds));
    }
    ::close(fd);
    return {{"closed", closed}, {"sent", sent}};
}

// The client's own log lines go to standard error, leaving standard output to the outcome.
class StandardErrorLogSink final : public LogSink {
public:
    void writeLine(std::string_view line) override { (void)!::write(2, line.data(), line.size()); }
};

}  // namespace

int main(int argc, char** argv) {
    // It stands for the application: it drops what names code to load first, as the
    // application's main does (a second build, for the tests of the helper's own check, keeps it).
#ifndef WARDKEEP_TEST_CLIENT_KEEPS_START
    argc = startWithoutCodeLoadingSettings(argc, argv);
#endif
    // The application's network stack reads OpenSSL's configuration at its first request.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    setLogSink(std::make_shared<StandardErrorLogSink>());
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() < 5 || arguments[0] != "--socket" || arguments[2] != "--peer-uid") {
        std::cerr << "usage: wardkeep_test_client --socket <path> --peer-uid <uid> <command> ...\n";
        return 64;
    }
    WardkeepClientConfiguration configuration;
    configuration.socketPath = arguments[1];
    configuration.expectedPeerUid = static_cast<uid_t>(std::stoul(arguments[3]));
    configuration.registration.isTestHost = true;
    WardkeepClient client(configuration, BootClock::shared());
    std::string command = arguments[4];
    std::vector<std::string> requestArguments(arguments.begin() + 5, arguments.end());
    // "repeat <n> run|mutate ...": the same request n times on one client, the outcomes in order.
    int repeats = 1;
    if (command == "repeat" && requestArguments.size() >= 2) {
        repeats = std::stoi(requestArguments[0]);
        command = requestArguments[1];
        requestArguments.erase(requestArguments.begin(), requestArguments.begin() + 2);
        if (repeats < 1 || (command != "run" && command != "mutate")) return 64;
    }
    nlohmann::json outcome;
    nlohmann::json outcomes = nlohmann::json::array();
    for (int round = 0; round < repeats; ++round) {
        std::vector<std::string> rest = requestArguments;
        if (command == "version") {
            auto version = client.queryHelperVersion(30);
            outcome = version ? nlohmann::json{{"version", *version}} : nlohmann::json{{"failure", "no reply"}};
        } else if (command == "protocol-version") {
            auto version = client.queryApplicationBundleProtocolVersion();
            outcome = version ? nlohmann::json{{"protocolVersion", *version}} : nlohmann::json{{"failure", version.error().description()}};
        } else if (command == "run") {
            std::optional<std::string> id;
            double timeout = 120;
            while (rest.size() >= 2 && (rest[0] == "--id" || rest[0] == "--timeout")) {
                if (rest[0] == "--id") id = rest[1];
                else timeout = std::stod(rest[1]);
                rest.erase(rest.begin(), rest.begin() + 2);
            }
            if (rest.empty()) return 64;
            const std::string tool = rest.front();
            outcome = commandOutcome(client.runCommand(id, tool, {rest.begin() + 1, rest.end()}, timeout));
        } else if ((command == "run-then-cancel" && rest.size() >= 3) || (command == "run-then-cancel-noting" && rest.size() >= 4)) {
            // run-then-cancel-noting: the time the cancel's reply came (seconds since the epoch) is
            // written to the file named first.
            std::optional<std::filesystem::path> noted;
            if (command == "run-then-cancel-noting") {
                noted = rest[0];
                rest.erase(rest.begin());
            }
            const std::string id = rest[0];
            const std::filesystem::path marker = rest[1];
            const std::string tool = rest[2];
            const std::vector<std::string> toolArguments(rest.begin() + 3, rest.end());
            auto running = std::async(std::launch::async, [&] { return client.runCommand(id, tool, toolArguments, 120); });
            waitForFile(marker);
            const bool cancelled = client.cancelCommand(id);
            if (noted) {
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                std::ofstream(*noted) << std::fixed << std::chrono::duration<double>(now).count() << "\n";
            }
            outcome = commandOutcome(running.get());
            outcome["cancelled"] = cancelled;
        } else if (command == "run-and-leave" && rest.size() >= 2) {
            const std::filesystem::path marker = rest[0];
            const std::string tool = rest[1];
            const std::vector<std::string> toolArguments(rest.begin() + 2, rest.end());
            auto running = std::async(std::launch::async, [&] { return client.runCommand(std::nullopt, tool, toolArguments, 120); });
            waitForFile(marker);
            std::cout << nlohmann::json{{"left", true}}.dump() << std::endl;
            std::_Exit(0);  // the connection ends with the process, its command still running
        } else if (command == "mutate" && (rest.size() == 2 || rest.size() == 3)) {
            const auto mutation = privilegedApplicationBundleMutationFromRawValue(rest[0]);
            if (!mutation) return 64;
            const PrivilegedApplicationBundleRequest request(
                *mutation, rest[1], rest.size() == 3 ? std::optional<std::filesystem::path>(rest[2]) : std::nullopt);
            auto done = client.performApplicationBundleMutation(request, 180);
            const auto* error = done ? nullptr : std::get_if<WardkeepClientError>(&done.error());
            if (done) outcome = {{"status", 0}, {"message", ""}};
            else if (error != nullptr && error->kind == WardkeepClientError::Kind::commandFailed)
                outcome = {{"status", error->status}, {"message", error->message}};
            else outcome = {{"failure", error != nullptr ? error->description() : std::string("the request could not be encoded")}};
        } else if (command == "installer-move" && rest.size() == 2) {
            PrivilegedShellExecutor shell(std::make_shared<ProcessRunner>());
            ProcRunningApplications applications;
            DecliningQuitPrompt prompt;
            TransactionalAppBundleInstaller::Dependencies dependencies;
            dependencies.shell = &shell;
            dependencies.helper = [&client](const PrivilegedApplicationBundleRequest& request, double timeout) {
                return client.performApplicationBundleMutation(request, timeout);
            };
            dependencies.runningApplications = &applications;
            dependencies.quitPrompt = &prompt;
            dependencies.clock = &BootClock::shared();
            // A move needs none of the install's records: each stands for "no Application Support folder".
            DurableUpdateTransactionJournal journal{std::filesystem::path(DurableUpdateTransactionJournal::unavailableRoot)};
            DurableAcceptedTrustDecisionStore decisions{std::filesystem::path(DurableAcceptedTrustDecisionStore::unavailableRoot)};
            VolumeTransactionStoragePreflight preflight;
            SecurityStrictAppleCodeInspector inspector{CodeSigningAnchors()};
            DefaultRecoveredApplicationValidator validator(inspector);
            dependencies.journal = &journal;
            dependencies.storagePreflight = &preflight;
            dependencies.acceptedTrustDecisionStore = &decisions;
            dependencies.applicationValidator = &validator;
            const TransactionalAppBundleInstaller installer(std::move(dependencies));
            const auto moved = installer.moveItem(rest[0], rest[1]);
            outcome = moved ? nlohmann::json{{"moved", true}} : nlohmann::json{{"failure", describe(moved.error())}};
        } else if (command == "install-pkg" && rest.size() == 4) {
            auto done = client.installVerifiedPackage(rest[0], rest[1], std::stoll(rest[2]), rest[3], 920);
            if (done) outcome = {{"status", 0}, {"message", ""}};
            else if (done.error().kind == WardkeepClientError::Kind::commandFailed)
                outcome = {{"status", done.error().status}, {"message", done.error().message}};
            else outcome = {{"failure", done.error().description()}};
        } else if (command == "check" && rest.size() == 1) {
            auto daemon = std::make_shared<RecordedDaemonService>(rest[0], [] {});
            configuration.registration.daemon = daemon;
            WardkeepClient checking(configuration, BootClock::shared());
            if (daemon->status() == WardkeepDaemonStatus::notRegistered) (void)daemon->registerDaemon();
            auto reachable = checking.ensureHelperReachable();
            outcome = {{"status", std::string(wardkeepDaemonStatusName(daemon->status()))},
                       {"reachable", reachable.has_value()},
                       {"versionChecked", checking.versionChecked()},
                       {"protocolVersion", checking.queryApplicationBundleProtocolVersion().value_or(-1)}};
            if (!reachable) outcome["error"] = reachable.error().description();
        } else if (command == "hold" && rest.size() == 3) {
            if (configuration.expectedPeerUid != ::geteuid()) ::prctl(PR_SET_DUMPABLE, 0);
            outcome = holdConnections(configuration.socketPath.string(), std::stoi(rest[0]), rest[1], rest[2]);
        } else if (command == "trickle" && rest.size() == 2) {
            if (configuration.expectedPeerUid != ::geteuid()) ::prctl(PR_SET_DUMPABLE, 0);
            outcome = trickle(configuration.socketPath.string(), std::stoi(rest[0]), std::stoi(rest[1]));
        } else if (command == "raw") {
            std::optional<std::filesystem::path> markers;
            if (rest.size() >= 2 && rest[0] == "--mark") {
                markers = rest[1];
                rest.erase(rest.begin(), rest.begin() + 2);
            }
            // The connection's requests written by a child of this process, which inherited it.
            Sender sender = Sender::self;
            if (!rest.empty() && (rest[0] == "--from-child" || rest[0] == "--passed-to-child")) {
                sender = rest[0] == "--from-child" ? Sender::inheritingChild : Sender::childHandedTheConnection;
                rest.erase(rest.begin());
            }
            // Made as the application's connection makes itself, unless the test wants a peer that
            // other processes of its user could attach to.
            if (!rest.empty() && rest[0] == "--stay-dumpable") {
                rest.erase(rest.begin());
            } else if (configuration.expectedPeerUid != ::geteuid()) {
                ::prctl(PR_SET_DUMPABLE, 0);
            }
            outcome = nlohmann::json::array();
            for (const auto& file : rest) {
                std::ifstream stream(file, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
                outcome.push_back(rawExchange(configuration.socketPath.string(), bytes, markers, sender));
            }
        } else {
            return 64;
        }
        outcomes.push_back(outcome);
    }
    if (repeats > 1) outcome = {{"outcomes", outcomes}};
    std::cout << outcome.dump() << std::endl;
    return outcome.is_object() && outcome.contains("failure") ? 3 : 0;
}
