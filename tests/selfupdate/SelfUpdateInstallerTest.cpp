// The self-update installer with real bundles, a real UDIF image, the program's own hdiutil,
// ditto and codesign, and the real relauncher's verification mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/Clock.h"
#include "base/Text.h"
#include "platform/ProgramLocation.h"
#include "process/ProcessRunner.h"
#include "recovery/AcceptedTrustDecision.h"
#include "selfupdate/SelfUpdateBundleFixture.h"
#include "selfupdate/SelfUpdateInstaller.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace tandrel::test;

constexpr double kNow = 1'780'272'000;  // 2026-06-01T00:00:00Z

// Gives "1.1.0/101" for version 1.1.0 build 101. The bundle also fills the backup parameter and
// the IDs are random, because only the version and the build are used.
std::string versionOf(const fs::path& bundle) {
    const auto read = SelfUpdateInstalledApplication::read(bundle, bundle, Uuid::random(), Uuid::random());
    return read ? read->version + "/" + read->build : "unreadable";
}

// The identifier is the one in the code signature. The Info.plist says com.tandrel.pro in either
// case, so another value here makes a bundle whose signature and plist disagree.
TandrelBundleSpec release(std::string version, std::string build, std::string identifier = "com.tandrel.pro") {
    TandrelBundleSpec spec;
    spec.version = std::move(version), spec.build = std::move(build), spec.identifier = std::move(identifier);
    return spec;
}

// Each test starts with v1, 1.0.0 (100), signed and in place, and an installer whose moves, helper
// and quarantine step the test can steer. The order of the members matters: make() runs as the
// last initializer and reads the target, the receipts folder, the runner and the tools declared
// before it.
class SelfUpdateInstallerTest : public ::testing::Test {
public:
    TempDir dir;
    TestCodeSigningAuthority authority{dir / "anchor"};
    fs::path applications = dir / "Applications";
    fs::path target = makeTandrelBundle(applications, "Tandrel.app", authority, release("1.0.0", "100"));
    fs::path receipts = dir / "receipts";
    fs::path imagePath = dir / "cache" / "Tandrel.dmg";
    // The installer keeps a pointer to this, so it stands before the installer and is destroyed
    // after it.
    ProcessRunner runner;
    // Copied into the installer by make(), so a test that changes a tool must call make() again.
    // The hooks below are read through `this` at each call and take effect at once.
    SelfUpdateInstaller::Tools tools{ProgramLocation::current().tool("hdiutil"), ProgramLocation::current().tool("ditto"),
                                     ProgramLocation::current().tool("codesign")};

    // The helper: records each request and carries it out only when `helperAnswers`.
    std::vector<PrivilegedApplicationBundleRequest> helperRequests;
    // False by default, so a refused move normally fails for good: the file system says no and the
    // helper says no as well.
    bool helperAnswers = false;
    // The file manager's moves: refused where this says so.
    std::function<bool(const fs::path& from, const fs::path& to)> refuseMove;
    // The bundle paths given to the quarantine step, in order; they show on which copy it worked.
    std::vector<fs::path> quarantined;
    // Runs in the middle of an installation, which lets a test act while one is in progress.
    std::function<void()> duringQuarantine;
    std::unique_ptr<SelfUpdateInstaller> installer = make();

