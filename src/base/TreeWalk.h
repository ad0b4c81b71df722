#pragma once

#include <filesystem>
#include <functional>

#include <sys/stat.h>

namespace tandrel {

// One item of a tree walk: its path, its own status (links not followed) and how deep it lies
// (1 for what the root holds).
struct TreeItem {
    const char* path;
    const struct stat& status;
    int depth;
};
enum class TreeStep { next, skipBelow, stop };

// Walks what `root` holds, links not followed, each folder before what it holds. The walk keeps
// the names of the open folders only, never a stream per level, so its memory follows the
// tree's own listings, not its depth. Gives 0 when it went through (or `visit` stopped it),
// else the errno of what could not be read.
int walkTree(const std::filesystem::path& root, const std::function<TreeStep(const TreeItem&)>& visit);

}  // namespace tandrel
