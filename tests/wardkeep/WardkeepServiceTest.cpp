/*
 * Exercises the helper's command service as a client would: a request passes the gate and its
 * rules, then the daemon does the work itself or starts a tool, and one reply brings back a status
 * and both outputs. The fixture builds the system layout in a temporary folder, with fake tools
 * that record their calls, a recorded log and a manual clock. Tests that wait for a time-out first
 * let the tool start and the service sleep on the clock, then advance it. Separate tests cover the
 * shipped property lists and the configuration file, which need no running service.
 */
#include "Wardkeep.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "EmbeddedPropertyLists.h"
#include "ThreadSet.h"
#include "WardkeepConfiguration.h"
#include "base/Clock.h"
#include "base/PropertyList.h"
#include "base/Uuid.h"
#include "shared/WardkeepUnits.h"
#include "shared/WardkeepAdministrators.h"
#include "support/FakeTool.h"
#include "support/FileModes.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;

// Starts at -1, a status no test expects, so the empty result returned after a missed reply cannot
// satisfy a comparison by accident.
struct CommandResult {
    std::int32_t status = -1;
    std::string standardOutput;
    std::string standardError;
    bool operator==(const CommandResult&) const = default;
};

// Lets GoogleTest print a result as its status and two quoted texts when a comparison fails.
std::ostream& operator<<(std::ostream& out, const CommandResult& result) {
    return out << result.status << " \"" << result.standardOutput << "\" \"" << result.standardError << "\"";
}

// Gone, or a zombie waiting for a parent that is not us.
bool processEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and only asks whether the process exists; ESRCH is the answer
        // for one that is gone. Any other error, such as a missing permission, does not count as
        // ended.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            // In /proc/<pid>/stat the state letter follows the command name, which stands in
            // parentheses and may hold a ')' itself. Searching from the right finds the true end:
            // in "12 (a) b) Z 1" the last ')' is followed by a space and then 'Z', two places
            // further on.
            const auto close = line.rfind(')');
            if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits (real time, bounded) until the process leads a session of its own.