    // Builds a new installer over the same folders. The callbacks capture `this`, so the installer
    // must not outlive the fixture.
    std::unique_ptr<SelfUpdateInstaller> make() {
        SelfUpdateInstaller::Dependencies dependencies;
        dependencies.runner = &runner;
        dependencies.mutate = [this](const PrivilegedApplicationBundleRequest& request) -> std::expected<void, std::string> {
            // Recorded before the answer is chosen, so refused requests can be counted too.
            helperRequests.push_back(request);
            if (!helperAnswers) return std::unexpected("Application bundle mutation failed");
            std::error_code error;
            // Plays the helper with plain file operations: staging copies, so that the source in
            // the mounted image stays; other requests with a second path are moves, except
            // removeFailedTarget, which deletes its source like a request with no second path.
            if (request.mutation == PrivilegedApplicationBundleMutation::stage)
                fs::copy(request.sourcePath, *request.relatedPath, fs::copy_options::recursive, error);
            else if (request.relatedPath && request.mutation != PrivilegedApplicationBundleMutation::removeFailedTarget)
                fs::rename(request.sourcePath, *request.relatedPath, error);
            else
                fs::remove_all(request.sourcePath, error);
            if (error) return std::unexpected(error.message());
            return {};
        };
        dependencies.removeQuarantine = [this](const fs::path& bundle,
                                               const AcceptedTrustDecision& decision) -> std::expected<void, std::string> {
            quarantined.push_back(bundle);
            // Ties the trust decision to the release being installed: "rel-1" is the releaseID
            // that manifest() sets.
            EXPECT_EQ(decision.releaseIdentifier, "rel-1");
            if (duringQuarantine) duringQuarantine();
            return {};
        };
        dependencies.files.move = [this](const fs::path& from, const fs::path& to) {
            // Refuses before touching the disk, so a refused move leaves both paths as they were.
            if (refuseMove && refuseMove(from, to)) return std::make_error_code(std::errc::permission_denied);
            std::error_code error;
            fs::rename(from, to, error);
            return error;
        };
        dependencies.receiptDirectory = receipts;
        dependencies.bundleURL = target;
        dependencies.temporaryDirectory = dir / "tmp";
        dependencies.tools = tools;
        // The tools are given by full path above; the environment holds nothing but a plain search
        // path.
        dependencies.environment = {{"PATH", "/usr/bin:/bin"}};
        dependencies.clock = &BootClock::shared();
        // A fixed time makes the receipt's dates exact numbers that a test can compare.
        dependencies.now = [] { return kNow; };
        fs::create_directories(dir / "tmp");
        return std::make_unique<SelfUpdateInstaller>(std::move(dependencies));
    }

    // The image of a release holding the v2 bundle (and whatever `extra` adds beside it).
    void writeImage(const TandrelBundleSpec& spec, const std::function<void(const fs::path&)>& extra = {}) {
        // A folder of its own for each image. In a reused one the symbolic link below would
        // already exist and creating it would throw, and changes made by an earlier case would
        // leak into this image.
        const fs::path volume = dir / ("volume-" + Uuid::random().text());
        makeTandrelBundle(volume, "Tandrel.app", authority, spec);
        fs::create_symlink("/Applications", volume / "Applications");
        // Runs after the bundle is signed and before the image is made, so a change to the bundle
        // here is one that its signature does not cover.
        if (extra) extra(volume);
        fs::create_directories(imagePath.parent_path());
        // Replaces an earlier image at the same path. Tests write the image again before each
        // further attempt, since install() removes it.
        std::ofstream(imagePath, std::ios::binary | std::ios::trunc) << diskImageOf(volume);
    }

    // Sets only the release ID, the version and the build. The defaults match the default bundle
    // spec, so a mismatch has to be asked for.
    static SelfUpdateReleaseManifest manifest(std::string version = "1.1.0", std::string build = "101") {
        SelfUpdateReleaseManifest manifest;
        manifest.releaseID = "rel-1";
        manifest.version = std::move(version);
        manifest.build = std::move(build);
        return manifest;
    }

