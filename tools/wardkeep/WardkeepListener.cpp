#include "WardkeepListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "DaemonLog.h"
#include "base/Clock.h"
#include "Wardkeep.h"
#include "shared/WardkeepAdministrators.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

namespace {

constexpr int kSystemdFirstDescriptor = 3;

// The write side of one connection, shared by the replies still owed on it. A reply is sent at
// most once; writes of several replies never interleave; a reply that cannot be written whole
// within 30 s (the client stopped reading, or reads too slowly) ends the connection: a reply
// nobody reads holds its place no longer than that.
constexpr std::chrono::milliseconds kReplySendLimit{30000};

class ReplyChannel {
public:
    explicit ReplyChannel(int fd) : fd_(fd) {}
    ~ReplyChannel() { ::close(fd_); }

    void send(WardkeepMethod method, const WardkeepReply& reply) {
        auto body = encodeWardkeepReply(method, reply);
        auto frame = body ? encodeWardkeepFrame(*body) : std::unexpected(body.error());
        std::lock_guard lock(mutex_);
        if (broken_) return;
        if (!frame || !writeWithin(*frame, kReplySendLimit)) {
            broken_ = true;
            ::shutdown(fd_, SHUT_RDWR);
        }
    }
    void end() {
        std::lock_guard lock(mutex_);
        broken_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }
    int fd() const { return fd_; }
    // Replies promised on this connection and not yet sent (commands still running).
    void promise() { owed_.fetch_add(1); }
    void settle() { owed_.fetch_sub(1); }
    bool owesReplies() const { return owed_.load() > 0; }

private:
    // Writes the whole frame within `limit`, however the client reads it (a byte at a time too).
    bool writeWithin(const std::string& frame, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t written = 0;
        while (written < frame.size()) {
            const ssize_t count = ::send(fd_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count >= 0) {
                written += static_cast<std::size_t>(count);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd writable{fd_, POLLOUT, 0};
            if (::poll(&writable, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        }
        return true;
    }

    const int fd_;
    std::mutex mutex_;
    bool broken_ = false;
    std::atomic<int> owed_{0};
};

// One owed reply: whoever calls first sends it; later calls do nothing. A request that runs work
// holds its running place until its reply is sent.
class OwedReply {
public:
    OwedReply(std::shared_ptr<ReplyChannel> channel, const WardkeepRequest& request)
        : channel_(std::move(channel)), method_(request.method), id_(request.id) {
        channel_->promise();
    }
    ~OwedReply() {
        if (!sent_.exchange(true)) channel_->settle();
    }
    OwedReply(const OwedReply&) = delete;
    OwedReply& operator=(const OwedReply&) = delete;
    void hold(std::unique_ptr<WardkeepPlaces::RunningRequest> place) { place_ = std::move(place); }
    void send(WardkeepReply reply) {
        if (sent_.exchange(true)) return;
        reply.id = id_;
        channel_->send(method_, reply);
        place_.reset();
        channel_->settle();
    }

private:
    std::shared_ptr<ReplyChannel> channel_;
    WardkeepMethod method_;
    std::uint64_t id_;
    std::atomic<bool> sent_{false};
    std::unique_ptr<WardkeepPlaces::RunningRequest> place_;
};

Wardkeep::CommandReply commandReply(const std::shared_ptr<OwedReply>& owed) {
    return [owed](std::int32_t status, std::string standardOutput, std::string standardError) {
        WardkeepReply reply;
        reply.status = status;
        reply.standardOutput = std::move(standardOutput);
        reply.standardError = std::move(standardError);
        owed->send(std::move(reply));
    };
}

void dispatch(Wardkeep& service, const WardkeepRequest& request, const std::shared_ptr<OwedReply>& owed) {
    WardkeepReply reply;
    switch (request.method) {
        case WardkeepMethod::getVersion:
            reply.version = service.getVersion();
            return owed->send(reply);
        case WardkeepMethod::getApplicationBundleProtocolVersion:
            reply.protocolVersion = service.getApplicationBundleProtocolVersion();
            return owed->send(reply);
        case WardkeepMethod::runCommand:
            return service.runCommand(request.toolPath, request.arguments, commandReply(owed));
        case WardkeepMethod::runCommandWithCommandID:
            return service.runCommandWithCommandID(request.commandID, request.toolPath, request.arguments,
                                                   commandReply(owed));
        case WardkeepMethod::cancelCommand:
            return service.cancelCommand(request.commandID, [&owed](bool found) {
                WardkeepReply answer;
                answer.result = found;
                owed->send(answer);
            });
        case WardkeepMethod::installVerifiedPackage:
            return service.installVerifiedPackage(
                request.packagePath, request.expectedSHA256, request.expectedByteCount, request.expectedTeamIdentifier,
                [owed](std::int32_t status, std::string standardOutput, std::string standardError) {
                    WardkeepReply answer;
                    answer.status = status;
                    answer.text = std::move(standardOutput);
                    answer.message = std::move(standardError);
                    owed->send(std::move(answer));
                });
        case WardkeepMethod::performApplicationBundleMutation:
            return service.performApplicationBundleMutation(request.requestData, [owed](std::int32_t status, std::string message) {
                WardkeepReply answer;
                answer.status = status;
                answer.message = std::move(message);
                owed->send(std::move(answer));
            });
    }
}

// One read from the connection, taken only from the validated process. With SO_PASSCRED the
// kernel names the sender of every piece it hands out, and never joins the writes of two
// senders in one read.
struct SenderRead {
    enum class Kind { ok, closed, broken, foreign, idle } kind = Kind::ok;
    pid_t sender = 0;
    int error = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until the connection has something to read (or was closed), at most until `deadline`;
// between requests (no deadline) for the idle time, and for as long as a reply is still owed on
// it. False when it waited in vain.
bool awaitReadable(int fd, int idleMilliseconds, const ReplyChannel& channel, const std::optional<SteadyTime>& deadline) {
    for (;;) {
        int wait = idleMilliseconds;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            wait = static_cast<int>(std::min<long long>(left, idleMilliseconds));
        }
        pollfd ready{fd, POLLIN, 0};
        const int count = ::poll(&ready, 1, wait);
        if (count > 0) return true;
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return true;  // the read itself reports the failure
        if (deadline) continue;      // the loop's start finds whether it has passed
        if (channel.owesReplies()) continue;
        return false;
    }
}

// Reads exactly `size` bytes, each from the validated process, before the frame's deadline.
SenderRead readFromSender(int fd, char* buffer, std::size_t size, bool atBoundary, const WardkeepPeerValidator::Verdict& peer,
                          int idleMilliseconds, const ReplyChannel& channel, SteadyTime deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (!awaitReadable(fd, idleMilliseconds, channel, deadline)) return {SenderRead::Kind::idle, 0, 0};
        iovec piece{buffer + done, size - done};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {SenderRead::Kind::broken, 0, errno};
        }
        if (count == 0) return {atBoundary && done == 0 ? SenderRead::Kind::closed : SenderRead::Kind::broken, 0, 0};
        std::optional<ucred> sender;
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != SOL_SOCKET) continue;
            if (item->cmsg_type == SCM_CREDENTIALS && item->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(item), sizeof credentials);
                sender = credentials;
            } else if (item->cmsg_type == SCM_RIGHTS) {
                // Descriptors nobody asked for: closed unread, and the sender is not our client.
                const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t index = 0; index < count; ++index) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(item) + index * sizeof(int), sizeof passed);
                    ::close(passed);
                }
                sender.reset();
                break;
            }
        }
        if (!sender || (message.msg_flags & MSG_CTRUNC) != 0 || sender->pid != peer.pid || sender->uid != peer.uid)
            return {SenderRead::Kind::foreign, sender ? sender->pid : 0, 0};
        done += static_cast<std::size_t>(count);
    }
    return {};
}

