#include "library/CellarRule.h"

#include <system_error>

namespace tandrel {

namespace {

bool holdsCellar(const std::filesystem::path& resolved) {
    return resolved.string().find("/Cellar/") != std::string::npos;
}

// A path whose last part names a file in its folder: absolute, normal, ending in a name.
bool isPlainAbsolute(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    return path.is_absolute() && !name.empty() && name != "." && name != ".." && path == path.lexically_normal();
}

}  // namespace

bool isCellarApp(const std::filesystem::path& installLocation) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(installLocation, error);
    if (error) resolved = installLocation;
    return holdsCellar(resolved);
}

void CellarFolders::add(const std::filesystem::path& installLocation) {
    if (!isPlainAbsolute(installLocation)) return;
    std::filesystem::path folder = installLocation.parent_path();
    if (resolvedFolders_.contains(folder)) return;
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(folder, error);
    resolvedFolders_.emplace(std::move(folder), error ? std::nullopt : std::optional(std::move(resolved)));
}

bool CellarFolders::isCellarApp(const std::filesystem::path& installLocation) const {
    if (!isPlainAbsolute(installLocation)) return tandrel::isCellarApp(installLocation);
    const auto found = resolvedFolders_.find(installLocation.parent_path());
    if (found == resolvedFolders_.end() || !found->second) return tandrel::isCellarApp(installLocation);
    std::error_code error;
    const auto status = std::filesystem::symlink_status(installLocation, error);
    if (error || !std::filesystem::exists(status) || std::filesystem::is_symlink(status))
        return tandrel::isCellarApp(installLocation);
    return holdsCellar(*found->second / installLocation.filename());
}

}  // namespace tandrel
