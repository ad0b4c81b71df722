#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/CodeSigningAnchors.h"

namespace tandrel {

// Decides whether a connected peer may use the helper: the application or the relauncher,
// signed by the publisher's team under the configured anchors.
//
// The peer is the process at the other end of the socket: its pid from a pidfd the kernel
// captured at connect time (SO_PEERPIDFD, "auditToken") or else from its credentials
// (SO_PEERCRED, "pid"); its code is the bundle whose main executable is the file the process
// runs (/proc/<pid>/exe, matched by device and inode). The bundle is validated strictly against
// the client requirement. A process that is traced, that was started with LD_PRELOAD, LD_AUDIT
// or LD_LIBRARY_PATH, or that sees another file system (another mount or user namespace, another
// root) may run code the signature does not cover and is refused as not satisfying the
// requirement; so is a peer of another user (not root) that other processes of its user could
// attach to (it must have made itself not dumpable). The process must still be the same one
// when the check ends.
class WardkeepPeerValidator {
public:
    explicit WardkeepPeerValidator(CodeSigningAnchors anchors);

    struct Verdict {
        bool accepted = false;
        pid_t pid = 0;
    };
    // Logs one of the daemon's accept or reject lines.
    Verdict validate(int connection) const;

private:
    CodeSigningAnchors anchors_;
};

}  // namespace tandrel
