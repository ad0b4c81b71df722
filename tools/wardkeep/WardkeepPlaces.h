#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tandrel {

// The helper's limited places, shared among the users it serves so that no one of them, nor a
// few, can take them all: connections (in all, and of one user), and requests running for a user
// (a command, a bundle mutation or a package installation holds processes, threads and
// descriptors until its reply is sent).
//
// A user at its own limit is refused. When every connection place is taken, a user holding more
// than its share (the places divided among the users holding one and the newcomer) gives up one
// connection, its idle one that has waited longest, else one still reading a request, and the
// newcomer takes the place. When that user has neither, or no user holds more than its share, the
// idle connection that has waited longest, of the user holding the most, gives its place up; only
// when there is none does the oldest connection owing a reply of the user beyond its share give
// its place up, and then only its reading ends: its running requests go on and their replies are
// still sent. A connection waiting for its next request that owes no reply is idle.
class WardkeepPlaces {
public:
    struct Limits {
        std::size_t connections = 64;
        std::size_t connectionsPerUser = 16;
        std::size_t runningRequests = 256;
        std::size_t runningRequestsPerUser = 8;
    };

    // One connection's place, from its acceptance until its reader ends.
    class Connection {
    public:
        uid_t uid() const { return uid_; }
        int fd() const { return fd_; }

    private:
        friend class WardkeepPlaces;
        uid_t uid_ = 0;
        int fd_ = -1;
        std::uint64_t number_ = 0;
        bool waiting_ = false;  // its reader waits for the next request
        std::chrono::steady_clock::time_point waitingSince_{};
        std::function<bool()> owesReplies_;
        bool working_ = false;  // a request read and handed on since it last waited
        bool givenUp_ = false;  // shut down to make room for another
        bool registered_ = false;
    };

    // Held while a request runs; its place is free again once this is destroyed.
    class RunningRequest {
    public:
        ~RunningRequest();
        RunningRequest(const RunningRequest&) = delete;
        RunningRequest& operator=(const RunningRequest&) = delete;

    private:
        friend class WardkeepPlaces;
        RunningRequest(WardkeepPlaces& places, uid_t uid) : places_(places), uid_(uid) {}
        WardkeepPlaces& places_;
        uid_t uid_;
    };

    // One user's cap stays below the places in all (there are at least two), whatever is asked.
    explicit WardkeepPlaces(Limits limits) : limits_(bounded(limits)) {}
    const Limits& limits() const { return limits_; }

    // A place for a new connection of `uid` (its socket `fd`, which is shut down should the place be
    // given up), or why there is none. Room made by giving up another's place is logged.
    std::expected<std::shared_ptr<Connection>, std::string> admitConnection(uid_t uid, int fd);
    // The connection's reader ended: its place is free (call before its socket is closed).
    void release(Connection& connection);
    // Its reader now waits for the next request; `owesReplies` tells whether it awaits a reply.
    void waitForRequest(Connection& connection, std::function<bool()> owesReplies);
    // Its reader has something to read: false when its place was given up meanwhile (it must end).
    bool beginRequest(Connection& connection);
    // Its reader has read a whole request and is about to hand it on: false when its place was
    // given up meanwhile (the request must not run). From then on it counts as owing a reply.
    bool beginWork(Connection& connection);

    // A running place for one request of `uid`, or the sentence that refuses it.
    std::expected<std::unique_ptr<RunningRequest>, std::string> admitRequest(uid_t uid);

    std::size_t connectionsOf(uid_t uid) const;
    std::size_t runningRequestsOf(uid_t uid) const;

private:
    static Limits bounded(Limits limits) {
        if (limits.connections < 2) limits.connections = 2;
        if (limits.connectionsPerUser >= limits.connections) limits.connectionsPerUser = limits.connections - 1;
        return limits;
    }
    void finishRequest(uid_t uid);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::uint64_t nextNumber_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::map<uid_t, std::size_t> connectionsPerUser_;
    std::size_t running_ = 0;
    std::map<uid_t, std::size_t> runningPerUser_;
};

}  // namespace tandrel
