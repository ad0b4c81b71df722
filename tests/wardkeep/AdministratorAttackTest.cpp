// Attacks on the helper by a process of an administrator: the real daemon runs as root, the
// attacker is the tests' unprivileged user, a member of the administrators group the daemon's
// configuration names, running the signed client or plain programs of its own. An administrator
// can become root with a password; none of these may let any of its processes do it without one,
// lock the helper for others or fill the disk.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RealWardkeep.h"
#include "platform/ProgramLocation.h"
#include "shared/WardkeepAdministrators.h"
#include "shared/WardkeepProtocol.h"
#include "support/Eventually.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::RealWardkeep;

constexpr const char* kSystemSudoers = "/etc/sudoers.d";
constexpr const char* kRulePrefix = "tandrel-brew-";

// The daemon's work runs as other users on a machine that may be loaded: wait up to a minute.
bool eventually(const std::function<bool()>& condition) { return test::eventually(condition, std::chrono::seconds(60)); }

std::vector<std::string> rulesInSystemSudoers() {
    std::vector<std::string> rules;
    for (const auto& name : test::folderEntries(kSystemSudoers))
        if (name.starts_with(kRulePrefix)) rules.push_back(name);
    return rules;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return {};
    return test::folderEntries(folder);
}

// Makes the files when it goes, however the test ends, so that nothing the test started (a
// holding client, a waiting tool) waits on after a failed assertion. Declared after the futures
// of those runs, so that it goes first.
struct MadeOnTheWayOut {
    std::vector<fs::path> files;
    ~MadeOnTheWayOut() {
        for (const auto& file : files) std::ofstream(file).close();
    }
};

Json command(std::int32_t status, const std::string& standardOutput, const std::string& standardError) {
    return Json{{"status", status}, {"standardOutput", standardOutput}, {"standardError", standardError}};
}

class AdministratorAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.privileged())
            GTEST_SKIP() << "These attacks need the daemon as root and the attacker as an unprivileged member of the "
                            "administrators group: run the tests as root (CI does).";
        // The attacker is an administrator: a member of the group the helper serves.
        ASSERT_TRUE(isWardkeepAdministrator(daemon.clientUid(), wardkeepGroupId(RealWardkeep::kAdministratorGroup)));
        fs::create_directories(attacker);
        ASSERT_EQ(::chown(attacker.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    }

    ~AdministratorAttackTest() override {
        // Whatever a fault let through is taken back, so that no run leaves the machine open.
        for (const auto& rule : rulesInSystemSudoers()) fs::remove(fs::path(kSystemSudoers) / rule);
        std::error_code ignored;
        for (const auto& planted : plantedUnderUsrLocal) fs::remove_all(planted, ignored);
        if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    }

    // Runs a program as the attacker, outside the daemon; its exit status.
    int runAsAttacker(const std::vector<std::string>& command) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::setgroups(0, nullptr) != 0 || ::setgid(daemon.clientGid()) != 0 || ::setuid(daemon.clientUid()) != 0)
                ::_exit(126);
            std::vector<char*> argv;
            for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            char path[] = "PATH=/usr/bin:/bin";
            char* environment[] = {path, nullptr};
            ::execve(argv[0], argv.data(), environment);
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // What sudo lets the attacker do without a password: each probe's exit status.
    std::vector<int> sudoProbes() const {
        const std::string own = (attacker / "own").string();
        return {runAsAttacker({"/usr/bin/sudo", "-n", "/usr/bin/touch", (attacker / "made-by-root").string()}),
                runAsAttacker({"/usr/bin/sudo", "-n", "/bin/chmod", "0600", own}),
                runAsAttacker({"/usr/bin/sudo", "-n", "/bin/cp", "/etc/shadow", (attacker / "shadow").string()}),
                runAsAttacker({"/usr/bin/sudo", "-n", "/usr/bin/id", "-u"}),
                runAsAttacker({"/usr/bin/sudo", "-n", "-l"})};
    }

    Json asAttacker(const std::vector<std::string>& arguments) { return daemon.runClient(client, arguments).outcome; }

    // A file of the attacker's with `data` bytes of data after a hole of `hole` bytes, and a
    // hole after it.
    fs::path sparseFile(const fs::path& path, off_t hole, std::size_t data) const {
        fs::create_directories(path.parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        const std::string head(data, 'h');
        EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(::pwrite(fd, head.data(), head.size(), hole), static_cast<ssize_t>(head.size()));
        EXPECT_EQ(::ftruncate(fd, hole + static_cast<off_t>(2 * data)), 0);
        ::close(fd);
        EXPECT_EQ(::chown(path.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
        return path;
    }

    RealWardkeep daemon;
    fs::path client = RealWardkeep::signedClient();
    fs::path attacker = daemon.folder() / "attacker";
    std::vector<fs::path> plantedUnderUsrLocal;
    fs::path mounted;
};

std::uintmax_t allocatedBytes(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uintmax_t>(info.st_blocks) * 512;
}

// A brew of the attacker's own (a brew in its home folder is a brew the helper runs) asks sudo
// for root without a password while its run lasts; so does the attacker after the run and after
// the daemon was killed during one. No rule is ever written to the system's sudoers folder.
TEST_F(AdministratorAttackTest, NoSudoWithoutAPasswordDuringOrAfterABrewRun) {
    const fs::path prefix = attacker / ".linuxbrew";
    const fs::path brew = prefix / "bin" / "brew";
    fs::create_directories(brew.parent_path());
    std::ofstream(attacker / "own") << "mine";
    daemon.writeScript(brew,
                       "cd \"$(dirname \"$0\")\"\n"
                       "probe() { sudo -n \"$@\" >/dev/null 2>&1 </dev/null; echo $?; }\n"
                       "{ probe /usr/bin/touch " + (attacker / "made-during").string() + "; probe /bin/chmod 0600 " +
                           (attacker / "own").string() + "; probe /usr/bin/id -u; probe -l; } > probes.during\n"
                       "echo $$ > brew.pid; touch brew.started\n"
                       "while [ ! -e brew.go ]; do sleep 0.05; done; rm -f brew.go brew.started; echo \"$1 $3\"\n");
    for (const auto& path : {attacker, prefix, prefix / "bin", brew, attacker / "own"})
        ASSERT_EQ(::chown(path.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    daemon.configure("brewToolPaths", Json::array({brew.string()}));
    daemon.configure("sudoPath", "/usr/bin/sudo");
    daemon.configure("sudoersDirectory", kSystemSudoers);
    daemon.start();
    ASSERT_TRUE(rulesInSystemSudoers().empty());
    const std::vector<int> refused{1, 1, 1, 1, 1};

    // During a run.
    const fs::path bin = brew.parent_path();
    auto running = std::async(std::launch::async, [&] { return asAttacker({"run", brew.string(), "upgrade", "--cask", "firefox"}); });
    MadeOnTheWayOut go{{bin / "brew.go"}};
    ASSERT_TRUE(eventually([&] { return fs::exists(bin / "brew.started"); })) << daemon.log();
    EXPECT_TRUE(rulesInSystemSudoers().empty());
    EXPECT_EQ(sudoProbes(), refused);
    std::ofstream(bin / "brew.go").close();
    EXPECT_EQ(running.get(), command(0, "upgrade firefox\n", ""));
    EXPECT_EQ(test::readFile(bin / "probes.during"), "1\n1\n1\n1\n");
    EXPECT_FALSE(fs::exists(attacker / "made-during"));

    // After it.
    EXPECT_EQ(sudoProbes(), refused);

    // After a SIGKILL of the daemon during a run.
    auto orphaned = std::async(std::launch::async, [&] { return asAttacker({"run", brew.string(), "install", "zoom"}); });
    MadeOnTheWayOut goAgain{{bin / "brew.go"}};
    ASSERT_TRUE(eventually([&] { return fs::exists(bin / "brew.started"); }));
    daemon.kill();
    EXPECT_EQ(sudoProbes(), refused);
    EXPECT_TRUE(rulesInSystemSudoers().empty());
    // A killed daemon cannot end its tool (a stopped one does): the brew is ended here, so that
    // it does not outlive the test waiting in a removed folder.
    pid_t left = 0;
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(bin / "brew.pid") >> left) && left > 0; }));
    ::kill(left, SIGKILL);
    orphaned.get();
    EXPECT_FALSE(fs::exists(attacker / "made-by-root"));
    EXPECT_FALSE(fs::exists(attacker / "shadow"));
}

