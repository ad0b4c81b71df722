#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

namespace tandrel {

// The identity of one file as stat (links followed) reports it: device, inode, size, and the
// modification and status-change times to the nanosecond. Any write, rename over, or
// replacement of the file changes at least one of them.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;

    // None when the file cannot be stat'ed.
    static std::optional<FileStamp> of(const std::filesystem::path& file);
    // The stamp in a status already taken (of a file that is no link, or by stat).
    static FileStamp of(const struct stat& status);

    // Whether both its times lie before `limit` (seconds since 1970).
    bool timesBefore(double limit) const;
};

}  // namespace tandrel
