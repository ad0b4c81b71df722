/*
 * Checks the two executors that turn a command into a process request, and the results they hand
 * back. `RecordingRunner` stands in where the request itself or a chosen failure matters; a real
 * `ProcessRunner` is used where the shell, the environment or the output has to be genuine. The
 * shell executor passes runner errors on to its caller, while the privileged one folds them into a
 * result with exit code 127, except for cancellation.
 */
#include "process/ShellExecutor.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "support/FakeTool.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;
using Kind = ProcessRunnerError::Kind;

// The folders in the order in which they must appear in front of an inherited search path.
constexpr std::string_view kHomebrewPrefix = "/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin";

// A runner that records the requests it is given and answers with a canned outcome.
class RecordingRunner final : public ProcessRunning {
public:
    // A test sets this before calling the executor. The default is a value, not an error, so tests
    // that only inspect the request need not touch it.
    std::expected<ProcessExecutionResult, ProcessRunnerError> answer = ProcessExecutionResult{};
    std::vector<ProcessExecutionRequest> requests;

    std::expected<ProcessExecutionResult, ProcessRunnerError> run(const ProcessExecutionRequest& request,
                                                                  ProcessOutputHandler output,
                                                                  std::stop_token) override {
        requests.push_back(request);
        // The text has no line feed, so an executor that forwards lines can deliver it only by
        // flushing after the run.
        if (output) output(ProcessOutputEvent{ProcessOutputStream::standardOutput, "partial line"});
        return answer;
    }
    void cancel(const Uuid&) override {}
};

TEST(ShellExecutor, HomebrewSearchPathNeverHasAnEmptyElement) {
    // An empty element in PATH means the current folder, so a stray colon could let a command be
    // picked up from wherever the process runs. Folders already inherited keep their place and
    // only the missing ones go in front: with `/opt/homebrew/bin:/usr/bin` three are added, not
    // four.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", std::string(kHomebrewPrefix)},
        {":", std::string(kHomebrewPrefix)},
        {"/usr/bin:/bin", std::string(kHomebrewPrefix) + ":/usr/bin:/bin"},
        {"/usr/bin::/bin:", std::string(kHomebrewPrefix) + ":/usr/bin:/bin"},
        {"/opt/homebrew/bin:/usr/bin", "/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin"},
        // A substring test: a longer folder name counts as containing the shorter one.
        {"/usr/local/bin2", "/usr/local/sbin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/local/bin2"},
        {std::string(kHomebrewPrefix), std::string(kHomebrewPrefix)},
    };
    for (const auto& [inherited, expected] : cases) EXPECT_EQ(homebrewSearchPath(inherited), expected) << inherited;
}

TEST(ShellExecutor, BuildsTheShellRequest) {
    auto runner = std::make_shared<RecordingRunner>();
    DefaultShellExecutor executor(runner, 120, EnvironmentMap{{"PATH", "/usr/bin"}, {"HOME", "/home/u"}});

    auto plain = executor.run("brew list --cask", {});
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(runner->requests.size(), 1u);
    // Taken as a copy because the second run below appends to the same vector, which may
    // reallocate and leave a reference dangling.
    const ProcessExecutionRequest request = runner->requests[0];
    EXPECT_EQ(request.executableURL, "/bin/zsh");
    EXPECT_EQ(request.arguments, (std::vector<std::string>{"-c", "brew list --cask"}));
    // The whole map is compared, so an extra variable slipping into the environment fails the test
    // too.
    EXPECT_EQ(request.environment, (EnvironmentMap{{"HOME", "/home/u"},
                                                   {"HOMEBREW_NO_AUTO_UPDATE", "1"},
                                                   {"PATH", std::string(kHomebrewPrefix) + ":/usr/bin"}}));
    EXPECT_FALSE(request.workingDirectoryURL.has_value());
    EXPECT_FALSE(request.standardInput.has_value());
    EXPECT_EQ(request.timeout, 120);
    EXPECT_EQ(request.terminationGracePeriod, 2);
    // 16 MiB, that is 16 * 1024 * 1024 bytes, for each of the two streams.
    EXPECT_EQ(request.maximumOutputByteCountPerStream, 16777216);
    EXPECT_TRUE(request.honorsTaskCancellation);

    // Fresh identifiers for every command.
    ASSERT_TRUE(executor.run("true", {}).has_value());
    EXPECT_NE(runner->requests[1].operationID, request.operationID);
    EXPECT_NE(runner->requests[1].commandID, request.commandID);
}

