// The relauncher's rollback through the privileged helper: the application and the relauncher run
// as an unprivileged user, the helper daemon as root, and the application folder belongs to root
// (mode 0755), so the relauncher's own moves fail and the helper's two bundle mutations must do
// the restore. Needs root; skipped otherwise.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "RealWardkeep.h"
#include "support/Eventually.h"
#include "support/RelaunchFixture.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::bundleVersion;

class HopoverPrivilegedRollbackSlow : public ::testing::Test {
protected:
    test::RealWardkeep wardkeep;
    test::RelaunchEnvironment environment;
    fs::path output = environment.root() / "output.txt";
    test::ChildReaper reaper;  // last: it stops first

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root only when the tests do";
        wardkeep.start();
    }
    // The bundles lie in the helper's folders, outside the environment's: the version the
    // rollback starts again runs from there.
    void TearDown() override {
        environment.killProcesses();
        test::RelaunchEnvironment::killProcessesUnder(wardkeep.folder());
    }

    // v1 at the backup and v2 at the target in a root-owned folder, the pending receipt in the
    // user's home; then the hand-over, as the unprivileged user. Answers the relauncher's status.
    int handOverIn(const fs::path& folder, const test::RelaunchTransaction& transaction, const std::string& behaviour) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        const auto identity = test::RealWardkeep::developmentIdentity();
        const auto anchor = test::RealWardkeep::developmentAnchor();
        test::makeRelaunchBundle(transaction.backup, {}, identity, anchor);
        test::makeRelaunchBundle(transaction.target, {.version = "1.1.0", .build = "101", .behaviour = behaviour}, identity,
                                 anchor);
        transaction.writePendingReceipt(environment);
        const passwd* user = ::getpwuid(wardkeep.clientUid());
        if (user == nullptr) throw std::runtime_error("no client user");
        environment.giveHomeTo(user->pw_uid, user->pw_gid);
        const pid_t v1 = test::spawnProcess(
            transaction.handOverCommand(),
            environment.environment({"TANDREL_WARDKEEP_SOCKET=" + wardkeep.socketPath().string()}), output,
            std::pair{user->pw_uid, user->pw_gid});
        EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 0) << "the old version quit after readiness";
        const auto relauncher = reaper.waitFor(
            [](const test::ChildReaper::Ended& e) { return e.name == test::ChildReaper::kRelauncherName; }, 150s);
        return relauncher ? relauncher->status : -1;
    }
};

TEST_F(HopoverPrivilegedRollbackSlow, WithoutAnAcknowledgementTheHelperRemovesTheFailedTargetThenRestoresTheBackup) {
    const test::RelaunchTransaction transaction(wardkeep.root() / "Applications");
    EXPECT_EQ(handOverIn(wardkeep.root() / "Applications", transaction, "silent"), 69);

    const nlohmann::json receipt = environment.receipt(transaction.transactionID);
    EXPECT_EQ(receipt.value("status", ""), "rolledBack");
    EXPECT_EQ(receipt.value("failureReason", ""), "launch acknowledgement was not received within 60 seconds");
    // The restore could only be the helper's: restoreBackup moves without replacing, so the
    // failed v2 was removed first.
    EXPECT_EQ(bundleVersion(transaction.target), "1.0.0");
    EXPECT_FALSE(fs::exists(transaction.backup));
    EXPECT_TRUE(wardkeep.logHas("Accepted connection")) << wardkeep.log();
    EXPECT_FALSE(wardkeep.logHas("Rejected connection")) << wardkeep.log();
    // v1 is started again, without options, as the user.
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const std::string& line : environment.starts())
                if (line.ends_with(" 1.0.0 100")) return true;
            return false;
        },
        20s));
}

TEST_F(HopoverPrivilegedRollbackSlow, AHelperThatRejectsTheRestoreLeavesRecoveryFailedAndTheBackupInPlace) {
    // A folder outside the helper's application folders: it answers 78 to "removeFailedTarget".
    const fs::path elsewhere = wardkeep.folder() / "Elsewhere" / "Applications";
    const test::RelaunchTransaction transaction(elsewhere);
    EXPECT_EQ(handOverIn(elsewhere, transaction, "acknowledge-then-exit 1"), 70);

    const nlohmann::json receipt = environment.receipt(transaction.transactionID);
    EXPECT_EQ(receipt.value("status", ""), "recoveryFailed");
    EXPECT_EQ(receipt.value("failureReason", ""), "automatic rollback failed; last-known-good backup was retained");
    EXPECT_EQ(bundleVersion(transaction.backup), "1.0.0") << "the backup is still there";
    EXPECT_EQ(bundleVersion(transaction.target), "1.1.0");
    EXPECT_TRUE(wardkeep.logHas("Accepted connection")) << wardkeep.log();
    std::size_t v1Starts = 0;
    for (const std::string& line : environment.starts()) v1Starts += line.ends_with(" 1.0.0 100");
    EXPECT_EQ(v1Starts, 0u) << "nothing is launched after a failed recovery";
}

}  // namespace
}  // namespace tandrel
