#include "base/CheckMemo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

long long nanoseconds(const timespec& time) { return (long long)time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

// A bundle-like tree (two files and a link), returned once the file system's clock has moved
// past the change times of what was written: a tree changed in the current tick is not kept.
fs::path makeTree(const fs::path& at) {
    fs::create_directories(at / "Contents/Resources");
    std::ofstream(at / "Contents/Info.plist") << "info";
    std::ofstream(at / "Contents/Resources/payload.bin") << "payload-1";
    fs::create_symlink("Resources/payload.bin", at / "Contents/Current");
    long long newest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(at)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) == 0) newest = std::max(newest, nanoseconds(info.st_ctim));
    }
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (nanoseconds(now) > newest) return at;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A check is answered from the memo while the tree's files stay as they were, wherever the tree
// was moved whole; any change inside it, or a check that failed, makes it run again.
TEST(CheckMemo, ATreeIsCheckedAgainOnlyWhenSomethingInsideChanged) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> between;  // answers where the tree is afterwards
        int runs;                                           // of the check, over both calls
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path& tree) { return tree; }, 1},
        {"renamed whole", [](const fs::path& tree) {
             fs::create_directories(tree.parent_path() / "elsewhere");
             const fs::path moved = tree.parent_path() / "elsewhere/Moved.app";
             fs::rename(tree, moved);
             fs::permissions(moved, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
             return moved;
         }, 1},
        {"file rewritten with the same size", [](const fs::path& tree) {
             std::ofstream(tree / "Contents/Resources/payload.bin") << "payload-2";
             return tree;
         }, 2},
        {"file added", [](const fs::path& tree) {
             std::ofstream(tree / "Contents/Resources/extra") << "x";
             return tree;
         }, 2},
        {"file renamed inside", [](const fs::path& tree) {
             fs::rename(tree / "Contents/Info.plist", tree / "Contents/Info2.plist");
             return tree;
         }, 2},
        {"link replaced", [](const fs::path& tree) {
             fs::remove(tree / "Contents/Current");
             fs::create_symlink("Info.plist", tree / "Contents/Current");
             return tree;
         }, 2},
        {"mode changed inside", [](const fs::path& tree) {
             fs::permissions(tree / "Contents/Info.plist", fs::perms::owner_read);
             return tree;
         }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        const fs::path tree = makeTree(root / "Foo.app");
        const CheckMemo::Scope scope(root / "private");
        int runs = 0;
        auto check = [&]() -> std::optional<std::string> {
            ++runs;
            return "answer";
        };
        EXPECT_EQ(CheckMemo::forTree("kind", tree, check), "answer");
        const fs::path after = c.between(tree);
        EXPECT_EQ(CheckMemo::forTree("kind", after, check), "answer");
        EXPECT_EQ(runs, c.runs);
        // Another kind of check has its own answers.
        EXPECT_EQ(CheckMemo::forTree("other", after, check), "answer");
        EXPECT_EQ(runs, c.runs + 1);
    }

    const fs::path tree = makeTree(dir / "more/Foo.app");
    int runs = 0;
    // Outside a scope nothing is remembered.
    auto answer = [&]() -> std::optional<std::string> {
        ++runs;
        return "answer";
    };
    CheckMemo::forTree("kind", tree, answer);
    CheckMemo::forTree("kind", tree, answer);
    EXPECT_EQ(runs, 2);

    const CheckMemo::Scope scope(dir / "private");
    // A failed check and a check during which the tree changed are not remembered.
    runs = 0;
    auto failing = [&]() -> std::optional<std::string> {
        ++runs;
        return std::nullopt;
    };
    EXPECT_EQ(CheckMemo::forTree("failing", tree, failing), std::nullopt);
    EXPECT_EQ(CheckMemo::forTree("failing", tree, failing), std::nullopt);
    EXPECT_EQ(runs, 2);
    runs = 0;
    auto changing = [&]() -> std::optional<std::string> {
        std::ofstream(tree / "Contents/Resources/payload.bin") << "payload-" << ++runs;
        return "answer";
    };
    CheckMemo::forTree("changing", tree, changing);
    CheckMemo::forTree("changing", tree, changing);
    EXPECT_EQ(runs, 2);
    // A tree changed in the current tick is looked at again once the tick is over, and its answer
    // is then kept: a bundle just unpacked or moved is checked once.
    std::ofstream(tree / "Contents/Info.plist") << "info";
    runs = 0;
    CheckMemo::forTree("fresh", tree, answer);
    CheckMemo::forTree("fresh", tree, answer);
    EXPECT_EQ(runs, 1);
}

