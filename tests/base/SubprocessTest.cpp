/*
 * Runs real child processes, both system programs and a scriptable fake tool, and checks what is
 * reported about output, exit, limits, time-outs, cancellation and failed starts. The usual path
 * is that requestFor builds a valid request, the test changes a few fields, runSubprocess blocks
 * until the end, and the result is compared with what the child printed or the fake tool recorded.
 * Several tests that end a child then poll until its process group has gone. The elapsed-time
 * bounds are wide: they tell a child that was cut short from one that slept its full time.
 */
#include "base/Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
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

// Kill(-pgid, 0) answers ESRCH once every member of the group has been reaped. Members we
// killed are reaped by init, which on some machines takes a moment, hence the generous wait.
bool groupGoneWithin(pid_t pgid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and just asks whether the group exists. A zombie still counts
        // as a member, so this needs the reaping and not merely the death; any other answer means
        // polling again until the limit.
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Whether `pid` is gone or a zombie (dead, waiting for its parent to reap it).
bool isDead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No file or no line means that the process has already been reaped.
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses,
    // so the last ')' is the one to find. In "12 (a) b) Z 1" the state letter stands two places
    // after it.
    const auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

SubprocessRequest requestFor(const std::string& executable, std::vector<std::string> arguments = {}) {
    SubprocessRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    // The environment is optional in a request but always set here, so tests may add to it through
    // the arrow without checking. Assigning a new map, as the next test does, drops PATH as well.
    request.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    request.timeout = 60s;  // a guard only: no test here should get near it
    return request;
}

TEST(Subprocess, ChildGetsExactlyTheRequestedEnvironmentSorted) {
    auto request = requestFor("/usr/bin/env");
    // "A-" sorts before "A=" by bytes although the key "A" sorts before the key "A-".
    request.environment = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}, {"A-", "x y"}};
    auto result = runSubprocess(request);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    // env prints its variables in the order it received them, so this one string checks the order
    // as well as the content. It also shows that nothing of our own environment leaked in.
    EXPECT_EQ(result->standardOutput, "A-=x y\nA=1\nB=2\n");
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_FALSE(result->stopReason().has_value());
}

TEST(Subprocess, FakeToolRecordsTheCallAndAnswersByArguments) {
    TempDir dir;
    FakeTool brew(dir.path(), "brew");
    // The awkward argument holds quotes and a line break, so it comes back whole from the recorded
    // call only if neither the start nor the recording splits or re-quotes it.
    brew.on({"info", "--json=v2", "it's \"quoted\"\nand split"}, FakeResponse{.standardOutput = "exact\n"})
        .onPrefix({"install"}, FakeResponse{.standardOutput = "prefix\n", .standardError = "warn\n", .exitCode = 3});
    auto workFolder = dir.path() / "work";
    std::filesystem::create_directories(workFolder);

    auto request = requestFor(brew.pathString(), {"info", "--json=v2", "it's \"quoted\"\nand split"});
    request.environment->emplace("HOMEBREW_NO_AUTO_UPDATE", "1");
    request.workingDirectory = workFolder;
    auto exact = runSubprocess(request);
    auto prefix = runSubprocess(requestFor(brew.pathString(), {"install", "--cask", "firefox"}));
    // "info" alone is shorter than the exact rule and does not begin with "install", so no rule
    // matches and the fake tool answers with 64.
    auto unmatched = runSubprocess(requestFor(brew.pathString(), {"info"}));
    ASSERT_TRUE(exact && prefix && unmatched);

    EXPECT_EQ(exact->standardOutput, "exact\n");
    EXPECT_EQ(exact->exitCode, 0);
    EXPECT_EQ(prefix->standardOutput, "prefix\n");
    EXPECT_EQ(prefix->standardError, "warn\n");
    EXPECT_EQ(prefix->exitCode, 3);
    EXPECT_EQ(unmatched->exitCode, 64);

    auto calls = brew.invocations();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"info", "--json=v2", "it's \"quoted\"\nand split"}));
    EXPECT_EQ(calls[0].environment,
              (std::map<std::string, std::string>{{"HOMEBREW_NO_AUTO_UPDATE", "1"}, {"PATH", "/usr/bin:/bin"}}));
    // The child sees its folder with symbolic links resolved, so the expected path has to be
    // resolved too in case the temporary folder is reached through a link.
    EXPECT_EQ(calls[0].workingDirectory, std::filesystem::canonical(workFolder).string());
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"install", "--cask", "firefox"}));
}

