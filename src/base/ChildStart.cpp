#include "base/ChildStart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tandrel::childstart {

namespace {

std::atomic<bool> directAllowed{true};

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false, attributesReady = false;
    ~SpawnResources() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

std::expected<pid_t, int> startWithPosixSpawn(const Plan& plan) {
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
    rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, plan.closeFrom);
    if (rc == 0 && plan.workingDirectory)
        rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, plan.workingDirectory);
    if (rc != 0) return std::unexpected(rc);

    sigset_t defaults, mask;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&mask);
    rc = posix_spawnattr_setflags(&spawn.attributes,
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.attributes, &mask);
    if (rc != 0) return std::unexpected(rc);

    pid_t pid = -1;
    rc = posix_spawn(&pid, plan.path, &spawn.actions, &spawn.attributes, plan.argv, plan.envp);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

#if defined(__linux__) && defined(__x86_64__)
#define TANDREL_DIRECT_CHILD_START 1

// The kernel's struct clone_args, first version.
struct CloneArgs {
    std::uint64_t flags = 0, pidfd = 0, childTid = 0, parentTid = 0, exitSignal = 0, stack = 0, stackSize = 0, tls = 0;
};
constexpr std::uint64_t kCloneVm = 0x100;
constexpr std::uint64_t kCloneVfork = 0x4000;
constexpr std::uint64_t kCloneClearSighand = 0x100000000ull;

// The kernel's struct sigaction; all zero is SIG_DFL.
struct KernelSigaction {
    unsigned long handler = 0, flags = 0, restorer = 0, mask = 0;
};

// What the child reads (everything as plain pointers and counts: it calls no function of ours
// or of the C library) and writes back (the error of the step that failed).
struct ChildState {
    const char* path;
    char* const* argv;
    char* const* envp;
    const Placement* placements;
    std::size_t placementCount;
    int closeFrom;
    const char* workingDirectory;
    const int* resetSignals;
    int resetCount;
    int error = 0;
    bool unsupported = false;  // the kernel lacks a call the child needs
};

// The child runs on a stack of the waiting parent's frame until its exec: no sanitizer may
// instrument its code, which shares the parent's memory and thread-local storage.
#define TANDREL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))

TANDREL_CHILD_CODE __attribute__((always_inline)) inline long rawSyscall(long number, long a = 0, long b = 0,
                                                                          long c = 0, long d = 0) {
    register long r10 asm("r10") = d;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

[[noreturn]] TANDREL_CHILD_CODE __attribute__((noinline)) void childMain(ChildState* state) {
    long rc = 0;
    const KernelSigaction defaultAction;
    const unsigned long noSignals = 0;
    // Handled signals are at their default already (the clone asked for it); ignored ones are
    // put back too, or the program would start with them ignored.
    for (int i = 0; i < state->resetCount; ++i)
        rawSyscall(SYS_rt_sigaction, state->resetSignals[i], reinterpret_cast<long>(&defaultAction), 0, 8);
    rc = rawSyscall(SYS_setpgid, 0, 0);
    if (rc < 0) goto failed;
    for (std::size_t i = 0; i < state->placementCount; ++i) {
        const Placement placement = state->placements[i];
        if (placement.from == kDevNull) {
            rc = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
            if (rc >= 0 && rc != placement.to) {
                const long opened = rc;
                rc = rawSyscall(SYS_dup2, opened, placement.to);
                rawSyscall(SYS_close, opened);
            }
        } else if (placement.from == placement.to) {
            rc = rawSyscall(SYS_fcntl, placement.to, F_SETFD, 0);  // kept across the exec
        } else {
            rc = rawSyscall(SYS_dup2, placement.from, placement.to);
        }
        if (rc < 0) goto failed;
    }
    rc = rawSyscall(SYS_close_range, state->closeFrom, static_cast<long>(~0u), 0);
    if (rc < 0) {
        state->unsupported = rc == -ENOSYS;
        goto failed;
    }
    if (state->workingDirectory) {
        rc = rawSyscall(SYS_chdir, reinterpret_cast<long>(state->workingDirectory));
        if (rc < 0) goto failed;
    }
    rc = rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&noSignals), 0, 8);
    if (rc < 0) goto failed;
    rc = rawSyscall(SYS_execve, reinterpret_cast<long>(state->path), reinterpret_cast<long>(state->argv),
                    reinterpret_cast<long>(state->envp));
