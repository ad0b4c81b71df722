#include "base/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tandrel {

namespace {

// Open folders beyond this many keep only their names; an outer one is opened again from the
// folder below it when the walk climbs back to it.
constexpr std::size_t kHeldFolders = 64;

struct OpenFolder {
    int fd = -1;
    std::string name;    // in the folder that holds it
    struct stat status {};
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t pathLength = 0;  // of its own path in the walk's path
};

// The names a folder holds, "." and ".." aside, read straight from its descriptor.
int readNames(int fd, std::vector<std::string>& names) {
    alignas(dirent64) char buffer[32 * 1024];
    while (true) {
        const ssize_t count = ::getdents64(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return 0;
        for (ssize_t at = 0; at < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
        }
    }
}

// Opens a folder below `at` (never through a link) and reads it; 0 or the errno.
// It must be the folder `status` describes: one put in its place since is not walked (EAGAIN).
int enter(int at, const char* name, const struct stat& status, OpenFolder& folder) {
    folder.fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd < 0) return errno;
    struct stat opened {};
    if (::fstat(folder.fd, &opened) != 0) return errno;
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) return EAGAIN;
    folder.device = status.st_dev;
    folder.inode = status.st_ino;
    return readNames(folder.fd, folder.names);
}

// fchmodat2 (Linux 6.6), whose number is the same on every architecture; the C library may not
// name it yet.
constexpr long kFchmodat2 = 452;

}  // namespace

namespace {

int walkFrom(int at, const char* rootName, const struct stat& rootStatus, std::string path,
             const std::function<TreeStep(const TreeItem&)>& visit, const std::function<TreeStep(const TreeItem&)>& leave) {
    std::vector<OpenFolder> open(1);
    open.back().pathLength = path.size();
    int failure = enter(at, rootName, rootStatus, open.back());
    while (failure == 0 && !open.empty()) {
        OpenFolder& folder = open.back();
        if (folder.next == folder.names.size()) {
            const OpenFolder done = std::move(folder);
            open.pop_back();
            if (open.empty()) {
                ::close(done.fd);
                break;
            }
            OpenFolder& outer = open.back();
            path.resize(outer.pathLength);
            if (outer.fd < 0) {
                // Climbed to through the folder just left, so that it costs the same at any depth;
                // it must still be the folder the walk came down through.
                outer.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                struct stat reopened {};
                if (outer.fd < 0 || ::fstat(outer.fd, &reopened) != 0) {
                    failure = errno;
                } else if (reopened.st_dev != outer.device || reopened.st_ino != outer.inode) {
                    failure = EAGAIN;
                }
            }
            ::close(done.fd);
            if (failure == 0 && leave) {
                path += '/';
                path += done.name;
                const TreeItem item{path.c_str(), done.status, static_cast<int>(open.size()), outer.fd, done.name.c_str()};
                if (leave(item) == TreeStep::stop) break;
            }
            continue;
        }
        const std::string& name = folder.names[folder.next++];
        path.resize(folder.pathLength);
        path += '/';
        path += name;
        struct stat status {};
        if (::fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = errno;
            break;
        }
        const TreeStep step = visit(TreeItem{path.c_str(), status, static_cast<int>(open.size()), folder.fd, name.c_str()});
        if (step == TreeStep::stop) break;
        if (step == TreeStep::skipBelow || !S_ISDIR(status.st_mode)) continue;
        for (const OpenFolder& outer : open)
            if (outer.device == status.st_dev && outer.inode == status.st_ino) failure = ELOOP;
        if (failure != 0) break;
        OpenFolder inner;
        inner.name = name;
        inner.status = status;
        inner.pathLength = path.size();
        failure = enter(folder.fd, name.c_str(), status, inner);
        if (inner.fd >= 0 && open.size() >= kHeldFolders) {
            OpenFolder& outermostHeld = open[open.size() - kHeldFolders];
            if (outermostHeld.fd >= 0) ::close(outermostHeld.fd);
            outermostHeld.fd = -1;
        }
        open.push_back(std::move(inner));  // `folder` is not used past this point
    }
    for (const OpenFolder& folder : open)
        if (folder.fd >= 0) ::close(folder.fd);
    return failure;
}

}  // namespace

