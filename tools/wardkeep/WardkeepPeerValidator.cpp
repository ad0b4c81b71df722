#include "WardkeepPeerValidator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "DaemonLog.h"
#include "EmbeddedPropertyLists.h"
#include "base/FileDescriptor.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/RunningCode.h"
#include "platform/StaticCode.h"
#include "shared/SelfUpdateRelaunchRequest.h"
#include "shared/WardkeepProtocol.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tandrel {

namespace {

namespace status = codeSigningStatus;

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// Whether the process behind the pidfd still runs (a pid can be reused once it has ended; a
// pidfd always names the process it was made for).
bool stillRunning(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

WardkeepPeerValidator::WardkeepPeerValidator(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}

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

    // The code: the bundle whose main executable is the very file the process runs, or the
    // bundle the relauncher ships in.
    struct stat running {};
    auto code = RunningCode::staticCodeOf(pid, &running);
    if (!code) return unableToObtain(code.error());
    // Of the tools inside a bundle, only the relauncher is a client.
    {
        std::error_code error;
        const std::filesystem::path executable = std::filesystem::read_symlink(procPath(pid, "exe"), error);
        const bool relauncher = executable.filename() == std::filesystem::path(kHopoverBundlePath).filename();
        if (error || (executable.parent_path().filename() != "MacOS" && !relauncher))
            return unableToObtain(status::kStaticCodeNotFound);
    }

    auto requirement = CodeRequirement::compile(kWardkeepClientRequirement);
    if (!requirement) {
        daemonLog(UpdateLogLevel::error, prefix + "failed to create SecRequirement");
        return verdict;
    }
    const bool mustBeSealed = credentials->uid != 0 && credentials->uid != ::geteuid();
    std::int32_t result = RunningCode::dynamicStatus(pid, mustBeSealed);
    if (result == status::kOk) {
        const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                     codeSigningFlag::kStrictValidate;
        result = code->checkValidity(strict, &*requirement, anchors_);
    }
    // The process judged must still be the one connected, running the same file.
    struct stat after {};
    if (result == status::kOk &&
        (!stillRunning(pidfd.get()) || ::stat(procPath(pid, "exe").c_str(), &after) != 0 ||
         !RunningCode::sameFile(running, after) || RunningCode::dynamicStatus(pid, mustBeSealed) != status::kOk))
        result = RunningCode::kGuestInvalid;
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
