#include "base/ChildStart.h"

#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <climits>

namespace tandrel::childstart {

namespace {

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false, attributesReady = false;
    ~SpawnResources() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

// Every signal but SIGKILL and SIGSTOP. sigfillset and sigaddset leave out glibc's two
// internal real-time signals (32 and 33), and glibc's spawn then hands them to the child
// ignored, which a program started by anyone else never sees; their bits are set directly.
sigset_t everySignal() {
    sigset_t all;
    sigemptyset(&all);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        if (sigaddset(&all, signal) == 0) continue;
#ifdef __GLIBC__
        constexpr int bitsPerWord = CHAR_BIT * sizeof(unsigned long);
        all.__val[(signal - 1) / bitsPerWord] |= 1ul << ((signal - 1) % bitsPerWord);
#endif
    }
    return all;
}

}  // namespace

std::expected<pid_t, int> start(const Plan& plan) {
    SpawnResources spawn;
    int rc = posix_spawn_file_actions_init(&spawn.actions);
    if (rc != 0) return std::unexpected(rc);
    spawn.actionsReady = true;
    rc = posix_spawnattr_init(&spawn.attributes);
    if (rc != 0) return std::unexpected(rc);
    spawn.attributesReady = true;

    for (const Placement& placement : plan.placements) {
        rc = placement.from == kDevNull
                 ? posix_spawn_file_actions_addopen(&spawn.actions, placement.to, "/dev/null", O_RDONLY, 0)
                 : posix_spawn_file_actions_adddup2(&spawn.actions, placement.from, placement.to);
        if (rc != 0) return std::unexpected(rc);
    }
    // glibc closes through close_range and, where that is refused, through the list in
    // /proc/self/fd.
    rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, plan.closeFrom);
    if (rc == 0 && plan.workingDirectory)
        rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, plan.workingDirectory);
    if (rc != 0) return std::unexpected(rc);

    static const sigset_t defaults = everySignal();
    sigset_t mask;
    sigemptyset(&mask);
    // A child starts at the normal scheduling policy, whichever thread starts it: a background
    // thread's policy (ThreadPriority.h) is the program's own business, not that of the tools and
    // applications it starts. (Asked for only where the starting thread has another policy.)
    const bool normalPolicy = ::sched_getscheduler(0) != SCHED_OTHER;
    rc = posix_spawnattr_setflags(&spawn.attributes,
                                  static_cast<short>((plan.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                     POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                     (normalPolicy ? POSIX_SPAWN_SETSCHEDULER : 0)));
    static const sched_param normal{};
    if (rc == 0 && normalPolicy) rc = posix_spawnattr_setschedpolicy(&spawn.attributes, SCHED_OTHER);
    if (rc == 0 && normalPolicy) rc = posix_spawnattr_setschedparam(&spawn.attributes, &normal);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.attributes, &mask);
    if (rc != 0) return std::unexpected(rc);

    pid_t pid = -1;
    rc = posix_spawn(&pid, plan.path, &spawn.actions, &spawn.attributes, plan.argv, plan.envp);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

}  // namespace tandrel::childstart
