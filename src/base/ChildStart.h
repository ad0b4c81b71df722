#pragma once

// Starting a child process: what the child does between its start and the exec of its program.
// Subprocess describes the child's descriptors, folder and program; this starts it in a process
// group of its own, with every signal at its default action and none blocked.
//
// One way for every start: the C library's posix_spawn (glibc's uses clone3 with CLONE_VM and
// CLONE_VFORK where the kernel allows it and clone where it does not, and closes descriptors
// without close_range where that call is refused). The library scan's benchmark floor starts
// its tool through this call too.
//
// The one exception is a start into a control group: posix_spawn cannot place a child in one
// (this C library has no attribute for it), and a child moved there after its start may already
// have started processes outside it. That start is clone3 with CLONE_INTO_CGROUP, which puts
// the child in the group before it runs, followed by the same steps posix_spawn takes.

#include <sys/types.h>

#include <expected>
#include <vector>

namespace tandrel::childstart {

// /dev/null, opened read-only, as the source of a placement.
inline constexpr int kDevNull = -1;

struct Placement {
    int from;  // a descriptor of ours, or kDevNull
    int to;    // its number in the child
};

struct Plan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<Placement> placements;     // carried out in order
    int closeFrom = 3;                     // every descriptor from this number up is closed
    const char* workingDirectory = nullptr;  // none: ours
    // In a session of its own (which is also its own process group), for a child that outlives us.
    bool newSession = false;
    // A folder of the unified control group hierarchy (a descriptor of it, opened O_DIRECTORY)
    // the child is in from its start, and with it everything it starts; -1: ours. Refused by the
    // kernel (ENOENT) once the group has been removed, and where clone3 is not allowed (ENOSYS,
    // EPERM): the child is then never started outside it.
    int controlGroup = -1;
};

// The child's process id, or the error of the start or of the step in the child that failed
// (then the child has been reaped).
std::expected<pid_t, int> start(const Plan& plan);

}  // namespace tandrel::childstart
