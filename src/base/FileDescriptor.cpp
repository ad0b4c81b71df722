/*
 * Closes descriptors for their owner objects and copies between descriptors block by block.
 * copyDescriptorContents walks a regular source as runs of data and holes, sending data through
 * copyRun and writeAll and gaps through skipHole; when either end is something else, such as a
 * pipe, the copy is one plain run. The copy position lives in the descriptors' own offsets, so the
 * seeks and reads must keep their order. Failures travel up as false, with the reason in errno.
 */
#include "base/FileDescriptor.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <cerrno>
#include <utility>
#include <vector>

namespace tandrel {

FileDescriptor::~FileDescriptor() { reset(); }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

int FileDescriptor::close() noexcept {
    // Given up before the system call, so the destructor does not close the number again after a
    // failure, when it may already belong to another file.
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

namespace {

constexpr std::size_t kCopyBlockBytes = 1024 * 1024;
constexpr std::uint64_t kMinimumFreeBytes = 16ull * 1024 * 1024;
constexpr std::uint64_t kMaximumFreeBytes = 256ull * 1024 * 1024;

bool mayGoOn(const CopyConditions& conditions) {
    // Without a mayContinue function there is no limit. errno is set here because the callers pass
    // on only false.
    if (conditions.mayContinue && !conditions.mayContinue()) {
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

bool writeAll(int to, const char* bytes, std::size_t size, const CopyConditions& conditions) {
    // Room is checked once for the whole block, before its first byte, not for each partial write.
    if (conditions.keepFreeSpace && !hasRoomFor(to, size)) {
        errno = ENOSPC;
        return false;
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(to, bytes + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of 0 bytes sets no errno, and trying again could loop forever.
            if (written == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Reads from the current offset to the end of `from` (or, with `limit`, that many bytes at
// most) and writes it all. The number of bytes copied goes to `copied`.
bool copyRun(int from, int to, std::optional<std::uint64_t> limit, std::vector<char>& block, const CopyConditions& conditions,
             std::uint64_t& copied) {
    copied = 0;
    while (!limit || copied < *limit) {
        if (!mayGoOn(conditions)) return false;
        // With a limit of 1.5 MiB and full reads, this asks for 1 MiB, then 0.5 MiB.
        const std::size_t want = limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit - copied, block.size())) : block.size();
        const ssize_t n = ::read(from, block.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
        if (conditions.observe) conditions.observe(bytes);
        if (!writeAll(to, bytes.data(), bytes.size(), conditions)) return false;
        copied += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A hole of `length` bytes: shown to the observer as zeros, skipped in the destination.
bool skipHole(int to, std::uint64_t length, const std::vector<char>& zeros, const CopyConditions& conditions) {
    // Without an observer the loop is skipped and one seek covers the hole. Seeking writes
    // nothing, so the gap reads as zeros only where the destination holds no bytes yet.
    for (std::uint64_t left = length; conditions.observe && left > 0;) {
        if (!mayGoOn(conditions)) return false;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        conditions.observe(std::string_view(zeros.data(), piece));
        left -= piece;
    }
    return length == 0 || ::lseek(to, static_cast<off_t>(length), SEEK_CUR) >= 0;
}

bool isSeekableRegularFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0;
}

}  // namespace

std::uint64_t freeSpaceToKeep(std::uint64_t fileSystemBytes) {
    // 1 GiB gives the 16 MiB floor, 10 GiB about 102 MiB, and 100 GiB the 256 MiB ceiling.
    return std::clamp(fileSystemBytes / 100, kMinimumFreeBytes, kMaximumFreeBytes);
}

bool hasRoomFor(int fd, std::uint64_t bytes) {
    struct statvfs info {};
    if (::fstatvfs(fd, &info) != 0) return false;
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * unit;
    const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * unit;
    const std::uint64_t keep = freeSpaceToKeep(size);
    // The first test keeps the unsigned subtraction from wrapping when less than the reserve is
    // left.
    return available >= keep && available - keep >= bytes;
}

bool copyDescriptorContents(int from, int to, const CopyConditions& conditions) {
    std::vector<char> block(kCopyBlockBytes);
    std::uint64_t copied = 0;
    if (!isSeekableRegularFile(from) || !isSeekableRegularFile(to)) return copyRun(from, to, std::nullopt, block, conditions, copied);

    const off_t destinationStart = ::lseek(to, 0, SEEK_CUR);
    const off_t sourceStart = ::lseek(from, 0, SEEK_CUR);
    const std::vector<char> zeros(conditions.observe ? kCopyBlockBytes : 0, '\0');
    off_t position = sourceStart;
    // For a source with data at 0 to 1 MiB and 3 to 4 MiB, the first pass copies 1 MiB, the second
    // skips 2 MiB and copies 1 MiB, and the third finds no more data and stops.
    for (;;) {
        off_t data = ::lseek(from, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            // No data after `position`: the rest, up to the end, is a hole.
            const off_t end = ::lseek(from, 0, SEEK_END);
            if (end < 0) return false;
            if (end > position && !skipHole(to, static_cast<std::uint64_t>(end - position), zeros, conditions)) return false;
            position = std::max(end, position);
            break;
        }
        if (data < 0) {
            // A file system that cannot tell: everything is data.
            if (errno != EINVAL && errno != EOPNOTSUPP) return false;
            if (::lseek(from, position, SEEK_SET) < 0 || !copyRun(from, to, std::nullopt, block, conditions, copied)) return false;
            position += static_cast<off_t>(copied);
            break;
        }
        if (data > position && !skipHole(to, static_cast<std::uint64_t>(data - position), zeros, conditions)) return false;
        const off_t hole = ::lseek(from, data, SEEK_HOLE);
        // SEEK_HOLE moved the offset, so it goes back to the data before the read. The end of a
        // file counts as a hole, so the last run has an end too.
        if (hole < 0 || ::lseek(from, data, SEEK_SET) < 0) return false;
        if (!copyRun(from, to, static_cast<std::uint64_t>(hole - data), block, conditions, copied)) return false;
        position = data + static_cast<off_t>(copied);
        if (position < hole) break;  // the source ended early (it was cut while being copied)
    }
    // A hole at the end leaves nothing written: the size says where the file ends.
    const off_t end = destinationStart + (position - sourceStart);
    struct stat written {};
    // This only lengthens: a destination that is already longer keeps its size.
    if (::fstat(to, &written) != 0 || (written.st_size < end && ::ftruncate(to, end) != 0)) return false;
    // Both offsets end just past the copied range, as after plain reads and writes, wherever the
    // probing seeks left them.
    return ::lseek(to, end, SEEK_SET) >= 0 && ::lseek(from, position, SEEK_SET) >= 0;
}

}  // namespace tandrel
