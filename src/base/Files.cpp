#include "base/Files.h"
#include "base/ProcessRoot.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/FileDescriptor.h"
#include "base/GuardedFile.h"
#include "base/Text.h"

namespace tandrel {

namespace {

std::string quoted(const std::filesystem::path& path) { return "\u201C" + path.string() + "\u201D"; }

FileError::Kind kindForErrno(int error) {
    switch (error) {
        case ENOENT: return FileError::Kind::notFound;
        case EACCES:
        case EPERM:
        case EROFS: return FileError::Kind::permissionDenied;
        case ENOTDIR: return FileError::Kind::notFolder;
        case EISDIR: return FileError::Kind::notRegularFile;
        case ELOOP: return FileError::Kind::symbolicLink;
        default: return FileError::Kind::ioError;
    }
}

FileError systemError(const std::string& action, const std::filesystem::path& path, int error) {
    return FileError{kindForErrno(error), "Could not " + action + " " + quoted(path) + ": " + std::strerror(error) + "."};
}

FileError checkError(FileError::Kind kind, const std::filesystem::path& path, const std::string& problem) {
    return FileError{kind, quoted(path) + " " + problem + "."};
}

std::filesystem::path withoutTrailingSeparators(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// At the file's offset, or from `at` on without moving it.
bool writeAll(int fd, std::string_view bytes, int& error, std::optional<off_t> at = std::nullopt) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = at ? ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                            *at + static_cast<off_t>(written))
                                 : ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Moves `from` to `to` only when nothing is at `to` (EEXIST otherwise). A file system without
// the no-replace flag gets a hard link and an unlink, which refuse an existing name just the same.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr std::size_t kTemporarySuffixDigits = 16;

std::string temporaryNameFor(const std::string& name) {
    return "." + name.substr(0, 64) + std::string(kTemporaryMarker) + toHex(secureRandomBytes(kTemporarySuffixDigits / 2));
}

// A name that temporaryNameFor could have made.
bool isTemporaryName(std::string_view name) {
    if (name.size() < 1 + kTemporaryMarker.size() + kTemporarySuffixDigits || name.front() != '.') return false;
    const std::string_view suffix = name.substr(name.size() - kTemporarySuffixDigits);
    const std::string_view marker =
        name.substr(name.size() - kTemporarySuffixDigits - kTemporaryMarker.size(), kTemporaryMarker.size());
    if (marker != kTemporaryMarker) return false;
    for (const char ch : suffix) {
        if (!std::isxdigit(static_cast<unsigned char>(ch)) || std::isupper(static_cast<unsigned char>(ch))) return false;
    }
    return true;
}

constexpr std::time_t kAbandonedTemporaryAge = 24 * 60 * 60;

// Removes temporary files that an interrupted write (a crash, a killed process) left in the
// folder: regular files of ours with a temporary name, last changed more than a day ago. A
// write still in progress elsewhere changes its file far more recently. Each folder is swept
// once per process; whatever fails here is left for a later run.
void sweepAbandonedTemporaries(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard lock(mutex);
        if (!swept.insert(folder.string()).second) return;
    }
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return;
    DIR* entries = ::fdopendir(folderFd);
    if (entries == nullptr) {
        ::close(folderFd);
        return;
    }
    const std::time_t cutoff = std::time(nullptr) - kAbandonedTemporaryAge;
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(entries)) {
        if (!isTemporaryName(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != user || info.st_mtime >= cutoff) continue;
        ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(entries);  // closes folderFd as well
}

}  // namespace

int flushFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
    ::close(fd);
    return error;
}

std::expected<void, FileError> atomicWrite(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    AtomicWriteOptions options;
    options.mode = mode;
    return atomicWrite(path, bytes, options);
}

std::expected<void, FileError> atomicWrite(const std::filesystem::path& path, std::string_view bytes,
                                           const AtomicWriteOptions& options) {
    return atomicWrite(path, [bytes](AtomicFileContents& file) { return file.append(bytes); }, options);
}

bool AtomicFileContents::append(std::string_view bytes) {
    if (error_ != 0) return false;
    if (!writeAll(fd_, bytes, error_)) return false;
    size_ += bytes.size();
    return true;
}

bool AtomicFileContents::overwrite(std::size_t offset, std::string_view bytes) {
    if (error_ != 0) return false;
    if (offset > size_ || bytes.size() > size_ - offset) {
        error_ = EINVAL;
        return false;
    }
    return writeAll(fd_, bytes, error_, static_cast<off_t>(offset));
}