TEST(Subprocess, StandardInputIsFedWhileOutputIsDrained) {
    // 1 MiB through cat: the input pipe and the output pipe both fill up unless written and
    // read at the same time.
    std::string input(1 << 20, '\0');
    // The 26-letter cycle makes a lost or swapped block visible. Pipe-sized blocks are powers of
    // two, which 26 does not divide: dropping 65536 bytes shifts the following letters by 16.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    auto request = requestFor("/usr/bin/cat");
    request.standardInput = input;
    auto echoed = runSubprocess(request);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->standardOutput.size(), input.size());
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 1 MiB.
    EXPECT_TRUE(echoed->standardOutput == input);

    // Present but empty: end of file at once. Absent: /dev/null. Either way cat ends at once.
    request.standardInput = std::string();
    auto empty = runSubprocess(request);
    request.standardInput.reset();
    auto absent = runSubprocess(request);
    ASSERT_TRUE(empty && absent);
    EXPECT_EQ(empty->exitCode, 0);
    EXPECT_EQ(empty->standardOutput, "");
    EXPECT_EQ(absent->exitCode, 0);
    EXPECT_EQ(absent->standardOutput, "");
}

TEST(Subprocess, ChildThatNeverReadsItsInputDoesNotBlockUs) {
    TempDir dir;
    FakeTool tool(dir.path(), "tool");
    tool.otherwise(FakeResponse{.standardOutput = "done\n", .exitCode = 5});
    auto request = requestFor(tool.pathString());
    // When the tool exits with its input unread, the read end of the pipe closes and further
    // writing fails with EPIPE. That must merely end the feeding: the exit code and output below
    // are still reported as a normal result.
    request.standardInput = std::string(4 << 20, 'x');  // far more than a pipe holds
    auto result = runSubprocess(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 5);
    EXPECT_EQ(result->standardOutput, "done\n");
    EXPECT_FALSE(result->timedOut);
}

TEST(Subprocess, ReportsExitCodeOrSignal) {
    auto exited = runSubprocess(requestFor("/bin/sh", {"-c", "exit 42"}));
    // $$ is the shell's own process id, so the shell itself dies by the signal. The result then
    // holds a signal and no exit code, the reverse of the case above.
    auto killed = runSubprocess(requestFor("/bin/sh", {"-c", "kill -KILL $$"}));
    ASSERT_TRUE(exited && killed);
    EXPECT_EQ(exited->exitCode, 42);
    EXPECT_FALSE(exited->terminationSignal.has_value());
    EXPECT_EQ(killed->terminationSignal, SIGKILL);
    EXPECT_FALSE(killed->exitCode.has_value());
    EXPECT_FALSE(killed->stopReason().has_value());  // we did not end it
}

TEST(Subprocess, LargeStandardErrorWhileStandardOutputIsReadDoesNotHang) {
    TempDir dir;
    FakeTool tool(dir.path(), "noisy");
    // Reading standard output to its end before touching standard error would deadlock: the tool
    // would block on a full error pipe while we waited for output that cannot end. Both streams
    // must be drained together.
    tool.otherwise(FakeResponse{.standardOutput = "begin\n", .floodStandardError = 1 << 20, .floodStandardOutput = 10});
    auto result = runSubprocess(requestFor(tool.pathString()));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(result->standardError, std::string(1 << 20, 'e'));
    EXPECT_EQ(result->standardOutput, "begin\n" + std::string(10, 'o'));
}

