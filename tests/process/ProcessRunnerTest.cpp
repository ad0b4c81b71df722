/*
 * Runs real child processes through ProcessRunner and checks what comes back: output, exit codes,
 * signals, and the exact error for refused, oversized, late or cancelled runs. Requests start from
 * requestFor, which sets generous limits, and a test then changes the field it is about. FakeTool
 * stands in for a program with scripted output, sleeps and signal handling, and records its
 * invocations, so a test can show that nothing was started or find the process group to inspect
 * afterwards. Timing is measured on the steady clock, except that one test drives the time-out
 * through a ManualClock.
 */
#include "process/ProcessRunner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "support/FakeTool.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::FakeTool;
using test::TempDir;
using Kind = ProcessRunnerError::Kind;
using SteadyClock = std::chrono::steady_clock;

// 16 * 1024 * 1024. The tests use it as the output cap of a request and also as the largest input
// that validation accepts.
constexpr std::int64_t k16MiB = 16777216;

// Gives a request that passes validation when the executable exists, so a test that changes one
// field knows which field caused a refusal. The environment is fixed to a short PATH instead of
// being taken from the test process.
ProcessExecutionRequest requestFor(const std::filesystem::path& executable, std::vector<std::string> arguments = {}) {
    ProcessExecutionRequest request;
    request.executableURL = executable;
    request.arguments = std::move(arguments);
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    request.timeout = 60;  // a guard only: no test here should get near it
    request.terminationGracePeriod = 1;
    request.maximumOutputByteCountPerStream = k16MiB;
    return request;
}

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// kill(-pgid, 0) answers ESRCH once every member of the group is gone. Killed members are
// reaped by init, which can take a moment on a loaded machine.
bool groupGoneWithin(pid_t pgid, std::chrono::seconds limit) {
    // Polls every 20 ms until the deadline. Signal 0 delivers nothing and merely asks whether the
    // group can be signalled. Any other outcome, such as EPERM, means that a member still exists,
    // so the loop goes on; running out of time returns false.
    const auto deadline = SteadyClock::now() + limit;
    while (SteadyClock::now() < deadline) {
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Compares whole sentences, because they are shown to users and other tests rely on them. The
// limits and error numbers are passed in, so these cases also show that the values reach the text:
// 1024 gives "1024-byte" and 24 gives "(error 24)".
TEST(ProcessRunner, ErrorDescriptionsAreTheExactSentences) {
    const std::vector<std::pair<ProcessRunnerError, std::string>> cases = {
        {ProcessRunnerError::inputTooLarge(k16MiB), "The subprocess input exceeded Tandrel's 16777216-byte safety limit."},
        {ProcessRunnerError::withErrorNumber(Kind::pipeCreationFailed, 24),
         "Tandrel could not create a private subprocess pipe (error 24)."},
        {ProcessRunnerError::withErrorNumber(Kind::spawnFailed, 12),
         "Tandrel could not start the required subprocess (error 12)."},
        {ProcessRunnerError::withErrorNumber(Kind::waitFailed, 10), "Tandrel lost the subprocess exit result (error 10)."},
        {ProcessRunnerError::outputLimitExceeded(ProcessOutputStream::standardOutput, k16MiB),
         "The subprocess standardOutput exceeded Tandrel's 16777216-byte safety limit and was stopped."},
        {ProcessRunnerError::outputLimitExceeded(ProcessOutputStream::standardError, 1024),
         "The subprocess standardError exceeded Tandrel's 1024-byte safety limit and was stopped."},
        {ProcessRunnerError::of(Kind::executableMustBeAbsolute),
         "The subprocess executable path was not absolute, so Tandrel did not run it."},
        {ProcessRunnerError::of(Kind::executableUnavailable),
         "The required subprocess executable is unavailable or not executable."},
        {ProcessRunnerError::of(Kind::invalidArgument),
         "A subprocess argument contained invalid data, so Tandrel did not run it."},
        {ProcessRunnerError::of(Kind::invalidEnvironment),
         "The subprocess environment contained invalid data, so Tandrel did not run it."},
        {ProcessRunnerError::of(Kind::invalidWorkingDirectory), "The subprocess working directory is unavailable."},
        {ProcessRunnerError::of(Kind::invalidLimit), "The subprocess timeout or output limit is invalid."},
        {ProcessRunnerError::of(Kind::timedOut), "The subprocess exceeded its time limit and was stopped."},
    };
    for (const auto& [error, sentence] : cases) EXPECT_EQ(error.description(), sentence);
}

TEST(ProcessRunner, ValidationRefusesBadRequestsInOrderBeforeAnythingRuns) {
    TempDir dir;
    FakeTool tool(dir.path(), "tool");
    tool.otherwise(FakeResponse{});
    // Does double duty: it is a file without execute permission for the executable check, and
    // something that exists but is not a folder for the working-directory check.
    const auto notExecutable = dir.write("plain.txt", "not a program");
    // The length is given because the constructor that takes a plain C string would stop at the
    // NUL and yield just "a", which is a valid argument.
    const std::string nul("a\0b", 3);

    struct Case {
        const char* name;
        std::function<void(ProcessExecutionRequest&)> change;
        std::optional<ProcessRunnerError> expected;  // nullopt: valid
    };
    const auto error = [](Kind kind) { return std::optional<ProcessRunnerError>(ProcessRunnerError::of(kind)); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Most cases break one rule. The two named "wins over" break two, and fix the order of the
    // checks: the path comes before the limits, and the limits before the input size. Seven days
    // are 7 * 86,400 = 604,800 seconds, accepted exactly and refused a thousandth above. NaN needs
    // its own cases because every ordered comparison with it is false, so a plain range test could
    // let it through. Negative zero compares equal to zero and is therefore a valid grace period.
    const std::vector<Case> cases = {
        {"relative path", [](auto& r) { r.executableURL = "bin/tool"; }, error(Kind::executableMustBeAbsolute)},
        {"URL text", [](auto& r) { r.executableURL = "file:///bin/sh"; }, error(Kind::executableMustBeAbsolute)},
        {"relative path wins over a bad limit",
         [](auto& r) {
             r.executableURL = "tool";
             r.timeout = 0;
         },
         error(Kind::executableMustBeAbsolute)},
        {"missing file", [&](auto& r) { r.executableURL = dir.path() / "missing"; }, error(Kind::executableUnavailable)},
        {"not executable", [&](auto& r) { r.executableURL = notExecutable; }, error(Kind::executableUnavailable)},
        {"NUL in argument", [&](auto& r) { r.arguments = {"ok", nul}; }, error(Kind::invalidArgument)},
        {"empty key", [](auto& r) { r.environment[""] = "x"; }, error(Kind::invalidEnvironment)},
        {"key with =", [](auto& r) { r.environment["A=B"] = "x"; }, error(Kind::invalidEnvironment)},
        {"NUL in key", [&](auto& r) { r.environment[nul] = "x"; }, error(Kind::invalidEnvironment)},
        {"NUL in value", [&](auto& r) { r.environment["A"] = nul; }, error(Kind::invalidEnvironment)},
        {"missing working folder", [&](auto& r) { r.workingDirectoryURL = dir.path() / "nowhere"; },
         error(Kind::invalidWorkingDirectory)},
        {"working folder is a file", [&](auto& r) { r.workingDirectoryURL = notExecutable; },
         error(Kind::invalidWorkingDirectory)},
        {"timeout 0", [](auto& r) { r.timeout = 0; }, error(Kind::invalidLimit)},
        {"timeout negative", [](auto& r) { r.timeout = -1; }, error(Kind::invalidLimit)},
        {"timeout NaN", [&](auto& r) { r.timeout = nan; }, error(Kind::invalidLimit)},
        {"timeout infinite", [&](auto& r) { r.timeout = infinity; }, error(Kind::invalidLimit)},
        {"timeout over seven days", [](auto& r) { r.timeout = 604800.001; }, error(Kind::invalidLimit)},
        {"timeout exactly seven days", [](auto& r) { r.timeout = 604800; }, std::nullopt},
        {"grace 0", [](auto& r) { r.terminationGracePeriod = 0; }, std::nullopt},
        {"grace -0", [](auto& r) { r.terminationGracePeriod = -0.0; }, std::nullopt},
        {"grace 60", [](auto& r) { r.terminationGracePeriod = 60; }, std::nullopt},
        {"grace 60.5", [](auto& r) { r.terminationGracePeriod = 60.5; }, error(Kind::invalidLimit)},
        {"grace negative", [](auto& r) { r.terminationGracePeriod = -0.5; }, error(Kind::invalidLimit)},
        {"grace NaN", [&](auto& r) { r.terminationGracePeriod = nan; }, error(Kind::invalidLimit)},
        {"cap 0", [](auto& r) { r.maximumOutputByteCountPerStream = 0; }, error(Kind::invalidLimit)},
        {"cap 1", [](auto& r) { r.maximumOutputByteCountPerStream = 1; }, std::nullopt},
        {"input exactly 16 MiB", [](auto& r) { r.standardInput = std::string(k16MiB, 'i'); }, std::nullopt},
        {"input one byte over",
         [](auto& r) { r.standardInput = std::string(k16MiB + 1, 'i'); },
         std::optional<ProcessRunnerError>(ProcessRunnerError::inputTooLarge(k16MiB))},
        {"bad limit wins over large input",
         [](auto& r) {
             r.maximumOutputByteCountPerStream = 0;
             r.standardInput = std::string(k16MiB + 1, 'i');
         },
         error(Kind::invalidLimit)},
    };

    ProcessRunner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each case, so that one case's change cannot leak into the next.
        auto request = requestFor(tool.path());
        c.change(request);
        auto valid = validateProcessExecutionRequest(request);
        // Accepted requests are only validated, not run: the loop moves on before it reaches the
        // runner. This keeps the invocation list empty for the check at the end.
        if (!c.expected) {
            EXPECT_TRUE(valid.has_value()) << valid.error().description();
            continue;
        }
        ASSERT_FALSE(valid.has_value());
        EXPECT_EQ(valid.error(), *c.expected);
        // The same request goes through the runner as well, which must give the identical error.
        // This shows that run applies the validation itself and does not count on the caller
        // having done so.
        auto ran = runner.run(request);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error(), *c.expected);
    }
    // The tool records its runs, so an empty list shows that no refusal came after a start. It is
    // read after the loop and covers the cases that kept the tool as executable.
    EXPECT_TRUE(tool.invocations().empty()) << "a refused request must not start a process";
}

TEST(ProcessRunner, ChildGetsExactlyTheRequestedEnvironmentSorted) {
    ProcessRunner runner;
    auto request = requestFor("/usr/bin/env");
    request.environment = {{"B", "2"}, {"A", "1"}};
    auto result = runner.run(request);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    // The variables are given as B, then A, and come out sorted. Comparing the whole output also
    // shows that nothing from the test process's own environment was passed on, not even PATH.
    EXPECT_EQ(result->standardOutput, "A=1\nB=2\n");
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(result->terminationReason, ProcessTerminationReason::exited);
    EXPECT_FALSE(result->terminationSignal.has_value());

    // An environment entry is stored as one string, key=value. This pair would become A=B=3, which
    // a child reads as variable A with the value B=3, so such a key cannot be passed on
    // faithfully.
    request.environment["A=B"] = "3";
    auto refused = runner.run(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().description(),
              "The subprocess environment contained invalid data, so Tandrel did not run it.");
}

TEST(ProcessRunner, ExactCapIsReturnedWholeAndOneByteMoreFailsWithoutHandingOutTheCrossingChunk) {
    TempDir dir;
    FakeTool flood(dir.path(), "flood");
    // The tool writes exactly the cap in one case and a single byte more in the other, so the two
    // runs lie on either side of the limit.
    flood.on({"exact"}, FakeResponse{.floodStandardOutput = static_cast<std::size_t>(k16MiB)})
        .on({"over"}, FakeResponse{.floodStandardOutput = static_cast<std::size_t>(k16MiB) + 1})
        .on({"small-out"}, FakeResponse{.standardOutput = "0123456789A"})
        .on({"small-err"}, FakeResponse{.standardOutput = "ok", .standardError = "0123456789A"});
    ProcessRunner runner;

    std::size_t handed = 0;
    bool onlyOs = true;
    // Adds up what the handler is given and checks that it consists of the letter o, which is what
    // the flood is made of. A chunk that was damaged or mixed with something else would clear the
    // flag.
    auto count = [&](const ProcessOutputEvent& event) {
        handed += event.data.size();
        onlyOs = onlyOs && event.data.find_first_not_of('o') == std::string::npos;
    };

    auto exact = runner.run(requestFor(flood.path(), {"exact"}), count);
    ASSERT_TRUE(exact.has_value()) << exact.error().description();
    EXPECT_EQ(exact->standardOutput.size(), static_cast<std::size_t>(k16MiB));
    // The handler and the result must agree: on a successful run the chunks handed out add up to
    // the returned output.
    EXPECT_EQ(handed, static_cast<std::size_t>(k16MiB));

    // The handler holds this counter by reference, so it has to start from zero again before the
    // second run. The onlyOs flag is left alone on purpose of the check below, which covers both
    // floods.
    handed = 0;
    auto over = runner.run(requestFor(flood.path(), {"over"}), count);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), ProcessRunnerError::outputLimitExceeded(ProcessOutputStream::standardOutput, k16MiB));
    EXPECT_EQ(over.error().description(),
              "The subprocess standardOutput exceeded Tandrel's 16777216-byte safety limit and was stopped.");
    // Had the crossing chunk been handed out, the handler would have seen more than the cap.
    EXPECT_LE(handed, static_cast<std::size_t>(k16MiB));
    EXPECT_TRUE(onlyOs);

    // One short write that crosses a 10-byte cap: the handler sees nothing of it.
    std::vector<ProcessOutputEvent> events;
    auto record = [&](const ProcessOutputEvent& event) { events.push_back(event); };
    auto request = requestFor(flood.path(), {"small-out"});
    // The scripted text 0123456789A has 11 bytes, one above this cap.
    request.maximumOutputByteCountPerStream = 10;
    auto smallOut = runner.run(request, record);
    ASSERT_FALSE(smallOut.has_value());
    EXPECT_EQ(smallOut.error(), ProcessRunnerError::outputLimitExceeded(ProcessOutputStream::standardOutput, 10));
    EXPECT_TRUE(events.empty());

    events.clear();
    // The request keeps its cap of 10 bytes. The cap applies to each stream separately: the 2
    // bytes on standard output stay below it and are handed out, while the 11 bytes on standard
    // error cross it, are held back and name that stream in the error.
    request.arguments = {"small-err"};
    auto smallErr = runner.run(request, record);
    ASSERT_FALSE(smallErr.has_value());
    EXPECT_EQ(smallErr.error(), ProcessRunnerError::outputLimitExceeded(ProcessOutputStream::standardError, 10));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (ProcessOutputEvent{ProcessOutputStream::standardOutput, "ok"}));
}