// The next request's body, every byte of it from the validated process and the whole frame
// within the idle time from the moment its first byte could be read (a peer that sends a byte now
// and then cannot stretch one request for ever); otherwise why the connection ends (empty when
// the peer closed it between requests). Called once the connection has something to read.
std::expected<std::string, std::string> readRequestFrame(int fd, std::size_t maxBytes, const WardkeepPeerValidator::Verdict& peer,
                                                         int idleMilliseconds, const ReplyChannel& channel) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMilliseconds);
    auto failure = [idleMilliseconds](const SenderRead& read) -> std::string {
        if (read.kind == SenderRead::Kind::closed) return {};
        if (read.kind == SenderRead::Kind::foreign)
            return "a request came from another process (PID " + std::to_string(read.sender) + ")";
        if (read.kind == SenderRead::Kind::idle)
            return "a request was not complete " + std::to_string(idleMilliseconds / 1000) + " s after it began";
        return WardkeepWireError{WardkeepWireError::Kind::ioFailed, read.error, {}}.description();
    };
    unsigned char header[4];
    if (auto read = readFromSender(fd, reinterpret_cast<char*>(header), 4, true, peer, idleMilliseconds, channel, deadline);
        read.kind != SenderRead::Kind::ok)
        return std::unexpected(failure(read));
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > std::min(maxBytes, kWardkeepMaxMessageBytes))
        return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::tooLarge, 0, {}}.description());
    constexpr std::size_t kChunk = 64 * 1024;
    std::string body;
    while (body.size() < length) {
        const std::size_t done = body.size();
        const std::size_t chunk = std::min<std::size_t>(length - done, kChunk);
        body.resize(done + chunk);
        if (auto read = readFromSender(fd, body.data() + done, chunk, false, peer, idleMilliseconds, channel, deadline);
            read.kind != SenderRead::Kind::ok)
            return std::unexpected(failure(read));
    }
    // The process still runs the program it was judged on (an exec would have changed it).
    if (!WardkeepPeerValidator::stillRuns(peer))
        return std::unexpected(std::string("the process no longer runs the program that was validated"));
    return body;
}

