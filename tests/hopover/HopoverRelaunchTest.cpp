// The relaunch sequence with real processes: the old version (the fixture application at the
// backup path) starts the real relauncher of the new version and quits; the relauncher starts the
// new version through the build's `open`, waits for its acknowledgement and watches it, and rolls
// back when it fails. This process is the child subreaper that collects the relauncher's status.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Hopover.h"
#include "support/Eventually.h"
#include "support/RelaunchFixture.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::bundleVersion;

class HopoverRelaunchBase : public ::testing::Test {
protected:
    test::RelaunchEnvironment environment;
    test::TestCodeSigningAuthority authority{environment.root() / "anchor"};
    test::TestSigningIdentity identity = authority.issue("K9TQMV3XRB");
    test::RelaunchTransaction transaction{environment.applications()};
    fs::path output = environment.root() / "output.txt";
    test::ChildReaper reaper;  // last: it stops first, after the processes are ended

    void TearDown() override { environment.killProcesses(); }

    // v1 at the backup, v2 (as given) at the target, the pending receipt.
    void install(test::RelaunchBundle v2, const test::RelaunchBundle& v1 = {}) {
        test::makeRelaunchBundle(transaction.backup, v1, identity, authority.rootFile());
        v2.version = transaction.expectedVersion;
        v2.build = transaction.expectedBuild;
        test::makeRelaunchBundle(transaction.target, v2, identity, authority.rootFile());
        transaction.writePendingReceipt(environment);
    }

    pid_t handOver() { return test::spawnProcess(transaction.handOverCommand(), environment.environment(), output); }

    // The relauncher's exit status once it has ended.
    std::optional<int> relauncherExit(std::chrono::milliseconds limit) {
        const auto ended = reaper.waitFor(
            [](const test::ChildReaper::Ended& e) { return e.name == test::ChildReaper::kRelauncherName; }, limit);
        return ended ? std::optional<int>(ended->status) : std::nullopt;
    }

    nlohmann::json receipt() const { return environment.receipt(transaction.transactionID); }

    // The starts of version `version` recorded so far, without the pid: "<version> <build> [<args>]".
    std::vector<std::string> startsOf(const std::string& version) const {
        std::vector<std::string> found;
        for (const std::string& line : environment.starts()) {
            const std::string rest = line.substr(line.find(' ') + 1);
            if (rest.starts_with(version + " ")) found.push_back(rest);
        }
        return found;
    }
    pid_t pidOfStart(const std::string& version) const {
        for (const std::string& line : environment.starts())
            if (line.substr(line.find(' ') + 1).starts_with(version + " ")) return std::stoi(line);
        return 0;
    }

    // After a rollback: v1 back at the target, no failed copy left, v1 started again without options.
    void expectRolledBack(const std::string& reason) {
        const nlohmann::json r = receipt();
        EXPECT_EQ(r.value("status", ""), "rolledBack");
        EXPECT_EQ(r.value("failureReason", ""), reason);
        EXPECT_FALSE(r.contains("healthCompletedAt"));
        EXPECT_EQ(bundleVersion(transaction.target), "1.0.0");
        EXPECT_FALSE(fs::exists(transaction.backup));
        for (const auto& entry : fs::directory_iterator(environment.applications()))
            EXPECT_EQ(entry.path().filename().string().find("tandrel-failed"), std::string::npos) << entry.path();
        ASSERT_TRUE(test::eventually([&] { return startsOf("1.0.0").size() == 1; }, 20s));
        EXPECT_EQ(startsOf("1.0.0").front(), "1.0.0 100") << "the restored version is started without options";
        EXPECT_TRUE(test::eventually([&] { return test::runsFromBundle(pidOfStart("1.0.0"), transaction.target); }));
    }
};

// The checks that end a hand-over before anything is launched or moved, and a failed launch.
using HopoverRelaunch = HopoverRelaunchBase;

