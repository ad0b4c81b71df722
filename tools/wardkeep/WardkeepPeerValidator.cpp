#include "WardkeepPeerValidator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "DaemonLog.h"
#include "EmbeddedPropertyLists.h"
#include "base/FileDescriptor.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "shared/WardkeepProtocol.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tandrel {

namespace {

namespace status = codeSigningStatus;

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::optional<std::string> readProcFile(pid_t pid, const char* leaf) {
    std::ifstream stream(procPath(pid, leaf), std::ios::binary);
    if (!stream) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    if (stream.bad()) return std::nullopt;
    return bytes;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the process behind the pidfd still runs (a pid can be reused once it has ended; a
// pidfd always names the process it was made for).
bool stillRunning(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

WardkeepPeerValidator::WardkeepPeerValidator(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}

std::int32_t WardkeepPeerValidator::dynamicStatus(pid_t pid, bool mustBeSealed) {
    // The files of a process that is not dumpable belong to root.
    if (struct stat status {}; mustBeSealed && (::stat(procPath(pid, "status").c_str(), &status) != 0 || status.st_uid != 0))
        return kGuestInvalid;
    // The peer must see the same files as we do: in another mount or user namespace, or under
    // another root, the libraries the signed program loads could be anyone's.
    for (const char* view : {"ns/mnt", "ns/user", "root"}) {
        struct stat ours {}, theirs {};
        const std::string own = std::string("/proc/self/") + view;
        if (::stat(own.c_str(), &ours) != 0 || ::stat(procPath(pid, view).c_str(), &theirs) != 0 || !sameFile(ours, theirs))
            return kGuestInvalid;
    }
    const auto statusText = readProcFile(pid, "status");
    if (!statusText) return kGuestInvalid;
    std::istringstream lines(*statusText);
    std::string line;
    bool sawTracer = false;
    while (std::getline(lines, line)) {
        if (line.rfind("TracerPid:", 0) != 0) continue;
        sawTracer = true;
        if (line.find_first_not_of(" \t0", 10) != std::string::npos) return kGuestInvalid;
    }
    if (!sawTracer) return kGuestInvalid;
    // The environment the process started with: the dynamic loader read it before any of the
    // process's own code ran.
    const auto environment = readProcFile(pid, "environ");
    if (!environment) return kGuestInvalid;
    std::size_t start = 0;
    while (start < environment->size()) {
        std::size_t end = environment->find('\0', start);
        if (end == std::string::npos) end = environment->size();
        const std::string_view entry(environment->data() + start, end - start);
        for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="})
            if (entry.substr(0, name.size()) == name) return kGuestInvalid;
        start = end + 1;
    }
    return status::kOk;
}

WardkeepPeerValidator::Verdict WardkeepPeerValidator::validate(int connection) const {
    Verdict verdict;
    auto credentials = wardkeepPeerCredentials(connection);
    const pid_t pid = credentials ? credentials->pid : 0;
    verdict.pid = pid;
    const std::string prefix = "Rejected XPC connection (PID " + std::to_string(pid) + "): ";
    auto unableToObtain = [&](std::int32_t code) {
        daemonLog(UpdateLogLevel::error, prefix + "unable to obtain SecCode (" + std::to_string(code) + ")");
        return verdict;
    };
    if (!credentials || pid <= 0) return unableToObtain(credentials ? 0 : credentials.error());

    // The pidfd the kernel took at connect time (the audit token's counterpart), else one made now.
    FileDescriptor pidfd;
    std::string validatedBy = "pid";
    {
        int fd = -1;
        socklen_t size = sizeof fd;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &fd, &size) == 0 && fd >= 0) {
            pidfd.reset(fd);
            validatedBy = "auditToken";
        } else {
            pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (!pidfd.valid()) return unableToObtain(status::kStaticCodeNotFound);
        }
    }

    // The code: the bundle whose main executable is the very file the process runs.
    struct stat running {};
    if (::stat(procPath(pid, "exe").c_str(), &running) != 0) return unableToObtain(status::kStaticCodeNotFound);
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink(procPath(pid, "exe"), error);
    if (error || !executable.is_absolute() || executable.parent_path().filename() != "MacOS" ||
        executable.parent_path().parent_path().filename() != "Contents")
        return unableToObtain(status::kStaticCodeNotFound);
    const std::filesystem::path bundle = executable.parent_path().parent_path().parent_path();
    auto code = StaticCode::createWithPath(bundle);
    if (!code) return unableToObtain(code.error());
    struct stat onDisk {};
    if (::stat(code->mainExecutable().c_str(), &onDisk) != 0 || !sameFile(running, onDisk))
        return unableToObtain(status::kStaticCodeNotFound);

    auto requirement = CodeRequirement::compile(kWardkeepClientRequirement);
    if (!requirement) {
        daemonLog(UpdateLogLevel::error, prefix + "failed to create SecRequirement");
        return verdict;
    }
    const bool mustBeSealed = credentials->uid != 0 && credentials->uid != ::geteuid();
    std::int32_t result = dynamicStatus(pid, mustBeSealed);
    if (result == status::kOk) {
        const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                     codeSigningFlag::kStrictValidate;
        result = code->checkValidity(strict, &*requirement, anchors_);
    }
    // The process judged must still be the one connected, running the same file.
    struct stat after {};
    if (result == status::kOk && (!stillRunning(pidfd.get()) || ::stat(procPath(pid, "exe").c_str(), &after) != 0 ||
                                  !sameFile(running, after) || dynamicStatus(pid, mustBeSealed) != status::kOk))
        result = kGuestInvalid;
    if (result != status::kOk) {
        daemonLog(UpdateLogLevel::error,
                  prefix + "caller does not satisfy code-signing requirement (" + std::to_string(result) + ")");
        return verdict;
    }
    daemonLog(UpdateLogLevel::info,
              "Accepted XPC connection (PID " + std::to_string(pid) + ", validatedBy: " + validatedBy + ")");
    verdict.accepted = true;
    return verdict;
}

}  // namespace tandrel
