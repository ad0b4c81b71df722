// xattr -dr <name> <path>: removes the extended attribute "user.<name>" from the path and
// everything below it, walking through descriptors; symbolic links are neither followed nor
// changed, and a file system without user attributes holds none to remove. Exit status 0 on
// success, 1 when a removal failed or the path is missing, 64 for another command line.
//
// platformtools answers as xattr with this, and the build's tool folder holds it as a program of
// its own as well: linked statically, with nothing else in it, it starts in a fraction of the
// multi-call program's time, and the install runs it while other updates wait for their turn.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"

namespace tandrel::platformtools {

namespace {

constexpr int kUsage = 64;
constexpr int kMaximumDepth = 256;

// Removes the attribute from the opened item (O_PATH, no link) and everything below it; true
// unless that failed for a reason other than the attribute's absence or a file system without
// user attributes.
bool removeAttributeBelow(int fd, const std::string& where, const std::string& attribute, std::string& problems, int depth) {
    struct stat info {};
    if (depth > kMaximumDepth || ::fstat(fd, &info) != 0) {
        problems += "xattr: " + where + ": " + std::strerror(errno) + "\n";
        return false;
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return true;  // links and special files hold none
    bool ok = true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // An item without the attribute needs nothing: one the caller may read but not change (a
    // root-owned installed copy) is left alone then.
    const bool present = ::getxattr(self.c_str(), attribute.c_str(), nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
    if (present && ::removexattr(self.c_str(), attribute.c_str()) != 0 && errno != ENODATA && errno != ENOTSUP) {
        problems += "xattr: " + where + ": " + std::strerror(errno) + "\n";
        ok = false;
    }
    if (!S_ISDIR(info.st_mode)) return ok;
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) ::close(listing);
        problems += "xattr: " + where + ": " + std::strerror(errno) + "\n";
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(entries);
    for (const std::string& name : names) {
        const FileDescriptor child(::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) continue;  // gone meanwhile
        ok = removeAttributeBelow(child.get(), where + "/" + name, attribute, problems, depth + 1) && ok;
    }
    return ok;
}

}  // namespace

int xattr(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3 || arguments[0] != "-dr" || arguments[1].empty() || arguments[2].empty() ||
        arguments[2].front() == '-') {
        std::fputs("usage: xattr -dr <name> <path>\n", stderr);
        return kUsage;
    }
    const std::string attribute = "user." + arguments[1];
    const std::string& root = arguments[2];
    // The named item itself, not a link at its end (except a descriptor a caller passes).
    int opened = ::open(root.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened >= 0 && root.starts_with("/proc/self/fd/")) {
        ::close(opened);
        opened = ::open(root.c_str(), O_PATH | O_CLOEXEC);
    }
    if (opened < 0) {
        std::fprintf(stderr, "xattr: %s: No such file or directory\n", root.c_str());
        return 1;
    }
    const FileDescriptor item(opened);
    std::string problems;
    const bool ok = removeAttributeBelow(item.get(), root, attribute, problems, 0);
    std::fputs(problems.c_str(), stderr);
    return ok ? 0 : 1;
}

}  // namespace tandrel::platformtools