bool hasOwnSession(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // A session's id is the process id of its leader, so the two are equal only once setsid
        // has taken effect in that process.
        if (::getsid(pid) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Polls for up to 30 seconds because the shell creates the file before it writes the number, so
// the file can be missing or still empty. Returns 0 when no positive number appeared in that time.
pid_t readPid(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stream(file);
        pid_t pid = 0;
        if (stream >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// One service object over a layout whose roots lie in a temporary folder, its tools fakes, its
// time on a manual clock.
class WardkeepServiceTest : public ::testing::Test {
protected:
    WardkeepServiceTest() {
        for (const char* root : {"Applications", "Library", "usr/local"}) std::filesystem::create_directories(root_ / root);
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "outside");
        std::filesystem::create_directories(dir / "etc" / "sudoers.d");
        std::filesystem::create_directories(dir / "tmp");
    }

    // Builds a fresh layout at each call, so a test can change its copy, for example the sudo
    // path, without touching the others.
    WardkeepSystemLayout layout() const {
        WardkeepSystemLayout layout;
        // The closing slash belongs to the root: it keeps a sibling such as "Applications2" from
        // matching as a prefix, and it leaves the root folder itself outside.
        layout.filesystemRoots = {root_.string() + "/Applications/", root_.string() + "/Library/", root_.string() + "/usr/local/"};
        layout.filesystemToolPaths = {chmod.pathString()};
        // Nothing is created at this path. mas is started through the fake sudo, which only
        // records the path as one of its arguments.
        layout.masToolPaths = {(dir / "bin" / "mas").string()};
        layout.brewToolPaths = {brew.pathString()};
        layout.sudoersDirectory = (dir / "etc" / "sudoers.d").string();
        layout.sudoPath = sudo.pathString();
        layout.temporaryDirectory = (dir / "tmp").string();
        // The lambda reads the member when it is called, so a test may set consoleUser after the
        // layout was built. It holds a pointer to the fixture, which must therefore outlive the
        // service's use of it.
        layout.consoleUser = [this] { return consoleUser; };
        return layout;
    }

    // The short form, without a caller identity; the tests that start brew or mas use
    // makeAskerService, which passes one.
    std::shared_ptr<Wardkeep> makeService() { return Wardkeep::create(layout(), clock, threads); }
    // brew and mas run as the user who asks, never as root: these tests ask as themselves, or as
    // nobody when they run as root (the fake sudo switches no user).
    static CallerIdentity asker() {
        // An ordinary user asks as itself. Root would be refused for brew and mas, so it asks as
        // nobody, and where that account does not exist it falls back to its own identity.
        if (::geteuid() != 0) return CallerIdentity::ofThisProcess();
        const passwd* nobody = ::getpwnam("nobody");
        return nobody != nullptr ? CallerIdentity::ofUser(nobody->pw_uid, nobody->pw_gid) : CallerIdentity::ofThisProcess();
    }
    // getpwuid returns a pointer into storage that a later call may overwrite, so the name is
    // copied into a string at once. The asker must have an entry in the password database.
    static std::string askerName() { return ::getpwuid(asker().uid)->pw_name; }
    static std::string askerHome() { return ::getpwuid(asker().uid)->pw_dir; }
    std::shared_ptr<Wardkeep> makeAskerService(const WardkeepSystemLayout& layout) {
        return Wardkeep::create(layout, clock, threads, asker());
    }

    // Returns at once with a future, so that a test can cancel the command or move the clock
    // before it reads the result. Promise and counter are shared with the callback, which may run
    // on another thread after this method has returned.
    std::future<CommandResult> command(Wardkeep& service, const std::string& id, const std::string& tool,
                                       const std::vector<std::string>& arguments) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        service.runCommandWithCommandID(id, tool, arguments, [promise, calls](std::int32_t status, std::string out, std::string err) {
            // A second reply would break the promise: exactly once.
            if (calls->fetch_add(1) == 0) promise->set_value(CommandResult{status, std::move(out), std::move(err)});
            else ADD_FAILURE() << "a second reply";
        });
        return promise->get_future();
    }

    // Like command, but through runProcess, which these tests use to start their own scripts and
    // fakes by path. With no timeout passed the service applies its own limit, 90 seconds in the
    // time-out test below.
    std::future<CommandResult> process(Wardkeep& service, const std::string& id, const std::string& tool,
                                       std::optional<double> timeout = std::nullopt) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        service.runProcess(id, tool, {}, std::nullopt, timeout, [promise](std::int32_t status, std::string out, std::string err) {
            promise->set_value(CommandResult{status, std::move(out), std::move(err)});
        });
        return promise->get_future();
    }

    // Gives up after 60 seconds of real time, so a reply that never comes ends in a failure and
    // not in a hang. The future is used up by this call and cannot be read again.
    static CommandResult get(std::future<CommandResult>& future) {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return future.get();
    }

    // The callback writes to a local variable by reference, so this works only because
    // cancelCommand calls it before returning.
    bool cancel(Wardkeep& service, const std::string& id) {
        bool found = false;
        service.cancelCommand(id, [&](bool value) { found = value; });
        return found;
    }

    TempDir dir;
    // Initialised from dir, which is why the temporary folder is declared first; the constructor's
    // body then creates the folders below it.
    std::filesystem::path root_ = dir.path() / "root";
    // Members are built before the constructor's body runs, so the bin folder is created here, by
    // the comma operator, and not left to the body. The fakes that follow rely on it.
    FakeTool chmod{(std::filesystem::create_directories(dir.path() / "bin"), dir.path() / "bin"), "chmod"};
    FakeTool sudo{dir.path() / "bin", "sudo"};  // starts brew and mas as the user who asks
    FakeTool brew{dir.path() / "bin", "brew"};
    std::optional<ConsoleUser> consoleUser;
    test::LogRecorder log;
    ManualClock clock;
    ThreadSet threads;  // joined first: waiting work sleeps on the clock
};

// The cases go through the gate from the outside in: the tool path, then the paths among the
// arguments, then the subcommand and its operand. Each checks the reply's text and, where the case
// gives one, the log line.
TEST_F(WardkeepServiceTest, TheGateAndTheRulesRefuseBeforeAnythingRuns) {
    const std::string root = root_.string();
    // A folder link inside an allowed root that leads out of it. A comparison of path text alone
    // would let through what lies behind it.
    std::filesystem::create_directory_symlink(dir / "outside", root_ / "Applications" / "link");
    const std::string mas = (dir / "bin" / "mas").string();
    const std::string tool = chmod.pathString();
    struct Case {
        std::string tool;
        std::vector<std::string> arguments;
        std::int32_t status;
        std::string standardError;
        std::string logLine;
    };
    const std::string noTarget = "Refusing to run without a system target path (Applications, Library, or usr/local)";
    // The tool is matched as written, so "bin//chmod" is refused although it names the allowed
    // file. Operands are tidied before they are reported: a closing slash goes, and
    // "/Applications/./link" becomes "/Applications/link". A ".." is refused outright, even in
    // "Library/../etc" or at the end. A mode or an owner is no target, so "-R user:staff" alone
    // fails for want of a path. For mas the operand must be one number made of ASCII digits, and
    // not 0.
    const std::vector<Case> cases{
        {"bin/rm", {"x"}, 126, "Tool not permitted: bin/rm", "Rejected: tool path does not start with /: bin/rm"},
        {"/usr/bin/env", {}, 126, "Tool not permitted: /usr/bin/env", "Rejected: tool not in allowlist: /usr/bin/env"},
        {dir.path().string() + "/bin//chmod", {"755", root + "/Applications/A.app"}, 126,
         "Tool not permitted: " + dir.path().string() + "/bin//chmod", "Rejected: tool not in allowlist: " + dir.path().string() + "/bin//chmod"},
        // The roots carry their trailing slash: the root folder itself is outside.
        {tool, {"755", root + "/Applications"}, 126, "Path outside allowlist: " + root + "/Applications",
         "Rejected filesystem command: path outside allowlist: " + root + "/Applications"},
        {tool, {"755", root + "/Applications/"}, 126, "Path outside allowlist: " + root + "/Applications",
         "Rejected filesystem command: path outside allowlist: " + root + "/Applications"},
        {tool, {"755", root + "/Library/../etc"}, 126, "Path traversal not permitted",
         "Rejected filesystem command: path traversal detected in argument: " + root + "/Library/../etc"},
        {tool, {"755", root + "/Applications/Example.app/.."}, 126, "Path traversal not permitted",
         "Rejected filesystem command: path traversal detected in argument: " + root + "/Applications/Example.app/.."},
        {tool, {"-R", "user:staff"}, 126, noTarget, "Rejected filesystem command: no system target path in args"},
        {tool, {}, 126, noTarget, "Rejected filesystem command: no system target path in args"},
        // A relative operand would be read from the daemon's folder "/": refused, even beside a
        // good one.
        {tool, {"-R", "755", "../etc", root + "/Applications/A.app"}, 126, "Path outside allowlist: ../etc",
         "Rejected filesystem command: path outside allowlist: ../etc"},
        // A link under a root that leads out of it: named as the caller wrote it, never where it leads.
        {tool, {"755", root + "/Applications/link/file"}, 126, "Path outside allowlist: " + root + "/Applications/link/file",
         "Rejected filesystem command: path outside allowlist: " + root + "/Applications/link/file"},
        {tool, {"755", root + "/Applications/./link"}, 126, "Path outside allowlist: " + root + "/Applications/link",
         "Rejected filesystem command: path outside allowlist: " + root + "/Applications/link"},
        {tool, {"755", "/etc/passwd"}, 126, "Path outside allowlist: /etc/passwd",
         "Rejected filesystem command: path outside allowlist: /etc/passwd"},
        {mas, {}, 126, "mas subcommand not permitted: (none)", "Rejected mas subcommand: (none)"},
        {mas, {"purchase", "1"}, 126, "mas subcommand not permitted: purchase", "Rejected mas subcommand: purchase"},
        {mas, {"upgrade"}, 126, "mas upgrade requires a single numeric App Store ID argument", "Rejected mas upgrade: invalid arguments"},
        {mas, {"upgrade", "12a"}, 126, "mas upgrade requires a single numeric App Store ID argument", "Rejected mas upgrade: invalid arguments"},
        // Digits of other scripts, an empty identifier and zero never reach the tool.
        {mas, {"upgrade", "\xD9\xA3"}, 126, "mas upgrade requires a single numeric App Store ID argument", "Rejected mas upgrade: invalid arguments"},
        {mas, {"install", ""}, 126, "mas install requires a single numeric App Store ID argument", "Rejected mas install: invalid arguments"},
        {mas, {"install", "0"}, 126, "mas install requires a single numeric App Store ID argument", "Rejected mas install: invalid arguments"},
        {mas, {"install", "1", "2"}, 126, "mas install requires a single numeric App Store ID argument", "Rejected mas install: invalid arguments"},
        {"/opt/homebrew/bin/brew", {"list"}, 126, "Tool not permitted: /opt/homebrew/bin/brew", ""},
    };
    auto service = makeService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + (c.arguments.empty() ? std::string() : c.arguments.back()));
        // The recorder keeps the lines of earlier cases, so what a case added is measured against
        // this count.
        const std::size_t before = log.messages("Daemon").size();
        auto future = command(*service, "C", c.tool, c.arguments);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // a refusal answers at once
        const CommandResult result = future.get();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, c.standardError);
        const auto messages = log.messages("Daemon");
        ASSERT_GE(messages.size(), before + 1);  // the gate's "runCommand: " line
        // A named refusal adds exactly one line after the gate's own, which gives before + 2, and
        // it is the last one.
        if (!c.logLine.empty()) {
            ASSERT_EQ(messages.size(), before + 2);
            EXPECT_EQ(messages.back(), c.logLine);
        } else if (c.status == 1) {
            EXPECT_EQ(messages.size(), before + 1);
        }
    }
    // Checked once after all cases: not one of the refused requests reached a tool.
    EXPECT_TRUE(chmod.invocations().empty());
    EXPECT_TRUE(sudo.invocations().empty());
}

