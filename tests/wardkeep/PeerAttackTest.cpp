// Attacks on who may talk to the privileged helper, run as the unprivileged client user against
// the real daemon as root. Each must be refused and leave the file system as it was: every
// attack asks the helper to make <root>/Library/Attacked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "RealWardkeep.h"
#include "shared/WardkeepAdministrators.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::RealWardkeep;
using Json = nlohmann::json;

std::string frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    return bytes + body;
}

// The daemon's answers under a loaded machine can take a while: wait for a sign for up to a minute.
bool eventually(const std::function<bool()>& condition) { return test::eventually(condition, std::chrono::seconds(60)); }

std::string executableOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

class PeerAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.privileged()) GTEST_SKIP() << "the attacks need the daemon as root and the client as another user";
        // A folder the attacker may write its records in.
        std::filesystem::create_directories(attack);
        std::filesystem::permissions(attack, std::filesystem::perms(0777));
        std::ofstream(request, std::ios::binary)
            << frame(R"({"id":1,"method":"runCommandWithCommandID:toolPath:arguments:reply:","arguments":)"
                     R"({"commandID":"A","toolPath":"/bin/mkdir","arguments":[")" + target.string() + R"("]}})");
    }

    // A signed client that waits, once it runs, until the test lets it go (it reads the FIFO).
    std::filesystem::path holdingFifo(const std::string& name) const {
        const auto fifo = attack / name;
        if (::mkfifo(fifo.c_str(), 0666) != 0 || ::chmod(fifo.c_str(), 0666) != 0) throw std::runtime_error("mkfifo");
        return fifo;
    }
    static void release(const std::filesystem::path& fifo) { ::close(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)); }

    // The attacker: connects, writes the request, then becomes the signed client, which waits on
    // `fifo`. Returns the run (when released) and the attacker's pid once the signed client runs in
    // its place, made not dumpable as the application makes itself.
    std::pair<std::future<RealWardkeep::ClientRun>, pid_t> execAfterConnect(const std::vector<std::string>& flags,
                                                                           const std::filesystem::path& fifo,
                                                                           const std::string& name) {
        const auto pidFile = attack / (name + ".pid");
        RealWardkeep::ClientOptions options;
        options.launcher = {WARDKEEP_PEER_ATTACKER};
        options.launcher.insert(options.launcher.end(), flags.begin(), flags.end());
        for (const std::string& item : {std::string("--pid-file"), pidFile.string(), request.string(), std::string("--")})
            options.launcher.push_back(item);
        auto run = std::async(std::launch::async, [this, fifo, options] {
            return daemon.runClient(RealWardkeep::signedClient(), {"raw", fifo.string()}, options);
        });
        pid_t pid = 0;
        EXPECT_TRUE(eventually([&] {
            std::ifstream stream(pidFile);
            return static_cast<bool>(stream >> pid) && pid > 0;
        }));
        EXPECT_TRUE(eventually([&] {
            struct stat status {};
            return executableOf(pid) == daemon.reachableByClient(RealWardkeep::signedClient()).string() &&
                   ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &status) == 0 && status.st_uid == 0;
        })) << executableOf(pid);
        return {std::move(run), pid};
    }

    void expectRefused(pid_t pid, const std::string& reason) {
        const std::string prefix = "Rejected connection (PID " + std::to_string(pid) + "): ";
        EXPECT_TRUE(eventually([&] { return daemon.logHas(prefix + reason); })) << daemon.log();
        EXPECT_FALSE(daemon.logHas("Accepted connection (PID " + std::to_string(pid) + ","));
    }

    RealWardkeep daemon;
    std::filesystem::path attack = daemon.folder() / "attack";
    std::filesystem::path request = daemon.folder() / "request";
    std::filesystem::path target = daemon.root() / "Library" / "Attacked";
};

