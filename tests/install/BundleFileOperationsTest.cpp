// Moves, removals and the staging copy with the application's own rights first; only a failure on
// one of the installer's own sibling names (or of the copy tool) goes to the privileged helper,
// and the helper's answer decides the outcome.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "model/DowngradeRecoveryRequest.h"
#include "install/InstallerFixture.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "support/BundleBuilder.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Mutation = PrivilegedApplicationBundleMutation;

// `apps` is built from `dir`, which is ready by then because base classes are constructed before
// members.
struct BundleFileOperationsTest : ::testing::Test, test::InstallerFixture {
    fs::path apps = dir / "Applications";
    void SetUp() override { fs::create_directories(apps); }
    // The display name and identifier stay the same whatever the folder is called, so staged,
    // installed and backup bundles differ just in folder name and version.
    fs::path bundle(const std::string& folderName, const std::string& version = "1.0") {
        return test::BundleBuilder(apps).name("Foo").folderName(folderName).bundleIdentifier("com.example.foo")
            .version(version).write();
    }
};

// Runs a normal replacement first, then provokes a failure for each pair of names and reads the
// recorded requests to see whether the helper was asked and for which mutation.
TEST_F(BundleFileOperationsTest, AMoveNeverReplacesAndOnlyTheInstallersOwnNamesFallBackToTheHelper) {
    const fs::path staged = bundle(".tandrel-staging-8C4E1C2A-5A5B-4D7E-9E0A-0C8A8D3E6F11.app", "2.0");
    const fs::path installed = bundle("Foo.app");
    const fs::path backup = apps / ".Foo.tandrel-last-known-good.app";
    TransactionalAppBundleInstaller installer(dependencies());

    // With our own rights: done, the helper never asked.
    ASSERT_TRUE(installer.moveItem(installed, backup).has_value());
    // The order matters: the first move frees the name "Foo.app" for this one. Afterwards version
    // 2.0 is installed and 1.0 is the backup, and the table below uses both as existing bundles.
    ASSERT_TRUE(installer.moveItem(staged, installed).has_value());
    EXPECT_TRUE(fs::exists(installed / "Contents/Info.plist"));
    EXPECT_TRUE(requests().empty());

    // Onto an existing bundle the move fails (nothing is replaced) and the name picks the
    // helper's mutation, first match winning: a staging source, a backup source, a backup target.
    struct Case {
        fs::path source;
        fs::path destination;
        std::optional<Mutation> mutation;
    };
    const fs::path staging = apps / ".tandrel-staging-1.app";
    fs::create_directories(staging);
    // Recovery's and the installer's kept names take the helper's kept-aside move.
    const fs::path kept = StartupRecoveryCoordinator::keptAsideURL(installed, Uuid::random());
    // An empty folder is a sharp test of "never replaces": a plain POSIX rename would silently
    // replace an empty directory, the move would succeed and the helper would not be asked.
    fs::create_directories(kept);
    // The rows overlap on purpose. Staging to backup fits both a staging source and a backup
    // target, and the source wins with promoteStaged. Staging to the kept name gives keepAside, so
    // that destination is matched before the staging source.
    const std::vector<Case> cases = {
        {backup, kept, Mutation::keepAside},
        {staging, kept, Mutation::keepAside},
        {staging, installed, Mutation::promoteStaged},
        {staging, backup, Mutation::promoteStaged},
        {backup, installed, Mutation::restoreBackup},
        {installed, backup, Mutation::backupInstalled},
        {installed, apps / "Other.app", std::nullopt},
        {apps / "Missing.app", apps / "Other.app", std::nullopt},
    };
    // With this folder in place the move from Foo.app fails because the destination is taken; the
    // last row fails in any case, since its source does not exist.
    fs::create_directories(apps / "Other.app");
    for (const Case& c : cases) {
        // The request list grows over the whole loop, so each row is measured against its own
        // starting count.
        const std::size_t before = requests().size();
        const auto moved = installer.moveItem(c.source, c.destination);
        if (c.mutation) {
            EXPECT_TRUE(moved.has_value()) << c.source;  // the helper answered 0
            // This has to be an ASSERT: reading the last request below would be invalid on an
            // empty list.
            ASSERT_EQ(requests().size(), before + 1);
            const auto request = requests().back();
            EXPECT_EQ(request.mutation, *c.mutation);
            EXPECT_EQ(request.protocolVersion, 1);
            EXPECT_EQ(request.sourcePath, c.source.string());
            EXPECT_EQ(request.relatedPath, std::optional<std::string>(c.destination.string()));
        } else {
            ASSERT_FALSE(moved.has_value());
            // Without a helper mutation the caller gets the local file error itself, not one of
            // the helper's error types.
            EXPECT_TRUE(std::holds_alternative<BundleFileOperationError>(moved.error())) << c.source;
            EXPECT_EQ(requests().size(), before);
        }
    }
    // Both bundles are intact after the refused moves.
    EXPECT_TRUE(fs::exists(installed / "Contents/MacOS/Foo"));
    EXPECT_TRUE(fs::exists(backup / "Contents/MacOS/Foo"));
}

