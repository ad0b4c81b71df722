#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CommandCgroup.h"
#include "RealWardkeep.h"
#include "Wardkeep.h"
#include "base/CanonicalJson.h"
#include "base/Crypto.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "support/FileModes.h"
#include "support/KernelFeatures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::RealWardkeep;
using Json = nlohmann::json;

std::string frame(const std::string& body, std::optional<std::uint32_t> length = std::nullopt) {
    const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return bytes + body;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

bool processEnded(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually([pid] {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
    }, limit);
}

pid_t pidIn(const std::filesystem::path& file) {
    pid_t pid = 0;
    eventually([&] {
        std::ifstream stream(file);
        return static_cast<bool>(stream >> pid) && pid > 0;
    });
    return pid;
}

Json command(std::int32_t status, const std::string& standardOutput, const std::string& standardError) {
    return Json{{"status", status}, {"standardOutput", standardOutput}, {"standardError", standardError}};
}

RealWardkeep::ClientOptions traced() {
    RealWardkeep::ClientOptions options;
    options.traced = true;
    return options;
}

RealWardkeep::ClientOptions withVariable(const std::string& name, const std::string& value) {
    RealWardkeep::ClientOptions options;
    options.extraEnvironment[name] = value;
#if defined(__SANITIZE_ADDRESS__)
    // An address-sanitised client stops at once when a library is preloaded ahead of the
    // sanitizer's runtime; the attack needs it to start and connect.
    if (name == "LD_PRELOAD") options.extraEnvironment["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
    return options;
}

RealWardkeep::ClientOptions inNamespaces() {
    RealWardkeep::ClientOptions options;
    options.launcher = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount"};
    return options;
}

class WardkeepDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.writeScript(daemon.masPath(),
                           "case \"$1\" in\n"
                           "  list) echo \"apps of $SUDO_USER ($SUDO_UID:$SUDO_GID)\"; echo \"PATH=$PATH\" ;;\n"
                           "  install) echo \"installed $2\" ;;\n"
                           "  upgrade) cd \"$(dirname \"$0\")\"; sleep 600 & echo $! > child1; sleep 600 & echo $! > child2;"
                           " echo $$ > leader; wait ;;\n"
                           "  outdated) cd \"$(dirname \"$0\")\"; echo $$ > started;"
                           " while [ ! -e go ]; do sleep 0.05; done; echo done > finished ;;\n"
                           "esac\n");
        daemon.start();
        client = RealWardkeep::signedClient();
    }

    RealWardkeep::ClientRun run(const std::vector<std::string>& arguments) { return daemon.runClient(client, arguments); }
    void runForkingTreeThenCancel(bool asTheAsker);

    RealWardkeep daemon;
    std::filesystem::path client;
};

