#pragma once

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

// Copies everything readable from `from` to `to`, from their current offsets, retrying
// interrupted calls and short writes. False on the first read or write error (errno is left set).
bool copyDescriptorContents(int from, int to);

}  // namespace tandrel
