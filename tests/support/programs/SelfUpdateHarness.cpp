// A small program made of the real self-update library, for the end-to-end tests. Started as
// <bundle>/Contents/MacOS/Tandrel, it reads its version from its bundle, acknowledges a launch that
// a self-update hand-over started (the application's own acknowledgement), and, when asked, checks
// the release channel, downloads, installs and hands over to the bundle's relauncher exactly as the
// program does, then quits when the service asks it to. It reports on one line per event to
// <TANDREL_HARNESS_EVENTS>/<pid>.txt:
//   started <version> <build> <arguments...>
//   acknowledged
//   state <installState> <error>          after an installation that did not hand over
//   terminating                           the service asked the application to quit
// Environment: TANDREL_HARNESS_EVENTS (folder), TANDREL_HARNESS_INSTALL=1 (check and install at
// start), TANDREL_HARNESS_STORAGE_HOST, TANDREL_HARNESS_STABLE_KEY (base64), TANDREL_HTTP_CA_FILE,
// TANDREL_HTTP_CONNECT_TO (as the program reads them). SIGTERM ends it with status 0.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "base/Clock.h"
#include "base/HttpClient.h"
#include "base/MainExecutor.h"
#include "model/UpdateMutationPolicy.h"
#include "platform/Paths.h"
#include "platform/ProgramLocation.h"
#include "platform/UserDefaults.h"
#include "process/ProcessRunner.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "selfupdate/SelfUpdateInstaller.h"
#include "selfupdate/SelfUpdateService.h"

using namespace tandrel;

namespace {

// Set by the signal handler and polled by the loop at the end of main. Its type is the one a
// handler may write portably. The handler does nothing more, so stopping the thread and leaving
// main happen in ordinary code.
volatile sig_atomic_t terminated = 0;
void onTerminate(int) { terminated = 1; }

// An unset variable and an empty one both come back as "", so callers only test for empty.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Each call opens the file for appending through a stream of its own and flushes it, so the main
// thread and the installation thread share no stream object, and the line has left this process
// before the call returns. Without an events folder nothing is written.
void report(const std::string& line) {
    const std::string folder = environmentValue("TANDREL_HARNESS_EVENTS");
    if (folder.empty()) return;
    std::ofstream(folder + "/" + std::to_string(::getpid()) + ".txt", std::ios::app) << line << "\n" << std::flush;
}

class HarnessApplication final : public ApplicationControl {
public:
    std::vector<ApplicationWindow*> windows() const override { return {}; }
    void setActivationPolicy(ActivationPolicy) override {}
    void activateIgnoringOtherApps() override {}
    bool performApplicationMenuSettingsItem() override { return false; }
    void showSettingsWindow() override {}
    void openMainWindow() override {}
    void terminate() override { quit = true; }
    // Atomic because the service's terminate callback may set it from another thread while main
    // polls it. Setting it ends nothing by itself: terminate returns to its caller, and main
    // leaves its loop afterwards.
    std::atomic<bool> quit{false};
};

HttpClientConfig httpConfig() {
    HttpClientConfig config;
    if (auto file = environmentValue("TANDREL_HTTP_CA_FILE"); !file.empty()) config.caFile = file;
    std::string entries = environmentValue("TANDREL_HTTP_CONNECT_TO");
    // Splits at commas and skips empty pieces: "a:1,,b:2" gives "a:1" (start 0, comma 3), nothing
    // at start 4, then "b:2" (start 5, end 8).
    for (std::size_t start = 0; start < entries.size();) {
        // Without a further comma, find returns npos. Cutting it to the size matters because npos
        // + 1 wraps to 0 and the loop would start over for ever.
        const std::size_t comma = std::min(entries.find(',', start), entries.size());
        if (comma > start) config.connectTo.push_back(entries.substr(start, comma - start));
        start = comma + 1;
    }
    config.useEnvironmentProxy = false;
    return config;
}

}  // namespace