int walkTree(const std::filesystem::path& root, const std::function<TreeStep(const TreeItem&)>& visit,
             const std::function<TreeStep(const TreeItem&)>& leave) {
    struct stat rootStatus {};
    if (::lstat(root.c_str(), &rootStatus) != 0) return errno;
    if (!S_ISDIR(rootStatus.st_mode)) return 0;
    return walkFrom(AT_FDCWD, root.c_str(), rootStatus, root.string(), visit, leave);
}

int walkTree(int root, const std::filesystem::path& shown, const std::function<TreeStep(const TreeItem&)>& visit,
             const std::function<TreeStep(const TreeItem&)>& leave) {
    struct stat rootStatus {};
    if (::fstat(root, &rootStatus) != 0) return errno;
    if (!S_ISDIR(rootStatus.st_mode)) return ENOTDIR;
    return walkFrom(root, ".", rootStatus, shown.string(), visit, leave);
}

int changeModeWithoutFollowing(int at, const char* name, mode_t mode, const struct stat& seen) {
    // A path descriptor needs no right on the object itself, so a folder its owner may not read
    // is opened too; O_NOFOLLOW makes it the link itself when a link stands there.
    const int fd = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat opened {};
    int failure = 0;
    if (::fstat(fd, &opened) != 0) {
        failure = errno;
    } else if (S_ISLNK(opened.st_mode)) {
        failure = ELOOP;
    } else if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        failure = ESTALE;
    } else if (::syscall(kFchmodat2, fd, "", mode, AT_EMPTY_PATH) != 0) {
        // Kernels before fchmodat2 change what a path descriptor names through its /proc entry,
        // which is that object whatever its name is now.
        failure = errno;
        if (failure == ENOSYS || failure == EINVAL) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            failure = ::chmod(self.c_str(), mode) == 0 ? 0 : errno;
        }
    }
    ::close(fd);
    return failure;
}

std::optional<std::uint64_t> mountIdentity(int at, const char* name) {
    struct statx status {};
    if (::statx(at, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &status) != 0) return std::nullopt;
    if ((status.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
    return status.stx_mnt_id;
}

int removeTree(const std::filesystem::path& root, const std::function<void(int folder, const char* name)>& beforeModeChange) {
    constexpr mode_t kOwnerRights = S_IRWXU;
    // A folder the walk is to empty must let its owner read, search and write it.
    const auto openUp = [&](int at, const char* name, const struct stat& status) {
        if ((status.st_mode & kOwnerRights) == kOwnerRights) return 0;
        if (beforeModeChange) beforeModeChange(at, name);
        return changeModeWithoutFollowing(at, name, (status.st_mode & 07777) | kOwnerRights, status);
    };
    struct stat rootStatus {};
    if (::lstat(root.c_str(), &rootStatus) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(rootStatus.st_mode)) return ::unlink(root.c_str()) == 0 ? 0 : errno;
    const std::optional<std::uint64_t> rootMount = mountIdentity(AT_FDCWD, root.c_str());
    // Something mounted there is not emptied: by the mount's identity where the kernel gives it
    // (a bind mount keeps the device of what it shows), else by the device.
    const auto isMountedBelow = [&](const TreeItem& item) {
        if (item.status.st_dev != rootStatus.st_dev) return true;
        if (!rootMount) return false;
        const auto mount = mountIdentity(item.folder, item.name);
        return !mount || *mount != *rootMount;
    };
    int failure = openUp(AT_FDCWD, root.c_str(), rootStatus);
    if (failure != 0) return failure;
    const auto visit = [&](const TreeItem& item) {
        if (!S_ISDIR(item.status.st_mode)) {
            failure = ::unlinkat(item.folder, item.name, 0) == 0 ? 0 : errno;
        } else if (isMountedBelow(item)) {
            failure = EXDEV;
        } else {
            failure = openUp(item.folder, item.name, item.status);
        }
        return failure == 0 ? TreeStep::next : TreeStep::stop;
    };
    const auto leave = [&](const TreeItem& item) {
        failure = ::unlinkat(item.folder, item.name, AT_REMOVEDIR) == 0 ? 0 : errno;
        return failure == 0 ? TreeStep::next : TreeStep::stop;
    };
    const int walkFailure = walkTree(root, visit, leave);
    if (failure != 0) return failure;
    if (walkFailure != 0) return walkFailure;
    return ::rmdir(root.c_str()) == 0 ? 0 : errno;
}

}  // namespace tandrel