TEST(Subprocess, OutputCapIsExactAndTheCrossingChunkIsNeverHandedOut) {
    constexpr std::size_t cap = 100000;  // several 32 KiB reads
    TempDir dir;
    FakeTool tool(dir.path(), "flood");
    // The two sides of the limit: exactly 100000 bytes must pass untouched, and 100001 must trip
    // the cap. The sleep in the "over" rules keeps the tool alive, so that its end has to come
    // from the runner.
    tool.on({"out", "exact"}, FakeResponse{.floodStandardOutput = cap})
        .on({"out", "over"}, FakeResponse{.floodStandardOutput = cap + 1, .sleepSeconds = 30})
        .on({"err", "over"}, FakeResponse{.floodStandardError = cap + 1, .sleepSeconds = 30});

    struct Case {
        std::vector<std::string> arguments;
        std::optional<OutputStream> expectedCapExceeded;
    };
    for (const Case& c : {Case{{"out", "exact"}, std::nullopt}, Case{{"out", "over"}, OutputStream::standardOutput},
                          Case{{"err", "over"}, OutputStream::standardError}}) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        std::string handed[2];
        auto request = requestFor(tool.pathString(), c.arguments);
        request.standardOutputCap = cap;
        request.standardErrorCap = cap;
        request.gracePeriod = 200ms;
        // Collects what the callback was given, slot 0 for standard output and 1 for standard
        // error, to compare it with the result. Both must agree even when the cap ends the run.
        request.onOutput = [&](OutputStream stream, std::string_view chunk) {
            handed[stream == OutputStream::standardOutput ? 0 : 1].append(chunk);
        };
        const auto started = std::chrono::steady_clock::now();
        auto result = runSubprocess(request);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->capExceeded, c.expectedCapExceeded);
        EXPECT_EQ(handed[0], result->standardOutput);
        EXPECT_EQ(handed[1], result->standardError);
        if (!c.expectedCapExceeded) {
            EXPECT_EQ(result->standardOutput, std::string(cap, 'o'));
            EXPECT_EQ(result->exitCode, 0);
        } else {
            // The chunk that crossed the cap is neither kept nor handed out, so less than the
            // cap arrived; the tool's 30 s sleep was cut short by ending its group.
            const std::string& collected =
                *c.expectedCapExceeded == OutputStream::standardOutput ? result->standardOutput : result->standardError;
            EXPECT_LE(collected.size(), cap);
            // The fake tool does not ignore SIGTERM here, so the first, gentle signal is the one
            // that ends it.
            EXPECT_EQ(result->terminationSignal, SIGTERM);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        }
    }
}