TEST_F(WardkeepDaemonTest, ASignedClientIsServedByTheRealDaemon) {
    auto version = run({"version"});
    EXPECT_EQ(version.outcome, (Json{{"version", "15"}}));
    EXPECT_TRUE(daemon.logHas("Accepted connection (PID " + std::to_string(version.pid) + ", validatedBy: auditToken)"))
        << daemon.log();
    EXPECT_EQ(run({"protocol-version"}).outcome, (Json{{"protocolVersion", 1}}));

    // A root-owned application (under root): the client's user cannot change it, the helper can.
    const auto app = daemon.root() / "Applications" / "Example.app";
    std::filesystem::create_directories(app);
    std::filesystem::permissions(app, std::filesystem::perms(0755));
    std::filesystem::create_directories(daemon.folder() / "outside");
    std::filesystem::create_directory_symlink(daemon.folder() / "outside", daemon.root() / "Applications" / "link");
    const std::string root = daemon.root().string();
    EXPECT_EQ(run({"run", "/bin/chmod", "0750", root + "/Applications/./Example.app"}).outcome, command(0, "", ""));
    struct stat info {};
    ASSERT_EQ(::stat(app.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    if (daemon.privileged()) {
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_NE(daemon.clientUid(), 0u);
    }
    EXPECT_EQ(run({"run", "/bin/mkdir", root + "/Library/Made"}).outcome, command(0, "", ""));
    EXPECT_TRUE(std::filesystem::is_directory(daemon.root() / "Library" / "Made"));

    struct Refusal {
        std::vector<std::string> arguments;
        std::string standardError;
    };
    for (const Refusal& refusal : std::vector<Refusal>{
             {{"/bin/chmod", "755", root + "/Applications"}, "Path outside allowlist: " + root + "/Applications"},
             {{"/bin/chmod", "755", root + "/Library/../../etc"}, "Path traversal not permitted"},
             {{"/bin/chmod", "-R", "777", root + "/Applications/link/Tandrel.app"},
              "Path outside allowlist: " + root + "/Applications/link/Tandrel.app"},
             {{"/bin/chmod", "777", "etc/passwd", root + "/Applications/Example.app"}, "Path outside allowlist: etc/passwd"},
             {{"/bin/rm", "-rf", root + "/Applications/Example.app"}, "Tool not permitted: /bin/rm"},
             {{daemon.masPath().string(), "upgrade", "12a"}, "mas upgrade requires a single numeric App Store ID argument"},
         }) {
        SCOPED_TRACE(refusal.standardError);
        std::vector<std::string> arguments{"run"};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        EXPECT_EQ(run(arguments).outcome, command(126, "", refusal.standardError));
    }
    EXPECT_EQ(info.st_mode & 07777, 0750u);

    // mas runs as the user who asks through sudo; the SUDO_ variables name that user.
    const std::string uid = std::to_string(daemon.clientUid());
    const std::string user = daemon.privileged() ? "tandrel-wktest" : ::getpwuid(::geteuid())->pw_name;
    auto listed = run({"run", daemon.masPath().string(), "list"});
    ASSERT_EQ(listed.outcome["status"], 0) << listed.outcome.dump();
    EXPECT_EQ(listed.outcome["standardOutput"].get<std::string>().rfind("apps of " + user + " (" + uid + ":", 0), 0u)
        << listed.outcome.dump();
    EXPECT_EQ(run({"run", daemon.masPath().string(), "install", "497799835"}).outcome, command(0, "installed 497799835\n", ""));
    const std::string arguments = test::readFile(daemon.folder() / "bin" / "sudo.arguments");
    EXPECT_EQ(arguments.rfind("-u " + user + " --set-home /usr/bin/env PATH=", 0), 0u) << arguments;
    EXPECT_NE(arguments.find(" SUDO_UID=" + uid + " SUDO_USER=" + user + " "), std::string::npos) << arguments;
}

TEST_F(WardkeepDaemonTest, APeerThatIsNotTandrelIsRefusedWithoutAReply) {
    test::TestCodeSigningAuthority otherAnchor(daemon.folder() / "other-anchor", "Another Root");
    // The signed client without the application's first step, which would drop these variables.
    const auto keeping = daemon.clientBundle("Keeping", "com.tandrel.pro", RealWardkeep::developmentIdentity(),
                                             WARDKEEP_TEST_CLIENT_KEEPING_START);
    struct Peer {
        std::string name;
        std::filesystem::path executable;
        RealWardkeep::ClientOptions options;
        std::string reason;
        std::vector<std::string> arguments{"version"};
    };
    // A client whose user namespace does not map root sees the helper as nobody and would hang up
    // at once, racing the helper's check; the raw client sends its request without judging the
    // peer and waits until the helper closes the connection, so the check always meets it running.
    const auto request = daemon.folder() / "request";
    std::ofstream(request, std::ios::binary) << frame(R"({"id":1,"method":"getVersionWithReply:","arguments":{}})");
    const std::vector<Peer> peers{
        {"a program outside any bundle", WARDKEEP_TEST_CLIENT, RealWardkeep::ClientOptions(), "unable to read the client's code identity: no signed bundle holds the program"},
        {"an unsigned bundle", daemon.clientBundle("Unsigned", "com.tandrel.pro", std::nullopt), RealWardkeep::ClientOptions(),
         "caller does not satisfy code-signing requirement: the code is not signed"},
        {"another identifier", daemon.clientBundle("Other", "com.tandrel.pro.Other", RealWardkeep::developmentIdentity()), RealWardkeep::ClientOptions(),
         "caller does not satisfy code-signing requirement: the signer is not the one required"},
        {"another anchor", daemon.clientBundle("Foreign", "com.tandrel.pro", otherAnchor.issue(RealWardkeep::kTeam, "Tandrel")), RealWardkeep::ClientOptions(),
         "caller does not satisfy code-signing requirement: the signer is not the one required"},
        {"a traced client", client, traced(), "caller does not satisfy code-signing requirement: the running process is not the code it was started from"},
        {"LD_PRELOAD", keeping, withVariable("LD_PRELOAD", "libm.so.6"),
         "caller does not satisfy code-signing requirement: the running process is not the code it was started from"},
        {"LD_LIBRARY_PATH", keeping, withVariable("LD_LIBRARY_PATH", "/usr/lib"),
         "caller does not satisfy code-signing requirement: the running process is not the code it was started from"},
#if !defined(__SANITIZE_THREAD__)
        // A thread-sanitised client cannot take its runtime's static TLS block once an audit
        // library is named, so it never starts far enough to connect.
        {"LD_AUDIT", keeping, withVariable("LD_AUDIT", "none"),
         "caller does not satisfy code-signing requirement: the running process is not the code it was started from"},
#endif
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        auto refused = daemon.runClient(peer.executable, peer.arguments, peer.options);
        EXPECT_TRUE(refused.outcome.contains("failure") || refused.outcome == Json::array({Json::array()})) << refused.outcome.dump();
        const std::string pid = std::to_string(refused.pid);
        EXPECT_TRUE(daemon.logHas("Rejected connection (PID " + pid + "): " + peer.reason)) << daemon.log();
        EXPECT_FALSE(daemon.logHas("Accepted connection (PID " + pid + ","));
    }
    // A refusal says why in words: no code-signing status number reaches the log.
    EXPECT_FALSE(daemon.logHas("(-67")) << daemon.log();
    // A client of another user that any process of its user could attach to.
    if (daemon.privileged()) {
        auto attachable = run({"raw", "--stay-dumpable", request.string()});
        EXPECT_EQ(attachable.outcome, Json::array({Json::array()}));
        EXPECT_TRUE(daemon.logHas("Rejected connection (PID " + std::to_string(attachable.pid) +
                                  "): caller does not satisfy code-signing requirement: the running process is not the code it was started from"));
        EXPECT_EQ(run({"raw", request.string()}).outcome, Json::array({Json::array({Json{{"id", 1}, {"reply", {{"version", "15"}}}}})}));
    }
    // The same signed client, started plainly, is served.
    EXPECT_EQ(run({"version"}).outcome, (Json{{"version", "15"}}));
}

// In a namespace of its own a user can mount any library over the system's: such a client is
// refused without a reply. The raw client sends its request without judging the peer (it would see
// the helper as nobody) and waits until the helper closes the connection.
TEST_F(WardkeepDaemonTest, AClientInNamespacesOfItsOwnIsRefusedWithoutAReply) {
    const auto options = inNamespaces();
    const auto asUser = daemon.privileged() ? std::optional(std::make_pair(daemon.clientUid(), daemon.clientGid())) : std::nullopt;
    if (const auto refused = test::refusalOf(options.launcher, asUser)) GTEST_SKIP() << *refused;
    const auto request = daemon.folder() / "request";
    std::ofstream(request, std::ios::binary) << frame(R"({"id":1,"method":"getVersionWithReply:","arguments":{}})");
    auto refused = daemon.runClient(client, {"raw", request.string()}, options);
    EXPECT_EQ(refused.outcome, Json::array({Json::array()})) << refused.outcome.dump();
    EXPECT_TRUE(daemon.logHas("Rejected connection (PID " + std::to_string(refused.pid) +
                              "): caller does not satisfy code-signing requirement: the running process is not the code it was started from"))
        << daemon.log();
}

TEST_F(WardkeepDaemonTest, CancelEndsTheCommandsWholeTreeAndACommandOutlivesItsConnection) {
    const auto bin = daemon.folder() / "bin";
    auto cancelled = run({"run-then-cancel", "C1", (bin / "leader").string(), daemon.masPath().string(), "upgrade", "1"});
    EXPECT_EQ(cancelled.outcome, (Json{{"cancelled", true}, {"status", SIGTERM}, {"standardOutput", ""}, {"standardError", ""}}));
    for (const char* file : {"leader", "child1", "child2"}) EXPECT_TRUE(processEnded(pidIn(bin / file))) << file;

    auto left = run({"run-and-leave", (bin / "started").string(), daemon.masPath().string(), "outdated"});
    EXPECT_EQ(left.outcome, (Json{{"left", true}}));
    const pid_t started = pidIn(bin / "started");
    std::ofstream(bin / "go").close();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin / "finished"); }));
    EXPECT_TRUE(eventually([&] { return daemon.logHas("Process PID " + std::to_string(started) + " exited with code 0"); }))
        << daemon.log();
    EXPECT_EQ(run({"version"}).outcome, (Json{{"version", "15"}}));
}

