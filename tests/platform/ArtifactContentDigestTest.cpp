/*
 * Checks which properties of a file or folder tree artifactContentSHA256 depends on. Small trees
 * are built in a temporary folder, altered one property at a time and hashed again, and the result
 * is compared with the digest of an unaltered tree. Another test spells out the exact bytes fed to
 * SHA-256, so a change of encoding or order fails even where the comparisons still hold. The last
 * test covers the inputs that must give an error.
 */
#include "platform/ArtifactContentDigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/Crypto.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// A failure is recorded but does not stop the test; the caller then gets an empty string, which no
// real digest equals.
std::string digestOf(const fs::path& path) {
    auto digest = artifactContentSHA256(path);
    EXPECT_TRUE(digest.has_value()) << (digest ? "" : digest.error().message);
    return digest.value_or("");
}

// Creates missing parent folders and replaces an existing file, so it serves both to build a tree
// and to alter it. The stream is closed before the path is returned.
fs::path writeFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// The destination is stored as text and need not exist, which lets the reversed order create a
// link before its target.
void link(const std::string& destination, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(destination, at);
}

// A small bundle with nested folders, an executable, a hidden file, a framework's version links
// and a link that points outside the bundle. `reversed` creates the entries in the opposite order,
// which gives another directory listing order.
void buildBundle(const fs::path& root, bool reversed) {
    // Each step makes its own parent folders, so the steps can run in any order. They capture root
    // by reference and finish before this function returns.
    std::vector<std::function<void()>> steps = {
        [&] { writeFile(root / "Contents/Info.plist", "<plist/>"); },
        [&] {
            // The literal is split because E is a hexadecimal digit: written in one piece, the
            // escape would read on as \x7fE.
            auto executable = writeFile(root / "Contents/MacOS/Example", "\x7f" "ELF-ish");
            fs::permissions(executable, fs::perms(0755));
        },
        [&] { writeFile(root / "Contents/Resources/.hidden", "h"); },
        [&] { writeFile(root / "Contents/Frameworks/Core.framework/Versions/A/Core", "core"); },
        [&] { link("A", root / "Contents/Frameworks/Core.framework/Versions/Current"); },
        [&] { link("Versions/Current/Core", root / "Contents/Frameworks/Core.framework/Core"); },
        [&] { link("/etc/hostname", root / "Contents/Resources/outside"); },
        [&] { writeFile(root / "a.txt", "a"); },
        [&] { writeFile(root / "a/b", "b"); },
    };
    if (reversed) std::reverse(steps.begin(), steps.end());
    for (auto& step : steps) step();
}

