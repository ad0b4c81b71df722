/*
 * Drives the scheduler of update checks and installation windows on a manual clock, and checks the
 * times it arms, the requests it sends and the record it stores. Tests set preferences, arm a
 * schedule, then let a window fire by advancing the clock or by calling the handler directly. The
 * outcome is read from the fake engine's requests, the persisted state and the log. The record
 * lives in the fixture's user defaults, so a second scheduler made in the same test continues from
 * what the first one left.
 */
#include "engine/BackgroundScheduler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/MainExecutor.h"
#include "engine/ScheduleCalendar.h"
#include "platform/SystemEventMonitoring.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

PreferencesStore::Options storeOptions(std::filesystem::path home) {
    PreferencesStore::Options options;
    options.homeFolder = std::move(home);
    return options;
}

// Returns seconds since 1970. A malformed time marks the test as failed but still returns 0, since
// a fatal ASSERT cannot be used in a function that returns a value.
double at(const char* localTime) {
    auto instant = parseISO8601(localTime);
    if (!instant) ADD_FAILURE() << "bad time " << localTime;
    return instant.value_or(0);
}

struct FakeEngine final : ScheduledCheckTarget {
    bool apps = true;
    bool scanned = true;
    std::vector<std::string> requests;
    std::optional<double> lastAutoCheckDate;
    bool hasApps() const override { return apps; }
    bool hasCompletedInitialScan() const override { return scanned; }
    void setLastAutoCheckDate(double instant) override { lastAutoCheckDate = instant; }
    // Scheduled requests are expected to be forced. The reason is recorded because it tells a
    // timer firing from a catch-up.
    void requestUpdateCheck(const std::string& reason, bool force) override {
        EXPECT_TRUE(force);
        requests.push_back(reason);
    }
};

// Keeps the callback so that a test can play the wake-up itself. It is empty until start is
// called, and stop does not clear it.
struct FakeWake final : SystemWakeObserving {
    std::function<void()> callback;
    void start(std::function<void()> onWake) override { callback = std::move(onWake); }
    void stop() override {}
};

struct FakePath final : NetworkPathMonitoring {
    std::function<void(bool)> callback;
    void start(std::function<void(bool)> onUpdate) override { callback = std::move(onUpdate); }
    void stop() override {}
};

// Members are built from top to bottom: defaults needs dir, and preferences needs defaults, main
// and clock, so they cannot be reordered freely.
struct SchedulerFixture : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    double start = at("2026-12-14T10:20:00+01:00");  // a Monday in Amsterdam
    ScheduleCalendar calendar{"Europe/Amsterdam", "en_US"};
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    PreferencesStore preferences{defaults, main, clock, storeOptions(dir / "home")};
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    FakeWake wake;
    FakePath path;
    test::LogRecorder log;

    // Wall time is a movable start plus the manual clock. Changing start shifts the time of day,
    // even backwards, without advancing the clock.
    double now() const { return start + clock.now(); }
    // Advances the clock by the difference, so it is meant for later instants; the table tests,
    // which also jump back, move start instead.
    void setNow(double instant) { clock.advance(instant - now()); }

    // The environment points at fixture members and its time function captures this, so the
    // scheduler must not outlive the fixture. With monitor left false, a test calls the wake and
    // network handlers directly.
    std::unique_ptr<BackgroundScheduler> make(bool monitor = false) {
        BackgroundScheduler::Environment env{main, clock, [this] { return now(); }, calendar, &wake, &path};
        return std::make_unique<BackgroundScheduler>(engine, preferences, defaults, env, monitor);
    }

    // What is on disk once the scheduler's background write has landed.
    nlohmann::json stored() {
        // Pending writes are flushed first, then a second UserDefaults reads the folder, so the
        // result comes from disk and not from what the first object holds in memory. A missing key
        // gives a null value.
        EXPECT_TRUE(defaults.synchronize());
        UserDefaults reread(dir / "config", "com.tandrel.pro");
        auto bytes = reread.dataForKey("updateScheduleState.v1");
        return bytes ? nlohmann::json::parse(*bytes) : nlohmann::json();
    }
    void store(const nlohmann::json& record) { ASSERT_TRUE(defaults.setData("updateScheduleState.v1", record.dump())); }
    std::vector<std::string> messages() const { return log.messages("Scheduler"); }
};

