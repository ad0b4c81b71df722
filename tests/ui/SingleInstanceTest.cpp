#include "ui/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>
#include <future>
#include <memory>
#include <thread>

#include "support/TempDir.h"

namespace tandrel {
namespace {

TEST(SingleInstance, ASecondLaunchHandsReopenToTheFirst) {
    test::TempDir dir;
    SingleInstance first(dir.path());
    // No program listens yet: the hand-over fails and this one becomes the first.
    EXPECT_FALSE(first.handOverToRunningInstance(200));
    ASSERT_TRUE(first.listen());
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopened; });

    // The second launch blocks while it hands over; the first answers on its event loop.
    bool handedOver = false;
    std::thread second([&] {
        SingleInstance other(dir.path());
        handedOver = other.handOverToRunningInstance(5000);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened == 1; }, 10000));
    second.join();
    EXPECT_TRUE(handedOver);
}

// A launch is served by a program that runs; while a program is ending (it has stopped listening
// but its process still holds the lock) the launch is neither handed to it nor dropped: it waits
// for the end and then starts. One that neither answers nor ends within the patience is told so.
TEST(SingleInstance, ALaunchIsServedByARunningProgramAndWaitsForAnEndingOne) {
    test::TempDir dir;
    auto first = std::make_unique<SingleInstance>(dir.path());
    ASSERT_EQ(first->claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(first->listen());
    int reopened = 0;
    QObject::connect(first.get(), &SingleInstance::reopenRequested, [&] { ++reopened; });

    auto launch = [&](std::chrono::milliseconds patience) {
        return std::async(std::launch::async, [&dir, patience] { return SingleInstance(dir.path()).claim(patience); });
    };
    auto served = launch(std::chrono::seconds(30));
    ASSERT_TRUE(QTest::qWaitFor([&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
    EXPECT_EQ(served.get(), SingleInstance::Claim::served);
    EXPECT_EQ(reopened, 1);

    // Ending: no longer listening, still holding the lock.
    first->stopListening();
    EXPECT_EQ(launch(std::chrono::milliseconds(300)).get(), SingleInstance::Claim::unanswered);
    std::atomic<bool> firstEnded{false};
    auto next = launch(std::chrono::seconds(60));
    // It waits (it is neither served nor started) until the first has ended.
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    firstEnded = true;
    first.reset();
    EXPECT_EQ(next.get(), SingleInstance::Claim::claimed);
    EXPECT_TRUE(firstEnded.load());
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstance, ReplacesASocketNobodyListensOn) {
    test::TempDir dir;
    {
        SingleInstance crashed(dir.path());
        ASSERT_TRUE(crashed.listen());
    }
    SingleInstance next(dir.path());
    EXPECT_FALSE(next.handOverToRunningInstance(200));
    EXPECT_TRUE(next.listen());
}

// A folder whose path is too long for a local socket address (a long home folder) keeps the
// socket beside the lock all the same, reached through a descriptor of the folder: the second
// launch is served, whatever runtime folder either session has.
TEST(SingleInstance, AFolderTooLongForASocketAddressStillServesTheSecondLaunch) {
    test::TempDir dir;
    const std::filesystem::path folder = dir / std::string(120, 'h') / ".local/share/Tandrel/UpdateTransactions/v1";
    std::filesystem::create_directories(folder);
    SingleInstance first(folder);
    ASSERT_EQ(first.claim(std::chrono::milliseconds(200)), SingleInstance::Claim::claimed);
    ASSERT_TRUE(first.listen());
    EXPECT_TRUE(std::filesystem::is_socket(first.socketPath()));
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopened; });
    auto second = std::async(std::launch::async, [&] { return SingleInstance(folder).claim(std::chrono::seconds(60)); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened == 1; }, 60000));
    EXPECT_EQ(second.get(), SingleInstance::Claim::served);
}

// A lock file that cannot be used stops the launch at once, with a sentence that names the file and
// says what to do; a lock file left by a program that ended is taken over.
TEST(SingleInstance, ALockFileThatCannotBeUsedIsNamedAndAStaleOneIsTakenOver) {
    test::TempDir dir;
    const std::filesystem::path lock = dir / SingleInstance::lockName;
    struct Case {
        const char* name;
        std::function<bool()> make;  // false: cannot be made here
        const char* why;
    };
    const std::vector<Case> cases{
        {"a symbolic link", [&] { std::filesystem::create_symlink(dir / "elsewhere", lock); return true; },
         "it is a symbolic link"},
        {"another user's file",
         [&] {
             std::ofstream(lock).put('x');
             return ::getuid() == 0 && ::chown(lock.c_str(), 65534, 65534) == 0;
         },
         "it belongs to another user"},
        {"a folder", [&] { return std::filesystem::create_directory(lock); }, "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(lock);
        if (!c.make()) {
            std::cout << "not tried here (needs root): " << c.name << "\n";
            continue;
        }
        SingleInstance launch(dir.path());
        EXPECT_EQ(launch.claim(std::chrono::seconds(60)), SingleInstance::Claim::unusable);
        EXPECT_NE(launch.problem().find(lock.string()), std::string::npos) << launch.problem();
        EXPECT_NE(launch.problem().find(c.why), std::string::npos) << launch.problem();
        EXPECT_NE(launch.problem().find("Remove that file"), std::string::npos) << launch.problem();
    }
    // A lock file that cannot be made: nothing is there to remove, so the advice is about the
    // folder, and it comes at once (no wait for a program that is not there).
    const std::filesystem::path closed = dir / "closed";
    std::filesystem::create_directory(closed);
    bool mounted = false;
    if (::geteuid() == 0) {
        // Root writes through every mode: a read-only file system stands in.
        mounted = ::mount("tandrel-test", closed.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
    } else {
        std::filesystem::permissions(closed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    if (::geteuid() != 0 || mounted) {
        SingleInstance launch(closed);
        EXPECT_EQ(launch.claim(std::chrono::seconds(60)), SingleInstance::Claim::unusable);
        EXPECT_NE(launch.problem().find("cannot create its lock file " + (closed / SingleInstance::lockName).string()),
                  std::string::npos)
            << launch.problem();
        EXPECT_NE(launch.problem().find(mounted ? "EROFS" : "EACCES"), std::string::npos) << launch.problem();
        const std::string advice = mounted ? "The folder " + closed.string() + " is on a file system mounted read-only"
                                           : "Make the folder " + closed.string() + " writable for you";
        EXPECT_NE(launch.problem().find(advice), std::string::npos) << launch.problem();
        EXPECT_EQ(launch.problem().find("Remove"), std::string::npos) << launch.problem();
        EXPECT_FALSE(std::filesystem::exists(closed / SingleInstance::lockName));
    } else {
        std::cout << "not tried here (no read-only mount for root): a folder that cannot be written\n";
    }
    if (mounted) ::umount2(closed.c_str(), MNT_DETACH);
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);

    // Left by a program that was killed: a regular file of ours that nobody holds.
    std::filesystem::remove_all(lock);
    std::ofstream(lock).put('x');
    SingleInstance launch(dir.path());
    EXPECT_EQ(launch.claim(std::chrono::seconds(60)), SingleInstance::Claim::claimed);
}

// Run only under syscall_filter_run --refuse flock=ENOLCK (CTest: ui.single_instance_without_locks),
// a file system that gives no locks: that is no program holding the lock, so the launch is refused
// at once with the file, the error and what to do, instead of waiting and calling it "already
// running"; the lock file it made is there, so nothing tells the user to remove it.
TEST(SingleInstanceUnderLockRefusal, ALockTheFileSystemRefusesIsNamedAtOnce) {
    test::TempDir dir;
    {
        const int probe = ::open((dir / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(probe, 0);
        const bool refused = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == ENOLCK;
        ::close(probe);
        if (!refused) GTEST_SKIP() << "flock gives locks here: this case runs under syscall_filter_run --refuse flock=ENOLCK";
    }
    const std::filesystem::path lock = dir / SingleInstance::lockName;
    SingleInstance launch(dir.path());
    EXPECT_EQ(launch.claim(std::chrono::seconds(60)), SingleInstance::Claim::unusable);
    const std::string& problem = launch.problem();
    EXPECT_NE(problem.find("Tandrel cannot lock its lock file " + lock.string() + ": "), std::string::npos) << problem;
    EXPECT_NE(problem.find("ENOLCK"), std::string::npos) << problem;
    EXPECT_NE(problem.find("gives no locks"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("Remove"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("already running"), std::string::npos) << problem;
    EXPECT_TRUE(std::filesystem::is_regular_file(lock));
}

}  // namespace
}  // namespace tandrel