TEST(ArtifactContentDigest, SameAfterCopyTouchReorderOrChmodAndChangedByBytesNamesAndLinkTexts) {
    // One alteration of a new tree. digestChanges says whether the digest must then differ from
    // that of the unaltered tree.
    struct Case {
        std::string name;
        std::function<void(const fs::path& bundle)> change;
        bool digestChanges;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&) {}, false},
        {"modification time only",
         [](const fs::path& b) {
             // Both a file and a folder are moved two days back, so the times of neither may enter
             // the digest.
             fs::last_write_time(b / "Contents/Info.plist", fs::file_time_type::clock::now() - std::chrono::hours(48));
             fs::last_write_time(b / "Contents", fs::file_time_type::clock::now() - std::chrono::hours(48));
         },
         false},
        {"mode bits", [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/Example", fs::perms(0700)); }, false},
        {"empty folder added", [](const fs::path& b) { fs::create_directory(b / "Contents/Empty"); }, false},
        {"one byte", [](const fs::path& b) { writeFile(b / "Contents/Info.plist", "<plisT/>"); }, true},
        {"one byte appended", [](const fs::path& b) { writeFile(b / "a/b", "bb"); }, true},
        {"file renamed",
         [](const fs::path& b) { fs::rename(b / "Contents/Info.plist", b / "Contents/Info2.plist"); }, true},
        {"file moved to another folder", [](const fs::path& b) { fs::rename(b / "a.txt", b / "a/a.txt"); }, true},
        {"link retargeted to identical bytes",
         [](const fs::path& b) {
             // Current points to A, so the old and new texts lead to the same file. Only the
             // link's text differs, and that alone must change the digest.
             auto link = b / "Contents/Frameworks/Core.framework/Core";
             fs::remove(link);
             fs::create_symlink("Versions/A/Core", link);
         },
         true},
        {"outside link retargeted",
         [](const fs::path& b) {
             // The old link has to go first, since create_symlink fails on an existing path.
             fs::remove(b / "Contents/Resources/outside");
             fs::create_symlink("/etc/passwd", b / "Contents/Resources/outside");
         },
         true},
        {"hidden file changed", [](const fs::path& b) { writeFile(b / "Contents/Resources/.hidden", "H"); },
         true},
        {"empty file added", [](const fs::path& b) { writeFile(b / "Contents/new", ""); }, true},
    };

    test::TempDir dir;
    buildBundle(dir / "Original.app", false);
    const std::string original = digestOf(dir / "Original.app");
    const std::string originalFile = digestOf(dir / "Original.app/Contents/Info.plist");
    // Stops here if hashing failed, because an empty original would make the later comparisons
    // meaningless.
    ASSERT_EQ(original.size(), 64u);
    EXPECT_EQ(original.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Built in the other order, and copied (links copied as links) under another root name.
    buildBundle(dir / "Reordered.app", true);
    EXPECT_EQ(digestOf(dir / "Reordered.app"), original);
    // Without copy_symlinks the links would be followed and replaced by what they point to, which
    // would change the digest.
    fs::copy(dir / "Original.app", dir / "Copy.app", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_EQ(digestOf(dir / "Copy.app"), original);
    fs::create_directory(dir / "elsewhere");
    // The copy keeps its file name because the name is part of a single file's digest; the folder
    // around it is not.
    fs::copy_file(dir / "Original.app/Contents/Info.plist", dir / "elsewhere/Info.plist");
    EXPECT_EQ(digestOf(dir / "elsewhere/Info.plist"), originalFile);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the first element gives the index, so the second case uses case-1.
        // This relies on c referring to the element inside the vector, not to a copy. Separate
        // parent folders let each bundle keep the same name.
        const fs::path bundle = dir / ("case-" + std::to_string(&c - cases.data())) / "Example.app";
        buildBundle(bundle, false);
        c.change(bundle);
        EXPECT_EQ(digestOf(bundle) != original, c.digestChanges);
        // A file's own digest follows its bytes and its name, not its times or mode.
        const fs::path plist = bundle / "Contents/Info.plist";
        // The rename case leaves no Info.plist, so there is no file to hash.
        if (fs::exists(plist)) {
            const bool plistChanged = test::readFile(plist) != "<plist/>";
            EXPECT_EQ(digestOf(plist) != originalFile, plistChanged);
        }
    }
}

TEST(ArtifactContentDigest, FeedsFieldsInPathOrderWithTheExactEncoding) {
    test::TempDir dir;
    const fs::path root = dir / "Bundle.app";
    writeFile(root / "a/b", "B2");
    writeFile(root / "a.txt", "A");
    writeFile(root / "Contents/Info.plist", "B");
    // An empty file still adds its header, "4:file2:.h", so its presence shows in the digest.
    writeFile(root / ".h", "");
    fs::create_directories(root / "Contents/Frameworks/Core.framework");
    // Its target does not exist in this tree. Inside a bundle that is accepted, because the link
    // is hashed by its text.
    fs::create_symlink("Versions/Current/Core", root / "Contents/Frameworks/Core.framework/Core");

    // "." sorts before upper case, upper before lower, and "a.txt" before "a/b".
    const std::string feed = std::string("4:file2:.h") + "4:link39:Contents/Frameworks/Core.framework/Core" +
                             "11:destination21:Versions/Current/Core" + "4:file19:Contents/Info.plistB" +
                             "4:file5:a.txtA" + "4:file3:a/bB2";
    // Tags, paths and link destinations are preceded by their byte length: "4:file3:a/b" is a
    // 4-byte tag and a 3-byte path. File contents follow without a length, as in the final "B2".
    EXPECT_EQ(digestOf(root), sha256Hex(feed));
    // For a single file the path field is its bare name.
    EXPECT_EQ(digestOf(root / "a.txt"), sha256Hex("4:file5:a.txtA"));

    // Given through links, the artifact is what they point to; a file keeps its own name.
    fs::create_directory_symlink("Bundle.app", dir / "Alias.app");
    fs::create_symlink("Bundle.app/a.txt", dir / "alias.txt");
    EXPECT_EQ(digestOf(dir / "Alias.app"), sha256Hex(feed));
    EXPECT_EQ(digestOf(dir / "alias.txt"), sha256Hex("4:file5:a.txtA"));
    // The path is resolved before the name is taken, so the detour through a/.. leaves no trace.
    EXPECT_EQ(digestOf(root / "a/../a.txt"), sha256Hex("4:file5:a.txtA"));

    // Folders add nothing to the feed, so a tree of folders alone hashes as empty input.
    fs::create_directories(dir / "Empty.app/Contents/MacOS");
    EXPECT_EQ(digestOf(dir / "Empty.app"), sha256Hex(""));
}

TEST(ArtifactContentDigest, RefusesMissingArtifactsAndEntriesThatAreNoFileFolderOrLink) {
    test::TempDir dir;
    const std::string text =
        "Tandrel could not create a valid trust decision for this artifact. Its download mark was not changed.";
    // The bundle also holds an ordinary file, so the pipe beside it must be what causes the
    // refusal.
    writeFile(dir / "Pipe.app/Contents/Info.plist", "x");
    // Opening a pipe for reading normally waits for a writer, so it has to be recognised by type
    // before any read.
    ASSERT_EQ(::mkfifo((dir / "Pipe.app/Contents/fifo").c_str(), 0600), 0);
    // Unlike a dangling link inside a bundle, one given as the artifact itself leads to nothing
    // that can be hashed.
    fs::create_symlink("missing", dir / "dangling");

    for (const fs::path& path : {dir / "absent", dir / "dangling", dir / "Pipe.app", dir / "Pipe.app/Contents/fifo"}) {
        SCOPED_TRACE(path.string());
        auto digest = artifactContentSHA256(path);
        ASSERT_FALSE(digest.has_value());
        EXPECT_EQ(digest.error().kind, ArtifactContentDigestError::Kind::invalidDecision);
        EXPECT_EQ(digest.error().description(), text);
    }
}

}  // namespace
}  // namespace tandrel