// Descendants that left the command's process group get SIGTERM first, like the group, and
// SIGKILL only when they are still there after the grace period.
TEST_F(WardkeepDaemonTest, ACancelledCommandsDescendantsGetSigtermBeforeSigkill) {
    const auto bin = daemon.folder() / "bin";
    daemon.writeScript(daemon.masPath(),
                       "cd \"$(dirname \"$0\")\"\n"
                       "setsid sh -c 'trap \"echo term > outside.term; exit 0\" TERM; echo $$ > outside.pid;"
                       " while :; do sleep 0.05; done' 2>/dev/null &\n"
                       "setsid sh -c 'trap \"\" TERM; echo $$ > stubborn.pid; while :; do sleep 0.05; done' 2>/dev/null &\n"
                       "while [ ! -s outside.pid ] || [ ! -s stubborn.pid ]; do sleep 0.05; done\n"
                       "echo $$ > leader; wait\n");
    auto cancelled = run({"run-then-cancel", "C2", (bin / "leader").string(), daemon.masPath().string(), "upgrade", "1"});
    EXPECT_EQ(cancelled.outcome, (Json{{"cancelled", true}, {"status", SIGTERM}, {"standardOutput", ""}, {"standardError", ""}}));
    EXPECT_TRUE(std::filesystem::exists(bin / "outside.term"));  // it was asked first
    for (const char* file : {"outside.pid", "stubborn.pid"}) EXPECT_TRUE(processEnded(pidIn(bin / file))) << file;
}

// A command whose leader ends with status 0 at the cancel's SIGTERM, and which left a process
// outside its tree holding its output (so its end is read only once the output is given up):
// the cancel still counts, and the command reports SIGTERM, never its own success.
TEST_F(WardkeepDaemonTest, ACancelledCommandWhoseOutputAStragglerHoldsReportsSigterm) {
    const auto bin = daemon.folder() / "bin";
    daemon.writeScript(daemon.masPath(),
                       "cd \"$(dirname \"$0\")\"\n"
                       "( setsid sh -c 'echo $$ > straggler.pid; i=0;"
                       " while [ ! -e release ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done' & )\n"
                       "while [ ! -s straggler.pid ]; do sleep 0.05; done\n"
                       "trap 'exit 0' TERM\n"
                       "echo $$ > leader\n"
                       "while :; do sleep 0.05; done\n");
    auto cancelled = run({"run-then-cancel", "C3", (bin / "leader").string(), daemon.masPath().string(), "upgrade", "1"});
    std::ofstream(bin / "release").close();
    EXPECT_EQ(cancelled.outcome.value("cancelled", false), true) << cancelled.outcome.dump();
    EXPECT_EQ(cancelled.outcome.value("status", 0), SIGTERM) << cancelled.outcome.dump() << daemon.log();
    EXPECT_TRUE(processEnded(pidIn(bin / "straggler.pid")));
}

// The processes that carry `mark` in their environment and have not ended (read as root).
std::vector<pid_t> runningWithMark(const std::string& mark) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>()};
        if (text.find(mark) == std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (!processEnded(pid, std::chrono::seconds(0))) found.push_back(pid);
    }
    return found;
}

// A command that keeps starting processes while it is cancelled, in its group and in sessions of
// their own, and whose leader goes on starting them after its SIGTERM: once the cancel is
// answered, none of the processes it started is left. Run as the asker (as the real sudo runs
// it) and as root (as the stand-in sudo does, as a tool with root's rights would be).
TEST_F(WardkeepDaemonTest, ACancelLeavesNothingOfATreeThatKeepsStartingProcesses) {
    // A process that starts one in a session of its own and ends can be followed only by the
    // command's control group.
    std::string why;
    if (!CommandCgroup::helperGroup(&why)) GTEST_SKIP() << "No control group for a command here: " << why;
    for (const bool asTheAsker : {false, true}) {
        SCOPED_TRACE(asTheAsker ? "as the asker" : "as root");
        runForkingTreeThenCancel(asTheAsker);
    }
}