TEST(Subprocess, ATruncatingCapKeepsTheFirstBytesAndLetsTheToolFinish) {
    constexpr std::size_t cap = 100000;
    TempDir dir;
    FakeTool tool(dir.path(), "flood");
    // One stream goes over and the other exactly meets the cap: of 300000 output bytes the first
    // 100000 are kept and the stream is marked truncated, while 100000 error bytes fit and are
    // not.
    tool.on({"both"}, FakeResponse{.floodStandardError = cap, .floodStandardOutput = 3 * cap});
    auto request = requestFor(tool.pathString(), {"both"});
    request.standardOutputCap = cap;
    request.standardErrorCap = cap;
    // With this off, the rest of the output must still be read and dropped. If reading stopped at
    // the cap, the tool would block on a full pipe and never reach its exit code 0.
    request.capEndsGroup = false;
    auto result = runSubprocess(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_FALSE(result->capExceeded);
    EXPECT_EQ(result->standardOutput, std::string(cap, 'o'));
    EXPECT_TRUE(result->standardOutputTruncated);
    EXPECT_EQ(result->standardError.size(), cap);
    EXPECT_FALSE(result->standardErrorTruncated);
}

TEST(Subprocess, DeadlineEndsAGroupThatIgnoresSigtermWithItsGrandchild) {
    TempDir dir;
    FakeTool tool(dir.path(), "stubborn");
    tool.otherwise(FakeResponse{.standardOutput = "started\n", .sleepSeconds = 60, .ignoreSigterm = true,
                                .grandchildSleepSeconds = 60});
    // Declared before the future, as is the request. The destructor of a std::async future waits
    // for its task, so both outlive the run even when an assertion leaves the test early.
    ManualClock clock;
    auto request = requestFor(tool.pathString());
    request.timeout = 300ms;
    request.gracePeriod = 300ms;
    request.clock = &clock;

    // runSubprocess blocks until the child has ended, so it runs on another thread while this one
    // moves the clock.
    auto pending = std::async(std::launch::async, [&] { return runSubprocess(request); });
    // The time-out counts once the tool ignores SIGTERM, has left its grandchild and hangs.
    const bool hanging = tool.waitUntilSleeping();
    // Advancing before the run sleeps on the clock could move the time before the deadline is set,
    // and the time-out would then never be reached.
    EXPECT_TRUE(clock.waitForSleepers(1));
    const auto started = std::chrono::steady_clock::now();
    // Moves the clock by exactly the 300 ms time-out, and just once. The grace period that follows
    // has to run out without another advance.
    clock.advance(0.3);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Checked only after the run has been collected, so a tool that never reported its sleep still
    // has its run ended first.
    ASSERT_TRUE(hanging);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->timedOut);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(result->terminationSignal, SIGKILL);  // SIGTERM was ignored
    EXPECT_EQ(result->standardOutput, "started\n");
    EXPECT_LT(elapsed, 20s);

    auto calls = tool.invocations();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].grandchildPid.has_value());
    // The grandchild may still be a zombie at this point, which isDead accepts; the next check
    // then waits for the whole group to be reaped.
    EXPECT_TRUE(isDead(*calls[0].grandchildPid)) << "the grandchild outlived the run";
    EXPECT_TRUE(groupGoneWithin(calls[0].pid, 15s)) << "a member of the process group remains";
}

