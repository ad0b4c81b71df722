/*
 * Decides when automatic update checks and installation runs start, and asks the engine for them.
 * The two halves work alike: each computes the next instant from the settings, numbers it with a
 * generation, saves it and arms a timer. An instant that passes without a run becomes a pending
 * catch-up, which a launch, a wake or a restored network can recover once. Both halves share the
 * network flag and the retry backoff, and installation runs also go out as update check requests.
 * The constructor arms no timer: scheduleBackgroundCheck and scheduleAutoInstall must be called
 * for that.
 */
#include "engine/BackgroundScheduler.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/Dates.h"
#include "base/DebounceTimer.h"
#include "base/MainExecutor.h"
#include "engine/ScheduleCalendar.h"
#include "base/SensitiveTextRedaction.h"
#include "platform/SystemEventMonitoring.h"
#include "base/Log.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "Scheduler";
constexpr double kHour = 3600;
constexpr double kDay = 86400;
constexpr double kWeek = 604800;
constexpr double kThirtyDays = 2592000;

void info(const std::string& message) { writeLog(message, UpdateLogLevel::info, kCategory); }

// The shortest decimal text that reads back as the same number, with ".0" when it has no
// fraction: 3600 gives "3600.0".
std::string numberText(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0.0";
    std::string text(buffer, end);
    // Text with a point, an exponent or letters stays as it is: 0.5 gives "0.5". The result goes
    // into the schedule fingerprints, so another format would make stored fingerprints differ and
    // reset their schedules.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

std::string utcText(double instant) { return formatISO8601(instant, false); }

std::string withoutNewlines(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

}  // namespace

std::string_view rawValue(UpdateScheduleCatchUpTrigger trigger) {
    switch (trigger) {
        case UpdateScheduleCatchUpTrigger::launch: return "launch";
        case UpdateScheduleCatchUpTrigger::wake: return "wake";
        case UpdateScheduleCatchUpTrigger::networkRestored: return "networkRestored";
    }
    return "launch";
}

BackgroundScheduler::BackgroundScheduler(std::weak_ptr<ScheduledCheckTarget> engine, PreferencesStore& preferences,
                                         UserDefaults& defaults, Environment environment, bool monitorsSystemEvents)
    : engine_(std::move(engine)),
      preferences_(preferences),
      defaults_(defaults),
      env_(std::move(environment)),
      monitorsSystemEvents_(monitorsSystemEvents) {
    // Loaded before monitoring starts, so an event handler finds the saved schedule and not an
    // empty one.
    state_ = PersistedUpdateScheduleState::load(defaults_);
    if (monitorsSystemEvents_) startMonitoringSystemEvents();
}

BackgroundScheduler::~BackgroundScheduler() {
    // Reset first: tasks already posted to the main executor test this token before they touch the
    // scheduler, and now find it gone.
    alive_.reset();
    checkTimer_.reset();
    installTimer_.reset();
    if (monitoring_) {
        if (env_.wakeObserver) env_.wakeObserver->stop();
        if (env_.pathMonitor) env_.pathMonitor->stop();
    }
}

double BackgroundScheduler::now() const { return env_.now ? env_.now() : nowSince1970(); }

const Settings& BackgroundScheduler::settings() const { return preferences_.settings(); }

std::shared_ptr<ScheduledCheckTarget> BackgroundScheduler::lockedEngine() const { return engine_.lock(); }

bool BackgroundScheduler::hasNothingToCheck(const ScheduledCheckTarget& engine) const {
    // With no applications there is still a reason to check, but only when Homebrew is enabled and
    // the first scan has finished.
    if (engine.hasApps()) return false;
    return !settings().enableHomebrew || !engine.hasCompletedInitialScan();
}

void BackgroundScheduler::persistState() {
    // Called on the main thread, which must not wait for the disk: the store takes the record at
    // once and its writer thread writes the file (the latest record last).
    state_.saveInBackground(defaults_, [] {
        writeLog("The update schedule could not be saved.", UpdateLogLevel::warning, kCategory);
    });
}

double BackgroundScheduler::retryDelay(std::int64_t failureCount) {
    const std::int64_t n = std::max<std::int64_t>(failureCount, 1);
    // Doubles from five minutes and stops growing at the seventh failure: 1 gives 300 s, 2 gives
    // 600 s, 3 gives 1200 s, and 7 or more give 300 * 64 = 19200 s. Counts below 1 are treated as
    // 1.
    return 300.0 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(n - 1, 6)));
}