// Covers the two ways an admitted command is carried out: chmod is done inside the daemon, and mas
// is started through sudo.
TEST_F(WardkeepServiceTest, AdmittedCommandsRunWithTheirArgumentsUnchanged) {
    sudo.otherwise(FakeResponse{.standardOutput = "mas ran\n"});
    // The "/./" is kept in the request on purpose: the gate has to open the right folder for it.
    const std::string target = root_.string() + "/Applications/./Example.app";
    auto service = makeService();

    // A filesystem command is done by the daemon itself on what the gate opened: the whole tree
    // changes, a link inside is passed over, and the tool never runs.
    std::filesystem::create_directories(root_ / "Applications" / "Example.app" / "Contents");
    std::ofstream(root_ / "Applications" / "Example.app" / "Contents" / "Info.plist") << "x";
    std::ofstream(dir / "outside" / "file") << "outside";
    ::chmod((dir / "outside" / "file").c_str(), 0600);
    // The link points at a file with mode 0600 outside the tree. A recursive change that followed
    // links would turn it into 0750.
    std::filesystem::create_symlink(dir / "outside" / "file", root_ / "Applications" / "Example.app" / "Contents" / "link");
    auto filesystem = command(*service, "F", chmod.pathString(), {"-R", "750", target});
    EXPECT_EQ(get(filesystem), (CommandResult{0, "", ""}));
    // The mask 07777 drops the file type and keeps the permission bits together with setuid,
    // setgid and sticky.
    EXPECT_EQ(test::modeOf(root_ / "Applications" / "Example.app") & 07777, 0750u);
    EXPECT_EQ(test::modeOf(root_ / "Applications" / "Example.app" / "Contents" / "Info.plist") & 07777, 0750u);
    EXPECT_EQ(test::modeOf(dir / "outside" / "file") & 07777, 0600u);
    // The daemon words the error as chmod itself would and answers 1, so a client cannot tell that
    // the tool was not run.
    auto missing = command(*service, "G", chmod.pathString(), {"755", root_.string() + "/Applications/Missing.app"});
    EXPECT_EQ(get(missing), (CommandResult{1, "", "chmod: " + root_.string() + "/Applications/Missing.app: No such file or directory\n"}));
    EXPECT_TRUE(chmod.invocations().empty());

    // mas runs as the user who asks, whoever is at the console, through sudo with a clean
    // environment; the SUDO_ variables name that user.
    consoleUser = ConsoleUser{"tester", 0};
    // The console user set above has uid 0, yet the arguments recorded below name the asker, so
    // the identity comes from the connection and not from the console.
    auto askedService = makeAskerService(layout());
    const char* savedPath = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may become invalid at the setenv that
    // follows.
    const std::string saved = savedPath ? savedPath : "";
    ::setenv("PATH", "/usr/bin:/usr/local/bin:/bin", 1);
    auto store = command(*askedService, "M", (dir / "bin" / "mas").string(), {"install", "497799835"});
    // The reply is awaited before PATH is put back, so the command line is built while the test's
    // value is in force.
    const CommandResult installed = get(store);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(installed.status, 0) << installed.standardError;
    EXPECT_EQ(installed.standardOutput, "mas ran\n");
    // Asserted before the indexing below, which would read past the end if sudo had not been
    // called.
    ASSERT_EQ(sudo.invocations().size(), 1u);
    const std::string uid = std::to_string(asker().uid);
    const std::string gid = std::to_string(::getpwuid(asker().uid)->pw_gid);
    // The environment is handed over as arguments of /usr/bin/env. PATH gets the missing tool
    // folders in front: /usr/local/bin is already in the test's "/usr/bin:/usr/local/bin:/bin", so
    // it keeps its place and is not added again, and three folders go before it.
    EXPECT_EQ(sudo.invocations()[0].arguments,
              (std::vector<std::string>{"-u", askerName(), "--set-home", "/usr/bin/env",
                                        "PATH=/usr/local/sbin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin:/usr/local/bin:/bin",
                                        "HOME=" + askerHome(), "USER=" + askerName(), "SUDO_UID=" + uid,
                                        "SUDO_USER=" + askerName(), "SUDO_GID=" + gid, (dir / "bin" / "mas").string(),
                                        "install", "497799835"}));
}

