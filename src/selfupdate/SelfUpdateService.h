#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/HttpClient.h"
#include "base/Uuid.h"
#include "base/Observable.h"
#include "selfupdate/SelfUpdateRelease.h"

namespace tandrel {

class Clock;
class MainExecutor;
class UserDefaults;

// Where the program's own releases come from, fixed when the program is built.
struct SelfUpdateDeployment {
    std::string storageHost;
    SelfUpdateVerification::TrustRootKeys trustRoots;
    SelfUpdateChannel channel = SelfUpdateChannel::stable;
    // This build's version and build number, and the macOS version it stands in for (default 14.0.0).
    std::string installedVersion = "0.0.0";
    std::string installedBuild = "0";
    OperatingSystemVersion systemVersion{14, 0, 0};

    // The build's settings (see CMakeLists.txt).
    static SelfUpdateDeployment builtIn();
};

// The application that is running now, read afresh at every use.
struct SelfUpdateRunningApplication {
    std::string version = "0.0.0";
    std::string build = "0";
    std::filesystem::path bundleURL;  // empty when the program does not run from a bundle

    // The bundle the running executable lies in (<name>.app/Contents/MacOS/<executable>) with the
    // version and build of its Info.plist ("0.0.0" and "0" for what it lacks or cannot be read);
    // outside a bundle, the given version and build (those built into the program) and no bundle.
    static SelfUpdateRunningApplication current(const std::string& fallbackVersion, const std::string& fallbackBuild);
    // The same for an executable at that path.
    static SelfUpdateRunningApplication of(const std::filesystem::path& executable, const std::string& fallbackVersion,
                                           const std::string& fallbackBuild);
    // The version and build of the bundle's Info.plist as it is now (a replaced bundle shows its
    // new ones): "0.0.0" for a version and "0" for a build that is missing, not text or unreadable;
    // these when there is no bundle.
    SelfUpdateRunningApplication reread() const;
};

// The release channel a bundle's Info.plist names under "TandrelSelfUpdateChannel" ("stable" or
// "beta", exactly as written); none for a bundle without one, or with another value.
std::optional<SelfUpdateChannel> selfUpdateChannelOfBundle(const std::filesystem::path& bundle);

// The safety switches consulted before an installation.
struct SelfUpdatePolicyDecision {
    bool allowed = true;
    std::optional<std::string> reason;
};

// The installed update that the installer returns and the hand-over consumes.
struct SelfUpdateInstalledApplication {
    std::filesystem::path applicationURL;  // standardised
    std::filesystem::path backupURL;       // standardised
    Uuid transactionID;
    Uuid acknowledgementNonce;
    std::string version;  // CFBundleShortVersionString of the bundle read
    std::string build;    // CFBundleVersion of the bundle read

    bool operator==(const SelfUpdateInstalledApplication&) const = default;

    // Reads "Contents/Info.plist" of the application: a dictionary with a non-empty
    // "CFBundleShortVersionString" and a "CFBundleVersion" of digits without a leading zero.
    // Anything else is installFailed "The installed Tandrel version/build metadata is invalid.".
    static SelfUpdateResult<SelfUpdateInstalledApplication> read(const std::filesystem::path& applicationURL,
                                                                 const std::filesystem::path& backupURL,
                                                                 const Uuid& transactionID,
                                                                 const Uuid& acknowledgementNonce);
};

// Mounts the verified image, checks and stages the application and swaps it in.
class SelfUpdateInstalling {
public:
    virtual ~SelfUpdateInstalling() = default;
    virtual SelfUpdateResult<SelfUpdateInstalledApplication> install(const std::filesystem::path& image,
                                                                      const SelfUpdateReleaseManifest& manifest,
                                                                      const std::filesystem::path& target,
                                                                      std::stop_token stop) = 0;
};

// Hands over to the relauncher, which restarts the installed update. Success: the relauncher
// proved its readiness and the application is to quit. Otherwise the text the user is shown; the
// previous version was put back (or could not be) and the application keeps running.
class SelfUpdateRelaunching {
public:
    virtual ~SelfUpdateRelaunching() = default;
    virtual std::expected<void, std::string> relaunch(const SelfUpdateInstalledApplication& installed) = 0;
};

struct SelfUpdateServiceDependencies {
    SelfUpdateDeployment deployment;
    const HttpClient* http = nullptr;
    UserDefaults* userDefaults = nullptr;
    Clock* clock = nullptr;  // retry waits and the periodic schedule
    MainExecutor* mainExecutor = nullptr;  // where `changed` is emitted
    SelfUpdateInstalling* installer = nullptr;
    SelfUpdateRelaunching* relauncher = nullptr;
    std::filesystem::path downloadDirectory;  // the user's caches, "Tandrel/SelfUpdate"
    // The running macOS-equivalent version the minimum-OS check compares with.
    OperatingSystemVersion operatingSystemVersion;
    std::function<SelfUpdateRunningApplication()> runningApplication;
    std::function<SelfUpdatePolicyDecision()> installPolicy;
    std::function<double()> now;  // wall-clock seconds since 1970
    // The application's ordinary termination, posted on the main thread once the relauncher is
    // ready; none: the application is not asked to quit (tests).
    std::function<void()> terminateApplication;
};

// The one controller of the program's update of itself: checks of the signed release channel, the
// periodic schedule, and the verified download and installation. Checks and installations block the
// calling thread (a background thread); the published state is read through state() and its changes
// are announced on the main thread.
class SelfUpdateService {
public:
    enum class InstallState { idle, downloading, installing, relaunching };
    enum class Field { isChecking, isDownloading, downloadProgress, updateAvailable, error, installState };

