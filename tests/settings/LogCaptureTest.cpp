/*
 * Checks log capture on real files: pruning old logs, opening the launch file, redirecting both
 * output streams, and carrying on when the folder cannot be made. Tests that call start do so
 * through inChild, which reports the outcome as an exit status, and the parent then inspects the
 * files left behind. Listing and pruning leave the streams alone, so that test runs in the test
 * process itself. Ages matter for the order of logs, so setModified fixes them instead of relying
 * on how fast the files were written.
 */
#include "settings/LogCapture.h"

#include <cstdio>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Log.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

constexpr double kLaunch = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Log capture redirects the process's standard streams, so it only ever runs in a child.
// Returns the child's exit status (0 when `body` returned true).
int inChild(const std::function<bool()>& body) {
    // Text still buffered at the fork would be copied into the child and written a second time
    // when the child flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        // An exception must not leave this block, or the child would unwind into its copy of the
        // test runner and carry on with the tests. It counts as a failed body instead.
        try {
            ok = body();
        } catch (...) {
        }
        // _exit skips the usual flushing of stdio, so lines printed by the body would be lost
        // without this.
        std::fflush(stdout);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128, which keeps a crash apart from the 0 and 1 that the
    // body can produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Drops fractions of a second. A failed assertion returns from this helper alone, so the calling
// test continues.
void setModified(const fs::path& file, double seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

TEST(LogCaptureTest, StartKeepsTheTenNewestOpensTheLaunchFileAndRedirectsBothStreams) {
    test::TempDir dir;
    const fs::path logs = dir / "state" / "Logs";
    fs::create_directories(logs);
    // Twelve log files, oldest first; one of them with an upper-case extension.
    for (int i = 0; i < 12; ++i) {
        // Ages run from kLaunch - 10000 for old-100 to kLaunch - 8900 for old-111, 100 seconds
        // apart. Keeping ten of the twelve therefore removes old-100 and old-101, while
        // OLD-05.LOG, the sixth oldest, stays if its upper-case extension is recognised.
        const std::string name = i == 5 ? "OLD-05.LOG" : "old-" + std::to_string(100 + i) + ".log";
        setModified(dir.write("state/Logs/" + name, "old\n"), kLaunch - 10000 + i * 100);
    }
    dir.write("state/Logs/.hidden.log", "hidden\n");
    dir.write("state/Logs/notes.txt", "notes\n");
    setModified(logs / ".hidden.log", 1);  // older than all: would be pruned if it counted
    setModified(logs / "notes.txt", 1);

    const int status = inChild([&] {
        // The extra 0.75 seconds must not show in the file name, which carries whole seconds.
        LogCapture capture(logs, [] { return kLaunch + 0.75; });
        capture.start();
        if (!capture.isStarted() || capture.logFileDescriptor() < 0) return false;
        std::printf("printf line\n");
        std::fprintf(stderr, "stderr line\n");
        writeLog("from the log function", UpdateLogLevel::info, "Test");
        capture.start();  // does nothing
        return capture.currentLogFileURL() == logs / "tandrel-2023-11-14_22-13-20.log";
    });
    ASSERT_EQ(status, 0);

    const auto after = names(logs);
    EXPECT_EQ(after.count("old-100.log"), 0u);
    EXPECT_EQ(after.count("old-101.log"), 0u);
    EXPECT_EQ(after.count("OLD-05.LOG"), 1u);
    EXPECT_EQ(after.count(".hidden.log"), 1u);
    EXPECT_EQ(after.count("notes.txt"), 1u);
    // Ten old logs plus the launch file make eleven, so the new file is not counted against the
    // ten. The hidden file and the text file are the other two.
    EXPECT_EQ(after.size(), 11u + 2u);

    const fs::path launchFile = logs / "tandrel-2023-11-14_22-13-20.log";
    const std::string contents = test::readFile(launchFile);
    const std::string firstLine = "\xF0\x9F\xA7\xBE Logging started: " + launchFile.string() + "\n";
    ASSERT_EQ(contents.substr(0, firstLine.size()), firstLine);
    EXPECT_NE(contents.find("printf line\n"), std::string::npos);
    EXPECT_NE(contents.find("stderr line\n"), std::string::npos);
    EXPECT_NE(contents.find("INFO  [Test] from the log function\n"), std::string::npos);
    EXPECT_EQ(contents.find("Logging started", firstLine.size()), std::string::npos);  // one start only

    struct stat info {};
    // The test made this folder with default permissions, so start has to narrow an existing
    // folder and not just one it creates.
    ASSERT_EQ(::stat(logs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LogCaptureTest, ASecondLaunchInTheSameSecondAppendsToTheSameFile) {
    test::TempDir dir;
    for (int launch = 0; launch < 2; ++launch)
        ASSERT_EQ(inChild([&] {
                      // The clock is fixed, so both children arrive at the same file name. The
                      // second must append, since truncating would lose the line from the first.
                      LogCapture capture(dir / "Logs", [] { return kLaunch; });
                      capture.start();
                      std::printf("launch %d\n", launch);
                      return true;
                  }),
                  0);
    const std::string contents = test::readFile(dir / "Logs" / "tandrel-2023-11-14_22-13-20.log");
    EXPECT_NE(contents.find("launch 0\n"), std::string::npos);
    EXPECT_NE(contents.find("launch 1\n"), std::string::npos);
}

TEST(LogCaptureTest, WhenTheFolderCannotBeMadeOutputStaysAndNoRetryHappens) {
    test::TempDir dir;
    // A regular file in the path makes creating the folder fail even for root, which a permission
    // bit would not.
    dir.write("blocked", "a file where the folder should be");
    const fs::path output = dir / "inherited.txt";
    const int status = inChild([&] {
        // Stand in for the inherited standard output with a file the test can read.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        LogCapture capture(dir / "blocked" / "Logs");
        capture.start();
        // A failed attempt still counts as started, which is what makes the second start below do
        // nothing.
        if (!capture.isStarted() || capture.currentLogFileURL()) return false;
        std::printf("still here\n");
        capture.start();
        return !capture.currentLogFileURL().has_value();
    });
    ASSERT_EQ(status, 0);
    // The exact match also shows that the failed start printed nothing of its own to standard
    // output.
    EXPECT_EQ(test::readFile(output), "still here\n");
}

TEST(LogCaptureTest, ListingAndPruningWithoutRedirecting) {
    test::TempDir dir;
    const fs::path logs = dir / "Logs";
    fs::create_directories(logs / "folder.log");  // a folder is never a log file
    setModified(dir.write("Logs/b.log", ""), kLaunch - 10);
    setModified(dir.write("Logs/a.log", ""), kLaunch);
    setModified(dir.write("Logs/c.Log", ""), kLaunch - 20);

    LogCapture capture(logs);
    // Newest first: a.log at kLaunch, b.log 10 seconds older, c.Log 20 seconds older. The
    // extension matches in mixed case.
    EXPECT_EQ(capture.logFiles(), (std::vector<fs::path>{logs / "a.log", logs / "b.log", logs / "c.Log"}));
    EXPECT_TRUE(LogCapture::isNewerLog(logs / "a.log", logs / "b.log"));
    // A file whose time cannot be read ranks as older than one that exists.
    EXPECT_TRUE(LogCapture::isNewerLog(logs / "c.Log", logs / "missing.log"));

    // A limit of zero removes nothing; it does not mean that every log goes.
    LogCapture::pruneLogs(logs, 0);
    EXPECT_EQ(capture.logFiles().size(), 3u);
    LogCapture::pruneLogs(logs, 1);
    EXPECT_EQ(capture.logFiles(), (std::vector<fs::path>{logs / "a.log"}));
    EXPECT_TRUE(fs::is_directory(logs / "folder.log"));

    EXPECT_EQ(LogCapture::timestampForFileName(0), "1970-01-01_00-00-00");
    // A folder that does not exist gives an empty list and not an exception.
    EXPECT_FALSE(LogCapture(dir / "absent").logFiles().size());
}

}  // namespace
}  // namespace tandrel