TEST_F(HopoverRelaunch, AParentThatIsNotTheGenuineApplicationIsRefusedWith65AndTheReceiptStaysPending) {
    install({});
    // One resource byte of the running v1 changed after signing: its code no longer holds.
    std::ofstream(transaction.backup / "Contents" / "Resources" / "relaunch-behaviour", std::ios::app) << "x";
    const pid_t v1 = handOver();
    EXPECT_EQ(relauncherExit(20s), 65);
    EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 3) << "the old version saw its relauncher end";
    EXPECT_EQ(receipt().value("status", ""), "pending");

    // Started by another process than the one named: 65 as well.
    std::vector<std::string> direct = transaction.handOverCommand();
    direct.erase(direct.begin(), direct.begin() + 2);
    direct.insert(direct.begin(), {(transaction.target / "Contents/Library/LaunchServices/com.tandrel.pro.Hopover").string(),
                                   std::to_string(v1)});
    const pid_t relauncher = test::spawnProcess(direct, environment.environment(), output);
    EXPECT_EQ(reaper.waitForPid(relauncher, 20s)->status, 65);
    EXPECT_EQ(receipt().value("status", ""), "pending");
    EXPECT_EQ(bundleVersion(transaction.target), "1.1.0");
    EXPECT_TRUE(environment.starts().empty());
    EXPECT_EQ(test::readFile(output), "") << "the relauncher prints nothing";
}

TEST_F(HopoverRelaunch, ATargetThatIsNotTheExpectedReleaseEndsWith67BeforeReadiness) {
    install({});
    transaction.expectedBuild = "102";  // the hand-over names a build the target does not carry
    transaction.writePendingReceipt(environment);
    const pid_t v1 = handOver();
    EXPECT_EQ(relauncherExit(20s), 67);
    EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 3);
    EXPECT_EQ(receipt().value("status", ""), "pending");
}

TEST_F(HopoverRelaunch, ANewVersionThatCannotBeLaunchedIsRolledBackAndTheOldOneStarted) {
    install({});
    // The launcher refuses a bundle without its main executable.
    fs::remove(transaction.target / "Contents" / "MacOS" / "Tandrel");
    const pid_t v1 = handOver();
    EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 0) << "the old version quit after readiness";
    EXPECT_EQ(relauncherExit(60s), 69);
    expectRolledBack("updated application could not be launched");
    EXPECT_TRUE(startsOf("1.1.0").empty());
}

TEST_F(HopoverRelaunch, StoppingTheTargetEndsEveryInstanceRunFromItAndNoOtherCopy) {
    install({.behaviour = "linger"});  // ignores the polite request: forced after 5 s each
    const fs::path elsewhere = environment.root() / "Elsewhere" / "Tandrel.app";
    test::makeRelaunchBundle(elsewhere, {.behaviour = "linger"}, identity, authority.rootFile());
    auto start = [&](const fs::path& bundle) {
        return test::spawnProcess({(bundle / "Contents" / "MacOS" / "Tandrel").string()}, environment.environment(), output);
    };
    const pid_t first = start(transaction.target), second = start(transaction.target), other = start(elsewhere);
    ASSERT_TRUE(test::eventually([&] { return environment.starts().size() == 3; }));

    Hopover::terminateRunningTarget(transaction.target);
    EXPECT_EQ(reaper.waitForPid(first, 20s)->status, 128 + SIGKILL);
    EXPECT_EQ(reaper.waitForPid(second, 20s)->status, 128 + SIGKILL);
    EXPECT_TRUE(test::runsFromBundle(other, elsewhere)) << "a copy at another path keeps running";
}

// An ended process that nobody has reaped yet still answers signal 0; it is gone all the same, for
// the acknowledgement and for the health window.
TEST(HopoverProcess, AZombieCountsAsGone) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(::kill(child, 0), 0) << "the zombie still answers";
    EXPECT_FALSE(Hopover::processExists(child));
    EXPECT_FALSE(Hopover::survivesHealthWindow(child));
    EXPECT_TRUE(Hopover::processExists(::getpid()));
    ::waitpid(child, nullptr, 0);
}