    static constexpr double checkIntervalSeconds = 21'600;
    static constexpr double deferredCheckSeconds = 300;
    static constexpr std::size_t pointerMaxBytes = 16'384;
    static constexpr std::size_t manifestMaxBytes = 524'288;
    static constexpr std::size_t signatureMaxBytes = 4'096;
    static constexpr std::size_t flushBytes = 262'144;
    static constexpr std::int64_t progressStepBytes = 524'288;
    // Metadata and the image follow redirects to https addresses only, at most this many; the
    // metadata is signed and the image held to its signed size and digest wherever they come from.
    static constexpr int maxRedirectHops = 16;
    static constexpr std::size_t maxRedirectBodyBytes = 65'536;
    // After proven readiness: the terminate request, and the test that the process really ended.
    static constexpr double terminateDelaySeconds = 0.25;
    static constexpr double stillRunningSeconds = 5;

    struct State {
        bool isChecking = false;
        bool isDownloading = false;
        double downloadProgress = 0;
        std::optional<TandrelRelease> updateAvailable;
        std::optional<std::string> error;
        InstallState installState = InstallState::idle;
        std::optional<SelfUpdateVerifiedCandidate> verifiedCandidate;
    };

    explicit SelfUpdateService(SelfUpdateServiceDependencies dependencies);
    ~SelfUpdateService();
    SelfUpdateService(const SelfUpdateService&) = delete;
    SelfUpdateService& operator=(const SelfUpdateService&) = delete;

    State state() const;
    Signal<Field>& changed() { return *changed_; }

    SelfUpdateChannel channel() const { return dependencies_.deployment.channel; }
    std::optional<Url> channelPointerURL() const;
    std::string lastAcceptedSequenceKey() const;
    std::uint64_t lastAcceptedSequence() const;
    void setAutoInstallEnabled(bool enabled);

    // Fetches and verifies the channel, three attempts in all, and publishes what it finds.
    void checkForUpdates(bool background, std::stop_token stop = {});
    // Begins a period of background checks (ending the one before) and returns its token;
    // cancelPeriodicCheck ends it. Never waits.
    std::stop_token beginChecks();
    // The period's first check at once, then the six-hourly schedule, unless the period ended
    // meanwhile. Blocks (a background thread).
    void runFirstCheckThenSchedule(std::stop_token period, std::stop_token stop = {});
    // Starts (or restarts) the six-hourly background checks on a thread of their own; nothing once
    // the given period has ended.
    void schedulePeriodicCheck(std::stop_token period = {});
    // Ends the checks' period and stops the schedule and a check it is running, without waiting
    // for them (any thread, the main thread too): their thread is joined by the next schedule or
    // by stopAllChecks.
    void cancelPeriodicCheck();
    // Ends the checks and joins their threads. Blocks.
    void stopAllChecks();

    // Revalidates, downloads and verifies the image, then installs and relaunches. After a
    // hand-over whose relauncher proved ready, waits (on the calling thread) for the
    // terminate request and the still-running test.
    void downloadAndInstall(const TandrelRelease& release, std::stop_token stop = {});

    // The body of a metadata request, at most maxBytes.
    SelfUpdateResult<std::string> fetchSignedMetadata(const Url& url, std::size_t maxBytes, std::stop_token stop = {}) const;
    SelfUpdateResult<SelfUpdateVerifiedCandidate> revalidateCandidate(const std::string& tag, std::stop_token stop = {});
    // Streams the image to "Tandrel.dmg" in the download folder, checking size and SHA-256.
    SelfUpdateResult<std::filesystem::path> downloadArtifact(const SelfUpdateArtifactManifest& artifact,
                                                             std::stop_token stop = {});

private:
    // One attempt: pointer, manifest and signature, verified.
    SelfUpdateResult<std::optional<SelfUpdateVerifiedCandidate>> fetchAndVerify(const Url& pointerURL,
                                                                                 std::stop_token stop);
    void update(const std::function<void(State&)>& change, std::initializer_list<Field> fields);
    // The fields' change, announced on the main thread.
    void announce(std::initializer_list<Field> fields);
    // Stops the schedule's thread and keeps it to be joined (timerMutex_ held).
    void retireTimer();
    // Hands over to the relauncher and, once it is ready, quits (see downloadAndInstall).
    void relaunch(const SelfUpdateInstalledApplication& installed, std::stop_token stop);
    void periodicLoop(std::stop_token stop);

    SelfUpdateServiceDependencies dependencies_;
    std::shared_ptr<Signal<Field>> changed_ = std::make_shared<Signal<Field>>();
    mutable std::mutex mutex_;
    State state_;
    bool autoInstallEnabled_ = false;
    std::mutex timerMutex_;
    std::stop_source checksPeriod_;
    std::jthread checkTimer_;
    std::vector<std::jthread> retiredTimers_;  // stopped, not yet joined
};

}  // namespace tandrel