void WardkeepDaemonTest::runForkingTreeThenCancel(bool asTheAsker) {
    const auto bin = daemon.folder() / "bin";
    if (asTheAsker)
        daemon.writeScript(bin / "sudo",
                           "[ \"$1\" = -u ] && [ \"$3\" = --set-home ] || exit 91\nuser=$2; shift 3\n"
                           "exec /usr/bin/setpriv --reuid=\"$(id -u \"$user\")\" --regid=\"$(id -g \"$user\")\" --clear-groups -- \"$@\"\n");
    // A folder the tree can write in, whoever it runs as.
    const auto work = daemon.folder() / (asTheAsker ? "asker" : "root");
    std::filesystem::create_directories(work);
    if (asTheAsker) {
        ASSERT_EQ(::chown(work.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    }
    const std::string mark = "TANDREL_FORKING_TREE=" + daemon.folder().filename().string();
    // bash, for a pause that starts no process (a read that times out on a pipe nobody writes).
    // It stops after 400 rounds whatever happens, so that a fault cannot fill the machine.
    std::ofstream(bin / "forking.bash") << "cd '" + work.string() + "' || exit 1\n"
                                           "export " + mark + "\n"
                                           "trap 'echo term >> leader.term' TERM\n"
                                           "mkfifo pause && exec 3<> pause || exit 1\n"
                                           "i=0\n"
                                           "while [ $i -lt 400 ]; do\n"
                                           "  sleep 600 & setsid sleep 600 &\n"
                                           "  ( setsid sleep 600 < /dev/null > /dev/null 2>&1 & )\n"
                                           "  i=$((i+1)); [ $i -eq 10 ] && echo $$ > leader\n"
                                           "  read -t 0.02 -u 3\n"
                                           "done\n"
                                           "wait\n";
    daemon.writeScript(daemon.masPath(), "exec /bin/bash '" + (bin / "forking.bash").string() + "'\n");
    auto cancelled = run({"run-then-cancel", asTheAsker ? "C4" : "C5", (work / "leader").string(), daemon.masPath().string(), "upgrade", "1"});
    EXPECT_EQ(cancelled.outcome.value("cancelled", false), true) << cancelled.outcome.dump();
    EXPECT_NE(cancelled.outcome.value("status", 0), 0) << cancelled.outcome.dump();
    // Answered once all of it has ended: nothing is waited for here.
    const std::vector<pid_t> left = runningWithMark(mark);
    std::string example;
    if (!left.empty()) std::getline(std::ifstream("/proc/" + std::to_string(left.front()) + "/stat"), example);
    EXPECT_TRUE(left.empty()) << left.size() << " of the command's processes were left running, such as " << example;
    for (pid_t pid : runningWithMark(mark)) ::kill(pid, SIGKILL);
}

// A cancelled tree is ended one process at a time, children before their parents: each gets
// SIGTERM and, half a second later, SIGKILL; the cancel is answered once the command itself has
// had its SIGKILL. Here every process of the tree ignores SIGTERM (noting when it came), so each
// ends at its SIGKILL: the grandchild first, then the child, then the command.
TEST_F(WardkeepDaemonTest, ACancelEndsTheTreeDepthFirstOneProcessAtATimeAndAnswersAfterIt) {
    const auto bin = daemon.folder() / "bin";
    const auto writeFile = [](const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; };
    // bash for its clock ($EPOCHREALTIME) and a loop that starts no process the tree would hold.
    // At its SIGTERM each process notes the time and the state of the one it started (from its
    // stat line: "Z" once ended and not yet reaped, nothing once reaped).
    const auto stubborn = [&](const std::string& name, const std::string& starts, const std::string& started) {
        std::string seen;
        if (!started.empty())
            seen = "; read -r line 2>/dev/null < /proc/$(cat " + started + ".pid)/stat; state=${line##*) }; "
                   "echo \"${state%% *}\" > " + name + ".seen";
        writeFile(bin / (name + ".bash"),
                  "cd '" + bin.string() + "'\n"
                  "trap 'echo $EPOCHREALTIME > " + name + ".term" + seen + "' TERM\n" + starts +
                  "echo $$ > " + name + ".pid\n"
                  "while :; do :; done\n");
    };
    stubborn("grandchild", "", "");
    stubborn("child", "/bin/bash child-starts.bash &\n", "grandchild");
    writeFile(bin / "child-starts.bash", "exec /bin/bash grandchild.bash\n");
    stubborn("command", "/bin/bash child.bash &\n"
                        "while [ ! -s grandchild.pid ] || [ ! -s child.pid ]; do :; done\n"
                        "echo started > started\n", "child");
    // The client notes when the cancel was answered, in a folder of its own.
    const auto notes = daemon.folder() / "notes";
    std::filesystem::create_directories(notes);
    ASSERT_EQ(::chown(notes.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    daemon.writeScript(daemon.masPath(), "exec /bin/bash '" + (bin / "command.bash").string() + "'\n");

    // Each process's end, seen through a pidfd the test holds (it runs as root).
    std::map<std::string, double> ended;
    std::mutex endedLock;
    std::vector<std::thread> watchers;
    auto watch = std::async(std::launch::async, [&] {
        for (const char* name : {"grandchild", "child", "command"}) {
            const pid_t pid = pidIn(bin / (std::string(name) + ".pid"));
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            watchers.emplace_back([&, pidfd, name = std::string(name)] {
                pollfd watched{pidfd, POLLIN, 0};
                while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
                }
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                std::lock_guard lock(endedLock);
                ended[name] = std::chrono::duration<double>(now).count();
                ::close(pidfd);
            });
        }
    });
    const auto cancelled = run({"run-then-cancel-noting", (notes / "answered").string(), "L1", (bin / "started").string(),
                                daemon.masPath().string(), "upgrade", "1"});
    watch.get();
    for (auto& watcher : watchers) watcher.join();
    // What the shells say of their jobs ended by a signal ("Killed") depends on when they look.
    EXPECT_EQ(cancelled.outcome.value("cancelled", false), true) << cancelled.outcome.dump();
    EXPECT_EQ(cancelled.outcome.value("status", 0), SIGKILL) << cancelled.outcome.dump();
    EXPECT_EQ(cancelled.outcome.value("standardOutput", "?"), "") << cancelled.outcome.dump();

    const auto noted = [&](const std::string& file) {
        double value = 0;
        std::ifstream(bin / file) >> value;
        return value;
    };
    double answered = 0;
    std::ifstream(notes / "answered") >> answered;
    // Each process had ended (SIGKILL) before its parent got its SIGTERM.
    for (const char* parent : {"child", "command"}) {
        std::ifstream stream(bin / (std::string(parent) + ".seen"));
        const std::string state((std::istreambuf_iterator<char>(stream)), {});
        EXPECT_TRUE(state == "\n" || state == "Z\n") << "what " << parent << " started was in the state " << state
                                                    << " at its SIGTERM";
    }
    std::vector<std::pair<std::string, double>> moments;
    for (const char* name : {"grandchild", "child", "command"}) {
        moments.emplace_back(std::string(name) + " SIGTERM", noted(std::string(name) + ".term"));
        moments.emplace_back(std::string(name) + " ended", ended[name]);
    }
    moments.emplace_back("cancel answered", answered);
    std::string shown;
    for (const auto& [what, when] : moments) shown += what + " +" + std::to_string(when - moments.front().second) + " s; ";
    RecordProperty("moments", shown);
    for (std::size_t index = 0; index < moments.size(); ++index)
        EXPECT_GT(moments[index].second, 0) << moments[index].first << " was not seen; " << shown;
    // The SIGTERMs one after another, deepest first; each process ended after its own; the cancel
    // answered once the command's own step had begun, after its children had ended.
    EXPECT_LT(moments[0].second, moments[2].second) << shown;
    EXPECT_LT(moments[2].second, moments[4].second) << shown;
    for (std::size_t index : {0u, 2u, 4u}) EXPECT_LT(moments[index].second, moments[index + 1].second) << shown;
    EXPECT_GT(moments[6].second, moments[4].second) << shown;
    EXPECT_GT(moments[6].second, moments[3].second) << shown;
}

// A descendant that keeps the output open after the tool has ended is left running; the reply
// comes without that stream, and the daemon keeps nothing open for it.
TEST_F(WardkeepDaemonTest, ADescendantHoldingTheOutputIsLeftRunningAndItsStreamRepliedEmpty) {
    const auto bin = daemon.folder() / "bin";
    daemon.writeScript(daemon.masPath(),
                       "cd \"$(dirname \"$0\")\"\n"
                       "sh -c 'echo $$ > holder.pid; exec sleep 600' &\n"
                       "while [ ! -s holder.pid ]; do sleep 0.05; done\n"
                       "echo \"installed $2\"; exit 0\n");
    const std::size_t descriptors = test::descriptorCount(daemon.pid());
    EXPECT_EQ(run({"run", daemon.masPath().string(), "install", "7"}).outcome, command(0, "", ""));
    const pid_t holder = pidIn(bin / "holder.pid");
    ASSERT_GT(holder, 0);
    EXPECT_EQ(::kill(holder, 0), 0);
    EXPECT_FALSE(processEnded(holder, std::chrono::seconds(0)));
    EXPECT_TRUE(eventually([&] { return test::descriptorCount(daemon.pid()) == descriptors; }))
        << test::descriptorCount(daemon.pid()) << " descriptors, " << descriptors << " before";
    ::kill(holder, SIGKILL);
}

TEST_F(WardkeepDaemonTest, CallsAreTakenInOrderAndAShortReplyOvertakesALongOne) {
    // One connection: a command that waits, then the version. The version is answered while the
    // command still runs; the command's reply follows once it ends; the stream stays whole.
    const auto bin = daemon.folder() / "bin";
    const auto requests = daemon.folder() / "requests";
    std::ofstream(requests, std::ios::binary)
        << frame(R"({"id":1,"method":"runCommandWithCommandID:toolPath:arguments:reply:","arguments":)"
                 R"({"commandID":"W","toolPath":")" + daemon.masPath().string() + R"(","arguments":["outdated"]}})")
        << frame(R"({"id":2,"method":"getVersionWithReply:","arguments":{}})");
    const auto markers = daemon.folder() / "markers";
    std::filesystem::create_directories(markers);
    std::filesystem::permissions(markers, std::filesystem::perms::all);
    auto exchange = std::async(std::launch::async, [&] {
        return daemon.runClient(client, {"raw", "--mark", markers.string(), requests.string()});
    });
    const bool versionFirst = eventually([&] { return std::filesystem::exists(markers / "reply-2"); });
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin / "started"); }));
    EXPECT_FALSE(std::filesystem::exists(markers / "reply-1"));
    std::ofstream(bin / "go").close();
    const auto outcome = exchange.get().outcome;
    ASSERT_TRUE(versionFirst) << outcome.dump();
    const Json done{{"exitCode", 0}, {"standardOutput", ""}, {"standardError", ""}};
    EXPECT_EQ(outcome, Json::array({Json::array({Json{{"id", 2}, {"reply", {{"version", "15"}}}}, Json{{"id", 1}, {"reply", done}}})}))
        << outcome.dump();
}

