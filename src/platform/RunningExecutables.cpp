#include "platform/RunningExecutables.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace tandrel {

std::vector<std::filesystem::path> runningExecutables(const std::filesystem::path& procRoot) {
    std::vector<std::filesystem::path> executables;
    std::error_code error;
    std::filesystem::directory_iterator entries(procRoot, error);
    if (error) return executables;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        std::error_code linkError;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (linkError || target.empty()) continue;
        // The kernel marks an executable whose file was removed or replaced.
        if (target.string().ends_with(" (deleted)")) continue;
        executables.push_back(std::move(target));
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