// The SIGTERM handler goes in before anything is reported, so whoever has read the "started" line
// can already ask for an orderly end.
int main(int argc, char** argv) {
    ::signal(SIGTERM, onTerminate);
    const std::vector<std::string> arguments(argv, argv + argc);
    const SelfUpdateRunningApplication running = SelfUpdateRunningApplication::current("0.0.0", "0");
    std::string started = "started " + running.version + " " + running.build;
    // Entry 0 is the program's own path and is left out of the line. The complete list, path
    // included, goes to the delegate and the launch parser below.
    for (std::size_t i = 1; i < arguments.size(); ++i) started += " " + arguments[i];
    report(started);

    const auto paths = Paths::forCurrentUser();
    if (!paths) {
        report("no folders");
        return 1;
    }
    // One folder for the delegate, the check below and the installer's receiptDirectory. They must
    // agree, or a receipt written by one would not be found by another.
    const auto receipts = SelfUpdateAcknowledgementStore::defaultDirectory(paths->applicationSupport);
    ManualMainExecutor main;
    BootClock& clock = BootClock::shared();
    HarnessApplication application;

    AppDelegate::Environment environment(main, clock, application);
    environment.selfUpdateFolder = receipts;
    environment.arguments = arguments;
    environment.shortVersion = running.version;
    environment.build = running.build;
    environment.processIdentifier = ::getpid();
    AppDelegate delegate(std::move(environment));
    delegate.acknowledgeSelfUpdateLaunch();
    // Reads the receipt back from the store instead of relying on the call above having returned.
    // The process identifier must match too, so a receipt acknowledged by another process does not
    // count.
    if (const auto launch = SelfUpdateLaunchArguments::parse(arguments)) {
        const auto receipt = SelfUpdateAcknowledgementStore(receipts).read(launch->transactionID);
        if (receipt && receipt->status == SelfUpdateLaunchReceipt::Status::acknowledged &&
            receipt->launchedProcessIdentifier == ::getpid())
            report("acknowledged");
    }

    // Declared outside the block because they must live until main ends. Destruction runs in
    // reverse: the thread first, then the service, the installer and the runner, and last the
    // defaults and the client, so whatever is borrowed by plain pointer or reference outlives its
    // borrower. Keep this order.
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<UserDefaults> defaults;
    ProcessRunner runner;
    std::unique_ptr<SelfUpdateInstaller> installer;
    std::unique_ptr<SelfUpdateService> service;
    std::jthread installation;
    if (environmentValue("TANDREL_HARNESS_INSTALL") == "1") {
        http = std::make_unique<HttpClient>(httpConfig());
        defaults = std::make_unique<UserDefaults>(paths->applicationSupport / "Preferences", "com.tandrel.pro");
        const ProgramLocation tools = ProgramLocation::current();
        SelfUpdateInstaller::Dependencies install;
        install.runner = &runner;
        install.mutate = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::string> {
            return std::unexpected("The privileged helper is not running.");
        };
        // The xattr path is captured by value because tools ends with this block while the
        // installer lives on; runner is declared outside and may be held by reference. A run that
        // fails and a non-zero exit status give the same error.
        install.removeQuarantine = [&runner, xattr = tools.tool("xattr")](
                                       const std::filesystem::path& bundle,
                                       const AcceptedTrustDecision&) -> std::expected<void, std::string> {
            ProcessExecutionRequest request;
            request.executableURL = xattr;
            request.arguments = {"-dr", "com.apple.quarantine", bundle.string()};
            request.timeout = 60;
            request.maximumOutputByteCountPerStream = 65536;
            const auto result = runner.run(request);
            if (!result || result->exitCode != 0) return std::unexpected("quarantine could not be removed");
            return {};
        };
        install.receiptDirectory = receipts;
        install.bundleURL = running.bundleURL;
        install.temporaryDirectory = paths->temporary;
        install.tools = {tools.tool("hdiutil"), tools.tool("ditto"), tools.tool("codesign")};
        install.environment = UpdateMutationPolicy::processEnvironment();
        install.clock = &clock;
        installer = std::make_unique<SelfUpdateInstaller>(std::move(install));

        SelfUpdateServiceDependencies dependencies;
        dependencies.deployment.storageHost = environmentValue("TANDREL_HARNESS_STORAGE_HOST");
        dependencies.deployment.trustRoots =
            SelfUpdateVerification::TrustRootKeys::fromBase64(environmentValue("TANDREL_HARNESS_STABLE_KEY"), "");
        dependencies.deployment.installedVersion = running.version;
        dependencies.deployment.installedBuild = running.build;
        dependencies.http = http.get();
        dependencies.userDefaults = defaults.get();
        dependencies.clock = &clock;
        dependencies.mainExecutor = &main;
        dependencies.installer = installer.get();
        dependencies.relauncher = installer.get();
        dependencies.downloadDirectory = paths->caches / "SelfUpdate";
        // Fixed, so the result does not depend on the system version of the machine running the
        // test.
        dependencies.operatingSystemVersion = {14, 0, 0};
        // Answers with what was read at start, even after the bundle on disk has been replaced.
        dependencies.runningApplication = [running] { return running; };
        // Reports before setting the flag: once it is set, main may leave its loop and end the
        // process.
        dependencies.terminateApplication = [&application] {
            report("terminating");
            application.terminate();
        };
        service = std::make_unique<SelfUpdateService>(std::move(dependencies));
        // Runs on its own thread because the main thread has to keep serving the main executor in
        // the loop below.
        installation = std::jthread([&service](std::stop_token stop) {
            service->checkForUpdates(false, stop);
            const auto found = service->state();
            // Also the way out when the check failed: the word "none" stands where the state
            // number would be, followed by the error, if there is one.
            if (!found.updateAvailable) {
                report("state none " + found.error.value_or(""));
                return;
            }
            service->downloadAndInstall(*found.updateAvailable, stop);
            const auto state = service->state();
            // The number is the enumerator's integer value, so reordering InstallState changes
            // what is reported.
            if (state.installState != SelfUpdateService::InstallState::relaunching)
                report("state " + std::to_string(static_cast<int>(state.installState)) + " " + state.error.value_or(""));
        });
    }

    // The signal handler wakes nobody, so the wait is cut into turns of 50 ms, and both flags are
    // looked at again after each.
    while (!terminated && !application.quit)
        main.runUntil([&] { return terminated || application.quit.load(); }, std::chrono::milliseconds(50));
    // Not joinable when no installation was asked for. Otherwise the stop request goes first, so
    // that join need not wait for a whole download.
    if (installation.joinable()) {
        installation.request_stop();
        installation.join();
    }
    // Comes after the join, so work the thread queued at its very end still runs, while the
    // service and the application exist.
    main.runPending();
    return 0;
}