failed:
    state->error = static_cast<int>(-rc);
    rawSyscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// clone3 with the child sharing our memory and the caller waiting until the child has exec'd or
// exited. The child starts on the given stack and calls childMain; the parent gets the child's
// process id or the negated error.
__attribute__((noinline)) long cloneChild(CloneArgs* args, ChildState* state) {
    register long rax asm("rax") = SYS_clone3;
    register CloneArgs* rdi asm("rdi") = args;
    register long rsi asm("rsi") = sizeof(CloneArgs);
    register ChildState* rdx asm("rdx") = state;
    register void (*r8)(ChildState*) asm("r8") = &childMain;
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The child, on its own stack: no frame above it, its state as the argument.
        "xorl %%ebp, %%ebp\n\t"
        "movq %%rdx, %%rdi\n\t"
        "callq *%%r8\n\t"
        "ud2\n"
        "1:"
        : "+r"(rax)
        : "r"(rdi), "r"(rsi), "r"(rdx), "r"(r8)
        : "rcx", "r11", "memory", "cc");
    return rax;
}

// The signals this process ignores, read once at the first start, and SIGPIPE, which Subprocess
// ignores itself. A signal ignored only later reaches the child ignored, as with a plain exec.
struct IgnoredSignals {
    int numbers[64];
    int count = 0;
};

const IgnoredSignals& ignoredSignals() {
    static const IgnoredSignals ignored = [] {
        IgnoredSignals found;
        for (int signal = 1; signal <= 64; ++signal) {
            if (signal == SIGKILL || signal == SIGSTOP) continue;
            KernelSigaction current;
            const bool ignoredNow = ::syscall(SYS_rt_sigaction, signal, nullptr, &current, 8) == 0 &&
                                    current.handler == reinterpret_cast<unsigned long>(SIG_IGN);
            if (ignoredNow || signal == SIGPIPE) found.numbers[found.count++] = signal;
        }
        return found;
    }();
    return ignored;
}

constexpr std::size_t kChildStackBytes = 16384;

#endif

}  // namespace

void setDirectStartAllowed(bool allowed) { directAllowed.store(allowed); }
bool directStartAllowed() { return directAllowed.load(); }

std::expected<pid_t, int> start(const Plan& plan) {
#ifdef TANDREL_DIRECT_CHILD_START
    if (directAllowed.load(std::memory_order_relaxed)) {
        const IgnoredSignals& reset = ignoredSignals();
        ChildState state{plan.path,      plan.argv,       plan.envp,      plan.placements.data(), plan.placements.size(),
                         plan.closeFrom, plan.workingDirectory, reset.numbers, reset.count};
        alignas(16) unsigned char stack[kChildStackBytes];
        CloneArgs args;
        args.flags = kCloneVm | kCloneVfork | kCloneClearSighand;
        args.exitSignal = SIGCHLD;
        args.stack = reinterpret_cast<std::uint64_t>(stack);
        args.stackSize = sizeof stack;
        const long pid = cloneChild(&args, &state);
        if (pid > 0 && state.error == 0) return static_cast<pid_t>(pid);
        if (pid > 0) {
            int status = 0;
            while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
            }
            if (!state.unsupported) return std::unexpected(state.error);
        } else if (pid != -ENOSYS && pid != -EPERM && pid != -EINVAL) {
            return std::unexpected(static_cast<int>(-pid));
        }
        // An older kernel, or a sandbox that refuses clone3: posix_spawn from now on.
        directAllowed.store(false);
    }
#endif
    return startWithPosixSpawn(plan);
}

}  // namespace tandrel::childstart