// Both the tool and a grandchild must be gone after the limit, and the command's id must be free
// again.
TEST_F(WardkeepServiceTest, ATimeOutEndsTheWholeGroupAndUnregistersTheCommand) {
    FakeTool slow(dir / "bin", "slow");
    slow.otherwise(FakeResponse{.standardError = "working\n", .sleepSeconds = 600, .grandchildSleepSeconds = 600});
    auto service = makeService();
    // Without a timeout the limit is 90 seconds. The one of 900.5 is reported as "900s", so the
    // message drops the fraction.
    for (const auto& [timeout, seconds] : std::vector<std::pair<std::optional<double>, std::string>>{{std::nullopt, "90"}, {900.5, "900"}}) {
        SCOPED_TRACE(seconds);
        // The fake keeps the calls of the earlier round, so this round waits for one call more
        // than there were before.
        const std::size_t started = slow.invocations().size();
        auto future = process(*service, "T" + seconds, slow.pathString(), timeout);
        ASSERT_TRUE(slow.waitUntilSleeping(started + 1));
        // The tool being up does not mean that the service already waits on the clock. Advancing
        // before it does could leave the limit still ahead and the reply missing.
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_TRUE(service->isRegistered("T" + seconds));
        clock.advance(timeout.value_or(90));
        const CommandResult result = get(future);
        EXPECT_EQ(result.status, 124);
        // The tool's own shell may report its child's end before its own.
        EXPECT_TRUE(result.standardError.starts_with("working\n")) << result.standardError;
        EXPECT_TRUE(result.standardError.ends_with("\n\nProcess timed out after " + seconds + "s and was killed"))
            << result.standardError;
        // Checked right after the reply: the command has to be unregistered before its result is
        // delivered.
        EXPECT_FALSE(service->isRegistered("T" + seconds));
        const auto invocation = slow.invocations().back();
        EXPECT_TRUE(processEnded(invocation.pid));
        ASSERT_TRUE(invocation.grandchildPid.has_value());
        // The grandchild would sleep 600 seconds by itself, so its quick end shows that more than
        // the direct child was killed.
        EXPECT_TRUE(processEnded(*invocation.grandchildPid));
        // An id whose command has ended is unknown again, so cancelling it finds nothing.
        EXPECT_FALSE(cancel(*service, "T" + seconds));
    }
}

