/*
 * Drives the helper client and the command runner against a fake helper on a Unix socket and
 * checks what they return, what they log and which requests reached the helper. Calls that block
 * run through std::async, while the test thread plays the helper's part and moves the manual
 * clock. The usual order is to set a handler, start the call, wait for its request or its sleep on
 * the clock, and only then answer, break the connection or advance time. Request counts add up
 * over the life of one server, so later steps in a test wait for totals. The closing tests need no
 * client: they check error texts, message encoding and framing directly.
 */
#include "helper/WardkeepClient.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helper/FakeWardkeepServer.h"
#include "helper/PrivilegedCommandRunner.h"
#include "model/UpdateFailure.h"
#include "shared/WardkeepUnits.h"
#include "support/LogRecorder.h"
#include "support/SystemdStandIn.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeWardkeepServer;
using Action = FakeWardkeepServer::Action;
using Answer = FakeWardkeepServer::Answer;

// A client talking to an in-process fake helper on a socket in a private folder; time-outs and
// pauses run on a manual clock.
class WardkeepClientTest : public ::testing::Test {
protected:
    // The fake helper runs inside this process, so the peer user the client must expect is the
    // test's own uid. With testHost true the client refuses to repair the helper by itself, which
    // lets a test end with a plain error where a repair would otherwise begin.
    WardkeepClientConfiguration configuration(bool testHost = true) {
        WardkeepClientConfiguration c;
        c.socketPath = dir.path() / "wardkeep.sock";
        c.expectedPeerUid = ::getuid();
        c.registration.isTestHost = testHost;
        return c;
    }
    // Lets the caller's exchange start sleeping on the clock, then moves time past it.
    void advanceWhenSleeping(double seconds) {
        // Time may move only once the exchange sleeps; advancing earlier could pass before its
        // deadline is set and leave it waiting. A failed ASSERT leaves this helper only, not the
        // test that called it.
        ASSERT_TRUE(clock.waitForSleepers(1));
        clock.advance(seconds);
    }

