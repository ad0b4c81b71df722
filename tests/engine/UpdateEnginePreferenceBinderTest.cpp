/*
 * Exercises the code that turns preference and list changes into engine reactions and a Dock
 * badge. The fixture binds it to actions that append their names to a list, and a manually run
 * main executor decides when posted work happens, so a test changes a setting, drains the executor
 * and compares the exact sequence. Badge tests change the rows, emit the change signal and read
 * the recorded Dock label. The last test binds a real engine instead and compares the label with a
 * fresh count after each step. Binding has to come first, and the executor has to run before a
 * result is read.
 */
#include "engine/UpdateEnginePreferenceBinder.h"

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"
#include "engine/UpdateEngine.h"
#include "support/EngineFakes.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/RecordingNotifications.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

PreferencesStore::Options storeOptions(std::filesystem::path home) {
    PreferencesStore::Options options;
    options.homeFolder = std::move(home);
    return options;
}

// Builds a row with 1.0 installed; with an update it also carries a 2.0 candidate, otherwise no
// update information at all.
AppWithUpdate row(const char* bundleIdentifier, bool withUpdate, bool cellar = false) {
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, bundleIdentifier,
                                                          std::string("/Applications/") + bundleIdentifier + ".app");
    std::optional<AppUpdateInfo> info;
    if (withUpdate) info = test::makeCandidate("2.0");
    return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), cellar, {});
}

struct BinderFixture : ::testing::Test {
    // Declared first because the preference members below build their paths from it while the
    // fixture is constructed.
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    PreferencesStore preferences{defaults, main, clock, storeOptions(dir / "home")};
    test::RecordingNotificationCenter center;
    test::RecordingDockTile dock;
    NotificationManager notifications{center, dock, main};
    std::vector<AppWithUpdate> apps = {row("com.a", true), row("com.b", true), row("com.cellar", true, true),
                                       row("com.d", false)};
    // Carries no payload: a listener learns what changed by reading the rows and the replaced
    // rows, so both must be set before it is emitted.
    Signal<> appsChanged;
    std::optional<ReplacedRows> replaced;  // what the next change replaced, when it only replaced rows
    std::vector<std::string> calls;
    // Declared after the preferences and the signal, so it is destroyed before the objects it
    // subscribes to.
    PreferenceSubscriptions subscriptions;
    test::LogRecorder log;

    void bind() {
        UpdateEnginePreferenceActions actions;
        actions.scheduleBackgroundCheck = [this] { calls.push_back("scheduleBackgroundCheck"); };
        actions.scheduleAutoInstall = [this] { calls.push_back("scheduleAutoInstall"); };
        actions.setupProviders = [this](std::function<void()> done) {
            calls.push_back("setupProviders");
            // Posting rather than calling the completion means whatever waits for it runs in a
            // later turn of the executor.
            main.post(std::move(done));  // finishes later, on the main thread
        };
        actions.reapplyApps = [this] { calls.push_back("reapplyApps"); };
        actions.clearLibraryCaches = [this](std::function<void()> done) {
            calls.push_back("clearLibraryCaches");
            main.post(std::move(done));
        };
        actions.requestUpdateCheck = [this](const std::string& reason, bool force) {
            calls.push_back("request " + reason + (force ? " forced" : ""));
        };
        UpdateEnginePreferenceBinder::bind(
            preferences,
            {[this] { return std::make_shared<const std::vector<AppWithUpdate>>(apps); },
             [this]() -> const std::optional<ReplacedRows>& { return replaced; }, &appsChanged},
            std::move(actions), main, &notifications, subscriptions);
    }
    // Runs the executor until a round has nothing left, since one posted completion may post more
    // work; the limit of ten rounds keeps an endless chain from hanging the test. Taking the calls
    // empties the list, so each expectation sees only what happened since the previous drain.
    std::vector<std::string> drain() {
        for (int i = 0; i < 10 && main.runPending() > 0; ++i) {
        }
        return std::exchange(calls, {});
    }
};

TEST_F(BinderFixture, AtBindTheTimersAreArmedAndTheBadgeSetWithoutACheck) {
    bind();
    EXPECT_EQ(drain(), (std::vector<std::string>{"scheduleBackgroundCheck", "scheduleAutoInstall"}));
    EXPECT_EQ(dock.label, "2");  // the Cellar row and the row without an update do not count
}