// The real 60 s and 30 s windows.
using HopoverRelaunchSlow = HopoverRelaunchBase;

TEST_F(HopoverRelaunchSlow, AnAcknowledgedNewVersionThatStaysUpEndsHealthy) {
    install({});
    const pid_t v1 = handOver();
    EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 0);
    ASSERT_TRUE(test::eventually([&] { return receipt().value("status", "") == "acknowledged"; }, 60s));
    EXPECT_EQ(relauncherExit(120s), 0);

    const nlohmann::json r = receipt();
    EXPECT_EQ(r.value("status", ""), "healthy");
    EXPECT_TRUE(r.contains("healthCompletedAt"));
    EXPECT_FALSE(r.contains("failureReason"));
    EXPECT_EQ(r.value("launchedVersion", ""), "1.1.0");
    struct stat info {};
    ASSERT_EQ(::stat(environment.receiptFile(transaction.transactionID).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // v2 runs from the target with both launch options (UUIDs in upper case); v1 stays at the backup.
    const auto v2 = startsOf("1.1.0");
    ASSERT_EQ(v2.size(), 1u);
    EXPECT_EQ(v2.front(), "1.1.0 101 --tandrel-self-update-transaction " + transaction.transactionID.text() +
                              " --tandrel-self-update-nonce " + transaction.acknowledgementNonce.text());
    const pid_t launched = r.value("launchedProcessIdentifier", 0);
    EXPECT_EQ(launched, pidOfStart("1.1.0"));
    EXPECT_TRUE(test::runsFromBundle(launched, transaction.target));
    EXPECT_EQ(bundleVersion(transaction.target), "1.1.0");
    EXPECT_EQ(bundleVersion(transaction.backup), "1.0.0");
    EXPECT_TRUE(startsOf("1.0.0").empty());
}

TEST_F(HopoverRelaunchSlow, WithoutAnAcknowledgementTheNewInstanceIsStoppedAndTheBackupRestored) {
    install({.behaviour = "silent"});
    const pid_t v1 = handOver();
    EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 0);
    ASSERT_TRUE(test::eventually([&] { return startsOf("1.1.0").size() == 1; }, 20s));
    const pid_t v2 = pidOfStart("1.1.0");
    EXPECT_EQ(relauncherExit(120s), 69);
    EXPECT_FALSE(test::runsFromBundle(v2, transaction.target)) << "the unacknowledged instance was stopped";
    expectRolledBack("launch acknowledgement was not received within 60 seconds");
}

TEST_F(HopoverRelaunchSlow, AnOldVersionThatDoesNotQuitIsForcedAndTheHandOverGoesOn) {
    // v1 ignores SIGTERM and stays after readiness: 5 s, SIGTERM, 5 s, SIGKILL.
    install({.behaviour = "acknowledge-then-exit 1"}, {.behaviour = "linger"});
    const pid_t v1 = handOver();
    EXPECT_EQ(reaper.waitForPid(v1, 30s)->status, 128 + SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return startsOf("1.1.0").size() == 1; }, 20s)) << "v2 was launched after it";
    EXPECT_EQ(relauncherExit(120s), 69);
}

TEST_F(HopoverRelaunchSlow, ANewVersionThatExitsInsideTheHealthWindowIsRolledBackNeverHealthy) {
    // It acknowledges, then exits; this process (its subreaper) reaps it at once, and the
    // relauncher counts it gone whether or not the zombie is still there.
    install({.behaviour = "acknowledge-then-exit 3"});
    const pid_t v1 = handOver();
    EXPECT_EQ(reaper.waitForPid(v1, 20s)->status, 0);
    ASSERT_TRUE(test::eventually([&] { return receipt().value("status", "") == "acknowledged"; }, 60s));
    EXPECT_EQ(relauncherExit(120s), 69);
    expectRolledBack("updated application exited during the 30-second health window");
    EXPECT_EQ(startsOf("1.1.0").size(), 1u);
}

}  // namespace
}  // namespace tandrel
