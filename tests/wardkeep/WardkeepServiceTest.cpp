#include "Wardkeep.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "support/FakeTool.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;
using test::TempDir;

struct CommandResult {
    std::int32_t status = -1;
    std::string standardOutput;
    std::string standardError;
};

// Gone, or a zombie waiting for a parent that is not us.
bool processEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            const auto close = line.rfind(')');
            if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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
    }

    WardkeepSystemLayout layout() const {
        WardkeepSystemLayout layout;
        layout.filesystemRoots = {root_.string() + "/Applications/", root_.string() + "/Library/", root_.string() + "/usr/local/"};
        layout.filesystemToolPaths = {chmod.pathString()};
        layout.masToolPaths = {(dir / "bin" / "mas").string()};
        layout.launchctlPath = launchctl.pathString();
        layout.consoleUser = [this] { return consoleUser; };
        return layout;
    }

    std::shared_ptr<Wardkeep> makeService() { return Wardkeep::create(layout(), clock, threads); }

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

    std::future<CommandResult> process(Wardkeep& service, const std::string& id, const std::string& tool,
                                       std::optional<double> timeout = std::nullopt) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        service.runProcess(id, tool, {}, std::nullopt, timeout, [promise](std::int32_t status, std::string out, std::string err) {
            promise->set_value(CommandResult{status, std::move(out), std::move(err)});
        });
        return promise->get_future();
    }

    static CommandResult get(std::future<CommandResult>& future) {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return future.get();
    }

    bool cancel(Wardkeep& service, const std::string& id) {
        bool found = false;
        service.cancelCommand(id, [&](bool value) { found = value; });
        return found;
    }

    TempDir dir;
    std::filesystem::path root_ = dir.path() / "root";
    FakeTool chmod{(std::filesystem::create_directories(dir.path() / "bin"), dir.path() / "bin"), "chmod"};
    FakeTool launchctl{dir.path() / "bin", "launchctl"};
    std::optional<ConsoleUser> consoleUser;
    test::LogRecorder log;
    ManualClock clock;
    ThreadSet threads;  // joined first: waiting work sleeps on the clock
};

TEST_F(WardkeepServiceTest, TheGateAndTheRulesRefuseBeforeAnythingRuns) {
    const std::string root = root_.string();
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
        // A link under a root that leads out of it.
        {tool, {"755", root + "/Applications/link/file"}, 126, "Path outside allowlist: " + (dir / "outside" / "file").string(),
         "Rejected filesystem command: path outside allowlist: " + (dir / "outside" / "file").string()},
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
        // Nobody at the console: status 1 and no log line.
        {mas, {"outdated", "--anything"}, 1, "Could not determine console user", ""},
        {"/opt/homebrew/bin/brew", {"list"}, 126, "Tool not permitted: /opt/homebrew/bin/brew", ""},
    };
    auto service = makeService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + (c.arguments.empty() ? std::string() : c.arguments.back()));
        const std::size_t before = log.messages("Daemon").size();
        auto future = command(*service, "C", c.tool, c.arguments);
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // a refusal answers at once
        const CommandResult result = future.get();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, c.standardError);
        const auto messages = log.messages("Daemon");
        ASSERT_GE(messages.size(), before + 1);  // the gate's "runCommand: " line
        if (!c.logLine.empty()) {
            ASSERT_EQ(messages.size(), before + 2);
            EXPECT_EQ(messages.back(), c.logLine);
        } else if (c.status == 1) {
            EXPECT_EQ(messages.size(), before + 1);
        }
    }
    EXPECT_TRUE(chmod.invocations().empty());
    EXPECT_TRUE(launchctl.invocations().empty());
}

TEST_F(WardkeepServiceTest, AdmittedCommandsRunWithTheirArgumentsUnchanged) {
    chmod.otherwise(FakeResponse{.standardOutput = "changed\n"});
    launchctl.otherwise(FakeResponse{.standardOutput = "mas ran\n"});
    consoleUser = ConsoleUser{"tester", ::getuid()};
    const std::string target = root_.string() + "/Applications/./Example.app";
    auto service = makeService();

    auto filesystem = command(*service, "F", chmod.pathString(), {"-R", "755", target});
    const CommandResult changed = get(filesystem);
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.standardOutput, "changed\n");
    ASSERT_EQ(chmod.invocations().size(), 1u);
    EXPECT_EQ(chmod.invocations()[0].arguments, (std::vector<std::string>{"-R", "755", target}));

    const char* savedPath = std::getenv("PATH");
    const std::string saved = savedPath ? savedPath : "";
    ::setenv("PATH", "/usr/bin:/usr/local/bin:/bin", 1);
    auto store = command(*service, "M", (dir / "bin" / "mas").string(), {"install", "497799835"});
    const CommandResult installed = get(store);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.standardOutput, "mas ran\n");
    ASSERT_EQ(launchctl.invocations().size(), 1u);
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    EXPECT_EQ(launchctl.invocations()[0].arguments,
              (std::vector<std::string>{"asuser", uid, "/usr/bin/env", "SUDO_UID=" + uid, "SUDO_USER=tester",
                                        "SUDO_GID=" + gid,
                                        "PATH=/usr/local/sbin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin:/usr/local/bin:/bin",
                                        (dir / "bin" / "mas").string(), "install", "497799835"}));
}