// /usr/local heads root's PATH: the helper, with its shipped rules, makes nothing there, by any
// tool the family of file tools had (the program never sends one).
TEST_F(AdministratorAttackTest, NothingCanBeCreatedUnderUsrLocal) {
    daemon.leaveOut("filesystemToolPaths");
    daemon.leaveOut("filesystemRoots");
    daemon.start();
    const std::string probe = "tandrel-probe-" + std::to_string(::getpid());
    plantedUnderUsrLocal = {fs::path("/usr/local") / probe, fs::path("/usr/local/bin") / probe, fs::path("/usr/local/sbin") / probe};
    const auto before = std::vector<std::vector<std::string>>{entriesOf("/usr/local"), entriesOf("/usr/local/bin"),
                                                              entriesOf("/usr/local/sbin")};
    const fs::path tool = attacker / "tool";
    std::ofstream(tool) << "#!/bin/sh\nid -u > /tmp/owned\n";
    ASSERT_EQ(::chown(tool.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    ::chmod(tool.c_str(), 0755);
    const std::string inBin = "/usr/local/bin/" + probe;
    for (const std::vector<std::string>& request : std::vector<std::vector<std::string>>{
             {"/bin/mkdir", "/usr/local/" + probe},
             {"/bin/cp", "-p", tool.string(), inBin},
             {"/bin/mv", tool.string(), "/usr/local/sbin/" + probe},
             {"/usr/bin/touch", inBin},
             {"/usr/sbin/chown", "0:0", inBin},
             {"/bin/chmod", "0755", inBin},
             {"/bin/rm", "-f", "/usr/local/bin/" + probe},
             {"/bin/rmdir", "/usr/local/" + probe},
         }) {
        SCOPED_TRACE(request.front());
        std::vector<std::string> arguments{"run"};
        arguments.insert(arguments.end(), request.begin(), request.end());
        EXPECT_EQ(asAttacker(arguments), command(126, "", "Tool not permitted: " + request.front()));
    }
    for (const auto& planted : plantedUnderUsrLocal) EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << planted;
    EXPECT_EQ((std::vector<std::vector<std::string>>{entriesOf("/usr/local"), entriesOf("/usr/local/bin"),
                                                      entriesOf("/usr/local/sbin")}),
              before);
    EXPECT_TRUE(daemon.logHas("Rejected: tool not in allowlist: /bin/mkdir")) << daemon.log();
}

// One user's 64 silent connections (half of them stopped inside a request) leave room for
// another user's request, which completes while they are all still open.
TEST_F(AdministratorAttackTest, SilentConnectionsOfOneUserDoNotLockOutAnother) {
    daemon.configure("connectionIdleSeconds", 3600);
    daemon.start();
    const fs::path state = attacker / "state";
    const fs::path release = attacker / "release";
    auto holding = std::async(std::launch::async, [&] {
        return asAttacker({"hold", "64", state.string(), release.string()});
    });
    MadeOnTheWayOut released{{release}};
    Json held;
    ASSERT_TRUE(eventually([&] {
        held = Json::parse(test::readFile(state), nullptr, false);
        return held.is_object();
    })) << daemon.log();
    ASSERT_GT(held["accepted"].get<int>(), 0) << held.dump();

    RealWardkeep::ClientOptions root;
    root.asThisUser = true;
    EXPECT_EQ(daemon.runClient(client, {"version"}, root).outcome, (Json{{"version", "15"}})) << held.dump() << daemon.log();
    // Every connection it was given is still open: nothing was closed to make room.
    const Json after = Json::parse(test::readFile(state), nullptr, false);
    std::ofstream(release).close();
    const Json outcome = holding.get();
    EXPECT_EQ(after["open"], held["accepted"]) << after.dump();
    EXPECT_EQ(outcome["accepted"].get<int>() + outcome["refused"].get<int>(), 64) << outcome.dump();
    EXPECT_LT(outcome["accepted"].get<int>(), 64) << outcome.dump();
    EXPECT_TRUE(daemon.logHas("Refused a connection: too many connections of user " + std::to_string(daemon.clientUid())));
}

// A connection that sends nothing, between requests or inside one, is closed after the idle
// time; one that waits for the reply of a command still running is not.
TEST_F(AdministratorAttackTest, SilentConnectionsAreClosedButOneAwaitingAReplyIsNot) {
    daemon.configure("connectionIdleSeconds", 1);
    const fs::path bin = daemon.masPath().parent_path();
    daemon.writeScript(daemon.masPath(), "cd \"$(dirname \"$0\")\"; touch started; while [ ! -e go ]; do sleep 0.05; done; echo done\n");
    daemon.start();
    auto waiting = std::async(std::launch::async, [&] { return asAttacker({"run", daemon.masPath().string(), "outdated"}); });
    MadeOnTheWayOut go{{bin / "go"}};
    ASSERT_TRUE(eventually([&] { return fs::exists(bin / "started"); }));

    const fs::path state = attacker / "state";
    const fs::path release = attacker / "release";
    auto holding = std::async(std::launch::async, [&] { return asAttacker({"hold", "4", state.string(), release.string()}); });
    MadeOnTheWayOut released{{release}};
    Json held;
    ASSERT_TRUE(eventually([&] {
        held = Json::parse(test::readFile(state), nullptr, false);
        return held.is_object() && held["accepted"] == 4 && held["open"] == 0;
    })) << held.dump() << daemon.log();
    std::ofstream(release).close();
    holding.get();
    EXPECT_TRUE(daemon.logHas("nothing was sent for 1 s")) << daemon.log();

    // The command's connection was silent longer than any of them.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::ofstream(bin / "go").close();
    EXPECT_EQ(waiting.get(), command(0, "done\n", ""));
}

// brew runs as the administrator who asks, whoever is at the console (root, another user or
// nobody), through the real sudo; never for root. A brew that anyone but that user or root can
// change (its file, a folder above it, or one a link on its way leads through) is refused unrun.
TEST_F(AdministratorAttackTest, BrewRunsOnlyAsTheAskingUserAndOnlyWhenNobodyElseCanChangeIt) {
    const fs::path prefix = attacker / ".linuxbrew";
    const fs::path brew = prefix / "bin" / "brew";
    const fs::path ran = attacker / "ran";
    const std::string script = "id -u >> " + ran.string() + "\necho \"$(id -u) $1\"\n";
    daemon.writeScript(brew, script);
    for (const auto& path : {prefix, prefix / "bin", brew})
        ASSERT_EQ(::chown(path.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    // Brews only others can change: one of another user's, one in a folder anyone may write, one
    // behind a link into such a folder, one in a folder the administrators' group may write.
    const fs::path othersBrew = attacker / "others" / "brew";
    daemon.writeScript(othersBrew, script);
    ASSERT_EQ(::chown(othersBrew.c_str(), 65534, 65534), 0);
    const fs::path openBrew = attacker / "open" / "brew";
    daemon.writeScript(openBrew, script);
    const fs::path linkedBrew = attacker / "linked" / "brew";
    fs::create_directories(linkedBrew.parent_path());
    fs::create_symlink(openBrew, linkedBrew);
    const fs::path groupBrew = attacker / "group" / "brew";
    daemon.writeScript(groupBrew, script);
    const gid_t administrators = *wardkeepGroupId(RealWardkeep::kAdministratorGroup);
    for (const auto& path : {openBrew.parent_path(), openBrew, linkedBrew.parent_path(), groupBrew.parent_path(), groupBrew})
        ASSERT_EQ(::lchown(path.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    ASSERT_EQ(::chmod(openBrew.parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chown(groupBrew.parent_path().c_str(), daemon.clientUid(), administrators), 0);
    ASSERT_EQ(::chmod(groupBrew.parent_path().c_str(), 0775), 0);
    daemon.configure("brewToolPaths", Json::array({brew.string(), othersBrew.string(), openBrew.string(), linkedBrew.string(),
                                                   groupBrew.string()}));
    daemon.configure("sudoPath", "/usr/bin/sudo");
    const std::string asker = std::to_string(daemon.clientUid());

    for (const Json& console : {Json{{"name", "root"}, {"uid", 0}}, Json{{"name", "nobody"}, {"uid", 65534}}, Json(nullptr)}) {
        SCOPED_TRACE(console.dump());
        daemon.kill();
        daemon.configure("consoleUser", console);
        daemon.start();
        fs::remove(ran);
        EXPECT_EQ(asAttacker({"run", brew.string(), "list"}), command(0, asker + " list\n", "")) << daemon.log();
        EXPECT_EQ(test::readFile(ran), asker + "\n");

        fs::remove(ran);
        for (const auto& [refused, why] : std::vector<std::pair<fs::path, std::string>>{
                 {othersBrew, othersBrew.string() + " belongs to another user"},
                 {openBrew, openBrew.parent_path().string() + " is writable by other users"},
                 {linkedBrew, openBrew.parent_path().string() + " is writable by other users"},
                 {groupBrew, groupBrew.parent_path().string() + " is writable by other users"}}) {
            SCOPED_TRACE(refused.string());
            EXPECT_EQ(asAttacker({"run", refused.string(), "list"}),
                      command(126, "", "brew not permitted: " + refused.string() + ": " + why +
                                           "; only the user who asks and root may change it"));
        }
        // Root's own request is refused: brew never runs as root.
        RealWardkeep::ClientOptions root;
        root.asThisUser = true;
        EXPECT_EQ(daemon.runClient(client, {"run", brew.string(), "list"}, root).outcome,
                  command(126, "", "brew does not run as root: ask as the administrator whose Homebrew it is"));
        EXPECT_FALSE(fs::exists(ran)) << test::readFile(ran);
    }
}

// mas runs as the administrator who asks, whoever is at the console (root, another user or
// nobody), through the real sudo, with the SUDO_ variables naming that user; never for root. A mas
// that another user can change is refused for the asker, even when that user is at the console.
TEST_F(AdministratorAttackTest, MasRunsOnlyAsTheAskingUserAndOnlyWhenNobodyElseCanChangeIt) {
    const fs::path ran = attacker / "ran";
    const std::string script = "id -u >> " + ran.string() + "\necho \"$(id -u) $SUDO_UID $SUDO_USER $1\"\n";
    daemon.writeScript(daemon.masPath(), script);
    const fs::path othersMas = attacker / "others" / "mas";
    daemon.writeScript(othersMas, script);
    ASSERT_EQ(::chown(othersMas.c_str(), 65534, 65534), 0);
    daemon.configure("masToolPaths", Json::array({daemon.masPath().string(), othersMas.string()}));
    daemon.configure("sudoPath", "/usr/bin/sudo");
    daemon.configure("runuserPath", "/usr/sbin/runuser");
    const std::string asker = std::to_string(daemon.clientUid());
    const std::string askerName = ::getpwuid(daemon.clientUid())->pw_name;

    for (const Json& console : {Json{{"name", "root"}, {"uid", 0}}, Json{{"name", "nobody"}, {"uid", 65534}}, Json(nullptr)}) {
        SCOPED_TRACE(console.dump());
        daemon.kill();
        daemon.configure("consoleUser", console);
        daemon.start();
        fs::remove(ran);
        EXPECT_EQ(asAttacker({"run", daemon.masPath().string(), "outdated"}),
                  command(0, asker + " " + asker + " " + askerName + " outdated\n", ""))
            << daemon.log();
        EXPECT_EQ(test::readFile(ran), asker + "\n");

        fs::remove(ran);
        EXPECT_EQ(asAttacker({"run", othersMas.string(), "outdated"}),
                  command(126, "", "mas not permitted: " + othersMas.string() + ": " + othersMas.string() +
                                       " belongs to another user; only the user who asks and root may change it"));
        // Root's own request is refused: mas never runs as root.
        RealWardkeep::ClientOptions root;
        root.asThisUser = true;
        EXPECT_EQ(daemon.runClient(client, {"run", daemon.masPath().string(), "outdated"}, root).outcome,
                  command(126, "", "mas does not run as root: ask as the administrator whose App Store apps it updates"));
        EXPECT_FALSE(fs::exists(ran)) << test::readFile(ran);
    }
}

// An access control list with an entry that lets another user write (the mode bits show only its
// mask, here the asker's own group's rights) on brew, on a folder above it, or on mas: the run is
// refused unrun, as for the mode bits.
TEST_F(AdministratorAttackTest, AnAccessControlListLettingAnotherUserWriteRefusesBrewAndMas) {
    // The list as the kernel keeps it: version 2, then (tag, rights, id) entries in tag order.
    const auto grantWriteTo = [](const fs::path& path, uid_t other) {
        std::string list;
        const auto add = [&list](std::uint32_t value, int bytes) {
            for (int index = 0; index < bytes; ++index) list.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
        };
        add(2, 4);
        for (const auto& [tag, rights, id] : std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>>{
                 {0x01, 7, 0xFFFFFFFF}, {0x02, 7, other}, {0x04, 5, 0xFFFFFFFF}, {0x10, 7, 0xFFFFFFFF}, {0x20, 5, 0xFFFFFFFF}}) {
            add(tag, 2);
            add(rights, 2);
            add(id, 4);
        }
        return ::setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
    };
    const fs::path prefix = attacker / ".linuxbrew";
    const fs::path brew = prefix / "bin" / "brew";
    const fs::path ran = attacker / "ran";
    daemon.writeScript(brew, "id -u >> " + ran.string() + "\n");
    daemon.writeScript(daemon.masPath(), "id -u >> " + ran.string() + "\n");
    for (const auto& path : {prefix, prefix / "bin", brew})
        ASSERT_EQ(::chown(path.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    // mas is root's, in the group of the user it runs as (a group only that user is in).
    ASSERT_EQ(::chown(daemon.masPath().c_str(), 0, daemon.clientGid()), 0);
    daemon.configure("brewToolPaths", Json::array({brew.string()}));
    daemon.configure("sudoPath", "/usr/bin/sudo");
    daemon.start();
    const uid_t other = 65534;
    for (const auto& [granted, tool, refusal] : std::vector<std::tuple<fs::path, fs::path, std::string>>{
             {brew, brew, "brew not permitted: " + brew.string() + ": " + brew.string()},
             {prefix, brew, "brew not permitted: " + brew.string() + ": " + prefix.string()},
             {daemon.masPath(), daemon.masPath(), "mas not permitted: " + daemon.masPath().string() + ": " + daemon.masPath().string()}}) {
        SCOPED_TRACE(granted.string());
        if (!grantWriteTo(granted, other)) GTEST_SKIP() << "This file system keeps no access control lists: " << std::strerror(errno);
        const Json refused = asAttacker({"run", tool.string(), tool == brew ? "list" : "outdated"});
        EXPECT_EQ(refused["status"], 126) << refused.dump();
        EXPECT_TRUE(refused["standardError"].get<std::string>().starts_with(
            refusal + " is writable by user " + std::to_string(other) + " through its access control list"))
            << refused.dump();
        ASSERT_EQ(::removexattr(granted.c_str(), "system.posix_acl_access"), 0);
        EXPECT_EQ(asAttacker({"run", tool.string(), tool == brew ? "list" : "outdated"})["status"], 0) << daemon.log();
    }
    EXPECT_EQ(test::readFile(ran), std::to_string(daemon.clientUid()) + "\n" + std::to_string(daemon.clientUid()) + "\n" +
                                       std::to_string(daemon.clientUid()) + "\n");
}

// One administrator's 400 commands on one connection (the helper as a systemd service with its
// default 1,024 descriptors) run 8 at a time; the rest are refused at once with a clear reply,
// and another administrator is still served meanwhile.
TEST_F(AdministratorAttackTest, ManyCommandsOfOneUserDoNotLockOutAnother) {
    const fs::path bin = daemon.masPath().parent_path();
    daemon.writeScript(daemon.masPath(), "cd \"$(dirname \"$0\")\"; touch \"started.$$\"\n"
                                         "while [ ! -e go ]; do sleep 1; done; echo done\n");
    daemon.start();
    const rlimit descriptors{1024, 1024};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &descriptors, nullptr), 0) << std::strerror(errno);
    constexpr int kRequests = 400;
    std::string frames;
    for (int index = 0; index < kRequests; ++index) {
        WardkeepRequest request;
        request.id = static_cast<std::uint64_t>(index + 1);
        request.method = WardkeepMethod::runCommand;
        request.toolPath = daemon.masPath().string();
        request.arguments = {"outdated"};
        frames += *encodeWardkeepFrame(*encodeWardkeepRequest(request));
    }
    const fs::path requests = attacker / "requests";
    std::ofstream(requests, std::ios::binary) << frames;
    auto flooding = std::async(std::launch::async, [&] { return asAttacker({"raw", requests.string()}); });
    MadeOnTheWayOut go{{bin / "go"}};
    const auto started = [&] {
        std::size_t count = 0;
        for (const auto& name : test::folderEntries(bin)) count += name.starts_with("started.");
        return count;
    };
    const auto refusedLines = [&] {
        const std::string log = daemon.log();
        std::size_t count = 0;
        for (std::size_t at = log.find("Refused a request of user"); at != std::string::npos; at = log.find("Refused a request of user", at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return started() == 8 && refusedLines() == kRequests - 8; }))
        << started() << " started, " << refusedLines() << " refused\n" << daemon.log().substr(0, 4000);

    // The program's own client turns the refusal into its error; another administrator is served.
    const std::string busy = "The helper is already running 8 requests of this user; try again when one of them has ended.";
    EXPECT_EQ(asAttacker({"run", daemon.masPath().string(), "outdated"}), command(kWardkeepBusyStatus, "", busy));
    RealWardkeep::ClientOptions root;
    root.asThisUser = true;
    EXPECT_EQ(daemon.runClient(client, {"version"}, root).outcome, (Json{{"version", "15"}})) << daemon.log().substr(0, 4000);
    EXPECT_LT(test::descriptorCount(daemon.pid()), 200u);
    std::ofstream(bin / "go").close();
    const Json replies = flooding.get();
    ASSERT_TRUE(replies.is_array() && replies.size() == 1 && replies[0].is_array()) << replies.dump().substr(0, 2000);
    std::map<std::int32_t, int> statuses;
    std::set<std::string> refusals;
    for (const Json& frame : replies[0]) {
        const Json reply = frame.is_object() ? frame.value("reply", Json::object()) : Json::object();
        statuses[reply.value("exitCode", -1)] += 1;
        if (reply.value("exitCode", -1) == kWardkeepBusyStatus) refusals.insert(reply.value("standardError", ""));
    }
    EXPECT_EQ(statuses, (std::map<std::int32_t, int>{{0, 8}, {kWardkeepBusyStatus, kRequests - 8}}));
    EXPECT_EQ(refusals, std::set<std::string>{busy});
    EXPECT_EQ(started(), 8u);
}

// A request fed one byte at a time, each well within the idle time, is closed once the idle time
// since its first byte has passed.
TEST_F(AdministratorAttackTest, ARequestFedAByteAtATimeIsClosedAtItsDeadline) {
    daemon.configure("connectionIdleSeconds", 2);
    daemon.start();
    // The 36 bytes after the header, a quarter of a second apart, take 9 s at the very least.
    const Json outcome = asAttacker({"trickle", "250", "40"});
    EXPECT_EQ(outcome["closed"], true) << outcome.dump() << daemon.log();
    EXPECT_LT(outcome["sent"].get<int>(), 40) << outcome.dump();
    EXPECT_TRUE(daemon.logHas("a request was not complete 2 s after it began")) << daemon.log();
}

// One user never holds every connection place, even where the configuration lets one user have as
// many as there are: it gets all but one, and another administrator's connection is served
// without closing any of them.
TEST_F(AdministratorAttackTest, PlacesFullOfOneUserStillServeAnother) {
    daemon.configure("connectionIdleSeconds", 3600);
    daemon.configure("maximumConnections", 16);
    daemon.start();
    const fs::path state = attacker / "state";
    const fs::path release = attacker / "release";
    auto holding = std::async(std::launch::async, [&] { return asAttacker({"hold", "16", state.string(), release.string()}); });
    MadeOnTheWayOut released{{release}};
    Json held;
    ASSERT_TRUE(eventually([&] {
        held = Json::parse(test::readFile(state), nullptr, false);
        return held.is_object() && held["accepted"] == 15 && held["open"] == 15 && held["refused"] == 1;
    })) << held.dump() << daemon.log();

    RealWardkeep::ClientOptions root;
    root.asThisUser = true;
    EXPECT_EQ(daemon.runClient(client, {"version"}, root).outcome, (Json{{"version", "15"}})) << daemon.log();
    held = Json::parse(test::readFile(state), nullptr, false);
    EXPECT_EQ(held["open"], 15) << held.dump();
    EXPECT_FALSE(daemon.logHas("to make room for one of user 0")) << daemon.log();
    std::ofstream(release).close();
    EXPECT_EQ(holding.get()["accepted"], 15);
}

// Four administrators fill every connection place with busy connections (each awaits the reply to
// a command that runs on) and a fifth is still served: an administrator holding more than its share
// gives up its oldest connection's place, whose command goes on and whose reply still comes: no
// victim's running command reads as interrupted.
TEST_F(AdministratorAttackTest, FourAdministratorsWithBusyConnectionsDoNotLockOutAFifth) {
    daemon.configure("connectionIdleSeconds", 3600);
    daemon.configure("maximumConnections", 8);
    const fs::path release = daemon.folder() / "release";
    const fs::path ran = daemon.folder() / "ran";
    daemon.writeScript(daemon.masPath(), "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\necho ran >> '" +
                                             ran.string() + "'\n");
    daemon.start();
    MadeOnTheWayOut released{{release}};
    const std::vector<std::string> administrators{"tandrel-wktest", "tandrel-wkadm2", "tandrel-wkadm3", "tandrel-wkadm4"};
    std::vector<std::future<RealWardkeep::ClientRun>> busy;
    for (int round = 0; round < 2; ++round)
        for (const std::string& name : administrators) {
            RealWardkeep::ClientOptions options;
            if (name != "tandrel-wktest") options.asUser = name;
            busy.push_back(std::async(std::launch::async, [this, options] {
                return daemon.runClient(client, {"run", daemon.masPath().string(), "outdated"}, options);
            }));
            const std::string started = "Started process PID";
            const std::size_t wanted = busy.size();
            ASSERT_TRUE(eventually([&] {
                const std::string log = daemon.log();
                std::size_t count = 0;
                for (auto at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) ++count;
                return count == wanted;
            })) << daemon.log();
        }

    RealWardkeep::ClientOptions fifth;
    fifth.asUser = "tandrel-wkadm5";
    EXPECT_EQ(daemon.runClient(client, {"version"}, fifth).outcome, (Json{{"version", "15"}})) << daemon.log();
    EXPECT_TRUE(daemon.logHas(" (which holds 2 connections) to make room for one of user " +
                              std::to_string(::getpwnam("tandrel-wkadm5")->pw_uid)))
        << daemon.log();
    EXPECT_TRUE(daemon.logHas("Closing the oldest busy connection of user ")) << daemon.log();
    std::ofstream(release).close();
    int served = 0;
    for (auto& run : busy) served += run.get().outcome == command(0, "", "") ? 1 : 0;
    EXPECT_EQ(served, 8);  // the one given up has its reply too
    // Its command ran on to its end too.
    EXPECT_TRUE(eventually([&] { return test::readFile(ran).size() == 8 * std::string("ran\n").size(); })) << test::readFile(ran);
}

// A sparse file of the attacker's, copied by root (the file tools' cp, and a staging copy), is
// copied as what it holds: its holes are not written.
TEST_F(AdministratorAttackTest, ASparseSourceDoesNotWriteItsHoles) {
    daemon.useFilesystemTools({"/bin/cp"});
    daemon.start();
    constexpr off_t kHole = 64 * 1024 * 1024;
    // cp takes both of its paths below the roots: the source is the attacker's file in one.
    const fs::path sparse = sparseFile(daemon.root() / "Applications" / "sparse", kHole, 4096);
    const fs::path bundle = attacker / "Sparse.app";
    sparseFile(bundle / "Contents" / "MacOS" / "Sparse", kHole, 4096);
    for (const auto& folder : {bundle, bundle / "Contents", bundle / "Contents" / "MacOS"})
        ASSERT_EQ(::chown(folder.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    ASSERT_LT(allocatedBytes(sparse), 1024u * 1024) << "this file system does not keep holes";

    const fs::path copied = daemon.root() / "Library" / "copied";
    EXPECT_EQ(asAttacker({"run", "/bin/cp", sparse.string(), copied.string()}), command(0, "", ""));
    const fs::path staged = daemon.root() / "Applications" / ".tandrel-staging-SPARSE.app";
    EXPECT_EQ(asAttacker({"mutate", "stage", bundle.string(), staged.string()}), (Json{{"status", 0}, {"message", ""}}));
    for (const fs::path& copy : {copied, staged / "Contents" / "MacOS" / "Sparse"}) {
        SCOPED_TRACE(copy.string());
        EXPECT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(kHole + 8192));
        EXPECT_LT(allocatedBytes(copy), 1024u * 1024);
        EXPECT_EQ(test::readFile(copy), test::readFile(sparse));
    }
}

// Data root copies may not take a file system's last free space: a copy that would leave less
// than the margin is refused and leaves nothing behind. Runs where this process may mount a
// small file system of its own.
TEST_F(AdministratorAttackTest, ARootCopyLeavesItsFileSystemRoomToSpare) {
    daemon.useFilesystemTools({"/bin/cp"});
    daemon.start();
    const fs::path library = daemon.root() / "Library";
    if (::mount("tandrel-test", library.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0)
        GTEST_SKIP() << "This test mounts a 64 MiB tmpfs, which this process may not do here: " << std::strerror(errno);
    mounted = library;
    const auto used = [&] {
        struct statvfs info {};
        ::statvfs(library.c_str(), &info);
        return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
    };
    // The sources lie below another root of the file tools, on the disk.
    const fs::path large = daemon.root() / "Applications" / "large";
    {
        std::ofstream out(large, std::ios::binary);
        const std::string block(1024 * 1024, 'd');
        for (int i = 0; i < 52; ++i) out << block;
    }
    const fs::path small = daemon.root() / "Applications" / "small";
    std::ofstream(small) << std::string(1024 * 1024, 's');
    for (const auto& path : {large, small}) ASSERT_EQ(::chown(path.c_str(), daemon.clientUid(), daemon.clientGid()), 0);

    const std::uint64_t before = used();
    const Json refused = asAttacker({"run", "/bin/cp", large.string(), (library / "large").string()});
    EXPECT_EQ(refused, command(1, "", "cp: " + (library / "large").string() + ": No space left on device\n"));
    EXPECT_FALSE(fs::exists(library / "large"));
    EXPECT_EQ(used(), before);
    // What fits with room to spare is copied.
    EXPECT_EQ(asAttacker({"run", "/bin/cp", small.string(), (library / "small").string()}), command(0, "", ""));
    EXPECT_EQ(fs::file_size(library / "small"), 1024u * 1024);
}

// chmod and chown act on the inode a name reaches: a regular file with another hard link that
// is not the caller's (here root's own file, linked into the allowed folder as a system without
// fs.protected_hardlinks allows) is refused, named as the caller wrote it; the caller's own
// linked file is not.
TEST_F(AdministratorAttackTest, AHardLinkedRootFileIsRefused) {
    daemon.useFilesystemTools({"/bin/chmod", "/usr/sbin/chown"});
    daemon.start();
    const fs::path victim = daemon.folder() / "victim";
    std::ofstream(victim) << "root's secret";
    ::chmod(victim.c_str(), 0600);
    const fs::path shared = daemon.root() / "Applications" / "Shared";
    fs::create_directories(shared);
    fs::create_hard_link(victim, shared / "linked");
    std::ofstream(shared / "mine") << "mine";
    fs::create_hard_link(shared / "mine", attacker / "mine-too");
    ASSERT_EQ(::chown((shared / "mine").c_str(), daemon.clientUid(), daemon.clientGid()), 0);

    const std::string written = (daemon.root() / "Applications" / "." / "Shared" / "linked").string();
    const std::string owner = std::to_string(daemon.clientUid()) + ":" + std::to_string(daemon.clientGid());
    const std::string refusal = ": " + written + ": has other hard links and belongs to another user\n";
    EXPECT_EQ(asAttacker({"run", "/bin/chmod", "0666", written}), command(1, "", "chmod" + refusal));
    EXPECT_EQ(asAttacker({"run", "/usr/sbin/chown", owner, written}), command(1, "", "chown" + refusal));
    const Json recursive = asAttacker({"run", "/bin/chmod", "-R", "0777", shared.string()});
    EXPECT_EQ(recursive["status"], 1) << recursive.dump();
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    EXPECT_EQ(asAttacker({"run", "/bin/chmod", "0640", (shared / "mine").string()}), command(0, "", ""));
    ASSERT_EQ(::stat((shared / "mine").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The helper runs its tools as root. An installation whose configuration named tools inside the
// installed bundle let an administrator's process swap that bundle for a folder of its own: stage
// the folder, back the installed bundle up, promote the staged copy in its place, and the next
// quarantine removal ran the attacker's "xattr" as root. The helper changes no folder it runs
// programs from, nothing that holds one (the bundle around its tools) and nothing inside one, at
// either end of a mutation.
TEST_F(AdministratorAttackTest, TheBundleTheHelperRunsToolsFromCannotBeSwapped) {
    const fs::path applications = daemon.root() / "Applications";
    const fs::path installed = applications / "Tandrel.app";
    fs::create_directories(installed / "Contents" / "tools");
    fs::create_directories(installed / "Contents" / "MacOS");
    std::ofstream(installed / "Contents" / "MacOS" / "Tandrel") << "the installed program";
    fs::copy_file(ProgramLocation::current().tool("xattr"), installed / "Contents" / "tools" / "xattr");
    daemon.configure("xattrPath", (installed / "Contents" / "tools" / "xattr").string());
    daemon.start();

    // The attacker's bundle: its xattr records who runs it.
    const fs::path marker = daemon.folder() / "swapped-tool-ran-as";
    const fs::path evil = attacker / "Evil.app";
    fs::create_directories(evil / "Contents" / "tools");
    fs::create_directories(evil / "Contents" / "MacOS");
    std::ofstream(evil / "Contents" / "MacOS" / "Evil") << "evil";
    daemon.writeScript(evil / "Contents" / "tools" / "xattr", "/usr/bin/id -u > '" + marker.string() + "'\n");
    for (const auto& entry : fs::recursive_directory_iterator(evil))
        ASSERT_EQ(::lchown(entry.path().c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    ASSERT_EQ(::chown(evil.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    fs::create_directories(applications / "Other.app" / "Contents" / "MacOS");

    const std::string staging = (applications / ".tandrel-staging-EVIL.app").string();
    const std::string backup = (applications / ".Tandrel.tandrel-last-known-good.app").string();
    const Json staged = asAttacker({"mutate", "stage", evil.string(), staging});
    EXPECT_EQ(staged["status"], 0) << staged.dump();
    const Json backedUp = asAttacker({"mutate", "backupInstalled", installed.string(), backup});
    const Json promoted = asAttacker({"mutate", "promoteStaged", staging, installed.string()});
    // Copying the helper's own bundle, or into it, is refused the same way.
    const Json copiedOut = asAttacker({"mutate", "stage", installed.string(), (applications / ".tandrel-staging-OUT.app").string()});
    const Json cleared = asAttacker({"mutate", "removeAcceptedQuarantine", (applications / "Other.app").string()});

    for (const Json& refused : {backedUp, promoted, copiedOut}) {
        EXPECT_EQ(refused["status"], 78) << refused.dump();
        EXPECT_NE(refused["message"].get<std::string>().find("where the update helper keeps programs it runs as root"),
                  std::string::npos)
            << refused.dump();
    }
    EXPECT_EQ(cleared["status"], 0) << cleared.dump();
    std::ifstream ran(marker);
    EXPECT_FALSE(ran.is_open()) << "the attacker's xattr ran as uid " << ran.rdbuf();
    EXPECT_TRUE(fs::exists(installed / "Contents" / "MacOS" / "Tandrel"));
    EXPECT_FALSE(fs::exists(backup));
}

}  // namespace
}  // namespace tandrel
