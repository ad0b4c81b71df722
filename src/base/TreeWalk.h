#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>

#include <sys/stat.h>

namespace tandrel {

// One item of a tree walk: its path (the root as given, then the names down to it), its own
// status (links not followed), how deep it lies (1 for what the root holds), and the open folder
// that holds it with its name there, for the `*at` calls that reach it without looking up its
// whole path again.
struct TreeItem {
    const char* path;
    const struct stat& status;
    int depth;
    int folder;
    const char* name;
};
enum class TreeStep { next, skipBelow, stop };

// Walks what `root` holds, links not followed (a root that is a link or a file holds nothing), each folder
// before what it holds. Each folder is read whole when the walk enters it and its items are
// reached through a descriptor of it, so an item costs the same at any depth; the walk keeps
// descriptors of the innermost open folders only and opens an outer one again through the folder
// below it (checked to be the same folder) when it climbs back, so its memory and descriptors follow the tree's own listings, not its depth.
// `leave`, when given, sees each folder again once the walk is through what it holds (what it
// answers other than `stop` changes nothing). Gives 0 when it went through (or a callback stopped
// it), else the errno of what could not be read (ELOOP for a folder that holds itself through a
// mount, EAGAIN for a folder put in the place of one the walk had seen).
int walkTree(const std::filesystem::path& root, const std::function<TreeStep(const TreeItem&)>& visit,
             const std::function<TreeStep(const TreeItem&)>& leave = {});

// The same walk of the folder already open as `root` (its items' paths start with `shown`), for a
// caller that has checked the folder it holds and must walk that one, whatever its path names now.
// ENOTDIR when `root` is no folder.
int walkTree(int root, const std::filesystem::path& shown, const std::function<TreeStep(const TreeItem&)>& visit,
             const std::function<TreeStep(const TreeItem&)>& leave = {});

// Sets the permission bits (and set-id and sticky bits) of `name` in the folder `at` to `mode`
// without following a link there, and only while it is still the object `seen` describes (the
// same device and inode): 0, ELOOP when a link stands there now, ESTALE when another object does,
// else the errno of what failed. The object is opened once, by a descriptor that does not follow
// links, and changed through that descriptor, so a name swapped after `seen` was read changes
// nothing else.
int changeModeWithoutFollowing(int at, const char* name, mode_t mode, const struct stat& seen);

// The identity of the mount that `name` in the folder `at` lies on (a mount point gives the mount
// on it), links not followed: two mounts of one device, bind mounts among them, are told apart.
// Nothing when the kernel does not report it.
std::optional<std::uint64_t> mountIdentity(int at, const char* name);

// Removes `root` and everything below it, links not followed, in one walk: each item is removed
// through the descriptor of the folder that holds it, so an item costs the same at any depth.
// Folders the owner may not search or write are given those rights first, never through a link
// (`beforeModeChange`, when given, is called with the folder and the name just before: a test
// changes the tree there). Whatever is mounted below the root is left alone (EXDEV): a mount
// point is told by its mount's identity, so a bind mount of the root's own device stops it too.
// Gives 0 when nothing is left (a missing root included), else the errno of what could not be
// removed or read.
int removeTree(const std::filesystem::path& root,
               const std::function<void(int folder, const char* name)>& beforeModeChange = {});

}  // namespace tandrel
