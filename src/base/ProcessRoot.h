#pragma once

#include <filesystem>
#include <optional>

namespace tandrel {

// A path's links resolved like std::filesystem::canonical, except below /proc/<pid>/root: that
// link leads into the files as the process <pid> sees them (its mount namespace and root), and
// canonical would read it back as this process's own "/". The rest of such a path is resolved
// inside that root (an absolute target starts there again, ".." stops there), so the result stays
// below it and every file is read as that process sees it. nullopt when a name is missing.
std::optional<std::filesystem::path> canonicalInItsRoot(const std::filesystem::path& path);
// "/proc/<pid>/root" when the path lies below it, else empty.
std::filesystem::path processRootOf(const std::filesystem::path& path);

}  // namespace tandrel