// Separates two kinds of helper failure: a command the helper ran and rejected is passed on as it
// is, while a helper that could not be reached or used is turned into a request for repair.
TEST_F(BundleFileOperationsTest, TheHelpersRefusalStandsAndAnUnreachableHelperMeansRepair) {
    TransactionalAppBundleInstaller installer(dependencies());
    const fs::path staging = apps / ".tandrel-staging-2.app";
    fs::create_directories(staging);
    fs::create_directories(apps / "Foo.app");

    // The installer already exists when this is assigned, so the fixture looks the answer up at
    // the time of the request and it can be changed between moves.
    helperAnswer = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::variant<WardkeepClientError, JsonError>> {
        return std::unexpected(WardkeepClientError::commandFailed(78, "Application bundle mutation rejected"));
    };
    // Foo.app already exists, so the local move fails, and the staging source sends promoteStaged
    // to the helper, whose refusal then becomes the result.
    const auto refused = installer.moveItem(staging, apps / "Foo.app");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<WardkeepClientError>(refused.error()),
              WardkeepClientError::commandFailed(78, "Application bundle mutation rejected"));

    // Five different causes lead to the same repair error, so the original detail, such as the 180
    // second timeout, is not found in the result.
    for (const WardkeepClientError& failure :
         {WardkeepClientError::connectionFailed("Application transaction timed out after 180 seconds"),
          WardkeepClientError::authorizationFailed(-60005), WardkeepClientError::remoteError("gone"),
          WardkeepClientError::incompatibleProtocol(1, 2), WardkeepClientError::blessingFailed("no")}) {
        // The failure is captured by value because helperAnswer still holds the last lambda after
        // the loop, when the list's elements are gone.
        helperAnswer = [failure](const PrivilegedApplicationBundleRequest&)
            -> std::expected<void, std::variant<WardkeepClientError, JsonError>> { return std::unexpected(failure); };
        const auto unreachable = installer.moveItem(staging, apps / "Foo.app");
        ASSERT_FALSE(unreachable.has_value());
        EXPECT_EQ(std::get<WardkeepRepairRequiredError>(unreachable.error()), WardkeepRepairRequiredError{false});
    }
}

