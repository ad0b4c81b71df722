// The storage preflight over real folders (the test's temporary folder and, where the machine
// has one, a tmpfs folder under /dev/shm), its arithmetic with an override, and the one backup
// name beside a target.
#include "recovery/TransactionStoragePreflight.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <fstream>
#include <limits>

#include "support/TempDir.h"

namespace tandrel {
namespace {

using Error = TransactionStoragePreflightError;
using Kind = Error::Kind;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kMargin = 512 * kMiB;

std::int64_t allocated(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

void writeBytes(const std::filesystem::path& path, std::size_t count) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// A small application: two files, a folder, and a link to a large file outside that must count
// for nothing. Returns the bundle's allocated size as the file system reports it.
std::int64_t makeApplication(const std::filesystem::path& bundle, const std::filesystem::path& large) {
    writeBytes(bundle / "Contents/Info.plist", 300);
    writeBytes(bundle / "Contents/MacOS/Example", 20000);
    std::filesystem::create_directories(bundle / "Contents/Resources");
    std::filesystem::create_symlink(large, bundle / "Contents/Resources/large");
    return allocated(bundle / "Contents/Info.plist") + allocated(bundle / "Contents/MacOS/Example");
}

std::string fileSystemName(const std::filesystem::path& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0xEF53: return "ext2/3/4";
        case 0x01021994: return "tmpfs";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x794C7630: return "overlayfs";
        default: return "type " + std::to_string(static_cast<unsigned long>(info.f_type));
    }
}

// The real volume: sizes from the disk, free space from statvfs, the volume's mount point. Run on
// the test folder's file system and on a tmpfs folder.
TEST(VolumeTransactionStoragePreflight, MeasuresRealFoldersOnEachFileSystem) {
    std::vector<std::filesystem::path> roots = {test::TempDir().path().parent_path()};
    if (std::filesystem::is_directory("/dev/shm")) roots.push_back("/dev/shm");
    for (const auto& base : roots) {
        SCOPED_TRACE(base.string() + " (" + fileSystemName(base) + ")");
        ::setenv("TMPDIR", base.c_str(), 1);
        test::TempDir dir;
        ::unsetenv("TMPDIR");
        std::printf("preflight on %s: %s\n", dir.path().c_str(), fileSystemName(dir.path()).c_str());
        writeBytes(dir / "large.bin", 3 * kMiB);
        const std::int64_t artifactBytes = makeApplication(dir / "Staged/Example.app", dir / "large.bin");
        ASSERT_GT(artifactBytes, 0);
        std::filesystem::create_directories(dir / "Applications");

        const VolumeTransactionStoragePreflight volume;
        struct statvfs info {};
        ASSERT_EQ(::statvfs((dir / "Applications").c_str(), &info), 0);
        const auto available = volume.availableCapacity(dir / "Applications");
        ASSERT_TRUE(available);
        EXPECT_GT(*available, 0);

        // A first installation: nothing to back up, the margin from the artifact alone.
        auto first = volume.preflight(dir / "Staged/Example.app", dir / "Applications/Example.app", true);
        if (*available < kMargin + artifactBytes) {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().kind, Kind::insufficientSpace);
            continue;
        }
        ASSERT_TRUE(first) << first.error().description();
        EXPECT_EQ(first->requirement, (TransactionStorageRequirement{artifactBytes, artifactBytes, 0, kMargin,
                                                                     artifactBytes + kMargin}));
        EXPECT_GT(first->availableBytes, 0);
        // The volume is named by its mount point: a folder above the destination on the same device.
        const std::filesystem::path mount = first->destinationVolumePath;
        EXPECT_TRUE((dir / "Applications").string().starts_with(mount.string())) << mount;
        struct stat mountInfo {}, folderInfo {};
        ASSERT_EQ(::stat(mount.c_str(), &mountInfo), 0);
        ASSERT_EQ(::stat((dir / "Applications").c_str(), &folderInfo), 0);
        EXPECT_EQ(mountInfo.st_dev, folderInfo.st_dev);

        // Replacing an installed copy: its size joins the margin only; without the staging copy the
        // margin is all that is required.
        const std::int64_t installedBytes = makeApplication(dir / "Applications/Example.app", dir / "large.bin");
        auto replace = volume.preflight(dir / "Staged/Example.app", dir / "Applications/Example.app", false);
        ASSERT_TRUE(replace) << replace.error().description();
        EXPECT_EQ(replace->requirement.backupBytes, installedBytes);
        EXPECT_EQ(replace->requirement.requiredAvailableBytes, kMargin);

        // Not enough room: refused with the numbers, and nothing on disk changed.
        const VolumeTransactionStoragePreflight full(artifactBytes + kMargin - 1);
        auto refused = full.preflight(dir / "Staged/Example.app", dir / "Applications/Example.app", true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::insufficientSpace(artifactBytes + kMargin, artifactBytes + kMargin - 1));
        EXPECT_TRUE(std::filesystem::exists(dir / "Applications/Example.app/Contents/MacOS/Example"));
    }
}

TEST(VolumeTransactionStoragePreflight, TheRequirementIsTheStagingCopyAndTheLargerOfHalfAGibibyteAndATenth) {
    test::TempDir dir;
    writeBytes(dir / "Staged.app/Contents/MacOS/Example", 100);
    const std::int64_t artifact = allocated(dir / "Staged.app/Contents/MacOS/Example");
    std::filesystem::create_directories(dir / "Applications");

    // Equal is enough; one byte fewer is refused with the Part's sentence.
    const std::int64_t required = artifact + kMargin;
    EXPECT_TRUE(VolumeTransactionStoragePreflight(required).preflight(dir / "Staged.app", dir / "Applications/E.app", true));
    auto short1 = VolumeTransactionStoragePreflight(required - 1).preflight(dir / "Staged.app", dir / "Applications/E.app", true);
    ASSERT_FALSE(short1);
    EXPECT_EQ(short1.error(), Error::insufficientSpace(required, required - 1));
    auto none = VolumeTransactionStoragePreflight(0).preflight(dir / "Staged.app", dir / "Applications/E.app", false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), Error::insufficientSpace(kMargin, 0));
    EXPECT_EQ(none.error().description(),
              "This update needs 536.9 MB of verified free space, but only Zero KB is available. Free some space and "
              "try again. Nothing was installed.");
    EXPECT_EQ(VolumeTransactionStoragePreflight(-1).availableCapacity(dir.path()).error().kind, Kind::unableToMeasure);
    EXPECT_EQ(Error{Kind::sizeOverflow}.description(), Error{Kind::unableToMeasure}.description());

