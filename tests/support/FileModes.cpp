/*
 * Reads the state of files and folders so that tests can compare modes, names and whole trees. A
 * link is described by itself through lstat, not by its target. treeDigest hashes each regular
 * file, builds one line per entry and then hashes the lines together.
 */
#include "support/FileModes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>

#include "base/CanonicalJson.h"
#include "base/Crypto.h"

namespace tandrel::test {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    // EXPECT_EQ records the failure and goes on, so a missing path returns 0 from the zeroed
    // struct.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // 07777 keeps the setuid, setgid and sticky bits beside the permissions and drops the file
    // type.
    return info.st_mode & 07777;
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string treeDigest(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::filesystem::path& path = it->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        std::string line = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " ";
        if (S_ISREG(info.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            line += hexDigest(sha256(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
        } else if (S_ISLNK(info.st_mode)) {
            line += std::filesystem::read_symlink(path).string();
        }
        // The map orders entries by relative path; the iterator's own order is unspecified and
        // would make the digest vary.
        entries[std::filesystem::relative(path, folder).string()] = line;
    }
    std::string all;
    for (const auto& [name, line] : entries) all += name + " " + line + "\n";
    return hexDigest(sha256(all));
}

}  // namespace tandrel::test
