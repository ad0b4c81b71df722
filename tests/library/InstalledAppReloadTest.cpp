/*
 * Checks which rows reloadInstalledApp rebuilds from disk and which it hands back as they were.
 * restoredRow discovers a bundle in a temporary directory, takes the installation through its
 * cached text form and attaches a cached candidate. A test then changes the bundle or its dates
 * and reloads the row through CountingAccess, whose counter shows whether Info.plist was read. The
 * memo test skips the cached form and builds its row from a discovery with SettledAccess. The
 * order matters: the row is made first, the disk is changed next, and the reload comes last.
 */
#include "library/InstalledAppReload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "base/Dates.h"
#include "base/Json.h"
#include "library/AppBundleReader.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::BundleBuilder;

// Counts Info.plist reads and answers architectures without starting the tools.
class CountingAccess final : public AppBundleAccess {
public:
    std::expected<PropertyList, PlistError> readInfoPlist(const fs::path& file) const override {
        ++plistReads;
        return AppBundleAccess::readInfoPlist(file);
    }
    BinarySlices executableArchitectures(const fs::path&, const PropertyList&, std::stop_token) const override { return {false, true}; }
    // Mutable because the override that raises it is const.
    mutable std::atomic<int> plistReads{0};
};

// Sets access and modification time alike, and acts on a link itself instead of its target. A
// failed assertion here leaves only this helper, not the calling test.
void setModificationTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class InstalledAppReloadTest : public ::testing::Test {
protected:
    // A row as the warm start restores it: discovered, written to the installation cache
    // (dates as seconds since 2001) and read back, with a cached candidate.
    AppWithUpdate restoredRow(const fs::path& bundle) {
        const AppSourceClassifier classifier;
        auto installation = AppBundleReader(classifier, access).readApplication(bundle);
        // This function returns a value, so it can use only the EXPECT form; the ASSERT macros
        // need a void function.
        EXPECT_TRUE(installation);
        installation->providerIdentifier = "sparkle";
        installation->iconData = "icon";
        const auto text = encodeRecordText(*installation, DateEncoding::secondsSince2001);
        EXPECT_TRUE(text);
        auto restored = decodeRecordText<AppInstallation>(*text, DateEncoding::secondsSince2001);
        EXPECT_TRUE(restored) << restored.error().description();

        auto candidate = test::makeCandidate("9.0", std::nullopt, "sparkle");
        candidate.appInstallationId = restored->id;
        CachedUpdateInfoProvenance provenance;
        provenance.createdAt = 1'700'000'000;
        provenance.expiresAt = 1'800'000'000;
        AppWithUpdate row = AppWithUpdate::make(*restored, candidate, UpdateInfoOrigin::cached(provenance), false, {});
        row.newerInstalledEdition = *restored;
        row.resolvedWebsite = ResolvedWebsite{*Url::parse("https://example.com"),
                                              ResolvedWebsite::SourceType::curated, 0.5};
        // The discovery above has read Info.plist; without the reset that read would be counted
        // against the reload.
        access.plistReads = 0;
        return row;
    }

    test::TempDir dir;
    CountingAccess access;
};