TEST_F(WardkeepServiceTest, ATimeOutEndsTheWholeGroupAndUnregistersTheCommand) {
    FakeTool slow(dir / "bin", "slow");
    slow.otherwise(FakeResponse{.standardError = "working\n", .sleepSeconds = 600, .grandchildSleepSeconds = 600});
    auto service = makeService();
    for (const auto& [timeout, seconds] : std::vector<std::pair<std::optional<double>, std::string>>{{std::nullopt, "90"}, {900.5, "900"}}) {
        SCOPED_TRACE(seconds);
        const std::size_t started = slow.invocations().size();
        auto future = process(*service, "T" + seconds, slow.pathString(), timeout);
        ASSERT_TRUE(slow.waitUntilSleeping(started + 1));
        ASSERT_TRUE(clock.waitForSleepers(1));
        EXPECT_TRUE(service->isRegistered("T" + seconds));
        clock.advance(timeout.value_or(90));
        const CommandResult result = get(future);
        EXPECT_EQ(result.status, 124);
        EXPECT_EQ(result.standardError, "working\n\nProcess timed out after " + seconds + "s and was killed");
        EXPECT_FALSE(service->isRegistered("T" + seconds));
        const auto invocation = slow.invocations().back();
        EXPECT_TRUE(processEnded(invocation.pid));
        ASSERT_TRUE(invocation.grandchildPid.has_value());
        EXPECT_TRUE(processEnded(*invocation.grandchildPid));
        EXPECT_FALSE(cancel(*service, "T" + seconds));
    }
}

TEST_F(WardkeepServiceTest, CancelEndsTheTreeOfItsOwnConnectionOnly) {
    // Two children in the command's group, and one that left it for a session of its own.
    const auto script = dir / "bin" / "tree";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\ncd \"$1\"\nsleep 600 & echo $! > child1\nsleep 600 & echo $! > child2\n"
               "setsid sleep 600 & echo $! > escaped\necho $$ > leader\nwait\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto first = makeService();
    auto second = makeService();
    auto promise = std::make_shared<std::promise<CommandResult>>();
    first->runProcess("C1", script.string(), {dir.path().string()}, std::nullopt, std::nullopt,
                      [promise](std::int32_t status, std::string out, std::string err) {
                          promise->set_value(CommandResult{status, std::move(out), std::move(err)});
                      });
    auto future = promise->get_future();
    const pid_t leader = readPid(dir / "leader");
    const pid_t child1 = readPid(dir / "child1"), child2 = readPid(dir / "child2"), escaped = readPid(dir / "escaped");
    ASSERT_GT(leader, 0);
    EXPECT_FALSE(cancel(*second, "C1"));  // another connection's object does not know it
    EXPECT_FALSE(cancel(*first, "unknown"));
    EXPECT_TRUE(cancel(*first, "C1"));
    const CommandResult result = get(future);
    EXPECT_EQ(result.status, SIGTERM);
    for (pid_t pid : {leader, child1, child2, escaped}) EXPECT_TRUE(processEnded(pid)) << pid;
    EXPECT_FALSE(first->isRegistered("C1"));
    const auto messages = log.messages("Daemon");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Cancel requested for unknown command id: unknown"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Cancelling command id: C1"), messages.end());
}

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
    const std::string capped = std::string(Wardkeep::kMaximumOutputBytesPerStream, 'o') + std::string(Wardkeep::kOutputTruncatedNote);
    const std::vector<Case> cases{
        {FakeResponse{}, 0, "", "", "exited with code 0"},
        {FakeResponse{.standardOutput = "text", .standardError = "\xFF\xFE bad", .exitCode = 3}, 3, "text", "", "exited with code 3"},
        {FakeResponse{.floodStandardOutput = Wardkeep::kMaximumOutputBytesPerStream + 100000}, 0, capped, "", "exited with code 0"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        FakeTool each(dir / "bin", "tool" + std::to_string(index));
        each.otherwise(c.response);
        auto future = process(*service, "R" + std::to_string(index++), each.pathString());
        const CommandResult result = get(future);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.standardOutput, c.standardOutput);
        EXPECT_EQ(result.standardError, c.standardError);
        const auto messages = log.messages("Daemon");
        EXPECT_EQ(messages.back(), "Process PID " + std::to_string(each.invocations().at(0).pid) + " " + c.logLine);
    }
    auto missing = process(*service, "M", (dir / "bin" / "missing").string());
    const CommandResult result = get(missing);
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError.rfind("Failed to start tool: ", 0), 0u) << result.standardError;
    EXPECT_FALSE(cancel(*service, "M"));
}

