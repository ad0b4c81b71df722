/*
 * Checks the file helpers on real files in a temporary folder that each test makes for itself.
 * Atomic writes go to a temporary file beside the target, which is then renamed over it, so the
 * tests look at the folder before, during and after the rename, also when the writer is killed or
 * gives up. Guarded reads and private folders are tried against wrong modes, kinds, links and
 * owners, and each refusal must carry its own error kind. The last test resolves symbolic links
 * against a root folder. Some cases depend on whether the tests run as root, and choose their
 * files accordingly.
 */
#include "base/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::ScopedUmask;

TEST(AtomicWrite, ReplacesContentsWithTheChosenModeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    ScopedUmask umask(0);  // the permissions must not depend on the umask
    auto target = dir / "record.json";

    ASSERT_TRUE(atomicWrite(target, "first").has_value());
    EXPECT_EQ(test::readFile(target), "first");
    EXPECT_EQ(modeOf(target), 0600);

    ASSERT_TRUE(atomicWrite(target, "second, longer than the first", 0644).has_value());
    EXPECT_EQ(test::readFile(target), "second, longer than the first");
    EXPECT_EQ(modeOf(target), 0644);

    // Empty contents are a valid write: they replace the longer file and are not taken for a
    // missing argument.
    ASSERT_TRUE(atomicWrite(target, "").has_value());
    EXPECT_EQ(test::readFile(target), "");
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string>{"record.json"});
}

TEST(AtomicWrite, TemporaryFileIsPrivateAndBesideTheTarget) {
    test::TempDir dir;
    ScopedUmask umask(0);
    fs::path seen;
    AtomicWriteOptions options;
    options.mode = 0644;
    // Runs when the temporary file holds all the data but does not yet have the target's name. The
    // file must be in the target's folder, because a rename is atomic only within one file system.
    options.beforeRename = [&](const fs::path& temporary) {
        seen = temporary;
        EXPECT_EQ(test::readFile(temporary), "data");
    };
    ASSERT_TRUE(atomicWrite(dir / "out.txt", "data", options).has_value());
    // Also proves that the hook ran, since an empty path has an empty parent.
    EXPECT_EQ(seen.parent_path(), dir.path());
    EXPECT_FALSE(fs::exists(seen));
}

