#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/PersistedUpdateScheduleState.h"

namespace tandrel {

class Clock;
class DebounceTimer;
class MainExecutor;
class NetworkPathMonitoring;
class PreferencesStore;
class ScheduleCalendar;
class SystemWakeObserving;
class UserDefaults;
struct Settings;

// What the scheduler needs of the engine: whether it has rows, whether its first scan has ended,
// where it notes the last automatic check, and its check request. The scheduler holds it weakly
// and does nothing once it is gone.
class ScheduledCheckTarget {
public:
    virtual ~ScheduledCheckTarget() = default;
    virtual bool hasApps() const = 0;
    // Before the first scan ends an empty list says nothing about the library: the saved rows or
    // the scan may still bring applications.
    virtual bool hasCompletedInitialScan() const = 0;
    virtual void setLastAutoCheckDate(double secondsSince1970) = 0;
    virtual void requestUpdateCheck(const std::string& reason, bool force) = 0;
};

enum class UpdateScheduleCatchUpTrigger { launch, wake, networkRestored };
std::string_view rawValue(UpdateScheduleCatchUpTrigger trigger);

// What the engine tells and asks of the scheduler: each check run's attempt and success (the
// retry back-off and the catch-up follow them), and, once the cold launch's first scan and check
// request are made, the catch-up of a missed check, then of a missed installation window. Main
// thread.
class BackgroundScheduling {
public:
    virtual ~BackgroundScheduling() = default;
    virtual void recordCheckAttempt(const std::string& reason, std::optional<double> at) = 0;
    virtual void recordCheckSuccess(std::optional<double> at) = 0;
    virtual void recoverMissedCheck(UpdateScheduleCatchUpTrigger trigger) = 0;
    virtual void recoverMissedAutoInstallWindow() = 0;
};

// Runs update checks without the user: a one-shot check timer armed for the next instant the
// check settings name, the automatic-installation timer, one catch-up run for every window that
// passed unseen (program not running, machine asleep, network down), and the retry back-off after
// a failure. Everything here runs on the main thread; timers run on the injected clock and post
// their firing to the main thread, wake and network events hop there too. State survives in the
// user defaults under "updateScheduleState.v1".
class BackgroundScheduler final : public BackgroundScheduling {
public:
    struct Environment {
        MainExecutor& main;
        Clock& timerClock;                 // timers count down on this clock
        std::function<double()> now;       // wall-clock instants (seconds since 1970) of every decision
        const ScheduleCalendar& calendar;  // the user's calendar and time zone
        SystemWakeObserving* wakeObserver = nullptr;     // none: wake is not watched
        NetworkPathMonitoring* pathMonitor = nullptr;    // none: the network counts as available
    };

    BackgroundScheduler(std::weak_ptr<ScheduledCheckTarget> engine, PreferencesStore& preferences,
                        UserDefaults& defaults, Environment environment, bool monitorsSystemEvents);
    ~BackgroundScheduler() override;
    BackgroundScheduler(const BackgroundScheduler&) = delete;
    BackgroundScheduler& operator=(const BackgroundScheduler&) = delete;

    static constexpr double timerTolerance = 60;
    static constexpr std::string_view offlineCheckReason = "The network was unavailable at the scheduled check time.";
    static constexpr std::string_view offlineInstallReason =
        "The network was unavailable at the scheduled install time.";

    // ---- check half ----
    void scheduleBackgroundCheck();
    void nextCheckDate(bool preservingPendingCatchUp);
    void handleCheckTimer(const std::string& reason);
    void recoverMissedCheck(UpdateScheduleCatchUpTrigger trigger) override;
    void recordCheckAttempt(const std::string& reason, std::optional<double> at = std::nullopt) override;
    void recordCheckSuccess(std::optional<double> at = std::nullopt) override;
    void recordCheckFailure(UpdateScheduleFailureClass failureClass, const std::string& reason,
                            std::optional<double> at = std::nullopt);
    void handleWake();
    void handleNetworkPathUpdate(bool satisfied);

    // ---- installation half ----
    void scheduleAutoInstall();
    void handleAutoInstallTimer();
    // Whether a scheduled run would find nothing to do: no rows and no Homebrew work. An empty list
    // counts only once the first scan has ended; before that the window waits for a later trigger
    // (the launch's own catch-up after its scan).
    bool hasNothingToCheck(const ScheduledCheckTarget& engine) const;
    void recoverMissedAutoInstallWindow() override;

    // ---- the record ----
    static std::string checkScheduleFingerprint(const Settings& settings);
    static std::string autoInstallScheduleFingerprint(const Settings& settings);
    void reconcileCheckSchedule();
    void reconcileAutoInstallSchedule();
    void markMissedCheckIfDue();
    void markMissedAutoInstallIfDue();

    const PersistedUpdateScheduleState& persistedState() const { return state_; }
    bool networkIsAvailable() const { return networkIsAvailable_; }
    bool hasCheckTimer() const { return checkTimer_ != nullptr; }
    bool hasAutoInstallTimer() const { return installTimer_ != nullptr; }
    // The delays the two timers were last armed with, in seconds.
    std::optional<double> checkTimerDelay() const { return checkTimer_ ? checkTimerDelay_ : std::nullopt; }
    std::optional<double> autoInstallTimerDelay() const { return installTimer_ ? installTimerDelay_ : std::nullopt; }

    // Retry delay after the n-th failure since the last success: 300 s doubling, at most 19,200 s.
    static double retryDelay(std::int64_t failureCount);

private:
    void startMonitoringSystemEvents();
    void persistState();
    double now() const;
    const Settings& settings() const;
    std::shared_ptr<ScheduledCheckTarget> lockedEngine() const;
    std::unique_ptr<DebounceTimer> armTimer(double delay, std::function<void()> fire);
    std::optional<double> nextCheckInstant(double t) const;
    std::optional<double> nextInstallInstant(double t) const;

    std::unique_ptr<DebounceTimer> checkTimer_;
    std::unique_ptr<DebounceTimer> installTimer_;
    std::optional<double> checkTimerDelay_;
    std::optional<double> installTimerDelay_;
    std::weak_ptr<ScheduledCheckTarget> engine_;
    PreferencesStore& preferences_;
    UserDefaults& defaults_;
    Environment env_;
    bool monitorsSystemEvents_;
    PersistedUpdateScheduleState state_;
    bool networkIsAvailable_ = true;
    bool monitoring_ = false;
    // Tasks posted to the main thread hold this weakly and do nothing once the scheduler is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tandrel
