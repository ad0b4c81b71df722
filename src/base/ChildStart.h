#pragma once

// Starting a child process: what the child does between its start and the exec of its program.
// Subprocess describes the child's descriptors, folder and program; this starts it in a process
// group of its own, with every signal at its default action and none blocked.
//
// On Linux x86-64 the child is started with one clone3 call that shares our memory until the
// exec (as posix_spawn does) and has the kernel put every handled signal back to its default,
// so the child makes a handful of system calls before the exec instead of one or two per
// signal. A kernel or a sandbox that refuses that call gets posix_spawn, for this start and for
// every later one.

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
};

// The child's process id, or the error of the start or of the step in the child that failed
// (then the child has been reaped).
std::expected<pid_t, int> start(const Plan& plan);

// Whether starts try clone3 first. Tests turn it off to run the posix_spawn way; a refusal by
// the kernel turns it off for good.
void setDirectStartAllowed(bool allowed);
bool directStartAllowed();

}  // namespace tandrel::childstart