TEST(ShellExecutor, CallerEnvironmentWinsAndSetsTheTimeout) {
    auto runner = std::make_shared<RecordingRunner>();
    DefaultShellExecutor executor(runner, 45, EnvironmentMap{{"PATH", "/usr/bin"}});
    struct Case {
        EnvironmentMap extra;
        double timeout;
    };
    // The override must parse as a number from its first to its last character. `2.5` is taken,
    // but `30s` and ` 30` fall back to the 45 given to the constructor.
    const std::vector<Case> cases = {
        {{}, 45},
        {{{"TANDREL_SHELL_TIMEOUT_SECONDS", "30"}}, 30},
        {{{"TANDREL_SHELL_TIMEOUT_SECONDS", "2.5"}}, 2.5},
        {{{"TANDREL_SHELL_TIMEOUT_SECONDS", "abc"}}, 45},
        {{{"TANDREL_SHELL_TIMEOUT_SECONDS", "30s"}}, 45},
        {{{"TANDREL_SHELL_TIMEOUT_SECONDS", " 30"}}, 45},
        {{{"TANDREL_SHELL_TIMEOUT_SECONDS", "0"}}, 0},  // passed on: the runner refuses it
    };
    for (const auto& c : cases) {
        runner->requests.clear();
        ASSERT_TRUE(executor.run("true", c.extra).has_value());
        ASSERT_EQ(runner->requests.size(), 1u);
        EXPECT_EQ(runner->requests[0].timeout, c.timeout);
        // The timeout variable is not consumed: the command still sees it, even when its value
        // could not be used.
        for (const auto& [key, value] : c.extra) EXPECT_EQ(runner->requests[0].environment.at(key), value);
    }

    runner->requests.clear();
    // A PATH from the caller replaces the built one and gets no Homebrew folders, yet its empty
    // elements are still dropped.
    ASSERT_TRUE(executor.run("true", {{"HOMEBREW_NO_AUTO_UPDATE", "0"}, {"PATH", "/custom/bin::/bin:"}}).has_value());
    EXPECT_EQ(runner->requests[0].environment.at("HOMEBREW_NO_AUTO_UPDATE"), "0");
    EXPECT_EQ(runner->requests[0].environment.at("PATH"), "/custom/bin:/bin");
}

TEST(ShellExecutor, RunsThroughZshWithARealRunner) {
    // No inherited environment at all, as when the application starts without PATH.
    DefaultShellExecutor executor(std::make_shared<ProcessRunner>(), 120, EnvironmentMap{});

    // A non-zero exit is an ordinary result, not an error, so the output and the code 1 can both
    // be read. The inner quotes leave `$PATH` for zsh to expand.
    auto path = executor.run("printf '%s' \"$PATH\"; exit 1", {});
    ASSERT_TRUE(path.has_value()) << path.error().description();
    EXPECT_EQ(path->exitCode, 1);
    EXPECT_EQ(path->standardOutput, kHomebrewPrefix);

    // The third `echo` shows that the added variable reaches the child, and the two streams must
    // stay apart.
    auto both = executor.run("echo out; echo err >&2; echo $HOMEBREW_NO_AUTO_UPDATE", {});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->exitCode, 0);
    EXPECT_EQ(both->standardOutput, "out\n1\n");
    EXPECT_EQ(both->standardError, "err\n");

    // Here the zero that the table above saw passed on meets the real runner, which turns it down
    // with its own error.
    auto zero = executor.run("true", {{"TANDREL_SHELL_TIMEOUT_SECONDS", "0"}});
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), ProcessRunnerError::of(Kind::invalidLimit));

    auto badKey = executor.run("true", {{"", "x"}});
    ASSERT_FALSE(badKey.has_value());
    EXPECT_EQ(badKey.error(), ProcessRunnerError::of(Kind::invalidEnvironment));

    // The stop is requested before the run starts, so the outcome does not depend on how fast
    // `true` finishes.
    std::stop_source stop;
    stop.request_stop();
    auto cancelled = executor.run("true", {}, stop.get_token());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().isCancellation());
}

TEST(ShellError, DescriptionFallsBackWhenEmpty) {
    EXPECT_EQ((ShellError{ShellError::Kind::commandFailed, "brew failed"}.description()), "brew failed");
    EXPECT_EQ((ShellError{ShellError::Kind::commandFailed, ""}.description()), "Command failed.");
}