TEST(ProcessRunner, TimeoutEndsAGroupThatIgnoresSigtermAndItsBackgroundSleeper) {
    TempDir dir;
    FakeTool stubborn(dir.path(), "stubborn");
    // The tool ignores SIGTERM, so only SIGKILL can end it, and the grandchild would outlive a
    // kill aimed at the tool alone. Both sleep for 300 seconds, far beyond the limits checked
    // below.
    stubborn.otherwise(FakeResponse{.sleepSeconds = 300, .ignoreSigterm = true, .grandchildSleepSeconds = 300});
    ManualClock clock;
    ProcessRunner runner(clock);
    auto request = requestFor(stubborn.path());
    request.timeout = 1;
    request.terminationGracePeriod = 1;

    // run blocks until the child is finished, so it goes to another thread while this one moves
    // the clock.
    auto pending = std::async(std::launch::async, [&] { return runner.run(request); });
    // The time-out counts once the tool ignores SIGTERM, has left its sleeper and hangs.
    const bool hanging = stubborn.waitUntilSleeping();
    // Waits until the runner is asleep on the manual clock. Moving the clock before that could let
    // the runner count its time-out from the later time, and nothing would then wake it.
    EXPECT_TRUE(clock.waitForSleepers(1));
    const auto timedOutAt = SteadyClock::now();
    // Moves the manual clock by exactly the request's time-out of 1 second. The clock is not moved
    // again, yet the run ends, so the grace period after SIGTERM passes in real time; that is why
    // it is measured with the steady clock.
    clock.advance(1);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    const double elapsed = secondsSince(timedOutAt);
    // Checked after the run has been collected, so that a tool that failed to get going does not
    // end the test while the other thread is still inside the runner.
    ASSERT_TRUE(hanging);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProcessRunnerError::of(Kind::timedOut));
    // Slightly less than the grace period of 1 second, to allow for rounding between the time
    // points.
    EXPECT_GE(elapsed, 0.99);  // the whole grace period after the time-out: SIGTERM was ignored
    EXPECT_LT(elapsed, 60.0);  // then SIGKILL, not the sleeper's 300 s
    const auto calls = stubborn.invocations();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].grandchildPid.has_value());
    // The tool's pid is used as the group id, which is right because the runner makes the child
    // the leader of a group of its own. The grandchild stays in that group, so an empty group
    // means that it is gone too.
    EXPECT_TRUE(groupGoneWithin(calls[0].pid, 5s)) << "a member of the process group survived";
}