void BackgroundScheduler::startMonitoringSystemEvents() {
    std::weak_ptr<int> alive = alive_;
    MainExecutor& main = env_.main;
    if (env_.wakeObserver) {
        // The callback itself only posts, through a captured reference to the executor. The
        // scheduler is touched in the posted task alone, after the token shows that it still
        // exists.
        env_.wakeObserver->start([this, alive, &main] {
            main.post([this, alive] {
                if (alive.lock()) handleWake();
            });
        });
    }
    if (env_.pathMonitor) {
        env_.pathMonitor->start([this, alive, &main](bool satisfied) {
            main.post([this, alive, satisfied] {
                if (alive.lock()) handleNetworkPathUpdate(satisfied);
            });
        });
    }
    monitoring_ = true;
}

std::unique_ptr<DebounceTimer> BackgroundScheduler::armTimer(double delay, std::function<void()> fire) {
    std::weak_ptr<int> alive = alive_;
    auto timer = std::make_unique<DebounceTimer>(env_.timerClock, env_.main, delay, [alive, fire = std::move(fire)] {
        if (alive.lock()) fire();
    });
    timer->schedule();
    return timer;
}

// ---- the record ----

std::string BackgroundScheduler::checkScheduleFingerprint(const Settings& s) {
    // A custom schedule of 3600 seconds, day 2, at 9:30 gives "custom:3600.0:2:9:30". Any
    // difference from the stored text counts as a changed schedule, even in a field the current
    // interval does not use.
    return std::string(s.useCustomCheckSchedule ? "custom" : "default") + ":" + numberText(s.updateCheckInterval) +
           ":" + std::to_string(s.updateCheckDay) + ":" + std::to_string(s.updateCheckHour) + ":" +
           std::to_string(s.updateCheckMinute);
}

std::string BackgroundScheduler::autoInstallScheduleFingerprint(const Settings& s) {
    return "calendar-v2:" + numberText(s.autoInstallInterval) + ":" + std::to_string(s.autoInstallDay) + ":" +
           std::to_string(s.autoInstallHour) + ":" + std::to_string(s.autoInstallMinute);
}

void BackgroundScheduler::reconcileCheckSchedule() {
    const std::string current = checkScheduleFingerprint(settings());
    // A first run has no stored fingerprint and takes this path too. The old due date and catch-up
    // marks belong to a schedule that no longer applies, so they go, and no check counts as missed
    // under the new one.
    if (state_.scheduleFingerprint != current) {
        state_.scheduleFingerprint = current;
        state_.nextEligibleAt.reset();
        state_.nextScheduleGeneration = 0;
        state_.pendingCatchUpGeneration.reset();
        state_.completedCatchUpGeneration.reset();
        persistState();
        return;
    }
    markMissedCheckIfDue();
}

void BackgroundScheduler::markMissedCheckIfDue() {
    if (!state_.scheduleFingerprint || *state_.scheduleFingerprint != checkScheduleFingerprint(settings())) return;
    if (!state_.nextEligibleAt || *state_.nextEligibleAt > now()) return;
    // Generations count from 1, so a stored 0 is raised. A generation already completed is not
    // marked again, which keeps one missed slot from being recovered twice.
    const std::int64_t generation = std::max<std::int64_t>(state_.nextScheduleGeneration, 1);
    if (state_.completedCatchUpGeneration != generation) state_.pendingCatchUpGeneration = generation;
    persistState();
}

