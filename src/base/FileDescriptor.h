#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tandrel {

// The one owner of a file descriptor: closes it when destroyed unless it was released. Moves,
// never copies. A negative value means no descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now and reports the result: 0, or the errno of close(2), which can carry a delayed
    // write error. Closing nothing succeeds.
    int close() noexcept;

private:
    int fd_;
};

// What a copy must respect besides its data.
struct CopyConditions {
    // Before every write: the destination's file system must keep free space beyond it
    // (hasRoomFor), else the copy stops with ENOSPC. For writes as root, which ignores the blocks
    // a file system keeps back and every quota.
    bool keepFreeSpace = false;
    // Asked before every block: false stops the copy with ETIMEDOUT (a time limit).
    std::function<bool()> mayContinue;
    // Sees every byte of the source in order, a hole as the zeros it reads as.
    std::function<void(std::string_view)> observe;
};

// Copies everything readable from `from` to `to`, from their current offsets, retrying
// interrupted calls and short writes. Between two regular files the holes of a sparse source
// stay holes (found with SEEK_DATA and SEEK_HOLE): only the source's data is written, and the
// destination ends at the source's size. False on the first read or write error, or when a
// condition stops the copy (errno is left set).
bool copyDescriptorContents(int from, int to, const CopyConditions& conditions = {});

// What a root write leaves free for unprivileged users on a file system of this size: 1% of it,
// at least 16 MiB and at most 256 MiB. Enough to log in and save work; a nearly full large disk
// (a few GB free of hundreds) still takes an update.
std::uint64_t freeSpaceToKeep(std::uint64_t fileSystemBytes);

// Whether `bytes` more can be written to the file system of `fd` and still leave
// freeSpaceToKeep free for unprivileged users (root's writes never take the blocks it keeps
// back). False when that cannot be told.
bool hasRoomFor(int fd, std::uint64_t bytes);

}  // namespace tandrel