// Looks at how far a cancel reaches: down the whole tree, even to a process that has left the
// group, but not across to another service object.
TEST_F(WardkeepServiceTest, CancelEndsTheTreeOfItsOwnConnectionOnly) {
    // Two children in the command's group, and one that left it for a session of its own.
    const auto script = dir / "bin" / "tree";
    {
        // The inner block closes the stream before the script is run. An open one might not have
        // written everything yet, and Linux refuses to execute a file that is open for writing.
        std::ofstream out(script);
        // The script writes "leader" last, so once that file has a number the other three were
        // written before it. The final wait keeps the leader alive until its children have ended.
        out << "#!/bin/sh\ncd \"$1\"\nsleep 600 & echo $! > child1\nsleep 600 & echo $! > child2\n"
               "setsid sleep 600 & echo $! > escaped\necho $$ > leader\nwait\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Each object stands for one client connection and has its own register of commands.
    auto first = makeService();
    auto second = makeService();
    auto promise = std::make_shared<std::promise<CommandResult>>();
    // The one argument is the folder the script changes into, so the pid files land where readPid
    // looks for them.
    first->runProcess("C1", script.string(), {dir.path().string()}, std::nullopt, std::nullopt,
                      [promise](std::int32_t status, std::string out, std::string err) {
                          promise->set_value(CommandResult{status, std::move(out), std::move(err)});
                      });
    auto future = promise->get_future();
    const pid_t leader = readPid(dir / "leader");
    const pid_t child1 = readPid(dir / "child1"), child2 = readPid(dir / "child2"), escaped = readPid(dir / "escaped");
    ASSERT_GT(leader, 0);
    // The escaped child has left only once setsid has run in it; until then it is an ordinary
    // member of the group, and a cancel in between would test nothing of the escape.
    ASSERT_TRUE(hasOwnSession(escaped)) << escaped;
    EXPECT_FALSE(cancel(*second, "C1"));  // another connection's object does not know it
    EXPECT_FALSE(cancel(*first, "unknown"));
    // Comes after the two refused cancels, which must have left the command running.
    EXPECT_TRUE(cancel(*first, "C1"));
    const CommandResult result = get(future);
    // Its children end first and its wait returns; a cancelled command still reports SIGTERM.
    EXPECT_EQ(result.status, SIGTERM);
    // A signal to the process group does not reach the escaped child, as it has a session of its
    // own, so the service has to find it by other means. It must end like the rest.
    for (pid_t pid : {leader, child1, child2, escaped}) EXPECT_TRUE(processEnded(pid)) << pid;
    EXPECT_FALSE(first->isRegistered("C1"));
    const auto messages = log.messages("Daemon");
    // The log is searched and not compared by position, because lines about other events may lie
    // in between.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Cancel requested for unknown command id: unknown"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Cancelling command id: C1"), messages.end());
}

// Follows the exit status, both outputs and the closing log line of a process that ends by itself,
// then a tool that cannot be started.
TEST_F(WardkeepServiceTest, RunnerReportsStatusesAndKeepsOutputWithinItsCap) {
    FakeTool tool(dir / "bin", "tool");
    tool.on({}, FakeResponse{});
    auto service = makeService();
    struct Case {
        FakeResponse response;
        std::int32_t status;
        std::string standardOutput;
        std::string standardError;
        std::string logLine;  // with "PID <n>" for the pid
    };
    // A stream that runs over the limit is cut to exactly that many bytes and the note is
    // appended, so the reply is longer than the limit by the length of the note.
    const std::string capped = std::string(Wardkeep::kMaximumOutputBytesPerStream, 'o') + std::string(Wardkeep::kOutputTruncatedNote);
    // The bytes FF FE are not valid UTF-8, and the whole error text then comes back empty, even
    // the readable " bad"; the exit code 3 and the other stream are unaffected. The last case
    // writes 100000 bytes more than the limit and still ends with code 0, so the surplus is read
    // and dropped and does not block or kill the tool.
    const std::vector<Case> cases{
        {FakeResponse{}, 0, "", "", "exited with code 0"},
        {FakeResponse{.standardOutput = "text", .standardError = "\xFF\xFE bad", .exitCode = 3}, 3, "text", "", "exited with code 3"},
        {FakeResponse{.floodStandardOutput = Wardkeep::kMaximumOutputBytesPerStream + 100000}, 0, capped, "", "exited with code 0"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        // A fake under its own name for each case, so that its first recorded call is the one this
        // case made.
        FakeTool each(dir / "bin", "tool" + std::to_string(index));
        each.otherwise(c.response);
        auto future = process(*service, "R" + std::to_string(index++), each.pathString());
        const CommandResult result = get(future);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.standardOutput, c.standardOutput);
        EXPECT_EQ(result.standardError, c.standardError);
        const auto messages = log.messages("Daemon");
        // The closing line must be the last one logged when the reply arrives, and it names the
        // pid that the tool itself recorded.
        EXPECT_EQ(messages.back(), "Process PID " + std::to_string(each.invocations().at(0).pid) + " " + c.logLine);
    }
    auto missing = process(*service, "M", (dir / "bin" / "missing").string());
    const CommandResult result = get(missing);
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError.rfind("Failed to start tool: ", 0), 0u) << result.standardError;
    // A start that failed must leave no registration behind.
    EXPECT_FALSE(cancel(*service, "M"));
}

// Reads the embedded lists back through the parser, so a slip in their text or a value that
// drifted from the code's constants shows up here.
TEST(WardkeepPropertyLists, TheDaemonReportsWhatItShips) {
    auto info = readPropertyList(wardkeepInfoPropertyList());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info->stringAt("CFBundleIdentifier"), "com.tandrel.pro.Wardkeep");
    const PropertyList::Array* clients = info->arrayAt("SMAuthorizedClients");
    // This assertion and the next two guard the pointers and the index used afterwards, so a
    // changed list fails the test without crashing it.
    ASSERT_NE(clients, nullptr);
    ASSERT_EQ(clients->size(), 1u);
    ASSERT_NE((*clients)[0].asString(), nullptr);
    EXPECT_EQ(*(*clients)[0].asString(), kWardkeepClientRequirement);
    EXPECT_EQ(Wardkeep::versionFromInfoPropertyList(wardkeepInfoPropertyList()), "15");

    auto launchd = readPropertyList(wardkeepLaunchdPropertyList());
    ASSERT_TRUE(launchd.has_value());
    EXPECT_EQ(*launchd->stringAt("Label"), "com.tandrel.pro.Wardkeep");
    EXPECT_EQ(*launchd->stringAt("BundleProgram"), "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep");
    // The count fixes the list at three keys: Label, BundleProgram and one more, so adding or
    // dropping an entry has to be done knowingly.
    EXPECT_EQ(launchd->asDictionary()->size(), 3u);

    // Each of the two lists below completes this opening with one entry and the closing tags.
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
    // A list without CFBundleVersion gives "0", and so does one that holds the version as an
    // integer: only a string counts.
    EXPECT_EQ(Wardkeep::versionFromInfoPropertyList(head + "<key>CFBundleName</key><string>W</string></dict></plist>"), "0");
    EXPECT_EQ(Wardkeep::versionFromInfoPropertyList(head + "<key>CFBundleVersion</key><integer>15</integer></dict></plist>"), "0");
    // The socket the systemd unit listens on is the one the daemon binds without it.
    EXPECT_NE(wardkeepSocketUnit(kWardkeepSocketPath, "sudo").find("ListenStream=" + WardkeepConfiguration().socketPath.string() + "\n"),
              std::string::npos);
}

