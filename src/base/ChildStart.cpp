#include "base/ChildStart.h"

#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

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

// The kernel's argument of clone3 and of rt_sigaction (these are the system call's own layouts,
// which the C library's headers here do not declare).
struct CloneArguments {
    std::uint64_t flags = 0, pidfd = 0, childTid = 0, parentTid = 0, exitSignal = 0, stack = 0, stackSize = 0,
                  tls = 0, setTid = 0, setTidSize = 0, cgroup = 0;
};
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// Everything the child needs, worked out before the start: the child of a process with other
// threads may only make system calls until it execs.
struct ChildSteps {
    const Plan* plan;
    const Placement* placements;
    std::size_t placementCount;
    int reportFd;    // close-on-exec; the errno of a failed step is written to it
    int closeLimit;  // where closing one by one ends, where close_range is refused
    bool normalPolicy;
};

// The child's code, before its exec: raw system calls only (no library state, no sanitizer
// hooks, whose locks another thread may have held at the start).
#define TANDREL_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

[[noreturn]] TANDREL_CHILD_CODE void failInChild(int reportFd, int error) {
    ::syscall(SYS_write, reportFd, &error, sizeof error);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

TANDREL_CHILD_CODE void closeInChild(unsigned first, unsigned last, int closeLimit) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(closeLimit); ++fd) ::syscall(SYS_close, fd);
}

[[noreturn]] TANDREL_CHILD_CODE void runChild(const ChildSteps& steps) {
    const Plan& plan = *steps.plan;
    if (::syscall(plan.newSession ? SYS_setsid : SYS_setpgid, 0, 0) < 0) failInChild(steps.reportFd, errno);
    const KernelSigaction defaultAction{SIG_DFL, 0, nullptr, 0};
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::syscall(SYS_rt_sigaction, signal, &defaultAction, nullptr, sizeof(std::uint64_t));
    const std::uint64_t noSignals = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals) < 0)
        failInChild(steps.reportFd, errno);
    if (steps.normalPolicy) {
        const sched_param normal{};
        if (::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &normal) < 0) failInChild(steps.reportFd, errno);
    }
    for (std::size_t index = 0; index < steps.placementCount; ++index) {
        const Placement placement = steps.placements[index];
        int from = placement.from;
        if (from == kDevNull) {
            from = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0));
            if (from < 0) failInChild(steps.reportFd, errno);
        }
        if (from == placement.to) {
            if (::syscall(SYS_fcntl, from, F_SETFD, 0) < 0) failInChild(steps.reportFd, errno);
            continue;
        }
        if (::syscall(SYS_dup3, from, placement.to, 0) < 0) failInChild(steps.reportFd, errno);
        if (placement.from == kDevNull) ::syscall(SYS_close, from);
    }
    // Everything from closeFrom up but the report, which closes at the exec.
    closeInChild(static_cast<unsigned>(plan.closeFrom), static_cast<unsigned>(steps.reportFd) - 1, steps.closeLimit);
    closeInChild(static_cast<unsigned>(steps.reportFd) + 1, ~0u, steps.closeLimit);
    if (plan.workingDirectory && ::syscall(SYS_chdir, plan.workingDirectory) < 0) failInChild(steps.reportFd, errno);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    failInChild(steps.reportFd, errno);
}

std::expected<pid_t, int> startInControlGroup(const Plan& plan) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    // The report's writing end above every number the child's descriptors are placed at.
    const int reportFd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, plan.closeFrom);
    ::close(ends[1]);
    if (reportFd < 0) {
        const int error = errno;
        ::close(ends[0]);
        return std::unexpected(error);
    }
    rlimit files{};
    const int closeLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                               ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX))
                               : 65536;
    const ChildSteps steps{&plan, plan.placements.data(), plan.placements.size(), reportFd, closeLimit,
                           ::sched_getscheduler(0) != SCHED_OTHER};
    CloneArguments arguments;
    arguments.flags = kCloneIntoCgroup;
    arguments.exitSignal = SIGCHLD;
    arguments.cgroup = static_cast<std::uint64_t>(plan.controlGroup);
    // No handler of ours runs in the child before it has set every signal to its default.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const long pid = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (pid == 0) runChild(steps);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(reportFd);
    if (pid < 0) {
        ::close(ends[0]);
        return std::unexpected(cloneError);
    }
    // End of file once the exec closed the report; an errno when a step failed.
    int childError = 0;
    ssize_t got;
    while ((got = ::read(ends[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(childError);
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

std::expected<pid_t, int> start(const Plan& plan) {
    if (plan.controlGroup >= 0) return startInControlGroup(plan);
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
