/*
 * Turns a stat result into a comparable stamp and tests its two times against a limit.
 */
#include "base/FileStamp.h"

#include <sys/stat.h>

namespace tandrel {

namespace {

double instantOf(std::int64_t seconds, std::int64_t nanoseconds) {
    // A double near present-day times resolves only about 0.2 microseconds, so the result suits
    // ordering, not exact equality.
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace

std::optional<FileStamp> FileStamp::of(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return of(status);
}

FileStamp FileStamp::of(const struct stat& status) {
    return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec, status.st_mtim.tv_nsec,
                     status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

bool FileStamp::timesBefore(double limit) const {
    // Both must be strictly earlier: times of 100 and 200 fail a limit of 150.
    return instantOf(modifiedSeconds, modifiedNanoseconds) < limit && instantOf(changedSeconds, changedNanoseconds) < limit;
}

}  // namespace tandrel