    // The names in the target's folder, the target's included. They are sorted because a directory
    // is read in no fixed order; a name with a leading dot comes before "Tandrel.app".
    std::vector<fs::path> besideTarget() const {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(applications)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<fs::path> receiptFiles() const {
        std::vector<fs::path> files;
        // With an error code a missing folder gives an empty list instead of an exception, and
        // some tests expect just that.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(receipts, error)) files.push_back(entry.path());
        return files;
    }
};

TEST_F(SelfUpdateInstallerTest, InstallsTheImagesApplicationAndKeepsThePreviousOneAsBackup) {
    writeImage({});
    std::optional<SelfUpdateFailure> concurrent;
    duringQuarantine = [&] {
        // Called while the first installation is waiting for its quarantine step. The refusal has
        // to come at once: waiting for the first to end would block both. The first must also go
        // on undisturbed, which the checks below show.
        auto second = installer->install(imagePath, manifest(), target, {});
        if (!second) concurrent = second.error();
    };

    const auto installed = installer->install(imagePath, manifest(), target, {});
    ASSERT_TRUE(installed) << describe(installed.error());
    // Set only if the hook ran and the second call failed, so this also proves that the quarantine
    // step took place.
    ASSERT_TRUE(concurrent);
    EXPECT_EQ(describe(*concurrent), "Installation failed: A self-update is already in progress.");

    // The names of the backup and the staging copy use the ID in lower case, while the mount point
    // further down uses the text as it is.
    const std::string lowerID = toLower(installed->transactionID.text());
    const fs::path backup = applications / (".Tandrel.tandrel-last-known-good-" + lowerID + ".app");
    EXPECT_EQ(installed->applicationURL, target);
    EXPECT_EQ(installed->backupURL, backup);
    EXPECT_EQ(installed->version, "1.1.0");
    EXPECT_EQ(installed->build, "101");
    // The nonce is a value of its own; knowing the transaction ID, which stands in file names, is
    // not enough to acknowledge the launch.
    EXPECT_NE(installed->acknowledgementNonce, installed->transactionID);
    EXPECT_EQ(versionOf(target), "1.1.0/101");
    EXPECT_EQ(versionOf(backup), "1.0.0/100");
    // The staging copy became the target; nothing else is left beside it.
    EXPECT_EQ(besideTarget(), (std::vector<fs::path>{backup.filename(), "Tandrel.app"}));
    // The quarantine step works once, on the staging copy, so the bundle is finished before it
    // takes the target's place.
    EXPECT_EQ(quarantined, (std::vector<fs::path>{applications / (".tandrel-staging-" + lowerID + ".app")}));
    // The helper is a fallback: as long as the direct copy and moves succeed it is not asked.
    EXPECT_TRUE(helperRequests.empty());
    // The copy out of the read-only image is the owner's to change and remove again.
    EXPECT_NE(modeOf(target / "Contents" / "Info.plist") & 0200, 0u);

    const auto receipt = installer->store().read(installed->transactionID);
    ASSERT_TRUE(receipt);
    // Pending is as far as the installer goes by itself; the later states belong to the hand-over
    // and the launch.
    EXPECT_EQ(receipt->status, SelfUpdateLaunchReceipt::Status::pending);
    EXPECT_EQ(receipt->acknowledgementNonce, installed->acknowledgementNonce);
    EXPECT_EQ(receipt->targetPath, target.string());
    EXPECT_EQ(receipt->backupPath, backup.string());
    EXPECT_EQ(receipt->expectedVersion, "1.1.0");
    EXPECT_EQ(receipt->expectedBuild, "101");
    EXPECT_EQ(receipt->createdAt, kNow);
    // Seven days after the installation: 1,780,272,000 + 604,800 = 1,780,876,800.
    EXPECT_EQ(receipt->backupRetainUntil, kNow + 604'800);
    // These fields describe events after the installation, so a fresh receipt has none of them.
    EXPECT_FALSE(receipt->acknowledgedAt || receipt->launchedProcessIdentifier || receipt->failureReason);
    // The mask leaves the nine permission bits: the owner reads and writes, nobody else has
    // access.
    EXPECT_EQ(modeOf(installer->store().receiptPath(installed->transactionID)) & 0777, 0600u);
    // Detached and removed; the empty mount point stays.
    EXPECT_FALSE(fs::exists(imagePath));
    const fs::path mountPoint = dir / "tmp" / ("TandrelSelfUpdate-" + installed->transactionID.text());
    EXPECT_TRUE(fs::is_directory(mountPoint) && fs::is_empty(mountPoint));

    // The next installation of the same bundle waits for this one to finish.
    writeImage({});
    const auto again = installer->install(imagePath, manifest(), target, {});
    // Refused with another message than the nested call got: there an installation was running,
    // here one has ended but its hand-over has not.
    ASSERT_FALSE(again);
    EXPECT_EQ(describe(again.error()), "Installation failed: A previous self-update is still finishing. Try again shortly.");
}

TEST_F(SelfUpdateInstallerTest, AFailedStepLeavesOrPutsThePreviousApplicationBack) {
    // The message names the step that failed, codesign, and not the resource that was changed.
    const std::string tampered = "Code signature verification failed: The self-update codesign step could not finish. "
                                 "Nothing further was installed.";
    // One way for an installation to fail and the state it must leave. An empty spec means the
    // default bundle, 1.1.0 (101), which matches the default manifest.
    struct Case {
        std::string name;
        TandrelBundleSpec spec;
        // Is given the fixture as well as the volume, so a case can either change the contents of
        // the image or make the installer's surroundings fail.
        std::function<void(SelfUpdateInstallerTest&, const fs::path& volume)> setUp;
        SelfUpdateReleaseManifest manifest;
        // Empty where the case does not check the text of the error, only that there is one.
        std::string error;
        // Without a value no receipt may be left, because the failure comes before the installed
        // application is touched.
        std::optional<SelfUpdateLaunchReceipt::Status> receipt;
        std::string targetVersion;  // empty: nothing at the target
        bool backupKept = false;
        bool stagingKept = false;
    };
    // The cases follow the course of an installation: finding the application, checking its
    // signature and version, preparing the receipt, then the two moves. Only the failures of the
    // moves leave a receipt, marked as rolled back.
    const std::vector<Case> cases{
        {"two applications", {}, [](auto&, const fs::path& volume) { fs::copy(volume / "Tandrel.app", volume / "Other.app", fs::copy_options::recursive); },
         manifest(), "No application found in the disk image.", std::nullopt, "1.0.0/100"},
        {"only a folder holding one", {}, [](auto&, const fs::path& volume) {
             // The application must lie at the top of the volume; one inside a folder is not
             // searched for.
             fs::create_directory(volume / "Inside");
             fs::rename(volume / "Tandrel.app", volume / "Inside" / "Tandrel.app");
         }, manifest(), "No application found in the disk image.", std::nullopt, "1.0.0/100"},
        {"extension APP", {}, [](auto&, const fs::path& volume) { fs::rename(volume / "Tandrel.app", volume / "Tandrel.APP"); },
         manifest(), "No application found in the disk image.", std::nullopt, "1.0.0/100"},
        {"resource changed after signing", {}, [](auto&, const fs::path& volume) {
             // Only the last letter differs from the signed text and the length stays the same, so
             // the change shows in the contents and not in the size.
             std::ofstream(volume / "Tandrel.app/Contents/Resources/a.txt", std::ios::trunc) << "sealed resourcX";
         }, manifest(), tampered, std::nullopt, "1.0.0/100"},
        {"signed as the relauncher", release("1.1.0", "101", "com.tandrel.pro.Hopover"), {}, manifest(),
         "Code signature verification failed: The self-update com.tandrel.pro.Hopover step could not finish. Nothing "
         "further was installed.", std::nullopt, "1.0.0/100"},
        {"build with a leading zero", release("1.1.0", "01"), {}, manifest("1.1.0", "01"),
         "Installation failed: The installed Tandrel version/build metadata is invalid.", std::nullopt, "1.0.0/100"},
        {"another build than signed", release("1.1.0", "102"), {}, manifest(),
         "The staged Tandrel version/build did not match the signed release. Nothing was installed.", std::nullopt,
         "1.0.0/100"},
        {"receipt folder unusable", {}, [](SelfUpdateInstallerTest& test, const fs::path&) {
             // A plain file at the folder's path prevents the folder from being created. It is
             // also why the check for leftover receipts further down first asks whether the path
             // is a folder.
             test.dir.write("receipts", "a file where the folder belongs");
         }, manifest(), "", std::nullopt, "1.0.0/100"},
        {"backup move refused", {}, [](SelfUpdateInstallerTest& test, const fs::path&) {
             // v1 has not left the target when this move is refused, yet the receipt ends as
             // rolled back. So the receipt is already on disk before the first move.
             test.refuseMove = [](const fs::path&, const fs::path& to) {
                 return to.filename().string().starts_with(".Tandrel.tandrel-last-known-good-");
             };
         }, manifest(), "Application bundle mutation failed", SelfUpdateLaunchReceipt::Status::rolledBack, "1.0.0/100"},
        {"promotion refused", {}, [](SelfUpdateInstallerTest& test, const fs::path&) {
             // Here v1 has already moved to the backup name when the promotion fails. The rule
             // looks only at the source, so the move from the backup to the target is allowed and
             // v1 returns.
             test.refuseMove = [](const fs::path& from, const fs::path&) {
                 return from.filename().string().starts_with(".tandrel-staging-");
             };
         }, manifest(), "Application bundle mutation failed", SelfUpdateLaunchReceipt::Status::rolledBack, "1.0.0/100"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The last two cases set this rule on the shared fixture. It is cleared before setUp runs,
        // so that no case inherits one.
        refuseMove = nullptr;
        helperRequests.clear();
        fs::remove_all(receipts);
        writeImage(test.spec, [&](const fs::path& volume) {
            if (test.setUp) test.setUp(*this, volume);
        });
        // A new installer for each case, so that nothing remembered from the failure before can
        // decide this one.
        installer = make();
        const auto installed = installer->install(imagePath, test.manifest, target, {});
        ASSERT_FALSE(installed);
        if (!test.error.empty()) {
            EXPECT_EQ(describe(installed.error()), test.error);
        }
        // Also the starting state of the next case, as the target is built only once, with the
        // fixture.
        EXPECT_EQ(versionOf(target), test.targetVersion);
        // The image goes after a failure as well as after a success, so a new attempt needs a new
        // download.
        EXPECT_FALSE(fs::exists(imagePath));
        // Only the target is left beside it: no staging copy, no backup.
        EXPECT_EQ(besideTarget(), std::vector<fs::path>{"Tandrel.app"});
        const auto files = receiptFiles();
        if (test.receipt) {
            ASSERT_EQ(files.size(), 1u);
            // A receipt's file name without its extension is the transaction ID. It is read from
            // there because a failed install() returns no ID.
            const auto receipt = installer->store().read(*Uuid::parse(files[0].stem().string()));
            ASSERT_TRUE(receipt);
            EXPECT_EQ(receipt->status, *test.receipt);
            EXPECT_EQ(receipt->failureReason, "The previous application was restored.");
        } else if (fs::is_directory(receipts)) {
            EXPECT_TRUE(files.empty());
        }
        // Clears the plain file of the unusable folder case too, not just a folder.
        fs::remove_all(receipts);
    }
}

TEST_F(SelfUpdateInstallerTest, ARestoreThatCannotFinishKeepsBothCopiesAndSaysSo) {
    writeImage({});
    // The promotion, and then the restore, both refused.
    refuseMove = [this](const fs::path&, const fs::path& to) { return to == target; };
    // v1 still moves out to the backup name, because the rule refuses only moves into the target.
    // Then the promotion fails, and the move back fails for the same reason, with the helper
    // refusing both.
    const auto installed = installer->install(imagePath, manifest(), target, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(describe(installed.error()),
              "Tandrel could not be restored automatically after the update failed. Tandrel preserved the last-known-good "
              "backup and recovery record. Repair Tandrel's secure helper, then retry recovery; do not move or delete "
              "either application copy.");
    // Neither copy could be moved in, so the place stays empty; the error text must therefore tell
    // the user to leave both copies alone.
    EXPECT_FALSE(fs::exists(target));
    const auto names = besideTarget();
    ASSERT_EQ(names.size(), 2u);  // the backup and the staging copy, both kept
    // The order is fixed by the sort: after the dot a capital T comes before a small t, so the
    // backup stands before the staging copy.
    EXPECT_TRUE(names[0].string().starts_with(".Tandrel.tandrel-last-known-good-"));
    EXPECT_TRUE(names[1].string().starts_with(".tandrel-staging-"));
    EXPECT_EQ(versionOf(applications / names[0]), "1.0.0/100");
    // Each refused move went to the helper once.
    ASSERT_EQ(helperRequests.size(), 2u);
    EXPECT_EQ(helperRequests[0].mutation, PrivilegedApplicationBundleMutation::promoteStaged);
    EXPECT_EQ(helperRequests[1].mutation, PrivilegedApplicationBundleMutation::restoreBackup);
    // The restore names the backup as its source and the target as its destination, the same
    // direction as the direct move that was refused.
    EXPECT_EQ(helperRequests[1].sourcePath, (applications / names[0]).string());
    EXPECT_EQ(helperRequests[1].relatedPath, target.string());
    const auto files = receiptFiles();
    ASSERT_EQ(files.size(), 1u);
    const auto receipt = installer->store().read(*Uuid::parse(files[0].stem().string()));
    ASSERT_TRUE(receipt);
    // Not rolledBack: that status is kept for a restore that was finished. This one records that
    // the backup is still needed.
    EXPECT_EQ(receipt->status, SelfUpdateLaunchReceipt::Status::recoveryFailed);
    EXPECT_EQ(receipt->failureReason, "Automatic recovery could not finish; backup retained.");
}

TEST_F(SelfUpdateInstallerTest, TheHelperStagesWhenDittoFailsAndMovesWhatTheFileSystemRefuses) {
    writeImage({});
    // Stands in for ditto and fails at once without copying, so the staging copy can come only
    // from the helper.
    const fs::path failingDitto = dir.write("tools/ditto", "#!/bin/sh\nexit 1\n");
    fs::permissions(failingDitto, fs::perms(0755));
    // The installer from the fixture's start holds the old tools, so the change counts only for
    // the one made below.
    tools.ditto = failingDitto;
    helperAnswers = true;
    installer = make();
    // Moves into the target are refused, but moving v1 to the backup name still works directly.
    // That is why only two requests are expected and none is for the backup.
    refuseMove = [this](const fs::path&, const fs::path& to) { return to == target; };

    const auto installed = installer->install(imagePath, manifest(), target, {});
    ASSERT_TRUE(installed) << describe(installed.error());
    EXPECT_EQ(versionOf(target), "1.1.0/101");
    ASSERT_EQ(helperRequests.size(), 2u);
    const std::string staging = (applications / (".tandrel-staging-" + toLower(installed->transactionID.text()) + ".app")).string();
    EXPECT_EQ(helperRequests[0].mutation, PrivilegedApplicationBundleMutation::stage);
    // The source is the application inside the mounted image: its path starts with the mount
    // point's name in the temporary folder and ends with the bundle's name.
    EXPECT_TRUE(helperRequests[0].sourcePath.ends_with("/Tandrel.app"));
    EXPECT_TRUE(helperRequests[0].sourcePath.starts_with((dir / "tmp" / "TandrelSelfUpdate-").string()));
    EXPECT_EQ(helperRequests[0].relatedPath, staging);
    EXPECT_EQ(helperRequests[1].mutation, PrivilegedApplicationBundleMutation::promoteStaged);
    // The promotion takes the very path that the helper was asked to fill in the first request.
    EXPECT_EQ(helperRequests[1].sourcePath, staging);
    EXPECT_EQ(helperRequests[1].relatedPath, target.string());
}

TEST_F(SelfUpdateInstallerTest, RollbackAfterAFailedRelaunchRestoresTheBackupAndRecordsIt) {
    writeImage({});
    const auto installed = installer->install(imagePath, manifest(), target, {});
    ASSERT_TRUE(installed) << describe(installed.error());
    // What the hand-over relies on when the relauncher does not start: the installation succeeded,
    // but the new version must go again.
    ASSERT_TRUE(installer->rollbackAfterFailedRelaunch(*installed));
    EXPECT_EQ(versionOf(target), "1.0.0/100");
    // v2 has been removed and the backup was moved, so the folder is as it was before the update.
    EXPECT_EQ(besideTarget(), std::vector<fs::path>{"Tandrel.app"});
    auto receipt = installer->store().read(installed->transactionID);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->status, SelfUpdateLaunchReceipt::Status::rolledBack);
    EXPECT_EQ(receipt->failureReason, "The previous application was restored.");

    // Without the backup nothing can be restored: the installed copy stays, the receipt says so.
    const auto again = installer->rollbackAfterFailedRelaunch(*installed);
    ASSERT_FALSE(again);
    // The error is a variant; this alternative tells the caller that recovery is still open,
    // unlike an ordinary failed step.
    EXPECT_TRUE(std::holds_alternative<AppBundleRecoveryRequiredError>(again.error()));
    // The second attempt finds no backup and must leave the target alone; removing it first would
    // leave no application at all.
    EXPECT_EQ(versionOf(target), "1.0.0/100");
    receipt = installer->store().read(installed->transactionID);
    // The failed second attempt replaces the rolledBack status from the first, so the receipt
    // shows the latest outcome.
    EXPECT_EQ(receipt->status, SelfUpdateLaunchReceipt::Status::recoveryFailed);
    EXPECT_EQ(receipt->failureReason, "Automatic recovery could not finish; backup retained.");
}

TEST_F(SelfUpdateInstallerTest, ARollbackWhoseReceiptIsGoneRestoresButReportsRecoveryRequired) {
    writeImage({});
    const auto installed = installer->install(imagePath, manifest(), target, {});
    ASSERT_TRUE(installed) << describe(installed.error());
    // Takes away only the record; both bundles stay as the installation left them.
    fs::remove(installer->store().receiptPath(installed->transactionID));
    const auto rolledBack = installer->rollbackAfterFailedRelaunch(*installed);
    ASSERT_FALSE(rolledBack);
    // The result covers the record as well as the files: a restore that cannot be written down is
    // not reported as complete.
    EXPECT_TRUE(std::holds_alternative<AppBundleRecoveryRequiredError>(rolledBack.error()));
    // The files are put back even so, because the missing receipt does not stop the restore
    // itself.
    EXPECT_EQ(versionOf(target), "1.0.0/100");
}

}  // namespace
}  // namespace tandrel