TEST(PrivilegedShellExecutor, RunsAToolAndForwardsRedactedLines) {
    TempDir dir;
    FakeTool tool(dir.path(), "ditto");
    // One URL carries a secret to redact, and standard output ends without a line feed, which
    // leaves a tail for the flush.
    tool.on({"ok"}, FakeResponse{.standardOutput = "copying\nfrom https://example.com/a?token=sekrit\nno line feed",
                                 .standardError = "note\n"})
        .on({"fail"}, FakeResponse{.standardError = "refused\n", .exitCode = 2});
    // `BASE` is given here and again in the call below, to show which of the two values wins.
    PrivilegedShellExecutor executor(std::make_shared<ProcessRunner>(), EnvironmentMap{{"PATH", "/usr/bin:/bin"}, {"BASE", "b"}});

    std::mutex mutex;
    std::vector<std::string> lines;
    auto onLine = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    auto ok = executor.run(tool.pathString(), {"ok"}, {{"EXTRA", "e"}, {"BASE", "overridden"}}, onLine);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->succeeded);
    EXPECT_EQ(ok->exitCode, 0);
    // Redaction applies to the forwarded lines only; the returned output keeps the token, so
    // callers must not log it unchecked.
    EXPECT_EQ(ok->standardOutput, "copying\nfrom https://example.com/a?token=sekrit\nno line feed");
    EXPECT_EQ(ok->standardError, "note\n");
    // Three lines from standard output and one from standard error.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "no line feed") << "the tail arrives through the flush after the run";
    // Searched for rather than compared by position, because the two streams have no fixed order
    // relative to each other.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "copying"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "note"), lines.end());
    for (const auto& line : lines) EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
    const auto calls = tool.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].environment.at("EXTRA"), "e");
    EXPECT_EQ(calls[0].environment.at("BASE"), "overridden");

    auto failed = executor.run(tool.pathString(), {"fail"});
    ASSERT_TRUE(failed.has_value());
    // The fields are success, exit code, standard output and standard error.
    EXPECT_EQ(*failed, (PrivilegedShellResult{false, 2, "", "refused\n"}));

    // A tool that cannot be started yields a result, not an error. Callers must therefore test
    // `succeeded`, as `has_value()` alone says nothing about the tool.
    auto missing = executor.run((dir.path() / "missing-tool").string(), {});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, (PrivilegedShellResult{false, 127, "",
                                               "Failed to start: The required subprocess executable is "
                                               "unavailable or not executable."}));
}

TEST(PrivilegedShellExecutor, RunnerFailuresBecomeResultsAndOnlyCancellationFails) {
    auto runner = std::make_shared<RecordingRunner>();
    PrivilegedShellExecutor executor(runner, EnvironmentMap{});
    std::vector<std::string> lines;
    auto onLine = [&](const std::string& line) { lines.push_back(line); };

    // The runner emits its partial line first and then returns this error, as a tool stopped
    // midway would.
    runner->answer = std::unexpected(ProcessRunnerError::of(Kind::timedOut));
    auto timedOut = executor.run("/usr/bin/xattr", {"-dr", "com.apple.quarantine", "/Applications/Foo.app"}, {}, onLine);
    ASSERT_TRUE(timedOut.has_value());
    EXPECT_EQ(*timedOut, (PrivilegedShellResult{false, 127, "",
                                                 "Failed to start: The subprocess exceeded its time limit and was "
                                                 "stopped."}));
    EXPECT_EQ(lines, (std::vector<std::string>{"partial line"})) << "flushed on the failure path too";
    const ProcessExecutionRequest request = runner->requests.at(0);
    // 1800 seconds are 30 minutes, far above the limits given to the shell executor in these
    // tests.
    EXPECT_EQ(request.timeout, 1800);
    EXPECT_EQ(request.terminationGracePeriod, 2);
    EXPECT_EQ(request.maximumOutputByteCountPerStream, 16777216);
    EXPECT_TRUE(request.honorsTaskCancellation);

    // Cancellation must stay an error so that a caller can tell a withdrawn request from a tool
    // that failed.
    runner->answer = std::unexpected(ProcessRunnerError::of(Kind::cancelled));
    auto cancelled = executor.run("/usr/bin/xattr", {});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().isCancellation());

    ProcessExecutionResult signalled;
    // 137 follows the shell convention of 128 plus the signal number, here 9. The executor hands
    // the code through and must not report success.
    signalled.exitCode = 137;
    signalled.terminationReason = ProcessTerminationReason::signalled;
    signalled.terminationSignal = 9;
    runner->answer = signalled;
    auto killed = executor.run("/usr/bin/codesign", {});
    ASSERT_TRUE(killed.has_value());
    EXPECT_FALSE(killed->succeeded);
    EXPECT_EQ(killed->exitCode, 137);
}

}  // namespace
}  // namespace tandrel