TEST(ProcessRunner, CancelStopsEveryCommandOfTheOperationAndNothingLater) {
    TempDir dir;
    FakeTool sleeper(dir.path(), "sleeper");
    sleeper.on({"long"}, FakeResponse{.standardOutput = "ready\n", .sleepSeconds = 60})
        .on({"short"}, FakeResponse{.standardOutput = "done\n"});
    ProcessRunner runner;
    const Uuid operation = Uuid::random();
    const Uuid otherOperation = Uuid::random();

    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;
    // Called on the threads of the different runs, hence the lock. Each tool prints one short line
    // before it sleeps, so the count stands for the number of tools that are up.
    auto markReady = [&](const ProcessOutputEvent&) {
        std::lock_guard lock(mutex);
        ++ready;
        changed.notify_all();
    };

    constexpr int kCommands = 3;
    // The slots are filled with waitFailed beforehand, so a thread that stored nothing could not
    // be mistaken for a cancelled run. The vectors have their full size before the threads start
    // and each thread writes to its own index, so no lock is needed for them.
    std::vector<std::expected<ProcessExecutionResult, ProcessRunnerError>> results(
        kCommands + 1, std::unexpected(ProcessRunnerError::of(Kind::waitFailed)));
    std::vector<double> endedAt(kCommands + 1, 0);
    const auto start = SteadyClock::now();
    std::vector<std::jthread> threads;
    for (int i = 0; i <= kCommands; ++i) {
        // The index is captured by value because the loop changes it while the threads are
        // starting; the rest is shared by reference.
        threads.emplace_back([&, i] {
            auto request = requestFor(sleeper.path(), {"long"});
            request.terminationGracePeriod = 1;
            // The last one belongs to another operation and must keep running.
            request.operationID = i < kCommands ? operation : otherOperation;
            results[i] = runner.run(request, markReady);
            endedAt[i] = secondsSince(start);
        });
    }
    {
        std::unique_lock lock(mutex);
        // Waits for all four tools, three of the operation and one of the other, so that the
        // cancel hits commands that are really running. The predicate is checked under the lock
        // before waiting, so a notification that came early is not lost.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return ready == kCommands + 1; }));
    }
    EXPECT_EQ(runner.activeCommandCount(operation), static_cast<std::size_t>(kCommands));

    const double cancelledAt = secondsSince(start);
    runner.cancel(operation);
    // Joining comes first: it guarantees that the results and end times written by these threads
    // are visible here. The fourth thread is left out because its command must still be running.
    for (int i = 0; i < kCommands; ++i) threads[i].join();
    for (int i = 0; i < kCommands; ++i) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_TRUE(results[i].error().isCancellation());
        EXPECT_LE(endedAt[i] - cancelledAt, 1.5) << "grace period plus half a second";
    }
    EXPECT_EQ(runner.activeCommandCount(operation), 0u);
    // The count shows that the command of the other operation is still registered, so the cancel
    // was limited to its own id.
    EXPECT_EQ(runner.activeCommandCount(otherOperation), 1u) << "another operation was touched";

    // Nothing about the cancel is remembered.
    auto request = requestFor(sleeper.path(), {"short"});
    // Uses the cancelled operation's id again. If the runner kept a list of cancelled ids, this
    // command would be refused or stopped.
    request.operationID = operation;
    auto later = runner.run(request);
    ASSERT_TRUE(later.has_value()) << later.error().description();
    EXPECT_EQ(later->exitCode, 0);
    EXPECT_EQ(later->standardOutput, "done\n");

    runner.cancel(Uuid::random());  // no commands: nothing happens
    // Ends the remaining command, which would otherwise hold the join below until its 60 seconds
    // of sleep are over.
    runner.cancel(otherOperation);
    threads[kCommands].join();
    EXPECT_TRUE(!results[kCommands] && results[kCommands].error().isCancellation());
}