TEST(WardkeepPropertyLists, TheDaemonReportsWhatItShips) {
    auto info = readPropertyList(wardkeepInfoPropertyList());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info->stringAt("CFBundleIdentifier"), "com.tandrel.pro.Wardkeep");
    const PropertyList::Array* clients = info->arrayAt("SMAuthorizedClients");
    ASSERT_NE(clients, nullptr);
    ASSERT_EQ(clients->size(), 1u);
    ASSERT_NE((*clients)[0].asString(), nullptr);
    EXPECT_EQ(*(*clients)[0].asString(), kWardkeepClientRequirement);
    EXPECT_EQ(Wardkeep::versionFromInfoPropertyList(wardkeepInfoPropertyList()), "15");

    auto launchd = readPropertyList(wardkeepLaunchdPropertyList());
    ASSERT_TRUE(launchd.has_value());
    EXPECT_EQ(*launchd->stringAt("Label"), "com.tandrel.pro.Wardkeep");
    EXPECT_EQ(*launchd->stringAt("BundleProgram"), "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep");
    EXPECT_EQ(launchd->asDictionary()->size(), 3u);

    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
    EXPECT_EQ(Wardkeep::versionFromInfoPropertyList(head + "<key>CFBundleName</key><string>W</string></dict></plist>"), "0");
    EXPECT_EQ(Wardkeep::versionFromInfoPropertyList(head + "<key>CFBundleVersion</key><integer>15</integer></dict></plist>"), "0");
    // The socket the systemd unit listens on is the one the daemon binds without it.
    EXPECT_NE(test::readFile(std::filesystem::path(WARDKEEP_PROGRAM).parent_path() / "wardkeep" / "com.tandrel.pro.Wardkeep.socket")
                  .find("ListenStream=" + WardkeepConfiguration().socketPath.string() + "\n"),
              std::string::npos);
}

TEST(WardkeepConfigurationFile, OnlyATrustedWellFormedFileIsRead) {
    TempDir dir;
    const auto good = dir.write("good.json", R"({"socketPath":"/run/x.sock","consoleUser":{"name":"a","uid":501},)"
                                             R"("filesystemRoots":["/srv/Applications/"],"masToolPaths":["/srv/mas"]})");
    ::chmod(good.c_str(), 0644);
    auto loaded = loadWardkeepConfiguration(good, true);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->socketPath, "/run/x.sock");
    EXPECT_EQ(loaded->layout.filesystemRoots, std::vector<std::string>{"/srv/Applications/"});
    EXPECT_EQ(loaded->layout.consoleUser()->uid, 501u);

    const auto writable = dir.write("writable.json", "{}");
    ::chmod(writable.c_str(), 0664);
    std::filesystem::create_symlink(good, dir / "link.json");
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"unknown.json", R"({"socketPath":"/run/x.sock","skipPeerCheck":true})"},
             {"type.json", R"({"consoleUser":{"name":"a","uid":501.0}})"},
             {"relative.json", R"({"launchctlPath":"bin/launchctl"})"},
             {"root.json", R"({"filesystemRoots":["/Applications"]})"},
             {"overlap.json", R"({"masToolPaths":["/bin/chmod"]})"},
             {"text.json", "not json"}}) {
        SCOPED_TRACE(name);
        const auto file = dir.write(name, body);
        ::chmod(file.c_str(), 0600);
        EXPECT_FALSE(loadWardkeepConfiguration(file, true).has_value());
    }
    EXPECT_FALSE(loadWardkeepConfiguration(writable, true).has_value());
    EXPECT_FALSE(loadWardkeepConfiguration(dir / "link.json", true).has_value());
    EXPECT_FALSE(loadWardkeepConfiguration(dir / "absent.json", true).has_value());
    EXPECT_TRUE(loadWardkeepConfiguration(dir / "absent.json", false).has_value());
}

}  // namespace
}  // namespace tandrel