void BackgroundScheduler::reconcileAutoInstallSchedule() {
    const std::string current = autoInstallScheduleFingerprint(settings());
    if (state_.autoInstallScheduleFingerprint != current) {
        state_.autoInstallScheduleFingerprint = current;
        state_.nextAutoInstallEligibleAt.reset();
        state_.nextAutoInstallGeneration = 0;
        state_.pendingAutoInstallCatchUpGeneration.reset();
        state_.completedAutoInstallCatchUpGeneration.reset();
        persistState();
        return;
    }
    markMissedAutoInstallIfDue();
}

void BackgroundScheduler::markMissedAutoInstallIfDue() {
    if (!state_.autoInstallScheduleFingerprint ||
        *state_.autoInstallScheduleFingerprint != autoInstallScheduleFingerprint(settings()))
        return;
    if (!state_.nextAutoInstallEligibleAt || *state_.nextAutoInstallEligibleAt > now()) return;
    const std::int64_t generation = std::max<std::int64_t>(state_.nextAutoInstallGeneration, 1);
    if (state_.completedAutoInstallCatchUpGeneration != generation)
        state_.pendingAutoInstallCatchUpGeneration = generation;
    persistState();
}

// ---- check half ----

void BackgroundScheduler::scheduleBackgroundCheck() {
    checkTimer_.reset();
    const Settings& s = settings();
    if (s.autoCheckForUpdates && s.updateCheckInterval > 0) {
        // Must come before nextCheckDate, which overwrites the due date: a slot that passed while
        // the program was not running is noticed here or not at all. nextCheckDate(true) then
        // keeps that mark for recoverMissedCheck.
        reconcileCheckSchedule();
        nextCheckDate(true);
        recoverMissedCheck(UpdateScheduleCatchUpTrigger::launch);
        recoverMissedAutoInstallWindow();
        return;
    }
    // Clearing the fingerprint makes a later switch-on look like a new schedule, so slots that
    // passed while checks were off are not caught up.
    state_.nextEligibleAt.reset();
    state_.pendingCatchUpGeneration.reset();
    state_.scheduleFingerprint.reset();
    persistState();
}

std::optional<double> BackgroundScheduler::nextCheckInstant(double t) const {
    const Settings& s = settings();
    const ScheduleCalendar& calendar = env_.calendar;

    // Slots counted from midnight every `interval`, at the given minute.
    auto slot = [&](std::int64_t minute, double interval) -> std::optional<double> {
        // A 4-hour interval at minute 30 tries 0:30, 4:30, 8:30 and 12:30, so at 9:10 the answer
        // is 12:30. The count restarts at midnight: with 5 hours, 20:30 is followed by 0:30 the
        // next day. Intervals under two hours run hourly.
        auto d0 = calendar.startOfDay(t);
        if (!d0) return std::nullopt;
        auto day0 = calendar.yearMonthDay(*d0);
        if (!day0) return std::nullopt;
        const double whole = std::trunc(interval);
        const std::int64_t seconds = std::isfinite(whole) ? static_cast<std::int64_t>(whole) : 0;
        const std::int64_t step = seconds >= 7200 ? seconds / 3600 : 1;
        for (std::int64_t h = 0; h < 24; h += step) {
            auto candidate = calendar.dateFrom(*day0, static_cast<int>(h), static_cast<int>(minute), 0);
            if (candidate && *candidate > t) return candidate;
        }
        auto d1 = calendar.addingDays(*d0, 1);
        if (!d1) return std::nullopt;
        auto day1 = calendar.yearMonthDay(*d1);
        if (!day1) return std::nullopt;
        return calendar.dateFrom(*day1, 0, static_cast<int>(minute), 0);
    };

    // The default schedule runs on the full hour, whatever the length of updateCheckInterval: at
    // 9:10 the next check is 10:00.
    if (!s.useCustomCheckSchedule) return slot(0, kHour);

    const int hour = static_cast<int>(s.updateCheckHour);
    const int minute = static_cast<int>(s.updateCheckMinute);
    const double interval = s.updateCheckInterval;
    auto laterOrStepped = [&](std::optional<double> candidate, int stepDays) -> std::optional<double> {
        if (!candidate) return std::nullopt;
        // A candidate equal to t counts as passed, so a timer that fires exactly on time moves on
        // to the next period. When the calendar cannot step, fixed days of 86400 seconds stand in.
        if (*candidate > t) return candidate;
        if (auto stepped = calendar.addingDays(*candidate, stepDays)) return stepped;
        return *candidate + stepDays * kDay;
    };
    if (interval >= kWeek) {
        // Both steps are whole weeks, so the weekday stays the same. With a 30-day interval and a
        // chosen day that was yesterday, the next check is 28 days after yesterday, 27 days from
        // now.
        const int stepDays = interval < kThirtyDays ? 7 : 28;
        auto week = calendar.yearWeek(t);
        if (!week) return std::nullopt;
        return laterOrStepped(calendar.dateFrom(*week, static_cast<int>(s.updateCheckDay), hour, minute, 0), stepDays);
    }
    if (interval >= kDay) {
        auto day = calendar.yearMonthDay(t);
        if (!day) return std::nullopt;
        return laterOrStepped(calendar.dateFrom(*day, hour, minute, 0), 1);
    }
    return slot(s.updateCheckMinute, interval);
}