// Whether the request runs work (processes, threads) that holds a running place until its reply.
bool runsWork(WardkeepMethod method) {
    switch (method) {
        case WardkeepMethod::runCommand:
        case WardkeepMethod::runCommandWithCommandID:
        case WardkeepMethod::installVerifiedPackage:
        case WardkeepMethod::performApplicationBundleMutation:
            return true;
        case WardkeepMethod::getVersion:
        case WardkeepMethod::getApplicationBundleProtocolVersion:
        case WardkeepMethod::cancelCommand:
            return false;
    }
    return true;
}

// The reply to a request the helper has no running place for, in every method's own fields.
WardkeepReply busyReply(const std::string& why) {
    WardkeepReply reply;
    reply.status = kWardkeepBusyStatus;
    reply.standardError = why;
    reply.message = why;
    return reply;
}

std::expected<void, std::string> checkSocketFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected("The socket folder " + folder.string() + " is missing: " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected("The socket folder " + folder.string() + " is not a folder.");
    if (info.st_uid != ::geteuid())
        return std::unexpected("The socket folder " + folder.string() + " is not owned by the helper's user.");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected("The socket folder " + folder.string() + " is writable by other users.");
    return {};
}

}  // namespace

WardkeepListener::WardkeepListener(FileDescriptor listening, WardkeepSystemLayout layout, WardkeepPeerValidator validator,
                                   Clock& clock)
    : listening_(std::move(listening)),
      layout_(std::move(layout)),
      validator_(std::move(validator)),
      clock_(clock),
      places_(WardkeepPlaces::Limits{std::min(layout_.maximumConnections, kMaximumConnections), kMaximumConnectionsPerUser,
                                     kMaximumRunningRequests, kMaximumRunningRequestsPerUser}) {
    Wardkeep::removeStaleSudoersRules(layout_.sudoersDirectory);
}

