/*
 * Runs the client's side of the helper connection over one stream socket, with one thread for
 * requests and one for replies. send() files the handlers under a new id and queues the encoded
 * body, writeLoop() frames and sends it, and readLoop() finds the handlers again by the reply's
 * id. Whoever removes an entry from pending_ under mutex_ alone may call its handler, which keeps
 * reply, failure and abandon() from claiming the same exchange. The first failure to set dead_
 * fixes deadReason_ for later calls to send().
 */
#include "helper/WardkeepConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ThreadPriority.h"
#include "base/Log.h"
#include "helper/WardkeepRegistration.h"
#include "shared/WardkeepAdministrators.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "Wardkeep";

}  // namespace

WardkeepConnection::WardkeepConnection(const std::filesystem::path& socketPath, uid_t expectedPeerUid,
                                       WardkeepDaemonService* onDemand, std::function<void()> lossHandler)
    : lossHandler_(std::move(lossHandler)), expectedPeerUid_(expectedPeerUid) {
    // A helper of another user trusts this process for as long as the connection lasts, so no
    // other process of our user may attach to it or write its memory: the helper refuses a peer
    // that allows it.
    if (expectedPeerUid != ::geteuid()) ::prctl(PR_SET_DUMPABLE, 0);
    std::string failure;
    fd_ = connectSocket(socketPath, failure);
    // connectSocket() leaves its cause in errno. A missing socket file or one nobody listens on
    // may only mean that the daemon is not running, so it is started and the connection tried once
    // more; other errors go straight to the failure below.
    if (fd_ < 0 && onDemand != nullptr && (errno == ENOENT || errno == ECONNREFUSED) && onDemand->startOnDemand()) {
        fd_ = connectSocket(socketPath, failure);
    }
    if (fd_ >= 0) {
        auto peer = wardkeepPeerCredentials(fd_);
        // Root is accepted beside the expected user: with expectedPeerUid 1000, a peer of uid 0 or
        // 1000 passes and 1001 is refused.
        if (!peer || (peer->uid != 0 && peer->uid != expectedPeerUid)) {
            // Whoever listens there is not the helper: send it nothing.
            writeLog(peer ? "Refusing helper socket served by uid " + std::to_string(peer->uid)
                          : std::string("Refusing helper socket whose peer is unknown"),
                     UpdateLogLevel::error, kCategory);
            ::close(fd_);
            fd_ = -1;
            failure = "The helper socket is not served by the privileged helper.";
        }
    }
    // Both ends are non-blocking: the writer drains the pipe until a read would block, and
    // interruptWriter() writes to it while holding mutex_.
    int wake[2];
    if (fd_ >= 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd_);
        fd_ = -1;
        failure = std::string("Couldn't communicate with a helper application: ") + std::strerror(errno);
    }
    if (fd_ < 0) {
        // No thread starts and no handler is called from the constructor. The first send()
        // delivers deadReason_ and reports the loss instead.
        dead_ = true;
        deadReason_ = failure;
        return;
    }
    // The descriptors are set before the threads start and closed after both are joined, so the
    // threads can use them without the lock.
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    reader_ = std::jthread([this] {
        enterBackgroundPriority();
        readLoop();
    });
    writer_ = std::jthread([this] {
        enterBackgroundPriority();
        writeLoop();
    });
}

// invalidate() must come first, as it wakes a reader blocked on the socket and a waiting writer;
// the joins would otherwise hang. This must not run on either of those threads, which cannot join
// themselves.
WardkeepConnection::~WardkeepConnection() {
    invalidate();
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

std::uint64_t WardkeepConnection::send(WardkeepRequest request, ReplyHandler onReply, ErrorHandler onError) {
    bool reportLoss = false;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        if (dead_) {
            failure = deadReason_;
            // The loss is reported once, by send() or readLoop(), whichever comes first, and not
            // after invalidate().
            reportLoss = !lossReported_ && !invalidated_;
            lossReported_ = true;
        } else {
            // Ids start at 1, which leaves 0 free to mean a failed send or an idle writer. A
            // request that cannot be encoded uses up its id but leaves the connection alive.
            request.id = nextId_++;
            auto body = encodeWardkeepRequest(request);
            if (!body) {
                failure = body.error().description();
            } else {
                // The entry is filed before the frame can leave, because readLoop() drops a reply
                // whose id it does not find.
                pending_.emplace(request.id, Pending{request.method, onReply, onError});
                outgoing_.push_back(Outgoing{request.id, std::move(*body)});
                writerWake_.notify_one();
                return request.id;
            }
        }
    }
    onError(failure);
    if (reportLoss && lossHandler_) lossHandler_();
    return 0;
}

void WardkeepConnection::abandon(std::uint64_t id) {
    // An idle writer has writing_ at 0, so this id would match it below and wake it for nothing.
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    // A late reply now finds no entry and is dropped. If another thread has already taken the
    // entry, its handler still runs.
    pending_.erase(id);
    std::erase_if(outgoing_, [id](const Outgoing& frame) { return frame.id == id; });
    if (writing_ == id) interruptWriter();
}

void WardkeepConnection::invalidate() {
    std::map<std::uint64_t, Pending> orphans;
    {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        invalidated_ = true;
        if (!dead_) {
            dead_ = true;
            deadReason_ = "The connection to the helper was invalidated.";
        }
        // shutdown() wakes the blocked threads but keeps the descriptor number reserved while they
        // still use it; closing is left to the destructor.
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        orphans.swap(pending_);
        outgoing_.clear();
        interruptWriter();
    }
    // Handlers run outside the lock because mutex_ is not recursive and a handler may call send()
    // or abandon().
    for (auto& [id, pending] : orphans) pending.onError("The connection to the helper was invalidated.");
}

