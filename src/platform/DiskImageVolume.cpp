/*
 * Judges whether a mounted volume counts as read-only, first by its mount flags and otherwise by
 * walking a marked tree in search of a write bit.
 */
#include "platform/DiskImageVolume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace tandrel {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool isWritable(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return true;  // what cannot be examined is not proved read-only
    // Linux reports symbolic links with all permission bits set, so their mode says nothing about
    // write access.
    return !S_ISLNK(status.st_mode) && (status.st_mode & kWriteBits) != 0;
}

}  // namespace

std::expected<bool, std::string> volumeIsReadOnly(const std::filesystem::path& mountPoint) {
    struct statvfs volume {};
    if (::statvfs(mountPoint.c_str(), &volume) != 0) return std::unexpected(std::generic_category().message(errno));
    if ((volume.f_flag & ST_RDONLY) != 0) return true;

    struct stat marker {};
    if (::lstat((mountPoint / kDiskImageVolumeMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) return false;
    if (isWritable(mountPoint)) return false;
    std::error_code error;
    std::filesystem::recursive_directory_iterator items(mountPoint, error);
    if (error) return std::unexpected(error.message());
    for (; items != std::filesystem::recursive_directory_iterator(); items.increment(error)) {
        if (error) return false;
        if (isWritable(items->path())) return false;
    }
    // A failed increment moves the iterator to the end and leaves error set, so a walk that was
    // cut short gives false here.
    return !error;
}

}  // namespace tandrel