    // Moves time in steps while anything sleeps on the clock, until the call has finished.
    template <class Future>
    void driveUntilDone(Future& call, double step = 0.5) {
        // Bounded by rounds, each sleeping at least 1 ms of real time, so a stuck call is reported
        // after 20 seconds or more. The clock moves only while something sleeps on it, so time
        // does not run on during the work between two sleeps.
        for (int i = 0; i < 20000; ++i) {
            if (call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
            if (clock.sleeperCount() > 0) clock.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Reached only when the rounds run out. FAIL returns from this helper, and the test goes
        // on with its next statement.
        FAIL() << "the call did not finish";
    }

    // Declared before the server so that it is destroyed after it: the folder holding the socket
    // must outlast the server that listens there. Clients are locals of the tests and are gone
    // before any of these members.
    test::TempDir dir;
    ManualClock clock;
    // Optional so that a test can take the helper away with reset() and start a fresh one, with
    // its counts at zero, with emplace().
    std::optional<FakeWardkeepServer> server{std::in_place, dir.path() / "wardkeep.sock"};
};

TEST_F(WardkeepClientTest, VersionCallsAcceptAnyVersionIncludingZero) {
    WardkeepClient client(configuration(), clock);
    server->setVersion("0");
    EXPECT_TRUE(client.verifyConnection(5).has_value());
    EXPECT_EQ(client.queryHelperVersion(5), std::optional<std::string>("0"));
    // Both calls are sent as getVersion: the verification asks for the version too and only cares
    // that an answer came.
    EXPECT_EQ(server->count(WardkeepMethod::getVersion), 2u);
    EXPECT_EQ(server->connectionCount(), 1u);  // one connection serves every call
}

TEST_F(WardkeepClientTest, TimeOutEndsTheCallOnceAndALateReplyIsDropped) {
    WardkeepClient client(configuration(), clock);
    // With hold the server takes the request but keeps the reply back until sendHeld(), so the
    // test decides whether the reply or the time-out comes first.
    server->setHandler([](const WardkeepRequest&) { return Answer{Action::hold, {}}; });
    auto call = std::async(std::launch::async, [&] { return client.verifyConnection(7.9); });
    ASSERT_TRUE(server->waitForRequests(1));
    advanceWhenSleeping(7.9);
    auto outcome = call.get();
    ASSERT_FALSE(outcome.has_value());
    // The exchange waits the full 7.9 seconds, while the text shows whole seconds cut off, not
    // rounded: 7.9 becomes 7s.
    EXPECT_EQ(outcome.error().description(),
              "Failed to connect to privileged helper: Helper not responding (timed out after 7s)");

    // The reply arrives after the time-out: nothing happens, and the connection still serves.
    server->sendHeld();
    // Without a handler the server gives its default answers, among them version "15". Getting it
    // below shows that the late reply was not taken for the answer to this newer request.
    server->setHandler(nullptr);
    EXPECT_EQ(client.queryHelperVersion(5), std::optional<std::string>("15"));

    // Time-out texts of the other calls, whole seconds cut off.
    server->setHandler([](const WardkeepRequest&) { return Answer{Action::hold, {}}; });
    auto install = std::async(std::launch::async, [&] {
        return client.installVerifiedPackage("/tmp/a.pkg", "ab", 3, "TEAM", 920);
    });
    // The total counts from the start of the test: the timed-out verification is 1, the version
    // query is 2, so the install's first verification is 3.
    ASSERT_TRUE(server->waitForRequests(3));  // the first verification, held
    driveUntilDone(install);  // both verifications time out, with the pause between them
    auto installed = install.get();            // the test host refuses the automatic repair
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, "Automatic helper repair is disabled in the XCTest host.");
    // The package request must not go out when the check before it failed.
    EXPECT_EQ(server->count(WardkeepMethod::installVerifiedPackage), 0u);
}

// Repeats the race 20 times on one client, so a reply or time-out left over from one round would
// also disturb the next.
TEST_F(WardkeepClientTest, ReplyAndTimeOutRacingGiveExactlyOneOutcome) {
    WardkeepClient client(configuration(), clock);
    server->setHandler([](const WardkeepRequest&) { return Answer{Action::hold, {}}; });
    for (int round = 0; round < 20; ++round) {
        auto call = std::async(std::launch::async, [&] { return client.queryHelperVersion(1); });
        // Each round sends one request, so round 0 waits for a total of 1 and round 19 for 20.
        ASSERT_TRUE(server->waitForRequests(static_cast<std::size_t>(round + 1)));
        // The request can reach the server before the caller sleeps. Without this wait the advance
        // could come too early, and with the reply lost to the race nothing would end the call.
        ASSERT_TRUE(clock.waitForSleepers(1));
        std::thread replier([&] { server->sendHeld(); });
        clock.advance(1);
        replier.join();
        auto version = call.get();  // either the reply or the time-out, never both or neither
        // An empty result means the time-out won, which is as valid as the reply. The check is
        // that get() returns at all and that a version, if present, is the right one.
        if (version) {
            EXPECT_EQ(*version, "15");
        }
    }
}

TEST_F(WardkeepClientTest, CommandsGoThroughThePreflightAndKeepTheirStatus) {
    WardkeepClient client(configuration(), clock);
    PrivilegedCommandRunner runner(client);
    struct Case {
        std::optional<std::string> commandID;
        std::int32_t exitCode;
        std::string standardError;
        std::string expectedDescription;  // empty: success with the standard output
    };
    // Only the exit code decides: text on standard error with code 0 is still a success, and any
    // of the non-zero codes gives an error with the code and standard error in its text. The
    // command ID changes the method used, not the outcome.
    const std::vector<Case> cases = {
        {std::nullopt, 0, "warning: noise", ""},
        {"5A1B-UUID", 0, "", ""},
        {std::nullopt, 2, "E", "Privileged command failed (exit 2): E"},
        {"C0FFEE", 126, "refused", "Privileged command failed (exit 126): refused"},
        {std::nullopt, 1, "broke", "Privileged command failed (exit 1): broke"},
    };
    for (const auto& c : cases) {
        // Returning no answer leaves the request to the server's default, so the version requests
        // of the preflight succeed and only the command gets this case's status.
        server->setHandler([&](const WardkeepRequest& request) -> std::optional<Answer> {
            if (request.method != WardkeepMethod::runCommand && request.method != WardkeepMethod::runCommandWithCommandID) {
                return std::nullopt;
            }
            Answer answer;
            answer.reply.status = c.exitCode;
            answer.reply.standardOutput = "out";
            answer.reply.standardError = c.standardError;
            return answer;
        });
        const std::size_t before = server->requests().size();
        auto output = runner.run("/usr/local/bin/mas", {"install", "42"}, 100, c.commandID);
        // A local copy of the list, so that the reference to its last entry stays valid through
        // the checks below. The command is last because the preflight goes first.
        const auto requests = server->requests();
        const auto& sent = requests.back();
        EXPECT_EQ(sent.method, c.commandID ? WardkeepMethod::runCommandWithCommandID : WardkeepMethod::runCommand);
        // A command without an ID goes out by the method that has none, and the decoded request
        // then holds an empty string.
        EXPECT_EQ(sent.commandID, c.commandID.value_or(""));
        EXPECT_EQ(sent.toolPath, "/usr/local/bin/mas");
        EXPECT_EQ(sent.arguments, (std::vector<std::string>{"install", "42"}));
        if (c.expectedDescription.empty()) {
            ASSERT_TRUE(output.has_value()) << describe(output.error());
            EXPECT_EQ(*output, "out");
        } else {
            ASSERT_FALSE(output.has_value());
            EXPECT_EQ(describe(output.error()), c.expectedDescription);
            const auto* failed = std::get_if<PrivilegedCommandRunnerError>(&output.error());
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->exitCode, c.exitCode);
        }
        // Once the version is confirmed on this connection, a check costs one verification.
        const std::size_t expectedMessages = before == 0 ? 3u : 2u;
        // The first case sends a verification, a version query and the command, which makes 3. The
        // later ones share the connection and send a verification and the command, which makes 2.
        EXPECT_EQ(requests.size() - before, expectedMessages);
    }
}

