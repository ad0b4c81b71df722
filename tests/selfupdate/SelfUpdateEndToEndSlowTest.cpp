// The self-update from one running copy to the next with real processes: a harness program made of
// the real self-update library runs from a signed Tandrel.app, finds a signed release on a local
// HTTPS server under the storage host's real name, downloads its real UDIF image and installs it
// with the program's own hdiutil, ditto and codesign and the real relauncher's verification; the
// test process is a child subreaper, so every process of the hand-over ends up its child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/Text.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "selfupdate/SelfUpdateBundleFixture.h"
#include "selfupdate/SelfUpdateFixtures.h"
#include "selfupdate/SelfUpdateService.h"
#include "support/FileModes.h"
#include "support/LocalHttpServer.h"
#include "support/ProgramEnvironment.h"
#include "support/RelaunchFixture.h"
#include "support/TempDir.h"

extern char** environ;

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace tandrel::test;

class SelfUpdateEndToEndSlow : public ::testing::Test {
public:
    SelfUpdateEndToEndSlow() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Every process of the hand-over resolves the same folders from this environment.
        for (const auto& [name, folder] : std::vector<std::pair<std::string, fs::path>>{
                 {"HOME", dir / "home"}, {"XDG_DATA_HOME", dir / "data"}, {"XDG_CACHE_HOME", dir / "cache"},
                 {"XDG_CONFIG_HOME", dir / "config"}, {"XDG_STATE_HOME", dir / "state"}, {"XDG_RUNTIME_DIR", dir / "run"},
                 {"TMPDIR", dir / "tmp"}, {"TANDREL_HARNESS_EVENTS", events}}) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all);
            setVariable(name, folder.string());
        }
        const auto client = server.clientConfig();
        setVariable("TANDREL_HTTP_CONNECT_TO", test::connectToVariable(client));
        setVariable("TANDREL_HTTP_CA_FILE", *client.caFile);
        setVariable("TANDREL_HARNESS_STORAGE_HOST", std::string(kStorageHost));
        setVariable("TANDREL_HARNESS_STABLE_KEY", base64Encode(ByteView(stableKey.rawPublicKey())));
        setVariable("TANDREL_HARNESS_INSTALL", "1");
    }
    ~SelfUpdateEndToEndSlow() override {
        for (pid_t pid : started) ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // The process's own environment as it was, for the tests that run after this one.
        for (const auto& [name, value] : savedEnvironment) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    void setVariable(const std::string& name, const std::string& value) {
        const char* previous = std::getenv(name.c_str());
        savedEnvironment.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;

    TempDir dir;
    fs::path events = dir / "events";
    fs::path applications = dir / "Applications";
    fs::path target = applications / "Tandrel.app";
    TestCodeSigningAuthority authority{dir / "anchor"};
    LocalHttpServer server{LocalHttpServer::Options{{std::string(kStorageHost)}}};
    TestSigningKey stableKey;
    std::vector<pid_t> started;

    static TandrelBundleSpec harness(std::string version, std::string build) {
        TandrelBundleSpec spec;
        spec.version = std::move(version), spec.build = std::move(build);
        spec.executable = fs::path(SELF_UPDATE_HARNESS);
        spec.tools = true;
        return spec;
    }

    // Publishes the bundle as release 1.1.0 (101): its image, the signed manifest and the pointer.
    void publish(const TandrelBundleSpec& spec) {
        const fs::path volume = dir / "volume";
        makeTandrelBundle(volume, "Tandrel.app", authority, spec);
        fs::create_symlink("/Applications", volume / "Applications");
        const std::string image = diskImageOf(volume);
        SignedRelease release;
        release.version = spec.version;
        release.build = spec.build;
        const double now = nowSince1970();
        release.issuedAt = formatISO8601(now - 86'400, false);
        release.expiresAt = formatISO8601(now + 7 * 86'400, false);
        release.sha256 = sha256Hex(ByteView(image));
        release.byteCount = static_cast<std::int64_t>(image.size());
        release.publish(server, stableKey, CannedResponse::text(image));
    }

    pid_t launch(const fs::path& bundle, const fs::path& output) {
        const std::string program = (bundle / "Contents" / "MacOS" / "Tandrel").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        started.push_back(pid);
        return pid;
    }

    // The event lines of one harness process.
    std::vector<std::string> eventsOf(pid_t pid) const {
        std::ifstream file(events / (std::to_string(pid) + ".txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }
    // Waits (a sign, with a generous bound for a loaded machine) for a line that starts so.
    std::optional<std::string> waitForEvent(pid_t pid, const std::string& prefix, std::chrono::seconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : eventsOf(pid))
                if (line.starts_with(prefix)) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    std::vector<fs::path> receipts() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir / "data" / "Tandrel" / "SelfUpdate", error))
            files.push_back(entry.path());
        return files;
    }
    static std::string versionOf(const fs::path& bundle) {
        const auto read = SelfUpdateInstalledApplication::read(bundle, bundle, Uuid::random(), Uuid::random());
        return read ? read->version + "/" + read->build : "unreadable";
    }
    static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST_F(SelfUpdateEndToEndSlow, WithoutItsRelauncherTheNewVersionIsPutBackAndTheOldOneKeepsRunning) {
    makeTandrelBundle(applications, "Tandrel.app", authority, harness("1.0.0", "100"));
    TandrelBundleSpec v2 = harness("1.1.0", "101");
    v2.relauncher = TandrelBundleSpec::Relauncher::none;
    publish(v2);

    const pid_t v1 = launch(target, dir / "v1.log");
    const auto outcome = waitForEvent(v1, "state ", std::chrono::seconds(240));
    ASSERT_TRUE(outcome) << readFile(dir / "v1.log");
    EXPECT_EQ(*outcome,
              "state 0 The signed Tandrel relaunch helper is unavailable. The update remains recoverable; quit and "
              "reopen Tandrel manually.");
    EXPECT_EQ(eventsOf(v1).front(), "started 1.0.0 100");

    // The previous version is back in place, nothing else beside it, the receipt says so.
    EXPECT_EQ(versionOf(target), "1.0.0/100");
    EXPECT_EQ(std::distance(fs::directory_iterator(applications), fs::directory_iterator()), 1);
    const auto files = receipts();
    ASSERT_EQ(files.size(), 1u);
    const auto receipt = SelfUpdateAcknowledgementStore(files[0].parent_path()).read(*Uuid::parse(files[0].stem().string()));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->status, SelfUpdateLaunchReceipt::Status::rolledBack);
    EXPECT_EQ(receipt->failureReason, "The previous application was restored.");
    EXPECT_EQ(receipt->expectedVersion, "1.1.0");
    EXPECT_EQ(modeOf(files[0]) & 0777, 0600u);
    const std::string log = readFile(dir / "v1.log");
    EXPECT_NE(log.find("Failed to start signed relaunch helper: The signed Tandrel relaunch helper is unavailable."),
              std::string::npos);

    // v1 keeps running, and no other copy was started.
    EXPECT_TRUE(running(v1));
    EXPECT_EQ(std::distance(fs::directory_iterator(events), fs::directory_iterator()), 1);
    ::kill(v1, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(v1, &status, 0), v1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    started.clear();
}


TEST_F(SelfUpdateEndToEndSlow, TheNewVersionTakesOverAndIsHealthyAfterTheHandOver) {
    makeTandrelBundle(applications, "Tandrel.app", authority, harness("1.0.0", "100"));
    publish(harness("1.1.0", "101"));
    ChildReaper reaper;  // every child is reaped at once, so no zombie looks alive

    // v1 installs the release, hands over to v2's relauncher and quits once it is ready.
    const pid_t v1 = launch(target, dir / "v1.log");
    ASSERT_TRUE(waitForEvent(v1, "terminating", std::chrono::seconds(240))) << readFile(dir / "v1.log");
    const auto v1Ended = reaper.waitForPid(v1, std::chrono::seconds(60));
    ASSERT_TRUE(v1Ended);
    EXPECT_EQ(v1Ended->status, 0);
    const std::string log = readFile(dir / "v1.log");
    const std::string spawned = "Signed relaunch helper spawned (PID ";
    const auto at = log.find(spawned);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t relauncher = std::stoi(log.substr(at + spawned.size()));

    // The relauncher sees the acknowledgement, waits out the 30 s health window and exits 0.
    const auto relauncherEnded = reaper.waitForPid(relauncher, std::chrono::seconds(240));
    ASSERT_TRUE(relauncherEnded) << log;
    EXPECT_EQ(relauncherEnded->status, 0);

    const auto files = receipts();
    ASSERT_EQ(files.size(), 1u);
    const Uuid transaction = *Uuid::parse(files[0].stem().string());
    const auto receipt = SelfUpdateAcknowledgementStore(files[0].parent_path()).read(transaction);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->status, SelfUpdateLaunchReceipt::Status::healthy);
    EXPECT_TRUE(receipt->healthCompletedAt);
    EXPECT_FALSE(receipt->failureReason);
    EXPECT_EQ(modeOf(files[0]) & 0777, 0600u);
    EXPECT_EQ(versionOf(target), "1.1.0/101");
    EXPECT_EQ(versionOf(applications / (".Tandrel.tandrel-last-known-good-" + toLower(transaction.text()) + ".app")),
              "1.0.0/100");

    // v2 runs from the target, started with both launch options, and acknowledged as itself.
    ASSERT_TRUE(receipt->launchedProcessIdentifier);
    const pid_t v2 = static_cast<pid_t>(*receipt->launchedProcessIdentifier);
    started.push_back(v2);
    const auto lines = eventsOf(v2);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "started 1.1.0 101 --tandrel-self-update-transaction " + transaction.text() +
                            " --tandrel-self-update-nonce " + receipt->acknowledgementNonce.text());
    EXPECT_EQ(lines[1], "acknowledged");
    EXPECT_TRUE(runsFromBundle(v2, target));
    ::kill(v2, SIGTERM);
    EXPECT_TRUE(reaper.waitForPid(v2, std::chrono::seconds(60)));
    started.clear();
}

}  // namespace
}  // namespace tandrel
