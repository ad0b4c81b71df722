#include "WardkeepPeerValidator.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "DaemonLog.h"
#include "EmbeddedPropertyLists.h"
#include "base/FileDescriptor.h"
#include "platform/CodeLoadingSettings.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/RunningCode.h"
#include "platform/RunningExecutables.h"
#include "platform/StaticCode.h"
#include "shared/SelfUpdateRelaunchRequest.h"
#include "shared/WardkeepAdministrators.h"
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

// The inode of the socket at the other end of a connected Unix stream socket, from the kernel's
// socket diagnostics.
std::optional<ino_t> peerSocketInode(int connection) {
    struct stat own {};
    if (::fstat(connection, &own) != 0) return std::nullopt;
    FileDescriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = static_cast<__u32>(own.st_ino);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = ~0u;
    message.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
    if (received <= 0) return std::nullopt;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(header, static_cast<unsigned>(received)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
        return std::nullopt;
    auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
    if (diag->udiag_ino != own.st_ino) return std::nullopt;
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
    for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length))
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(__u32))
            return *static_cast<const __u32*>(RTA_DATA(attribute));
    return std::nullopt;
}

// Whether the process holds the socket, and only in descriptors that close on exec.
bool holdsOnlyUntilExec(pid_t pid, ino_t socket) {
    const std::string wanted = "socket:[" + std::to_string(socket) + "]";
    std::error_code error;
    std::size_t held = 0;
    for (auto it = std::filesystem::directory_iterator(procPath(pid, "fd"), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path(), linkError).string() != wanted || linkError) continue;
        std::ifstream info(procPath(pid, "fdinfo") + "/" + it->path().filename().string());
        std::string line;
        bool closesOnExec = false;
        while (std::getline(info, line))
            if (line.rfind("flags:", 0) == 0) closesOnExec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
        if (!closesOnExec) return false;
        ++held;
    }
    return !error && held > 0;
}

// Whether nobody holds the other end of the connection any more: a client that gave up waiting
// for its check (a slow check under load) closes its socket, and then no process holds it.
bool hungUp(int connection) {
    pollfd watch{connection, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLHUP) != 0;
}

// Whether the process started with anything the signed programs drop before any library reads
// it (they start themselves again without it, so their /proc record is clean): a peer still
// showing such a setting either is not one of them or could not shed it.
bool startedWithCodeLoadingSettings(pid_t pid) {
    // A peer that ends while it is read leaves no record to trust (and must not end the daemon).
    const auto environment = readProcessRecord(pid, "environ");
    const auto arguments = readProcessRecord(pid, "cmdline");
    return !environment || !arguments || carriesCodeLoadingSettings(*environment, *arguments);
}

// Whether the user of the process may read the file it runs (one it may only execute makes the
// process not dumpable from its start, which hides whether the program itself asked for it).
bool userMayRead(pid_t pid, uid_t uid, gid_t gid, const struct stat& executable) {
    if (uid == 0) return true;
    if (executable.st_uid == uid) return (executable.st_mode & S_IRUSR) != 0;
    bool inGroup = executable.st_gid == gid;
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (!inGroup && std::getline(status, line)) {
        if (line.rfind("Groups:", 0) != 0) continue;
        std::istringstream groups(line.substr(7));
        for (unsigned long group = 0; groups >> group;)
            if (group == executable.st_gid) inGroup = true;
    }
    return (executable.st_mode & (inGroup ? S_IRGRP : S_IROTH)) != 0;
}

}  // namespace

WardkeepPeerValidator::WardkeepPeerValidator(CodeSigningAnchors anchors, std::optional<gid_t> administratorGroup,
                                             RunningCode::View reference)
    : anchors_(std::move(anchors)), administratorGroup_(administratorGroup), reference_(reference) {}

bool WardkeepPeerValidator::stillRuns(const Verdict& verdict) {
    struct stat now {};
    return verdict.pidfd.valid() && stillRunning(verdict.pidfd.get()) &&
           ::stat(procPath(verdict.pid, "exe").c_str(), &now) == 0 && RunningCode::sameFile(verdict.executable, now);
}

