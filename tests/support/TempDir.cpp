/*
 * Gives a test its own uniquely named folder and small helpers to read and write files. mkdtemp
 * creates the folder in the constructor; the destructor tries removeTree first and falls back to
 * restoring permissions and deleting again.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/TreeWalk.h"

namespace tandrel::test {

TempDir::TempDir(const std::string& prefix) {
    // An empty TMPDIR counts as unset, so the default prefix then gives
    // "/tmp/tandrel-test-XXXXXX".
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = std::filesystem::path(buffer.data());
}

TempDir::~TempDir() {
    // One walk through folder descriptors, read-only folders opened up on the way.
    if (removeTree(path_) == 0) return;
    // The fallback reports errors through ec, because an exception leaving a destructor ends the
    // program.
    std::error_code ec;
    // Make read-only folders writable again so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because changing permissions follows them and could alter a folder
        // outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, const std::string& contents) const {
    auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full;
}

std::string readFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, not an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace tandrel::test
