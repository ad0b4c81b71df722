// platformtools answers as ditto, hdiutil and xattr to the command lines staging and the
// installers use, and does nothing it was not asked for.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Subprocess.h"
#include "platform/ArchiveExpansion.h"
#include "platform/DiskImageVolume.h"
#include "platform/ProgramLocation.h"
#include "support/BundleBuilder.h"
#include "support/ByteMutator.h"
#include "support/FileModes.h"
#include "support/HostileArchives.h"
#include "support/TempDir.h"
#include "support/HfsPlusWriter.h"
#include "support/UdifImageWriter.h"
#include "support/ZipArchiveWriter.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

int run(const std::string& tool, std::vector<std::string> arguments,
        std::optional<std::map<std::string, std::string>> environment = std::nullopt) {
    SubprocessRequest request;
    request.executable = ProgramLocation::current().tool(tool).string();
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.timeout = std::chrono::seconds(120);
    const auto result = runSubprocess(request);
    return result && result->exitCode ? *result->exitCode : -1;
}

TEST(PlatformTools, DittoCopiesATreeKeepingModesAndLinks) {
    test::TempDir dir;
    const fs::path source = dir / "Foo.app";
    dir.write("Foo.app/Contents/MacOS/Foo", "#!/bin/sh\n");
    fs::permissions(source / "Contents/MacOS/Foo", static_cast<fs::perms>(0751));
    fs::permissions(source / "Contents/MacOS", static_cast<fs::perms>(0700));
    fs::create_symlink("MacOS/Foo", source / "Contents/link");
    fs::create_symlink("missing", source / "Contents/dangling");

    ASSERT_EQ(run("ditto", {source.string(), (dir / "Copy.app").string()}), 0);
    EXPECT_EQ(test::readFile(dir / "Copy.app/Contents/MacOS/Foo"), "#!/bin/sh\n");
    EXPECT_EQ(test::modeOf(dir / "Copy.app/Contents/MacOS/Foo") & 07777, 0751u);
    EXPECT_EQ(test::modeOf(dir / "Copy.app/Contents/MacOS") & 07777, 0700u);
    EXPECT_EQ(fs::read_symlink(dir / "Copy.app/Contents/link"), "MacOS/Foo");
    EXPECT_EQ(fs::read_symlink(dir / "Copy.app/Contents/dangling"), "missing");

    // The multi-call program answers by its first argument too; unknown command lines are refused.
    ASSERT_EQ(run("platformtools", {"ditto", (source / "Contents/MacOS/Foo").string(), (dir / "Foo").string()}), 0);
    EXPECT_EQ(test::modeOf(dir / "Foo") & 07777, 0751u);
    EXPECT_EQ(run("ditto", {"-x", "-k", "-", (dir / "out").string()}), 64);
    EXPECT_EQ(run("ditto", {"--rsrc", source.string(), (dir / "out").string()}), 64);
    EXPECT_EQ(run("hdiutil", {"attach", "image.dmg", "-readonly", "-nobrowse"}), 64);  // no mount point
    EXPECT_EQ(run("codesign", {"--verify", (dir / "Copy.app").string()}), 64);
    EXPECT_EQ(run("hdiutil", {"eject", "image.dmg"}), 64);
}

