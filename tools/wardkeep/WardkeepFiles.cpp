/*
 * Carries out file work for a client through descriptors, with that client's rights where a
 * CallerFileAccess is alive. locateBeneath turns a path into an allowed folder and a relative text
 * by comparing text alone; openRootFolder and openBeneath then let the kernel enforce the same
 * limit on the real tree. removeTree and forEachBeneath walk on from an open folder, entry by
 * entry, without following links. CallerIdentity supplies the ids that CallerFileAccess puts on
 * the current thread and its destructor takes off again, so the guard must be destroyed on the
 * thread that created it.
 */
#include "WardkeepFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace tandrel {

namespace {

// Bounds the recursion of forEachBeneathAt; a deeper tree makes the walk report failure.
constexpr int kMaximumDepth = 256;

// The raw system calls change only this thread's credentials (the C library's wrappers of the
// id calls change every thread of the process).
long threadSetFsuid(uid_t uid) { return ::syscall(SYS_setfsuid, uid); }
long threadSetFsgid(gid_t gid) { return ::syscall(SYS_setfsgid, gid); }
long threadSetGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

}  // namespace

CallerIdentity CallerIdentity::ofThisProcess() {
    CallerIdentity identity;
    identity.uid = ::geteuid();
    identity.gid = ::getegid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        identity.groups.resize(static_cast<std::size_t>(count));
        // The second resize trims the list to what the second call returned, and to nothing if
        // that call failed.
        identity.groups.resize(static_cast<std::size_t>(std::max(0, ::getgroups(count, identity.groups.data()))));
    }
    return identity;
}

std::optional<std::string> homeFolderOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr || found->pw_dir == nullptr ||
        found->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(found->pw_dir);
}

CallerIdentity CallerIdentity::ofUser(uid_t uid, gid_t gid) {
    CallerIdentity identity;
    identity.uid = uid;
    identity.gid = gid;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // Without a database entry the identity keeps the given uid and gid and has no supplementary
    // groups.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return identity;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When 64 places are too few, getgrouplist writes the needed number to count, and the second
    // try uses that size. If this fails too, the list ends up empty, which grants less and not
    // more.
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    identity.groups = std::move(groups);
    return identity;
}

// Only the uid is compared; gid and groups play no part.
bool CallerIdentity::isThisProcess() const { return uid == ::geteuid(); }

CallerFileAccess::CallerFileAccess(const CallerIdentity& caller) {
    if (caller.isThisProcess()) {
        active_ = true;
        return;
    }
    if (::geteuid() != 0) return;  // no way to act as another user: nothing is read for it
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return;
    savedGroups_.resize(static_cast<std::size_t>(count));
    if (count > 0 && ::getgroups(count, savedGroups_.data()) != count) return;
    // Set before the first change, so that the destructor restores the thread even when a later
    // step fails. The returns above leave it false because nothing has been changed yet.
    switched_ = true;
    if (threadSetGroups(caller.groups) != 0) return;
    threadSetFsgid(caller.gid);
    threadSetFsuid(caller.uid);
    // setfsuid and setfsgid report the previous value; asking again with -1 reads the current one.
    active_ = static_cast<uid_t>(threadSetFsuid(static_cast<uid_t>(-1))) == caller.uid &&
              static_cast<gid_t>(threadSetFsgid(static_cast<gid_t>(-1))) == caller.gid;
}

CallerFileAccess::~CallerFileAccess() {
    if (!switched_) return;
    // The effective ids were never changed, so they still hold the values to go back to; the
    // groups come from the saved list.
    threadSetFsuid(::geteuid());
    threadSetFsgid(::getegid());
    threadSetGroups(savedGroups_);
}

