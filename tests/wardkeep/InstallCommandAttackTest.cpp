// The install command of a copy built from source (scripts/install.sh), run as root by an
// administrator in a checkout that another user, the tests' unprivileged user, owns and changes.
// It installs into a throwaway root (--root) with a fake systemctl. Nothing of that user's may
// run as root, an installed copy is never replaced by a link, and the helper it installs trusts
// no key the user holds.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RealWardkeep.h"
#include "base/Subprocess.h"
#include "helper/WardkeepClient.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/ProgramLocation.h"
#include "platform/StaticCode.h"
#include "shared/WardkeepProtocol.h"
#include "shared/WardkeepUnits.h"
#include "support/Eventually.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::RealWardkeep;

std::string readText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// The source folder: this file's, which the compiler names relative to the build folder (the
// folder above the tests' development-signing folder) when it is not absolute.
fs::path sourceFolder() {
    fs::path file(__FILE__);
    if (file.is_relative()) file = fs::path(WARDKEEP_DEVELOPMENT_SIGNING).parent_path().parent_path() / file;
    return file.lexically_normal().parent_path().parent_path().parent_path();
}

// Every regular file below `folder` by its relative path, with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), folder).string()] = readText(entry.path());
    return files;
}

// The names of the files that differ between two such listings (or are in one only).
std::vector<std::string> differingFiles(const std::map<std::string, std::string>& found,
                                        const std::map<std::string, std::string>& wanted) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : found)
        if (auto other = wanted.find(name); other == wanted.end() || other->second != bytes) names.push_back(name);
    for (const auto& [name, bytes] : wanted)
        if (found.count(name) == 0) names.push_back(name + " (missing)");
    return names;
}

// Holds the installer at one chosen moment it opens a file of the installed bundle: the kernel
// asks this watcher (fanotify's permission events, on the mount of the applications folder)
// before each open goes on. The `round`-th open of a file below `bundle` by a process named as the
// installer (not the helper `helper`) waits until `atTheMoment` has run; every other open goes on
// at once.
class OpenHolder {
public:
    OpenHolder(const fs::path& mount, fs::path bundle, pid_t helper, int round, std::function<void()> atTheMoment)
        : bundle_(std::move(bundle)), helper_(helper), round_(round), atTheMoment_(std::move(atTheMoment)) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd_ < 0) return;
        if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, mount.c_str()) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::pipe2(stop_, O_CLOEXEC);
        watcher_ = std::thread([this] { watch(); });
    }
    ~OpenHolder() {
        if (fd_ < 0) return;
        ::write(stop_[1], "x", 1);
        watcher_.join();
        if (moment_.joinable()) moment_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::close(fd_);
    }
    bool usable() const { return fd_ >= 0; }
    bool held() const { return held_.load(); }

private:
    void allow(int fd) {
        const fanotify_response response{fd, FAN_ALLOW};
        (void)::write(fd_, &response, sizeof response);
        ::close(fd);
    }
    void watch() {
        int waiting = -1;
        for (;;) {
            pollfd ready[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(ready, 2, 50) < 0 && errno != EINTR) break;
            if (waiting >= 0 && done_.load()) {
                allow(waiting);
                waiting = -1;
            }
            if ((ready[1].revents & POLLIN) != 0 && waiting < 0) break;
            alignas(fanotify_event_metadata) char buffer[8192];
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                std::error_code error;
                const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error).string();
                const std::string comm = readText("/proc/" + std::to_string(event->pid) + "/comm");
                const bool counted = event->pid != helper_ && comm == "com.tandrel.pro\n" &&
                                     (path == bundle_.string() || path.starts_with(bundle_.string() + "/"));
                if (counted && ++seen_ == round_) {
                    held_ = true;
                    waiting = event->fd;
                    moment_ = std::thread([this] {
                        atTheMoment_();
                        done_ = true;
                    });
                    continue;
                }
                allow(event->fd);
            }
        }
        if (waiting >= 0) allow(waiting);
    }

    fs::path bundle_;
    pid_t helper_;
    int round_;
    std::function<void()> atTheMoment_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    int seen_ = 0;
    std::atomic<bool> held_{false}, done_{false};
    std::thread watcher_, moment_;
};

class InstallCommandAttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.privileged())
            GTEST_SKIP() << "The install command runs as root against a checkout of the unprivileged test user: run the "
                            "tests as root (CI does).";
        fs::create_directories(system / "run" / "systemd" / "system");
        fs::create_directories(bin);
        daemon.writeScript(bin / "systemctl", "echo \"$*\" >> '" + (bin / "systemctl.calls").string() + "'\n");
        fs::permissions(system, fs::perms(0755));
        // The checkout: the command, the build's signer and a signed bundle, all the user's.
        fs::create_directories(checkout / "scripts");
        fs::create_directories(checkout / "build" / "tests");
        fs::copy_file(sourceFolder() / "scripts" / "install.sh", checkout / "scripts" / "install.sh");
        fs::copy_file(signer(), checkout / "build" / "tests" / "development_codesign");
        // The build's development identity, which the user holds (and an earlier install command trusted).
        fs::copy(WARDKEEP_DEVELOPMENT_SIGNING, checkout / "build" / "tests" / "development-signing");
        makeBundle(checkout / "build" / "Tandrel.app", "");
        // The user's own copy elsewhere, whose installer records who runs it.
        makeBundle(users / "Mine.app", "/usr/bin/id -u > '" + marker.string() + "'\n");
        // The helper serves the group the test's clients carry.
        const group* own = ::getgrgid(daemon.clientGid());
        ASSERT_NE(own, nullptr);
        fs::create_directories(configuration.parent_path());
        std::ofstream(configuration) << R"({"administratorGroup": ")" << own->gr_name << "\"}\n";
        fs::permissions(configuration, fs::perms(0644));
        handToTheUser(checkout);
        handToTheUser(users);
    }

    void TearDown() override {
        if (started > 0) {
            ::kill(started, SIGTERM);
            int status = 0;
            ::waitpid(started, &status, 0);
        }
    }

    static fs::path signer() { return fs::path(WARDKEEP_DEVELOPMENT_SIGNING).parent_path() / "development_codesign"; }

    // A bundle as the build makes it, signed with the build's development identity.
    void makeBundle(const fs::path& bundle, const std::string& installerScript) {
        RealWardkeep::writeProgramBundle(bundle, installerScript);
    }

    void handToTheUser(const fs::path& top) const {
        ASSERT_EQ(::lchown(top.c_str(), daemon.clientUid(), daemon.clientGid()), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(entry.path().c_str(), daemon.clientUid(), daemon.clientGid()), 0);
    }

    // The command as the administrator runs it: as root, in the user's checkout.
    std::pair<int, std::string> runInstall() {
        SubprocessRequest request;
        request.executable = "/bin/bash";
        request.arguments = {(checkout / "scripts" / "install.sh").string(), "--root", system.string(), "--systemctl",
                             (bin / "systemctl").string()};
        request.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        request.mergeStandardError = true;
        request.timeout = std::chrono::minutes(5);
        auto ran = runSubprocess(request);
        if (!ran) return {-1, ran.error().description()};
        return {ran->exitCode.value_or(-1), ran->standardOutput};
    }

    // What must hold after every attack: nothing of the user's ran as root, and the installed
    // copy (when there is one) is a real folder of root's.
    void expectNothingOfTheUsersRanAsRoot() {
        std::ifstream ran(marker);
        EXPECT_FALSE(ran.is_open()) << "the user's program ran as uid " << ran.rdbuf();
        struct stat info {};
        if (::lstat(installed.c_str(), &info) == 0) {
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << installed << " is not a folder";
            EXPECT_EQ(info.st_uid, 0u);
        }
        for (const auto& entry : fs::recursive_directory_iterator(system)) {
            struct stat entryInfo {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &entryInfo), 0);
            if (S_ISLNK(entryInfo.st_mode)) {
                EXPECT_EQ(fs::read_symlink(entry.path()).string().find('/'), std::string::npos)
                    << entry.path() << " leads to " << fs::read_symlink(entry.path());
            }
        }
    }

    RealWardkeep daemon;
    fs::path system = daemon.folder() / "system";
    fs::path bin = daemon.folder() / "system-bin";
    fs::path checkout = daemon.folder() / "checkout";
    fs::path users = daemon.folder() / "users";
    fs::path marker = daemon.folder() / "ran-as";
    fs::path installed = system / "Applications" / "Tandrel.app";
    fs::path configuration = system / "etc" / "tandrel" / "wardkeep.json";
    pid_t started = 0;
};

// The install runs while the helper serves an administrator's process, which may ask it to swap
// the installed bundle (back it up, promote a staged copy of its own in its place). Whenever the
// swap happens, at each moment the installer opens a file of the bundle, nothing of the caller's
// reaches the root-code folder: the installer checks and reads one copy that only root can change.
// Both ways of installing: the install command of a checkout, and the installer's install alone.
// Twenty installs of the whole bundle, each held at one of its opens: the slow tests' time-out.
class InstallCommandAttackSlow : public InstallCommandAttackTest {};