TEST(WardkeepSocketActivation, TheDaemonServesOnTheSocketSystemdHandsIt) {
    RealWardkeep daemon;
    daemon.start(true);
    const auto client = RealWardkeep::signedClient();
    EXPECT_EQ(daemon.runClient(client, {"version"}).outcome, (Json{{"version", "15"}})) << daemon.log();
    EXPECT_FALSE(std::filesystem::exists(daemon.folder() / "absent"));
}

TEST_F(WardkeepDaemonTest, TheApplicationsHelperCheckFindsTheRealDaemonRegisteredAndAnswering) {
    const auto registration = daemon.folder() / "registration";
    std::filesystem::create_directories(registration);
    if (daemon.privileged()) {
        ASSERT_EQ(::chown(registration.c_str(), daemon.clientUid(), static_cast<gid_t>(-1)), 0);
    }
    auto checked = run({"check", registration.string()});
    EXPECT_EQ(checked.outcome, (Json{{"status", "enabled"}, {"reachable", true}, {"versionChecked", true}, {"protocolVersion", 1}}))
        << checked.outcome.dump();
}

TEST_F(WardkeepDaemonTest, HostileFramesAndDroppedConnectionsLeaveTheDaemonServing) {
    ASSERT_EQ(run({"version"}).outcome, (Json{{"version", "15"}}));
    // Idle, the daemon runs the listener and the thread that takes SIGTERM.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kIdleThreads = 3;  // and the thread sanitizer's own background thread
#else
    constexpr std::size_t kIdleThreads = 2;
#endif
    ASSERT_TRUE(eventually([&] { return test::threadCount(daemon.pid()) == kIdleThreads; }));
    const std::size_t descriptors = test::descriptorCount(daemon.pid());

    const std::string runMethod = R"("method":"runCommandWithToolPath:arguments:reply:")";
    const std::vector<std::pair<std::string, std::string>> hostile{
        {"oversized", frame(std::string(2 * 1024 * 1024, ' '))},
        {"announced larger than sent", frame("{\"id\":1}", 1000)},
        {"cut inside the header", std::string("\0\0", 2)},
        {"not JSON", frame("{\"id\":1,")},
        {"an integer written as 1.0", frame(R"({"id":1.0,"method":"getVersionWithReply:","arguments":{}})")},
        {"a text for a list", frame(R"({"id":1,)" + runMethod + R"(,"arguments":{"toolPath":"/bin/chmod","arguments":"755"}})")},
        {"an unknown member", frame(R"({"id":1,)" + runMethod + R"(,"arguments":{"toolPath":"/bin/chmod","arguments":[],"user":0}})")},
        {"an unknown method", frame(R"({"id":1,"method":"becomeRoot:","arguments":{}})")},
        {"invalid UTF-8", frame("{\"id\":1,\"method\":\"getVersionWithReply:\",\"arguments\":{},\"x\":\"\xFF\"}")},
    };
    const std::string good = frame(R"({"id":7,"method":"getVersionWithReply:","arguments":{}})");
    std::vector<std::string> arguments{"raw"};
    for (const auto& [name, bytes] : hostile) {
        const auto file = daemon.folder() / ("hostile-" + std::to_string(arguments.size()));
        std::ofstream(file, std::ios::binary) << bytes;
        arguments.push_back(file.string());
    }
    const auto goodFile = daemon.folder() / "good";
    std::ofstream(goodFile, std::ios::binary) << good + good;
    arguments.push_back(goodFile.string());
    auto raw = daemon.runClient(client, arguments);
    ASSERT_TRUE(raw.outcome.is_array()) << raw.outcome.dump();
    ASSERT_EQ(raw.outcome.size(), hostile.size() + 1);
    for (std::size_t index = 0; index < hostile.size(); ++index)
        EXPECT_EQ(raw.outcome[index], Json::array()) << hostile[index].first;  // closed without a reply
    const Json reply{{"id", 7}, {"reply", {{"version", "15"}}}};
    EXPECT_EQ(raw.outcome.back(), Json::array({reply, reply}));  // each request answered once

    // Ten thousand connections opened and dropped at once.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, daemon.socketPath().c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 10000; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << std::strerror(errno);
        }
        ::close(fd);
    }
    EXPECT_EQ(run({"version"}).outcome, (Json{{"version", "15"}}));
    EXPECT_TRUE(eventually([&] { return test::threadCount(daemon.pid()) == kIdleThreads; })) << test::threadCount(daemon.pid());
    EXPECT_TRUE(eventually([&] { return test::descriptorCount(daemon.pid()) == descriptors; }))
        << test::descriptorCount(daemon.pid()) << " descriptors, " << descriptors << " before";
}

