#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Uuid.h"
#include "helper/PrivilegedCommandRunner.h"
#include "model/UpdateFailure.h"
#include "model/UpdateOperationSubject.h"
#include "operations/AppStoreDriver.h"
#include "platform/AppStoreQueue.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

class AppUpdateOperation;
class QuitPrompting;
class RunningApplicationControlling;

// Updates one application that came from the App Store. It tries `mas` first, run as root through
// the helper ("upgrade", then "install", each followed by the App Store identifier), and then the
// store's own purchase and download queue: it buys the item at price 0, follows the download the
// store starts until it leaves the queue, and confirms the installation by the installed version
// (waiting for the system installer, force-quitting processes that block it, and a last `mas
// install`). Only the installed version decides success, never the answer of a command. Where
// the store's queue does not exist (this system), the store way ends at once with a failure that
// says so.
//
// Threads: `executeUpdate` blocks its (background) caller; the thread that runs it is the
// executor's own "main thread": everything the run does happens there, and the store's callbacks,
// which come on any thread, are posted to it and run in order while the run waits or pauses.
// Pauses and time-outs are measured on the injected clock. `cleanup` may be called from any
// thread; from another thread it is posted to the run (and a running command or lookup is stopped
// when it carries an error). One executor serves one update.
class AppStoreUpdateExecutor final : public AppStoreDriver {
public:
    static constexpr std::string_view kLogCategory = "AppStoreUpdate";
    // The helper ends a mas run on its own time-out; this waits for that reply.
    static constexpr double kMasCommandTimeout = kWardkeepMasRunSeconds + kWardkeepReplyMarginSeconds;
    static constexpr double kPauseSeconds = 2;
    static constexpr int kMasSettleWaits = 15;
    static constexpr std::int64_t kQueuedDownloadChecks = 7200;
    static constexpr double kPurchaseWatchdogSeconds = 60;
    static constexpr int kMaxPollAttempts = 120;
    static constexpr int kForceQuitChecks = 30;
    static constexpr int kLastResortChecks = 15;

    // Runs a tool as root through the helper (PrivilegedCommandRunner::run): the standard output,
    // or why not.
    using PrivilegedToolRunner = std::function<std::expected<std::string, PrivilegedCommandError>(
        const std::string& toolPath, const std::vector<std::string>& arguments, double timeout, std::stop_token stop)>;

    struct Dependencies {
        Clock* clock = nullptr;
        PrivilegedToolRunner runPrivileged;
        // Where `mas` may be, in order; the helper runs it only from these paths.
        std::vector<std::filesystem::path> masCandidates{"/opt/homebrew/bin/mas", "/usr/local/bin/mas"};
        // The App Store identifier the store's lookup service gives a bundle identifier; none: not found.
        std::function<std::optional<std::uint64_t>(const std::string& bundleIdentifier, std::stop_token stop)> lookupAppStoreID;
        // Empties the shared `mas` outdated list after a `mas` update.
        std::function<void()> invalidateMasOutdated;
        AppStoreQueue* store = nullptr;
        RunningApplicationControlling* runningApplications = nullptr;
        QuitPrompting* quitPrompt = nullptr;
        // "forceCloseRunningApps" of the user defaults, read when the question comes up.
        std::function<bool()> forceCloseRunningApps;
        // This program's own bundle identifier: its own update is never quit by the executor.
        std::optional<std::string> ownBundleIdentifier;
    };

    explicit AppStoreUpdateExecutor(Dependencies dependencies);
    ~AppStoreUpdateExecutor() override;
    AppStoreUpdateExecutor(const AppStoreUpdateExecutor&) = delete;
    AppStoreUpdateExecutor& operator=(const AppStoreUpdateExecutor&) = delete;

    // Runs the update; returns when it is installed. Errors: UpdateExecutionError (missingMetadata,
    // appRunning, cancelled), the startup and unconfirmed-installation failures, a store error, or
    // the error `cleanup` was given.
    std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>& operation) override;
    // Ends a store update: stops polling and observing, forgets the purchase and resumes a waiting
    // `executeUpdate` once (with the error, or normally). A cancellation that comes before the
    // store way waits ends the run at its next step instead; one that comes before the run has
    // begun ends it as soon as it begins, before it looks at anything.
    void cleanup(std::optional<UpdateErrorValue> error) override;

    // ---- values the steps share ----

    // The bundle's CFBundleShortVersionString, trimmed; none when unreadable or not text.
    static std::optional<std::string> installedVersion(const std::filesystem::path& application);
    // 60 s plus one second per 10 MB of the download, at least 60 and at most 600.
    static std::int64_t installerTimeout(std::int64_t totalBytes);
    // Checks before the force-quit step: half the installer time-out, at least 30.
    static std::int64_t waitLimit(std::int64_t installerTimeoutSeconds);
    // The purchase of an item at price 0.
    static AppStorePurchase makePurchase(std::uint64_t appStoreID);
    // An unlocalized store certificate error becomes the date-and-time advice; any other error is
    // carried as it is.
    static UpdateErrorValue mapStoreError(const std::optional<AppStoreError>& error);
    static bool isUnlocalizedCertificateError(std::string_view description);
    // The failure when no way of starting the update worked (appStoreAutomationUnavailable).
    static UpdateFailure startupFailure(const UpdateOperationSubject& operation);
    // The failure when a finished download's installation was never seen (installationFailed).
    static UpdateFailure unconfirmedInstallationFailure(const UpdateOperationSubject& operation);

    // The identifier a lookup answer gives a bundle: its "trackId" when that is positive and the
    // answer names the same bundle (an answer about another application is not taken).
    static std::optional<std::uint64_t> lookedUpAppStoreID(std::optional<std::int64_t> trackId,
                                                           const std::optional<std::string>& answeredBundleIdentifier,
                                                           std::string_view bundleIdentifier);

    // The first `mas` candidate that exists.
    std::optional<std::filesystem::path> findMasExecutable() const;