WardkeepPeerValidator::Verdict WardkeepPeerValidator::validate(int connection) const {
    Verdict verdict;
    auto credentials = wardkeepPeerCredentials(connection);
    const pid_t pid = credentials ? credentials->pid : 0;
    verdict.pid = pid;
    if (credentials) {
        verdict.uid = credentials->uid;
        verdict.gid = credentials->gid;
    }
    const std::string prefix = "Rejected connection (PID " + std::to_string(pid) + "): ";
    auto unableToObtain = [&](std::string_view why) {
        daemonLog(UpdateLogLevel::error, prefix + "unable to read the client's code identity: " + std::string(why));
        return std::move(verdict);
    };
    if (!credentials) return unableToObtain("its credentials cannot be read (" + std::string(std::strerror(credentials.error())) + ")");
    if (pid <= 0) return unableToObtain("the kernel names no process for it");

    if (credentials->uid != ::geteuid() && !isWardkeepAdministrator(credentials->uid, administratorGroup_)) {
        daemonLog(UpdateLogLevel::error, prefix + std::string(kWardkeepAdministratorsOnly));
        return verdict;
    }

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
            if (!pidfd.valid()) return unableToObtain("its process cannot be held");
        }
    }

    // The code: the bundle whose main executable is the very file the process runs, or the
    // bundle the relauncher ships in.
    struct stat running {};
    auto code = RunningCode::staticCodeOf(pid, &running, reference_);
    if (!code) return unableToObtain(codeSigningStatusText(code.error()));
    // Of the tools inside a bundle, only the relauncher is a client.
    {
        std::error_code error;
        const std::filesystem::path executable = std::filesystem::read_symlink(procPath(pid, "exe"), error);
        const bool relauncher = executable.filename() == std::filesystem::path(kHopoverBundlePath).filename();
        if (error || (executable.parent_path().filename() != "MacOS" && !relauncher))
            return unableToObtain("its program is not a bundle's main executable or the relauncher");
    }

    auto requirement = CodeRequirement::compile(kWardkeepClientRequirement);
    if (!requirement) {
        daemonLog(UpdateLogLevel::error, prefix + "the client requirement cannot be compiled");
        return verdict;
    }
    const bool mustBeSealed = credentials->uid != 0 && credentials->uid != ::geteuid();
    // Which check refused the peer goes to the log with the status: the status alone does not say.
    std::string_view refusedBy = "its running state";
    bool clientLeft = false;
    std::int32_t result = RunningCode::dynamicStatus(pid, mustBeSealed, reference_);
    if (result == status::kOk) {
        const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                     codeSigningFlag::kStrictValidate;
        result = code->checkValidity(strict, &*requirement, anchors_);
        refusedBy = "its signature";
    }
    // The connection must be the process's own, made after it started the program judged.
    if (result == status::kOk) {
        const auto peerSocket = peerSocketInode(connection);
        if (!peerSocket || !holdsOnlyUntilExec(pid, *peerSocket)) {
            result = RunningCode::kGuestInvalid;
            refusedBy = "the connection's descriptor";
            clientLeft = hungUp(connection);
        } else if (startedWithCodeLoadingSettings(pid)) {
            result = RunningCode::kGuestInvalid;
            refusedBy = "its start settings";
        } else if (!userMayRead(pid, credentials->uid, credentials->gid, running)) {
            result = RunningCode::kGuestInvalid;
            refusedBy = "its executable's permissions";
        }
    }
    // The process judged must still be the one connected, running the same file.
    verdict.pidfd = std::move(pidfd);
    verdict.executable = running;
    if (result == status::kOk && !stillRuns(verdict)) {
        result = RunningCode::kGuestInvalid;
        refusedBy = "its running executable";
    } else if (result == status::kOk && RunningCode::dynamicStatus(pid, mustBeSealed, reference_) != status::kOk) {
        result = RunningCode::kGuestInvalid;
        refusedBy = "its running state";
    }
    if (result != status::kOk && clientLeft) {
        daemonLog(UpdateLogLevel::warning, prefix + "the client closed the connection before its check ended");
        return verdict;
    }
    if (result != status::kOk) {
        daemonLog(UpdateLogLevel::error, prefix + "caller does not satisfy code-signing requirement: " +
                                             std::string(codeSigningStatusText(result)) + ", refused by " + std::string(refusedBy));
        return verdict;
    }
    daemonLog(UpdateLogLevel::info,
              "Accepted connection (PID " + std::to_string(pid) + ", validatedBy: " + validatedBy + ")");
    verdict.accepted = true;
    return verdict;
}

}  // namespace tandrel
