#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shared/WardkeepProtocol.h"

namespace tandrel {

class WardkeepDaemonService;

// The connection: one Unix-domain stream socket with a reader thread that hands each reply to
// the exchange that waits for it. A connection that could not be made, or that broke, fails
// every exchange through its error handler.
class WardkeepConnection {
public:
    using ReplyHandler = std::function<void(const WardkeepReply&)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    WardkeepConnection(const std::filesystem::path& socketPath, uid_t expectedPeerUid,
                       WardkeepDaemonService* onDemand, std::function<void()> lossHandler);

    ~WardkeepConnection();

    WardkeepConnection(const WardkeepConnection&) = delete;
    WardkeepConnection& operator=(const WardkeepConnection&) = delete;

    // Queues the request with the next id for the writer and returns that id (0 when it failed
    // at once). Exactly one handler runs unless abandon() comes first; the handlers may run on
    // the reader or writer thread or on this one. Nothing here waits for the peer.
    std::uint64_t send(WardkeepRequest request, ReplyHandler onReply, ErrorHandler onError);

    // The exchange stopped waiting (its time-out): it leaves the pending table, and its frame is
    // not sent when the writer has not started it. A frame cut off half-way would leave the
    // stream unreadable, so one being written is abandoned by ending the connection.
    void abandon(std::uint64_t id);

    // Ends the connection without reporting a loss; exchanges still waiting fail.
    void invalidate();

private:
    struct Pending {
        WardkeepMethod method;
        ReplyHandler onReply;
        ErrorHandler onError;
    };
    struct Outgoing {
        std::uint64_t id;
        std::string body;
    };

    // Called with mutex_ held.
    void interruptWriter();

    // Writes queued frames one after the other, never under the lock. A peer that stops
    // reading blocks only this thread, and only until the frame's exchange gives up or the
    // connection is invalidated.
    void writeLoop();

    // Empty on success, else why the frame could not be written.
    std::string writeFrame(const Outgoing& frame);

    static int connectSocket(const std::filesystem::path& path, std::string& failure);

    void readLoop();

    // The failure as the user reads it: the helper's refusal of a user it does not serve is
    // named as such.
    std::string refusalReason(std::string failure) const;

    std::function<void()> lossHandler_;
    const uid_t expectedPeerUid_;
    std::atomic<bool> answered_{false};  // a reply frame has come
    int fd_ = -1;
    std::mutex mutex_;
    bool dead_ = false;
    bool invalidated_ = false;
    bool lossReported_ = false;
    std::string deadReason_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::deque<Outgoing> outgoing_;
    std::uint64_t writing_ = 0;  // the id whose frame the writer is writing
    std::condition_variable writerWake_;
    int wakeRead_ = -1;  // a byte here wakes a writer that waits for the socket
    int wakeWrite_ = -1;
    std::jthread reader_;
    std::jthread writer_;
};

}  // namespace tandrel