// The bundle installer's own move, run by the user in a folder only root may change: the rename
// is refused, the installer sends promoteStaged to the daemon, which makes it; with the daemon
// gone the same move ends with the repair error and nothing moved.
TEST_F(WardkeepDaemonTest, TheInstallersMoveFallsBackToTheDaemonAndFailsCleanlyWithoutIt) {
    const auto applications = daemon.root() / "Applications";
    const std::string staging = (applications / ".tandrel-staging-0B1C2D3E-AAAA-BBBB-CCCC-1234567890AB.app").string();
    const std::string target = (applications / "Foo.app").string();
    std::filesystem::create_directories(std::filesystem::path(staging) / "Contents");
    std::ofstream(std::filesystem::path(staging) / "Contents" / "Info.plist") << "new";
    std::filesystem::permissions(applications, std::filesystem::perms(0755));
    if (!daemon.privileged()) GTEST_SKIP() << "the folder is a boundary only when the daemon runs as root";

    EXPECT_EQ(run({"installer-move", staging, target}).outcome, (Json{{"moved", true}}));
    EXPECT_EQ(test::readFile(std::filesystem::path(target) / "Contents" / "Info.plist"), "new");
    EXPECT_FALSE(std::filesystem::exists(staging));

    std::filesystem::create_directories(std::filesystem::path(staging) / "Contents");
    daemon.kill();
    const std::string other = (applications / "Bar.app").string();
    EXPECT_EQ(run({"installer-move", staging, other}).outcome,
              (Json{{"failure", WardkeepRepairRequiredError{false}.description()}}));
    EXPECT_TRUE(std::filesystem::exists(staging));
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(WardkeepDaemonTest, BundleMutationsInAFolderTheClientCannotWriteAreDoneByTheDaemon) {
    const auto applications = daemon.root() / "Applications";
    const auto downloads = daemon.folder() / "downloads";
    for (const auto& [bundle, content] : std::vector<std::pair<std::filesystem::path, std::string>>{
             {applications / "Foo.app", "old"}, {downloads / "New.app", "new"}, {daemon.folder() / "Victim.app", "victim"}}) {
        std::filesystem::create_directories(bundle / "Contents");
        std::ofstream(bundle / "Contents" / "Info.plist") << content;
    }
    std::filesystem::create_directory_symlink(daemon.folder() / "Victim.app", applications / "Link.app");
    std::filesystem::permissions(applications, std::filesystem::perms(0755));
    if (daemon.privileged()) {
        struct stat info {};
        ASSERT_EQ(::stat(applications.c_str(), &info), 0);
        ASSERT_EQ(info.st_uid, 0u);  // root's folder, not the client's
        ASSERT_NE(daemon.clientUid(), 0u);
    }
    const std::string app = applications.string() + "/";
    const std::string staging = app + ".tandrel-staging-0B1C2D3E-AAAA-BBBB-CCCC-1234567890AB.app";
    const std::string backup = app + ".Foo.tandrel-last-known-good-0b1c2d3e-aaaa-bbbb-cccc-1234567890ab.app";
    const Json done{{"status", 0}, {"message", ""}};

    const std::string before = test::treeDigest(daemon.folder() / "root");
    const Json rejected{{"status", 78}, {"message", "Application bundle mutation request was rejected"}};
    EXPECT_EQ(run({"mutate", "removeAcceptedQuarantine", app + "Link.app"}).outcome, rejected);
    EXPECT_EQ(run({"mutate", "removeStaging", app + "../../Victim.app"}).outcome, rejected);
    EXPECT_EQ(run({"mutate", "restoreBackup", app + "Foo.app", backup}).outcome, rejected);
    EXPECT_EQ(test::treeDigest(daemon.folder() / "root"), before);
    EXPECT_TRUE(std::filesystem::exists(daemon.folder() / "Victim.app" / "Contents" / "Info.plist"));

    EXPECT_EQ(run({"mutate", "stage", (downloads / "New.app").string(), staging}).outcome, done);
    // The program's own xattr clears the attribute over the whole bundle.
    const auto quarantined = applications / "Foo.app" / "Contents" / "Info.plist";
    const bool attributes = ::setxattr(quarantined.c_str(), "user.com.apple.quarantine", "0081;1", 6, 0) == 0;
    EXPECT_EQ(run({"mutate", "removeAcceptedQuarantine", app + "Foo.app"}).outcome, done);
    if (attributes) {
        EXPECT_LT(::getxattr(quarantined.c_str(), "user.com.apple.quarantine", nullptr, 0), 0);
    }
    EXPECT_EQ(run({"mutate", "backupInstalled", app + "Foo.app", backup}).outcome, done);
    EXPECT_EQ(run({"mutate", "promoteStaged", staging, app + "Foo.app"}).outcome, done);
    EXPECT_EQ(test::readFile(applications / "Foo.app" / "Contents" / "Info.plist"), "new");
    EXPECT_EQ(run({"mutate", "removePriorBackup", backup, app + "Foo.app"}).outcome, done);
    EXPECT_EQ(test::folderEntries(applications), (std::vector<std::string>{"Foo.app", "Link.app"}));
    if (daemon.privileged()) {
        struct stat info {};
        ASSERT_EQ(::stat((applications / "Foo.app").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);  // copied by root
    }
}

std::vector<std::string> rulesIn(const std::filesystem::path& folder) {
    std::vector<std::string> rules;
    for (const auto& name : test::folderEntries(folder))
        if (name.starts_with("tandrel-brew-")) rules.push_back((folder / name).string());
    return rules;
}

// brew at Linux Homebrew's prefix, started by the real sudo as the user who asks: that user's uid
// and groups, a clean environment with only what brew needs, and no launchctl anywhere.
TEST_F(WardkeepDaemonTest, BrewRunsAsTheAskingUserFromTheLinuxHomebrewPrefix) {
    if (!daemon.privileged()) GTEST_SKIP() << "switching to the asking user needs root";
    const auto prefix = daemon.folder() / "home" / "linuxbrew" / ".linuxbrew";
    std::filesystem::create_directories(prefix / "bin");
    for (auto folder = prefix / "bin"; folder != daemon.folder(); folder = folder.parent_path())
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const auto brew = prefix / "bin" / "brew";
    daemon.writeScript(brew, "echo \"$(id -u):$(id -g) $*\"; env | sort\n");
    daemon.kill();
    daemon.configure("brewToolPaths", Json::array({brew.string()}));
    daemon.configure("sudoPath", "/usr/bin/sudo");
    daemon.start();

    const auto ran = run({"run", brew.string(), "upgrade", "--cask", "firefox"});
    ASSERT_EQ(ran.outcome["status"], 0) << ran.outcome.dump() << daemon.log();
    const std::string output = ran.outcome["standardOutput"].get<std::string>();
    EXPECT_EQ(output.rfind(std::to_string(daemon.clientUid()) + ":" + std::to_string(daemon.clientGid()) + " upgrade --cask firefox\n", 0),
              0u)
        << output;
    for (const char* expected : {"\nUSER=tandrel-wktest\n", "\nHOMEBREW_NO_AUTO_UPDATE=1\n", "\nHOMEBREW_NO_ANALYTICS=1\n"})
        EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    for (const char* absent : {"LISTEN_", "launchctl", "LD_"}) EXPECT_EQ(output.find(absent), std::string::npos) << absent;
    EXPECT_TRUE(rulesIn(daemon.sudoersDirectory()).empty());
    // A brew elsewhere is refused before anything runs.
    EXPECT_EQ(run({"run", (daemon.folder() / "bin" / "brew").string(), "list"}).outcome["status"], 126);
}

// A brew run writes no sudoers rule, neither while it runs nor when the daemon is killed during
// it or stopped; a rule an earlier version left behind goes when the daemon starts.
TEST_F(WardkeepDaemonTest, ABrewRunWritesNoRuleAndAnEarlierVersionsRuleGoesAtTheNextStart) {
    const auto bin = daemon.brewPath().parent_path();
    daemon.writeScript(daemon.brewPath(),
                       "cd \"$(dirname \"$0\")\"; echo $$ > brew.pid; touch brew.started\n"
                       "while [ ! -e brew.go ]; do sleep 0.05; done; rm -f brew.go brew.started; echo \"$1 $3\"\n");
    const auto rules = daemon.sudoersDirectory();
    auto running = std::async(std::launch::async, [&] { return run({"run", daemon.brewPath().string(), "upgrade", "--cask", "firefox"}); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin / "brew.started"); }));
    EXPECT_TRUE(rulesIn(rules).empty());
    std::ofstream(bin / "brew.go").close();
    EXPECT_EQ(running.get().outcome, command(0, "upgrade firefox\n", ""));
    const std::string user = daemon.privileged() ? "tandrel-wktest" : ::getpwuid(::geteuid())->pw_name;
    EXPECT_NE(test::readFile(bin / "sudo.arguments").find("-u " + user + " --set-home /usr/bin/env PATH="), std::string::npos);
    EXPECT_TRUE(test::folderEntries(rules).empty());
    EXPECT_TRUE(test::folderEntries(daemon.folder() / "tmp").empty());

    // Killed during a run: nothing is left behind.
    std::filesystem::remove(bin / "brew.pid");
    auto orphaned = std::async(std::launch::async, [&] { return run({"run", daemon.brewPath().string(), "install", "--cask", "zoom"}); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin / "brew.started"); }));
    daemon.kill();
    const pid_t brew = pidIn(bin / "brew.pid");
    ASSERT_GT(brew, 0);
    ::kill(brew, SIGKILL);
    EXPECT_TRUE(orphaned.get().outcome.contains("failure"));
    EXPECT_TRUE(test::folderEntries(rules).empty());

    // A rule file of an earlier version goes at the next start; other rules stay.
    const auto left = rules / "tandrel-brew-0B1C2D3E-AAAA-BBBB-CCCC-1234567890AB";
    std::ofstream(left) << "tester ALL=(ALL) NOPASSWD: /bin/chmod\n";
    std::ofstream(rules / "local-rule") << "# the administrator's own\n";
    daemon.start();
    EXPECT_EQ(test::folderEntries(rules), std::vector<std::string>{"local-rule"});
    EXPECT_TRUE(daemon.logHas("Cleaned up stale sudoers rule: " + left.string())) << daemon.log();

    // Stopped during a run: it ends the run's tool, ends with status 0 and leaves nothing.
    std::filesystem::remove(bin / "brew.started");
    std::filesystem::remove(bin / "brew.pid");
    auto stopped = std::async(std::launch::async, [&] { return run({"run", daemon.brewPath().string(), "upgrade", "zoom"}); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin / "brew.started"); }));
    const pid_t stoppedBrew = pidIn(bin / "brew.pid");
    ASSERT_GT(stoppedBrew, 0);
    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_TRUE(processEnded(stoppedBrew)) << daemon.log();
    ::kill(stoppedBrew, SIGKILL);
    // The client hears of the end either as the tool's end by the signal or as the connection's
    // loss, whichever reaches it before the daemon has exited.
    const Json outcome = stopped.get().outcome;
    EXPECT_TRUE(outcome.contains("failure") || (outcome.contains("status") && outcome["status"] != 0)) << outcome.dump();
    EXPECT_TRUE(daemon.logHas("Ending 1 running tool(s) before stopping")) << daemon.log();
    EXPECT_EQ(test::folderEntries(rules), std::vector<std::string>{"local-rule"});
}

