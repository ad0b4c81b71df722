#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"

namespace tandrel {

// How the daemon touches the file system for a client: every object a request names is opened
// once, below the allowed folder's descriptor and without following any symbolic link, and the
// work is then done on that descriptor. A path's text is never handed on to be walked again.

// The user a request came from: what it may read is what the daemon reads for it.
struct CallerIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups from the group database

    // The daemon's own identity (a caller that is the daemon's user needs no switch).
    static CallerIdentity ofThisProcess();
    // The user's primary group and supplementary groups from the databases; `gid` when the user
    // has no entry.
    static CallerIdentity ofUser(uid_t uid, gid_t gid);
    bool isThisProcess() const;
};

// While it lives, this thread's file-system identity is the caller's (fsuid, fsgid and groups of
// this thread only), so that opening a path checks the caller's rights, not root's.
class CallerFileAccess {
public:
    explicit CallerFileAccess(const CallerIdentity& caller);
    ~CallerFileAccess();
    CallerFileAccess(const CallerFileAccess&) = delete;
    CallerFileAccess& operator=(const CallerFileAccess&) = delete;
    bool active() const { return active_; }

private:
    bool switched_ = false;
    bool active_ = false;
    std::vector<gid_t> savedGroups_;
};

// A client's path as a location below one of the allowed folders: the index of the folder and
// the relative text (never empty, no "." or ".." component, no repeated slash). Nothing when the
// path is not absolute or lies in none of them. The folders are matched with their trailing slash.
struct BeneathRoot {
    std::size_t root = 0;
    std::string relative;
    // The relative text without its last component ("" for an entry of the folder itself), and that component.
    std::string parent() const;
    std::string name() const;
};
std::optional<BeneathRoot> locateBeneath(const std::string& path, const std::vector<std::string>& roots);

// The path with "." components, repeated slashes and a trailing slash removed (".." kept, links kept).
std::string standardisedPath(const std::string& path);

// The allowed folder itself (a trusted path from the daemon's configuration).
FileDescriptor openRootFolder(const std::string& root);
// `relative` below the folder descriptor, with no symbolic link (nor /proc magic link) anywhere
// on the way, the last component included, and never above the folder. "" opens the folder itself.
FileDescriptor openBeneath(int folder, const std::string& relative, int flags, mode_t mode = 0);

// The home folder the user database gives the user (absolute), if any.
std::optional<std::string> homeFolderOf(uid_t uid);

// The current location of an open object (for rules on names and logs; never to act on).
std::optional<std::string> locationOf(int fd);
// "/proc/self/fd/<fd>": the name a tool is given for an object the daemon opened and checked.
std::string descriptorPath(int fd);

// Removes `name` in the folder with everything in it, never following a symbolic link (a link
// is removed as itself). Something already gone counts as removed.
bool removeTree(int folder, const char* name);

// Calls `visit` with every object below and including the opened folder or file, each opened
// O_PATH without following a link; symbolic links themselves are passed over. False when a
// folder could not be read or `visit` said so.
bool forEachBeneath(int fd, const std::function<bool(int)>& visit);

}  // namespace tandrel