private:
    class Inbox;
    class QueueObserver;
    enum class LastResortVariant { packageKit, plain };
    using RunResult = std::expected<void, UpdateErrorValue>;

    // ---- the run's thread ----
    void pause(double seconds);
    void runTasksUntil(double until, const std::function<bool()>& done);
    bool runEnded() const { return completion_.has_value() || abandonedWith_.has_value(); }
    void cleanupNow(const std::optional<UpdateErrorValue>& error);
    std::stop_token commandStop() const { return commandStop_.get_token(); }

    // The `mas` way; none: go on with the store.
    std::optional<RunResult> runMasWay(AppUpdateOperation& operation);
    enum class MasOutcome { installed, notInstalled, tryStore, abandoned };
    MasOutcome masOutcome(AppUpdateOperation& operation, std::uint64_t appStoreID, std::string_view step,
                          const std::optional<std::string>& versionBefore);
    void runMasCommand(AppUpdateOperation& operation, const std::filesystem::path& mas, std::string_view step,
                       std::uint64_t appStoreID);
    std::optional<std::uint64_t> lookupAppStoreID(const AppUpdateOperation& operation);
    bool hasActiveDownload(std::uint64_t itemIdentifier) const;
    bool monitorQueuedDownload(std::uint64_t itemIdentifier, std::int64_t maximumChecks,
                               const std::filesystem::path& application, const std::string& expectedVersion,
                               const std::optional<std::string>& previousVersion, AppUpdateOperation& operation);

    // The store way.
    RunResult runStoreWay(AppUpdateOperation& operation);
    std::expected<void, UpdateErrorValue> quitRunningApplication(AppUpdateOperation& operation);
    bool isApplicationRunning(const std::string& bundleIdentifier) const;
    void handlePurchaseCompletion(const AppStorePurchaseAnswer& answer, std::uint64_t appStoreID);
    void watchdogFired();
    UpdateFailure storeUnavailableFailure(const AppUpdateOperation& operation) const;

    // Following the download.
    void statusChanged(const AppStoreDownload& download);
    void changedWithAddition(const AppStoreDownload& download);
    void changedWithRemoval(const AppStoreDownload& download);
    void startPollingTimer();
    void stopPollingTimer();
    void pollDownload();
    void reportPhase(AppUpdateOperation& operation, const AppStoreDownloadPhase& phase);
    bool concernsPurchase(const AppStoreDownload& download) const;

    // Confirming the installation.
    struct Confirmation {
        std::shared_ptr<AppUpdateOperation> operation;
        std::filesystem::path application;
        std::string previousVersion;
        std::string expectedVersion;
        std::int64_t installerTimeout = 60;
    };
    bool confirmedNow(const Confirmation& confirmation) const;
    void succeed(const Confirmation& confirmation, const std::string& line);
    void verifyInstallation(const Confirmation& confirmation);
    void awaitSystemInstaller(const Confirmation& confirmation, std::int64_t packageKitCode);
    bool forceQuitAndAwaitInstaller(const Confirmation& confirmation);
    // Unless the user allowed force-quitting in the settings, asks first; then asks the processes
    // to quit and waits. What still runs is force-quit only with that setting on: a process that
    // did not quit may be holding unsaved work. False when nothing was quit (none blocks, the user
    // keeps them, or they kept running).
    bool quitBlockingProcesses(const std::string& bundleIdentifier, const std::string& appName);
    void masLastResort(const Confirmation& confirmation, LastResortVariant variant);
    void failUnconfirmed(const Confirmation& confirmation, LastResortVariant variant);

    Dependencies dependencies_;
    Clock& clock_;
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<QueueObserver> observer_;
    std::stop_source commandStop_;
    std::atomic<std::thread::id> runThread_{};
    std::atomic<bool> runActive_{false};
    // The start of the run and a cleanup from another thread take this lock, so a cleanup that
    // comes before the run is kept for it rather than lost.
    std::mutex startMutex_;
    bool runStarted_ = false;                           // guarded by startMutex_
    std::optional<UpdateErrorValue> cleanedUpBeforeRun_;  // guarded by startMutex_

    // ---- touched only on the run's thread ----
    std::optional<AppStorePurchase> purchase_;
    std::optional<std::uint64_t> observerIdentifier_;
    std::shared_ptr<AppUpdateOperation> currentOperation_;
    std::optional<Uuid> currentOperationID_;
    std::optional<double> pollDue_;
    std::optional<double> watchdogDue_;
    std::uint64_t downloadItemIdentifier_ = 0;
    std::uint64_t appStoreID_ = 0;  // the item the store way bought
    int pollAttempts_ = 0;
    bool commerceKitCallbackReceived_ = false;
    int lastLoggedDownloadPercent_ = -1;
    int lastLoggedInstallPercent_ = -1;
    std::optional<std::string> versionBeforeUpdate_;
    bool awaitingCompletion_ = false;  // the store way waits for `cleanup`
    std::optional<RunResult> completion_;
    std::optional<UpdateErrorValue> abandonedWith_;  // a cancellation before the store way waited
    enum class MasTried { noIdentifier, notInstalled, ran } masTried_ = MasTried::noIdentifier;
};

}  // namespace tandrel