// A tool path that is not absolute is turned down before the preflight, so the server sees not
// even a version request.
TEST_F(WardkeepClientTest, InvalidToolPathSendsNothing) {
    WardkeepClient client(configuration(), clock);
    PrivilegedCommandRunner runner(client);
    auto output = runner.run("brew", {"upgrade"}, 660, "ID");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(describe(output.error()), "Invalid tool path: brew");
    EXPECT_TRUE(server->requests().empty());
}

// Once a command has been sent, a missing reply does not tell whether it ran. The runner must
// report that as unknown and must not send it again, since a second run could repeat its effects.
TEST_F(WardkeepClientTest, LostReplyAfterDispatchIsUnknownAndNeverResent) {
    WardkeepClient client(configuration(), clock);
    PrivilegedCommandRunner runner(client);
    test::LogRecorder logs;
    // The helper reads the command, then the connection breaks.
    server->setHandler([](const WardkeepRequest& request) -> std::optional<Answer> {
        // The command is read and the connection then closed without a reply. Other requests get
        // the default answer, so the preflight passes and the break falls exactly after dispatch.
        if (request.method == WardkeepMethod::runCommand) return Answer{Action::close, {}};
        return std::nullopt;
    });
    auto output = runner.run("/usr/bin/true", {}, 100);
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(std::holds_alternative<PrivilegedCommandOutcomeUnknownError>(output.error()));
    // A count of 1 is the proof that nothing was sent again.
    EXPECT_EQ(server->count(WardkeepMethod::runCommand), 1u);
    const auto warnings = logs.messages("PrivCmdRunner");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Helper reply unavailable after dispatch; command outcome unknown and no retry performed"),
              1);

    // No reply within the time-out: also unknown, after exactly one command message.
    server->setHandler([](const WardkeepRequest& request) -> std::optional<Answer> {
        if (request.method == WardkeepMethod::runCommand) return Answer{Action::hold, {}};
        return std::nullopt;
    });
    auto call = std::async(std::launch::async, [&] { return runner.run("/usr/bin/true", {}, 100); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // Wait until the command itself is out (the readiness exchanges end without the clock).
    for (int i = 0; i < 1000 && server->count(WardkeepMethod::runCommand) < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server->count(WardkeepMethod::runCommand), 2u);
    // Uses up the 100 seconds given to run(). Doing this before the command is out could time out
    // a preflight exchange instead and give the repair error.
    advanceWhenSleeping(100);
    auto timedOut = call.get();
    ASSERT_FALSE(timedOut.has_value());
    EXPECT_TRUE(std::holds_alternative<PrivilegedCommandOutcomeUnknownError>(timedOut.error()));
    EXPECT_EQ(server->count(WardkeepMethod::runCommand), 2u);
}

TEST_F(WardkeepClientTest, FailedPreflightReportsRepairRequiredAndSendsNoCommand) {
    WardkeepClient client(configuration(), clock);
    PrivilegedCommandRunner runner(client);
    server.reset();  // no helper at all: both verifications fail at once
    auto call = std::async(std::launch::async, [&] { return runner.run("/usr/bin/true", {}, 100); });
    // With no helper the verifications themselves take no clock time. Only the one-second pause
    // between them sleeps, so a single advance is enough to finish the call.
    advanceWhenSleeping(1);  // the pause between the two verifications
    auto output = call.get();
    ASSERT_FALSE(output.has_value());
    const auto* repair = std::get_if<WardkeepRepairRequiredError>(&output.error());
    ASSERT_NE(repair, nullptr);
    // This flag selects the advice in the text: false tells the user to repair the helper, true to
    // enable its service.
    EXPECT_FALSE(repair->requiresApproval);
    EXPECT_EQ(describe(output.error()),
              "Tandrel could not verify its privileged helper. This protected command was not started. Repair the "
              "Privileged Helper in Settings > Advanced, then try again.");
    // The failed check must not stay registered as running, or a later call could join a check
    // that has already ended.
    EXPECT_FALSE(client.readiness().hasPending());
}

// The stop is requested before run() is called. The result is the same unknown-outcome error as
// for a lost reply, although here not even the preflight reached the server.
TEST_F(WardkeepClientTest, CancelledPreflightIsUnknownAndSendsNoCommand) {
    WardkeepClient client(configuration(), clock);
    PrivilegedCommandRunner runner(client);
    std::stop_source stop;
    stop.request_stop();
    auto output = runner.run("/usr/bin/true", {}, 100, std::nullopt, stop.get_token());
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(std::holds_alternative<PrivilegedCommandOutcomeUnknownError>(output.error()));
    EXPECT_TRUE(server->requests().empty());
}

// Cancels while the first verification is held. If the check then passes, the cancellation decides
// and the command is held back; if it fails, the caller gets the repair error, as without a
// cancellation.
TEST_F(WardkeepClientTest, CancellationDuringTheCheckEndsByTheCheckOutcome) {
    for (const bool checkPasses : {true, false}) {
        SCOPED_TRACE(checkPasses ? "the check passes" : "the check fails");
        // The failing pass ends with no server and the counts are checked per pass, so each one
        // begins with a new server on the same path.
        server.emplace(dir.path() / "wardkeep.sock");
        bool first = true;
        server->setHandler([&](const WardkeepRequest& request) -> std::optional<Answer> {
            // The order of the two conditions matters: only a getVersion request uses up the flag.
            // The first one is held and later ones get the default answer, so the check can finish
            // once the held reply is sent.
            if (request.method == WardkeepMethod::getVersion && std::exchange(first, false)) return Answer{Action::hold, {}};
            return std::nullopt;
        });
        WardkeepClient client(configuration(), clock);
        PrivilegedCommandRunner runner(client);
        test::LogRecorder log;
        std::stop_source stop;
        auto call = std::async(std::launch::async,
                               [&] { return runner.run("/usr/bin/true", {}, 100, std::nullopt, stop.get_token()); });
        ASSERT_TRUE(server->waitForRequests(1));  // the check is running
        stop.request_stop();
        if (checkPasses) {
            server->sendHeld();  // nothing more sleeps on the clock
        } else {
            // Removing the server breaks the connection with the held request on it, and the
            // second verification then finds nothing to connect to.
            server.reset();  // the check fails: no helper answers any more
            driveUntilDone(call);  // past the pause between the two verifications
        }
        auto output = call.get();
        ASSERT_FALSE(output.has_value());
        if (checkPasses) {
            EXPECT_TRUE(std::holds_alternative<PrivilegedCommandOutcomeUnknownError>(output.error()));
            EXPECT_EQ(log.messages("PrivCmdRunner").back(), "Protected command outcome unknown; no retry performed");
            EXPECT_EQ(server->count(WardkeepMethod::runCommand), 0u);
        } else {
            // The repair error is the more exact one here: a failed check means the command was
            // surely not started.
            EXPECT_TRUE(std::holds_alternative<WardkeepRepairRequiredError>(output.error()));
            const auto lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find(" WARN  [Wardkeep] Helper preflight failed before command dispatch: ") != std::string::npos;
            }));
        }
    }
}

