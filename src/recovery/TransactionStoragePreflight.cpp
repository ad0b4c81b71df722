/*
 * Decides whether a volume has room to replace an application, and names the hidden backup path
 * that belongs to a target. The preflight resolves both paths, measures the blocks allocated to
 * the application and to whatever sits at the destination, turns the two sizes into a requirement,
 * and compares that with the free space of the destination's folder. The first step that fails
 * ends the check, and its error is handed back unchanged. The object holds nothing but an optional
 * capacity override, so each call measures afresh, and a passed check reserves no space.
 */
#include "recovery/TransactionStoragePreflight.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "base/Text.h"
#include "model/InstalledAppFingerprint.h"

namespace tandrel {

std::string TransactionStoragePreflightError::description() const {
    switch (kind) {
        case Kind::insufficientSpace:
            return "This update needs " + fileByteCountText(requiredBytes) + " of verified free space, but only " +
                   fileByteCountText(availableBytes) + " is available. Free some space and try again. Nothing was installed.";
        case Kind::invalidPath: return "Tandrel could not validate the update storage location. Nothing was installed.";
        case Kind::unableToMeasure:
        case Kind::sizeOverflow:
            return "Tandrel could not safely verify the disk space required for this update. Nothing was installed.";
    }
    // Reached only when kind holds a value outside the enumeration, since each named case returns
    // above.
    return {};
}

std::string fileByteCountText(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    // Negated as a double because the lowest 64-bit value has no positive counterpart, so negating
    // the integer itself would overflow.
    const double magnitude = negative ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    if (magnitude < 1000) return std::to_string(bytes) + (magnitude == 1 ? " byte" : " bytes");
    // Kilobytes whole, megabytes with one decimal, larger units with two; trailing zeros dropped.
    constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = magnitude / 1000;
    std::size_t unit = 0;
    // Units are decimal: 536870912 bytes start as 536870.912 KB, become 536.870912 MB after one
    // more division, and print as "536.9 MB". The second condition stops at EB, so the index stays
    // inside the table.
    while (value >= 999.995 && unit + 1 < units.size()) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    // Without a decimal point there is nothing to trim, and stripping zeros would turn "500" into
    // "5".
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        // "2.0" has become "2." by now, so the point goes too.
        if (number.back() == '.') number.pop_back();
    }
    return (negative ? "-" : "") + number + " " + units[unit];
}