std::expected<FileDescriptor, std::string> WardkeepListener::openSocket(const std::filesystem::path& socketPath) {
    const char* listenPid = std::getenv("LISTEN_PID");
    const char* listenFds = std::getenv("LISTEN_FDS");
    if (listenPid != nullptr && listenFds != nullptr && std::to_string(::getpid()) == listenPid) {
        if (std::string(listenFds) != "1") return std::unexpected(std::string("Expected exactly one socket from systemd."));
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(kSystemdFirstDescriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
            return std::unexpected(std::string("The socket from systemd is not a stream socket."));
        if (::fcntl(kSystemdFirstDescriptor, F_SETFD, FD_CLOEXEC) != 0)
            return std::unexpected(std::string("The socket from systemd is not usable."));
        return FileDescriptor(kSystemdFirstDescriptor);
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketPath.string();
    if (!socketPath.is_absolute() || text.size() >= sizeof address.sun_path)
        return std::unexpected("The socket path " + text + " is not usable.");
    if (auto folder = checkSocketFolder(socketPath.parent_path()); !folder) return std::unexpected(folder.error());
    struct stat existing {};
    if (::lstat(text.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return std::unexpected("Something that is not a socket is at " + text + ".");
        if (::unlink(text.c_str()) != 0) return std::unexpected("The stale socket " + text + " cannot be removed.");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(std::string("No socket: ") + std::strerror(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected("Cannot bind " + text + ": " + std::strerror(errno));
    const int passCredentials = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials);
    if (::chmod(text.c_str(), 0666) != 0 || ::listen(fd.get(), 128) != 0)
        return std::unexpected("Cannot listen on " + text + ": " + std::strerror(errno));
    return fd;
}

void WardkeepListener::run() {
    for (;;) {
        const int connection = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                daemonLog(UpdateLogLevel::error, std::string("Cannot accept a connection: ") + std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            daemonLog(UpdateLogLevel::error, std::string("The listener failed: ") + std::strerror(errno));
            return;
        }
        connectionThreads_.reap();
        commandThreads_.reap();
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
            ::close(connection);
            continue;
        }
        // Only root and the administrators may take a place (and so make another user's idle
        // connection give its place up); the peer check that follows refuses the others anyway.
        if (peer.uid != ::geteuid() && !isWardkeepAdministrator(peer.uid, layout_.administratorGroup)) {
            daemonLog(UpdateLogLevel::error, "Rejected connection (PID " + std::to_string(peer.pid) +
                                                 "): " + std::string(kWardkeepAdministratorsOnly));
            ::close(connection);
            continue;
        }
        // One user's connections never take every place, and when the places are full the user
        // holding the most gives one of its idle ones up: the others' requests still get in.
        auto place = places_.admitConnection(peer.uid, connection);
        if (!place) {
            daemonLog(UpdateLogLevel::error, "Refused a connection: " + place.error());
            ::close(connection);
            continue;
        }
        try {
            connectionThreads_.spawn([this, connection, place = *place] {
                serve(connection, *place);
            });
        } catch (const std::system_error& error) {
            daemonLog(UpdateLogLevel::error, std::string("Refused a connection: no thread for it: ") + error.what());
            places_.release(**place);
            ::close(connection);
        }
    }
}

void WardkeepListener::serve(int connection, WardkeepPlaces::Connection& place) {
    auto channel = std::make_shared<ReplyChannel>(connection);
    // The place is free again before the socket can close (the channel, closing it, goes last):
    // giving up a place shuts its socket down, which must still be this connection's.
    struct ReleasedPlace {
        WardkeepPlaces& places;
        WardkeepPlaces::Connection& place;
        ~ReleasedPlace() { places.release(place); }
    } released{places_, place};
    // Every piece read from now on comes with its sender's credentials.
    const int passCredentials = 1;
    if (::setsockopt(connection, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
        channel->end();
        return;
    }
    const auto verdict = validator_.validate(connection);
    if (!verdict.accepted) {
        channel->end();  // no reply of any kind
        return;
    }
    // The peer's user: what the helper reads for it, it reads with that user's rights.
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
        channel->end();
        return;
    }
    auto service = Wardkeep::create(layout_, clock_, commandThreads_, CallerIdentity::ofUser(peer.uid, peer.gid));
    const int idleMilliseconds = static_cast<int>(layout_.connectionIdleSeconds * 1000);
    const std::string who = "the connection of PID " + std::to_string(verdict.pid);
    for (;;) {
        // Between requests the connection waits for the idle time, and on while a reply is owed;
        // meanwhile it is idle, and may give its place up to another user's connection.
        const ReplyChannel* owing = channel.get();
        places_.waitForRequest(place, [owing] { return owing->owesReplies(); });
        const bool readable = awaitReadable(connection, idleMilliseconds, *channel, std::nullopt);
        if (!places_.beginRequest(place)) {
            // A connection owing replies keeps its socket until they are sent (it closes with the
            // last of them); it reads nothing more.
            if (channel->owesReplies()) {
                daemonLog(UpdateLogLevel::info, "Stopped reading " + who + " to make room for another connection; "
                                                "the replies it owes are still sent");
                return;
            }
            daemonLog(UpdateLogLevel::info, "Closed " + who + " to make room for another connection");
            channel->end();
            return;
        }
        if (!readable) {
            // A program that has nothing to ask is no fault: it connects again when it has.
            daemonLog(UpdateLogLevel::info,
                      "Closed " + who + ", idle: nothing was sent for " + std::to_string(idleMilliseconds / 1000) + " s");
            channel->end();
            return;
        }
        auto frame = readRequestFrame(connection, kMaximumRequestBytes, verdict, idleMilliseconds, *channel);
        if (!frame) {
            if (!frame.error().empty()) {
                daemonLog(UpdateLogLevel::error, "Closing " + who + ": " + frame.error());
                channel->end();
            }
            return;
        }
        auto request = decodeWardkeepRequest(*frame);
        if (!request) {
            daemonLog(UpdateLogLevel::error, "Closing " + who + ": " + request.error().description());
            channel->end();
            return;
        }
        // A request read while its place was given up is not run: its program hears the
        // connection end, and nothing was done.
        if (!places_.beginWork(place)) {
            if (!channel->owesReplies()) channel->end();
            return;
        }
        auto owed = std::make_shared<OwedReply>(channel, *request);
        if (runsWork(request->method)) {
            // A user's running requests are capped well below what the helper's descriptors allow.
            auto running = places_.admitRequest(peer.uid);
            if (!running) {
                daemonLog(UpdateLogLevel::error, "Refused a request of user " + std::to_string(peer.uid) + ": " + running.error());
                owed->send(busyReply(running.error()));
                continue;
            }
            owed->hold(std::move(*running));
        }
        dispatch(*service, *request, owed);
    }
}

}  // namespace tandrel
