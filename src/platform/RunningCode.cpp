#include "platform/RunningCode.h"

#include "platform/RunningExecutables.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/CodeSigningStatus.h"

namespace tandrel {

namespace {

namespace status = codeSigningStatus;

std::string procPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

std::optional<std::string> readProcFile(pid_t pid, const char* leaf) { return readProcessRecord(pid, leaf); }

RunningCode::View viewAt(const std::string& folder, bool* readable) {
    RunningCode::View view;
    *readable = ::stat((folder + "/ns/mnt").c_str(), &view.mountNamespace) == 0 &&
                ::stat((folder + "/ns/user").c_str(), &view.userNamespace) == 0 &&
                ::stat((folder + "/root").c_str(), &view.root) == 0;
    return view;
}

}  // namespace

RunningCode::View RunningCode::ownView() {
    bool readable = false;
    return viewAt("/proc/self", &readable);
}

RunningCode::View RunningCode::referenceView(pid_t pid) {
    View own = ownView();
    bool readable = false;
    View other = pid > 0 ? viewAt("/proc/" + std::to_string(pid), &readable) : View{};
    // Only the mount namespace and the root may differ: a service in a user namespace of its own
    // could not judge the host's users.
    if (!readable || !sameFile(other.userNamespace, own.userNamespace)) return own;
    other.separate = !sameFile(other.mountNamespace, own.mountNamespace) || !sameFile(other.root, own.root);
    return other;
}

std::expected<StaticCode, std::int32_t> RunningCode::staticCodeOf(pid_t pid, struct stat* running, const View& reference) {
    struct stat file {};
    if (pid <= 0 || ::stat(procPath(pid, "exe").c_str(), &file) != 0) return std::unexpected(status::kStaticCodeNotFound);
    if (running != nullptr) *running = file;
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink(procPath(pid, "exe"), error);
    if (error || !executable.is_absolute()) return std::unexpected(status::kStaticCodeNotFound);
    // The path as the process sees it; a checker in another mount namespace reads it there.
    const std::filesystem::path seen =
        reference.separate ? std::filesystem::path(procPath(pid, "root")) / executable.relative_path() : executable;
    const std::filesystem::path folder = seen.parent_path();
    std::filesystem::path bundle;
    bool mainExecutable = false;
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        bundle = folder.parent_path().parent_path();
        mainExecutable = true;
    } else if (folder.filename() == "LaunchServices" && folder.parent_path().filename() == "Library" &&
               folder.parent_path().parent_path().filename() == "Contents") {
        bundle = folder.parent_path().parent_path().parent_path();
    } else {
        return std::unexpected(status::kStaticCodeNotFound);
    }
    auto code = StaticCode::createWithPath(bundle);
    if (!code) return std::unexpected(code.error());
    // The file at that place in the bundle must be the very file the process runs.
    const std::filesystem::path onDiskPath = mainExecutable ? code->mainExecutable() : code->path() / "Contents" / "Library" / "LaunchServices" / executable.filename();
    struct stat onDisk {};
    if (::stat(onDiskPath.c_str(), &onDisk) != 0 || !sameFile(file, onDisk)) return std::unexpected(status::kStaticCodeNotFound);
    return code;
}

std::int32_t RunningCode::dynamicStatus(pid_t pid, bool mustBeSealed, const View& reference) {
    // The files of a process that is not dumpable belong to root.
    if (struct stat status {}; mustBeSealed && (::stat(procPath(pid, "status").c_str(), &status) != 0 || status.st_uid != 0))
        return kGuestInvalid;
    // The process must see the same files as we do: in another mount or user namespace, or under
    // another root, the libraries the signed program loads could be anyone's.
    {
        bool readable = false;
        const View theirs = viewAt("/proc/" + std::to_string(pid), &readable);
        if (!readable || !sameFile(theirs.mountNamespace, reference.mountNamespace) ||
            !sameFile(theirs.userNamespace, reference.userNamespace) || !sameFile(theirs.root, reference.root))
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

}  // namespace tandrel