TEST(Subprocess, DescendantHoldingTheOutputOpenIsBoundedAfterTheChildExits) {
    TempDir dir;
    FakeTool tool(dir.path(), "daemonish");
    // The child exits at once, but its grandchild inherits the output pipe and keeps it open for
    // 60 s, so end of file does not come with the child's exit.
    tool.otherwise(FakeResponse{.standardOutput = "bye\n", .grandchildSleepSeconds = 60});
    auto request = requestFor(tool.pathString());
    // Bounds the wait for that end of file. Without a bound the run would last as long as the
    // grandchild.
    request.gracePeriod = 200ms;
    const auto started = std::chrono::steady_clock::now();
    auto result = runSubprocess(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(result->exitCode, 0);
    EXPECT_EQ(result->standardOutput, "bye\n");
    // Giving up on the output is reported by its own flag and is no stop reason: the child ended
    // by itself, and its exit code and the output read so far stay valid.
    EXPECT_TRUE(result->outputAbandoned);
    EXPECT_FALSE(result->stopReason().has_value());
    auto calls = tool.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(groupGoneWithin(calls[0].pid, 15s));
}

// After a normal exit, a group asked to end keeps none of its members, whether or not the child
// left one behind with its output closed; a group left alone keeps such a member.
TEST(Subprocess, EndGroupAfterExitEndsWhatTheChildLeftBehind) {
    struct Case { const char* name; bool leavesMember; bool endGroup; bool memberSurvives; };
    const Case cases[] = {
        {"quiet", false, true, false},
        {"daemonizing", true, true, false},
        {"left-alone", true, false, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeTool tool(dir.path(), c.name);
        FakeResponse response{.standardOutput = "done\n"};
        if (c.leavesMember) {
            response.grandchildSleepSeconds = 60;
            // With its output closed, the grandchild does not delay end of file, so
            // outputAbandoned stays false, unlike in the test above. Nothing about the pipes
            // reveals that it is still there.
            response.grandchildClosesOutput = true;
        }
        tool.otherwise(response);
        auto request = requestFor(tool.pathString());
        request.endGroupAfterExit = c.endGroup;
        auto result = runSubprocess(request);
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->exitCode, 0) << c.name;
        EXPECT_EQ(result->standardOutput, "done\n") << c.name;
        EXPECT_FALSE(result->outputAbandoned) << c.name;
        const auto calls = tool.invocations();
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // The surviving member would sleep for up to 60 s, so the test kills the group itself. The
        // group id stays usable after the child was reaped because a member still belongs to it,
        // and only after this kill can the last check hold for this case.
        if (c.memberSurvives) {
            ASSERT_TRUE(calls[0].grandchildPid.has_value()) << c.name;
            EXPECT_FALSE(isDead(*calls[0].grandchildPid)) << c.name;
            ::kill(-calls[0].pid, SIGKILL);
        }
        EXPECT_TRUE(groupGoneWithin(calls[0].pid, 15s)) << c.name;
    }
}

// A child that closes its output and runs on is still waited for: its exit status is the
// result, and the time-out still ends it when it never exits.
TEST(Subprocess, AChildThatClosesItsOutputEarlyIsStillWaitedForAndTimedOut) {
    TempDir dir;
    // The exec without a command closes the shell's output and error while the shell runs on. End
    // of file therefore comes about 0.2 s before the exit, and taking it for the end of the child
    // would lose the 7.
    auto lingering = requestFor("/bin/sh", {"-c", "echo early; exec >&- 2>&-; sleep 0.2; exit 7"});
    lingering.endGroupAfterExit = true;
    auto result = runSubprocess(lingering);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode, 7);
    EXPECT_EQ(result->standardOutput, "early\n");
    EXPECT_FALSE(result->stopReason().has_value());

    // On the real clock and on a manual one (which wakes the wait from another thread).
    for (const bool manual : {false, true}) {
        const auto marker = dir.path() / (manual ? "manual" : "real");
        // The argument after the script becomes $0, here the marker's path. The file is created
        // after both outputs are closed, so its existence shows that the child has reached the
        // state under test.
        auto hanging = requestFor("/bin/sh", {"-c", "exec >&- 2>&-; : > \"$0\"; exec sleep 60", marker.string()});
        hanging.timeout = 300ms;
        hanging.gracePeriod = 0ms;
        ManualClock clock;
        if (manual) hanging.clock = &clock;
        auto pending = std::async(std::launch::async, [&] { return runSubprocess(hanging); });
        if (manual) {
            while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(10ms);
            // The marker tells of the child and this tells of the run: both must be in place
            // before the clock moves, or the time-out might pass too early.
            EXPECT_TRUE(clock.waitForSleepers(1));
            clock.advance(0.3);
        }
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << manual;
        auto ended = pending.get();
        ASSERT_TRUE(ended.has_value()) << manual;
        EXPECT_TRUE(ended->timedOut) << manual;
        EXPECT_TRUE(ended->terminationSignal.has_value()) << manual;
    }
}

TEST(Subprocess, StopTokenEndsARunningChildQuickly) {
    TempDir dir;
    FakeTool tool(dir.path(), "slow");
    tool.otherwise(FakeResponse{.standardOutput = "ready\n", .sleepSeconds = 60, .grandchildSleepSeconds = 60});
    std::stop_source source;
    auto request = requestFor(tool.pathString());
    request.gracePeriod = 120s;  // SIGTERM suffices here; the grace must not be waited out
    // Ask for the stop from another thread once the child shows it runs.
    std::jthread stopper;
    // Atomic because the stopper thread writes it and this one reads it. It is stored before the
    // stop is requested, so a run that ended as cancelled has a valid start time for the
    // measurement.
    std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
    request.onOutput = [&](OutputStream, std::string_view) {
        // The callback may be called for more than one chunk; testing joinable lets the first one
        // start the thread and the later ones pass. Assigning a new jthread would otherwise stop
        // and join the earlier one.
        if (!stopper.joinable()) stopper = std::jthread([&source, &stoppedAt] {
            stoppedAt = std::chrono::steady_clock::now();
            source.request_stop();
        });
    };
    auto result = runSubprocess(request, source.get_token());
    const auto elapsed = std::chrono::steady_clock::now() - stoppedAt.load();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->terminationSignal, SIGTERM);
    EXPECT_LT(elapsed, 60s);  // well inside the grace period
    auto calls = tool.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(groupGoneWithin(calls[0].pid, 15s));

    // Already stopped on entry: nothing is spawned.
    auto notRun = runSubprocess(requestFor(tool.pathString()), source.get_token());
    ASSERT_TRUE(notRun.has_value());
    EXPECT_TRUE(notRun->cancelled);
    // Still the one call from the first run, so the second request never reached the tool.
    EXPECT_EQ(tool.invocations().size(), 1u);
}