TEST_F(SchedulerFixture, FirstArmingWithDefaultSettingsWritesTheSixKeyRecord) {
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();

    // From 10:20 to the next full hour is 40 minutes, or 2400 s. The log gives the same instant in
    // UTC, hence 10:00Z for 11:00 in Amsterdam.
    EXPECT_EQ(scheduler->checkTimerDelay(), 2400.0);
    const std::vector<std::string> expectedLog = {"Next update check scheduled for 2026-12-14T10:00:00Z"};
    EXPECT_EQ(messages(), expectedLog);
    const nlohmann::json record = stored();
    // Comparing the whole record also proves that unset optional fields are left out and not
    // written as null. The fingerprint joins the mode, interval, day, hour and minute. Times are
    // stored as seconds since 2001, while the state in memory counts from 1970.
    EXPECT_EQ(record, nlohmann::json({{"schemaVersion", 1},
                                      {"scheduleFingerprint", "default:3600.0:2:9:0"},
                                      {"nextEligibleAt", since2001From1970(at("2026-12-14T11:00:00+01:00"))},
                                      {"nextScheduleGeneration", 1},
                                      {"nextAutoInstallGeneration", 0},
                                      {"retryFailureCount", 0}}));
}

TEST_F(SchedulerFixture, TheTimerFiringOnTheClockRequestsACheckAndArmsTheNextWindow) {
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();
    // The timer has to be asleep on the clock before the clock moves. If it started sleeping after
    // the advance, it would count its 2400 s from the new time and never fire here.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(2400);
    // The firing reaches the engine through the main executor, which runs only when the test
    // drives it.
    ASSERT_TRUE(main.runUntil([&] { return !engine->requests.empty(); }));

    EXPECT_EQ(engine->requests, std::vector<std::string>{"auto.timer"});
    EXPECT_EQ(engine->lastAutoCheckDate, at("2026-12-14T11:00:00+01:00"));
    // The window fired at exactly 11:00, so the next is 12:00, a full 3600 s away. Each arming
    // takes the next generation, here from 1 to 2.
    EXPECT_EQ(scheduler->checkTimerDelay(), 3600.0);
    EXPECT_EQ(scheduler->persistedState().nextScheduleGeneration, 2);
}