std::expected<void, FileError> atomicWrite(const std::filesystem::path& rawPath,
                                           const std::function<bool(AtomicFileContents&)>& write,
                                           const AtomicWriteOptions& options) {
    const std::filesystem::path path = withoutTrailingSeparators(rawPath);
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(checkError(FileError::Kind::notRegularFile, rawPath, "is not a file path"));
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

    // A hidden, random name next to the target: same file system (so rename is atomic) and
    // never a name anyone can predict and plant a link at.
    FileDescriptor fd;
    std::filesystem::path temporary;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        temporary = folder / temporaryNameFor(name);
        int opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened >= 0) {
            fd.reset(opened);
        } else if (errno != EEXIST) {
            return std::unexpected(systemError("create a temporary file for", path, errno));
        }
    }
    if (!fd.valid()) return std::unexpected(systemError("create a temporary file for", path, EEXIST));

    auto fail = [&](const std::string& action, int error) -> std::expected<void, FileError> {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(systemError(action, path, error));
    };

    AtomicFileContents contents(fd.get());
    if (!write(contents)) return fail("write", contents.error_ != 0 ? contents.error_ : ECANCELED);
    if (::fchmod(fd.get(), options.mode) != 0) return fail("set the permissions of", errno);
    if (::fsync(fd.get()) != 0) return fail("flush", errno);
    if (const int error = fd.close(); error != 0) return fail("write", error);

    if (options.beforeRename) options.beforeRename(temporary);

    if (options.replaceExisting) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("replace", errno);
    } else if (const int error = renameWithoutReplacing(temporary, path); error != 0) {
        return fail("create", error);
    }

    if (int folderError = options.flushFolder ? flushFolder(folder) : 0; folderError != 0) {
        // The new contents are in place but may not survive a power loss; say so rather than
        // report success.
        return std::unexpected(systemError("flush the folder of", path, folderError));
    }
    sweepAbandonedTemporaries(folder);
    return {};
}

std::expected<GuardedFile, FileError> guardedOpen(const std::filesystem::path& path, const GuardedReadOptions& options) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (options.requireRegularFile) {
        // Look before opening, so that a pipe or device is never opened at all.
        struct stat linkInfo {};
        if (::lstat(path.c_str(), &linkInfo) != 0) return std::unexpected(systemError("read", path, errno));
        if (S_ISLNK(linkInfo.st_mode)) {
            return std::unexpected(checkError(FileError::Kind::symbolicLink, path, "is a symbolic link"));
        }
        if (!S_ISREG(linkInfo.st_mode)) {
            return std::unexpected(checkError(FileError::Kind::notRegularFile, path, "is not a regular file"));
        }
        flags |= O_NOFOLLOW | O_NONBLOCK;
    }

    FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        if (errno == ELOOP && options.requireRegularFile) {
            return std::unexpected(checkError(FileError::Kind::symbolicLink, path, "is a symbolic link"));
        }
        return std::unexpected(systemError("read", path, errno));
    }

    // Every check is made on what was actually opened.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(systemError("examine", path, errno));
    if (options.requireRegularFile && !S_ISREG(info.st_mode)) {
        return std::unexpected(checkError(FileError::Kind::notRegularFile, path, "is not a regular file"));
    }
    if (options.requireOwnedByUser && info.st_uid != ::geteuid()) {
        return std::unexpected(checkError(FileError::Kind::wrongOwner, path, "belongs to another user"));
    }
    if (options.refuseReadableByOthers && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return std::unexpected(checkError(FileError::Kind::accessibleByOthers, path, "can be read by other users"));
    }
    if (options.refuseWritableByOthers && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(checkError(FileError::Kind::accessibleByOthers, path, "can be changed by other users"));
    }
    if (options.refuseAnyAccessByOthers && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return std::unexpected(checkError(FileError::Kind::accessibleByOthers, path, "has permissions for other users"));
    }
    auto tooLarge = [&] {
        return std::unexpected(checkError(FileError::Kind::tooLarge, path,
                                          "is larger than " + std::to_string(*options.maxBytes) + " bytes"));
    };
    if (options.maxBytes && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > *options.maxBytes) {
        return tooLarge();
    }

    return GuardedFile{std::move(fd), S_ISREG(info.st_mode) != 0, static_cast<std::uintmax_t>(info.st_size)};
}

std::expected<std::string, FileError> guardedRead(const std::filesystem::path& path, const GuardedReadOptions& options) {
    auto opened = guardedOpen(path, options);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const FileDescriptor fd = std::move(opened->descriptor);
    auto tooLarge = [&] {
        return std::unexpected(checkError(FileError::Kind::tooLarge, path,
                                          "is larger than " + std::to_string(*options.maxBytes) + " bytes"));
    };
    std::string contents;
    if (opened->regular) contents.reserve(static_cast<std::size_t>(opened->size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(systemError("read", path, errno));
        }
        if (count == 0) break;
        contents.append(buffer, static_cast<std::size_t>(count));
        // The file may grow while it is read.
        if (options.maxBytes && contents.size() > *options.maxBytes) return tooLarge();
    }
    return contents;
}

