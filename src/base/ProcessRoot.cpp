/*
 * Resolves paths below a numeric process root by walking their names one at a time and following
 * links by hand. Other paths go to std::filesystem::canonical. Both ways report failure as
 * nullopt.
 */
#include "base/ProcessRoot.h"

#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "base/Text.h"

namespace tandrel {

// Looks at the first four components only and does not touch the disk: "/proc/12/root/etc" gives
// "/proc/12/root", while "/proc/self/root" gives an empty path because the third name must be
// digits.
std::filesystem::path processRootOf(const std::filesystem::path& path) {
    auto part = path.begin();
    std::vector<std::string> head;
    for (int index = 0; index < 4 && part != path.end(); ++index, ++part) head.push_back(part->string());
    if (head.size() == 4 && head[0] == "/" && head[1] == "proc" && !head[2].empty() &&
        head[2].find_first_not_of("0123456789") == std::string::npos && head[3] == "root")
        return std::filesystem::path("/proc") / head[2] / "root";
    return {};
}

std::optional<std::filesystem::path> canonicalInItsRoot(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root = processRootOf(path);
    if (root.empty()) {
        auto resolved = fs::canonical(path, error);
        if (error) return std::nullopt;
        return resolved;
    }
    std::vector<std::string> pending;
    {
        std::vector<std::string> parts;
        for (const auto& part : path.lexically_relative(root)) parts.push_back(part.string());
        // Names are stored in reverse so that the next one to resolve is popped from the back.
        pending.assign(parts.rbegin(), parts.rend());
    }
    std::vector<std::string> resolved;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == "." || name == "/") continue;
        if (name == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        fs::path candidate = root;
        for (const auto& done : resolved) candidate /= done;
        candidate /= name;
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0) return std::nullopt;
        if (!S_ISLNK(status.st_mode)) {
            resolved.push_back(name);
            continue;
        }
        // The 41st link ends the walk, which is how a link that leads to itself stops.
        if (++links > 40) return std::nullopt;
        const fs::path target = fs::read_symlink(candidate, error);
        if (error || target.empty()) return std::nullopt;
        // A relative target continues from the link's own directory, since the link's name was not
        // added to resolved: a/b pointing to "../c" becomes c.
        if (target.is_absolute()) resolved.clear();
        const std::vector<std::string> names = splitNonEmpty(target.string(), '/');
        pending.insert(pending.end(), names.rbegin(), names.rend());
    }
    fs::path result = root;
    for (const auto& done : resolved) result /= done;
    return result;
}

}  // namespace tandrel