void BackgroundScheduler::nextCheckDate(bool preservingPendingCatchUp) {
    checkTimer_.reset();
    const double t = now();
    const auto date = nextCheckInstant(t);
    if (!date || !(*date > t)) return;

    state_.scheduleFingerprint = checkScheduleFingerprint(settings());
    // Each call takes a new number, even when it arms the same instant again, so a pending mark
    // names the slot that was missed and not this one.
    state_.nextScheduleGeneration += 1;
    state_.nextEligibleAt = *date;
    if (!preservingPendingCatchUp) state_.pendingCatchUpGeneration.reset();
    persistState();

    checkTimerDelay_ = *date - t;
    checkTimer_ = armTimer(*date - t, [this] { handleCheckTimer("auto.timer"); });
    info("Next update check scheduled for " + utcText(*date));
}

void BackgroundScheduler::handleCheckTimer(const std::string& reason) {
    auto engine = lockedEngine();
    if (!engine) return;
    if (hasNothingToCheck(*engine)) {
        // The passed slot must be marked before nextCheckDate replaces the due date; it then stays
        // pending for a later recovery.
        markMissedCheckIfDue();
        nextCheckDate(true);
        return;
    }
    if (networkIsAvailable_) {
        engine->setLastAutoCheckDate(now());
        engine->requestUpdateCheck(reason, true);
        nextCheckDate(false);
        return;
    }
    // Read before nextCheckDate raises the number, so the mark names the slot that just came due.
    state_.pendingCatchUpGeneration = std::max<std::int64_t>(state_.nextScheduleGeneration, 1);
    recordCheckFailure(UpdateScheduleFailureClass::offline, std::string(offlineCheckReason));
    nextCheckDate(true);
}

void BackgroundScheduler::recoverMissedCheck(UpdateScheduleCatchUpTrigger trigger) {
    const Settings& s = settings();
    if (!s.autoCheckForUpdates || !(s.updateCheckInterval > 0)) return;
    markMissedCheckIfDue();
    const auto pending = state_.pendingCatchUpGeneration;
    if (!pending || pending == state_.completedCatchUpGeneration) return;
    auto engine = lockedEngine();
    if (!engine || hasNothingToCheck(*engine)) return;
    if (state_.retryBackoffUntil && *state_.retryBackoffUntil > now()) return;

    info("Recovering missed update check trigger=" + std::string(rawValue(trigger)) +
         " generation=" + std::to_string(*pending));
    // Marked and saved before the request goes out, so another trigger finds nothing pending and
    // does not ask twice.
    state_.completedCatchUpGeneration = *pending;
    state_.pendingCatchUpGeneration.reset();
    persistState();
    engine->setLastAutoCheckDate(now());
    engine->requestUpdateCheck("auto.catch-up." + std::string(rawValue(trigger)), true);
}