bool symbolicLinkLeadsWithin(const std::filesystem::path& link, const std::filesystem::path& resolvedRoot) {
    namespace fs = std::filesystem;
    std::string root = resolvedRoot.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const auto within = [&](const std::string& path) {
        return path == root || root == "/" || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
    };
    struct stat status {};
    if (::lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        // Not a link (any more): its folders are resolved already.
        std::string path = link.lexically_normal().string();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return within(path);
    }
    // Resolved one name at a time, as the system resolves a path: each name costs one lookup of
    // the path resolved so far, never one of every name before it, and each place is looked up
    // once, so a target that climbs in and out of a folder a thousand times costs two lookups.
    // Once a name is missing, the rest is read by its text.
    // Below /proc/<pid>/root the names are resolved inside that root: an absolute target starts
    // there again, and ".." stops there.
    std::error_code error;
    const auto canonicalFolder = canonicalInItsRoot(link.has_parent_path() ? link.parent_path() : fs::path("."));
    if (!canonicalFolder) return false;
    const fs::path& folder = *canonicalFolder;
    const std::string prefix = processRootOf(folder).string();
    std::vector<std::string> resolved;
    for (const auto& piece : prefix.empty() ? folder.relative_path() : folder.lexically_relative(prefix))
        if (piece != ".") resolved.push_back(piece.string());
    std::vector<std::string> pending = {link.filename().string()};  // the next name last
    const auto joined = [&] {
        std::string path = prefix;
        for (const auto& name : resolved) path += "/" + name;
        return path.empty() ? std::string("/") : path;
    };
    std::unordered_set<std::string> plain;  // places looked up that are there and are no link
    bool missing = false;
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(name));
        if (missing) continue;
        std::string path = joined();
        if (plain.contains(path)) continue;
        if (::lstat(path.c_str(), &status) != 0) {
            missing = true;
            continue;
        }
        if (!S_ISLNK(status.st_mode)) {
            plain.insert(std::move(path));
            continue;
        }
        if (++hops > 40) return false;  // links that never end
        const fs::path target = fs::read_symlink(path, error);
        if (error) return false;
        resolved.pop_back();
        if (target.is_absolute()) resolved.clear();
        const std::vector<std::string> names = splitNonEmpty(target.string(), '/');
        pending.insert(pending.end(), names.rbegin(), names.rend());
    }
    return within(joined());
}

std::expected<void, FileError> createPrivateFolder(const std::filesystem::path& rawPath) {
    const std::filesystem::path path = withoutTrailingSeparators(rawPath);
    if (path.empty()) return std::unexpected(checkError(FileError::Kind::notFolder, rawPath, "is not a folder path"));

    // Missing parents are created private too; existing ones are used as they are.
    std::filesystem::path prefix;
    for (const auto& part : path.parent_path()) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(systemError("create the folder", prefix, errno));
        }
    }
    bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) return std::unexpected(systemError("create the folder", path, errno));

    struct stat linkInfo {};
    if (::lstat(path.c_str(), &linkInfo) != 0) return std::unexpected(systemError("examine", path, errno));
    if (S_ISLNK(linkInfo.st_mode)) {
        return std::unexpected(checkError(FileError::Kind::symbolicLink, path, "is a symbolic link"));
    }
    if (!S_ISDIR(linkInfo.st_mode)) return std::unexpected(checkError(FileError::Kind::notFolder, path, "is not a folder"));

    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ELOOP) return std::unexpected(checkError(FileError::Kind::symbolicLink, path, "is a symbolic link"));
        return std::unexpected(systemError("open the folder", path, errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(systemError("examine", path, errno));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(checkError(FileError::Kind::notFolder, path, "is not a folder"));
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(checkError(FileError::Kind::wrongOwner, path, "belongs to another user"));
    }
    // A folder we just made gets exactly 0700 whatever the umask; one of ours that others can
    // reach is narrowed.
    mode_t current = info.st_mode & 07777;
    mode_t wanted = current & ~mode_t(077);
    if (created) wanted |= 0700;
    if (current != wanted && ::fchmod(fd.get(), wanted) != 0) {
        return std::unexpected(systemError("restrict the permissions of", path, errno));
    }
    return {};
}

}  // namespace tandrel
