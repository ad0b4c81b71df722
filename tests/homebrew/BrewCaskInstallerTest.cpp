/*
 * Checks how Homebrew cask commands are run, escalated and queued. One group drives the real
 * command executor against a scripted brew tool and a recording privileged runner, to see when a
 * command goes direct, when it is repeated with administrator rights and how failures are
 * reported. The other drives the installer above it: with a gated executor to fix the order of
 * overlapping operations, and with the real executor to check argument lists and the refusal of
 * unsafe cask names. Waits for other threads are bounded in real time.
 */
#include "homebrew/BrewCaskInstaller.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/Regex.h"
#include "support/FakeTool.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"
#include "process/ProcessRunner.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::LogRecorder;
using test::TempDir;

// Waits (in real time, bounded) for a condition that another thread makes true.
template <class Predicate>
bool eventually(Predicate predicate) {
    // The predicate is tested before the deadline, so it runs at least once. It runs on the
    // calling thread and must do its own locking; after about 20 s of failures the result is
    // false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Stands in for the administrator path: it runs nothing, notes what was asked and returns a
// prepared answer. The list has no lock, so tests read it after run has returned.
class RecordingPrivileged final : public PrivilegedBrewRunning {
public:
    struct Call {
        std::string toolPath;
        std::vector<std::string> arguments;
        double timeout;
        std::string commandID;
    };
    std::vector<Call> calls;
    // Given to every call until a test replaces it. The default is a success whose text the
    // escalation test looks for in the result.
    std::expected<std::string, PrivilegedCommandError> answer = std::string("==> Upgraded x");

    std::expected<std::string, PrivilegedCommandError> run(const std::string& toolPath,
                                                          const std::vector<std::string>& arguments, double timeout,
                                                          const std::string& commandID) override {
        calls.push_back({toolPath, arguments, timeout, commandID});
        return answer;
    }
    void cancel(const std::string&) override {}
};

// Offers one folder per processor type, both without a brew. A test decides which host has
// Homebrew by placing a fake tool in one of them.
struct ExecutorFixture {
    TempDir dir;
    std::filesystem::path armFolder = dir.path() / "opt-homebrew-bin";
    std::filesystem::path intelFolder = dir.path() / "usr-local-bin";
    std::shared_ptr<RecordingPrivileged> privileged = std::make_shared<RecordingPrivileged>();

    ExecutorFixture() {
        std::filesystem::create_directories(armFolder);
        std::filesystem::create_directories(intelFolder);
    }

    // The executor shares the privileged runner with the fixture, so a test can change the answer
    // after the executor was built.
    BrewCommandExecutor::Options options(CPUArchitecture host) const {
        BrewCommandExecutor::Options options;
        // The real runner, so the fake brew is started as an actual process.
        options.processRunner = std::make_shared<ProcessRunner>();
        options.architectureContext.hostArch = host;
        options.privileged = privileged;
        // The host type selects the folder. With a tool only in armFolder, an x86_64 host finds no
        // brew.
        options.locator = BrewLocator::at((host == CPUArchitecture::arm64 ? armFolder : intelFolder) / "brew");
        // A fixed environment, so the result does not depend on the PATH of whoever runs the
        // tests.
        options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
        return options;
    }
};

// A direct run that fails with a known permission text is repeated once through the privileged
// runner. It is not repeated if the output shows that moving the app had begun, since a second run
// could damage a half-moved app. Package-based installs skip the direct run altogether.
TEST(BrewCommandExecutor, PermissionFailuresEscalateOnceUnlessAnAppMoveHadBegun) {
    const std::vector<std::string> upgrade = {"upgrade", "--cask", "x"};
    const std::vector<std::string> info = {"info", "--cask", "x"};
    const struct {
        const char* label;
        std::vector<std::string> arguments;
        bool isPkgBased;
        FakeResponse brew;
        // The pair of counts tells the routes apart: 1 and 1 is a direct run followed by
        // escalation, 1 and 0 a direct run alone, 0 and 1 privileged from the start.
        std::size_t brewRuns;
        std::size_t privilegedRuns;
        const char* firstLine;
        // The expected final outcome. In the first row brew exits with 1, yet this is true,
        // because the privileged answer replaces the direct result.
        bool success;
    } rows[] = {
        {"permission denied escalates", upgrade, false, FakeResponse{"", "Error: Permission denied @ dir_s_mkdir\n", 1},
         1, 1, "Running Homebrew operation...", true},
        {"an interrupted move is left alone", upgrade, false,
         FakeResponse{"==> Moving App 'X.app' to '/Applications/X.app'\n", "Error: Permission denied\n", 1}, 1, 0,
         "Running Homebrew operation...", false},
        {"the pattern test is case-sensitive", upgrade, false, FakeResponse{"", "Error: permission denied\n", 1}, 1, 0,
         "Running Homebrew operation...", false},
        {"success keeps its result", upgrade, false, FakeResponse{"ok\n", "Operation not permitted (ignored)\n", 0}, 1, 0,
         "Running Homebrew operation...", true},
        {"package casks go privileged up front", upgrade, true, FakeResponse{}, 0, 1,
         "PKG-based cask \u2014 requesting administrator privileges up front...", true},
        {"package flag on a non-install runs directly", info, true, FakeResponse{"{}"}, 1, 0,
         "Running Homebrew operation...", true},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so the counts start at zero.
        ExecutorFixture fixture;
        FakeTool brew(fixture.armFolder, "brew");
        brew.otherwise(row.brew);
        BrewCommandExecutor executor(fixture.options(CPUArchitecture::arm64));
        std::vector<std::string> lines;
        // Allows the output handler to be called from another thread. The lines are read without
        // the lock once run has returned.
        std::mutex linesMutex;
        const auto result = executor.run(row.arguments, [&](const std::string& line) {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        }, row.isPkgBased);

        // A brew that exits with an error still yields a result with success false. The error side
        // is kept for commands that could not be carried out.
        ASSERT_TRUE(result) << row.label;
        EXPECT_EQ(result->success, row.success) << row.label;
        EXPECT_EQ(brew.invocations().size(), row.brewRuns) << row.label;
        ASSERT_EQ(fixture.privileged->calls.size(), row.privilegedRuns) << row.label;
        ASSERT_FALSE(lines.empty()) << row.label;
        EXPECT_EQ(lines.front(), row.firstLine) << row.label;
        if (row.privilegedRuns == 1) {
            const auto& call = fixture.privileged->calls.front();
            EXPECT_EQ(call.toolPath, brew.pathString());
            EXPECT_EQ(call.arguments, row.arguments);
            // In seconds, and the same for both routes to the privileged runner.
            EXPECT_EQ(call.timeout, 660);
            // The pattern of an upper-case version 4 UUID: the third group starts with 4 and the
            // fourth with 8, 9, A or B.
            EXPECT_TRUE(Regex::fromLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
                            .matchesWhole(call.commandID))
                << call.commandID;
            EXPECT_TRUE(result->requiresPrivileges);
            // The helper's text alone; the output of the failed direct run is not mixed in.
            EXPECT_EQ(result->standardOutput, "==> Upgraded x");
            EXPECT_EQ(lines.back(), "Privileged operation completed successfully.");
        }
        if (std::string(row.label) == "an interrupted move is left alone") {
            EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                                  "\u26a0\ufe0f Upgrade was interrupted mid-install; not re-running to avoid corrupting "
                                  "the app. Will attempt a clean reinstall.") != lines.end());
        }
    }
}

