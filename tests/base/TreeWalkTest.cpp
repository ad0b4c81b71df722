#include "base/TreeWalk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A chain of 150 folders (deeper than the walk keeps descriptors for) with a file and a side
// folder at every level, a link to a folder, and a folder the walk is told to skip.
TEST(TreeWalk, VisitsEveryItemOnceAtItsDepthAndClimbsBackOutOfDeepChains) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    std::map<std::string, int> expected;  // path below the root, depth
    fs::path chain = root;
    std::string relative;
    for (int level = 1; level <= 150; ++level) {
        chain /= "d";
        relative += relative.empty() ? "d" : "/d";
        fs::create_directories(chain);
        std::ofstream(chain / "f") << "x";
        fs::create_directory(chain / "side");
        expected[relative] = level;
        expected[relative + "/f"] = level + 1;
        expected[relative + "/side"] = level + 1;
    }
    fs::create_directory_symlink("d", root / "link");
    expected["link"] = 1;
    fs::create_directories(root / "skipped" / "inner");
    expected["skipped"] = 1;

    const std::size_t before = openDescriptors();
    std::map<std::string, int> seen;
    const auto visit = [&](const TreeItem& item) {
        const std::string path = item.path;
        EXPECT_TRUE(path.starts_with(root.string() + "/")) << path;
        const std::string below = path.substr(root.string().size() + 1);
        EXPECT_TRUE(seen.emplace(below, item.depth).second) << "visited twice: " << below;
        // The descriptor and name reach the same item as the path.
        struct stat byName {};
        EXPECT_EQ(::fstatat(item.folder, item.name, &byName, AT_SYMLINK_NOFOLLOW), 0) << below;
        EXPECT_EQ(byName.st_ino, item.status.st_ino) << below;
        return below == "skipped" ? TreeStep::skipBelow : TreeStep::next;
    };
    // Each folder is left once, after everything it holds; one skipped was never entered.
    std::map<std::string, int> left;
    const auto leave = [&](const TreeItem& item) {
        const std::string below = std::string(item.path).substr(root.string().size() + 1);
        EXPECT_TRUE(left.emplace(below, item.depth).second) << "left twice: " << below;
        for (const auto& [path, depth] : expected) {
            if (path.starts_with(below + "/")) {
                EXPECT_TRUE(seen.contains(path)) << below << " left before " << path;
            }
        }
        struct stat byName {};
        EXPECT_EQ(::fstatat(item.folder, item.name, &byName, AT_SYMLINK_NOFOLLOW), 0) << below;
        EXPECT_EQ(byName.st_ino, item.status.st_ino) << below;
        return TreeStep::next;
    };
    const int error = walkTree(root, visit, leave);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(seen, expected);
    std::map<std::string, int> folders;
    for (const auto& [path, depth] : expected)
        if (!path.ends_with("/f") && path != "link" && path != "skipped") folders[path] = depth;
    EXPECT_EQ(left, folders);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TreeWalk, StopsWhenAskedAndAnswersForWhatItCannotRead) {
    test::TempDir dir;
    fs::create_directories(dir / "root" / "a" / "b");
    int visited = 0;
    EXPECT_EQ(walkTree(dir / "root", [&](const TreeItem&) {
                  ++visited;
                  return TreeStep::stop;
              }),
              0);
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(walkTree(dir / "missing", [](const TreeItem&) { return TreeStep::next; }), ENOENT);
    // A root that is a link or a file holds nothing.
    fs::create_directory_symlink(dir / "root", dir / "linked");
    std::ofstream(dir / "file") << "x";
    for (const char* name : {"linked", "file"})
        EXPECT_EQ(walkTree(dir / name, [](const TreeItem&) -> TreeStep { ADD_FAILURE(); return TreeStep::next; }), 0);
}

// A chain deeper than the walk keeps descriptors for, files and links at every level (one to a
// folder outside, which must survive), and folders whose owner may neither write nor search them.
TEST(TreeWalk, RemovesATreeWholeWithoutFollowingLinks) {
    test::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "x";
    const fs::path root = dir / "root";
    fs::path chain = root;
    for (int level = 1; level <= 150; ++level) {
        chain /= "d";
        fs::create_directories(chain);
        std::ofstream(chain / "f") << "x";
        fs::create_directory_symlink(outside, chain / "out");
    }
    fs::create_directories(root / "closed" / "inner");
    std::ofstream(root / "closed" / "inner" / "f") << "x";
    fs::permissions(root / "closed" / "inner", fs::perms::owner_read);
    fs::permissions(root / "closed", fs::perms::none);

    const std::size_t before = openDescriptors();
    EXPECT_EQ(removeTree(root), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_EQ(openDescriptors(), before);

    // A missing root is already removed; a root that is a file or a link goes itself.
    EXPECT_EQ(removeTree(dir / "missing"), 0);
    fs::create_directory_symlink(outside, dir / "linked");
    EXPECT_EQ(removeTree(dir / "linked"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked")));
    EXPECT_TRUE(fs::exists(outside / "kept"));
}

}  // namespace
}  // namespace tandrel