// A good file is loaded first, so that the refusals further down cannot come from a loader that
// refuses everything.
TEST(WardkeepConfigurationFile, OnlyATrustedWellFormedFileIsRead) {
    TempDir dir;
    const auto good = dir.write("good.json", R"({"socketPath":"/run/x.sock","consoleUser":{"name":"a","uid":501},)"
                                             R"("filesystemRoots":["/srv/Applications/"],"masToolPaths":["/srv/mas"],)"
                                             R"("applicationRoots":["/srv/Apps/"],"sudoersDirectory":"/srv/sudoers.d","visudoPath":"/usr/sbin/visudo",)"
                                             R"("developmentAnchorApproval":"asked for by an administrator"})");
    ::chmod(good.c_str(), 0644);
    auto loaded = loadWardkeepConfiguration(good, true);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->socketPath, "/run/x.sock");
    EXPECT_EQ(loaded->layout.filesystemRoots, std::vector<std::string>{"/srv/Applications/"});
    // The file holds a fixed name and uid, while the layout holds a function, so the loader wraps
    // the values and the test has to call it.
    EXPECT_EQ(loaded->layout.consoleUser()->uid, 501u);
    EXPECT_EQ(loaded->layout.applicationRoots, std::vector<std::string>{"/srv/Apps/"});
    EXPECT_EQ(loaded->layout.sudoersDirectory, "/srv/sudoers.d");
    // Earlier versions' key is still read; shipped values stay where the file says nothing.
    EXPECT_TRUE(loaded->layout.filesystemToolPaths.empty());

    // The group may write to a file with mode 0664, so someone other than its owner could change
    // what the daemon obeys.
    const auto writable = dir.write("writable.json", "{}");
    ::chmod(writable.c_str(), 0664);
    // The link leads to the file that was accepted above, so its refusal is due to the link and
    // not to the contents.
    std::filesystem::create_symlink(good, dir / "link.json");
    // Each body has its own mistake: an unknown key, 501.0 where a whole number is needed, a
    // relative tool path, a root without its closing slash, or one tool in two lists. In
    // "dotted.json" the root "/usr/./local/../local/" comes down to /usr/local/, which is refused
    // in its plain form too.
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"unknown.json", R"({"socketPath":"/run/x.sock","skipPeerCheck":true})"},
             {"type.json", R"({"consoleUser":{"name":"a","uid":501.0}})"},
             {"relative.json", R"({"runuserPath":"bin/runuser"})"},
             {"root.json", R"({"filesystemRoots":["/Applications"]})"},
             {"application-root.json", R"({"applicationRoots":["/Applications"]})"},
             // Nothing may be made where root looks for programs, nor above it.
             {"usr-local.json", R"({"filesystemRoots":["/usr/local/"]})"},
             {"usr-local-bin.json", R"({"filesystemRoots":["/Applications/","/usr/local/bin/"]})"},
             {"below-bin.json", R"({"filesystemRoots":["/usr/bin/x/"]})"},
             {"usr.json", R"({"applicationRoots":["/usr/"]})"},
             {"everything.json", R"({"filesystemRoots":["/"]})"},
             {"dotted.json", R"({"filesystemRoots":["/usr/./local/../local/"]})"},
             {"visudo.json", R"({"visudoPath":"visudo"})"},
             {"approval.json", R"({"developmentAnchorApproval":true})"},
             {"overlap.json", R"({"filesystemToolPaths":["/bin/chmod"],"masToolPaths":["/bin/chmod"]})"},
             {"text.json", "not json"}}) {
        SCOPED_TRACE(name);
        // The file is then closed to everyone but its owner, so that the refusal comes from what
        // it says and not from its mode.
        const auto file = dir.write(name, body);
        ::chmod(file.c_str(), 0600);
        EXPECT_FALSE(loadWardkeepConfiguration(file, true).has_value());
    }
    EXPECT_FALSE(loadWardkeepConfiguration(writable, true).has_value());
    EXPECT_FALSE(loadWardkeepConfiguration(dir / "link.json", true).has_value());
    // The second argument decides about a file that does not exist: with true it is an error, with
    // false a configuration is returned all the same.
    EXPECT_FALSE(loadWardkeepConfiguration(dir / "absent.json", true).has_value());
    EXPECT_TRUE(loadWardkeepConfiguration(dir / "absent.json", false).has_value());
}

// The rule files and check folders a Homebrew run may leave.
std::vector<std::string> sudoersLeftovers(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // Both folders are made by the fixture's constructor; iterating over one that is missing would
    // throw.
    for (const auto& folder : {dir / "etc" / "sudoers.d", dir / "tmp"})
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
    return names;
}