void BackgroundScheduler::recordCheckAttempt(const std::string& reason, std::optional<double> at) {
    info("Update check attempted: " + reason);
    state_.lastAttemptedAt = at.value_or(now());
    state_.lastAttemptReason = withoutNewlines(redactSensitiveText(reason));
    persistState();
}

void BackgroundScheduler::recordCheckSuccess(std::optional<double> at) {
    info("Update check succeeded; retry backoff cleared");
    state_.lastSuccessfulAt = at.value_or(now());
    state_.retryBackoffUntil.reset();
    state_.lastFailureClass.reset();
    state_.lastFailureReason.reset();
    // The next failure starts again at the shortest delay, and a slot still pending counts as
    // done, since this check did its work.
    state_.retryFailureCount = 0;
    if (state_.pendingCatchUpGeneration) {
        state_.completedCatchUpGeneration = state_.pendingCatchUpGeneration;
        state_.pendingCatchUpGeneration.reset();
    }
    persistState();
}

void BackgroundScheduler::recordCheckFailure(UpdateScheduleFailureClass failureClass, const std::string& reason,
                                             std::optional<double> at) {
    const double t = at.value_or(now());
    // Counted before the delay is computed, so a first failure waits 300 seconds. The backoff
    // holds back the catch-ups of both halves; the regular timers do not look at it.
    state_.retryFailureCount += 1;
    const double delay = retryDelay(state_.retryFailureCount);
    state_.retryBackoffUntil = t + delay;
    state_.lastFailureClass = failureClass;
    state_.lastFailureReason = redactCredentials(reason);
    writeLog("Update check failed class=" + std::string(enumRawValue(failureClass)) + "; retry after " +
                 std::to_string(static_cast<std::int64_t>(delay)) + "s; reason=" + reason,
             UpdateLogLevel::warning, kCategory);
    persistState();
}

void BackgroundScheduler::handleWake() {
    // Recovery comes first so that its request carries the wake reason; scheduleBackgroundCheck
    // also recovers, but under the launch name.
    recoverMissedCheck(UpdateScheduleCatchUpTrigger::wake);
    recoverMissedAutoInstallWindow();
    scheduleBackgroundCheck();
    scheduleAutoInstall();
}

void BackgroundScheduler::handleNetworkPathUpdate(bool satisfied) {
    const bool was = networkIsAvailable_;
    networkIsAvailable_ = satisfied;
    // Only a change from offline to online goes on; repeated reports of the same state must not
    // re-arm the timers and raise the generations.
    if (was || !satisfied) return;
    recoverMissedCheck(UpdateScheduleCatchUpTrigger::networkRestored);
    recoverMissedAutoInstallWindow();
    scheduleBackgroundCheck();
    scheduleAutoInstall();
}

// ---- installation half ----

std::optional<double> BackgroundScheduler::nextInstallInstant(double t) const {
    const Settings& s = settings();
    const std::int64_t hour = s.autoInstallHour;
    const std::int64_t minute = s.autoInstallMinute;
    const std::int64_t day = s.autoInstallDay;
    // An unusable setting yields no instant, so scheduleAutoInstall arms nothing. The day is
    // tested for all intervals, also those that do not use it.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || day < 1 || day > 7) return std::nullopt;
    const ScheduleCalendar& calendar = env_.calendar;
    const double interval = s.autoInstallInterval;
    const int h = static_cast<int>(hour);
    const int m = static_cast<int>(minute);
    if (interval == 3600 || interval == 14400 || interval == 43200) {
        const int step = static_cast<int>(interval / 3600);
        std::optional<double> earliest;
        for (int candidateHour = 0; candidateHour < 24; ++candidateHour) {
            // Keeps the hours that lie a whole number of steps from the chosen one: with hour 9
            // and a step of 4 these are 1, 5, 9, 13, 17 and 21. Adding 24 keeps the sum positive:
            // hour 1 gives 24 - 9 + 1 = 16, a multiple of 4.
            if ((24 - h + candidateHour) % step != 0) continue;
            auto window = calendar.nextMatching(t, candidateHour, m);
            if (window && (!earliest || *window < *earliest)) earliest = window;
        }
        return earliest;
    }
    if (interval == kDay) return calendar.nextMatching(t, h, m);
    if (interval == kWeek) return calendar.nextMatching(t, h, m, static_cast<int>(day));
    if (interval == kThirtyDays) return calendar.nextMatching(t, h, m, static_cast<int>(day), true);
    return std::nullopt;
}