namespace {

using Error = TransactionStoragePreflightError;
using Kind = Error::Kind;

// Leaves both byte counts at 0; the one kind that carries them is built by its own factory
// instead.
std::unexpected<Error> refuse(Kind kind) { return std::unexpected(Error{kind}); }

// Adds byte counts in order; a negative count or a sum past the 64-bit range is sizeOverflow.
std::expected<std::int64_t, Error> overflowSafeSum(std::initializer_list<std::int64_t> counts) {
    std::int64_t sum = 0;
    for (const std::int64_t count : counts) {
        // The builtin stores the sum and returns true on overflow, so a wrapped value is dropped
        // by the return.
        if (count < 0 || __builtin_add_overflow(sum, count, &sum)) return refuse(Kind::sizeOverflow);
    }
    return sum;
}

// Takes st_blocks in units of 512 bytes, whatever block size the file system uses: 8 blocks give
// 4096 bytes. A sparse file therefore counts what it occupies, not its length.
std::expected<std::int64_t, Error> allocatedBytes(const struct stat& info) {
    std::int64_t bytes = 0;
    if (info.st_blocks < 0 || __builtin_mul_overflow(static_cast<std::int64_t>(info.st_blocks), std::int64_t{512}, &bytes)) {
        return refuse(Kind::sizeOverflow);
    }
    return bytes;
}

// The allocated bytes of every regular file below an open folder; links are not followed and
// count nothing, nor do folders themselves and other kinds of entry.
std::expected<std::int64_t, Error> allocatedBytesBelow(int folderFd) {
    // Takes ownership of folderFd. Once fdopendir succeeds the stream owns it, and when it fails
    // the descriptor is still ours to close.
    DIR* entries = ::fdopendir(folderFd);
    if (entries == nullptr) {
        ::close(folderFd);
        return refuse(Kind::unableToMeasure);
    }
    std::int64_t total = 0;
    // Errors are kept here and leave the loop by break, so that closedir runs on each path out.
    std::optional<Error> failure;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared here and again after each counted entry, because the calls in between may leave
    // it set.
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // Looked up relative to the open folder, so renaming a parent during the walk does not
        // redirect it.
        if (::fstatat(::dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = Error{Kind::unableToMeasure};
            break;
        }
        std::expected<std::int64_t, Error> bytes = 0;
        if (S_ISREG(info.st_mode)) {
            bytes = allocatedBytes(info);
        } else if (S_ISDIR(info.st_mode)) {
            // The entry may have changed since fstatat: O_NOFOLLOW and O_DIRECTORY make the open
            // fail if it is now a link or not a folder. The recursive call closes child, and each
            // level of nesting keeps one descriptor open until its subtree is done.
            const int child = ::openat(::dirfd(entries), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bytes = child < 0 ? std::unexpected(Error{Kind::unableToMeasure}) : allocatedBytesBelow(child);
        }
        if (!bytes) {
            failure = bytes.error();
            break;
        }
        auto sum = overflowSafeSum({total, *bytes});
        if (!sum) {
            failure = sum.error();
            break;
        }
        total = *sum;
        errno = 0;
    }
    // Must run before closedir, which may change errno. After a break errno belongs to another
    // call, hence the test of failure first.
    if (!failure && errno != 0) failure = Error{Kind::unableToMeasure};
    ::closedir(entries);  // closes folderFd as well
    if (failure) return std::unexpected(*failure);
    return total;
}

// The allocated size of a file, a link (its own blocks) or a whole folder tree.
std::expected<std::int64_t, Error> allocatedSize(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return refuse(Kind::unableToMeasure);
    if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return allocatedBytes(info);
    // A socket, pipe or device is refused as the item itself, although inside a folder it counts
    // as nothing.
    if (!S_ISDIR(info.st_mode)) return refuse(Kind::unableToMeasure);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse(Kind::unableToMeasure);
    return allocatedBytesBelow(fd);
}

// The mount point of the volume that holds an existing folder: the highest folder above it on
// the same device.
std::filesystem::path volumePathOf(const std::filesystem::path& folder) {
    struct stat info {};
    // The result is only reported in the receipt, so a failed stat falls back to the folder
    // instead of an error.
    if (::stat(folder.c_str(), &info) != 0) return folder;
    std::filesystem::path current = folder;
    // With a volume mounted at /Volumes/Data, the folder /Volumes/Data/Apps climbs one step and
    // stops, because /Volumes is on another device. The root has no relative part, which ends the
    // climb there.
    while (current.has_relative_path()) {
        const std::filesystem::path parent = current.parent_path();
        struct stat parentInfo {};
        if (::stat(parent.c_str(), &parentInfo) != 0 || parentInfo.st_dev != info.st_dev) break;
        current = parent;
    }
    return current;
}

// An absolute path standardised and with its links resolved; none for a relative one.
std::optional<std::filesystem::path> resolvedAbsolute(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    return std::filesystem::path(canonicalBundlePath(path.native()));
}

// lstat looks at the link itself, so a link whose target is gone still counts as present.
bool isPresent(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// For a 300 MiB artifact over a 200 MiB backup a tenth is 50 MiB, so the margin is 512 MiB and the
// need 812 MiB with the staging copy, 512 MiB without. For 6 GiB over 4 GiB the margin is 1 GiB
// and the need 7 GiB with the copy. The backup's size only influences the margin.
std::expected<TransactionStorageRequirement, Error> transactionStorageRequirement(std::int64_t artifactBytes,
                                                                                 std::int64_t backupBytes,
                                                                                 bool includeStagingCopy) {
    // Also rejects a negative count before either value is stored or used below.
    auto replaced = overflowSafeSum({artifactBytes, backupBytes});
    if (!replaced) return std::unexpected(replaced.error());
    constexpr std::int64_t minimumMargin = 512LL * 1024 * 1024;
    TransactionStorageRequirement requirement;
    requirement.artifactBytes = artifactBytes;
    requirement.stagingBytes = artifactBytes;
    requirement.backupBytes = backupBytes;
    requirement.recoveryMarginBytes = std::max(minimumMargin, *replaced / 10);
    auto required = overflowSafeSum({includeStagingCopy ? artifactBytes : 0, requirement.recoveryMarginBytes});
    if (!required) return std::unexpected(required.error());
    requirement.requiredAvailableBytes = *required;
    return requirement;
}

std::expected<TransactionStoragePreflightReceipt, Error> VolumeTransactionStoragePreflight::preflight(
    const std::filesystem::path& application, const std::filesystem::path& destination, bool includeStagingCopy) const {
    const auto artifact = resolvedAbsolute(application);
    const auto target = resolvedAbsolute(destination);
    if (!artifact || !target || !isPresent(*artifact)) return refuse(Kind::invalidPath);
    const std::filesystem::path folder = target->parent_path();
    struct stat folderInfo {};
    // The folder is what gets checked and measured, because the destination itself may not exist
    // yet.
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) return refuse(Kind::invalidPath);

    auto artifactBytes = allocatedSize(*artifact);
    if (!artifactBytes) return std::unexpected(artifactBytes.error());
    std::int64_t backupBytes = 0;
    if (isPresent(*target)) {
        auto installed = allocatedSize(*target);
        if (!installed) return std::unexpected(installed.error());
        backupBytes = *installed;
    }
    auto requirement = transactionStorageRequirement(*artifactBytes, backupBytes, includeStagingCopy);
    if (!requirement) return std::unexpected(requirement.error());

    auto available = availableCapacity(folder);
    if (!available) return std::unexpected(available.error());
    if (*available < requirement->requiredAvailableBytes) {
        return std::unexpected(Error::insufficientSpace(requirement->requiredAvailableBytes, *available));
    }
    return TransactionStoragePreflightReceipt{volumePathOf(folder).string(), *available, *requirement};
}

std::expected<std::int64_t, Error> VolumeTransactionStoragePreflight::availableCapacity(
    const std::filesystem::path& folder) const {
    if (availableCapacityOverride_) {
        if (*availableCapacityOverride_ < 0) return refuse(Kind::unableToMeasure);
        return *availableCapacityOverride_;
    }
    struct statvfs volume {};
    if (::statvfs(folder.c_str(), &volume) != 0) return refuse(Kind::unableToMeasure);
    std::uint64_t bytes = 0;
    // f_bavail counts units of f_frsize, so 1000000 units of 4096 make 4096000000 bytes. The
    // product must also fit the signed type before the cast below.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail), static_cast<std::uint64_t>(volume.f_frsize),
                               &bytes) ||
        bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return refuse(Kind::unableToMeasure);
    }
    return static_cast<std::int64_t>(bytes);
}

std::expected<std::filesystem::path, Error> lastKnownGoodBackupURL(const std::filesystem::path& target) {
    const auto resolved = resolvedAbsolute(target);
    if (!resolved) return refuse(Kind::invalidPath);
    // File-name rules: "Example.app" has the extension "app"; ".app" is a hidden name without one.
    const std::string name = resolved->filename().string();
    const auto dot = name.rfind('.');
    // rfind takes the last dot, so "My.Tool.app" keeps its inner one and yields
    // ".My.Tool.tandrel-last-known-good.app". Whether a backup exists there is not looked at.
    if (dot == std::string::npos || dot == 0 || toLower(name.substr(dot + 1)) != "app") return refuse(Kind::invalidPath);
    return resolved->parent_path() / ("." + name.substr(0, dot) + ".tandrel-last-known-good.app");
}

}  // namespace tandrel