// A peer that takes the connection and never reads: the socket's buffer fills and stays full.
class SilentPeer {
public:
    // Listening is set up before the accept thread starts, so a client may connect as soon as the
    // constructor has returned.
    explicit SilentPeer(const std::filesystem::path& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the address was zeroed above, so the
        // path ends in a null byte even when it is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("silent peer: cannot listen");
        // Connections are accepted (so that arriving bytes can be seen) but never read.
        acceptor_ = std::jthread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor's shutdown() makes the blocked accept4() fail, and that is how
                // this loop ends.
                if (fd < 0) return;
                std::lock_guard lock(mutex_);
                accepted_.push_back(fd);
            }
        });
    }
    // The order counts: shutdown wakes the accept thread, join waits for it, and only then is the
    // listener closed, so its descriptor number cannot be reused while the thread still calls
    // accept. After the join the list can be read without the lock.
    ~SilentPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (int fd : accepted_) ::close(fd);
    }

    // True once the newest connection has unread bytes: the client's writer has begun a frame.
    bool waitForUnreadBytes() {
        // Polls for at least 30 seconds of real time before giving up.
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (!accepted_.empty()) {
                    int pending = 0;
                    // FIONREAD reports how many bytes wait in the buffer without taking any out,
                    // so looking does not make room for the blocked writer.
                    if (::ioctl(accepted_.back(), FIONREAD, &pending) == 0 && pending > 0) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    int listener_ = -1;
    // Guards accepted_, which the accept thread fills while the test thread looks at its last
    // entry.
    std::mutex mutex_;
    // Kept open until destruction: closing one would end the client's blocked write with an error
    // and spoil the situation under test.
    std::vector<int> accepted_;
    std::jthread acceptor_;
};

TEST_F(WardkeepClientTest, AHelperThatNeverReadsCannotHangTheProgram) {
    // The silent peer binds the same path, so the fake server has to go first.
    server.reset();
    SilentPeer peer(dir.path() / "wardkeep.sock");
    // Held by pointer so that destruction can run on another thread and be timed like any other
    // call.
    auto client = std::make_unique<WardkeepClient>(configuration(), clock);
    const std::string bulky(4 * 1024 * 1024, 'x');  // far more than the socket buffer holds
    const auto ended = [](auto& future) {
        // Real time only tells "ended" from "hung".
        return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };

    // The call ends at its time-out although its frame is still being written.
    auto first = std::async(std::launch::async, [&] { return client->cancelCommand(bulky); });
    // Time moves only after part of the frame has arrived. This makes sure the time-out meets a
    // write that is under way, not one that has yet to start.
    ASSERT_TRUE(peer.waitForUnreadBytes());
    advanceWhenSleeping(5);
    ASSERT_TRUE(ended(first));
    EXPECT_FALSE(first.get());
    // Its frame was cut off, so the connection is dropped (by its own threads, just after).
    for (int i = 0; i < 3000 && client->hasConnection(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(client->hasConnection());

    // invalidateConnection() returns while a write is blocked, and ends the waiting exchange.
    auto second = std::async(std::launch::async, [&] { return client->cancelCommand(bulky); });
    // The sleeping exchange shows that the second call is waiting for its reply on a new
    // connection before that connection is invalidated.
    ASSERT_TRUE(clock.waitForSleepers(1));
    auto invalidated = std::async(std::launch::async, [&] { client->invalidateConnection(); });
    ASSERT_TRUE(ended(invalidated));
    // The clock has not moved since the call began, so it was the invalidation that ended it and
    // not its time-out.
    ASSERT_TRUE(ended(second));
    EXPECT_FALSE(second.get());

    // Destruction returns with a write blocked as well.
    auto third = std::async(std::launch::async, [&] { return client->cancelCommand(bulky); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    // Ends the call itself by its five-second time-out, so what the destructor still has to deal
    // with is the connection and its unfinished frame.
    clock.advance(5);
    ASSERT_TRUE(ended(third));
    auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
    EXPECT_TRUE(ended(destroyed));
}

// The call has only a bool to answer with, so a time-out and an absent helper both come out as
// false.
TEST_F(WardkeepClientTest, CancelCommandAnswersFalseOnEveryFailure) {
    WardkeepClient client(configuration(), clock);
    EXPECT_TRUE(client.cancelCommand("ID-1"));
    EXPECT_EQ(server->requests().back().commandID, "ID-1");

    server->setHandler([](const WardkeepRequest&) { return Answer{Action::hold, {}}; });
    auto call = std::async(std::launch::async, [&] { return client.cancelCommand("ID-2"); });
    // Five seconds is the time-out that cancelCommand() applies by itself; the caller passes none.
    advanceWhenSleeping(5);
    EXPECT_FALSE(call.get());

    server.reset();
    // Drops the old connection, so the next call has to connect anew and finds no server.
    client.invalidateConnection();
    EXPECT_FALSE(client.cancelCommand("ID-3"));  // no helper: false at once, no clock needed
}

TEST_F(WardkeepClientTest, ConcurrentGatedCallsShareOneCheck) {
    WardkeepClient client(configuration(), clock);
    bool first = true;
    server->setHandler([&](const WardkeepRequest& request) -> std::optional<Answer> {
        // Holding the first verification keeps the shared check open long enough for the other two
        // calls to join it.
        if (request.method == WardkeepMethod::getVersion && first) {
            first = false;
            return Answer{Action::hold, {}};
        }
        return std::nullopt;
    });
    std::vector<std::future<std::expected<void, WardkeepClientError>>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            return client.installVerifiedPackage("/tmp/p.pkg", "00", 1, "TEAM", 920);
        }));
    }
    ASSERT_TRUE(server->waitForRequests(1));
    // Of three calls one runs the check and two wait on it, hence 2 joiners. Releasing the reply
    // earlier could let a late call start a check of its own and raise the version count above 2.
    for (int i = 0; i < 2000 && client.readiness().joinerCount() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(client.readiness().joinerCount(), 2u);
    server->sendHeld();
    for (auto& call : calls) EXPECT_TRUE(call.get().has_value());
    EXPECT_EQ(server->count(WardkeepMethod::getVersion), 2u);  // one verification, one version query
    // Only the check is shared: each caller still sends its own install request.
    EXPECT_EQ(server->count(WardkeepMethod::installVerifiedPackage), 3u);
    EXPECT_TRUE(client.versionChecked());
}

TEST_F(WardkeepClientTest, ReadinessFailsWhenTheVersionQueryIsUnanswered) {
    // Set up as outside the test host, so the refusal to repair there cannot be the reason why no
    // repair is attempted.
    WardkeepClient client(configuration(false), clock);
    int versions = 0;
    server->setHandler([&](const WardkeepRequest& request) -> std::optional<Answer> {
        // The first getVersion is the verification and gets its default answer. The second is the
        // version query, which is held until it times out.
        if (request.method == WardkeepMethod::getVersion && ++versions == 2) return Answer{Action::hold, {}};
        return std::nullopt;
    });
    auto call = std::async(std::launch::async, [&] { return client.ensureHelperReachable(); });
    ASSERT_TRUE(server->waitForRequests(2));
    advanceWhenSleeping(5);
    auto outcome = call.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "The helper version could not be verified.");
    EXPECT_FALSE(client.justInTimeRepairAttempted());  // no repair on this path
}

// An update that needs the helper and cannot reach it says why, in the helper's own state: not
// running (with the command that starts it, and no advice to repair), cannot be set up here (with
// what is missing), or broken (repair). The registration is the real systemd service over folders
// of the test; nothing listens on the socket.
TEST_F(WardkeepClientTest, AnUpdateThatCannotReachTheHelperTellsItsState) {
    struct Case {
        const char* what;
        bool systemd, pkexec, units;
        const char* activeAnswer;
        UpdateErrorCategory category;
        // Pieces that must all occur in the message; the rest of its wording is left free.
        std::vector<std::string> says;
    };
    // Built from the same constants as the product's paths, so the command expected here follows
    // them when they change.
    const std::string start = "sudo " + std::string(kWardkeepRootCodeFolder) + "/" + std::string(kRootCodeInstallerName) + " start";
    // Installed units without systemd mean not running. No units and something missing for the
    // setup, be it systemd, pkexec or a place in /Applications, mean unavailable. Only the last
    // row, with everything in place and a failed service, leads to the advice to repair.
    const std::vector<Case> cases{
        {"installed, no systemd", false, false, true, "active", UpdateErrorCategory::wardkeepNotRunning,
         {"installed but not running", "does not run systemd as PID 1", start}},
        {"never installed, no systemd", false, true, false, "active", UpdateErrorCategory::wardkeepUnavailable,
         {"cannot set up its privileged helper by itself", "does not run systemd as PID 1", "An administrator installs it"}},
        {"never installed, no pkexec", true, false, false, "active", UpdateErrorCategory::wardkeepUnavailable,
         {"cannot set up its privileged helper by itself", "sudo apt install pkexec"}},
        {"never installed, a copy outside /Applications", true, true, false, "inactive", UpdateErrorCategory::wardkeepUnavailable,
         {"cannot set up its privileged helper by itself", "not from /Applications", "sudo ./scripts/install.sh"}},
        {"installed, failed", true, true, true, "failed", UpdateErrorCategory::wardkeepRepairRequired,
         {"could not verify its privileged helper"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::SystemdStandIn systemd({c.systemd, c.pkexec, c.units, c.activeAnswer});
        server.reset();
        WardkeepClientConfiguration withService = configuration();
        withService.registration.daemon = systemd.service();
        WardkeepClient client(withService, clock);
        auto call = std::async(std::launch::async, [&] { return client.preflightProtectedCommand(); });
        driveUntilDone(call);
        auto checked = call.get();
        ASSERT_FALSE(checked.has_value());
        // std::get throws if the preflight ended with another kind of error, so a wrong
        // alternative fails the test here instead of being classified.
        const ClassifiedError error(ProtectedUpdatePreflightError{std::get<WardkeepRepairRequiredError>(checked.error())});
        EXPECT_EQ(error.category(), c.category);
        const UpdateFailurePresentation shown = UpdateFailure{error.category(), error.description(), {}}.presentation();
        for (const std::string& part : c.says) EXPECT_NE(shown.message.find(part), std::string::npos) << part << " in " << shown.message;
        // Repairing cannot help when the helper is stopped or cannot be set up here, so these
        // texts must not mention it.
        if (c.category != UpdateErrorCategory::wardkeepRepairRequired) {
            EXPECT_EQ(shown.message.find("Repair"), std::string::npos) << shown.message;
            EXPECT_EQ(shown.recoverySuggestion->find("authorization dialog"), std::string::npos);
        }
    }
}

// A helper that ends the connection unanswered refuses a copy it does not serve; the same end
// for the copy in the system-wide applications folder (every place taken, say) is not told as a
// refusal of that copy.
TEST_F(WardkeepClientTest, AConnectionEndedUnansweredRefusesOnlyACopyOutsideTheApplicationsFolder) {
    server->setHandler([](const WardkeepRequest&) { return Answer{Action::close, {}}; });
    struct Case {
        std::filesystem::path bundle;
        bool refusingCopy;
    };
    // The third path names the same place as the second with a "." component in it. It must be
    // judged alike, so a plain comparison of the text before the file name would not do.
    for (const Case& c : {Case{"/home/someone/build/Tandrel.app", true}, Case{"/Applications/Tandrel.app", false},
                          Case{"/Applications/./Tandrel.app", false}}) {
        SCOPED_TRACE(c.bundle.string());
        WardkeepClientConfiguration setup = configuration();
        setup.registration.mainBundle = c.bundle;
        WardkeepClient client(setup, clock);
        EXPECT_EQ(client.diagnoseSetup().kind == WardkeepSetupState::Kind::refusingCopy, c.refusingCopy);
    }
}

TEST_F(WardkeepClientTest, MutationsCheckTheProtocolOncePerConnection) {
    WardkeepClient client(configuration(), clock);
    const PrivilegedApplicationBundleRequest request(PrivilegedApplicationBundleMutation::removeStaging,
                                                     "/Applications/Foo.app");
    EXPECT_TRUE(client.performApplicationBundleMutation(request, 180).has_value());
    EXPECT_TRUE(client.performApplicationBundleMutation(request, 180).has_value());
    // Two mutations went out but only one protocol query: the answer is remembered for as long as
    // the connection lives.
    EXPECT_EQ(server->count(WardkeepMethod::getApplicationBundleProtocolVersion), 1u);
    const auto sent = server->requests().back();
    EXPECT_EQ(sent.method, WardkeepMethod::performApplicationBundleMutation);
    EXPECT_EQ(sent.requestData, *request.encodedJSON());

    // After an interruption the next call connects anew and asks for the protocol again.
    const Uuid generation = client.connectionGeneration();
    server->dropConnections();
    // The client notices the broken connection on its own thread, so the test waits for that, up
    // to about ten seconds, before it looks at the state.
    for (int i = 0; i < 2000 && client.hasConnection(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(client.hasConnection());
    // What was confirmed belongs to the old connection. A different helper may answer on the next
    // one, so the confirmation has to go with it.
    EXPECT_FALSE(client.versionChecked());
    EXPECT_TRUE(client.performApplicationBundleMutation(request, 180).has_value());
    EXPECT_NE(client.connectionGeneration(), generation);
    EXPECT_EQ(server->count(WardkeepMethod::getApplicationBundleProtocolVersion), 2u);

    // A failing mutation passes the helper's status on.
    server->setHandler([](const WardkeepRequest& r) -> std::optional<Answer> {
        // Leaves protocol and version requests to the default answers, so the refusal comes from
        // the mutation itself and not from the check before it.
        if (r.method != WardkeepMethod::performApplicationBundleMutation) return std::nullopt;
        Answer answer;
        answer.reply.status = 78;
        answer.reply.message = "rejected";
        return answer;
    });
    auto refused = client.performApplicationBundleMutation(request, 180);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<WardkeepClientError>(refused.error()), WardkeepClientError::commandFailed(78, "rejected"));
}

TEST_F(WardkeepClientTest, ProtocolMismatchWithoutRepairSendsNoMutation) {
    WardkeepClient client(configuration(), clock);
    // The client requires version 1, as the text checked below shows. The mismatch leads to a
    // repair, and the test host refuses that, so the caller sees the refusal and not the mismatch.
    server->setProtocolVersion(2);
    const PrivilegedApplicationBundleRequest request(PrivilegedApplicationBundleMutation::removeStaging, "/x/Foo.app");
    auto outcome = client.performApplicationBundleMutation(request, 180);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(std::get<WardkeepClientError>(outcome.error()).message,
              "Automatic helper repair is disabled in the XCTest host.");
    EXPECT_EQ(server->count(WardkeepMethod::performApplicationBundleMutation), 0u);
    // The arguments are the required version first and the running one second, while the text
    // names them the other way round.
    EXPECT_EQ(WardkeepClientError::incompatibleProtocol(1, 2).description(),
              "The privileged helper protocol is incompatible (running 2, required 1). Repair the helper before "
              "retrying.");
}

TEST_F(WardkeepClientTest, RefusesASocketServedByAnotherUser) {
    auto c = configuration();
    // The fake server runs under the test's own uid, so expecting the next higher one makes it a
    // foreign peer.
    c.expectedPeerUid = ::getuid() + 1;
    // Root is always an accepted peer, so as root the socket is served by a child that gave up root
    // before listening: the peer credentials a listening socket reports are those of listen().
    pid_t listener = -1;
    if (::getuid() == 0) {
        c.socketPath = dir.path() / "foreign.sock";
        // Matches neither root nor the 65534 that the child changes to, so the child's socket has
        // to be refused.
        c.expectedPeerUid = 12345;
        // The child writes one byte once it listens. Connecting before that would fail for lack of
        // a listener, and the test would pass without having checked the peer's user.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        listener = ::fork();
        ASSERT_NE(listener, -1);
        // The child must not return into the test framework: it leaves through _exit() on failure
        // and otherwise stays in the loop below until the parent kills it.
        if (listener == 0) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, c.socketPath.c_str(), sizeof(address.sun_path) - 1);
            // The order is essential. The socket is bound while still root, as the folder is
            // private; the group is changed before the user, since after setuid() the right to do
            // so is gone; and listen() comes last, so that the reported credentials are the
            // unprivileged ones.
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            for (;;) {
                int peer = ::accept(fd, nullptr, nullptr);
                if (peer >= 0) ::pause();
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end, so if the child exits early the read returns 0
        // and the assertion fails instead of blocking.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
    }
    WardkeepClient client(c, clock);
    auto outcome = client.verifyConnection(5);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, WardkeepClientError::Kind::connectionFailed);
    EXPECT_TRUE(server->requests().empty());
    // Still -1 when the test did not run as root; otherwise the child is killed and then reaped so
    // that no zombie stays behind.
    if (listener > 0) {
        ::kill(listener, SIGKILL);
        ::waitpid(listener, nullptr, 0);
    }
}

TEST(WardkeepErrors, Descriptions) {
    EXPECT_EQ(WardkeepClientError::authorizationFailed(-60006).description(), "Authorization failed (-60006)");
    EXPECT_EQ(WardkeepClientError::blessingFailed("x").description(), "Failed to install privileged helper: x");
    EXPECT_EQ(WardkeepClientError::remoteError("y").description(), "Privileged helper error: y");
    // The preflight error takes the text of the repair error and adds that the update did not
    // start and the app is unchanged.
    EXPECT_EQ(ProtectedUpdatePreflightError{WardkeepRepairRequiredError{false}}.description(),
              "Tandrel could not verify its privileged helper. This protected command was not started. Repair the "
              "Privileged Helper in Settings > Advanced, then try again. The update did not start and the installed app "
              "was not changed.");
    EXPECT_EQ(WardkeepRepairRequiredError{true}.description(),
              "Tandrel could not verify its privileged helper. This protected command was not started. Enable Tandrel's "
              "helper service in Settings > Advanced, then retry the update.");
    EXPECT_EQ(PrivilegedCommandRunnerError::userCancelled().description(), "User cancelled authentication");
}

TEST(WardkeepProtocol, RequestsAndRepliesRoundTrip) {
    WardkeepRequest request;
    request.id = 9;
    request.method = WardkeepMethod::installVerifiedPackage;
    request.packagePath = "/tmp/a.pkg";
    request.expectedSHA256 = "ab";
    request.expectedByteCount = 12;
    request.expectedTeamIdentifier = "TEAM";
    auto body = encodeWardkeepRequest(request);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(decodeWardkeepRequest(*body), request);

    WardkeepReply reply;
    reply.id = 9;
    reply.status = 77;
    reply.text = "t";
    reply.message = "m";
    // The method is passed to both directions because the encoded reply does not name it, and its
    // fields depend on it.
    auto replyBody = encodeWardkeepReply(WardkeepMethod::installVerifiedPackage, reply);
    ASSERT_TRUE(replyBody.has_value());
    EXPECT_EQ(decodeWardkeepReply(WardkeepMethod::installVerifiedPackage, *replyBody), reply);

    EXPECT_FALSE(decodeWardkeepRequest(R"({"id":1,"method":"rm -rf","arguments":{}})").has_value());
    EXPECT_FALSE(decodeWardkeepRequest(R"({"id":1,"method":"runCommandWithToolPath:arguments:reply:","arguments":{"toolPath":"/x","arguments":[1]}})").has_value());
    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. Cut down to 32 bits it
    // would become 0 and a bad reply would read as success, so it has to be refused.
    EXPECT_FALSE(decodeWardkeepReply(WardkeepMethod::runCommand, R"({"id":1,"reply":{"exitCode":4294967296,"standardOutput":"","standardError":""}})").has_value());
}

TEST(WardkeepProtocol, RequestsAreTypedStrictly) {
    const std::string run = R"("method":"runCommandWithToolPath:arguments:reply:")";
    const std::string install =
        R"("method":"installVerifiedPackageWithPackagePath:expectedSHA256:expectedByteCount:expectedTeamIdentifier:reply:")";
    // Ends in a comma so that each case can append its own form of expectedByteCount.
    const std::string package = R"("packagePath":"/p","expectedSHA256":"ab","expectedTeamIdentifier":"T",)";
    struct Case {
        std::string body;
        bool accepted;
    };
    // The first two bodies are valid, and the others differ from a valid one in a single point.
    // Numbers must be written as integers, so 12.0 and "12" are refused where 12 is accepted; an
    // unknown key is refused both among the arguments and at the top level, and so is a missing
    // argument.
    for (const Case& c : std::vector<Case>{
             {R"({"id":1,)" + run + R"(,"arguments":{"toolPath":"/x","arguments":[]}})", true},
             {R"({"id":1,)" + install + R"(,"arguments":{)" + package + R"("expectedByteCount":12}})", true},
             {R"({"id":1,)" + install + R"(,"arguments":{)" + package + R"("expectedByteCount":12.0}})", false},
             {R"({"id":1,)" + install + R"(,"arguments":{)" + package + R"("expectedByteCount":"12"}})", false},
             {R"({"id":1.0,)" + run + R"(,"arguments":{"toolPath":"/x","arguments":[]}})", false},
             {R"({"id":"1",)" + run + R"(,"arguments":{"toolPath":"/x","arguments":[]}})", false},
             {R"({"id":1,)" + run + R"(,"arguments":{"toolPath":"/x","arguments":[],"asUser":"root"}})", false},
             {R"({"id":1,)" + run + R"(,"arguments":{"toolPath":"/x","arguments":[]},"extra":1})", false},
             {R"({"id":1,)" + run + R"(,"arguments":{"toolPath":"/x"}})", false},
             {R"({"id":1,"method":"getVersionWithReply:","arguments":{"x":1}})", false},
         }) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decodeWardkeepRequest(c.body).has_value(), c.accepted);
    }
}

TEST(WardkeepProtocol, FramesRefuseOversizeLengths) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(writeWardkeepFrame(fds[0], "{}").has_value());
    auto frame = readWardkeepFrame(fds[1]);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, "{}");
    // A length of 2147483647 when read with the highest byte first. No body follows, so the reader
    // has to refuse on the length alone; waiting for the announced bytes would block this test.
    const unsigned char huge[4] = {0x7F, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(::write(fds[0], huge, 4), 4);
    auto refused = readWardkeepFrame(fds[1]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, WardkeepWireError::Kind::tooLarge);
    ::close(fds[0]);
    // The four length bytes have been consumed, so the reader meets the end of the stream just
    // where a new frame would begin, and that counts as closed.
    auto closed = readWardkeepFrame(fds[1]);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind, WardkeepWireError::Kind::closed);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tandrel