TEST_F(BundleFileOperationsTest, ARemovalPicksItsMutationFromTheNamesAndNothingThereIsDone) {
    TransactionalAppBundleInstaller installer(dependencies());
    const fs::path installed = apps / "Foo.app";
    const fs::path backup = apps / ".Foo.tandrel-last-known-good.app";

    // A missing item counts as removed, so cleanup can be repeated without an error and without a
    // call to the helper.
    EXPECT_TRUE(installer.removeItem(apps / ".tandrel-staging-3.app").has_value());  // nothing there
    EXPECT_TRUE(requests().empty());
    fs::create_directories(apps / "Removable.app/Contents");
    // The link points at the test's root folder, which contains `apps` itself, so a removal that
    // followed it would delete the whole test tree.
    fs::create_symlink(dir.path(), apps / "Removable.app/Contents/link");
    ASSERT_TRUE(installer.removeItem(apps / "Removable.app").has_value());
    EXPECT_FALSE(fs::exists(apps / "Removable.app"));
    EXPECT_TRUE(fs::exists(dir / "Applications"));  // the link was removed, not followed
    EXPECT_TRUE(requests().empty());

    // A removal that fails: a folder this process cannot empty. The immutable flag stops even
    // root; without it (another file system), the case is skipped.
    struct Case {
        fs::path item;
        std::optional<fs::path> related;
        std::optional<Mutation> mutation;
    };
    // The pair decides, not the item alone: the backup with its application is removePriorBackup,
    // the application with its backup is removeFailedTarget, and either one without the other
    // stays a local failure. A staging name needs no partner.
    const std::vector<Case> cases = {
        {apps / ".tandrel-staging-4.app", std::nullopt, Mutation::removeStaging},
        {backup, installed, Mutation::removePriorBackup},
        {backup, std::nullopt, std::nullopt},  // a backup without its application never goes to the helper
        {installed, backup, Mutation::removeFailedTarget},
        {installed, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Built afresh for each row, because the backup and the application each appear twice and
        // the end of the loop deletes them.
        fs::create_directories(c.item / "Contents");
        dir.write(c.item.lexically_relative(dir.path()) / "Contents/Info.plist", "x");
        // The file inside matters: entries of an immutable folder cannot be unlinked, so the
        // removal gets stuck there. The skip leaves the whole test, so no later row runs either.
        if (std::system(("chattr +i '" + (c.item / "Contents").string() + "' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "no immutable flag on this file system";
        }
        const std::size_t before = requests().size();
        const auto removed = installer.removeItem(c.item, c.related);
        // The flag is cleared before the first assertion, since a failing ASSERT returns at once
        // and would leave a folder that the test's cleanup could not delete.
        std::system(("chattr -i '" + (c.item / "Contents").string() + "'").c_str());
        if (c.mutation) {
            EXPECT_TRUE(removed.has_value()) << c.item;
            ASSERT_EQ(requests().size(), before + 1);
            EXPECT_EQ(requests().back().mutation, *c.mutation);
            EXPECT_EQ(requests().back().sourcePath, c.item.string());
            EXPECT_EQ(requests().back().relatedPath,
                      c.related ? std::optional<std::string>(c.related->string()) : std::nullopt);
        } else {
            ASSERT_FALSE(removed.has_value()) << c.item;
            EXPECT_TRUE(std::holds_alternative<BundleFileOperationError>(removed.error()));
            EXPECT_EQ(requests().size(), before);
        }
        fs::remove_all(c.item);
    }
}

// Follows the copy through its four outcomes: ditto succeeds, the helper takes over, the helper
// fails too, and the run is cancelled.
TEST_F(BundleFileOperationsTest, TheStagingCopyUsesDittoAndFallsBackToTheHelpersStage) {
    const fs::path installed = bundle("Foo.app");
    const fs::path staging = apps / ".tandrel-staging-5.app";
    {
        TransactionalAppBundleInstaller installer(dependencies());
        ASSERT_TRUE(installer.copyWithDitto(installed, staging).has_value());
        EXPECT_TRUE(fs::exists(staging / "Contents/MacOS/Foo"));
        EXPECT_TRUE(requests().empty());
    }
    // A copy tool that fails (here: one that cannot be started) sends "stage" to the helper.
    auto broken = dependencies();
    // Nothing is created at this path, so the tool fails at launch and not partway through a copy.
    broken.tools.ditto = dir / "no-ditto";
    TransactionalAppBundleInstaller installer(broken);
    // Success here is the helper's answer alone; the test checks the request and not the folder.
    ASSERT_TRUE(installer.copyWithDitto(installed, apps / ".tandrel-staging-6.app").has_value());
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0], PrivilegedApplicationBundleRequest(Mutation::stage, installed, apps / ".tandrel-staging-6.app"));

    helperAnswer = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::variant<WardkeepClientError, JsonError>> {
        return std::unexpected(WardkeepClientError::commandFailed(1, "ditto failed"));
    };
    auto refused = installer.copyWithDitto(installed, apps / ".tandrel-staging-7.app");
    ASSERT_FALSE(refused.has_value());
    // Unlike a refused move, a refused stage is not reported with the helper's own words: "ditto
    // failed" is replaced by a sentence for the user.
    EXPECT_EQ(describe(refused.error()), "Tandrel's secure helper could not stage the application. Nothing was installed.");
    helperAnswer = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::variant<WardkeepClientError, JsonError>> {
        return std::unexpected(WardkeepClientError::connectionFailed("Could not create remote proxy"));
    };
    refused = installer.copyWithDitto(installed, apps / ".tandrel-staging-7.app");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<WardkeepRepairRequiredError>(refused.error()), WardkeepRepairRequiredError{false});

    // A cancelled run ends the copy with the cancellation, and the helper is not asked.
    std::stop_source stop;
    // The stop is requested before the copy begins, so the outcome does not depend on how fast the
    // tool runs.
    stop.request_stop();
    const std::size_t before = requests().size();
    // The helper would still answer with a connection failure at this point, so a wrongly sent
    // request would show up as a repair error instead of the cancellation.
    refused = TransactionalAppBundleInstaller(dependencies())
                  .copyWithDitto(installed, apps / ".tandrel-staging-8.app", stop.get_token());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<ProcessRunnerError>(refused.error()).kind, ProcessRunnerError::Kind::cancelled);
    EXPECT_EQ(requests().size(), before);
}

