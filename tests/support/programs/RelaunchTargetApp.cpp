// The main executable of the application bundles in the self-update relaunch tests. It stands for
// the application on both sides of a hand-over:
//
//   --hand-over <target> <backup> <transaction> <nonce> <version> <build>
//       the quitting old version: starts the relauncher of the bundle at <target> as its child
//       with the seven hand-over entries (its own process identifier first), waits (50 ms polls,
//       at most 5 s, only while the relauncher runs) for the receipt to say "relauncherReady"
//       with its nonce, then quits 0.25 s later (exit 0; 3 when the relauncher ended first, 4
//       when readiness never came). The relauncher is never reaped here: it passes to whoever
//       reaps orphans (the test, a child subreaper) with its exit status. When its own bundle's
//       behaviour is "linger", it ignores SIGTERM and stays after readiness instead of quitting.
//   anything else
//       a launched version: appends "<pid> <version> <build> [<argument>...]" as one line to
//       $HOME/relaunch-starts.log, then acts as Contents/Resources/relaunch-behaviour says:
//       "acknowledge" (the application's own launch acknowledgement), "silent" (never
//       acknowledges), "acknowledge-then-exit <seconds>", or "linger" (never acknowledges and
//       ignores SIGTERM). It then waits for a signal (at most three minutes, so a failed test
//       leaves nothing behind for long).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "app/shell/ApplicationWindows.h"
#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/PropertyList.h"
#include "platform/Paths.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "shared/SelfUpdateRelaunchRequest.h"

namespace fs = std::filesystem;
using namespace tandrel;

namespace {

// No windows: the acknowledgement touches none of this.
class WindowlessApplication final : public ApplicationControl {
public:
    std::vector<ApplicationWindow*> windows() const override { return {}; }
    void setActivationPolicy(ActivationPolicy) override {}
    void activateIgnoringOtherApps() override {}
    bool performApplicationMenuSettingsItem() override { return false; }
    void showSettingsWindow() override {}
    void openMainWindow() override {}
    void terminate() override {}
};

fs::path ownBundle() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path(); }

std::string plistString(const PropertyList& plist, const char* key) {
    const std::string* value = plist.stringAt(key);
    return value ? *value : std::string();
}

fs::path receiptFolder() {
    const auto paths = Paths::forCurrentUser();
    return paths ? SelfUpdateAcknowledgementStore::defaultDirectory(paths->applicationSupport) : fs::path();
}

// The first word of Contents/Resources/relaunch-behaviour and the number after it, if any.
std::pair<std::string, double> behaviourOf(const fs::path& bundle) {
    std::string behaviour;
    double number = -1;
    std::ifstream file(bundle / "Contents" / "Resources" / "relaunch-behaviour");
    file >> behaviour >> number;
    return {behaviour, number};
}

int handOver(const std::vector<std::string>& entries) {
    const bool linger = behaviourOf(ownBundle()).first == "linger";
    if (linger) ::signal(SIGTERM, SIG_IGN);
    SelfUpdateRelaunchRequest request;
    const auto parsed = SelfUpdateRelaunchRequest::parse(
        {"2", entries[0], entries[1], entries[2], entries[3], entries[4], entries[5]});
    if (!parsed) return 2;
    request = *parsed;
    request.parentProcessIdentifier = ::getpid();
    std::vector<std::string> argv{(fs::path(entries[0]) / kHopoverBundlePath).string()};
    for (const std::string& entry : request.arguments()) argv.push_back(entry);
    std::vector<char*> pointers;
    for (std::string& entry : argv) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    const pid_t relauncher = ::fork();
    if (relauncher == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (relauncher < 0) return 2;
    const SelfUpdateAcknowledgementStore store(receiptFolder());
    // Generous: a sanitised relauncher on a busy machine takes many seconds to check this process,
    // and leaving early would make it the parent that vanished rather than the case under test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto receipt = store.read(request.transactionID);
        if (receipt && receipt->status == SelfUpdateLaunchReceipt::Status::relauncherReady &&
            receipt->acknowledgementNonce == request.acknowledgementNonce) {
            if (linger) {
                ::alarm(180);
                for (;;) ::pause();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return 0;
        }
        // Looked at, never reaped: once this process has quit, the test collects the status.
        siginfo_t ended{};
        if (::waitid(P_PID, static_cast<id_t>(relauncher), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0)
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 4;
}

void recordStart(const std::string& version, const std::string& build, const std::vector<std::string>& arguments) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    std::string line = std::to_string(::getpid()) + " " + version + " " + build;
    for (const std::string& argument : arguments) line += " " + argument;
    line += "\n";
    const int file = ::open((fs::path(home) / "relaunch-starts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (file < 0) return;
    (void)!::write(file, line.data(), line.size());
    ::close(file);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 7 && arguments[0] == "--hand-over")
        return handOver(std::vector<std::string>(arguments.begin() + 1, arguments.end()));

    const fs::path bundle = ownBundle();
    const auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    const std::string version = plist ? plistString(*plist, "CFBundleShortVersionString") : std::string();
    const std::string build = plist ? plistString(*plist, "CFBundleVersion") : std::string();
    const auto [behaviour, exitAfter] = behaviourOf(bundle);
    if (behaviour == "linger") ::signal(SIGTERM, SIG_IGN);
    recordStart(version, build, arguments);
    if (behaviour == "acknowledge" || behaviour == "acknowledge-then-exit") {
        ManualMainExecutor main;
        BootClock clock;
        WindowlessApplication application;
        AppDelegate::Environment environment(main, clock, application);
        environment.selfUpdateFolder = receiptFolder();
        environment.arguments = arguments;
        environment.shortVersion = version;
        environment.build = build;
        environment.processIdentifier = ::getpid();
        AppDelegate(std::move(environment)).acknowledgeSelfUpdateLaunch();
    }
    if (behaviour == "acknowledge-then-exit" && exitAfter >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(exitAfter));
        return 0;
    }
    ::alarm(180);
    ::pause();
    return 0;
}