    // The arithmetic with sizes no test folder holds: 3 GiB installed over 3 GiB gives a tenth of
    // 6 GiB, the fraction dropped.
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Row {
        std::int64_t artifact, backup;
        bool staging;
        std::optional<std::int64_t> margin, required;  // none: sizeOverflow
    };
    const Row rows[] = {
        {0, 0, true, kMargin, kMargin},
        {100 * kMiB, 100 * kMiB, true, kMargin, 100 * kMiB + kMargin},
        {2684354560, 2684354560, false, kMargin, kMargin},  // exactly ten margins
        {3LL << 30, 3LL << 30, true, 644245094, (3LL << 30) + 644245094},
        {3LL << 30, 3LL << 30, false, 644245094, 644245094},
        {max, 1, true, std::nullopt, std::nullopt},
        {max - kMargin + 1, 0, true, std::nullopt, std::nullopt},  // the margin fits, the sum does not
        {-1, 0, false, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        const auto requirement = transactionStorageRequirement(row.artifact, row.backup, row.staging);
        if (!row.margin) {
            ASSERT_FALSE(requirement) << row.artifact << " " << row.backup;
            EXPECT_EQ(requirement.error(), Error{Kind::sizeOverflow});
            continue;
        }
        ASSERT_TRUE(requirement) << row.artifact << " " << row.backup;
        EXPECT_EQ(*requirement, (TransactionStorageRequirement{row.artifact, row.artifact, row.backup, *row.margin,
                                                               *row.required}));
    }

    struct Path {
        std::filesystem::path application, destination;
    };
    const Path invalid[] = {
        {"Staged.app", dir / "Applications/E.app"},         // relative
        {dir / "Staged.app", "Applications/E.app"},         // relative
        {dir / "Missing.app", dir / "Applications/E.app"},  // nothing to install
        {dir / "Staged.app", dir / "Missing/E.app"},        // no destination folder
    };
    for (const Path& p : invalid) {
        auto result = VolumeTransactionStoragePreflight(1LL << 40).preflight(p.application, p.destination, true);
        ASSERT_FALSE(result) << p.application << " " << p.destination;
        EXPECT_EQ(result.error().kind, Kind::invalidPath);
        EXPECT_EQ(result.error().description(),
                  "Tandrel could not validate the update storage location. Nothing was installed.");
    }
    // A pipe is neither file, link nor folder: it cannot be measured.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(VolumeTransactionStoragePreflight(1LL << 40).preflight(dir / "pipe", dir / "Applications/E.app", true).error().kind,
              Kind::unableToMeasure);
}