std::string standardisedPath(const std::string& path) {
    // lexically_normal keeps a trailing slash, which the loop below removes, though "/" itself
    // stays. "/a//b/./" becomes "/a/b".
    std::string text = std::filesystem::path(path).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string BeneathRoot::parent() const {
    // For "a/b/c" the parent is "a/b" and the name "c"; for "c" alone the parent is empty.
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string BeneathRoot::name() const {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::optional<BeneathRoot> locateBeneath(const std::string& path, const std::vector<std::string>& roots) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::string location = standardisedPath(path);
    for (std::size_t index = 0; index < roots.size(); ++index) {
        std::string prefix = standardisedPath(roots[index]);
        if (prefix != "/") prefix += '/';
        // With the root "/srv/apps/", the path "/srv/apps//x/./y" gives "x/y". The folder itself,
        // "/srv/apps", lacks the slash of the prefix and does not match. The first root that
        // matches wins, so the order of the list decides between nested roots.
        if (!location.starts_with(prefix) || location.size() <= prefix.size()) continue;
        std::string relative = location.substr(prefix.size());
        bool plain = true;
        for (const auto& component : std::filesystem::path(relative))
            if (component == ".." || component == "." || component.empty()) plain = false;
        if (!plain) return std::nullopt;
        return BeneathRoot{index, std::move(relative)};
    }
    return std::nullopt;
}

FileDescriptor openRootFolder(const std::string& root) {
    return FileDescriptor(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

FileDescriptor openBeneath(int folder, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 refuses a mode other than zero when nothing is to be created, where open would
    // ignore it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // An empty path would fail with ENOENT, so the folder itself is asked for as ".".
    const std::string path = relative.empty() ? std::string(".") : relative;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
        if (fd < 0 && errno == EAGAIN) continue;  // a rename elsewhere raced the walk: walk again
        return FileDescriptor(static_cast<int>(fd));
    }
}

std::optional<std::string> locationOf(int fd) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(descriptorPath(fd), error);
    // Objects without a path, such as a pipe, read as "pipe:[...]" and are turned away by the test
    // for a leading slash.
    if (error || target.empty() || target.generic_string().front() != '/') return std::nullopt;
    return target.generic_string();
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool removeTree(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the fstatat
        // above.
        const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        DIR* entries = ::fdopendir(fd);
        if (entries == nullptr) {
            ::close(fd);
            return false;
        }
        // The names are gathered before anything is deleted, because readdir need not behave
        // predictably while entries of its folder disappear.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view entryName = entry->d_name;
            if (entryName != "." && entryName != "..") names.emplace_back(entryName);
        }
        bool removed = true;
        // The call stands before "&& removed", so the remaining entries are still tried after one
        // has failed.
        for (const auto& entryName : names) removed = removeTree(::dirfd(entries), entryName.c_str()) && removed;
        ::closedir(entries);
        if (!removed) return false;
        return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    return ::unlinkat(folder, name, 0) == 0 || errno == ENOENT;
}

namespace {

bool forEachBeneathAt(int fd, const std::function<bool(int)>& visit, int depth) {
    // An object is visited before its children. When visit refuses a folder, nothing below it is
    // visited, but its siblings still are.
    if (depth > kMaximumDepth || !visit(fd)) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return true;
    // A descriptor opened with O_PATH cannot be listed, so the folder is opened again for reading
    // through "." without walking its path.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(entries);
    bool ok = true;
    for (const auto& name : names) {
        const FileDescriptor child(::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) {
            // An entry that vanished since the listing is no failure; any other error makes the
            // result false while the walk goes on.
            if (errno != ENOENT) ok = false;
            continue;
        }
        struct stat childInfo {};
        if (::fstat(child.get(), &childInfo) != 0) {
            ok = false;
            continue;
        }
        // O_PATH with O_NOFOLLOW opens a link itself, which is how it can be recognised and
        // skipped here.
        if (S_ISLNK(childInfo.st_mode)) continue;
        ok = forEachBeneathAt(child.get(), visit, depth + 1) && ok;
    }
    return ok;
}

}  // namespace

bool forEachBeneath(int fd, const std::function<bool(int)>& visit) { return forEachBeneathAt(fd, visit, 0); }

}  // namespace tandrel
