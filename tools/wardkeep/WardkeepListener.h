#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "ThreadSet.h"
#include "Wardkeep.h"
#include "WardkeepConfiguration.h"
#include "WardkeepPeerValidator.h"
#include "WardkeepPlaces.h"
#include "shared/WardkeepUnits.h"
#include "base/FileDescriptor.h"

namespace tandrel {

class Clock;

// The daemon's front door: accepts connections on the listening socket, validates each peer on
// the connection's own thread, and serves an accepted one with its own Wardkeep object. One
// reader thread per connection handles the calls in the order they arrive; replies go out
// whenever they are ready, each exactly once. A frame that is too large, cut short or not a
// well-formed request ends the connection, and so does a peer that sends nothing for the idle
// time between requests (while no reply is owed on it) or does not complete a request within the
// idle time from its first byte.
class WardkeepListener {
public:
    // Requests larger than this end the connection.
    static constexpr std::size_t kMaximumRequestBytes = 1024 * 1024;
    // Connections served at once, and of one user (see WardkeepPlaces: a user at its limit is
    // refused; when all are taken, an idle one of the user holding the most is closed for a
    // newcomer); requests running at once, and of one user (a request over either is refused at
    // once with kWardkeepBusyStatus).
    static constexpr std::size_t kMaximumConnections = 64;
    static constexpr std::size_t kMaximumConnectionsPerUser = 16;
    static constexpr std::size_t kMaximumRunningRequests = 256;
    static constexpr std::size_t kMaximumRunningRequestsPerUser = 8;
    // What one running request holds at most in descriptors (its tool's output pipes, the wake-up
    // pipe and pidfd of its wait, the objects a bundle mutation opened), and what the daemon holds
    // besides its connections and requests (its socket, log, a peer check's files).
    static constexpr std::size_t kDescriptorsPerRunningRequest = 12;
    static constexpr std::size_t kDescriptorsBesides = 256;
    static_assert(kMaximumConnections + kMaximumRunningRequests * kDescriptorsPerRunningRequest + kDescriptorsBesides <=
                      kWardkeepDescriptorLimit,
                  "the service unit's LimitNOFILE must hold every connection and running request");

    // Removes the sudoers rules an earlier version of the helper left behind.
    WardkeepListener(FileDescriptor listening, WardkeepSystemLayout layout, WardkeepPeerValidator validator, Clock& clock);

    // The socket systemd passed (LISTEN_FDS for this process), else one bound at the configured
    // path: its folder must be a real folder owned by this user and writable by nobody else;
    // a stale socket there is replaced; the socket is made 0666 (the peer check is the guard).
    static std::expected<FileDescriptor, std::string> openSocket(const std::filesystem::path& socketPath);

    // Accepts connections until the listening socket fails; never returns while it works.
    void run();


private:
    // Serves one accepted connection in its place; the place is released before the socket closes.
    void serve(int connection, WardkeepPlaces::Connection& place);

    FileDescriptor listening_;
    WardkeepSystemLayout layout_;
    WardkeepPeerValidator validator_;
    Clock& clock_;
    WardkeepPlaces places_;
    ThreadSet commandThreads_;      // joined last: they may reply on connections
    ThreadSet connectionThreads_;
};

}  // namespace tandrel