TEST_F(BinderFixture, SettingsChangesBecomeTheirReactions) {
    bind();
    drain();

    preferences.setShowBetaUpdates(false);  // unchanged
    EXPECT_TRUE(drain().empty());

    preferences.setShowBetaUpdates(true);
    // The order is part of the expectation: the forced request comes last, after both steps that
    // report completion later. The source change below gives the same sequence without clearing
    // the caches.
    EXPECT_EQ(drain(), (std::vector<std::string>{"setupProviders", "reapplyApps", "clearLibraryCaches",
                                                 "request preference.beta forced"}));
    EXPECT_EQ(log.messages("UpdateEngine"), std::vector<std::string>{"Beta preference changed, forcing refresh..."});

    preferences.setEnableSparkle(false);
    EXPECT_EQ(drain(), (std::vector<std::string>{"setupProviders", "reapplyApps", "request preference.sources forced"}));
    preferences.setEnableSparkle(false);
    EXPECT_TRUE(drain().empty());

    // Three writes give three reschedules: the repeated 11 counts too, unlike a repeated switch
    // value, and the writes are not merged although the executor runs only afterwards.
    for (std::int64_t hour : {10, 11, 11}) preferences.setUpdateCheckHour(hour);
    EXPECT_EQ(drain(), std::vector<std::string>(3, "scheduleBackgroundCheck"));
    preferences.setAutoInstallInterval(3600);
    EXPECT_EQ(drain(), std::vector<std::string>{"scheduleAutoInstall"});

    preferences.setSkippedUpdateIds({"com.a::2.0"});
    EXPECT_EQ(drain(), std::vector<std::string>{"reapplyApps"});
}

TEST_F(BinderFixture, TheBadgeFollowsTheCountOfUpdates) {
    bind();
    drain();
    // Ignoring com.a leaves com.b as the one counted row; com.e then brings the count back to 2.
    preferences.setIgnoredAppIds({apps[0].id()});
    main.runPending();
    EXPECT_EQ(dock.label, "1");

    apps.push_back(row("com.e", true));
    appsChanged.emit();
    main.runPending();
    EXPECT_EQ(dock.label, "2");

    // The label would read 2 even if it were written again, so the length of the history is
    // compared instead.
    const auto before = dock.history.size();
    appsChanged.emit();  // same count: no new badge
    main.runPending();
    EXPECT_EQ(dock.history.size(), before);

    preferences.setShowBadgeCount(false);
    main.runPending();
    EXPECT_EQ(dock.label, std::nullopt);
    EXPECT_EQ(dockBadgeCount(apps, false, {}), 0);
}

// The badge moves by the rows a change replaced; it must still equal a count over the whole list.
TEST_F(BinderFixture, AReplacementMovesTheBadgeByTheRowsItReplaced) {
    bind();
    drain();
    EXPECT_EQ(dock.label, "2");
    // com.a loses its update, com.d gains one, com.b is replaced by itself: still 2.
    const AppWithUpdate a = std::exchange(apps[0], row("com.a", false));
    const AppWithUpdate d = std::exchange(apps[3], row("com.d", true));
    // Each entry pairs a row's index with the row that stood there before. Here that makes 2 - 1 +
    // 1 + 0 = 2, the last term being com.b, which is counted both before and after.
    replaced = ReplacedRows{{0, a}, {3, d}, {1, apps[1]}};
    appsChanged.emit();
    main.runPending();
    EXPECT_EQ(dock.label, "2");
    // Must copy the old row before the next line overwrites it; otherwise old and new would match
    // and the badge would stay at 2 instead of falling to 1.
    replaced = ReplacedRows{{3, apps[3]}};
    apps[3] = row("com.d", false);
    appsChanged.emit();
    main.runPending();
    EXPECT_EQ(dock.label, "1");
    // A change as a whole counts every row again.
    replaced.reset();
    // With no replaced rows to go by, the earlier label of 1 is no starting point: three new rows
    // with updates give 3.
    apps = {row("com.x", true), row("com.y", true), row("com.z", true)};
    appsChanged.emit();
    main.runPending();
    EXPECT_EQ(dock.label, "3");
}

