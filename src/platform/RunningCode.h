#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "platform/StaticCode.h"

namespace tandrel {

// The code a running process executes, the stand-in for the platform's guest code object: the
// static code on disk that the process's executable belongs to, and whether the process still
// runs only what that code's signature covers.
class RunningCode {
public:
    // Status when the running process no longer matches its code (traced, injected libraries).
    static constexpr std::int32_t kGuestInvalid = -67063;

    // The static code of the process: the bundle whose main executable is the file the process
    // runs (/proc/<pid>/exe, matched by device and inode), or, for a tool that ships inside a
    // bundle in "Contents/Library/LaunchServices", that bundle, whose seal covers the tool.
    // `running` receives the identity of the running file, so a caller can see that it did not
    // change while it judged the code. kStaticCodeNotFound when the process is gone or runs
    // something else.
    static std::expected<StaticCode, std::int32_t> staticCodeOf(pid_t pid, struct stat* running = nullptr);

    // The status of the running code's dynamic check: 0, or kGuestInvalid when the process is
    // traced, sees another file system, or its start-up environment loads code the signature
    // does not cover; with `mustBeSealed`, also when it is dumpable.
    static std::int32_t dynamicStatus(pid_t pid, bool mustBeSealed);

    // Whether two stat results name the same file.
    static bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
};

}  // namespace tandrel
