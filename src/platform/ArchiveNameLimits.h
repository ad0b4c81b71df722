#pragma once

#include <cstdint>

namespace tandrel {

// The names every archive we expand is held to, whatever its kind (a ZIP, a package's payload):
// a member at most this many folders deep and its name at most this many bytes long (the
// platform's own path limit), so that no walk of the expanded tree goes deeper; and at most this
// many folders that names imply without the archive listing them, one more for each member that
// is not a folder (an archive written without folder entries holds a file in nearly every
// folder). A folder costs the same to make, check and remove whether listed or not, but an
// implied one costs the archive a name, not an entry: this keeps what expansion makes on disk in
// step with the archive's size.
struct ArchiveNameLimits {
    static constexpr std::int64_t maximumPathDepth = 128;
    static constexpr std::int64_t maximumPathByteCount = 1024;
    static constexpr std::int64_t maximumImpliedFolderCount = 2'048;
};

}  // namespace tandrel