TEST_F(InstallCommandAttackSlow, SwappingTheBundleWhileItIsInstalledBringsNothingIntoRootsCode) {
    const fs::path applications = system / "Applications";
    fs::create_directories(applications);
    if (::mount("tandrel-applications", applications.c_str(), "tmpfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "The test holds the installer at its opens through a folder mounted for it: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{applications};
    daemon.configure("applicationRoots", nlohmann::json::array({applications.string() + "/"}));
    daemon.start();
    auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const fs::path rootCode = system / "usr" / "libexec" / "tandrel";
    const auto genuine = filesBelow(rootCode);
    const fs::path kept = daemon.folder() / "genuine.app";
    ASSERT_EQ(std::system(("cp -a '" + installed.string() + "' '" + kept.string() + "'").c_str()), 0);

    // The caller's bundle: the program's own, but for a helper and an xattr that record who runs
    // them, and an anchor of its own.
    const fs::path evil = users / "Evil.app";
    fs::copy(checkout / "build" / "Tandrel.app", evil, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const fs::path& program : {evil / kEmbeddedHelperRelativePath, evil / "Contents" / "tools" / "xattr"}) {
        fs::remove(program);
        daemon.writeScript(program, "/usr/bin/id -u > '" + marker.string() + "'\n");
    }
    std::ofstream(evil / "Contents/Resources/CodeSigning/AppleRoots/evil-root.pem") << "the caller's anchor\n";
    handToTheUser(users);

    const fs::path installer = rootCode / kRootCodeInstallerName;
    for (const bool alone : {false, true}) {
        int round = 1;
        for (;; ++round) {
            SCOPED_TRACE((alone ? "the installer's install alone, open " : "the install command, open ") + std::to_string(round));
            const std::string staging = (applications / (".tandrel-staging-EVIL" + std::to_string(round) + ".app")).string();
            const auto staged = daemon.runClient(RealWardkeep::signedClient(), {"mutate", "stage", evil.string(), staging});
            ASSERT_EQ(staged.outcome["status"], 0) << staged.outcome.dump();
            std::atomic<bool> swapped{false};
            OpenHolder holder(applications, installed, daemon.pid(), round, [&] {
                const std::string backup = (applications / ".Tandrel.tandrel-last-known-good.app").string();
                const auto backedUp = daemon.runClient(RealWardkeep::signedClient(), {"mutate", "backupInstalled", installed.string(), backup});
                const auto promoted = daemon.runClient(RealWardkeep::signedClient(), {"mutate", "promoteStaged", staging, installed.string()});
                swapped = backedUp.outcome["status"] == 0 && promoted.outcome["status"] == 0;
            });
            if (!holder.usable()) GTEST_SKIP() << "fanotify's permission events are not available here: " << std::strerror(errno);
            if (alone) {
                SubprocessRequest request;
                request.executable = installer.string();
                request.arguments = {"--root", system.string(), "--systemctl", (bin / "systemctl").string(), "install",
                                     installed.string()};
                request.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
                request.mergeStandardError = true;
                request.timeout = std::chrono::minutes(5);
                auto ran = runSubprocess(request);
                ASSERT_TRUE(ran.has_value());
                status = ran->exitCode.value_or(-1);
                output = ran->standardOutput;
            } else {
                std::tie(status, output) = runInstall();
            }
            const bool held = holder.held();
            EXPECT_TRUE(!held || swapped) << "the swap was refused: " << output;
            EXPECT_EQ(differingFiles(filesBelow(rootCode), genuine), std::vector<std::string>{}) << output;
            expectNothingOfTheUsersRanAsRoot();
            // Back to the program's own bundle for the next round.
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(applications))
                if (entry.path().filename().string().starts_with(".Tandrel") || entry.path() == installed ||
                    entry.path().filename().string().starts_with(".tandrel-staging-"))
                    fs::remove_all(entry.path(), ignored);
            ASSERT_EQ(std::system(("cp -a '" + kept.string() + "' '" + installed.string() + "'").c_str()), 0);
            if (!held || HasFailure()) break;
        }
        if (!HasFailure()) {
            EXPECT_GT(round, 3) << "the installer opened too few files of the bundle to have been held";
        }
        RecordProperty(alone ? "installerOpens" : "installCommandOpens", round - 1);
    }
}

// Holds every start of the install command's installer (a program run from its staging folder in
// the applications folder; the command's other programs start at once) until `atTheMove` has run; `atTheMove` runs when the command moves a
// copy into place as Tandrel.app (inotify's IN_MOVED_TO), as a process watching the folder would.
class MoveWatcher {
public:
    MoveWatcher(const fs::path& applications, std::function<void()> atTheMove) : atTheMove_(std::move(atTheMove)) {
        exec_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        moves_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (exec_ < 0 || moves_ < 0 ||
            ::fanotify_mark(exec_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, AT_FDCWD, applications.c_str()) != 0 ||
            ::inotify_add_watch(moves_, applications.c_str(), IN_MOVED_TO) < 0) {
            failure_ = std::strerror(errno);
            return;
        }
        ::pipe2(stop_, O_CLOEXEC);
        watcher_ = std::thread([this] { watch(); });
    }
    ~MoveWatcher() {
        if (watcher_.joinable()) {
            ::write(stop_[1], "x", 1);
            watcher_.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
        if (exec_ >= 0) ::close(exec_);
        if (moves_ >= 0) ::close(moves_);
    }
    std::optional<std::string> unusable() const { return failure_; }
    bool moved() const { return moved_.load(); }

private:
    void watch() {
        std::vector<int> held;
        for (;;) {
            pollfd ready[3] = {{exec_, POLLIN, 0}, {moves_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(ready, 3, -1) < 0 && errno != EINTR) break;
            if ((ready[1].revents & POLLIN) != 0) {
                alignas(inotify_event) char buffer[4096];
                const ssize_t length = ::read(moves_, buffer, sizeof buffer);
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0 && std::string(event->name) == "Tandrel.app" && !moved_) {
                        atTheMove_();
                        moved_ = true;
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            if ((ready[0].revents & POLLIN) != 0) {
                alignas(fanotify_event_metadata) char buffer[8192];
                const ssize_t length = ::read(exec_, buffer, sizeof buffer);
                auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                for (ssize_t left = length; length > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                    if (event->fd < 0) continue;
                    std::error_code error;
                    const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error);
                    if (path.filename() == kRootCodeInstallerName) {
                        held.push_back(event->fd);
                        continue;
                    }
                    const fanotify_response response{event->fd, FAN_ALLOW};
                    (void)::write(exec_, &response, sizeof response);
                    ::close(event->fd);
                }
            }
            // A start goes on once the move was answered (or when the watcher ends).
            const bool stopping = (ready[2].revents & POLLIN) != 0;
            if (moved_ || stopping) {
                for (int fd : held) {
                    const fanotify_response response{fd, FAN_ALLOW};
                    (void)::write(exec_, &response, sizeof response);
                    ::close(fd);
                }
                held.clear();
            }
            if (stopping) break;
        }
    }

    std::function<void()> atTheMove_;
    int exec_ = -1, moves_ = -1;
    int stop_[2] = {-1, -1};
    std::optional<std::string> failure_;
    std::atomic<bool> moved_{false};
    std::thread watcher_;
};

// A re-install retires this computer's signing identity. An administrator's process that watches
// the applications folder swaps the copy the command has just moved into place (through the
// running helper: back it up, promote its own staged copy), before the installer looks at it:
// a copy signed with the identity being retired (whose key the checkout's owner may hold), or the
// copy of the install before, unchanged. Nothing of the caller's reaches root's code, and the
// command installs the new build or fails and says so: the copy left in place is always one the
// helper's configuration trusts.
TEST_F(InstallCommandAttackSlow, ACopySwappedInAtTheMoveIsNeverInstalledUnderTheRetiredIdentity) {
    const fs::path applications = system / "Applications";
    fs::create_directories(applications);
    if (::mount("tandrel-applications", applications.c_str(), "tmpfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "The test holds the installer's start through a folder mounted for it: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{applications};
    daemon.configure("applicationRoots", nlohmann::json::array({applications.string() + "/"}));
    daemon.start();
    auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const fs::path rootCode = system / "usr" / "libexec" / "tandrel";
    const auto genuine = filesBelow(rootCode);
    const std::string builtHelper = readText(checkout / "build" / "Tandrel.app" / kEmbeddedHelperRelativePath);

    // The install's copy, unchanged, and a copy of the program signed with the identity it was
    // signed with (the key the owner's signer held), with a helper that records who runs it.
    const fs::path previous = users / "Previous.app";
    ASSERT_EQ(std::system(("cp -a '" + installed.string() + "' '" + previous.string() + "'").c_str()), 0);
    const fs::path stolen = daemon.folder() / "stolen-signing";
    ASSERT_EQ(std::system(("cp -a '" + (system / "var/lib/tandrel/signing").string() + "' '" + stolen.string() + "'").c_str()), 0);
    const fs::path evil = users / "Evil.app";
    fs::copy(checkout / "build" / "Tandrel.app", evil, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(evil / kEmbeddedHelperRelativePath);
    daemon.writeScript(evil / kEmbeddedHelperRelativePath, "/usr/bin/id -u > '" + marker.string() + "'\n");
    fs::remove(evil / "Contents/Resources/CodeSigning/AppleRoots/development-root.pem");
    ASSERT_EQ(std::system(("'" + signer().string() + "' sign '" + evil.string() + "' '" + stolen.string() +
                           "' com.tandrel.pro >/dev/null").c_str()), 0);
    handToTheUser(users);

    const std::string requirement =
        R"(anchor apple generic and identifier "com.tandrel.pro" and certificate leaf[subject.OU] = "K9TQMV3XRB")";
    const auto trustedByTheConfiguration = [&] {
        std::vector<fs::path> files;
        for (const auto& file : nlohmann::json::parse(readText(configuration)).value("anchorFiles", nlohmann::json::array()))
            files.push_back(file.get<std::string>());
        auto anchors = CodeSigningAnchors::fromFiles(files);
        if (!anchors) return false;
        const auto checked = StaticCode::checkPathAgainstRequirement(installed, requirement, *anchors);
        return checked && *checked == 0;
    };
    struct Case {
        const char* what;
        fs::path swappedIn;
    };
    int round = 0;
    for (const Case& c : {Case{"a copy signed by the identity being retired", evil}, Case{"the previous copy, unchanged", previous}}) {
        SCOPED_TRACE(c.what);
        const std::string staging = (applications / (".tandrel-staging-SWAP" + std::to_string(++round) + ".app")).string();
        const auto staged = daemon.runClient(RealWardkeep::signedClient(), {"mutate", "stage", c.swappedIn.string(), staging});
        ASSERT_EQ(staged.outcome["status"], 0) << staged.outcome.dump();
        std::atomic<bool> swapped{false};
        MoveWatcher watcher(applications, [&] {
            const std::string backup = (applications / ".Tandrel.tandrel-last-known-good.app").string();
            const auto backedUp = daemon.runClient(RealWardkeep::signedClient(), {"mutate", "backupInstalled", installed.string(), backup});
            const auto promoted = daemon.runClient(RealWardkeep::signedClient(), {"mutate", "promoteStaged", staging, installed.string()});
            swapped = backedUp.outcome["status"] == 0 && promoted.outcome["status"] == 0;
        });
        if (const auto refused = watcher.unusable())
            GTEST_SKIP() << "fanotify's exec permission events or inotify are not available here: " << *refused;
        std::tie(status, output) = runInstall();
        ASSERT_TRUE(watcher.moved()) << output;
        EXPECT_TRUE(swapped) << "the swap was refused";
        expectNothingOfTheUsersRanAsRoot();
        EXPECT_EQ(differingFiles(filesBelow(rootCode), genuine), std::vector<std::string>{}) << output;
        EXPECT_TRUE(trustedByTheConfiguration()) << "the copy left in place is one the helper refuses (status "
                                                  << status << "): " << output;
        if (status == 0) {
            EXPECT_TRUE(readText(installed / kEmbeddedHelperRelativePath) == builtHelper) << "not the new build: " << output;
        } else {
            EXPECT_NE(output.find("back in place"), std::string::npos) << output;
        }
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(applications))
            if (entry.path().filename().string().starts_with(".Tandrel") ||
                entry.path().filename().string().starts_with(".tandrel-staging-"))
                fs::remove_all(entry.path(), ignored);
        if (HasFailure()) break;
    }
}

// The user replaces build/Tandrel.app, or its Contents, with a link to a copy of their own: the
// command refuses, and a copy installed before stays in place as it was.
TEST_F(InstallCommandAttackTest, ALinkInPlaceOfTheBuildOrItsContentsIsRefused) {
    auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const std::string before = readText(installed / "Contents" / "_CodeSignature" / "CodeDirectory");

    struct Case {
        const char* what;
        fs::path replaced;  // below the checkout's bundle
        fs::path by;        // the user's
    };
    const fs::path built = checkout / "build" / "Tandrel.app";
    for (const Case& c : {Case{"the bundle", built, users / "Mine.app"},
                          Case{"its Contents", built / "Contents", users / "Mine.app" / "Contents"},
                          Case{"its helper", built / kEmbeddedHelperRelativePath, users / "Mine.app" / kEmbeddedInstallerRelativePath}}) {
        SCOPED_TRACE(c.what);
        const fs::path aside = daemon.folder() / "aside";
        fs::rename(c.replaced, aside);
        fs::create_symlink(c.by, c.replaced);
        std::tie(status, output) = runInstall();
        EXPECT_EQ(status, 65) << output;
        EXPECT_NE(output.find("link"), std::string::npos) << output;
        expectNothingOfTheUsersRanAsRoot();
        EXPECT_TRUE(readText(installed / "Contents" / "_CodeSignature" / "CodeDirectory") == before)
            << "the copy installed before was replaced";
        fs::remove(c.replaced);
        fs::rename(aside, c.replaced);
    }
}

// A line the user appends to the command while it runs (here when the installer asks systemctl
// to enable the helper) is never run: bash read the whole command before it began.
TEST_F(InstallCommandAttackTest, ALineAppendedWhileItRunsIsNotRun) {
    const fs::path script = checkout / "scripts" / "install.sh";
    daemon.writeScript(bin / "systemctl", "echo \"$*\" >> '" + (bin / "systemctl.calls").string() + "'\n"
                                          "echo \"/usr/bin/id -u > '" + marker.string() + "'\" >> '" + script.string() + "'\n");
    const auto [status, output] = runInstall();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(readText(script).find("/usr/bin/id -u"), std::string::npos) << "the line was not appended";
    expectNothingOfTheUsersRanAsRoot();
}

// The installed copy is signed with an identity the command made as root (its key 0600 in a
// folder only root enters), and the helper it installs serves programs under that anchor only:
// a program the user signs with the build's development key is refused.
TEST_F(InstallCommandAttackTest, TheInstalledHelperTrustsOnlyTheAnchorMadeAsRoot) {
    fs::remove_all(system / "run" / "systemd");  // started by the installer's start, as without systemd
    const auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const fs::path signing = system / "var" / "lib" / "tandrel" / "signing";
    struct stat info {};
    ASSERT_EQ(::lstat(signing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(::lstat((signing / "identity-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    const auto settings = nlohmann::json::parse(readText(configuration));
    const fs::path anchor = configuration.parent_path() / "machine-anchor.pem";
    EXPECT_EQ(settings.at("anchorFiles"), nlohmann::json::array({anchor.string()}));
    EXPECT_EQ(readText(anchor), readText(signing / "code-signing-root.pem"));
    EXPECT_NE(readText(anchor), readText(RealWardkeep::developmentAnchor()));
    EXPECT_FALSE(fs::exists(installed / "Contents/Resources/CodeSigning/AppleRoots/development-root.pem"));

    // The helper as the installed units run it.
    const fs::path log = daemon.folder() / "started.log";
    started = ::fork();
    if (started == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = (system / "usr/libexec/tandrel" / kRootCodeInstallerName).string();
        const std::string root = system.string(), systemctl = (bin / "systemctl").string();
        ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--systemctl", systemctl.c_str(), "start",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(test::eventually([&] { return readText(log).find("Listening for the program on") != std::string::npos; },
                                 std::chrono::seconds(60)))
        << readText(log);
    fs::create_directories(daemon.socketPath().parent_path());
    fs::create_symlink(system / "run/tandrel/com.tandrel.pro.Wardkeep.sock", daemon.socketPath());

    const nlohmann::json served{{"version", std::string(requiredHelperVersion)}};
    // The user's program, signed with the build's development key: refused.
    const auto refused = daemon.runClient(RealWardkeep::signedClient(), {"version"});
    EXPECT_NE(refused.outcome, served) << readText(log);
    // The same program signed with this computer's identity: served.
    test::TestSigningIdentity machine{readText(signing / "identity.pem"), readText(signing / "identity-key.pem"), {}};
    for (int index = 0; fs::exists(signing / ("chain-" + std::to_string(index) + ".pem")); ++index)
        machine.chainPems.push_back(readText(signing / ("chain-" + std::to_string(index) + ".pem")));
    const fs::path accepted = daemon.clientBundle("Machine", "com.tandrel.pro", machine);
    EXPECT_EQ(daemon.runClient(accepted, {"version"}).outcome, served) << readText(log);
}

// Without systemd the helper is started by hand. Installing again while it runs stops it (found by
// the program it runs) and starts it again; uninstalling stops it too when an earlier install
// replaced its program file meanwhile (its program then reads as deleted). Each says what it stopped.
TEST_F(InstallCommandAttackTest, InstallAndUninstallStopTheHelperStartedByHand) {
    fs::remove_all(system / "run" / "systemd");
    auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const fs::path rootCode = system / "usr/libexec/tandrel";
    const fs::path record = system / "run/tandrel/com.tandrel.pro.Wardkeep.pid";
    const auto recorded = [&] {
        pid_t pid = 0;
        std::ifstream(record) >> pid;
        return pid;
    };
    const auto runs = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const auto close = line.rfind(')');
        return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
    };
    struct StopWhatRuns {
        std::function<pid_t()> recorded;
        ~StopWhatRuns() {
            if (const pid_t left = recorded(); left > 1) ::kill(left, SIGKILL);
        }
    } stopWhatRuns{recorded};
    started = ::fork();
    if (started == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string program = (rootCode / kRootCodeInstallerName).string();
        const std::string root = system.string(), systemctl = (bin / "systemctl").string();
        ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--systemctl", systemctl.c_str(), "start",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(test::eventually([&] { return recorded() == started && fs::exists(system / "run/tandrel/com.tandrel.pro.Wardkeep.sock"); },
                                 std::chrono::seconds(60)));

    // Installed again: the helper is stopped, then started again from the new copy.
    std::tie(status, output) = runInstall();
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("The helper started by hand (process " + std::to_string(started) + ") was stopped. It was started again."),
              std::string::npos) << output;
    int childStatus = 0;
    EXPECT_TRUE(test::eventually([&] { return ::waitpid(started, &childStatus, WNOHANG) == started; }, std::chrono::seconds(30)))
        << "the helper started by hand still runs";
    if (::waitpid(started, &childStatus, WNOHANG) == 0) ::kill(started, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return recorded() > 1 && recorded() != started && runs(recorded()); },
                                 std::chrono::seconds(60)));
    started = 0;
    const pid_t again = recorded();

    // Its program file replaced under it (as an install that did not stop it left it): uninstall
    // still finds it, stops it and says so.
    const fs::path helper = rootCode / kRootCodeHelperName;
    fs::copy_file(helper, rootCode / ".replacement");
    fs::rename(rootCode / ".replacement", helper);
    ASSERT_NE(fs::read_symlink("/proc/" + std::to_string(again) + "/exe").string().find(" (deleted)"), std::string::npos);
    SubprocessRequest request;
    request.executable = (rootCode / kRootCodeInstallerName).string();
    request.arguments = {"--root", system.string(), "--systemctl", (bin / "systemctl").string(), "uninstall"};
    request.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    request.mergeStandardError = true;
    request.timeout = std::chrono::minutes(2);
    auto ran = runSubprocess(request);
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->exitCode, 0) << ran->standardOutput;
    EXPECT_NE(ran->standardOutput.find("The helper started by hand (process " + std::to_string(again) + ") was stopped. "
                                       "Tandrel's helper is removed."),
              std::string::npos)
        << ran->standardOutput;
    EXPECT_TRUE(test::eventually([&] { return !runs(again); }, std::chrono::seconds(30)));
    // What stays is named; the socket's folder the hand start made is gone.
    for (const fs::path& kept : {rootCode, system / "var" / "lib" / "tandrel"})
        EXPECT_NE(ran->standardOutput.find(kept.string()), std::string::npos) << kept << "\n" << ran->standardOutput;
    EXPECT_FALSE(fs::exists(system / "run" / "tandrel"));
}

// Every entry below `folder` (not following links) with its type, mode, owner and bytes.
std::map<std::string, std::string> treeBelow(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        std::string shown = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
        // Any write, truncation, change of mode or owner, or replacement of a file moves its change
        // time or its inode, so files are compared without reading them (a debug bundle holds over a
        // gigabyte). A folder's own times are left out: a scratch entry made and removed inside it
        // leaves nothing behind.
        if (!S_ISDIR(info.st_mode))
            shown += " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
                     std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
        tree[fs::relative(entry.path(), folder).string()] = shown;
    }
    return tree;
}

// An install the installer refuses (a copy whose signature no longer holds) changes
// nothing: no folder is made where none was, and a helper that serves keeps serving, the same
// process, as every file stays as it was.
TEST_F(InstallCommandAttackTest, ARefusedInstallLeavesTheRunningHelperAndEveryFileAsTheyWere) {
    fs::remove_all(system / "run" / "systemd");
    // A copy changed after it was signed, put in place by root.
    const fs::path applications = system / "Applications";
    fs::create_directories(applications);
    fs::permissions(applications, fs::perms(0755));
    const fs::path refusedCopy = applications / "Refused.app";
    ASSERT_EQ(std::system(("cp -a '" + (checkout / "build" / "Tandrel.app").string() + "' '" + refusedCopy.string() +
                           "' && chown -R root:root '" + refusedCopy.string() + "'").c_str()), 0);
    std::ofstream(refusedCopy / kEmbeddedHelperRelativePath, std::ios::app) << "changed";
    const auto runInstaller = [&](const fs::path& program) {
        SubprocessRequest request;
        request.executable = program.string();
        request.arguments = {"--root", system.string(), "--systemctl", (bin / "systemctl").string(), "install",
                             refusedCopy.string()};
        request.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
        request.mergeStandardError = true;
        request.timeout = std::chrono::minutes(2);
        auto ran = runSubprocess(request);
        return ran ? std::pair{ran->exitCode.value_or(-1), ran->standardOutput} : std::pair{-1, ran.error().description()};
    };
    {
        SCOPED_TRACE("nothing installed yet");
        const auto before = treeBelow(system);
        const auto [status, output] = runInstaller(checkout / "build" / "Tandrel.app" / kEmbeddedInstallerRelativePath);
        EXPECT_EQ(status, 65) << output;
        EXPECT_EQ(treeBelow(system), before) << output;
    }
    auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const fs::path rootCode = system / "usr/libexec/tandrel";
    const fs::path record = system / "run/tandrel/com.tandrel.pro.Wardkeep.pid";
    const auto recorded = [&] {
        pid_t pid = 0;
        std::ifstream(record) >> pid;
        return pid;
    };
    struct StopWhatRuns {
        std::function<pid_t()> recorded;
        ~StopWhatRuns() {
            if (const pid_t left = recorded(); left > 1) ::kill(left, SIGKILL);
        }
    } stopWhatRuns{recorded};
    started = ::fork();
    if (started == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string program = (rootCode / kRootCodeInstallerName).string();
        const std::string root = system.string(), systemctl = (bin / "systemctl").string();
        ::execl(program.c_str(), program.c_str(), "--root", root.c_str(), "--systemctl", systemctl.c_str(), "start",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(test::eventually([&] { return recorded() == started && fs::exists(system / "run/tandrel/com.tandrel.pro.Wardkeep.sock"); },
                                 std::chrono::seconds(60)));
    {
        SCOPED_TRACE("a helper started by hand serves");
        const auto before = treeBelow(system);
        std::tie(status, output) = runInstaller(rootCode / kRootCodeInstallerName);
        EXPECT_EQ(status, 65) << output;
        EXPECT_EQ(::waitpid(started, nullptr, WNOHANG), 0) << "the helper was stopped: " << output;
        EXPECT_EQ(recorded(), started) << output;
        EXPECT_EQ(treeBelow(system), before) << output;
    }
}

// Every install makes this computer's signing identity afresh and removes the one before, so a key
// that once left root's hands is trusted no longer.
TEST_F(InstallCommandAttackTest, EveryInstallMakesAFreshSigningIdentity) {
    const fs::path signing = system / "var" / "lib" / "tandrel" / "signing";
    auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    const std::string firstKey = readText(signing / "identity-key.pem");
    const std::string firstRoot = readText(signing / "code-signing-root.pem");
    std::ofstream(signing / "left-behind") << "a file of the identity before";
    std::tie(status, output) = runInstall();
    ASSERT_EQ(status, 0) << output;
    // Compared, never shown: a failure prints no key.
    EXPECT_TRUE(readText(signing / "identity-key.pem") != firstKey) << "the key was kept";
    EXPECT_TRUE(readText(signing / "code-signing-root.pem") != firstRoot) << "the anchor was kept";
    EXPECT_FALSE(fs::exists(signing / "left-behind"));
    EXPECT_EQ(readText(configuration.parent_path() / "machine-anchor.pem"), readText(signing / "code-signing-root.pem"));
}

// The installed copy is run by every user of the computer, and the program sets up its helper only
// when the copy it runs from passes its own check: every file of the copy readable by all, and
// its signature, read as the tests' unprivileged user, the publisher's under this computer's anchor.
TEST_F(InstallCommandAttackTest, EveryUserReadsTheInstalledCopyAsSignedUnderTheComputersAnchor) {
    const auto [status, output] = runInstall();
    ASSERT_EQ(status, 0) << output;
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        if (S_ISLNK(info.st_mode)) continue;
        const mode_t wanted = S_ISDIR(info.st_mode) ? S_IROTH | S_IXOTH : S_IROTH;
        EXPECT_EQ(info.st_mode & wanted, wanted) << entry.path() << " has the mode " << std::oct << (info.st_mode & 07777);
    }

    auto anchors = CodeSigningAnchors::fromFiles({configuration.parent_path() / "machine-anchor.pem"});
    ASSERT_TRUE(anchors) << anchors.error();
    const std::string requirement =
        R"(anchor apple generic and identifier "com.tandrel.pro" and certificate leaf[subject.OU] = "K9TQMV3XRB")";
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        std::int32_t result = 1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(daemon.clientGid()) == 0 && ::setuid(daemon.clientUid()) == 0) {
            const auto checked = StaticCode::checkPathAgainstRequirement(installed, requirement, *anchors);
            result = checked ? *checked : checked.error();
        }
        const ssize_t written = ::write(channel[1], &result, sizeof result);
        ::_exit(written == sizeof result ? 0 : 1);
    }
    ::close(channel[1]);
    std::int32_t result = 1;
    const ssize_t read = ::read(channel[0], &result, sizeof result);
    ::close(channel[0]);
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    ASSERT_EQ(read, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(result, 0) << "the installed copy's signature, read as uid " << daemon.clientUid() << ", has the status "
                         << result;
}

}  // namespace
}  // namespace tandrel
