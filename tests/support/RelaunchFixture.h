#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Uuid.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel::test {

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER), so that orphans of the processes
// a test starts (the relauncher once the old application has quit, an application the `open`
// tool started detached) become its children, and reaps every child as soon as it ends, on a
// thread of its own, keeping its exit status: a zombie left standing would still answer
// kill(pid, 0). Create it before starting processes and let it go after the test's last wait.
class ChildReaper {
public:
    struct Ended {
        pid_t pid = 0;
        std::string name;  // /proc/<pid>/comm as the child ended (15 characters at most)
        int status = -1;   // the exit status, or 128 + the signal that ended it
    };

    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // The first ended child that matches, waiting for it at most `limit`.
    std::optional<Ended> waitFor(const std::function<bool(const Ended&)>& matches, std::chrono::milliseconds limit);
    std::optional<Ended> waitForPid(pid_t pid, std::chrono::milliseconds limit) {
        return waitFor([pid](const Ended& ended) { return ended.pid == pid; }, limit);
    }
    // The relauncher's name as the kernel keeps it ("com.tandrel.pro.Hopover", cut to 15 characters).
    static constexpr const char* kRelauncherName = "com.tandrel.pro";

private:
    void run(std::stop_token stop);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Ended> ended_;
    std::jthread thread_;
};

// One isolated user for a relaunch test: a temporary folder T with its own HOME, XDG data, cache,
// config and state folders and TMPDIR (T/home/...), handed to every process the test starts, so
// the application, the relauncher and the relaunched application share one receipt folder.
class RelaunchEnvironment {
public:
    explicit RelaunchEnvironment(const std::string& prefix = "relaunch-test");

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    // T/Applications, where the tests install the application.
    std::filesystem::path applications() const { return dir_.path() / "Applications"; }
    // The environment entries ("NAME=value"), PATH included; `extra` entries are added.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    // The receipt folder the processes resolve: <XDG_DATA_HOME>/Tandrel/SelfUpdate.
    std::filesystem::path receiptFolder() const;
    std::filesystem::path receiptFile(const Uuid& transactionID) const;
    // The receipt as JSON (null when it cannot be read or parsed).
    nlohmann::json receipt(const Uuid& transactionID) const;
    // The lines the fixture application appends at each start: "<pid> <version> <build> [<arg>...]".
    std::vector<std::string> starts() const;

    // Hands the home folder to another user (the processes of a privileged test run as that user).
    void giveHomeTo(uid_t uid, gid_t gid) const;

    // Ends (SIGKILL) every process whose executable lies under T.
    void killProcesses() const;
    // Ends (SIGKILL) every process whose executable lies under `folder` (a bundle the test placed
    // outside T, such as in the helper's application folders).
    static void killProcessesUnder(const std::filesystem::path& folder);

private:
    TempDir dir_;
};

// An application bundle for the relaunch tests: Info.plist "com.tandrel.pro" at the version and
// build, the main executable (the fixture application by default), the relauncher of this build
// in Contents/Library/LaunchServices, the anchor among the shipped roots
// (Contents/Resources/CodeSigning/AppleRoots), Contents/tools/open running the build's, and the
// fixture application's behaviour file; signed "com.tandrel.pro" for team K9TQMV3XRB.
struct RelaunchBundle {
    std::string version = "1.0.0";
    std::string build = "100";
    // What the fixture application does when started with the launch options: "acknowledge",
    // "silent", "acknowledge-then-exit <seconds>" or "linger" (ignores SIGTERM, and as the old
    // version stays after readiness instead of quitting).
    std::string behaviour = "acknowledge";
    bool withRelauncher = true;
    std::filesystem::path mainExecutable{};  // empty: the fixture application
};
std::filesystem::path makeRelaunchBundle(const std::filesystem::path& bundle, const RelaunchBundle& options,
                                         const TestSigningIdentity& identity, const std::filesystem::path& anchorFile);

// One self-update as the installer leaves it right before the hand-over: the old version moved to
// its backup name beside the target, the new one at the target (both made by the test), and the
// "pending" receipt written by the application's own store.
struct RelaunchTransaction {
    explicit RelaunchTransaction(const std::filesystem::path& applicationsFolder);

    Uuid transactionID = Uuid::random();
    Uuid acknowledgementNonce = Uuid::random();
    std::filesystem::path target;  // <folder>/Tandrel.app
    std::filesystem::path backup;  // <folder>/.Tandrel.tandrel-last-known-good-<uuid>.app
    std::string expectedVersion = "1.1.0";
    std::string expectedBuild = "101";

    void writePendingReceipt(const RelaunchEnvironment& environment) const;
    // The old version's hand-over: its executable (at the backup) with "--hand-over" and the
    // target, backup, lower-case UUIDs, version and build; it starts the new version's relauncher.
    std::vector<std::string> handOverCommand() const;
};

// The programs of this build the tests use.
std::filesystem::path relaunchFixtureApplication();
std::filesystem::path hopoverProgram();
std::filesystem::path buildToolFolder();

// Starts a program with exactly these arguments (entry 0 included) and environment; output into
// `output` (appended). With `user`, the child first becomes that uid and gid (no extra groups).
pid_t spawnProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::filesystem::path& output, std::optional<std::pair<uid_t, gid_t>> user = std::nullopt);

// Whether the process runs (exists and is not a zombie) and its executable lies in the bundle.
bool runsFromBundle(pid_t pid, const std::filesystem::path& bundle);

// The bundle's CFBundleShortVersionString ("" when it has none).
std::string bundleVersion(const std::filesystem::path& bundle);

}  // namespace tandrel::test