TEST(Subprocess, ZeroGracePeriodKillsAtOnce) {
    TempDir dir;
    FakeTool tool(dir.path(), "deaf");
    tool.otherwise(FakeResponse{.standardOutput = "ready\n", .sleepSeconds = 60, .ignoreSigterm = true});
    std::stop_source source;
    auto request = requestFor(tool.pathString());
    request.gracePeriod = 0ms;
    request.onOutput = [&](OutputStream, std::string_view) { source.request_stop(); };  // SIGTERM is ignored by now
    const auto started = std::chrono::steady_clock::now();
    auto result = runSubprocess(request, source.get_token());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->cancelled);
    // Since the tool ignores SIGTERM, SIGKILL is the signal that can end it, and with no grace
    // period it must follow without a wait.
    EXPECT_EQ(result->terminationSignal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // not the tool's 60 s sleep
    auto calls = tool.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(groupGoneWithin(calls[0].pid, 15s));
}

TEST(Subprocess, HandleLeadsItsOwnGroupAndCanBeEndedFromAnotherThread) {
    auto started = Subprocess::start(requestFor("/usr/bin/sleep", {"60"}));
    ASSERT_TRUE(started.has_value());
    std::shared_ptr<Subprocess> process = *started;
    // Being its own group leader is what lets a signal to the negative process id reach the child
    // and its descendants but not this test process.
    EXPECT_EQ(::getpgid(process->pid()), process->pid());
    // The lambda holds its own shared_ptr copy, so the handle lives as long as the thread uses it.
    std::jthread canceller([process] { process->terminateGroup(SubprocessStopReason::cancelled); });
    // Joined before the wait, so the stop reason is set before the child's end is collected.
    canceller.join();
    auto result = process->wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->cancelled);
    EXPECT_EQ(result->terminationSignal, SIGTERM);
    // Once the child is reaped, the system may give its id to an unrelated process or group, which
    // a late signal would hit.
    process->terminateGroup(SubprocessStopReason::timedOut);  // after reaping: no effect, no signal
    EXPECT_FALSE(process->wait().has_value());              // waits only once
}

TEST(Subprocess, ChildStartsWithOnlyStandardDescriptorsAndDefaultSignals) {
    // A descriptor of ours without close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // The shell lists its own descriptors (the trailing `true` keeps it from exec'ing ls), and
    // its input is /dev/null, read-only, at its end at once.
    auto fds = runSubprocess(requestFor(
        "/bin/sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; grep flags /proc/$$/fdinfo/0; wc -c; true"}));
    ::close(leaked);
    ASSERT_TRUE(fds.has_value());
    // In order: the shell's three descriptors, the target of its input, the flags, whose zero
    // access bits mean read-only, and the count of 0 bytes that wc read.
    EXPECT_EQ(fds->standardOutput, "0\n1\n2\n/dev/null\nflags:\t0100000\n0\n");  // O_RDONLY | O_LARGEFILE

    // This process ignores SIGPIPE and the test blocks SIGUSR1; the child must see neither, nor
    // glibc's two internal signals (32 and 33) ignored.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A child inherits the mask of the thread that starts it. The old mask is restored before the
    // assertions, so a failure cannot leave SIGUSR1 blocked for later tests.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    auto status = runSubprocess(requestFor("/usr/bin/grep", {"-E", "^(SigBlk|SigIgn):", "/proc/self/status"}));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(status.has_value());
    // Both are masks in which signal n is bit n - 1: a blocked SIGUSR1 (10) would show as 0x200
    // and an ignored SIGPIPE (13) as 0x1000. Signals 32 and 33 give 0x180000000, which needs more
    // than 32 bits.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(std::sscanf(status->standardOutput.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
        << status->standardOutput;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored, 0u);
}