// The writer waits in one of two places: on writerWake_ for a frame, or in poll() for room in the
// socket. The notification reaches the first and the byte the second. A full pipe needs no further
// byte, so the result is ignored.
void WardkeepConnection::interruptWriter() {
    writerWake_.notify_all();
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        (void)!::write(wakeWrite_, &byte, 1);
    }
}

void WardkeepConnection::writeLoop() {
    for (;;) {
        Outgoing frame;
        {
            std::unique_lock lock(mutex_);
            writerWake_.wait(lock, [&] { return dead_ || !outgoing_.empty(); });
            if (dead_) return;
            frame = std::move(outgoing_.front());
            outgoing_.pop_front();
            // Set under the same lock as the removal from the queue, so abandon() finds the frame
            // either queued or being written.
            writing_ = frame.id;
        }
        std::string failure = writeFrame(frame);
        if (!failure.empty()) failure = refusalReason(std::move(failure));
        std::optional<Pending> failed;
        {
            std::lock_guard lock(mutex_);
            writing_ = 0;
            // Empty also covers a frame abandoned before its first byte, after which the next
            // frame can follow.
            if (failure.empty()) continue;
            if (auto found = pending_.find(frame.id); found != pending_.end()) {
                failed = std::move(found->second);
                pending_.erase(found);
            }
            if (!dead_) {
                dead_ = true;
                deadReason_ = failure;
            }
            // The reader sees the broken stream too, fails what still waits and reports the loss.
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        if (failed) failed->onError(failure);
        return;
    }
}

std::string WardkeepConnection::writeFrame(const Outgoing& frame) {
    auto encoded = encodeWardkeepFrame(frame.body);
    if (!encoded) return encoded.error().description();
    const std::string& bytes = *encoded;
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. MSG_DONTWAIT moves
        // the waiting into poll(), where the wake pipe can end it.
        const ssize_t count = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return WardkeepWireError{WardkeepWireError::Kind::ioFailed, errno, {}}.description();
        pollfd waits[2] = {{fd_, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            return WardkeepWireError{WardkeepWireError::Kind::ioFailed, errno, {}}.description();
        // The byte may be left over from an earlier frame, so it only prompts a fresh look at the
        // state under the lock.
        if (waits[1].revents != 0) {
            char drained[64];
            while (::read(wakeRead_, drained, sizeof drained) > 0) {
            }
            std::lock_guard lock(mutex_);
            if (dead_) return deadReason_;
            if (!pending_.contains(frame.id)) {
                // With 0 of 10 bytes sent, the frame is skipped. With 4 sent, the peer would read
                // the next frame as the missing 6, so the connection has to end.
                if (written == 0) return {};  // dropped before its first byte: the stream is intact
                return "A message to the helper could not be delivered in time.";
            }
        }
    }
    return {};
}

std::string WardkeepConnection::refusalReason(std::string failure) const {
    // The helper ends a connection it refuses without a word. It serves only root and the
    // members of its administrator group: a user outside that group is told so.
    const uid_t self = ::geteuid();
    // One received frame shows that the helper serves this user, so the original failure stands
    // from then on.
    if (answered_ || self == 0 || self == expectedPeerUid_ ||
        isWardkeepAdministrator(self, configuredWardkeepAdministratorGroup(kWardkeepConfigurationPath)))
        return failure;
    return std::string(kWardkeepAdministratorsOnly);
}

int WardkeepConnection::connectSocket(const std::filesystem::path& path, std::string& failure) {
    auto fd = connectWardkeepSocket(path.string());
    if (fd) return *fd;
    failure = fd.error() == ENAMETOOLONG
                  ? std::string("The helper socket path is not usable.")
                  : std::string("Couldn't communicate with a helper application: ") + std::strerror(fd.error());
    // Set last, since building the message may change errno and the constructor decides by it
    // whether to start the daemon.
    errno = fd.error();
    return -1;
}

void WardkeepConnection::readLoop() {
    std::string reason;
    for (;;) {
        auto frame = readWardkeepFrame(fd_);
        if (!frame) {
            reason = refusalReason(frame.error().kind == WardkeepWireError::Kind::closed
                                       ? std::string("The connection to the helper was interrupted.")
                                       : frame.error().description());
            break;
        }
        // Atomic because the writer reads it in refusalReason() without the lock.
        answered_ = true;
        auto id = wardkeepReplyId(*frame);
        // Without an id the frame belongs to no exchange, so the connection ends. A reply that has
        // an id but cannot be decoded fails only its own exchange.
        if (!id) {
            reason = id.error().description();
            break;
        }
        Pending pending;
        {
            std::lock_guard lock(mutex_);
            auto found = pending_.find(*id);
            if (found == pending_.end()) continue;  // an abandoned or unknown exchange
            pending = std::move(found->second);
            pending_.erase(found);
        }
        auto reply = decodeWardkeepReply(pending.method, *frame);
        if (reply) {
            pending.onReply(*reply);
        } else {
            pending.onError(reply.error().description());
        }
    }
    std::map<std::uint64_t, Pending> orphans;
    bool reportLoss = false;
    {
        std::lock_guard lock(mutex_);
        // Keeps an earlier reason set by the writer or invalidate().
        if (!dead_) {
            dead_ = true;
            deadReason_ = reason;
        }
        orphans.swap(pending_);
        outgoing_.clear();
        interruptWriter();
        reportLoss = !lossReported_ && !invalidated_;
        lossReported_ = true;
    }
    for (auto& [id, pending] : orphans) pending.onError(reason);
    if (reportLoss && lossHandler_) lossHandler_();
}

}  // namespace tandrel