TEST_F(SchedulerFixture, CheckSlotsFollowTheSettings) {
    struct Row {
        const char* name;
        bool custom;
        double interval;
        std::int64_t day, hour, minute;
        const char* now;
        const char* expected;  // nullptr: no timer
    };
    // With the custom schedule off, the slot is the next full hour, whatever hour and minute are
    // set. Four-hour slots count from midnight and use only the minute: with minute 15, 20:15 has
    // passed at 21:00, so 00:15 is next. Day 2 is Monday. The 30-day interval steps four weeks
    // from the latest matching day: Monday 14 December 09:00 plus 28 days is 11 January.
    const Row rows[] = {
        {"default hourly", false, 3600, 2, 9, 0, "2026-12-14T10:20:00+01:00", "2026-12-14T11:00:00+01:00"},
        {"default before midnight", false, 3600, 2, 9, 0, "2026-12-14T23:40:00+01:00", "2026-12-15T00:00:00+01:00"},
        {"daily, later today", true, 86400, 2, 9, 30, "2026-12-14T09:00:00+01:00", "2026-12-14T09:30:00+01:00"},
        {"daily, passed", true, 86400, 2, 9, 30, "2026-12-14T10:00:00+01:00", "2026-12-15T09:30:00+01:00"},
        {"4 hours from midnight", true, 14400, 2, 9, 15, "2026-12-14T21:00:00+01:00", "2026-12-15T00:15:00+01:00"},
        {"4 hours, hour ignored", true, 14400, 2, 3, 15, "2026-12-14T09:00:00+01:00", "2026-12-14T12:15:00+01:00"},
        {"5400 s is hourly", true, 5400, 2, 9, 45, "2026-12-14T10:50:00+01:00", "2026-12-14T11:45:00+01:00"},
        {"172800 s is daily", true, 172800, 2, 9, 0, "2026-12-14T10:00:00+01:00", "2026-12-15T09:00:00+01:00"},
        {"weekly, Tuesday", true, 604800, 2, 9, 0, "2026-12-15T10:00:00+01:00", "2026-12-21T09:00:00+01:00"},
        {"weekly, Monday early", true, 604800, 2, 9, 0, "2026-12-14T08:00:00+01:00", "2026-12-14T09:00:00+01:00"},
        {"30 days steps 28", true, 2592000, 2, 9, 0, "2026-12-15T10:00:00+01:00", "2027-01-11T09:00:00+01:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Subtracting the clock's reading makes now() equal the row's time exactly, also when a
        // row lies earlier than the one before.
        start = at(row.now) - clock.now();
        preferences.setUseCustomCheckSchedule(row.custom);
        preferences.setUpdateCheckInterval(row.interval);
        preferences.setUpdateCheckDay(row.day);
        preferences.setUpdateCheckHour(row.hour);
        preferences.setUpdateCheckMinute(row.minute);
        // The rows share one set of defaults, so a scheduler may find the record of the row
        // before. The slot must still follow from this row's time and settings.
        auto scheduler = make();
        scheduler->scheduleBackgroundCheck();
        ASSERT_TRUE(scheduler->persistedState().nextEligibleAt);
        EXPECT_EQ(*scheduler->persistedState().nextEligibleAt, at(row.expected));
        EXPECT_EQ(scheduler->checkTimerDelay(), at(row.expected) - at(row.now));
    }
}

TEST_F(SchedulerFixture, AZeroIntervalClearsTheCheckSchedule) {
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();
    preferences.setUpdateCheckInterval(0);
    // The second call has to take down the timer armed by the first, not merely skip arming a new
    // one.
    scheduler->scheduleBackgroundCheck();

    EXPECT_FALSE(scheduler->hasCheckTimer());
    const auto& state = scheduler->persistedState();
    EXPECT_FALSE(state.nextEligibleAt);
    EXPECT_FALSE(state.scheduleFingerprint);
    EXPECT_EQ(state.nextScheduleGeneration, 1);  // the generation stays
}

TEST_F(SchedulerFixture, OfflineFiringsBackOffAndASuccessClearsIt) {
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();
    scheduler->handleNetworkPathUpdate(false);
    // The handler is called directly and the clock stands still, so all three failures happen at
    // the same instant and the back-off can be compared with now().
    for (int i = 0; i < 3; ++i) scheduler->handleCheckTimer("auto.timer");

    // This refers to the scheduler's live state, so the checks after recordCheckSuccess see the
    // updated values.
    const auto& state = scheduler->persistedState();
    EXPECT_TRUE(engine->requests.empty());
    EXPECT_EQ(state.retryFailureCount, 3);
    // The delay starts at 300 s and doubles with each failure: 300, 600, then 1200 for the third.
    EXPECT_EQ(state.retryBackoffUntil, now() + 1200);
    EXPECT_EQ(state.lastFailureClass, UpdateScheduleFailureClass::offline);
    EXPECT_TRUE(state.pendingCatchUpGeneration);
    EXPECT_EQ(log.messages("Scheduler").size(), 7u);  // armed four times, failed three times
    bool found = false;
    // The text runs from the level to the newline, so a changed class, delay or reason, or
    // anything added after the reason, fails the test.
    for (const std::string& line : log.lines())
        found |= line.find("WARN  [Scheduler] Update check failed class=offline; retry after 1200s; reason=The network "
                           "was unavailable at the scheduled check time.\n") != std::string::npos;
    EXPECT_TRUE(found);

    // The network comes back during the back-off: no catch-up yet.
    scheduler->handleNetworkPathUpdate(true);
    EXPECT_TRUE(engine->requests.empty());

    // Success clears the failure count and the back-off together, and turns the pending window
    // into a completed one.
    scheduler->recordCheckSuccess();
    EXPECT_EQ(state.retryFailureCount, 0);
    EXPECT_FALSE(state.retryBackoffUntil);
    EXPECT_FALSE(state.pendingCatchUpGeneration);
    EXPECT_TRUE(state.completedCatchUpGeneration);
    // Seven failures give 300 s doubled six times, 19200 s. That is also the ceiling, so 40
    // failures give the same delay.
    EXPECT_EQ(BackgroundScheduler::retryDelay(7), 19200.0);
    EXPECT_EQ(BackgroundScheduler::retryDelay(40), 19200.0);
}

TEST_F(SchedulerFixture, AWakeAfterAPassedWindowRunsOneCatchUp) {
    {
        // The inner scope destroys the first scheduler, timer included. Only the stored record
        // tells the next one that 11:00 was armed.
        auto scheduler = make();
        scheduler->scheduleBackgroundCheck();  // armed for 11:00, then the program quits
    }
    setNow(at("2026-12-14T13:05:00+01:00"));
    // Monitoring has to be on here, because that is what hands the fake its wake callback.
    auto scheduler = make(true);
    ASSERT_TRUE(wake.callback);
    wake.callback();
    // Lets work queued on the main executor run before the requests are read.
    main.runPending();
    EXPECT_EQ(engine->requests, std::vector<std::string>{"auto.catch-up.wake"});
    EXPECT_EQ(engine->lastAutoCheckDate, now());
    EXPECT_TRUE(scheduler->hasCheckTimer());

    // The 11:00 window is completed by now and the next one is not yet due, so another wake must
    // not ask again.
    wake.callback();
    main.runPending();
    EXPECT_EQ(engine->requests.size(), 1u);
}

TEST_F(SchedulerFixture, NoRowsAndNoHomebrewKeepsTheWindowPendingWithoutAFailure) {
    // Homebrew has to be off: with it on, an empty list after the first scan is still worth a
    // check.
    preferences.setEnableHomebrew(false);
    engine->apps = false;
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();
    setNow(at("2026-12-14T11:00:00+01:00"));
    scheduler->handleCheckTimer("auto.timer");

    EXPECT_TRUE(engine->requests.empty());
    EXPECT_EQ(scheduler->persistedState().retryFailureCount, 0);
    // Window 1 stays pending for a later catch-up while the timer already moves on to 12:00, an
    // hour away.
    EXPECT_EQ(scheduler->persistedState().pendingCatchUpGeneration, 1);
    EXPECT_EQ(scheduler->checkTimerDelay(), 3600.0);
}

// Before the first scan has ended an empty list is not known to be empty: even with Homebrew on,
// a passed window waits for a trigger that comes after the scan, and is caught up once.
TEST_F(SchedulerFixture, AnEmptyListBeforeTheFirstScanHoldsTheWindowForLater) {
    ASSERT_TRUE(preferences.settings().enableHomebrew);
    // The temporary scheduler is destroyed at the end of this statement, which leaves only its
    // stored record.
    make()->scheduleBackgroundCheck();  // armed for 11:00, then the program quits
    setNow(at("2026-12-14T13:05:00+01:00"));
    engine->apps = false;
    engine->scanned = false;
    auto scheduler = make();
    // Arming again before the scan must not lose the 11:00 window that passed in the meantime, nor
    // request a check for it.
    scheduler->scheduleBackgroundCheck();  // at construction and again from the preference binder
    scheduler->scheduleBackgroundCheck();
    setNow(at("2026-12-14T14:00:00+01:00"));
    scheduler->handleCheckTimer("auto.timer");
    EXPECT_TRUE(engine->requests.empty());
    EXPECT_TRUE(scheduler->persistedState().pendingCatchUpGeneration);

    engine->scanned = true;  // the scan found nothing: Homebrew's lists are still worth a run
    scheduler->recoverMissedCheck(UpdateScheduleCatchUpTrigger::launch);
    // The first call completed the window, so this one finds nothing to catch up and the engine
    // still has a single request.
    scheduler->recoverMissedCheck(UpdateScheduleCatchUpTrigger::launch);
    EXPECT_EQ(engine->requests, std::vector<std::string>{"auto.catch-up.launch"});
}

TEST_F(SchedulerFixture, StoredRecordsLoadOrStartFresh) {
    // The counters differ from those of a fresh state, so a loaded record cannot be mistaken for
    // one that was thrown away.
    const nlohmann::json base = {{"schemaVersion", 1},
                                 {"nextScheduleGeneration", 4},
                                 {"nextAutoInstallGeneration", 2},
                                 {"retryFailureCount", 1},
                                 {"lastSuccessfulAt", 100.5},
                                 {"lastFailureClass", "sourceUnavailable"}};
    struct Row {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        bool fresh;
    };
    // A wrong schema, a missing counter, an unknown failure class or a wrongly typed value
    // discards the whole record, not just that field. Absent or null optional values and unknown
    // keys are accepted.
    const Row rows[] = {
        {"as stored", [](nlohmann::json&) {}, false},
        {"schema 2", [](nlohmann::json& j) { j["schemaVersion"] = 2; }, true},
        {"unknown failure class", [](nlohmann::json& j) { j["lastFailureClass"] = "asleep"; }, true},
        {"no failure count", [](nlohmann::json& j) { j.erase("retryFailureCount"); }, true},
        {"wrong type", [](nlohmann::json& j) { j["scheduleFingerprint"] = 3; }, true},
        {"no success time", [](nlohmann::json& j) { j.erase("lastSuccessfulAt"); }, false},
        {"null and unknown keys", [](nlohmann::json& j) { j["nextEligibleAt"] = nullptr; j["extra"] = true; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nlohmann::json record = base;
        row.edit(record);
        store(record);
        const auto state = PersistedUpdateScheduleState::load(defaults);
        if (row.fresh) {
            EXPECT_EQ(state, PersistedUpdateScheduleState{});
        } else {
            EXPECT_EQ(state.nextScheduleGeneration, 4);
            EXPECT_EQ(state.lastFailureClass, UpdateScheduleFailureClass::sourceUnavailable);
            // A missing success time must stay absent and not turn into zero, which would read as
            // a real date.
            EXPECT_EQ(state.lastSuccessfulAt.has_value(), record.contains("lastSuccessfulAt"));
            if (state.lastSuccessfulAt) {
                // The two epochs lie 978307200 s apart, so a stored 100.5 becomes 978307300.5 in
                // memory.
                EXPECT_EQ(*state.lastSuccessfulAt, since1970From2001(100.5));
            }
        }
    }
    // A default state writes the schema version and the three counters, and no optional key.
    PersistedUpdateScheduleState{}.save(defaults);
    EXPECT_EQ(stored(), nlohmann::json({{"schemaVersion", 1},
                                        {"nextScheduleGeneration", 0},
                                        {"nextAutoInstallGeneration", 0},
                                        {"retryFailureCount", 0}}));
}

TEST_F(SchedulerFixture, MissedWindowBookkeeping) {
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();  // generation 1 at 11:00
    // One second after the window, so it counts as missed although its timer never fired.
    setNow(at("2026-12-14T11:00:01+01:00"));
    scheduler->markMissedCheckIfDue();
    EXPECT_EQ(scheduler->persistedState().pendingCatchUpGeneration, 1);

    // A completed window is never pending again.
    scheduler->recordCheckSuccess();
    scheduler->markMissedCheckIfDue();
    EXPECT_FALSE(scheduler->persistedState().pendingCatchUpGeneration);

    // Changing only the hour (custom schedule off) still changes the fingerprint and resets.
    preferences.setUpdateCheckHour(10);
    scheduler->reconcileCheckSchedule();
    // Completion is tracked by generation number. As numbering restarts, the completed mark must
    // go too, or it would stand for the first window of the new schedule.
    EXPECT_EQ(scheduler->persistedState().nextScheduleGeneration, 0);
    EXPECT_EQ(scheduler->persistedState().scheduleFingerprint, "default:3600.0:2:10:0");
    EXPECT_FALSE(scheduler->persistedState().completedCatchUpGeneration);
}

TEST_F(SchedulerFixture, InstallationWindowsFollowTheSettings) {
    struct Row {
        const char* name;
        double interval;
        std::int64_t day, hour, minute;
        const char* now;
        const char* expected;  // nullptr: no timer
    };
    // Unlike the check slots, the four-hour windows count from the set hour: 03:30 leads to 19:30
    // and then 23:30. Twelve hours with hour 15 gives 15:00 and 03:00. In the spring gap 02:30
    // does not exist, so the window moves to 03:00, the first instant after it; in autumn 02:30
    // comes twice and the earlier one, at +02:00, is taken. Days run from 1 for Sunday. Intervals,
    // days, hours or minutes outside the accepted values give no window at all.
    const Row rows[] = {
        {"every 4 hours", 14400, 2, 3, 30, "2026-12-14T20:00:00+01:00", "2026-12-14T23:30:00+01:00"},
        {"every 12 hours, afternoon", 43200, 2, 15, 0, "2026-12-14T10:00:00+01:00", "2026-12-14T15:00:00+01:00"},
        {"every 12 hours, night", 43200, 2, 15, 0, "2026-12-14T16:00:00+01:00", "2026-12-15T03:00:00+01:00"},
        {"hourly", 3600, 2, 7, 10, "2026-12-14T10:20:00+01:00", "2026-12-14T11:10:00+01:00"},
        {"daily in the spring gap", 86400, 2, 2, 30, "2026-03-28T22:00:00+01:00", "2026-03-29T03:00:00+02:00"},
        {"daily in the autumn overlap", 86400, 2, 2, 30, "2026-10-24T22:00:00+02:00", "2026-10-25T02:30:00+02:00"},
        {"weekly on Sunday", 604800, 1, 9, 0, "2026-12-14T10:00:00+01:00", "2026-12-20T09:00:00+01:00"},
        {"first Monday of the month", 2592000, 2, 9, 0, "2026-12-14T10:00:00+01:00", "2027-01-04T09:00:00+01:00"},
        {"two hours is not a window", 7200, 2, 9, 0, "2026-12-14T10:00:00+01:00", nullptr},
        {"hour 24", 86400, 2, 24, 0, "2026-12-14T10:00:00+01:00", nullptr},
        {"minute 60", 86400, 2, 9, 60, "2026-12-14T10:00:00+01:00", nullptr},
        {"day 0", 604800, 0, 9, 0, "2026-12-14T10:00:00+01:00", nullptr},
        {"day 8", 604800, 8, 9, 0, "2026-12-14T10:00:00+01:00", nullptr},
    };
    preferences.setAutoInstallUpdates(true);
    preferences.setUseCustomInstallSchedule(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start = at(row.now) - clock.now();
        preferences.setAutoInstallInterval(row.interval);
        preferences.setAutoInstallDay(row.day);
        preferences.setAutoInstallHour(row.hour);
        preferences.setAutoInstallMinute(row.minute);
        auto scheduler = make();
        scheduler->scheduleAutoInstall();
        const auto& state = scheduler->persistedState();
        // The fingerprint is stored even when the settings yield no window.
        EXPECT_EQ(state.autoInstallScheduleFingerprint,
                  BackgroundScheduler::autoInstallScheduleFingerprint(preferences.settings()));
        if (!row.expected) {
            EXPECT_FALSE(scheduler->hasAutoInstallTimer());
            EXPECT_FALSE(state.nextAutoInstallEligibleAt);
            // The settings differ from those of the row before, so its generation is dropped, and
            // without a window no new one is handed out.
            EXPECT_EQ(state.nextAutoInstallGeneration, 0);
            continue;
        }
        ASSERT_TRUE(state.nextAutoInstallEligibleAt);
        EXPECT_EQ(*state.nextAutoInstallEligibleAt, at(row.expected));
        EXPECT_EQ(scheduler->autoInstallTimerDelay(), at(row.expected) - at(row.now));
    }
}

TEST_F(SchedulerFixture, InstallationWindowFiringOfflineThenCatchUpAfterTheBackOff) {
    // Leaves the check schedule out, so the requests and the failure count below come from the
    // installation window alone.
    preferences.setAutoCheckForUpdates(false);  // only the installation half here
    preferences.setAutoInstallUpdates(true);
    preferences.setUseCustomInstallSchedule(true);
    auto scheduler = make();
    scheduler->scheduleAutoInstall();  // tomorrow 09:00
    setNow(at("2026-12-15T09:00:00+01:00"));
    scheduler->handleNetworkPathUpdate(false);
    // An offline firing sends nothing, counts as a failure and leaves its window pending for a
    // catch-up.
    scheduler->handleAutoInstallTimer();
    EXPECT_TRUE(engine->requests.empty());
    EXPECT_EQ(scheduler->persistedState().retryFailureCount, 1);
    EXPECT_EQ(scheduler->persistedState().pendingAutoInstallCatchUpGeneration, 1);
    EXPECT_EQ(scheduler->persistedState().lastFailureReason,
              std::string(BackgroundScheduler::offlineInstallReason));

    setNow(at("2026-12-15T09:06:00+01:00"));  // after the 300 s back-off
    // The back-off ended at 09:05, so the returning network may now run the pending window. Its
    // request carries the same reason as an ordinary firing.
    scheduler->handleNetworkPathUpdate(true);
    EXPECT_EQ(engine->requests, std::vector<std::string>{"auto.install-schedule"});

    // Online with rows: one request, the window completed, the next armed.
    engine->requests.clear();
    setNow(at("2026-12-16T09:00:00+01:00"));
    scheduler->handleAutoInstallTimer();
    EXPECT_EQ(engine->requests, std::vector<std::string>{"auto.install-schedule"});
    // Armed on the 14th, re-armed after the offline firing and after the network came back.
    EXPECT_EQ(scheduler->persistedState().completedAutoInstallCatchUpGeneration, 3);
    EXPECT_EQ(scheduler->persistedState().nextAutoInstallEligibleAt, at("2026-12-17T09:00:00+01:00"));
    // The latest window is completed and the next is a day away, so a wake has nothing to catch
    // up.
    scheduler->handleWake();
    EXPECT_EQ(engine->requests.size(), 1u);

    preferences.setUseCustomInstallSchedule(false);
    // Scheduling again with the custom schedule off removes the timer and the fingerprint, even
    // though automatic installation itself is still on.
    scheduler->scheduleAutoInstall();
    EXPECT_FALSE(scheduler->hasAutoInstallTimer());
    EXPECT_FALSE(scheduler->persistedState().autoInstallScheduleFingerprint);
}

TEST_F(SchedulerFixture, AnEngineThatIsGoneGetsNothing) {
    auto scheduler = make();
    scheduler->scheduleBackgroundCheck();
    // Drops the fixture's reference. If the scheduler kept the engine alive, the firing below
    // would go through and re-arm, taking the generation to 2.
    engine.reset();
    scheduler->handleCheckTimer("auto.timer");
    EXPECT_TRUE(scheduler->hasCheckTimer());  // handleCheckTimer returned before re-arming
    EXPECT_EQ(scheduler->persistedState().nextScheduleGeneration, 1);
}

}  // namespace
}  // namespace tandrel