// Over the real engine, through check batches laid where their rows stand, ignored applications,
// removals and whole new lists: after every step the badge shows a count over the whole list.
TEST(BinderOverEngineTest, TheBadgeEqualsARecountAfterEveryChangeOfTheList) {
    test::EngineHarness harness;
    test::RecordingNotificationCenter center;
    test::RecordingDockTile dock;
    NotificationManager notifications{center, dock, harness.main};
    PreferenceSubscriptions subscriptions;
    UpdateEnginePreferenceBinder::bindEngine(*harness.engine, {}, &notifications, subscriptions);
    UpdateEngine& engine = *harness.engine;
    int replacements = 0;
    // Looks at the replaced rows during the notification itself, and counts only list changes that
    // come with them.
    auto counted = engine.didChange.subscribe([&](UpdateEngine::Field field) {
        if (field == UpdateEngine::Field::apps && engine.replacedRows()) ++replacements;
    });

    std::vector<AppInstallation> apps;
    std::vector<AppWithUpdate> listed;
    for (const std::string name : {"a", "b", "c", "d", "e", "f"}) {
        AppInstallation made = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                      "/Applications/" + name + ".app", std::string("sparkle"));
        made.name = name;
        apps.push_back(made);
        listed.push_back(AppWithUpdate::make(made, std::nullopt, UpdateInfoOrigin::live(), false, {}));
    }
    // The index refers to the local list of six applications, not to a place in the engine's list.
    // A version of 1.0 yields a row that has update information but nothing newer than what is
    // installed.
    const auto checked = [&](std::size_t app, const std::string& version) {
        AppUpdateInfo info = test::makeCandidate(version, std::nullopt, "sparkle");
        info.id = Uuid::random();
        info.appInstallationId = apps[app].id;
        return AppWithUpdate::make(apps[app], info, UpdateInfoOrigin::live(), false, {});
    };
    const auto failed = [&](std::size_t app) {
        AppWithUpdate row = AppWithUpdate::make(apps[app], std::nullopt, UpdateInfoOrigin::live(), false, {});
        row.checkFailure = CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "no route", std::nullopt};
        return row;
    };
    // Lets pending work finish, then counts the engine's whole list independently of how the badge
    // was moved. A count of zero expects no label rather than "0".
    const auto expectRecount = [&](const std::string& step) {
        for (int i = 0; i < 10 && harness.main.runPending() > 0; ++i) {
        }
        const std::int64_t count = dockBadgeCount(engine.apps(), true, harness.preferences->settings().ignoredAppIds);
        EXPECT_EQ(dock.label, count >= 1 ? std::optional(std::to_string(count)) : std::nullopt) << step;
    };

    engine.applyApps(listed);
    expectRecount("listed");
    engine.applyCheckedRows({checked(0, "2.0"), checked(1, "2.0"), checked(2, "1.0")}, {});
    expectRecount("first updates");
    // Application a already had an update and appears twice here, so counting both of its new rows
    // would leave the badge too high.
    engine.applyCheckedRows({checked(0, "3.0"), checked(3, "2.0"), checked(0, "4.0")}, {});
    expectRecount("an update replaced by a newer one, twice in one batch");
    engine.applyCheckedRows({checked(1, "1.0"), failed(3), checked(4, "2.0")}, {});
    expectRecount("updates gone, a failed check");
    harness.preferences->setIgnoredAppIds({apps[0].id, apps[5].id});
    expectRecount("ignored");
    // Applications a and f are ignored, so their new candidates must not move the badge, while c
    // gains an update that does count. Both ignored updates come back into the count when the
    // ignore list is emptied next.
    engine.applyCheckedRows({checked(0, "5.0"), checked(5, "2.0"), checked(2, "2.0")}, {});
    expectRecount("ignored rows replaced");
    harness.preferences->setIgnoredAppIds({});
    expectRecount("nothing ignored");
    // The braces copy the three kept rows before the call replaces the list they are read from.
    engine.applyApps({engine.apps()[0], engine.apps()[2], engine.apps()[4]});
    expectRecount("rows removed");
    // Application b was just removed, so its row has no place in the list and must not add to the
    // badge.
    engine.applyCheckedRows({checked(2, "1.0"), checked(4, "3.0"), checked(1, "2.0")}, {});
    expectRecount("a batch over the shorter list, with a row no longer listed");
    // Without this the test would also pass if every change led to a full count; at least four of
    // the five batches must arrive as replaced rows.
    EXPECT_GE(replacements, 4);  // the batches above were told as replaced rows
}

}  // namespace
}  // namespace tandrel