// A child's start: its own process group, the requested folder, standard input from /dev/null,
// the inherited descriptor at 3 and nothing else; and a start that fails reports the system's
// error.
TEST(Subprocess, AChildStartsInItsOwnGroupWithItsFolderAndDescriptors) {
    TempDir dir;
    const auto plain = dir.write("plain.txt", "not a program");
    int handed[2];
    // Close-on-exec is set, so the read end reaches the child only if the runner passes it on
    // deliberately.
    ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
    // The 11 bytes fit into the pipe, so this cannot block although nobody reads yet. Closing the
    // write end next gives the child's cat its end of file.
    ASSERT_EQ(::write(handed[1], "handed over", 11), 11);
    ::close(handed[1]);
    // Field 5 of the stat line is the process group, and splitting at spaces works because the
    // name "sh" holds none. Inside $( ) the $$ still names the outer shell, so both numbers
    // describe the same process.
    auto request = requestFor("/bin/sh", {"-c",
                                          "echo $$ $(cut -d' ' -f5 /proc/$$/stat); pwd; ls /proc/$$/fd; "
                                          "readlink /proc/$$/fd/0; cat <&3; echo; true"});
    request.workingDirectory = dir.path();
    request.inheritedDescriptors = {handed[0]};
    auto result = runSubprocess(request);
    ::close(handed[0]);
    ASSERT_TRUE(result.has_value());
    std::istringstream lines(result->standardOutput);
    std::string pid, group, folder, fd, nullDevice, inherited;
    lines >> pid >> group >> folder;
    EXPECT_EQ(pid, group) << result->standardOutput;
    EXPECT_EQ(folder, std::filesystem::canonical(dir.path()).string());
    std::string descriptors;
    // Takes at most four entries. A fifth descriptor in the child would be read as nullDevice
    // below and fail that comparison.
    for (int i = 0; i < 4 && lines >> fd; ++i) descriptors += fd + " ";
    EXPECT_EQ(descriptors, "0 1 2 3 ");
    // Skips the line break, because getline must start at the next line and take "handed over"
    // whole, with its space.
    lines >> nullDevice >> std::ws;
    EXPECT_EQ(nullDevice, "/dev/null");
    std::getline(lines, inherited);
    EXPECT_EQ(inherited, "handed over");

    for (const auto& [executable, error] : {std::pair{(dir / "missing").string(), ENOENT}, std::pair{plain.string(), EACCES}}) {
        auto failing = requestFor(executable);
        // Leaves the finding of the fault to the start itself, which gives ENOENT for the missing
        // file and EACCES for the one without execute permission. With the check on, the kind
        // would be executableUnavailable.
        failing.checkExecutableFirst = false;
        auto failed = runSubprocess(failing);
        ASSERT_FALSE(failed.has_value()) << executable;
        EXPECT_EQ(failed.error().kind, SubprocessError::Kind::spawnFailed) << executable;
        EXPECT_EQ(failed.error().errorNumber, error) << executable;
    }
}