TEST(TransactionStoragePreflight, ByteCountsReadAsFileSizes) {
    EXPECT_EQ(fileByteCountText(0), "Zero KB");
    EXPECT_EQ(fileByteCountText(1), "1 byte");
    EXPECT_EQ(fileByteCountText(812), "812 bytes");
    EXPECT_EQ(fileByteCountText(4096), "4 KB");
    EXPECT_EQ(fileByteCountText(536870912), "536.9 MB");
    EXPECT_EQ(fileByteCountText(644245094), "644.2 MB");
    EXPECT_EQ(fileByteCountText(1000000000), "1 GB");
    EXPECT_EQ(fileByteCountText(1073741824), "1.07 GB");
    EXPECT_EQ(fileByteCountText(std::numeric_limits<std::int64_t>::max()), "9.22 EB");
}

TEST(TransactionStoragePreflight, EveryTargetHasOneHiddenBackupBesideItsResolvedLocation) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Applications/Example.app");
    std::filesystem::create_directories(dir / "Elsewhere");
    std::filesystem::create_directory_symlink(dir / "Applications/Example.app", dir / "Elsewhere/Linked.app");
    std::filesystem::create_directory_symlink(dir / "Applications", dir / "Apps");

    struct Case {
        std::filesystem::path target;
        std::optional<std::filesystem::path> backup;
    };
    const Case cases[] = {
        {"/Applications/Example.app", "/Applications/.Example.tandrel-last-known-good.app"},
        {dir / "Applications/Example.APP", dir / "Applications/.Example.tandrel-last-known-good.app"},
        {dir / "Applications/./Sub/../My Tool.app", dir / "Applications/.My Tool.tandrel-last-known-good.app"},
        {dir / "Elsewhere/Linked.app", dir / "Applications/.Example.tandrel-last-known-good.app"},
        {dir / "Apps/Other.app", dir / "Applications/.Other.tandrel-last-known-good.app"},
        {"/Applications/Example.dmg", std::nullopt},
        {"/Applications/.app", std::nullopt},
        {"/Applications/Example", std::nullopt},
        {"Applications/Example.app", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto backup = lastKnownGoodBackupURL(c.target);
        if (c.backup) {
            ASSERT_TRUE(backup) << c.target;
            EXPECT_EQ(*backup, *c.backup) << c.target;
        } else {
            ASSERT_FALSE(backup) << c.target;
            EXPECT_EQ(backup.error(), Error{Kind::invalidPath}) << c.target;
        }
    }
}

}  // namespace
}  // namespace tandrel