TEST(ProcessRunner, CallerCancellationCountsOnlyWhenHonoured) {
    TempDir dir;
    FakeTool tool(dir.path(), "tool");
    tool.on({"long"}, FakeResponse{.standardOutput = "ready\n", .sleepSeconds = 60})
        .on({"short"}, FakeResponse{.standardOutput = "done\n"});
    ProcessRunner runner;

    // Already cancelled on entry: nothing is started when honoured, the result comes back when not.
    std::stop_source cancelled;
    cancelled.request_stop();
    auto honoured = runner.run(requestFor(tool.path(), {"short"}), {}, cancelled.get_token());
    ASSERT_FALSE(honoured.has_value());
    EXPECT_TRUE(honoured.error().isCancellation());
    // Has to be checked before the next run, which does start the tool and adds an invocation.
    EXPECT_TRUE(tool.invocations().empty());

    auto request = requestFor(tool.path(), {"short"});
    // With this off the stop token is disregarded, even though it is already set when run is
    // called.
    request.honorsTaskCancellation = false;
    auto ignored = runner.run(request, {}, cancelled.get_token());
    ASSERT_TRUE(ignored.has_value());
    EXPECT_EQ(ignored->standardOutput, "done\n");

    // Cancelled while running: the group is stopped.
    std::stop_source stop;
    const auto start = SteadyClock::now();
    // The stop is requested from the output handler, so the tool has certainly started and printed
    // by then. The request also comes from inside the runner's own callback, which must not block
    // it.
    auto stopped = runner.run(
        requestFor(tool.path(), {"long"}), [&](const ProcessOutputEvent&) { stop.request_stop(); }, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().isCancellation());
    // Half of the tool's 60-second sleep, so a run that waited for the tool to finish by itself
    // would fail here.
    EXPECT_LT(secondsSince(start), 30.0);
}

