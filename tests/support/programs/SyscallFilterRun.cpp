// Runs a command under a seccomp filter that answers chosen system calls with a chosen error, as
// a sandbox that refuses them would (a systemd unit's RestrictNamespaces= answers clone3 with
// ENOSYS; some container filters answer close_range with EPERM):
//
//   syscall_filter_run [--refuse clone3=ENOSYS] [--refuse close_range=EPERM] [--refuse flock=ENOLCK]
//                      -- program args...
//
// (flock answered with ENOLCK is a file system that gives no locks: an NFS home whose lock
// service is down.)
//
// The filter is raw BPF installed with prctl, no library. It stays on the command and all its
// children. Exit status 77 (a skipped test) when the kernel or a sandbox refuses the filter.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "syscall_filter_run knows x86-64 and arm64 only"
#endif

struct Refusal {
    long number;
    int error;
};

bool parse(const std::string& rule, Refusal& refusal) {
    const auto equals = rule.find('=');
    if (equals == std::string::npos) return false;
    const std::string call = rule.substr(0, equals), error = rule.substr(equals + 1);
    if (call == "clone3") refusal.number = SYS_clone3;
    else if (call == "close_range") refusal.number = SYS_close_range;
    else if (call == "flock") refusal.number = SYS_flock;
    else return false;
    if (error == "ENOSYS") refusal.error = ENOSYS;
    else if (error == "EPERM") refusal.error = EPERM;
    else if (error == "ENOLCK") refusal.error = ENOLCK;
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Refusal> refusals;
    int index = 1;
    for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index) {
        Refusal refusal{};
        if (std::strcmp(argv[index], "--refuse") != 0 || index + 1 >= argc || !parse(argv[++index], refusal)) {
            std::fprintf(stderr, "usage: syscall_filter_run [--refuse clone3|close_range|flock=ENOSYS|EPERM|ENOLCK]... -- program args...\n");
            return 2;
        }
        refusals.push_back(refusal);
    }
    if (index + 1 >= argc) {
        std::fprintf(stderr, "syscall_filter_run: no program given\n");
        return 2;
    }

    std::vector<sock_filter> program;
    // Another architecture's calls (a 32-bit program) pass: their numbers mean other calls.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const Refusal& refusal : refusals) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refusal.number), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (refusal.error & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        std::fprintf(stderr, "syscall_filter_run: the kernel refused the filter: %s\n", std::strerror(errno));
        return 77;
    }
    // Proof that the filter is on, for the reader of the output (arguments that would do nothing).
    for (const Refusal& refusal : refusals) {
        const long rc = ::syscall(refusal.number, 0x7fffffffL, 0x7fffffffL, 0L);
        std::fprintf(stderr, "syscall_filter_run: call %ld now answers %s\n", refusal.number,
                     rc == -1 && errno == refusal.error ? std::strerror(errno) : "something else (filter not in force)");
    }
    ::execv(argv[index + 1], argv + index + 1);
    std::fprintf(stderr, "syscall_filter_run: cannot run %s: %s\n", argv[index + 1], std::strerror(errno));
    return 127;
}
