#include "base/TreeWalk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/FileModes.h"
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
// A folder put in the place of one the walk has just looked at is not walked; a walk of a
// folder given open walks that folder, whatever its path names by then.
TEST(TreeWalk, WalksOnlyTheFoldersItLookedAtAndHolds) {
    test::TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root / "inner");
    std::ofstream(root / "inner" / "seen").close();
    fs::create_directories(dir / "other");
    std::ofstream(dir / "other" / "swapped-in").close();
    std::vector<std::string> visited;
    const int swapped = walkTree(root, [&](const TreeItem& item) {
        visited.push_back(item.name);
        if (std::string(item.name) == "inner") {
            fs::rename(root / "inner", dir / "inner-away");
            fs::rename(dir / "other", root / "inner");
        }
        return TreeStep::next;
    });
    EXPECT_EQ(swapped, EAGAIN);
    EXPECT_EQ(visited, std::vector<std::string>{"inner"});

    const int held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::rename(root, dir / "moved");
    fs::create_directories(root / "stranger");
    visited.clear();
    EXPECT_EQ(walkTree(held, root, [&](const TreeItem& item) {
        visited.push_back(item.path);
        return TreeStep::next;
    }), 0);
    ::close(held);
    EXPECT_EQ(visited, (std::vector<std::string>{(root / "inner").string(), (root / "inner" / "swapped-in").string()}));
}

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

// The one way a walk changes a mode: never through a link, only on the object it looked at, and
// also on a folder its owner may not read.
TEST(TreeWalk, ChangesAModeOnlyOnTheObjectItLookedAt) {
    test::TempDir dir;
    fs::create_directories(dir / "closed");
    std::ofstream(dir / "file") << "x";
    ASSERT_EQ(::chmod((dir / "file").c_str(), 0400), 0);
    fs::create_symlink("file", dir / "link");
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct stat closed {}, file {}, link {};
    ASSERT_EQ(::fstatat(folder, "closed", &closed, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstatat(folder, "file", &file, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::fstatat(folder, "link", &link, AT_SYMLINK_NOFOLLOW), 0);

    EXPECT_EQ(changeModeWithoutFollowing(folder, "closed", 0700, closed), 0);
    EXPECT_EQ(test::modeOf(dir / "closed") & 07777, 0700u);
    EXPECT_EQ(changeModeWithoutFollowing(folder, "link", 0700, link), ELOOP);
    EXPECT_EQ(changeModeWithoutFollowing(folder, "file", 0700, closed), ESTALE);  // another object stands there
    EXPECT_EQ(changeModeWithoutFollowing(folder, "missing", 0700, file), ENOENT);
    EXPECT_EQ(test::modeOf(dir / "file") & 07777, 0400u);
    EXPECT_EQ(changeModeWithoutFollowing(folder, "file", 0640, file), 0);
    EXPECT_EQ(test::modeOf(dir / "file") & 07777, 0640u);
    ::close(folder);
}

// A folder the removal must open up is swapped for a link at the very moment its mode changes:
// to a file and to a folder outside the root. Neither changes; the removal stops there, and a
// second removal takes the link itself and the folder that was moved aside.
TEST(TreeWalk, RemovalChangesNoModeThroughALinkSwappedInAtTheModeChange) {
    for (const char* target : {"canary", "folder"}) {
        SCOPED_TRACE(target);
        test::TempDir dir;
        const fs::path outside = dir / "outside";
        fs::create_directories(outside / "folder");
        std::ofstream(outside / "canary") << "x";
        ASSERT_EQ(::chmod((outside / "canary").c_str(), 0400), 0);
        ASSERT_EQ(::chmod((outside / "folder").c_str(), 0500), 0);
        const fs::path root = dir / "root";
        fs::create_directories(root / "closed");
        std::ofstream(root / "closed" / "f") << "x";
        ASSERT_EQ(::chmod((root / "closed").c_str(), 0500), 0);

        int swaps = 0;
        const auto swap = [&](int folder, const char* name) {
            if (std::strcmp(name, "closed") != 0) return;
            ++swaps;
            ASSERT_EQ(::renameat(folder, "closed", folder, "moved"), 0);
            ASSERT_EQ(::symlinkat((outside / target).c_str(), folder, "closed"), 0);
        };
        EXPECT_EQ(removeTree(root, swap), ELOOP);
        EXPECT_EQ(swaps, 1);
        EXPECT_EQ(test::modeOf(outside / "canary") & 07777, 0400u);
        EXPECT_EQ(test::modeOf(outside / "folder") & 07777, 0500u);

        EXPECT_EQ(removeTree(root), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
        EXPECT_EQ(test::modeOf(outside / "canary") & 07777, 0400u);
        EXPECT_EQ(test::modeOf(outside / "folder") & 07777, 0500u);
        EXPECT_TRUE(fs::exists(outside / "folder"));
    }
}

// A folder outside the root, bind-mounted below it (the same device): the removal stops at the
// mount point and nothing outside is removed. Runs in a mount namespace of its own, in a child.
TEST(TreeWalk, RemovalStopsAtABindMountOfTheSameDevice) {
    if (!mountIdentity(AT_FDCWD, "/"))
        GTEST_SKIP() << "This kernel reports no mount identity (statx STATX_MNT_ID, Linux 5.8), by which a bind mount is told.";
    test::TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "inner");
    for (const char* name : {"one", "two", "inner/three"}) std::ofstream(outside / name) << "x";
    const fs::path root = dir / "root";
    const fs::path mountPoint = root / "a" / "mounted";
    fs::create_directories(mountPoint);
    std::ofstream(root / "a" / "f") << "x";

    constexpr int kRefused = 77;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(outside.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kRefused);
        ::_exit(removeTree(root) == EXDEV ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kRefused)
        GTEST_SKIP() << "This test bind-mounts a folder in a mount namespace of its own, which this process may not make here.";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the removal did not stop at the mount point with EXDEV";
    for (const char* name : {"one", "two", "inner/three"}) EXPECT_TRUE(fs::exists(outside / name)) << name;
    // Once unmounted (the namespace went with the child), the folder is removed as any other.
    EXPECT_EQ(removeTree(root), 0);
    EXPECT_TRUE(fs::exists(outside / "inner" / "three"));
}

}  // namespace
}  // namespace tandrel
