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
#include "base/FileDescriptor.h"

namespace tandrel {

class Clock;

// The daemon's front door: accepts connections on the listening socket, validates each peer on
// the connection's own thread, and serves an accepted one with its own Wardkeep object. One
// reader thread per connection handles the calls in the order they arrive; replies go out
// whenever they are ready, each exactly once. A frame that is too large, cut short or not a
// well-formed request ends the connection, and so does a peer that sends nothing for the idle
// time (inside a request always; between requests only when no reply is owed on it).
class WardkeepListener {
public:
    // Requests larger than this end the connection.
    static constexpr std::size_t kMaximumRequestBytes = 1024 * 1024;
    // Connections served at once, and of one user; later ones are closed at once until one ends.
    static constexpr std::size_t kMaximumConnections = 64;
    static constexpr std::size_t kMaximumConnectionsPerUser = 16;

    // Removes the sudoers rules an earlier version of the helper left behind.
    WardkeepListener(FileDescriptor listening, WardkeepSystemLayout layout, WardkeepPeerValidator validator, Clock& clock);

    // The socket systemd passed (LISTEN_FDS for this process), else one bound at the configured
    // path: its folder must be a real folder owned by this user and writable by nobody else;
    // a stale socket there is replaced; the socket is made 0666 (the peer check is the guard).
    static std::expected<FileDescriptor, std::string> openSocket(const std::filesystem::path& socketPath);

    // Accepts connections until the listening socket fails; never returns while it works.
    void run();


private:
    void serve(int connection);
    void leave(uid_t uid);

    FileDescriptor listening_;
    WardkeepSystemLayout layout_;
    WardkeepPeerValidator validator_;
    Clock& clock_;
    std::mutex connectionsPerUserMutex_;
    std::map<uid_t, std::size_t> connectionsPerUser_;
    ThreadSet commandThreads_;      // joined last: they may reply on connections
    ThreadSet connectionThreads_;
};

}  // namespace tandrel