// First come refusals that depend on the arguments, then those that depend on who asks. The fake
// sudo must not be called in either part.
TEST_F(WardkeepServiceTest, BrewRequestsPassTheirRulesBeforeAnythingStarts) {
    consoleUser = ConsoleUser{"tester", ::getuid()};
    const std::string brewPath = brew.pathString();
    struct Case {
        std::vector<std::string> arguments;
        // For {"upgrade", "-v"} this is "-v". An empty operand is refused as well, and its message
        // then ends after the colon and the space.
        std::string refused;  // the argument named in the reply and the log line; "" for a subcommand
    };
    // The subcommand is judged first, and after it the operands one by one. Among the refused ones
    // are a name with a tap path, options outside the permitted form, names that begin with '+' or
    // '.', and names with a space, a newline or a non-ASCII letter. The closing newline in
    // "firefox\n" matters because a loose pattern match may accept it.
    const std::vector<Case> arguments{
        {{}, ""},
        {{"doctor"}, ""},
        {{"tap", "x"}, ""},
        {{"upgrade", "homebrew/cask/firefox"}, "homebrew/cask/firefox"},
        {{"upgrade", "--json="}, "--json="},
        {{"upgrade", "--json=v 2"}, "--json=v 2"},
        {{"upgrade", "--output=v2"}, "--output=v2"},
        {{"upgrade", "-v"}, "-v"},
        {{"upgrade", ""}, ""},
        {{"upgrade", "+foo"}, "+foo"},
        {{"upgrade", ".foo"}, ".foo"},
        {{"upgrade", "firefox\n"}, "firefox\n"},
        {{"upgrade", "--json=v2\n"}, "--json=v2\n"},
        {{"upgrade", "fire fox"}, "fire fox"},
        {{"upgrade", "f\xC3\xA9"}, "f\xC3\xA9"},
    };
    auto service = makeAskerService(layout());
    for (const Case& c : arguments) {
        // Works out which of the two messages to expect: no argument, a single one or "tap" fails
        // on the subcommand, the rest on an operand. So {"tap", "x"} is reported as "tap", and no
        // arguments at all as "(none)".
        const bool subcommand = c.arguments.empty() || c.arguments.size() == 1 || c.arguments.front() == "tap";
        const std::string named = subcommand ? (c.arguments.empty() ? "(none)" : c.arguments.front()) : c.refused;
        SCOPED_TRACE(named);
        auto future = command(*service, "B", brewPath, c.arguments);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const CommandResult result = future.get();
        EXPECT_EQ(result.status, 126);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, (subcommand ? "brew subcommand not permitted: " : "brew argument not permitted: ") + named);
        std::string logged = named;  // the log keeps a line on one line
        // The reply carries the newline unchanged, but the log must show a space: "firefox\n" is
        // logged as "firefox ", so a request cannot add a line of its own to the log.
        std::replace(logged.begin(), logged.end(), '\n', ' ');
        EXPECT_EQ(log.messages("Daemon").back(), (subcommand ? "Rejected brew subcommand: " : "Rejected brew argument: ") + logged);
    }
    // Asked by root, or by a user the password database does not know: neither brew nor mas runs,
    // whoever is at the console.
    consoleUser = ConsoleUser{askerName(), asker().uid};
    const std::string masPath = (dir / "bin" / "mas").string();
    struct Asker {
        CallerIdentity caller;
        std::string tool;
        std::vector<std::string> arguments;
        std::int32_t status;
        std::string standardError;
    };
    // Root is refused by rule with 126. A uid without an entry in the password database gets 1,
    // since there is no account name to run the tool under.
    for (const Asker& asker : {Asker{CallerIdentity{0, 0, {}}, brewPath, {"upgrade", "firefox"}, 126,
                                     "brew does not run as root: ask as the administrator whose Homebrew it is"},
                               Asker{CallerIdentity{0, 0, {}}, masPath, {"upgrade", "497"}, 126,
                                     "mas does not run as root: ask as the administrator whose App Store apps it updates"},
                               Asker{CallerIdentity{3999999, 3999999, {}}, brewPath, {"upgrade", "firefox"}, 1,
                                     "Could not determine the requesting user"},
                               Asker{CallerIdentity{3999999, 3999999, {}}, masPath, {"outdated"}, 1,
                                     "Could not determine the requesting user"}}) {
        SCOPED_TRACE(asker.tool + " " + std::to_string(asker.caller.uid));
        auto askedService = Wardkeep::create(layout(), clock, threads, asker.caller);
        auto future = command(*askedService, "B", asker.tool, asker.arguments);
        const CommandResult result = get(future);
        EXPECT_EQ(result.status, asker.status);
        EXPECT_EQ(result.standardError, asker.standardError);
    }
    EXPECT_TRUE(sudo.invocations().empty());
    // Nothing may be left in the sudoers folder or in the temporary one after a refusal.
    EXPECT_TRUE(sudoersLeftovers(dir.path()).empty());
}

// brew runs as the user who asks, whoever is at the console, with that user's rights and nothing
// more: no sudoers rule is written for any user (a passwordless rule would give every process of
// that user root), and only files with the old rules' prefix are removed from the sudoers folder.
TEST_F(WardkeepServiceTest, ABrewRunWritesNoSudoersRuleForAnyUser) {
    // The later cases need a real uid and group from the password database, so the test stops when
    // the account is missing.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* name;
        ConsoleUser user;
        std::optional<gid_t> administratorGroup;
    };
    // Three console users with five subcommands each make 15 runs. The outcome must be the same in
    // all of them, so neither the console user nor membership of the administrator group may make
    // a difference.
    const std::vector<Case> cases{
        {"root", ConsoleUser{"tester", 0}, std::nullopt},
        {"a member of the administrator group", ConsoleUser{"nobody", nobody->pw_uid}, nobody->pw_gid},
        {"a user outside the administrator group", ConsoleUser{"nobody", nobody->pw_uid}, std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        for (const char* subcommand : {"upgrade", "install", "reinstall", "uninstall", "list"}) {
            SCOPED_TRACE(std::string(c.name) + " " + subcommand);
            consoleUser = c.user;
            // The names run from sudo-0 to sudo-14, which keeps the calls recorded in one round
            // apart from those of the next.
            FakeTool held(dir / "bin", "sudo-" + std::to_string(index++));
            // Held until released, so the folders can be inspected while brew would be running. A
            // rule written for the run and removed afterwards would escape a check made only at
            // the end.
            held.otherwise(FakeResponse{.standardOutput = "upgraded\n", .holdUntilReleased = true});
            auto layout = this->layout();
            layout.sudoPath = held.pathString();
            layout.administratorGroup = c.administratorGroup;
            auto service = makeAskerService(layout);
            auto future = command(*service, "B", brew.pathString(), {subcommand, "firefox"});
            // The folders are looked at only after the tool is known to be up; an earlier look
            // would prove nothing about the run.
            ASSERT_TRUE(held.waitUntilSleeping(1));
            EXPECT_TRUE(sudoersLeftovers(dir.path()).empty());  // while it runs
            held.release();
            const CommandResult result = get(future);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.standardOutput, "upgraded\n");
            // Looked at once more after the reply, for anything written while the run was being
            // wrapped up.
            EXPECT_TRUE(sudoersLeftovers(dir.path()).empty());
        }
    }

    consoleUser = ConsoleUser{"tester", ::getuid()};
    sudo.otherwise(FakeResponse{.standardOutput = "upgraded\n"});
    auto service = makeAskerService(layout());
    const char* savedPath = std::getenv("PATH");
    const std::string saved = savedPath ? savedPath : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    auto future = command(*service, "B", brew.pathString(), {"upgrade", "--cask", "--json=v2", "firefox", "libfoo@1.2", "c++"});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(get(future).status, 0);
    EXPECT_EQ(sudo.invocations().front().arguments,
              (std::vector<std::string>{"-u", askerName(), "--set-home", "/usr/bin/env",
                                        "PATH=/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin:/bin",
                                        "HOME=" + askerHome(), "USER=" + askerName(), "HOMEBREW_NO_AUTO_UPDATE=1",
                                        "HOMEBREW_NO_INSTALL_CLEANUP=1", "HOMEBREW_NO_ANALYTICS=1", "HOMEBREW_NO_ENV_HINTS=1",
                                        brew.pathString(), "upgrade", "--cask", "--json=v2", "firefox", "libfoo@1.2", "c++"}));
    // Covers all the runs above, because the recorder lives as long as the fixture.
    for (const auto& message : log.messages("Daemon")) EXPECT_EQ(message.find("sudoers"), std::string::npos) << message;
}