TEST_F(InstalledAppReloadTest, AnUntouchedBundleIsNotReadAgainAfterTheCacheRoundTrip) {
    const auto bundle = BundleBuilder(dir.path()).name("Editor").version("1.0").build("100").write();
    // The cached text counts from 2001, so 1712345678 is written as 734038478 (978307200 less)
    // plus the fraction. If the fraction were lost, the restored date would differ from the one on
    // disk and the bundle would be read again.
    setModificationTime(bundle, 1'712'345'678, 123'456'789);  // a fraction that seconds since 2001 must keep
    const AppWithUpdate row = restoredRow(bundle);

    const auto result = reloadInstalledApp({row}, false, access);
    EXPECT_EQ(access.plistReads, 0);
    EXPECT_FALSE(result.changed);
    ASSERT_EQ(result.rows.size(), 1u);
    const auto& out = result.rows[0];
    EXPECT_EQ(out.installation, row.installation);
    EXPECT_EQ(out.updateInfo, row.updateInfo);
    EXPECT_EQ(out.updateInfoOrigin, row.updateInfoOrigin);  // still cached
    EXPECT_EQ(out.baseStatus, AppStatus::updateAvailable);
    // restoredRow filled both of these. The reload clears them even in a row it otherwise keeps,
    // and does not report that as a change.
    EXPECT_FALSE(out.newerInstalledEdition);
    EXPECT_FALSE(out.resolvedWebsite);

    // Forced with nothing changed on disk: read, but kept.
    const auto forced = reloadInstalledApp({row}, true, access);
    EXPECT_EQ(access.plistReads, 1);
    EXPECT_FALSE(forced.changed);
    EXPECT_EQ(forced.rows[0].installation, row.installation);
    EXPECT_EQ(forced.rows[0].updateInfo, row.updateInfo);
}

TEST_F(InstalledAppReloadTest, ARewrittenBundleIsRebuiltWithoutItsUpdateInformation) {
    const auto bundle = BundleBuilder(dir.path()).name("Editor").bundleIdentifier("com.example.editor")
                            .version("1.0").build("100").write();
    setModificationTime(bundle, 1'712'345'678, 0);
    const AppWithUpdate row = restoredRow(bundle);

    // The same name in the same directory writes over the bundle the row points to, now with
    // another identifier, version and build.
    BundleBuilder(dir.path()).name("Editor").bundleIdentifier("com.example.other").version("9.0").build("900").write();
    // Half a second has an exact binary form, so the date can be compared below for equality with
    // 1712999999.5.
    setModificationTime(bundle, 1'712'999'999, 500'000'000);

    const auto result = reloadInstalledApp({row}, false, access);
    EXPECT_TRUE(result.changed);
    const auto& rebuilt = result.rows[0].installation;
    EXPECT_EQ(rebuilt.id, row.installation.id);
    EXPECT_EQ(rebuilt.bundleIdentifier, row.installation.bundleIdentifier);  // never re-read
    EXPECT_EQ(rebuilt.currentVersion, "9.0");
    EXPECT_EQ(rebuilt.buildNumber, std::optional<std::string>("900"));
    EXPECT_EQ(rebuilt.lastModifiedDate, 1'712'999'999.5);
    EXPECT_EQ(rebuilt.providerIdentifier, row.installation.providerIdentifier);
    EXPECT_EQ(rebuilt.iconData, row.installation.iconData);
    ASSERT_TRUE(rebuilt.identity);
    // The identity takes the new version and build but keeps the row's identifier, not the
    // com.example.other now in the file.
    EXPECT_EQ(rebuilt.identity->versionInfo, VersionInfo("9.0", std::string("900")));
    EXPECT_EQ(rebuilt.identity->bundleIdentifier, "com.example.editor");
    EXPECT_EQ(rebuilt.identity->detectedBinaryArchitectures, (BinarySlices{false, true}));
    EXPECT_FALSE(result.rows[0].updateInfo);
    // The candidate was found for the version before, so it goes, and with it the cached origin
    // and the status drawn from it.
    EXPECT_EQ(result.rows[0].updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_EQ(result.rows[0].baseStatus, AppStatus::unknown);

    // Only touched: the date differs, so the row is rebuilt and its candidate dropped too.
    const AppWithUpdate current = restoredRow(bundle);
    setModificationTime(bundle, 1'713'000'000, 0);
    const auto touched = reloadInstalledApp({current}, false, access);
    EXPECT_TRUE(touched.changed);
    EXPECT_EQ(touched.rows[0].installation.currentVersion, "9.0");
    EXPECT_EQ(touched.rows[0].installation.lastModifiedDate, 1'713'000'000.0);
    EXPECT_FALSE(touched.rows[0].updateInfo);
}

// A clock ahead of the files, so a read of bundles just written keeps its memo.
class SettledAccess final : public AppBundleAccess {
public:
    BinarySlices executableArchitectures(const fs::path&, const PropertyList&, std::stop_token) const override { return {false, true}; }
    double now() const override { return nowSince1970() + 10; }
};

// With a read memo the re-read asks the memo, not the bundle's date: an Info.plist written again
// in place leaves the bundle folder's date as it was, yet the row is rebuilt; an untouched bundle
// is not read at all.
TEST_F(InstalledAppReloadTest, ABundleWithAMemoIsReadAgainWhenItsInfoPlistMoved) {
    const fs::path bundle = BundleBuilder(dir.path()).name("Editor").bundleIdentifier("com.example.editor")
                                .version("1.0").build("100").write();
    const SettledAccess settled;
    const AppSourceClassifier classifier;
    // This read goes through SettledAccess so that the new bundle keeps its memo; the reloads
    // below use the ordinary access and its counter.
    const auto installation = AppBundleReader(classifier, settled).readApplication(bundle);
    ASSERT_TRUE(installation && installation->readMemo.memo);
    const AppWithUpdate row = AppWithUpdate::make(*installation, std::nullopt, UpdateInfoOrigin::live(), false, {});

    EXPECT_FALSE(reloadInstalledApp({row}, false, access).changed);
    EXPECT_EQ(access.plistReads, 0);

    struct stat folder {};
    ASSERT_EQ(::stat(bundle.c_str(), &folder), 0);
    const std::string plist = test::readFile(bundle / "Contents/Info.plist");
    const std::string version = "<string>1.0</string>";
    // The search starts at CFBundleShortVersionString because another key may hold the same text.
    // The new value is as long as the old one, so the file's size does not give the change away.
    const auto at = plist.find(version, plist.find("CFBundleShortVersionString"));
    ASSERT_NE(at, std::string::npos) << "an XML Info.plist";
    std::string newer = plist;
    newer.replace(at, version.size(), "<string>2.0</string>");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the folder's date is set.
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc) << newer;
    // Puts back the folder date noted before the write. The next line makes sure of it, because a
    // moved folder date could explain the rebuild without the memo.
    setModificationTime(bundle, folder.st_mtim.tv_sec, folder.st_mtim.tv_nsec);
    ASSERT_EQ(access.modificationDate(bundle), row.installation.lastModifiedDate) << "the folder's date is as it was";

    const auto result = reloadInstalledApp({row}, false, access);
    EXPECT_TRUE(result.changed);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].installation.currentVersion, "2.0");
    EXPECT_FALSE(result.rows[0].installation.readMemo.memo) << "the memo stood for the read before";
}

TEST_F(InstalledAppReloadTest, DeletedOrUnreadableBundlesKeepTheirRows) {
    const auto gone = BundleBuilder(dir.path()).name("Gone").write();
    const auto damaged = BundleBuilder(dir.path()).name("Damaged").write();
    const AppWithUpdate goneRow = restoredRow(gone);
    const AppWithUpdate damagedRow = restoredRow(damaged);
    fs::remove_all(gone);
    BundleBuilder(dir.path()).name("Damaged").rawInfoPlist("not a property list").write();
    // The new date makes the damaged bundle look changed, so the reload has a reason to read it.
    // The failed read must leave the row, its candidate's origin and its place in the list alone.
    setModificationTime(damaged, 1'600'000'000, 0);

    const auto result = reloadInstalledApp({goneRow, damagedRow}, false, access);
    EXPECT_FALSE(result.changed);
    ASSERT_EQ(result.rows.size(), 2u);
    EXPECT_EQ(result.rows[0].installation, goneRow.installation);
    EXPECT_EQ(result.rows[0].updateInfo, goneRow.updateInfo);
    EXPECT_EQ(result.rows[1].installation, damagedRow.installation);
    EXPECT_EQ(result.rows[1].updateInfoOrigin, damagedRow.updateInfoOrigin);

    // No rows in gives no rows out, even when the read is forced.
    EXPECT_TRUE(reloadInstalledApp({}, true, access).rows.empty());
}

TEST_F(InstalledAppReloadTest, ABundleLinkedIntoTheCellarIsACellarApp) {
    const auto real = BundleBuilder(dir / "homebrew/Cellar/tool/1.0").name("Tool").write();
    fs::create_directory_symlink(real, dir / "Tool.app");
    // The row is made through the link, whose own path names no Cellar folder below the test
    // directory; only following it leads there. The plain bundle is the counter-example.
    const AppWithUpdate row = restoredRow(dir / "Tool.app");
    EXPECT_TRUE(reloadInstalledApp({row}, false, access).rows[0].isCellarApp);
    EXPECT_FALSE(reloadInstalledApp({restoredRow(BundleBuilder(dir.path()).name("Plain").write())}, false, access)
                     .rows[0]
                     .isCellarApp);
}

}  // namespace
}  // namespace tandrel
