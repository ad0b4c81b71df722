#include "platform/RunningExecutables.h"

#include "base/Files.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace tandrel {

std::vector<pid_t> processIdentifiers(const std::filesystem::path& procRoot) {
    std::vector<pid_t> identifiers;
    std::error_code error;
    std::filesystem::directory_iterator entries(procRoot, error);
    // Processes come and go while the folder is read: a failed step ends the scan with what it
    // has, never with an exception.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.empty() || name.size() > 9 ||
            !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        identifiers.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return identifiers;
}

std::optional<std::filesystem::path> processExecutable(pid_t pid, const std::filesystem::path& procRoot) {
    // Read straight into a buffer: every process on the computer is asked in a scan, and the
    // standard library's read_symlink examines each link before it reads it.
    const std::string link = (procRoot / std::to_string(pid) / "exe").native();
    std::string target(PATH_MAX, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length <= 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);  // cut short: read again with more room
    }
    // The kernel marks an executable whose file was removed or replaced.
    if (target.ends_with(" (deleted)")) return std::nullopt;
    return std::filesystem::path(std::move(target));
}

std::optional<std::string> readProcessRecord(pid_t pid, std::string_view leaf, const std::filesystem::path& procRoot) {
    // A plain read loop: the standard streams' buffers throw when a read fails (ESRCH once the
    // process has ended), which no caller of a best-effort look at /proc expects.
    GuardedReadOptions options;
    options.requireOwnedByUser = false;
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = false;
    auto bytes = guardedRead(procRoot / std::to_string(pid) / leaf, options);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::vector<std::filesystem::path> runningExecutables(const std::filesystem::path& procRoot) {
    std::vector<std::filesystem::path> executables;
    for (const pid_t pid : processIdentifiers(procRoot)) {
        if (auto executable = processExecutable(pid, procRoot)) executables.push_back(std::move(*executable));
    }
    return executables;
}

bool isBundleRunning(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& executables) {
    std::error_code error;
    std::filesystem::path root = std::filesystem::weakly_canonical(bundle, error);
    if (error) return false;
    if (root.filename().empty()) root = root.parent_path();
    for (const std::filesystem::path& executable : executables) {
        std::error_code executableError;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(executable, executableError);
        if (executableError) continue;
        auto [rootEnd, inside] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        (void)inside;
        if (rootEnd == root.end()) return true;
    }
    return false;
}

}  // namespace tandrel