// A check of single files is answered from the memo while each file is the same file in the same
// state, wherever the folder above it was moved; a rewrite (even to the same size), a
// replacement, a removal or a creation makes it run again, and so does a failed check.
TEST(CheckMemo, FilesAreCheckedAgainOnlyWhenOneOfThemChanged) {
    test::TempDir dir;
    struct Case {
        const char* name;
        // Answers the two files' paths afterwards.
        std::function<std::pair<fs::path, fs::path>(const fs::path& tree)> between;
        int runs;  // of the check, over both calls
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path& tree) { return std::pair{tree / "Contents/Info.plist", tree / "Contents/absent"}; }, 1},
        {"folder renamed whole", [](const fs::path& tree) {
             const fs::path moved = tree.parent_path() / "Moved.app";
             fs::rename(tree, moved);
             return std::pair{moved / "Contents/Info.plist", moved / "Contents/absent"};
         }, 1},
        {"rewritten in place with the same size", [](const fs::path& tree) {
             std::ofstream(tree / "Contents/Info.plist") << "INFO";
             return std::pair{tree / "Contents/Info.plist", tree / "Contents/absent"};
         }, 2},
        {"replaced by another file", [](const fs::path& tree) {
             std::ofstream(tree / "Contents/other") << "info";
             fs::rename(tree / "Contents/other", tree / "Contents/Info.plist");
             return std::pair{tree / "Contents/Info.plist", tree / "Contents/absent"};
         }, 2},
        {"absent file created", [](const fs::path& tree) {
             std::ofstream(tree / "Contents/absent") << "now here";
             return std::pair{tree / "Contents/Info.plist", tree / "Contents/absent"};
         }, 2},
        {"file removed", [](const fs::path& tree) {
             fs::remove(tree / "Contents/Info.plist");
             return std::pair{tree / "Contents/Info.plist", tree / "Contents/absent"};
         }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        const fs::path tree = makeTree(root / "Foo.app");
        const CheckMemo::Scope scope(root / "private");
        int runs = 0;
        auto check = [&]() -> std::optional<std::string> {
            ++runs;
            return "answer";
        };
        EXPECT_EQ(CheckMemo::forFiles("kind", {tree / "Contents/Info.plist", tree / "Contents/absent"}, check), "answer");
        const auto [file, absent] = c.between(tree);
        EXPECT_EQ(CheckMemo::forFiles("kind", {file, absent}, check), "answer");
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(CheckMemo::forFiles("other", {file, absent}, check), "answer");
        EXPECT_EQ(runs, c.runs + 1);
    }

    const fs::path tree = makeTree(dir / "more/Foo.app");
    const std::vector<fs::path> files{tree / "Contents/Info.plist"};
    int runs = 0;
    auto failing = [&]() -> std::optional<std::string> {
        ++runs;
        return std::nullopt;
    };
    {
        const CheckMemo::Scope scope(dir / "private");
        EXPECT_EQ(CheckMemo::forFiles("failing", files, failing), std::nullopt);
        EXPECT_EQ(CheckMemo::forFiles("failing", files, failing), std::nullopt);
        EXPECT_EQ(runs, 2);
    }
    // Outside a scope nothing is remembered.
    runs = 0;
    auto answer = [&]() -> std::optional<std::string> {
        ++runs;
        return "answer";
    };
    CheckMemo::forFiles("kind", files, answer);
    CheckMemo::forFiles("kind", files, answer);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace tandrel
