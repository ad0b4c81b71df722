#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"

namespace tandrel {

// The code a running process executes, the stand-in for the platform's guest code object: the
// static code on disk that the process's executable belongs to, and whether the process still
// runs only what that code's signature covers.
class RunningCode {
public:
    // Status when the running process no longer matches its code (traced, injected libraries).
    static constexpr std::int32_t kGuestInvalid = codeSigningStatus::kGuestInvalid;

    // The file system a process sees: its mount and user namespaces and its root. A checked
    // process must see the reference view (by default the checker's own). A service that its
    // manager sandboxed in a mount namespace of its own (read-only system folders, a private
    // /tmp) takes the view of the process that started it, the host's, as the reference, and
    // reads a checked process's files through /proc/<pid>/root, as that process sees them.
    struct View {
        struct stat mountNamespace {};
        struct stat userNamespace {};
        struct stat root {};
        // The reference is not the checker's own mount namespace or root.
        bool separate = false;
    };
    // The view of this process.
    static View ownView();
    // The view of the process `pid` as the reference; this process's own view when that process
    // cannot be read, or when it sees the same as this one.
    static View referenceView(pid_t pid);

    // The static code of the process: the bundle whose main executable is the file the process
    // runs (/proc/<pid>/exe, matched by device and inode), or, for a tool that ships inside a
    // bundle in "Contents/Library/LaunchServices", that bundle, whose seal covers the tool.
    // `running` receives the identity of the running file, so a caller can see that it did not
    // change while it judged the code. kStaticCodeNotFound when the process is gone or runs
    // something else.
    // With a separate reference view, the bundle is read through /proc/<pid>/root.
    static std::expected<StaticCode, std::int32_t> staticCodeOf(pid_t pid, struct stat* running = nullptr,
                                                                const View& reference = ownView());

    // The status of the running code's dynamic check: 0, or kGuestInvalid when the process is
    // traced, sees another file system, or its start-up environment loads code the signature
    // does not cover; with `mustBeSealed`, also when it is dumpable. "Another file system" is one
    // other than the reference view.
    static std::int32_t dynamicStatus(pid_t pid, bool mustBeSealed, const View& reference = ownView());

    // Whether two stat results name the same file.
    static bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
};

}  // namespace tandrel