TEST_F(WardkeepDaemonTest, AVerifiedPackageIsInstalledOnlyWithTheValuesThatMatchIt) {
    const auto bin = daemon.brewPath().parent_path();
    daemon.writeScript(bin / "pkgutil",
                       "echo '   Status: signed by a developer certificate issued by Apple for distribution'\n"
                       "echo '   Notarization: trusted by the Apple notary service'\n"
                       "echo '   Signed with a trusted timestamp on: 2026-01-01 00:00:00 +0000'\n"
                       "echo '    1. Developer ID Installer: Zoom Video (BJ4HAAB9B3)'\n");
    daemon.writeScript(bin / "spctl", "echo 'source=Notarized Developer ID' >&2\n");
    daemon.writeScript(bin / "installer", "cat \"$2\" > \"$(dirname \"$0\")/installed\"\n");
    const auto folder = daemon.programDownloadFolder();
    const std::string content = "xar! package";
    std::ofstream(folder / "Zoom.pkg") << content;
    const std::string sha = "0000000000000000000000000000000000000000000000000000000000000000";
    const Json rejected{{"status", 77}, {"message", "Verified package request was rejected"}};
    EXPECT_EQ(run({"install-pkg", (folder / "Zoom.pkg").string(), sha, std::to_string(content.size()), "BJ4HAAB9B3"}).outcome,
              rejected);
    EXPECT_FALSE(std::filesystem::exists(bin / "installed"));
    const std::string good = hexDigest(sha256(content));
    EXPECT_EQ(run({"install-pkg", (folder / "Zoom.pkg").string(), good, std::to_string(content.size()), "OTHERTEAM1"}).outcome,
              (Json{{"status", 77}, {"message", "Package signature or publisher revalidation failed"}}));
    EXPECT_EQ(run({"install-pkg", (folder / "Zoom.pkg").string(), good, std::to_string(content.size()), "BJ4HAAB9B3"}).outcome,
              (Json{{"status", 0}, {"message", ""}}));
    EXPECT_EQ(test::readFile(bin / "installed"), content);
}

}  // namespace
}  // namespace tandrel
