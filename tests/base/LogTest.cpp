#include "base/Log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Regex.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

// 2023-11-14T22:13:20.123Z
constexpr double kInstant = 1700000000.123;

class CapturingSink final : public LogSink {
public:
    void writeLine(std::string_view line) override {
        // Calls must never overlap.
        EXPECT_FALSE(inside_.exchange(true));
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }
        inside_.store(false);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> inside_{false};
};

// Installs a capturing sink for one test and restores the previous sink afterwards.
class ScopedCapture {
public:
    ScopedCapture() : sink_(std::make_shared<CapturingSink>()), previous_(setLogSink(sink_)) {}
    ~ScopedCapture() { setLogSink(previous_); }
    std::vector<std::string> lines() const { return sink_->lines(); }

private:
    std::shared_ptr<CapturingSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

const Regex& linePattern() {
    static const Regex pattern =
        Regex::fromLiteral(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\] (DEBUG|INFO |WARN |ERROR) \[[^\]\n]*\] [^\n]*\n$)");
    return pattern;
}

// Sets the lowest level written for one test and restores every level afterwards.
class ScopedMinimumLevel {
public:
    explicit ScopedMinimumLevel(UpdateLogLevel level) { setMinimumLogLevel(level); }
    ~ScopedMinimumLevel() { setMinimumLogLevel(UpdateLogLevel::debug); }
};

// Below the lowest level written a line is dropped before its message is built, formatted or
// redacted; from it up, both forms write the same line.
TEST(Log, LinesBelowTheMinimumLevelAreNeitherBuiltNorWritten) {
    struct Case {
        UpdateLogLevel minimum;
        UpdateLogLevel level;
        bool written;
    };
    const Case cases[] = {
        {UpdateLogLevel::debug, UpdateLogLevel::debug, true},   {UpdateLogLevel::info, UpdateLogLevel::debug, false},
        {UpdateLogLevel::info, UpdateLogLevel::info, true},     {UpdateLogLevel::info, UpdateLogLevel::error, true},
        {UpdateLogLevel::error, UpdateLogLevel::warning, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(logLevelName(c.minimum)) + " / " + std::string(logLevelName(c.level)));
        ScopedCapture capture;
        ScopedMinimumLevel minimum(c.minimum);
        EXPECT_EQ(isLogLevelEnabled(c.level), c.written);
        int built = 0;
        writeLog([&] { ++built; return std::string("fetched https://user:secret@example.com/feed.xml"); }, c.level, "X");
        writeLog("plain https://user:secret@example.com/feed.xml", c.level, "X");
        EXPECT_EQ(built, c.written ? 1 : 0);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), c.written ? 2u : 0u);
        for (const std::string& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

// The program's debug switch: only a value that says yes turns debug lines on.
TEST(Log, DebugSwitchValues) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"no", false},
                          Case{"1", true}, Case{"true", true}, Case{"yes", true}})
        EXPECT_EQ(debugLogRequested(c.value), c.on) << (c.value ? c.value : "unset");
}

TEST(Log, LineFormat) {
    struct Case { UpdateLogLevel level; const char* category; const char* message; const char* expected; };
    const Case cases[] = {
        {UpdateLogLevel::warning, "UpdateEngine", "two\nwords", "[2023-11-14T22:13:20.123Z] WARN  [UpdateEngine] two words\n"},
        {UpdateLogLevel::info, "Scheduler", "a\r\nb", "[2023-11-14T22:13:20.123Z] INFO  [Scheduler] a  b\n"},
        {UpdateLogLevel::debug, "X", "", "[2023-11-14T22:13:20.123Z] DEBUG [X] \n"},
        {UpdateLogLevel::error, "Home\nbrew", "x", "[2023-11-14T22:13:20.123Z] ERROR [Home brew] x\n"},
        {UpdateLogLevel::info, "C", " a\u2028b\u0085c\u2029d\x0B\x0C" "e ", "[2023-11-14T22:13:20.123Z] INFO  [C]  a b c d  e \n"},
        {UpdateLogLevel::info, "UpdateCheck", "fetching https://x.test/feed?token=1 now",
         "[2023-11-14T22:13:20.123Z] INFO  [UpdateCheck] fetching [redacted URL] now\n"},
        {UpdateLogLevel::info, "Homebrew", "$ brew upgrade foo\nexit 0",
         "[2023-11-14T22:13:20.123Z] INFO  [Homebrew] $ [command redacted] exit 0\n"},
        {UpdateLogLevel::info, "UTF-8", "caf\u00e9 \u2192 ok", "[2023-11-14T22:13:20.123Z] INFO  [UTF-8] caf\u00e9 \u2192 ok\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogLine(kInstant, c.level, c.category, c.message), c.expected) << c.message;
    }
    EXPECT_EQ(formatLogLine(1700000000.0, UpdateLogLevel::info, "C", "m"), "[2023-11-14T22:13:20.000Z] INFO  [C] m\n");
}

TEST(Log, WriteLogUsesTheCurrentTimeInUtc) {
    const char* previousZone = std::getenv("TZ");
    const std::string savedZone = previousZone ? previousZone : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    ScopedCapture capture;
    writeLog("hello", UpdateLogLevel::info, "StartupRecovery");
    if (previousZone) setenv("TZ", savedZone.c_str(), 1); else unsetenv("TZ");
    tzset();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(linePattern().find(lines[0])) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("] INFO  [StartupRecovery] hello\n")) << lines[0];
}

TEST(Log, ConcurrentWritersProduceWholeLinesOnStandardOutput) {
    test::TempDir dir;
    const auto output = dir / "stdout.log";
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 300;

    // The child process writes through the real standard output, redirected into a file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(2);
        setLogSink(nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                const std::string body(1500 + t * 500, static_cast<char>('a' + t));
                for (int n = 0; n < kLinesPerThread; ++n) writeLog(body, UpdateLogLevel::debug, "Thread" + std::to_string(t));
            });
        }
        for (auto& thread : threads) thread.join();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string text = test::readFile(output);
    std::size_t start = 0;
    int count = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start + 1);
        ASSERT_TRUE(linePattern().find(line)) << line.substr(0, 120);
        // Each line carries one thread's category and only that thread's letter.
        const auto open = line.find("[Thread");
        ASSERT_NE(open, std::string::npos);
        const int thread = line[open + 7] - '0';
        const std::string body = line.substr(line.find("] ", open) + 2);
        EXPECT_EQ(body, std::string(1500 + thread * 500, static_cast<char>('a' + thread)) + "\n");
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, kThreads * kLinesPerThread);
}

TEST(Log, ConcurrentWritersNeverOverlapInASink) {
    ScopedCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([] {
            for (int n = 0; n < 200; ++n) writeLog("line", UpdateLogLevel::info, "T");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capture.lines().size(), 1200u);
}

TEST(Log, CurrentExceptionTextNamesWhatWasThrown) {
    EXPECT_EQ(currentExceptionText(), "no exception");
    try {
        throw std::runtime_error("disk gone");
    } catch (...) {
        EXPECT_EQ(currentExceptionText(), "disk gone");
    }
    try {
        throw 42;
    } catch (...) {
        EXPECT_EQ(currentExceptionText(), "unknown exception");
    }
}

}  // namespace
}  // namespace tandrel
