/*
 * Tells whether an application resolves into Homebrew's Cellar, for one path or cheaply for a long
 * list. For a list, every location goes through add first, which resolves each distinct folder
 * once; resolve then joins that folder with the bundle's own name. Whatever this shortcut cannot
 * answer falls back to resolving the full path.
 */
#include "library/CellarRule.h"

#include <system_error>

#include <sys/stat.h>

namespace tandrel {

namespace {

bool holdsCellar(std::string_view resolved) { return resolved.find("/Cellar/") != std::string_view::npos; }

// The folder of a path whose last part names a file in its folder (absolute, normal, ending in a
// name: every part between its slashes is neither empty, "." nor ".."); none for any other path.
std::optional<std::string_view> plainFolder(std::string_view path) {
    // Refuses relative paths, the root alone and a trailing slash, so a last name always exists.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return std::nullopt;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        // "/a//b" gives an empty part and "/a/../b" a dotted one; both are refused, since their
        // text does not name the folder directly.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        start = end + 1;
    }
    const std::size_t slash = path.rfind('/');
    // "/Foo.app" gives "/", while "/Applications/Foo.app" gives "/Applications".
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

bool isCellarApp(const std::filesystem::path& installLocation) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(installLocation, error);
    // When resolution fails, the path is judged as written.
    if (error) resolved = installLocation;
    return holdsCellar(resolved.native());
}

void CellarFolders::add(const std::filesystem::path& installLocation) {
    const std::optional<std::string_view> folder = plainFolder(installLocation.native());
    if (!folder || *folder == lastFolder_) return;
    lastFolder_ = *folder;
    if (resolvedFolders_.contains(*folder)) return;
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(*folder), error);
    // A failure is stored as none, so the folder is not tried again and its bundles take the
    // fallback.
    resolvedFolders_.emplace(std::string(*folder), error ? std::nullopt : std::optional(std::move(resolved).native()));
}

std::optional<ResolvedBundle> CellarFolders::resolve(const std::filesystem::path& installLocation) const {
    const std::string& path = installLocation.native();
    const std::optional<std::string_view> folder = plainFolder(path);
    if (!folder) return std::nullopt;
    const auto found = resolvedFolders_.find(*folder);
    if (found == resolvedFolders_.end() || !found->second) return std::nullopt;
    struct stat status {};
    // lstat reports on the link itself, where stat would follow it and hide that the name resolves
    // elsewhere.
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return std::nullopt;
    ResolvedBundle bundle;
    bundle.stamp = FileStamp::of(status);
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // A resolved folder ends in no slash but the root's; the name is not empty.
    bundle.canonicalPath = *found->second;
    // Folder "/" and name "Foo.app" give "/Foo.app", not "//Foo.app".
    if (bundle.canonicalPath.back() != '/') bundle.canonicalPath += '/';
    bundle.canonicalPath += name;
    bundle.isCellarApp = holdsCellar(bundle.canonicalPath);
    return bundle;
}

bool CellarFolders::isCellarApp(const std::filesystem::path& installLocation) const {
    if (const std::optional<ResolvedBundle> bundle = resolve(installLocation)) return bundle->isCellarApp;
    return tandrel::isCellarApp(installLocation);
}

}  // namespace tandrel