TEST(ProcessRunner, ReportsSignalsExitCodesInputAndText) {
    TempDir dir;
    ProcessRunner runner;

    auto killed = runner.run(requestFor("/bin/sh", {"-c", "kill -KILL $$"}));
    ASSERT_TRUE(killed.has_value()) << killed.error().description();
    // Follows the shell's convention for a process ended by a signal: 128 + 9 for SIGKILL. The
    // reason and the signal number are reported separately, so this can be told apart from a
    // program that exits with 137 itself.
    EXPECT_EQ(killed->exitCode, 137);
    EXPECT_EQ(killed->terminationReason, ProcessTerminationReason::signalled);
    EXPECT_EQ(killed->terminationSignal, 9);

    auto failed = runner.run(requestFor("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->exitCode, 3);
    EXPECT_EQ(failed->standardOutput, "out");
    EXPECT_EQ(failed->standardError, "err");

    auto echo = requestFor("/bin/cat");
    // cat copies until it reaches end of file, so the run can finish only if the runner closes its
    // end of the pipe after writing the input.
    echo.standardInput = "fed to the child";
    auto echoed = runner.run(echo);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->standardOutput, "fed to the child");

    // Present but empty: a pipe at end of file; absent: the null device.
    auto whatIsInput = requestFor("/bin/sh", {"-c", "readlink /proc/self/fd/0; cat"});
    // An empty string still counts as input, and resetting the optional below means there is none.
    // The cat in the script returns at once in both cases, which shows that neither leaves the
    // child waiting for data.
    whatIsInput.standardInput = "";
    auto emptyInput = runner.run(whatIsInput);
    ASSERT_TRUE(emptyInput.has_value());
    EXPECT_TRUE(emptyInput->standardOutput.starts_with("pipe:")) << emptyInput->standardOutput;
    whatIsInput.standardInput.reset();
    auto noInput = runner.run(whatIsInput);
    ASSERT_TRUE(noInput.has_value());
    EXPECT_EQ(noInput->standardOutput, "/dev/null\n");

    auto inFolder = requestFor("/bin/sh", {"-c", "pwd -P"});
    inFolder.workingDirectoryURL = dir.path();
    auto folder = runner.run(inFolder);
    ASSERT_TRUE(folder.has_value());
    // pwd -P prints the path with symbolic links resolved, so the expected path is resolved too;
    // otherwise the test would fail wherever the temporary folder is reached through a link.
    EXPECT_EQ(folder->standardOutput, std::filesystem::canonical(dir.path()).string() + "\n");

    // The octal escapes are meant for the shell's printf: \377 is the byte 0xFF, which cannot
    // occur in UTF-8, and \303 is 0xC3, which opens a two-byte sequence that has no second byte
    // here.
    auto invalid = runner.run(requestFor("/bin/sh", {"-c", "printf 'a\\377b'; printf '\\303' >&2"}));
    ASSERT_TRUE(invalid.has_value());
    // The raw output keeps the bytes as they were written, and only the text form replaces the bad
    // ones. The literal is split because b is a hex digit and would otherwise be read as part of
    // the escape.
    EXPECT_EQ(invalid->standardOutput, "a\xFF" "b");
    EXPECT_EQ(invalid->standardOutputText(), "a\uFFFD" "b");
    EXPECT_EQ(invalid->standardErrorText(), "\uFFFD");
}

TEST(ProcessRunner, ADescendantHoldingThePipesDoesNotHoldTheRunPastTheDrainLimit) {
    TempDir dir;
    FakeTool tool(dir.path(), "leaver");
    // The tool itself exits at once with code 4, but its grandchild inherits the pipes and keeps
    // them open for 300 seconds. A reader that waited for end of file would be held up for that
    // long.
    tool.otherwise(FakeResponse{.standardOutput = "bye\n", .exitCode = 4, .grandchildSleepSeconds = 300});
    ProcessRunner runner;
    auto request = requestFor(tool.path());
    request.terminationGracePeriod = 0.5;

    const auto start = SteadyClock::now();
    auto result = runner.run(request);
    const double elapsed = secondsSince(start);

    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(result->exitCode, 4);
    EXPECT_EQ(result->standardOutput, "bye\n");
    // The expected bound is 0.5 + 0.5 = 1 second; ten leaves room for a loaded machine.
    EXPECT_LT(elapsed, 10.0);  // bounded by grace + 0.5 s, not by the sleeper's 300 s
    const auto calls = tool.invocations();
    ASSERT_EQ(calls.size(), 1u);
    // Returning early is not enough: the runner also has to clear the group after the tool's
    // normal exit, although nothing timed out and nobody cancelled.
    EXPECT_TRUE(groupGoneWithin(calls[0].pid, 5s)) << "the sleeper holding the pipes was left running";
}

}  // namespace
}  // namespace tandrel