// Nothing staged from a folder, an archive or an image keeps a set-user-id, set-group-id or
// sticky bit, and a device, FIFO or socket fails the staging.
TEST(PlatformTools, DittoStagesNothingSetIdAndNoSpecialFile) {
    test::TempDir dir;
    const fs::path source = dir / "SetId.app";
    dir.write("SetId.app/Contents/MacOS/tool", "#!/bin/sh\n");
    dir.write("SetId.app/Contents/MacOS/group", "#!/bin/sh\n");
    fs::create_directories(source / "Contents/Shared");
    ASSERT_EQ(::chmod((source / "Contents/MacOS/tool").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((source / "Contents/MacOS/group").c_str(), 02711), 0);
    ASSERT_EQ(::chmod((source / "Contents/Shared").c_str(), 01777), 0);
    ASSERT_EQ(run("ditto", {source.string(), (dir / "Copy.app").string()}), 0);
    EXPECT_EQ(test::modeOf(dir / "Copy.app/Contents/MacOS/tool") & 07777, 0755u);
    EXPECT_EQ(test::modeOf(dir / "Copy.app/Contents/MacOS/group") & 07777, 0711u);
    EXPECT_EQ(test::modeOf(dir / "Copy.app/Contents/Shared") & 07777, 0777u);

    // A link planted at the destination is replaced, never written through.
    dir.write("victim", "unchanged");
    fs::create_directories(dir / "Planted.app/Contents/MacOS");
    fs::create_symlink(dir / "victim", dir / "Planted.app/Contents/MacOS/tool");
    ASSERT_EQ(run("ditto", {source.string(), (dir / "Planted.app").string()}), 0);
    EXPECT_EQ(test::readFile(dir / "victim"), "unchanged");
    EXPECT_FALSE(fs::is_symlink(dir / "Planted.app/Contents/MacOS/tool"));

    ASSERT_EQ(::mkfifo((source / "Contents/pipe").c_str(), 0644), 0);
    EXPECT_EQ(run("ditto", {source.string(), (dir / "Fifo.app").string()}), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Fifo.app/Contents/pipe")));

    test::ZipMember setUid = test::ZipMember::file("Zip.app/Contents/MacOS/tool", "#!/bin/sh\n");
    setUid.unixMode = 0106755;
    test::ZipMember sticky = test::ZipMember::directory("Zip.app/Contents/Shared/");
    sticky.unixMode = 041777;
    dir.write("set-id.zip", test::writeZipArchive({test::ZipMember::directory("Zip.app/"), setUid, sticky}));
    ASSERT_EQ(run("ditto", {"-x", "-k", (dir / "set-id.zip").string(), (dir / "expanded").string()}), 0);
    EXPECT_EQ(test::modeOf(dir / "expanded/Zip.app/Contents/MacOS/tool") & 07000, 0u);
    EXPECT_EQ(test::modeOf(dir / "expanded/Zip.app/Contents/Shared") & 07000, 0u);
}

// Whatever a member's data decodes to, the expander writes no file past the limit staging gives
// it: a member declaring 100 bytes whose data inflates to 1.5 GB (about 1.5 MB stored, with and
// without a data descriptor) is cut off at 100 bytes and the expansion fails; a file of exactly
// the limit is written whole. The limit is a number or the expansion is refused.
TEST(PlatformTools, DittoWritesNoFilePastTheSizeLimitItIsGiven) {
    test::TempDir dir;
    constexpr std::uint64_t kInflated = 1536ULL << 20;
    const std::string zeros = test::deflatedZeros(kInflated);
    std::map<std::string, std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        const auto equals = entry.find('=');
        if (equals != std::string_view::npos)
            environment.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
    }
    const auto limited = [&](std::string limit) {
        auto copy = environment;
        copy[std::string(kExpanderFileSizeLimitVariable)] = std::move(limit);
        return copy;
    };
    for (const bool descriptor : {false, true}) {
        SCOPED_TRACE(descriptor ? "with a data descriptor" : "sizes in the local header");
        test::ZipMember bomb = test::ZipMember::file("zeros", zeros);
        bomb.method = 8;
        bomb.uncompressedSize = 100;
        bomb.crc = test::crcOfZeros(kInflated);
        bomb.dataDescriptor = descriptor;
        const fs::path archive = dir.write("bomb.zip", test::writeZipArchive({test::ZipMember::file("first", "1"), bomb}));
        const fs::path out = dir / (descriptor ? "descriptor" : "plain");
        EXPECT_NE(run("ditto", {"-x", "-k", archive.string(), out.string()}, limited("100")), 0);
        ASSERT_TRUE(fs::exists(out / "first"));
        std::error_code error;
        const auto written = fs::file_size(out / "zeros", error);
        EXPECT_LE(error ? 0 : written, 100u);
    }
    const fs::path exact = dir.write("exact.zip", test::writeZipArchive({test::ZipMember::file("a", std::string(100, 'a'))}));
    EXPECT_EQ(run("ditto", {"-x", "-k", exact.string(), (dir / "exact").string()}, limited("100")), 0);
    EXPECT_EQ(fs::file_size(dir / "exact/a"), 100u);
    EXPECT_EQ(run("ditto", {"-x", "-k", exact.string(), (dir / "words").string()}, limited("100 bytes")), 1);
    EXPECT_FALSE(fs::exists(dir / "words/a"));
}

bool hasAttribute(const fs::path& path, const char* name) {
    return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

TEST(PlatformTools, XattrRemovesTheAttributeFromAWholeTreeWithoutFollowingLinks) {
    test::TempDir dir;
    dir.write("Foo.app/Contents/MacOS/Foo", "x");
    dir.write("Foo.app/Contents/Info.plist", "y");
    dir.write("outside", "z");
    fs::create_symlink(dir / "outside", dir / "Foo.app/Contents/link");
    const char* quarantine = "user.com.apple.quarantine";
    for (const fs::path& path : {dir / "Foo.app", dir / "Foo.app/Contents/MacOS/Foo", dir / "Foo.app/Contents/Info.plist",
                                 dir / "outside"}) {
        ASSERT_EQ(::lsetxattr(path.c_str(), quarantine, "0083;1;Safari;", 14, 0), 0) << path;
    }
    ASSERT_EQ(::lsetxattr((dir / "Foo.app/Contents/Info.plist").c_str(), "user.other", "1", 1, 0), 0);

    ASSERT_EQ(run("xattr", {"-dr", "com.apple.quarantine", (dir / "Foo.app").string()}), 0);
    EXPECT_FALSE(hasAttribute(dir / "Foo.app", quarantine));
    EXPECT_FALSE(hasAttribute(dir / "Foo.app/Contents/MacOS/Foo", quarantine));
    EXPECT_FALSE(hasAttribute(dir / "Foo.app/Contents/Info.plist", quarantine));
    EXPECT_TRUE(hasAttribute(dir / "Foo.app/Contents/Info.plist", "user.other"));  // only the one named
    EXPECT_TRUE(hasAttribute(dir / "outside", quarantine));                        // the link was not followed

    // Nothing left to remove is no failure; a missing path and other command lines are.
    EXPECT_EQ(run("xattr", {"-dr", "com.apple.quarantine", (dir / "Foo.app").string()}), 0);
    EXPECT_EQ(run("xattr", {"-dr", "com.apple.quarantine", (dir / "Missing.app").string()}), 1);
    EXPECT_EQ(run("xattr", {"-d", "com.apple.quarantine", (dir / "Foo.app").string()}), 64);
    EXPECT_EQ(run("xattr", {"-w", "com.apple.quarantine", "v", (dir / "Foo.app").string()}), 64);
}

// A user may read a copy only root can change (an installed application): with no attribute to
// remove there is nothing to do; one that is there and cannot be removed is a failure.
TEST(PlatformTools, XattrLeavesATreeWithoutTheAttributeAloneWhateverItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    test::TempDir dir;
    dir.write("Root.app/Contents/MacOS/Root", "x");
    for (const fs::path& path : {dir.path(), dir / "Root.app", dir / "Root.app/Contents", dir / "Root.app/Contents/MacOS"})
        fs::permissions(path, static_cast<fs::perms>(0755));
    fs::permissions(dir / "Root.app/Contents/MacOS/Root", static_cast<fs::perms>(0755));
    const auto asNobody = [&] {
        SubprocessRequest request;
        request.executable = "/usr/bin/setpriv";
        request.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                             ProgramLocation::current().tool("xattr").string(), "-dr", "com.apple.quarantine",
                             (dir / "Root.app").string()};
        request.timeout = std::chrono::seconds(60);
        const auto result = runSubprocess(request);
        return result && result->exitCode ? *result->exitCode : -1;
    };
    EXPECT_EQ(asNobody(), 0);
    ASSERT_EQ(::lsetxattr((dir / "Root.app/Contents/MacOS/Root").c_str(), "user.com.apple.quarantine", "0083;1;", 7, 0), 0);
    EXPECT_EQ(asNobody(), 1);
    EXPECT_TRUE(hasAttribute(dir / "Root.app/Contents/MacOS/Root", "user.com.apple.quarantine"));
}

TEST(PlatformTools, HdiutilAttachesOnlyADiskImageIntoAnEmptyFolderAndDetachesOnlyItsOwnTree) {
    test::TempDir dir;
    const auto attach = [&](const fs::path& image, const fs::path& mountPoint) {
        return run("hdiutil", {"attach", image.string(), "-readonly", "-nobrowse", "-noautoopen", "-plist",
                               "-mountpoint", mountPoint.string()});
    };
    const fs::path mountPoint = dir / "Mounted";
    fs::create_directory(mountPoint);

    // 7-Zip would expand a ZIP, but it is no disk image.
    const fs::path zip = dir.write("Foo.dmg", test::writeZipArchive({test::ZipMember::file("Foo.app/x")}));
    EXPECT_EQ(attach(zip, mountPoint), 1);
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_EQ(attach(dir.write("garbage.dmg", std::string(4096, '\x7f') + "koly"), mountPoint), 1);
    EXPECT_TRUE(fs::is_empty(mountPoint));

    // A folder that is not an attached image is never removed, whatever names it.
    dir.write("Mounted/keep", "mine");
    EXPECT_EQ(attach(zip, mountPoint), 1);
    EXPECT_EQ(run("hdiutil", {"detach", mountPoint.string(), "-force"}), 1);
    EXPECT_EQ(run("hdiutil", {"detach", (mountPoint / std::string(kDiskImageVolumeMarker)).string(), "-force"}), 1);
    EXPECT_EQ(test::readFile(mountPoint / "keep"), "mine");
}

// Crafted variants of a real disk image (trailer, tables, resource fork and file system alike):
// the attach either succeeds and detaches cleanly or fails and leaves the mount point empty; it
// never crashes or answers as if the command line were wrong.
TEST(PlatformTools, HdiutilSurvivesCraftedImages) {
    test::TempDir dir;
    const fs::path volume = dir / "volume";
    test::BundleBuilder(volume).name("Foo").write();
    const std::string fileSystem = test::makeIsoImage(volume);
    // An HFS+ volume as the platform writes one: its name, its private files, links.
    const std::string hfs = test::writeHfsPlusVolume(
        "Foo", {test::HfsPlusItem::file("Foo.app/Contents/Info.plist", "<plist/>"),
                test::HfsPlusItem::symlink("Foo.app/Contents/Current", "Info.plist"),
                test::HfsPlusItem::symlink("Applications", "/Applications")},
        true);
    const std::vector<std::string> seeds = {
        test::writeUdifImage(fileSystem, test::UdifChunks::raw), test::writeUdifImage(fileSystem, test::UdifChunks::zlib),
        test::writeUdifImage({test::UdifPartition{"disk image (Apple_HFS : 1)", hfs}}, test::UdifChunks::zlib),
        test::writeUdifImage({test::UdifPartition{"disk image (Apple_HFS : 1)", hfs}}, test::UdifChunks::raw)};
    const fs::path mountPoint = dir / "Mounted";
    fs::create_directory(mountPoint);
    test::ByteMutator mutator(42);
    for (std::size_t i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        std::string image = seeds[i % seeds.size()];
        // Half of the edits land in the last 2 KiB: the trailer and the resource fork.
        if ((i / seeds.size()) % 2 == 0) {
            const std::size_t tail = std::min<std::size_t>(image.size(), 2048);
            image = image.substr(0, image.size() - tail) + mutator.mutate(image.substr(image.size() - tail));
        } else {
            image = mutator.mutate(image);
        }
        const fs::path path = dir.write("Foo.dmg", image);
        const int attached = run("hdiutil", {"attach", path.string(), "-readonly", "-nobrowse", "-noautoopen",
                                             "-plist", "-mountpoint", mountPoint.string()});
        ASSERT_TRUE(attached == 0 || attached == 1) << attached;
        if (attached == 0) {
            EXPECT_EQ(run("hdiutil", {"detach", mountPoint.string(), "-force"}), 0);
        }
        EXPECT_TRUE(fs::is_empty(mountPoint));
    }
}

}  // namespace
}  // namespace tandrel
