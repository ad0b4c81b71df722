#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tandrel {

struct FileError {
    enum class Kind {
        notFound,           // the file or folder does not exist
        symbolicLink,       // a symbolic link where a real file or folder is required
        notRegularFile,     // a folder, device, pipe or socket where a regular file is required
        notFolder,          // something other than a folder where a folder is required
        wrongOwner,         // owned by another user
        accessibleByOthers, // readable (or writable) by the group or by other users
        tooLarge,           // larger than the caller's size limit
        permissionDenied,   // the operating system refused access
        ioError,            // any other failure to create, read, write, flush or rename
    };
    Kind kind;
    std::string message;  // one sentence for the user, naming the path

    std::string description() const { return message; }
};

struct AtomicWriteOptions {
    // The permissions of the final file. The temporary file is created 0600 and set to this
    // mode before it takes the final name, so the file never appears with wider permissions.
    mode_t mode = 0600;
    // False for a record that is written once and never replaced: the temporary file takes the
    // final name only when nothing is there (an existing file or link is left as it was and the
    // write fails), so of two writers of one name at most one succeeds.
    bool replaceExisting = true;
    // False where the caller writes the same file again as its very next step: that write's
    // folder flush makes both renames durable, and until then a power loss leaves either the old
    // or the new contents whole (the file itself is always flushed before its rename).
    bool flushFolder = true;
    // Test hook: called after the temporary file is written and flushed, just before the rename,
    // with the temporary file's path.
    std::function<void(const std::filesystem::path& temporaryFile)> beforeRename;
};

// Replaces the file at path with bytes so that readers see either the old or the new
// contents, never a mixture: a temporary file is created exclusively (0600, random name) in
// the same folder, written, flushed to disk, renamed over path, then the folder is flushed.
// The temporary file is removed on every failure path. A symbolic link at path is replaced,
// never followed. The first write to a folder in a process also removes temporary files of
// ours that an interrupted write left there more than a day ago.
std::expected<void, FileError> atomicWrite(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0600);
std::expected<void, FileError> atomicWrite(const std::filesystem::path& path, std::string_view bytes,
                                           const AtomicWriteOptions& options);

// The temporary file of a streamed atomicWrite while the writer fills it.
class AtomicFileContents {
public:
    // Adds bytes at the end; false on a write error (the write then fails with it).
    bool append(std::string_view bytes);
    // Replaces bytes already appended, from `offset` on, without changing the size.
    bool overwrite(std::size_t offset, std::string_view bytes);
    std::size_t size() const { return size_; }

private:
    friend std::expected<void, FileError> atomicWrite(const std::filesystem::path&,
                                                      const std::function<bool(AtomicFileContents&)>&,
                                                      const AtomicWriteOptions&);
    explicit AtomicFileContents(int fd) : fd_(fd) {}
    int fd_;
    std::size_t size_ = 0;
    int error_ = 0;
};

// The same, with the contents written piece by piece by `write`, so that a large file never has
// to be held whole: `write` answers false to give up (the temporary file is removed and the
// old contents stay).
std::expected<void, FileError> atomicWrite(const std::filesystem::path& path,
                                           const std::function<bool(AtomicFileContents&)>& write,
                                           const AtomicWriteOptions& options);

// Flushes a folder's entries: a rename or removal in it is durable only once its folder is
// flushed. Returns 0 or the errno; a file system that cannot flush folders (EINVAL) counts as done.
int flushFolder(const std::filesystem::path& folder);

struct GuardedReadOptions {
    // A regular file, never a symbolic link (even one that points at a regular file).
    bool requireRegularFile = true;
    // Owned by the effective user of this process.
    bool requireOwnedByUser = true;
    // Not readable by the group or by other users.
    bool refuseReadableByOthers = true;
    // Not writable by the group or by other users (others could plant its contents).
    bool refuseWritableByOthers = true;
    // No permission bit at all for the group or other users, execute included (mode & 077 == 0):
    // the rule for the records an update's recovery depends on.
    bool refuseAnyAccessByOthers = false;
    // At most this many bytes.
    std::optional<std::uintmax_t> maxBytes;
};

// Reads a whole file after the checks the caller chose. The checks are made on the opened
// descriptor (opened without following a final symbolic link), so swapping the file between
// the check and the read does not help an attacker.
std::expected<std::string, FileError> guardedRead(const std::filesystem::path& path,
                                                  const GuardedReadOptions& options = {});

// Whether the symbolic link at `link` leads to `resolvedRoot` or below it: its target followed
// through every link on the way, a dangling one read by its text against its own folder.
// `resolvedRoot` must have its own links resolved. False when the links never end (a loop).
bool symbolicLinkLeadsWithin(const std::filesystem::path& link, const std::filesystem::path& resolvedRoot);

// Creates a folder private to the user (0700), with any missing parents (also 0700). An
// existing folder must be a real folder (not a symbolic link) owned by the user; if its
// permissions are wider than 0700 they are narrowed to 0700.
std::expected<void, FileError> createPrivateFolder(const std::filesystem::path& path);

}  // namespace tandrel