// Failure, time-out, cancellation and a launcher that cannot start must each bring back a reply,
// and no rule file may be left after them.
TEST_F(WardkeepServiceTest, EveryEndingOfABrewRunIsReported) {
    // The failing answer is tied to this prefix, so the status 1 checked below shows as well that
    // sudo was asked to switch to the asker.
    sudo.onPrefix({"-u", askerName(), "--set-home", "/usr/bin/env"}, FakeResponse{.standardError = "failed\n", .exitCode = 1});
    auto service = makeAskerService(layout());
    // Failure.
    auto failed = command(*service, "F", brew.pathString(), {"install", "firefox"});
    const CommandResult failure = get(failed);
    EXPECT_EQ(failure.status, 1);
    EXPECT_EQ(failure.standardError, "failed\n");

    // Time-out and cancellation.
    FakeTool slow(dir / "bin", "slow-sudo");
    // Sleeps 900 seconds, longer than the limit of 600 for brew, so the tool cannot finish before
    // it is stopped.
    slow.otherwise(FakeResponse{.sleepSeconds = 900});
    for (const bool timedOut : {true, false}) {
        SCOPED_TRACE(timedOut ? "time-out" : "cancel");
        // A copy of the fixture's layout in which only sudo is replaced. The local name hides the
        // method, hence the explicit this.
        auto layout = this->layout();
        layout.sudoPath = slow.pathString();
        auto slowService = makeAskerService(layout);
        // The same fake serves both rounds, so the second waits for its second call.
        const std::size_t started = slow.invocations().size();
        auto future = command(*slowService, "S", brew.pathString(), {"reinstall", "firefox"});
        ASSERT_TRUE(slow.waitUntilSleeping(started + 1));
        if (timedOut) {
            ASSERT_TRUE(clock.waitForSleepers(1));
            // A brew command gets 600 seconds, where a process started without a timeout gets 90.
            clock.advance(600);
            const CommandResult result = get(future);
            EXPECT_EQ(result.status, 124);
            EXPECT_TRUE(result.standardError.ends_with("\nProcess timed out after 600s and was killed")) << result.standardError;
        } else {
            EXPECT_TRUE(cancel(*slowService, "S"));
            // Only a status other than 0 is asked for here; the exact value for a cancelled
            // command is checked in the test of the process tree.
            EXPECT_NE(get(future).status, 0);
        }
    }

    // A launcher that cannot start.
    auto layout = this->layout();
    // sudo is the program that is really started, so a missing sudo counts as a failed start, with
    // 127 and a reason, although the fake brew exists.
    layout.sudoPath = (dir / "bin" / "absent").string();
    auto broken = makeAskerService(layout);
    auto future = command(*broken, "X", brew.pathString(), {"uninstall", "firefox"});
    const CommandResult result = get(future);
    EXPECT_EQ(result.status, 127);
    EXPECT_TRUE(result.standardError.starts_with("Failed to start tool: ")) << result.standardError;
    EXPECT_TRUE(sudoersLeftovers(dir.path()).empty());
}

TEST_F(WardkeepServiceTest, RulesOfEarlierVersionsAreRemovedWhenAServiceIsCreated) {
    const auto folder = dir / "etc" / "sudoers.d";
    const std::string stale = (folder / "tandrel-brew-STALE").string();
    // One file has the prefix of the old rules and the other has not, so the clean-up has
    // something to remove and something to leave alone.
    for (const auto& path : {stale, (folder / "other-rule").string()}) std::ofstream(path) << "x";
    // Creating the service is enough to trigger the clean-up; no command is sent in this test.
    auto service = makeService();
    // The listing is compared whole, which shows both that the stale rule is gone and that the
    // foreign one has survived.
    EXPECT_EQ(test::folderEntries(folder), (std::vector<std::string>{"other-rule"}));
    const auto messages = log.messages("Daemon");
    // The log names the full path of the removed file, so an administrator can see what was taken
    // away.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Cleaned up stale sudoers rule: " + stale), messages.end());
}

}  // namespace
}  // namespace tandrel
