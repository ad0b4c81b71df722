#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::test {

// Permission bits of a path itself (a symbolic link is not followed); fails the test when it is missing.
mode_t modeOf(const std::filesystem::path& path);

// The names in a folder, sorted.
std::vector<std::string> folderEntries(const std::filesystem::path& folder);

// A digest of everything under a folder, read without following links: each entry's relative
// path, type, owner, mode, modification time and content (or link target). Equal digests mean
// nothing under the folder changed.
std::string treeDigest(const std::filesystem::path& folder);

// Sets the process umask for the scope of a test.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    mode_t previous;
};

}  // namespace tandrel::test