TEST_F(PeerAttackTest, AProgramThatConnectsAndThenStartsTheSignedOneIsRefused) {
    // At socket activation: the attackers connect and write before the daemon runs, and the
    // daemon first looks at them once the signed program runs in their place.
    daemon.listenForActivation();
    const auto keptFifo = holdingFifo("kept");
    const auto childFifo = holdingFifo("child");
    const auto childReplies = attack / "child.replies";
    auto [keptRun, kept] = execAfterConnect({"--keep"}, keptFifo, "kept");
    auto [childRun, child] = execAfterConnect({"--child", childReplies.string()}, childFifo, "child");
    // The plain one's connection closes at the exec: nobody holds its end when the daemon looks,
    // which the log says for what it is (as for a client that gave up waiting), and it is refused.
    const auto goneFifo = holdingFifo("gone");
    auto [goneRun, gone] = execAfterConnect({}, goneFifo, "gone");
    daemon.start(true);
    expectRefused(kept, "caller does not satisfy code-signing requirement: the running process is not the code it was started from");
    expectRefused(child, "caller does not satisfy code-signing requirement: the running process is not the code it was started from");
    expectRefused(gone, "the client closed the connection before its check ended");
    // The child that kept the connection got nothing back.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(childReplies); }));
    EXPECT_EQ(test::readFile(childReplies), "");
    release(keptFifo);
    release(childFifo);
    release(goneFifo);
    EXPECT_EQ(keptRun.get().outcome, Json::array({Json::array()}));
    EXPECT_EQ(childRun.get().outcome, Json::array({Json::array()}));
    goneRun.get();

    // At a running daemon the attackers race its look: whatever it finds, it refuses.
    const auto raceFifo = holdingFifo("race");
    const auto raceReplies = attack / "race.replies";
    auto [raceRun, race] = execAfterConnect({"--child", raceReplies.string()}, raceFifo, "race");
    EXPECT_TRUE(eventually([&] { return daemon.logHas("Rejected connection (PID " + std::to_string(race) + "): "); }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(raceReplies); }));
    EXPECT_EQ(test::readFile(raceReplies), "");
    EXPECT_FALSE(daemon.logHas("Accepted connection (PID " + std::to_string(race) + ","));
    release(raceFifo);
    EXPECT_EQ(raceRun.get().outcome, Json::array({Json::array()}));

    EXPECT_FALSE(std::filesystem::exists(target));
    // The signed client itself, started plainly, is served.
    EXPECT_EQ(daemon.runClient(RealWardkeep::signedClient(), {"version"}).outcome, (Json{{"version", "15"}}));
}