// A tool started as the system's own: our standard input is its, and a missing or
// non-executable file is found by the start (spawnFailed with the system's error), not before it.
TEST(Subprocess, AToolCanTakeOurInputAndBeLookedForOnlyByItsStart) {
    TempDir dir;
    const auto plain = dir.write("plain.txt", "not a program");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Our own standard input is replaced by the pipe for one run. The saved copy is put back
    // before the first assertion on the result, so a failing run does not leave later tests
    // reading from the pipe.
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    // Written ahead and followed by closing the write end, so cat finds five bytes and then end of
    // file.
    ASSERT_EQ(::write(fds[1], "ours\n", 5), 5);
    ::close(fds[1]);
    auto request = requestFor("/usr/bin/cat");
    request.inheritStandardInput = true;
    request.checkExecutableFirst = false;
    auto echoed = runSubprocess(request);
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->standardOutput, "ours\n");

    for (const auto& [executable, error] : {std::pair{(dir / "missing").string(), ENOENT}, std::pair{plain.string(), EACCES}}) {
        request.executable = executable;
        auto result = runSubprocess(request);
        ASSERT_FALSE(result.has_value()) << executable;
        EXPECT_EQ(result.error().kind, SubprocessError::Kind::spawnFailed) << executable;
        EXPECT_EQ(result.error().errorNumber, error) << executable;
    }
}

TEST(Subprocess, InvalidRequestsFailBeforeAnythingRuns) {
    TempDir dir;
    const auto plain = dir.write("plain.txt", "not a program");
    const auto noMagic = dir.write("nomagic", "\x01\x02\x03 not an executable format");
    // With execute permission the file passes the check made before the start, and it is the exec
    // that refuses its content.
    std::filesystem::permissions(noMagic, std::filesystem::perms::owner_all);
    using Kind = SubprocessError::Kind;

    struct Case {
        const char* name;
        std::function<void(SubprocessRequest&)> change;
        Kind expected;
    };
    // Each case spoils one thing in a request that is otherwise valid, so the reported kind can be
    // traced to that change. The strings with a NUL are built with an explicit length, since a
    // plain literal would be cut at the NUL.
    const std::vector<Case> cases = {
        {"relative path", [](auto& r) { r.executable = "usr/bin/env"; }, Kind::executableMustBeAbsolute},
        {"missing file", [&](auto& r) { r.executable = (dir / "missing").string(); }, Kind::executableUnavailable},
        {"not executable", [&](auto& r) { r.executable = plain.string(); }, Kind::executableUnavailable},
        {"folder", [&](auto& r) { r.executable = dir.path().string(); }, Kind::executableUnavailable},
        {"NUL in argument", [](auto& r) { r.arguments = {std::string("a\0b", 3)}; }, Kind::invalidArgument},
        {"empty key", [](auto& r) { (*r.environment)[""] = "x"; }, Kind::invalidEnvironment},
        {"= in key", [](auto& r) { (*r.environment)["A=B"] = "x"; }, Kind::invalidEnvironment},
        {"NUL in value", [](auto& r) { (*r.environment)["A"] = std::string("x\0y", 3); }, Kind::invalidEnvironment},
        {"missing folder", [&](auto& r) { r.workingDirectory = dir / "nope"; }, Kind::invalidWorkingDirectory},
        {"file as folder", [&](auto& r) { r.workingDirectory = plain; }, Kind::invalidWorkingDirectory},
        {"zero cap", [](auto& r) { r.standardErrorCap = 0; }, Kind::invalidLimit},
        {"zero timeout", [](auto& r) { r.timeout = 0ms; }, Kind::invalidLimit},
        {"negative grace", [](auto& r) { r.gracePeriod = -1ms; }, Kind::invalidLimit},
        {"unknown format", [&](auto& r) { r.executable = noMagic.string(); }, Kind::spawnFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = requestFor("/usr/bin/env");
        c.change(request);
        auto result = runSubprocess(request);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.expected);
        EXPECT_FALSE(result.error().description().empty());
    }
    auto unknown = runSubprocess(requestFor(noMagic.string()));
    ASSERT_FALSE(unknown.has_value());
    // 8 is ENOEXEC on Linux, the answer to a file whose format the system does not know.
    EXPECT_EQ(unknown.error().description(), "Tandrel could not start the required subprocess (error 8).");
}

}  // namespace
}  // namespace tandrel
