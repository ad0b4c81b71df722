#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/FileDescriptor.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/RunningCode.h"

namespace tandrel {

// Decides whether a connected peer may use the helper: a process of root or of a member of the
// administrator group, running the application or the relauncher, signed by the publisher's
// team under the configured anchors.
//
// The user comes first: no process can be kept out of another process of its own user, so the
// code identity alone bounds nothing; the helper serves only users who could become root anyway
// ("The helper serves administrators only" in the log for the others).
//
// The peer is the process at the other end of the socket: its pid from a pidfd the kernel
// captured at connect time (SO_PEERPIDFD, "auditToken") or else from its credentials
// (SO_PEERCRED, "pid"); its code is the bundle whose main executable is the file the process
// runs (/proc/<pid>/exe, matched by device and inode). The bundle is validated strictly against
// the client requirement. A process that is traced, that was started with LD_PRELOAD, LD_AUDIT
// or LD_LIBRARY_PATH, or that sees another file system (another mount or user namespace, another
// root) may run code the signature does not cover and is refused as not satisfying the
// requirement; so is a peer of another user (not root) that other processes of its user could
// attach to (it must have made itself not dumpable), or that runs a file its user may not read
// (such a process is not dumpable from its start, whatever it did). The file system it must see
// is the reference view: the daemon's own, or, where the service manager gave the daemon a mount
// namespace of its own, the view of the process that started it (the host's); its files are then
// read through /proc/<pid>/root. The process must hold its
// end of this connection, and only with close-on-exec: an end that crossed an exec was made by
// a program before the one judged (a program that connected, wrote its requests and then started
// the signed one). The process must still be the same one when the check ends.
//
// The verdict names the process: the listener then takes each request only when the kernel says
// this process sent it (SCM_CREDENTIALS) and it still runs the same file.
class WardkeepPeerValidator {
public:
    WardkeepPeerValidator(CodeSigningAnchors anchors, std::optional<gid_t> administratorGroup,
                          RunningCode::View reference = RunningCode::ownView());

    struct Verdict {
        bool accepted = false;
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        FileDescriptor pidfd;     // the process judged
        struct stat executable{};  // the file it ran when judged
    };
    // Logs one of the daemon's accept or reject lines.
    Verdict validate(int connection) const;

    // Whether the process of an accepted verdict still runs, and runs the same file.
    static bool stillRuns(const Verdict& verdict);

private:
    CodeSigningAnchors anchors_;
    std::optional<gid_t> administratorGroup_;
    RunningCode::View reference_;
};

}  // namespace tandrel