TEST(AtomicWrite, ProcessKilledBeforeTheRenameLeavesTheOldFileIntact) {
    test::TempDir dir;
    auto target = dir / "journal.json";
    ASSERT_TRUE(atomicWrite(target, "old contents").has_value());

    // The child uses this pipe to say that it has reached the hook, so the parent kills it at a
    // known point, between the write and the rename, without guessing at a delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        AtomicWriteOptions options;
        options.beforeRename = [&](const fs::path&) {
            char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();  // held here until the parent kills us
        };
        (void)atomicWrite(target, std::string(100'000, 'n'), options);
        ::_exit(3);  // not reached
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child is in the hook. If the child died earlier, the read would return 0
    // instead of hanging, because the parent has closed its own copy of the write end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child has written and flushed the new contents
    ::close(ready[0]);

    EXPECT_EQ(test::readFile(target), "old contents");
    // SIGKILL cannot be caught, so no clean-up code runs in the child, much as in a crash.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(test::readFile(target), "old contents");
    auto readBack = guardedRead(target);
    ASSERT_TRUE(readBack.has_value());
    EXPECT_EQ(*readBack, "old contents");
}

// A write also sweeps its folder for old temporary files, those of other targets included. One is
// removed only if it is a file, is more than a day old and has the writer's form of name: a dot,
// the target's name, ".tmp-" and 16 lower-case hexadecimal digits. Each entry that must stay
// breaks one of these conditions.
TEST(AtomicWrite, RemovesTemporaryFilesThatAnInterruptedWriteLeftMoreThanADayAgo) {
    test::TempDir dir;
    struct Planted {
        const char* name;
        bool folder;
        double ageHours;
        bool removed;
    };
    const std::vector<Planted> planted = {
        {".journal.json.tmp-0123456789abcdef", false, 48, true},
        {".other.json.tmp-00000000ffffffff", false, 25, true},
        {".journal.json.tmp-fedcba9876543210", false, 1, false},   // a write still in progress
        {".journal.json.tmp-0123", false, 48, false},              // not a name the writer makes
        {"journal.json.tmp-0123456789abcdef", false, 48, false},   // not hidden
        {".journal.json.tmp-0123456789ABCDEF", false, 48, false},  // the writer uses lower case
        {".folder.tmp-0123456789abcdef", true, 48, false},
    };
    const auto now = std::chrono::system_clock::now();
    for (const auto& p : planted) {
        const auto path = dir / p.name;
        if (p.folder)
            fs::create_directory(path);
        else
            dir.write(p.name, "left over");
        // Turns the age in hours into a time stamp: 48 hours become 172,800 seconds before now.
        const auto when = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double, std::ratio<3600>>(p.ageHours));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        // Set after the file is written, since writing would make its modification time current
        // again.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    ASSERT_TRUE(atomicWrite(dir / "journal.json", "new").has_value());
    for (const auto& p : planted) EXPECT_EQ(fs::exists(dir / p.name), !p.removed) << p.name;
    EXPECT_EQ(test::readFile(dir / "journal.json"), "new");
}

TEST(AtomicWrite, FailuresRemoveTheTemporaryFileAndKeepWhatWasThere) {
    test::TempDir dir;
    // The target is a non-empty folder, so the rename fails after the temporary file is written.
    dir.write("taken/inside.txt", "keep");
    auto result = atomicWrite(dir / "taken", "data");
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().description().empty());
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(test::readFile(dir / "taken/inside.txt"), "keep");

    // Here the temporary file itself cannot be created, because its folder does not exist.
    auto missingFolder = atomicWrite(dir / "no-such-folder/file", "data");
    ASSERT_FALSE(missingFolder.has_value());
    EXPECT_EQ(missingFolder.error().kind, FileError::Kind::notFound);

    if (::geteuid() != 0) {  // root may write anywhere
        fs::create_directory(dir / "locked");
        // Mode 0500 lets the owner list and enter the folder but not create anything in it.
        fs::permissions(dir / "locked", fs::perms(0500));
        auto denied = atomicWrite(dir / "locked/file", "data");
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().kind, FileError::Kind::permissionDenied);
    }
}