TEST_F(BundleFileOperationsTest, FingerprintsMatchOnlyTheUnchangedBundleAndPermissionsAreSetOnTheFolderAlone) {
    const fs::path installed = bundle("Foo.app");
    const auto fingerprint = InstalledAppFingerprint::capture(installed);
    ASSERT_TRUE(fingerprint.has_value());
    using E = PublisherMigrationAuthorizationError;
    // No expected fingerprint means there is nothing to compare, so the check passes; the null
    // downgrade request below is treated the same way.
    EXPECT_TRUE(TransactionalAppBundleInstaller::fingerprintsMatch(std::nullopt, E::invalidOrExpiredAuthorization));
    EXPECT_TRUE(TransactionalAppBundleInstaller::fingerprintsMatch(fingerprint, E::invalidOrExpiredAuthorization));
    EXPECT_TRUE(TransactionalAppBundleInstaller::checkDowngradeRecovery(nullptr).has_value());

    DowngradeRecoveryRequest request;
    request.installedFingerprint = *fingerprint;
    EXPECT_TRUE(TransactionalAppBundleInstaller::checkDowngradeRecovery(&request).has_value());

    // Replaced by another version: both checks throw the caller's error.
    fs::remove_all(installed);
    // Same path, name and identifier but version 1.1, so a match on location or identity alone
    // would not be enough to pass.
    bundle("Foo.app", "1.1");
    EXPECT_EQ(TransactionalAppBundleInstaller::fingerprintsMatch(fingerprint, E::invalidOrExpiredAuthorization).error(),
              E::invalidOrExpiredAuthorization);
    EXPECT_EQ(TransactionalAppBundleInstaller::checkDowngradeRecovery(&request).error(),
              DowngradeRecoveryAuthorizationError::installedStateChanged);
    // Gone altogether.
    fs::remove_all(installed);
    // With no bundle left to compare, the request is refused as well; the test leaves open which
    // error is given.
    EXPECT_FALSE(TransactionalAppBundleInstaller::checkDowngradeRecovery(&request).has_value());

    const fs::path other = bundle("Other.app");
    // Both folders start at 0700, so 0755 on the outer one can come from the call alone, and the
    // inner one shows whether the change went deeper.
    fs::permissions(other, static_cast<fs::perms>(0700));
    fs::permissions(other / "Contents", static_cast<fs::perms>(0700));
    EXPECT_TRUE(TransactionalAppBundleInstaller::setBundlePermissions(other));
    struct stat info {};
    ASSERT_EQ(::stat(other.c_str(), &info), 0);
    // st_mode also carries the file type, so a folder reads 040755; the mask 07777 keeps the
    // permission bits together with setuid, setgid and sticky, and leaves 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((other / "Contents").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);  // the contents are not touched
    // A missing folder is reported as false and not as an exception.
    EXPECT_FALSE(TransactionalAppBundleInstaller::setBundlePermissions(apps / "Missing.app"));
}

}  // namespace
}  // namespace tandrel