// Follows the three ways the privileged runner can fail. A command that ran and failed becomes an
// ordinary result, while a cancelled prompt or an unknown outcome stays an error, so callers
// cannot mistake it for a finished command.
TEST(BrewCommandExecutor, HelperOutcomesAndExecutableChoice) {
    ExecutorFixture fixture;
    FakeTool brew(fixture.armFolder, "brew");
    // Each direct run is denied, so every install below goes on to the privileged runner.
    brew.otherwise(FakeResponse{"", "Error: Permission denied\n", 1});
    BrewCommandExecutor executor(fixture.options(CPUArchitecture::arm64));

    fixture.privileged->answer = std::unexpected(PrivilegedCommandRunnerError::executionFailed(3, "Error: nope"));
    auto failed = executor.run({"install", "--cask", "x"}, {}, false);
    ASSERT_TRUE(failed);
    // The helper's exit code 3 and its text take the place of brew's own exit code 1 and message.
    EXPECT_EQ(*failed, (BrewOperationResult{false, 3, "", "Error: nope", true, false}));

    fixture.privileged->answer = std::unexpected(PrivilegedCommandRunnerError::userCancelled());
    auto refused = executor.run({"install", "--cask", "x"}, {}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "Failed to obtain administrator privileges: User cancelled authentication");

    fixture.privileged->answer = std::unexpected(PrivilegedCommandOutcomeUnknownError{});
    auto unknown = executor.run({"install", "--cask", "x"}, {}, false);
    ASSERT_FALSE(unknown);
    // An unknown outcome keeps its own error type, because the command may or may not have taken
    // effect.
    EXPECT_TRUE(std::holds_alternative<PrivilegedCommandError>(unknown.error()));

    // Where the locator finds no brew, nothing runs.
    BrewCommandExecutor intel(fixture.options(CPUArchitecture::x86_64));
    auto missing = intel.run({"info", "--cask", "x"}, {}, false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(std::get<BrewCaskInstallerError>(missing.error()), BrewCaskInstallerError::brewNotFound());

    // An empty PATH yields the brew folder alone, with no stray separator, which a shell would
    // read as the current directory.
    const auto environment = BrewCommandExecutor::homebrewEnvironment("/opt/homebrew/bin/brew", {{"PATH", ""}});
    EXPECT_EQ(environment.at("PATH"), "/opt/homebrew/bin");
    EXPECT_EQ(BrewCommandExecutor::homebrewEnvironment("/opt/homebrew/bin/brew", {{"PATH", "/x/opt/homebrew/bin/y"}})
                  .at("PATH"),
              "/x/opt/homebrew/bin/y");
    EXPECT_EQ(environment.at("HOMEBREW_NO_AUTO_UPDATE"), "1");
    EXPECT_TRUE(BrewCommandExecutor::isInUseFailure("Error: It seems the App is still running"));
}

// Headings that start with ==> are passed over even if they contain \"error:\". A line that names
// a failure beats a warning, and a plain last line serves when nothing better exists. In the last
// row both streams offer a candidate and the one from standard error wins.
TEST(BrewOperationResult, ErrorMessagePicksTheMostTellingLine) {
    const struct {
        const char* standardOutput;
        const char* standardError;
        std::string expected;
    } rows[] = {
        {"==> Upgrading x: error: in a heading\nError: boom\n", "", "Error: boom"},
        {"", "", "Unknown error"},
        {"\u2714 done\nplain last line\n", "", "plain last line"},
        {"", "warning: x\nsomething permission denied here\n", "something permission denied here"},
        {"Error: late\n", "write: broken pipe\n", "write: broken pipe"},
    };
    for (const auto& row : rows) {
        const BrewOperationResult result{false, 1, row.standardOutput, row.standardError, false, false};
        EXPECT_EQ(result.errorMessage(), row.expected) << row.expected;
    }
    // A successful result has no message, even with an error line in its output.
    EXPECT_EQ((BrewOperationResult{true, 0, "", "Error: x", false, false}.errorMessage()), std::nullopt);
}

// An executor that runs nothing: each call waits until the test releases it.
class GatedExecutor final : public BrewCommandExecuting {
public:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;  // the token of each run, in start order
    // A count and not a flag: run number n returns once this has reached n, so each release lets
    // one more run finish.
    std::size_t released = 0;

    std::expected<BrewOperationResult, BrewCommandError> run(const std::vector<std::string>& arguments,
                                                             BrewOutputHandler, bool, std::stop_token) override {
        std::unique_lock lock(mutex);
        // The installer puts the cask token last in its argument lists, so the last argument
        // identifies the operation.
        started.push_back(arguments.back());
        const std::size_t mine = started.size();
        changed.notify_all();
        // Waiting gives up the mutex, so release() and startedTokens() can be called while a run
        // is held here.
        changed.wait(lock, [&] { return released >= mine; });
        return BrewOperationResult{true, 0, {}, {}, false, false};
    }
    void cancelActiveOperation() override {}
    void release() {
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }
    std::vector<std::string> startedTokens() {
        std::lock_guard lock(mutex);
        return started;
    }
};

TEST(BrewCaskInstaller, RunsOneOperationAtATimeInArrivalOrderAndDropsCancelledWaiters) {
    auto executor = std::make_shared<GatedExecutor>();
    BrewCaskInstaller installer(executor);

    // Holds the installer's turn until the test releases it, so the calls below have to queue.
    auto a = std::async(std::launch::async, [&] { return installer.upgrade("a", true, true, false); });
    ASSERT_TRUE(eventually([&] { return executor->startedTokens().size() == 1; }));
    std::stop_source cancelB;
    auto b = std::async(std::launch::async, [&] { return installer.install("b", false, false, {}, cancelB.get_token()); });
    // The next operation starts only once this one is known to be queued; otherwise the arrival
    // order would be left to the thread scheduler.
    ASSERT_TRUE(eventually([&] { return installer.waiterCount() == 1; }));
    auto c = std::async(std::launch::async, [&] { return installer.reinstall("c", false); });
    ASSERT_TRUE(eventually([&] { return installer.waiterCount() == 2; }));

    cancelB.request_stop();
    // Returns while the first operation is still held, so a cancelled waiter does not have to wait
    // for its turn.
    const auto bResult = b.get();
    ASSERT_FALSE(bResult);
    EXPECT_TRUE(std::holds_alternative<BrewCancellationError>(bResult.error()));
    EXPECT_EQ(installer.waiterCount(), 1u);

    executor->release();
    ASSERT_TRUE(a.get());
    // The second run to start must be c. The token list below confirms that b left the queue
    // without reaching the executor.
    ASSERT_TRUE(eventually([&] { return executor->startedTokens().size() == 2; }));
    executor->release();
    ASSERT_TRUE(c.get());
    EXPECT_EQ(executor->startedTokens(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(installer.waiterCount(), 0u);

    // A caller already stopped takes the free lock, gives it back and runs nothing.
    std::stop_source stopped;
    stopped.request_stop();
    // If it did reach the executor it would be the third run and wait for a third release, which
    // nobody gives.
    EXPECT_FALSE(installer.install("d", false, false, {}, stopped.get_token()));
    EXPECT_EQ(executor->startedTokens().size(), 2u);
}

TEST(BrewCaskInstaller, ArgumentListsAndTheTokenCheck) {
    ExecutorFixture fixture;
    FakeTool brew(fixture.armFolder, "brew");
    brew.otherwise(FakeResponse{"ok\n"});
    // The real executor is used here, so the argument lists are checked as the brew process
    // receives them.
    BrewCaskInstaller installer(std::make_shared<BrewCommandExecutor>(fixture.options(CPUArchitecture::arm64)));
    LogRecorder log;

    // The token contains the accepted punctuation: dot, at sign, plus, underscore and hyphen. The
    // refused list below shows that these may not come first.
    ASSERT_TRUE(installer.upgrade("Foo.Bar@beta+1_x-y", true, true, false));
    ASSERT_TRUE(installer.install("foo", false, false));
    ASSERT_TRUE(installer.runCommand({"info", "--json=v2", "--cask", "foo"}, false));
    const auto runs = brew.invocations();
    // Guards the indexing below, which would otherwise read past the end.
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0].arguments,
              (std::vector<std::string>{"upgrade", "--cask", "--force", "--greedy", "Foo.Bar@beta+1_x-y"}));
    EXPECT_EQ(runs[1].arguments, (std::vector<std::string>{"install", "--cask", "foo"}));
    EXPECT_EQ(log.messages("BrewInstaller").front(),
              "Upgrading cask 'Foo.Bar@beta+1_x-y' (force=true, greedy=true, pkg=false)");

    // A tap-qualified name is a Homebrew name like any other.
    ASSERT_TRUE(installer.upgrade("someone/tools/widget", false, false, false));
    EXPECT_EQ(brew.invocations().back().arguments,
              (std::vector<std::string>{"upgrade", "--cask", "someone/tools/widget"}));
    // Covers a shell character, leading punctuation, a space, an empty or parent path segment, a
    // trailing slash and too many segments. Up to three segments are accepted, as in
    // someone/tools/widget, but a/b/c/d is not.
    for (const char* token : {"foo;rm", "-foo", ".foo", "_foo", "@foo", "+foo", "foo bar", "foo//bar", "a/b/c/d",
                              "foo/../bar", "foo/", ""}) {
        const auto refused = installer.install(token, false, false);
        ASSERT_FALSE(refused) << token;
        // The refused token is repeated unchanged at the end of the message.
        EXPECT_EQ(describe(refused.error()), std::string("Homebrew command failed: Unsafe Homebrew cask token: ") + token);
    }
    // Argument lists built elsewhere pass the same check before brew or the helper sees them.
    fixture.privileged->calls.clear();
    EXPECT_FALSE(installer.runCommand({"uninstall", "--cask", "foo;rm"}, true));
    // Four runs from the accepted calls: upgrade, install, info and the tap-qualified upgrade.
    // None of the refused ones added to it.
    EXPECT_EQ(brew.invocations().size(), 4u);
    EXPECT_TRUE(fixture.privileged->calls.empty());
}

}  // namespace
}  // namespace tandrel