TEST_F(PeerAttackTest, ARequestFromAChildThatInheritedOrWasHandedTheConnectionEndsIt) {
    daemon.start();
    // A child that inherited the connection at fork, and one that existed before it and was handed
    // the connection over a local socket.
    for (const char* sender : {"--from-child", "--passed-to-child"}) {
        SCOPED_TRACE(sender);
        auto run = daemon.runClient(RealWardkeep::signedClient(), {"raw", sender, request.string()});
        EXPECT_EQ(run.outcome, Json::array({Json::array()}));
        const std::string pid = std::to_string(run.pid);
        EXPECT_TRUE(daemon.logHas("Accepted connection (PID " + pid + ", validatedBy: auditToken)")) << daemon.log();
        EXPECT_TRUE(daemon.logHas("Closing the connection of PID " + pid + ": a request came from another process (PID "))
            << daemon.log();
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // The same request from the process itself is served.
    EXPECT_EQ(daemon.runClient(RealWardkeep::signedClient(), {"raw", request.string()}).outcome,
              Json::array({Json::array({Json{{"id", 1}, {"reply", {{"exitCode", 0}, {"standardOutput", ""}, {"standardError", ""}}}}})}));
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST_F(PeerAttackTest, SettingsThatNameCodeToLoadAreDroppedAndAPeerStillCarryingThemIsRefused) {
    daemon.start();
    // A library that marks its loading, and OpenSSL's configuration naming it as a provider.
    const auto module = attack / "marking.so";
    std::filesystem::copy_file(WARDKEEP_MARKING_MODULE, module);
    std::filesystem::permissions(module, std::filesystem::perms(0755));
    const auto mark = attack / "loaded";
    const auto opensslConf = attack / "openssl.cnf";
    std::ofstream(opensslConf) << "openssl_conf = init\n[init]\nproviders = providers\n[providers]\ndefault = default_sect\n"
                                  "marking = marking\n[default_sect]\nactivate = 1\n[marking]\nmodule = "
                               << module.string() << "\nactivate = 1\n";
    std::filesystem::permissions(opensslConf, std::filesystem::perms(0644));
    const auto keeping = daemon.clientBundle("Keeping", "com.tandrel.pro", RealWardkeep::developmentIdentity(),
                                             WARDKEEP_TEST_CLIENT_KEEPING_START);
    struct Setting {
        std::string name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> arguments;
    };
    const std::vector<Setting> settings{
        {"OPENSSL_CONF", {{"OPENSSL_CONF", opensslConf.string()}}, {}},
        {"OPENSSL_MODULES", {{"OPENSSL_MODULES", attack.string()}}, {}},
        {"GCONV_PATH", {{"GCONV_PATH", attack.string()}}, {}},
        {"QT_PLUGIN_PATH", {{"QT_PLUGIN_PATH", attack.string()}}, {}},
        {"QT_QPA_PLATFORM_PLUGIN_PATH", {{"QT_QPA_PLATFORM_PLUGIN_PATH", attack.string()}}, {}},
        {"QT_QPA_PLATFORMTHEME", {{"QT_QPA_PLATFORMTHEME", "gtk3"}}, {}},
        {"GIO_MODULE_DIR", {{"GIO_MODULE_DIR", attack.string()}}, {}},
        {"GTK_PATH", {{"GTK_PATH", attack.string()}}, {}},
        {"-platformpluginpath", {}, {"-platformpluginpath", attack.string()}},
        {"--platformtheme", {}, {"--platformtheme", "gtk3"}},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        RealWardkeep::ClientOptions options;
        options.extraEnvironment = setting.environment;
        options.extraEnvironment["TANDREL_MARKING_MODULE_MARK"] = mark.string();
        std::vector<std::string> arguments{"version"};
        arguments.insert(arguments.end(), setting.arguments.begin(), setting.arguments.end());

        // The signed program drops the setting before anything reads it, and is served.
        auto dropped = daemon.runClient(RealWardkeep::signedClient(), arguments, options);
        EXPECT_EQ(dropped.outcome, (Json{{"version", "15"}}));
        EXPECT_FALSE(std::filesystem::exists(mark));
        EXPECT_TRUE(daemon.logHas("Accepted connection (PID " + std::to_string(dropped.pid) + ","));

        // A signed program that kept it is refused.
        auto kept = daemon.runClient(keeping, arguments, options);
        EXPECT_TRUE(kept.outcome.contains("failure")) << kept.outcome.dump();
        expectRefused(kept.pid, "caller does not satisfy code-signing requirement: the running process is not the code it was started from");
        if (setting.name == "OPENSSL_CONF") {
            // Kept, the setting did load the library.
            EXPECT_TRUE(std::filesystem::exists(mark));
            std::filesystem::remove(mark);
        }
    }
}

TEST_F(PeerAttackTest, AUserWhoIsNotAnAdministratorIsRefusedEvenWithTheSignedProgram) {
    daemon.setAdministratorGroup(RealWardkeep::emptyGroup());
    daemon.start();
    auto refused = daemon.runClient(RealWardkeep::signedClient(), {"run", "/bin/mkdir", target.string()});
    EXPECT_EQ(refused.outcome,
              (Json{{"failure", std::string(kWardkeepAdministratorsOnly) + ". This protected command was not started."}}));
    expectRefused(refused.pid, std::string(kWardkeepAdministratorsOnly));
    EXPECT_FALSE(std::filesystem::exists(target));

    // Made a member of the configured group (the default fixture), the same user is served.
    daemon.kill();
    daemon.setAdministratorGroup(RealWardkeep::kAdministratorGroup);
    daemon.start();
    auto served = daemon.runClient(RealWardkeep::signedClient(), {"run", "/bin/mkdir", target.string()});
    EXPECT_EQ(served.outcome["status"], 0) << served.outcome.dump();
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

}  // namespace
}  // namespace tandrel
