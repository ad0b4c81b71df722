/*
 * Checks how self-update receipts are stored, how a recent one holds back another update, and how
 * old ones are pruned with their backups. The tests share a temporary folder, a store inside it
 * and a target bundle path, and build receipts whose age is set relative to a fixed time passed in
 * as an argument. Nothing waits on a real clock. The folder has to be prepared before a write can
 * succeed, so the tests do that first or show the refusal.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/Files.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "shared/PrivilegedApplicationBundleRequest.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Status = SelfUpdateLaunchReceipt::Status;

// The zeroed struct makes a path that cannot be read come out as mode 0, which matches neither
// expected mode. The mask drops the file type bits.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

class SelfUpdateReceiptTest : public ::testing::Test {
protected:
    // A fresh random transaction per call gives the receipts separate files and backup paths.
    // Retention runs 604,800 seconds, seven days, from createdAt.
    SelfUpdateLaunchReceipt receipt(Status status, double createdAt, const std::filesystem::path& target) {
        SelfUpdateLaunchReceipt r;
        r.transactionID = Uuid::random();
        r.status = status;
        r.createdAt = createdAt;
        r.targetPath = target.string();
        r.backupPath = ApplicationBundleBackupPolicy::backupURL(target, r.transactionID).string();
        r.expectedVersion = "1.2.0";
        r.expectedBuild = "120";
        r.backupRetainUntil = createdAt + 604'800;
        return r;
    }

    // Declared first because the store and the target path are both built from it.
    test::TempDir folder;
    SelfUpdateAcknowledgementStore store{SelfUpdateAcknowledgementStore::defaultDirectory(folder.path() / "Tandrel")};
    std::filesystem::path target = folder.path() / "Applications/Tandrel.app";
};

TEST_F(SelfUpdateReceiptTest, WrittenPrivatelyUnderTheLowerCaseTransaction) {
    auto r = receipt(Status::pending, 1'767'225'600, target);
    // Only prepareDirectory makes the folder: a write without it fails and leaves nothing.
    EXPECT_FALSE(store.write(r));
    EXPECT_FALSE(std::filesystem::exists(store.directoryURL()));
    ASSERT_TRUE(store.prepareDirectory());
    // Letters in upper case make the lower-case file name below a real check; the JSON text keeps
    // the upper case.
    r.transactionID = *Uuid::parse("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF");
    ASSERT_TRUE(store.write(r));
    const auto file = store.directoryURL() / "a1b2c3d4-e5f6-4711-8899-aabbccddeeff.json";
    EXPECT_EQ(modeOf(store.directoryURL()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(R"("transactionID":"A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF")"), std::string::npos) << text;
    // Fields without a value are left out of the JSON altogether.
    EXPECT_EQ(text.find("acknowledgedAt"), std::string::npos);
    EXPECT_EQ(text.find("failureReason"), std::string::npos);
    EXPECT_LT(text.find("backupPath"), text.find("createdAt"));
    EXPECT_LT(text.find("status"), text.find("targetPath"));
    EXPECT_EQ(store.read(r.transactionID).value(), r);
}

TEST_F(SelfUpdateReceiptTest, AnUnfinishedUpdateBlocksForTenMinutes) {
    const double now = 1'767'225'600;
    ASSERT_TRUE(store.prepareDirectory());
    // At an age of 599 seconds the receipt blocks; asking at now + 1 makes it 600, and it no
    // longer does.
    auto pending = receipt(Status::pending, now - 599, target);
    ASSERT_TRUE(store.write(pending));
    auto blocked = store.ensureNoUnfinishedUpdate(target, now);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().description(), "Installation failed: A previous self-update is still finishing. Try again shortly.");
    EXPECT_TRUE(store.ensureNoUnfinishedUpdate(target, now + 1));
    EXPECT_TRUE(store.ensureNoUnfinishedUpdate(folder.path() / "Other/Tandrel.app", now));
    // Same transaction, so the same file is replaced. At one second old, only the status can lift
    // the block.
    pending.status = Status::rolledBack;
    pending.createdAt = now - 1;
    ASSERT_TRUE(store.write(pending));
    EXPECT_TRUE(store.ensureNoUnfinishedUpdate(target, now));
    // A damaged receipt never blocks.
    ASSERT_TRUE(atomicWrite(store.directoryURL() / (Uuid::random().text() + ".json"), "{"));
    EXPECT_TRUE(store.ensureNoUnfinishedUpdate(target, now));
}

TEST_F(SelfUpdateReceiptTest, PruneRemovesOnlyRetiredBackupsBesideTheirTarget) {
    const double now = 1'767'225'600;
    ASSERT_TRUE(store.prepareDirectory());
    std::filesystem::create_directories(target);
    auto makeBundle = [](const std::filesystem::path& path) { std::filesystem::create_directories(path / "Contents"); };

    auto retired = receipt(Status::healthy, now - 604'800, target);  // retention ends exactly now
    auto keptLonger = receipt(Status::healthy, now - 604'799, target);
    auto acknowledged = receipt(Status::acknowledged, now - 700'000, target);
    auto elsewhere = receipt(Status::healthy, now - 700'000, target);
    // Keeps the expected file name and changes only the parent folder, so the location alone must
    // spare it.
    elsewhere.backupPath = (folder.path() / "Elsewhere" / std::filesystem::path(elsewhere.backupPath).filename()).string();
    for (auto* r : {&retired, &keptLonger, &acknowledged, &elsewhere}) {
        makeBundle(r->backupPath);
        ASSERT_TRUE(store.write(*r));
    }
    // No bundle is made for this one: its retention is over, yet the receipt stays because there
    // is no backup to remove.
    auto backupGone = receipt(Status::healthy, now - 700'000, target);
    ASSERT_TRUE(store.write(backupGone));

    store.pruneReceipts(now);
    EXPECT_FALSE(std::filesystem::exists(retired.backupPath));
    EXPECT_FALSE(std::filesystem::exists(store.receiptPath(retired.transactionID)));
    for (auto* r : {&keptLonger, &acknowledged, &elsewhere}) {
        EXPECT_TRUE(std::filesystem::exists(r->backupPath));
        EXPECT_TRUE(std::filesystem::exists(store.receiptPath(r->transactionID)));
    }
    EXPECT_TRUE(std::filesystem::exists(store.receiptPath(backupGone.transactionID)));
    EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace tandrel