// The callback form of atomicWrite: the callback fills the temporary file piece by piece, and its
// result decides whether that file replaces the target. Returning false abandons the write.
TEST(AtomicWrite, StreamedContentsArePatchedInPlaceAndAWriterThatGivesUpKeepsTheOldFile) {
    test::TempDir dir;
    const auto target = dir / "record.json";
    ASSERT_TRUE(atomicWrite(target, "old").has_value());

    // A header whose value is known only at the end, as a digest of what follows it.
    ASSERT_TRUE(atomicWrite(target, [](AtomicFileContents& file) {
        // The patch covers offsets 1 to 4, the four dots between the brackets, and adds no length:
        // 6 bytes of header and 100,000 of data stay 100,006. The chain stops at the first step
        // that fails and so passes the failure on.
        return file.append("[....]") && file.append(std::string(100'000, 'x')) && file.overwrite(1, "size") &&
               file.size() == 100'006;
    }, AtomicWriteOptions{}).has_value());
    EXPECT_EQ(test::readFile(target), "[size]" + std::string(100'000, 'x'));
    EXPECT_EQ(modeOf(target), 0600);

    // Giving up, or patching past the end, fails the write: the file is as it was, and no
    // temporary file is left beside it.
    ASSERT_TRUE(atomicWrite(target, "kept").has_value());
    EXPECT_FALSE(atomicWrite(target, [](AtomicFileContents& file) { return file.append("half") && false; },
                             AtomicWriteOptions{}).has_value());
    EXPECT_FALSE(atomicWrite(target, [](AtomicFileContents& file) {
        // Two bytes at offset 2 would end at 4, past the 3 bytes written, so the patch is refused
        // and does not extend the file.
        return file.append("abc") && file.overwrite(2, "de");
    }, AtomicWriteOptions{}).has_value());
    EXPECT_EQ(test::readFile(target), "kept");
    EXPECT_EQ(test::folderEntries(dir.path()), std::vector<std::string>{"record.json"});
}

// A rename replaces the directory entry and does not follow it, so the link gives way to a regular
// file and the file it pointed to keeps its contents.
TEST(AtomicWrite, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    test::TempDir dir;
    auto victim = dir.write("victim", "untouched");
    fs::create_symlink(victim, dir / "link");
    ASSERT_TRUE(atomicWrite(dir / "link", "new").has_value());
    EXPECT_EQ(test::readFile(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(test::readFile(dir / "link"), "new");
}

// One file to set up and the outcome of reading it. With symlink set, the read goes through a link
// to the file; without an expected kind, the read must succeed.
struct GuardedCase {
    const char* name;
    mode_t mode;
    bool symlink;
    GuardedReadOptions options;
    std::optional<FileError::Kind> expected;
};

TEST(GuardedRead, RefusesWhatTheCallerAsked) {
    const std::string contents = "0123456789";
    // Given by position, so a field added to or moved within GuardedReadOptions changes what this
    // list means.
    GuardedReadOptions lenient{false, false, false, false, false, std::nullopt};
    GuardedReadOptions noBitForOthers;
    noBitForOthers.refuseAnyAccessByOthers = true;
    GuardedReadOptions capped;
    // The contents are 10 bytes long, so 9 is one too few, and the cap of 10 below shows that the
    // limit itself is allowed.
    capped.maxBytes = 9;
    GuardedReadOptions exactCap;
    exactCap.maxBytes = 10;
    // By default, a read or write bit for the group or others is refused, while an execute bit
    // alone passes: 0610 is read unless no bit at all is allowed. The link points to a 0600 file,
    // so only the link can be the reason for that refusal.
    const GuardedCase cases[] = {
        {"private file", 0600, false, {}, std::nullopt},
        {"read-only private file", 0400, false, {}, std::nullopt},
        {"symbolic link to a private file", 0600, true, {}, FileError::Kind::symbolicLink},
        {"readable by others", 0604, false, {}, FileError::Kind::accessibleByOthers},
        {"readable by the group", 0640, false, {}, FileError::Kind::accessibleByOthers},
        {"writable by others", 0602, false, {}, FileError::Kind::accessibleByOthers},
        {"executable by the group, only reading and writing checked", 0610, false, {}, std::nullopt},
        {"executable by the group, no bit for others allowed", 0610, false, noBitForOthers,
         FileError::Kind::accessibleByOthers},
        {"private file, no bit for others allowed", 0700, false, noBitForOthers, std::nullopt},
        {"over the cap", 0600, false, capped, FileError::Kind::tooLarge},
        {"exactly the cap", 0600, false, exactCap, std::nullopt},
        {"checks turned off", 0644, true, lenient, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto file = dir.write("file", contents);
        // Sets the exact bits of the case after the file is created, because the umask limits a
        // creation mode but not a later change.
        fs::permissions(file, fs::perms(c.mode));
        auto path = file;
        if (c.symlink) {
            path = dir / "link";
            fs::create_symlink(file, path);
        }
        auto result = guardedRead(path, c.options);
        if (c.expected) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().kind, *c.expected) << c.name << ": " << result.error().description();
        } else {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().description();
            EXPECT_EQ(*result, contents) << c.name;
        }
    }
}

TEST(GuardedRead, RefusesMissingFilesFoldersPipesAndOtherOwners) {
    test::TempDir dir;
    EXPECT_EQ(guardedRead(dir / "missing").error().kind, FileError::Kind::notFound);
    fs::create_directory(dir / "folder");
    // A private mode, so that the kind of the entry is the only thing to refuse.
    fs::permissions(dir / "folder", fs::perms(0700));
    EXPECT_EQ(guardedRead(dir / "folder").error().kind, FileError::Kind::notRegularFile);
    // A pipe is refused before it is opened, so the read cannot block on it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(guardedRead(dir / "pipe").error().kind, FileError::Kind::notRegularFile);

    fs::path foreign;
    // Root owns the files it creates, so it has to give one away. Any other user can take a file
    // of root's that is already there.
    if (::geteuid() == 0) {
        foreign = dir.write("foreign", "x");
        fs::permissions(foreign, fs::perms(0600));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    } else {
        foreign = "/etc/passwd";  // a regular file owned by root
    }
    GuardedReadOptions options;
    // The system's password file is readable by everyone; with that check left on, the read could
    // be refused for its mode before the owner is the reason.
    options.refuseReadableByOthers = false;
    auto result = guardedRead(foreign, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FileError::Kind::wrongOwner);
}

TEST(CreatePrivateFolder, CreatesMissingFoldersPrivately) {
    test::TempDir dir;
    // Under this umask, folders made in the ordinary way would get 0755, so 0700 shows that the
    // mode is chosen on purpose, for every folder created on the way and not just the last.
    ScopedUmask umask(0022);
    auto folder = dir / "a/b/c";
    // The trailing slash makes the last name of the path empty; the folder meant is still c.
    ASSERT_TRUE(createPrivateFolder(folder.string() + "/").has_value());
    for (auto path : {dir / "a", dir / "a/b", folder}) EXPECT_EQ(modeOf(path), 0700) << path;
    // Calling it again on the existing folder is fine.
    ASSERT_TRUE(createPrivateFolder(folder).has_value());
}

TEST(CreatePrivateFolder, NarrowsAnOpenFolderOfOursAndRefusesLinksFilesAndOtherOwners) {
    test::TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0777));
    ASSERT_TRUE(createPrivateFolder(dir / "open").has_value());
    EXPECT_EQ(modeOf(dir / "open"), 0700);

    fs::create_directory(dir / "real");
    // The link leads to a real folder of ours, so it is refused for being a link and not for where
    // it leads.
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto link = createPrivateFolder(dir / "link");
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind, FileError::Kind::symbolicLink);

    dir.write("file", "x");
    auto file = createPrivateFolder(dir / "file");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, FileError::Kind::notFolder);

    // The root folder belongs to root, which makes it foreign to any other user. Root itself needs
    // a folder given to another owner.
    fs::path foreign = "/";
    if (::geteuid() == 0) {
        foreign = dir / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    auto other = createPrivateFolder(foreign);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind, FileError::Kind::wrongOwner);
}

// Where a link leads, resolved through every link on the way; a dangling one by its text.
TEST(SymbolicLinkLeadsWithin, FollowsTargetsNameByName) {
    test::TempDir dir;
    // The temporary folder's own path may pass through a link, so it is resolved first; otherwise
    // resolved targets would not begin with root. Only the part that exists already can be made
    // canonical, so "root" is added afterwards.
    const fs::path root = fs::canonical(dir.path()) / "root";
    fs::create_directories(root / "x" / "y");
    fs::create_directories(dir / "outside");
    // Makes 4,000 characters and 1,600 names without a single link among them, so a long target
    // must not be mistaken for a loop of links.
    std::string climbing;
    for (int i = 0; i < 800; ++i) climbing += "x/../";
    struct Case {
        const char* name;
        std::string target;
        bool within;
    };
    // Relative targets start at root, where the links are made. "out/.." shows why names are
    // resolved one by one: as text it is root again, but out leads to the outside folder, whose
    // parent lies above root. With a missing name there is nothing to resolve, so
    // "missing/../x/none" is reduced as text to x/none, which is inside. A loop leads nowhere and
    // counts as not within.
    const std::vector<Case> cases = {
        {"sibling", "x", true},
        {"climbing in and out 800 times", climbing + "x/y", true},
        {"climbing in and out, then out", climbing + "..", false},
        {"up and out", "../outside", false},
        {"absolute inside", (root / "x").string(), true},
        {"absolute outside", (dir / "outside").string(), false},
        {"through a link that leads out", "out/..", false},
        {"through a link inside", "in/y", true},
        {"dangling inside", "missing/../x/none", true},
        {"dangling outside by its text", "missing/../../elsewhere", false},
        {"a loop", "loop", false},
    };
    // These links must exist before the cases run, since several targets pass through them.
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_directory_symlink("x", root / "in");
    fs::create_symlink("loop", root / "loop");
    for (const auto& c : cases) {
        const fs::path link = root / (std::string("case-") + c.name);
        fs::create_symlink(c.target, link);
        EXPECT_EQ(symbolicLinkLeadsWithin(link, root), c.within) << c.name;
    }
    // Not a link: its own place decides.
    EXPECT_TRUE(symbolicLinkLeadsWithin(root / "x", root));
    EXPECT_FALSE(symbolicLinkLeadsWithin(dir / "outside", root));
}

}  // namespace
}  // namespace tandrel