void BackgroundScheduler::scheduleAutoInstall() {
    installTimer_.reset();
    const Settings& s = settings();
    if (!s.autoInstallUpdates || !s.useCustomInstallSchedule) {
        state_.nextAutoInstallEligibleAt.reset();
        state_.pendingAutoInstallCatchUpGeneration.reset();
        state_.autoInstallScheduleFingerprint.reset();
        persistState();
        return;
    }
    reconcileAutoInstallSchedule();
    const double t = now();
    const auto date = nextInstallInstant(t);
    if (!date) return;
    const double delta = *date - t;
    if (!(delta > 0)) return;

    state_.autoInstallScheduleFingerprint = autoInstallScheduleFingerprint(settings());
    state_.nextAutoInstallGeneration += 1;
    state_.nextAutoInstallEligibleAt = *date;
    info("Next automatic installation scheduled for " + utcText(*date));
    persistState();
    installTimerDelay_ = delta;
    installTimer_ = armTimer(delta, [this] { handleAutoInstallTimer(); });
    recoverMissedAutoInstallWindow();
}

void BackgroundScheduler::handleAutoInstallTimer() {
    const Settings& s = settings();
    if (!s.autoInstallUpdates || !s.useCustomInstallSchedule) {
        scheduleAutoInstall();
        return;
    }
    auto engine = lockedEngine();
    if (!engine) return;
    // Taken before scheduleAutoInstall raises the number, so it names the window that just came
    // due.
    const std::int64_t generation = std::max<std::int64_t>(state_.nextAutoInstallGeneration, 1);
    if (!hasNothingToCheck(*engine) && networkIsAvailable_) {
        engine->setLastAutoCheckDate(now());
        engine->requestUpdateCheck("auto.install-schedule", true);
        // Must be set before scheduleAutoInstall: its reconcile step sees the due date of this
        // window as passed and, without this mark, would record it as missed and request the run
        // again.
        state_.completedAutoInstallCatchUpGeneration = generation;
        scheduleAutoInstall();
        return;
    }
    state_.pendingAutoInstallCatchUpGeneration = generation;
    // recordCheckFailure saves the record itself, so the other branch has to do it. The window
    // then stays pending, because the recovery inside scheduleAutoInstall stops at the backoff or
    // at the lack of anything to check.
    if (!networkIsAvailable_)
        recordCheckFailure(UpdateScheduleFailureClass::offline, std::string(offlineInstallReason));
    else
        persistState();
    scheduleAutoInstall();
}

void BackgroundScheduler::recoverMissedAutoInstallWindow() {
    const Settings& s = settings();
    if (!s.autoInstallUpdates || !s.useCustomInstallSchedule) return;
    markMissedAutoInstallIfDue();
    const auto pending = state_.pendingAutoInstallCatchUpGeneration;
    if (!pending || pending == state_.completedAutoInstallCatchUpGeneration) return;
    auto engine = lockedEngine();
    if (!engine || hasNothingToCheck(*engine)) return;
    if (state_.retryBackoffUntil && *state_.retryBackoffUntil > now()) return;

    info("Recovering missed installation window generation=" + std::to_string(*pending));
    state_.completedAutoInstallCatchUpGeneration = *pending;
    state_.pendingAutoInstallCatchUpGeneration.reset();
    persistState();
    engine->setLastAutoCheckDate(now());
    engine->requestUpdateCheck("auto.install-schedule", true);
}

}  // namespace tandrel
