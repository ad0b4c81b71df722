#include "engine/UpdateEnginePreferenceBinder.h"

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"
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

AppWithUpdate row(const char* bundleIdentifier, bool withUpdate, bool cellar = false) {
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, bundleIdentifier,
                                                          std::string("/Applications/") + bundleIdentifier + ".app");
    std::optional<AppUpdateInfo> info;
    if (withUpdate) info = test::makeCandidate("2.0");
    return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), cellar, {});
}

struct BinderFixture : ::testing::Test {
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
    Signal<> appsChanged;
    std::vector<std::string> calls;
    PreferenceSubscriptions subscriptions;
    test::LogRecorder log;

    void bind() {
        UpdateEnginePreferenceActions actions;
        actions.scheduleBackgroundCheck = [this] { calls.push_back("scheduleBackgroundCheck"); };
        actions.scheduleAutoInstall = [this] { calls.push_back("scheduleAutoInstall"); };
        actions.setupProviders = [this](std::function<void()> done) {
            calls.push_back("setupProviders");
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
        UpdateEnginePreferenceBinder::bind(preferences, {[this] { return apps; }, &appsChanged}, std::move(actions),
                                           main, &notifications, subscriptions);
    }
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
    EXPECT_EQ(drain(), (std::vector<std::string>{"setupProviders", "reapplyApps", "clearLibraryCaches",
                                                 "request preference.beta forced"}));
    EXPECT_EQ(log.messages("UpdateEngine"), std::vector<std::string>{"Beta preference changed, forcing refresh..."});

    preferences.setEnableSparkle(false);
    EXPECT_EQ(drain(), (std::vector<std::string>{"setupProviders", "reapplyApps", "request preference.sources forced"}));
    preferences.setEnableSparkle(false);
    EXPECT_TRUE(drain().empty());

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
    preferences.setIgnoredAppIds({apps[0].id()});
    main.runPending();
    EXPECT_EQ(dock.label, "1");

    apps.push_back(row("com.e", true));
    appsChanged.emit();
    main.runPending();
    EXPECT_EQ(dock.label, "2");

    const auto before = dock.history.size();
    appsChanged.emit();  // same count: no new badge
    main.runPending();
    EXPECT_EQ(dock.history.size(), before);

    preferences.setShowBadgeCount(false);
    main.runPending();
    EXPECT_EQ(dock.label, std::nullopt);
    EXPECT_EQ(dockBadgeCount(apps, false, {}), 0);
}

}  // namespace
}  // namespace tandrel
