#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/ApplicationWindows.h"
#include "app/shell/StatusItemHost.h"
#include "base/Clock.h"
#include "base/Dates.h"
#include "base/HttpClient.h"
#include "base/MainExecutor.h"
#include "homebrew/BrewExecutor.h"
#include "platform/Paths.h"
#include "selfupdate/SelfUpdateService.h"

namespace tandrel {

class AlertPresenting;
class AppWorkspace;
class BrewUpgradeReviewPresenting;
class DisplayEffects;
class DockTile;
class KeychainItemStoring;
class PreferencesStore;
class ProcessRunner;
class UpdateHealthMonitor;
class UserDefaults;
class UserNotificationCenter;
class UserSourceTrustPrompting;
class WorkerPool;

// What the desktop shell supplies to the object graph. Everything here outlives the graph.
struct ShellPlatform {
    MainExecutor& mainExecutor;
    StatusItemHost& statusItems;
    ApplicationControl& application;
    DisplayEffects* displayEffects = nullptr;
    UserNotificationCenter* notificationCenter = nullptr;  // none: no notifications
    DockTile* dockTile = nullptr;                           // none: no icon badge
    // Runs the main thread's queued tasks once (the graph's tear-down pumps it while it waits for
    // background work that may still hand something to the main thread). None: nothing to pump.
    std::function<void()> processMainThreadEvents;
    // Shows the quit prompt before an installed application is replaced. None: the prompt answers
    // "Cancel", so nothing running is quit without the user.
    AlertPresenting* alerts = nullptr;
    // Shows the approval of a download without a verified publisher as a sheet on the window.
    // None: such a request waits until its update is cancelled.
    UserSourceTrustPrompting* trustPrompts = nullptr;
    // Opens applications and web pages for the Homebrew lists (a publisher's updater). None: the
    // lists open nothing.
    AppWorkspace* workspace = nullptr;
    // Shows the review of a Homebrew upgrade batch as a sheet on the window. None: every review
    // answers "Cancel", so nothing that needs the user runs without them.
    BrewUpgradeReviewPresenting* brewUpgradeReviews = nullptr;
};

struct TandrelAppOptions {
    Paths paths;
    std::filesystem::path configurationFolder;  // the user defaults of the program
    std::filesystem::path homeFolder;
    // The computer's shared application folder: a default scan folder and where casks put their
    // applications (tests give one of their own, so that nothing of the machine's is read).
    std::filesystem::path applicationsFolder = "/Applications";
    std::filesystem::path localizationFolder;
    Clock* clock = nullptr;          // none: the boot-time clock
    HttpClientConfig http;           // feeds and services
    std::size_t workerThreads = 24;  // a check run holds one thread and up to 19 checks
    std::vector<std::string> arguments;  // the command line, the executable first
    // The cache key in the desktop Secret Service when one answers (the program sets this); else,
    // and in tests, the private key folder under Application Support.
    bool useDesktopKeychain = false;
    // The brew command of the Homebrew services: "brew" (found through PATH) or an absolute path.
    std::string brewCommand = "brew";
    // Homebrew's installation prefixes: the brew of the job manager and the Caskroom roots.
    HomebrewLocations homebrewLocations;
    // Whether the background scheduler watches wake from sleep and the network path (the program
    // does; tests drive the scheduler themselves).
    bool monitorSystemEvents = false;
    // Seconds since 1970 of the scheduler's decisions and the caches' dates; none: the system clock.
    std::function<double()> wallClock;
    // The running program's version, sent with artifact downloads ("unknown" when empty).
    std::string shortVersion;
    // Whether the main window's first appearance starts the program's own update checks (a check,
    // then the six-hourly schedule) when the setting allows them. The program does; tests don't.
    bool startsSelfUpdateChecks = false;
    // The release channel of the program's own update; none: the build's settings.
    std::optional<SelfUpdateDeployment> selfUpdateDeployment;
    // The running bundle, its version and build; none: read from the running executable's bundle.
    std::optional<SelfUpdateRunningApplication> selfUpdateRunningApplication;
    // Whether the running copy may change its launch at login (its autostart entry); none: it may
    // not (tests, unless they say otherwise).
    std::function<bool()> isInstalledApplicationCopy;
    // The folder of the desktop's autostart entries; empty: "autostart" beside the configuration
    // folder ($XDG_CONFIG_HOME/autostart).
    std::filesystem::path autostartFolder;
};

// What every subsystem's assembly is built over: the shell, the program's options and the few
// services the whole graph shares. Everything here outlives every assembly.
struct GraphServices {
    const ShellPlatform& platform;
    const TandrelAppOptions& options;
    Clock& clock;
    WorkerPool& pool;
    const std::shared_ptr<ProcessRunner>& processRunner;
    UpdateHealthMonitor& healthMonitor;
    UserDefaults& defaults;
    // The user's key store: the Secret Service or the private key folder.
    KeychainItemStoring& keychain;
    // The settings store as a shared object, for the services that hold it so.
    const std::shared_ptr<PreferencesStore>& preferences;

    MainExecutor& main() const { return platform.mainExecutor; }
    // Seconds since 1970: the options' clock, else the system's.
    std::function<double()> wallClockOrSystem() const {
        return options.wallClock ? options.wallClock : std::function<double()>(nowSince1970);
    }
};

}  // namespace tandrel
