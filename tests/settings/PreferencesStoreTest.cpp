/*
 * These tests run a preferences store against a real settings file in a temporary folder and check
 * what it loads, when it writes and what the next launch reads back. Control of time and of the
 * main queue lies with the test, through a manual clock, a manual executor and a settable
 * wall-clock value. Many tests count file writes, because how often an operation saves is part of
 * the behaviour they pin down. Others destroy the store, open the file again and compare the
 * reloaded values with the earlier ones. The store works on the fixture's defaults object, so it
 * has to be destroyed before that object is replaced.
 */
#include "settings/PreferencesStore.h"

#include <ctime>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/Json.h"
#include "base/MainExecutor.h"
#include "model/AppInstallation.h"
#include "platform/UserDefaults.h"
#include "settings/Localization.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Counted in seconds since 1970. Stored dates count from 2001 instead, so this instant is stored
// as 1750000000 - 978307200 = 771692800.
constexpr double kNow = 1'750'000'000;  // June 2025
constexpr double kDay = 86400;

// The compact dump serves both to store a list and to compare stored bytes later, so a kept copy
// can be checked byte for byte.
std::string jsonText(const nlohmann::json& json) { return json.dump(); }

// Member order matters here: config and home are built from dir, and defaults from config.
// Destruction runs the other way, so the defaults object goes before the temporary folder it lives
// in. A store made by a test is a local of the test body and is gone before any of these members.
struct StoreFixture : ::testing::Test {
    test::TempDir dir;
    fs::path config = dir / "config";
    fs::path home = dir / "home";
    ManualMainExecutor main;
    ManualClock clock;
    // The store reads this through a callback, so a test can move the date forward while a store
    // is alive. It is separate from clock, which drives delayed saves.
    double wallClock = kNow;
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(config, "com.tandrel.pro");

    PreferencesStore::Options options() {
        PreferencesStore::Options o;
        o.homeFolder = home;
        // Capturing this rather than the number lets a later assignment to wallClock reach stores
        // that already exist; the history test relies on that to age an entry by 31 days.
        o.wallClock = [this] { return wallClock; };
        return o;
    }
    // The store gets the object behind defaults, not the pointer, so replacing defaults while a
    // store is alive would leave that store with a destroyed object. Tests reset the store before
    // they call reopen.
    std::unique_ptr<PreferencesStore> makeStore(PreferencesStore::Options o) {
        return std::make_unique<PreferencesStore>(*defaults, main, clock, std::move(o));
    }
    std::unique_ptr<PreferencesStore> makeStore() { return makeStore(options()); }
    // Reopens the defaults as the next launch would see them.
    void reopen() { defaults = std::make_unique<UserDefaults>(config, "com.tandrel.pro"); }
    // A second defaults object is opened on the same file, so the keys come from what reached the
    // disk and not from what the fixture's own object holds in memory.
    std::set<std::string> storedKeys() const {
        std::set<std::string> keys;
        for (const auto& [key, value] : UserDefaults(config, "com.tandrel.pro").dictionaryRepresentation())
            keys.insert(key);
        return keys;
    }
};

// Each entry gets fresh random identifiers, while name and versions stay fixed at 1.0 to 2.0. Two
// entries that count as the same update therefore match by their other fields, such as bundle
// identifier and date, and not by id.
UpdateHistoryEntry historyEntry(std::string bundleIdentifier, double date,
                                AppSourceType source = AppSourceType::sparkle) {
    UpdateHistoryEntry entry;
    entry.id = Uuid::random();
    entry.appId = Uuid::random();
    entry.appName = "App";
    entry.bundleIdentifier = std::move(bundleIdentifier);
    entry.fromVersion = "1.0";
    entry.toVersion = "2.0";
    entry.updateDate = date;
    entry.sourceType = source;
    return entry;
}

// Bundle identifier and location are the two things that vary, as these are what the branch
// selection test tells installations apart by.
AppInstallation installation(std::string bundleIdentifier, fs::path location) {
    return AppInstallation::make(std::nullopt, "App", std::move(bundleIdentifier), "3.1", std::nullopt,
                                 std::move(location), std::nullopt, std::nullopt, std::nullopt,
                                 HomebrewStatus::unknown(), kNow, std::nullopt);
}

// Covers the empty start: each expected value below comes from the loading code, as there is no
// file to read. The last two checks make sure that reading defaults does not create the folder as
// a side effect.
TEST_F(StoreFixture, WithoutASettingsFileEverySettingIsItsDefaultAndNothingIsWritten) {
    auto store = makeStore();
    // Running the queue before the checks means that the write count at the end also covers work
    // the constructor postponed.
    main.runPending();  // the queued appearance application
    const Settings& s = store->settings();
    EXPECT_EQ(s.updateCheckInterval, 3600);
    EXPECT_EQ(s.autoInstallInterval, 86400);
    EXPECT_EQ(s.updateCheckHour, 9);
    EXPECT_EQ(s.autoInstallHour, 9);
    // Weekdays count from Sunday as 1, so 2 is Monday.
    EXPECT_EQ(s.updateCheckDay, 2);
    EXPECT_EQ(s.autoInstallDay, 2);
    EXPECT_EQ(s.displayMode, DisplayMode::menuBarOnly);
    EXPECT_EQ(s.appearanceMode, AppearanceMode::automatic);
    EXPECT_EQ(s.appLanguage, AppLanguage::system);
    EXPECT_EQ(s.textScale, 1.0);
    EXPECT_EQ(s.appListIconSize, 32);
    EXPECT_TRUE(s.autoCheckForUpdates);
    EXPECT_TRUE(s.showMenuBarIcon);
    EXPECT_FALSE(s.launchAtLogin);
    EXPECT_FALSE(s.autoInstallUpdates);
    EXPECT_TRUE(s.tandrelSelfUpdateCheck);
    // The size is asserted, not just expected, because the next lines index into the list.
    ASSERT_EQ(s.scanPaths.size(), 2u);
    EXPECT_EQ(s.scanPaths[0].absoluteString(), "file:///Applications");
    // The second default folder follows the home folder given in the options, so the result does
    // not depend on the account that runs the test.
    EXPECT_EQ(s.scanPaths[1].absoluteString(), "file://" + (home / "Applications").string());
    EXPECT_EQ(s.sidebarVisibleFilters.size(), 18u);
    EXPECT_TRUE(s.sidebarVisibleFilters.contains("homebrew_outdated_formulae"));
    EXPECT_TRUE(s.excludedPaths.empty());
    EXPECT_TRUE(s.ignoredAppIds.empty());
    // The default refresh time is a full instant, of which the hour and minute matter. It is
    // converted to local time because 9:00 is meant on the user's clock; a check in UTC would pass
    // or fail with the machine's time zone.
    std::time_t seconds = static_cast<std::time_t>(s.dailyRefreshTime);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    EXPECT_EQ(local.tm_hour, 9);
    EXPECT_EQ(local.tm_min, 0);
    EXPECT_EQ(store->enabledSources(), (EnabledSources{true, true, true, true}));
    EXPECT_TRUE(store->allUpdateHistory().empty());

    EXPECT_FALSE(fs::exists(config));  // neither created nor changed by loading
    // Counts writes by the fixture's own object, which catches a save even if its file were
    // removed again.
    EXPECT_EQ(defaults->fileWriteCount(), 0u);
}

// A table of stored values and the settings they must load as. Each row writes raw values,
// mistyped ones included, and loads them without building a store. Two kinds of rule recur: a bad
// value falls back to its default, or a bad element is dropped from its list. Times are converted
// too: a stored refresh time of 100 counts from 2001 and loads as 978307200 + 100 = 978307300
// seconds since 1970.
TEST_F(StoreFixture, LoadRules) {
    using Store = std::function<void(UserDefaults&)>;
    using Check = std::function<void(const Settings&)>;
    // Stores the bytes as data, which is a different type from a string in the defaults. The row
    // that stores scan folders with setString shows that the same JSON held as text is not
    // accepted.
    const auto data = [](UserDefaults& d, const char* key, const std::string& bytes) { (void)d.setData(key, bytes); };
    // The name is shown when a check fails; store prepares the defaults and check inspects what
    // was loaded from them.
    struct Row {
        const char* name;
        Store store;
        Check check;
    };
    const std::vector<Row> rows = {
        {"hour 0 without its flag is 9", [](UserDefaults& d) { (void)d.setInteger("updateCheckHour", 0); },
         [](const Settings& s) { EXPECT_EQ(s.updateCheckHour, 9); }},
        {"hour 0 with its flag is midnight",
         [](UserDefaults& d) {
             (void)d.setInteger("updateCheckHour", 0);
             (void)d.setBool("updateCheckHourSet", true);
             (void)d.setInteger("autoInstallHour", 0);
             (void)d.setBool("autoInstallHourSet", true);
         },
         [](const Settings& s) {
             // A missing integer and a stored 0 can look alike, so a separate flag tells midnight
             // from never set. With the flag 0 stays 0; without it, as in the rows around this
             // one, 0 becomes 9.
             EXPECT_EQ(s.updateCheckHour, 0);
             EXPECT_EQ(s.autoInstallHour, 0);
         }},
        {"install hour 0 without its flag is 9", [](UserDefaults& d) { (void)d.setInteger("autoInstallHour", 0); },
         [](const Settings& s) { EXPECT_EQ(s.autoInstallHour, 9); }},
        {"other hours count", [](UserDefaults& d) { (void)d.setInteger("updateCheckHour", 17); },
         [](const Settings& s) { EXPECT_EQ(s.updateCheckHour, 17); }},
        {"weekday 0 is Monday, 5 stays",
         [](UserDefaults& d) {
             (void)d.setInteger("updateCheckDay", 0);
             (void)d.setInteger("autoInstallDay", 5);
         },
         [](const Settings& s) {
             // Day 0 lies outside the range that starts at 1 and turns into the default 2, while a
             // valid 5 passes through unchanged.
             EXPECT_EQ(s.updateCheckDay, 2);
             EXPECT_EQ(s.autoInstallDay, 5);
         }},
        {"positive numbers replace 0 and less",
         [](UserDefaults& d) {
             (void)d.setDouble("textScale", -1);
             (void)d.setDouble("appListIconSize", 0);
             (void)d.setDouble("autoInstallInterval", 0);
         },
         [](const Settings& s) {
             // For these three settings zero and negative numbers mean unset: -1 gives a scale of
             // 1.0, 0 gives an icon size of 32 and 0 gives an interval of 86400. The update check
             // interval in the next rows is the exception and keeps both 0 and -60.
             EXPECT_EQ(s.textScale, 1.0);
             EXPECT_EQ(s.appListIconSize, 32);
             EXPECT_EQ(s.autoInstallInterval, 86400);
         }},
        {"the check interval keeps 0", [](UserDefaults& d) { (void)d.setDouble("updateCheckInterval", 0); },
         [](const Settings& s) { EXPECT_EQ(s.updateCheckInterval, 0); }},
        {"the check interval keeps negative values", [](UserDefaults& d) { (void)d.setInteger("updateCheckInterval", -60); },
         [](const Settings& s) { EXPECT_EQ(s.updateCheckInterval, -60); }},
        {"display mode by exact raw value", [](UserDefaults& d) { (void)d.setString("displayMode", "Dock Only"); },
         [](const Settings& s) { EXPECT_EQ(s.displayMode, DisplayMode::dockOnly); }},
        {"an unknown display mode", [](UserDefaults& d) { (void)d.setString("displayMode", "dock only"); },
         [](const Settings& s) { EXPECT_EQ(s.displayMode, DisplayMode::menuBarOnly); }},
        {"appearance", [](UserDefaults& d) { (void)d.setString("appearanceMode", "Funky"); },
         [](const Settings& s) { EXPECT_EQ(s.appearanceMode, AppearanceMode::funky); }},
        {"presence flags read what is stored", [](UserDefaults& d) { (void)d.setBool("showBadgeCount", false); },
         [](const Settings& s) { EXPECT_FALSE(s.showBadgeCount); }},
        {"an empty scan list stays empty", [&](UserDefaults& d) { data(d, "scanPaths", "[]"); },
         [](const Settings& s) { EXPECT_TRUE(s.scanPaths.empty()); }},
        {"scan folders that are no JSON give the defaults", [&](UserDefaults& d) { data(d, "scanPaths", "not json"); },
         [](const Settings& s) { EXPECT_EQ(s.scanPaths.size(), 2u); }},
        {"scan folders stored as text, not data, give the defaults",
         [](UserDefaults& d) { (void)d.setString("scanPaths", R"(["file:///x"])"); },
         [](const Settings& s) { EXPECT_EQ(s.scanPaths.size(), 2u); }},
        {"scan texts that are no URL are dropped",
         [&](UserDefaults& d) { data(d, "scanPaths", R"(["file:///Volumes/Apps", "not a url"])"); },
         [](const Settings& s) {
             // One bad text costs just itself, and the valid folder beside it survives. A list
             // that cannot be parsed at all yields the two default folders, and an empty list
             // stays empty, so a user may choose to scan nothing.
             ASSERT_EQ(s.scanPaths.size(), 1u);
             EXPECT_EQ(s.scanPaths[0].absoluteString(), "file:///Volumes/Apps");
         }},
        {"mistyped excluded paths read as empty",
         [](UserDefaults& d) {
             (void)d.set("excludedPaths", PropertyList::array({PropertyList::string("/a"), PropertyList::integer(1)}));
         },
         [](const Settings& s) { EXPECT_TRUE(s.excludedPaths.empty()); }},
        {"excluded paths", [](UserDefaults& d) { (void)d.setStringArray("excludedPaths", {"/a", "/b"}); },
         [](const Settings& s) { EXPECT_EQ(s.excludedPaths, (std::vector<std::string>{"/a", "/b"})); }},
        {"mistyped sets read as empty", [&](UserDefaults& d) { data(d, "skippedUpdateIds", R"(["a::1", 2])"); },
         [](const Settings& s) { EXPECT_TRUE(s.skippedUpdateIds.empty()); }},
        {"the filter migration",
         [&](UserDefaults& d) { data(d, "sidebarVisibleFilters", R"(["updates_available", "all"])"); },
         [](const Settings& s) {
             // The old updates_available is replaced and six newer filters are added. With all,
             // which was stored already, that makes seven.
             EXPECT_EQ(s.sidebarVisibleFilters,
                       (std::set<std::string>{"all", "updates_apps", "updates_command_line", "library_apps",
                                              "library_command_line", "homebrew_adoptable", "github"}));
         }},
        {"the migration keeps unknown texts", [&](UserDefaults& d) { data(d, "sidebarVisibleFilters", R"(["later"])"); },
         [](const Settings& s) {
             // Six added filters plus the unknown text make 7, so a filter name this code does not
             // know survives loading.
             EXPECT_EQ(s.sidebarVisibleFilters.size(), 7u);
             EXPECT_TRUE(s.sidebarVisibleFilters.contains("later"));
         }},
        {"ignored identifiers collapse",
         [&](UserDefaults& d) {
             // The two texts differ in letter case alone and parse to the same identifier, so the
             // set holds one element.
             data(d, "ignoredAppIds",
                  R"(["E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"])");
         },
         [](const Settings& s) { EXPECT_EQ(s.ignoredAppIds.size(), 1u); }},
        {"branch selections keep only storable ones",
         [&](UserDefaults& d) {
             // The first selection fails by its provider and the second by its negative major
             // version. Both are well-formed JSON, so it is the content that gets them dropped,
             // one by one.
             data(d, "versionBranchSelections",
                  R"({"a|/x": {"majorVersion": 3, "providerIdentifier": "homebrew"},
                      "b|/y": {"majorVersion": -1, "providerIdentifier": "sparkle"}})");
         },
         [](const Settings& s) { EXPECT_TRUE(s.versionBranches.empty()); }},
        {"a storable branch selection",
         [&](UserDefaults& d) {
             data(d, "versionBranchSelections", R"({"a|/x": {"majorVersion": 3, "providerIdentifier": "github"}})");
         },
         [](const Settings& s) {
             // The single entry must exist before at is called, since at throws for a missing key.
             ASSERT_EQ(s.versionBranches.size(), 1u);
             EXPECT_EQ(s.versionBranches.at("a|/x").majorVersion, 3);
         }},
        {"the daily refresh time is seconds since 2001", [](UserDefaults& d) { (void)d.setDouble("dailyRefreshTime", 100); },
         [](const Settings& s) { EXPECT_EQ(s.dailyRefreshTime, 978307300.0); }},
        {"custom rules that do not decode read as empty",
         [&](UserDefaults& d) { data(d, "customAppRules", R"({"com.a": {"bundleIdentifier": "com.a"}})"); },
         [](const Settings& s) { EXPECT_TRUE(s.customAppRules.empty()); }},
    };
    // Rows share nothing: each has its own folder and defaults object, so a value stored by one
    // row cannot change the result of another.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir rowDir;
        UserDefaults rowDefaults(rowDir.path(), "d");
        // The row lambdas discard the result of each setter, so this result of the whole batch is
        // what shows that the values were stored.
        ASSERT_TRUE(rowDefaults.batch([&] { row.store(rowDefaults); }));
        // The fixed home path gives the default scan folders a known base without touching the
        // disk there.
        row.check(PreferencesStore::loadSettings(rowDefaults, "/home/u", kNow));
    }
}

// Loading filters entry by entry. Three entries are stored and one comes back, each of the other
// two being dropped for a different reason.
TEST_F(StoreFixture, StoredHistoryDropsAvoidedStoreBundlesAndUnreadableEntriesOnly) {
    nlohmann::json entries = nlohmann::json::array();
    // Leading space and capitals are there on purpose: the identifier is normalised before it is
    // compared, so this App Store entry is still recognised and dropped.
    entries.push_back(encodeRecord(historyEntry(" COM.SPOTIFY.CLIENT", kNow, AppSourceType::appStore),
                                   DateEncoding::secondsSince2001));
    // Same bundle, but updated through Sparkle. It must stay, which shows that the filter looks at
    // bundle and source together.
    entries.push_back(encodeRecord(historyEntry("com.spotify.client", kNow - 1), DateEncoding::secondsSince2001));
    nlohmann::json unreadable = encodeRecord(historyEntry("com.x", kNow - 2), DateEncoding::secondsSince2001);
    // Everything but the source text is valid, so this entry fails to decode because of that one
    // field, and its failure must not spoil its neighbours.
    unreadable["sourceType"] = "a-source-from-a-later-version";
    entries.push_back(unreadable);
    ASSERT_TRUE(defaults->setData("updateHistory", jsonText(entries)));

    const auto loaded = PreferencesStore::loadUpdateHistory(*defaults);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].sourceType, AppSourceType::sparkle);

    // Bytes that are no JSON give an empty list instead of an error.
    ASSERT_TRUE(defaults->setData("updateHistory", "not json"));
    EXPECT_TRUE(PreferencesStore::loadUpdateHistory(*defaults).empty());
}

// A change to one setting saves the whole set in a single file write. Branch selections and
// history are left out because they are saved by their own operations, so an ordinary save cannot
// overwrite them.
TEST_F(StoreFixture, ChangingOneFlagWritesEverySettingOnceButNotBranchesOrHistory) {
    auto store = makeStore();
    store->setShowBadgeCount(false);
    // Dozens of keys and one write: the save is grouped, so the file never holds just part of this
    // change.
    EXPECT_EQ(defaults->fileWriteCount(), 1u);
    const auto keys = storedKeys();
    for (const char* key :
         {"displayMode", "appearanceMode", "appLanguage", "textScale", "appListIconSize", "showArchitectureBadge",
          "showUpToDateDots", "launchAtLogin", "autoCheckForUpdates", "useCustomCheckSchedule", "updateCheckInterval",
          "updateCheckHour", "updateCheckHourSet", "updateCheckMinute", "updateCheckDay", "showBadgeCount",
          "showMenuBarIcon", "menuBarOnlyWithUpdates", "showMenuBarBadgeCount", "scanPaths", "excludedPaths",
          "hideSelfManagedApps", "enableAppStore", "enableSparkle", "enableHomebrew", "enableGitHub", "customAppRules",
          "ignoredAppIds", "showBetaUpdates", "autoInstallUpdates", "useCustomInstallSchedule", "autoInstallHour",
          "autoInstallHourSet", "autoInstallMinute", "autoInstallDay", "autoInstallInterval", "forceCloseRunningApps",
          "autoUpgradeHomebrewFormulae", "tandrelSelfUpdateCheck", "tandrelSelfUpdateInstall",
          "autoSummarizeReleaseNotes", "sidebarVisibleFilters", "dailyRefreshTime", "suppressedTerminalDialogs",
          "skippedUpdateIds", "completedLauncherUpdates", "brewCaskRevisionBundleIDs", "showMissingSourcesBanner",
          "hasCompletedOnboarding", "ignoredAppMetadata"})
        EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_FALSE(keys.contains("versionBranchSelections"));
    EXPECT_FALSE(keys.contains("updateHistory"));

    // What was written reads back as the same settings, stored 0 hours included.
    store->setUpdateCheckHour(0);
    // A value of -1 must survive the round trip, unlike the intervals for which a number below 1
    // falls back to the default.
    store->setUpdateCheckInterval(-1);
    // Copied by value, because the settings belong to the store, which is destroyed on the next
    // line.
    const Settings written = store->settings();
    store.reset();
    reopen();
    const Settings reloaded = PreferencesStore::loadSettings(*defaults, home, kNow);
    EXPECT_FALSE(reloaded.showBadgeCount);
    EXPECT_EQ(reloaded.updateCheckHour, 0);
    EXPECT_EQ(reloaded.updateCheckInterval, -1);
    EXPECT_EQ(reloaded.scanPaths, written.scanPaths);
    EXPECT_EQ(reloaded.sidebarVisibleFilters, written.sidebarVisibleFilters);
    // Exact equality is intended: the time is moved to the 2001 base for storing and back again on
    // loading, and must come out unchanged.
    EXPECT_EQ(reloaded.dailyRefreshTime, written.dailyRefreshTime);
}

// Text scale changes take effect at once, but their save waits until 0.3 s have passed without
// another change. Steps of 0.05 s keep pushing the save back, so dragging a slider costs one write
// instead of twenty.
TEST_F(StoreFixture, TwentyTextScaleChangesInOneSecondWriteOnceAfterTheLast) {
    auto store = makeStore();
    for (int i = 0; i < 20; ++i) {
        store->setTextScale(1.0 + i * 0.05);
        EXPECT_EQ(currentTextScale(), 1.0 + i * 0.05);  // in force at once
        clock.advance(0.05);
        // Pumping the queue in each round gives a due save the chance to run, so the zero below
        // shows that none was due and not that none was executed.
        main.runPending();
    }
    EXPECT_EQ(defaults->fileWriteCount(), 0u);
    // The last change was at 0.95 s; its save is due at 1.25 s. The loop ended at 1.0 s.
    clock.advance(0.2);  // now 1.2 s, short of it
    main.runPending();
    EXPECT_EQ(defaults->fileWriteCount(), 0u);
    clock.advance(0.06);  // now 1.26 s
    // The queue is run until the write shows up, rather than once, so the check does not depend on
    // how many steps the save takes.
    ASSERT_TRUE(main.runUntil([&] { return defaults->fileWriteCount() == 1u; }));
    // Long after the delay no further write follows, so none of the earlier nineteen changes left
    // a save of its own behind.
    clock.advance(5);
    main.runPending();
    EXPECT_EQ(defaults->fileWriteCount(), 1u);
    // Read through a new object, hence from disk. The last round has i = 19, giving 1.0 + 19 *
    // 0.05 = 1.95, compared with a tolerance for rounding.
    EXPECT_DOUBLE_EQ(UserDefaults(config, "com.tandrel.pro").doubleForKey("textScale"), 1.95);
}

// Follows the language from start to later changes. A recognised stored language is applied and
// saved by the constructor, an unknown one counts as system and leaves the file alone, and going
// back to system restores the global language list.
TEST_F(StoreFixture, AStoredLanguageIsAppliedAndSavedAtStartAndAnUnknownOneWritesNothing) {
    dir.write("resources/pt-BR.lproj/Localizable.json", R"({"Name": "Nome"})");
    // Stands in for the system-wide defaults, kept in its own folder so that the test neither
    // reads nor changes the settings of the machine.
    UserDefaults global(dir / "global", "global");
    ASSERT_TRUE(global.setStringArray("AppleLanguages", {"nl-NL", "en-US"}));
    auto o = options();
    o.localizationFolder = dir / "resources";
    o.globalDefaults = &global;

    ASSERT_TRUE(defaults->setString("appLanguage", "xx"));
    // Storing the test value may itself write the file, so the check compares with a count taken
    // just before the store is made.
    const auto writesBefore = defaults->fileWriteCount();
    auto store = makeStore(o);
    EXPECT_EQ(store->settings().appLanguage, AppLanguage::system);
    EXPECT_EQ(defaults->fileWriteCount(), writesBefore);
    EXPECT_EQ(store->languageRevision(), 0);
    store.reset();

    ASSERT_TRUE(defaults->setString("appLanguage", "pt-BR"));
    // The options were passed by value, so the same object can configure a second store.
    store = makeStore(o);
    EXPECT_EQ(store->settings().appLanguage, AppLanguage::ptBR);
    EXPECT_EQ(store->languageRevision(), 1);
    // The chosen language goes into the app's own domain as a list of one, while the global list
    // stays as it was.
    EXPECT_EQ(defaults->stringArrayForKey("AppleLanguages"), (std::vector<std::string>{"pt-BR"}));
    EXPECT_TRUE(defaults->hasKey("updateCheckHourSet"));  // saved every setting
    EXPECT_EQ(localized("Name"), "Nome");

    store->setAppLanguage(AppLanguage::system);
    // For system the app's list becomes a copy of the global one. The text lookup returns its key
    // again, here Name, as the Portuguese table is no longer in use.
    EXPECT_EQ(defaults->stringArrayForKey("AppleLanguages"), (std::vector<std::string>{"nl-NL", "en-US"}));
    EXPECT_EQ(localized("Name"), "Name");
    EXPECT_EQ(store->languageRevision(), 2);
    ASSERT_TRUE(global.removeObject("AppleLanguages"));
    // Setting the language it already has still applies it again. With no global list left to
    // copy, the app's own key is removed instead of keeping an outdated list.
    store->setAppLanguage(AppLanguage::system);
    EXPECT_FALSE(defaults->hasKey("AppleLanguages"));
}

// A selection belongs to one installed copy, identified by bundle identifier and location
// together. Two copies of an app can therefore follow different branches.
TEST_F(StoreFixture, VersionBranchSelectionsAreKeyedByInstallationAndWrittenOnTheirOwn) {
    auto store = makeStore();
    const auto first = installation("com.Example.App", "/Applications/Example.app");
    const auto second = installation("com.example.app", "/Users/u/Applications/Example.app");
    // Differs from the first in letter case and in a redundant path step, both of which are
    // normalised away, so it must find the selection made for the first.
    const auto sameAsFirst = installation("COM.EXAMPLE.APP", "/Applications/./Example.app");

    store->setVersionBranchSelection(VersionBranchSelection{3, "sparkle"}, first);
    EXPECT_EQ(defaults->fileWriteCount(), 1u);
    EXPECT_FALSE(defaults->hasKey("displayMode"));  // no save-all
    store->setVersionBranchSelection(VersionBranchSelection{4, "github"}, second);
    EXPECT_EQ(store->versionBranchSelection(sameAsFirst), (VersionBranchSelection{3, "sparkle"}));
    EXPECT_EQ(store->versionBranchSelection(second), (VersionBranchSelection{4, "github"}));

    // The stored bytes are kept to show that the two refused selections below leave the file
    // content as it was.
    const auto storedBefore = defaults->dataForKey("versionBranchSelections");
    // A homebrew provider and a negative major version are refused when set, by the same rule as
    // on loading. The earlier selection stays in force instead of being cleared.
    store->setVersionBranchSelection(VersionBranchSelection{5, "homebrew"}, first);
    store->setVersionBranchSelection(VersionBranchSelection{-1, "sparkle"}, first);
    EXPECT_EQ(defaults->dataForKey("versionBranchSelections"), storedBefore);
    EXPECT_EQ(store->versionBranchSelection(first), (VersionBranchSelection{3, "sparkle"}));

    // An empty optional removes the selection. Of the two stored before, the one for the second
    // copy remains, which explains the size of 1 after reopening.
    store->setVersionBranchSelection(std::nullopt, first);
    EXPECT_FALSE(store->versionBranchSelection(first));
    store.reset();
    reopen();
    EXPECT_EQ(PreferencesStore::loadSettings(*defaults, home, kNow).versionBranches.size(), 1u);
}

// Skipped versions are kept as bundle identifier, two colons and version. The test also fixes the
// number of writes of each operation, including those that change nothing.
TEST_F(StoreFixture, SkippedVersionsIgnoredAppsAndSidebarFilters) {
    auto store = makeStore();
    store->skipVersion("com.a", "2.0");
    store->skipVersion("com.a", "2.0");
    store->skipVersion("com.a.helper", "1.0");
    EXPECT_EQ(store->settings().skippedUpdateIds, (std::set<std::string>{"com.a::2.0", "com.a.helper::1.0"}));
    // The match has to include the two colons: com.a.helper::1.0 starts with com.a but not with
    // com.a::, so the helper's skipped version stays.
    store->clearSkippedVersions("com.a");
    EXPECT_EQ(store->settings().skippedUpdateIds, (std::set<std::string>{"com.a.helper::1.0"}));
    // Three skips and one clearing make four writes, although the second skip added nothing to the
    // set.
    EXPECT_EQ(defaults->fileWriteCount(), 4u);  // each operation saves, also when nothing changed

    const Uuid id = Uuid::random();
    store->ignoreApp(id, IgnoredAppMetadata{"App", "com.a", "/Applications/App.app"});
    EXPECT_EQ(defaults->fileWriteCount(), 6u);  // identifier, then metadata
    store.reset();
    reopen();
    Settings reloaded = PreferencesStore::loadSettings(*defaults, home, kNow);
    EXPECT_TRUE(reloaded.ignoredAppIds.contains(id));
    EXPECT_EQ(reloaded.ignoredAppMetadata.at(id).installLocation, fs::path("/Applications/App.app"));
    // The earlier saves stored every setting, the language among them, so this constructor applies
    // it and writes. The count is taken afterwards to leave that write out.
    store = makeStore();
    const auto writes = defaults->fileWriteCount();  // the stored language was applied and saved
    store->unignoreApp(id);
    store->unignoreApp(id);  // not ignored any more: still saves twice
    // Two calls with two writes each, one for the identifier and one for the metadata.
    EXPECT_EQ(defaults->fileWriteCount(), writes + 4);
    EXPECT_TRUE(store->settings().ignoredAppMetadata.empty());

    store->setSidebarVisibleFilters({"github"});
    store->setSidebarFilterVisible(AppFilter::sparkle, true);
    store->setSidebarFilterVisible(AppFilter::sparkle, false);
    store->setSidebarFilterVisible(AppFilter::github, false);
    // Hiding the last visible filter does not leave an empty sidebar: updates_apps takes its
    // place.
    EXPECT_EQ(store->settings().sidebarVisibleFilters, (std::set<std::string>{"updates_apps"}));
}

// Folders are compared after dot steps and trailing slashes are resolved, so different spellings
// of one folder count as one entry.
TEST_F(StoreFixture, ScanAndExcludedFoldersCompareStandardisedPaths) {
    auto store = makeStore();
    const auto writes = defaults->fileWriteCount();
    // Resolves to /Applications, which is one of the two default folders. The count is therefore
    // unchanged and no save takes place.
    store->addScanPath(*Url::parse("file:///Applications/./Utilities/.."));
    EXPECT_EQ(store->settings().scanPaths.size(), 2u);
    EXPECT_EQ(defaults->fileWriteCount(), writes);  // nothing added, nothing saved

    store->addScanPath(*Url::parse("file:///opt/apps/tools/../"));
    ASSERT_EQ(store->settings().scanPaths.size(), 3u);
    // The path is stored in its resolved form, without the parent step and without the trailing
    // slash.
    EXPECT_EQ(store->settings().scanPaths[2].absoluteString(), "file:///opt/apps");
    store->removeScanPath(*Url::parse("file:///not/there"));
    EXPECT_EQ(store->settings().scanPaths.size(), 3u);
    // One write for the folder added and one for the removal that found nothing. Adding a
    // duplicate skips the save, while removing an absent folder does not.
    EXPECT_EQ(defaults->fileWriteCount(), writes + 2);  // the removal saved anyway
    store->removeScanPath(*Url::parse("file:///Applications/"));
    EXPECT_EQ(store->settings().scanPaths.size(), 2u);

    // Excluded folders are kept as plain paths, not URLs, and follow the same rule: the second
    // spelling adds nothing.
    store->addExcludedPath(*Url::parse("file:///Applications/Old/./Stuff"));
    store->addExcludedPath(*Url::parse("file:///Applications/Old/Stuff"));
    EXPECT_EQ(store->settings().excludedPaths, (std::vector<std::string>{"/Applications/Old/Stuff"}));
    store->removeExcludedPath("/Applications/Old/Stuff");
    EXPECT_TRUE(store->settings().excludedPaths.empty());
}

// Goes through adding, ageing, stale saves and clearing, with the revision number as the thread
// between them: it tells an older snapshot of the list from a newer one.
TEST_F(StoreFixture, HistoryOperations) {
    auto store = makeStore();
    const auto entry = historyEntry("com.example.app", kNow);
    store->addUpdateHistoryEntry(entry);
    store->addUpdateHistoryEntry(historyEntry(" COM.example.app ", kNow));  // the same update
    // The duplicate leaves the list alone but still raises the revision, so the number counts
    // calls and not entries.
    EXPECT_EQ(store->updateHistoryRevision(), 2);
    EXPECT_EQ(store->allUpdateHistory(), std::vector<UpdateHistoryEntry>{entry});
    EXPECT_FALSE(defaults->hasKey("displayMode"));  // the history writes only its own key

    // The first entry is now 31 days old, outside the 30 days asked for below.
    wallClock = kNow + 31 * kDay;
    store->addUpdateHistoryEntry(historyEntry("com.other", wallClock - kDay));
    store->addUpdateHistoryEntry(historyEntry("com.third", wallClock - 2 * kDay));
    const auto recent = store->recentUpdateHistory(30);
    // Two entries remain, dated one and two days back. The one dated later comes first although it
    // was added first, so the order follows the dates. The old entry has also gone from the stored
    // list.
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].bundleIdentifier, "com.other");
    EXPECT_EQ(PreferencesStore::loadUpdateHistory(*defaults).size(), 2u);

    // An older snapshot never replaces a newer list on disk.
    const UpdateHistoryManager::Snapshot stale{{entry}, 0};
    // The snapshot carries revision 0 while the store is at 4 after four additions, so it is
    // ignored. Without that check a save that arrives late would bring back the old list.
    store->storeUpdateHistory(stale);
    EXPECT_EQ(PreferencesStore::loadUpdateHistory(*defaults).size(), 2u);

    store->clearUpdateHistory();
    // Four additions and the clearing make 5; querying the list and the refused snapshot do not
    // count.
    EXPECT_EQ(store->updateHistoryRevision(), 5);
    // Clearing stores an empty list instead of removing the key.
    EXPECT_EQ(defaults->dataForKey("updateHistory"), "[]");
    EXPECT_TRUE(store->allUpdateHistory().empty());
}

// The stored form under "updateHistory", read back key by key, and the entries as the next launch
// reads them.
TEST_F(StoreFixture, HistoryIsStoredNewestFirstAndReadBackFieldByField) {
    // One day older than the other entry, and filled with all three receipts so that the nested
    // forms are covered too.
    auto full = historyEntry("com.example.editor", kNow - kDay);
    full.appName = "Editor";
    full.versionTransition = UpdateVersionTransition::upgrade;
    PackageInstallationReceipt package;
    package.operationID = Uuid::random();
    package.candidateFingerprint = {std::string(64, 'f')};
    package.artifactIdentifier = "editor.pkg";
    package.profileIdentifier = "vendor.editor.v1";
    package.artifactSHA256 = std::string(64, 'c');
    package.installerTeamIdentifier = "ABCDE12345";
    package.packageIdentifiers = {"com.example.editor.pkg", "com.example.editor.helper"};
    package.observedReceiptIdentifiers = {"com.example.editor.pkg"};
    package.targetApplicationInstallationPath = "/Applications/Editor.app";
    package.beforeFingerprint = InstalledAppFingerprint{"/Applications/Editor.app", "com.example.editor", "1.0", "100",
                                                        std::nullopt, std::string(40, 'a')};
    package.afterFingerprint = package.beforeFingerprint;
    package.afterFingerprint.version = "2.0";
    package.installerExitCode = 0;
    package.authenticatedAt = kNow - kDay - 60;
    package.verifiedAt = kNow - kDay - 30;
    full.packageInstallationReceipt = package;
    // Shares the operation and fingerprint of the package receipt. The empty optional is the
    // replacement team, whose key must be missing from the stored form.
    PublisherMigrationReceipt migration{package.operationID, package.candidateFingerprint, Uuid::random(),
                                        std::string(64, 'd'), "com.example.editor", "com.example.editor2",
                                        "ABCDE12345", std::nullopt, kNow - kDay - 90};
    full.publisherMigrationReceipt = migration;
    UnknownPromotionReceipt promotion;
    promotion.operationID = package.operationID;
    promotion.candidateFingerprint = package.candidateFingerprint;
    promotion.artifactIdentifier = "editor.zip";
    promotion.discoveryOrigin = UnknownArtifactDiscoveryOrigin::boundedGitHubResolver;
    promotion.observedArtifactSHA256 = std::string(64, 'e');
    // Listed here against alphabetical order, so that the check of the stored form shows the
    // sorting.
    promotion.trustMechanisms = {UnknownPromotionTrustMechanism::notarizationContinuity,
                                 UnknownPromotionTrustMechanism::appleTeamContinuity};
    promotion.verifiedAt = kNow - kDay - 10;
    full.unknownPromotionReceipt = promotion;
    const auto newer = historyEntry("com.example.viewer", kNow);

    auto store = makeStore();
    store->addUpdateHistoryEntry(full);
    store->addUpdateHistoryEntry(newer);
    EXPECT_EQ(store->allUpdateHistory(), (std::vector<UpdateHistoryEntry>{newer, full}));

    const auto stored = parseJson(*defaults->dataForKey("updateHistory"));
    // Shape and size are asserted first, because the lines below index into the array without
    // further checks.
    ASSERT_TRUE(stored && stored->is_array() && stored->size() == 2);
    const nlohmann::json& plain = (*stored)[0];
    EXPECT_EQ(plain["bundleIdentifier"], "com.example.viewer");
    // Unset optional fields are left out altogether, not stored as null, which is why the test
    // asks whether the key exists.
    for (const char* absent : {"versionTransition", "publisherMigrationReceipt", "unknownPromotionReceipt",
                               "packageInstallationReceipt"})
        EXPECT_FALSE(plain.contains(absent)) << absent;
    const nlohmann::json& json = (*stored)[1];
    EXPECT_EQ(json["id"], full.id.text());
    EXPECT_EQ(json["appId"], full.appId.text());
    EXPECT_EQ(json["appName"], "Editor");
    EXPECT_EQ(json["bundleIdentifier"], "com.example.editor");
    EXPECT_EQ(json["fromVersion"], "1.0");
    EXPECT_EQ(json["toVersion"], "2.0");
    // Dates are stored from 2001: 1750000000 - 86400 - 978307200 = 771606400.
    EXPECT_EQ(json["updateDate"], since2001From1970(kNow - kDay));
    EXPECT_EQ(json["sourceType"], "sparkle");
    EXPECT_EQ(json["kind"], "app");
    EXPECT_EQ(json["versionTransition"], "upgrade");
    const nlohmann::json& receipt = json["packageInstallationReceipt"];
    EXPECT_EQ(receipt["operationID"], package.operationID.text());
    // The fingerprint is a structure in memory but is stored as a bare string, not as an object.
    EXPECT_EQ(receipt["candidateFingerprint"], std::string(64, 'f'));
    // Stored in sorted order, with helper before pkg, whatever order they were given in, so equal
    // receipts produce equal text.
    EXPECT_EQ(receipt["packageIdentifiers"],
              (nlohmann::json{"com.example.editor.helper", "com.example.editor.pkg"}));
    EXPECT_EQ(receipt["beforeFingerprint"]["canonicalPath"], "/Applications/Editor.app");
    EXPECT_EQ(receipt["afterFingerprint"]["version"], "2.0");
    EXPECT_EQ(receipt["installerExitCode"], 0);
    EXPECT_EQ(receipt["authenticatedAt"], since2001From1970(kNow - kDay - 60));
    EXPECT_FALSE(receipt.contains("sourceArtifactSHA256"));
    EXPECT_EQ(json["publisherMigrationReceipt"]["replacementBundleIdentifier"], "com.example.editor2");
    EXPECT_FALSE(json["publisherMigrationReceipt"].contains("replacementTeamIdentifier"));
    EXPECT_EQ(json["unknownPromotionReceipt"]["discoveryOrigin"], "boundedGitHubResolver");
    EXPECT_EQ(json["unknownPromotionReceipt"]["trustMechanisms"],
              (nlohmann::json{"appleTeamContinuity", "notarizationContinuity"}));

    // The next launch reads every field back.
    store.reset();
    reopen();
    // Comparing whole entries covers the receipt fields that were not checked one by one above.
    EXPECT_EQ(makeStore()->allUpdateHistory(), (std::vector<UpdateHistoryEntry>{newer, full}));
}

// History that cannot be fully read is copied to a separate key before the main key is written
// again, so a damaged list or one with unknown entries is not lost. The numbering of the copies
// keeps an earlier one from being replaced.
TEST_F(StoreFixture, AnUnreadableHistoryIsKeptAsideInsteadOfOverwritten) {
    ASSERT_TRUE(defaults->setData("updateHistory", "not json"));
    {
        // The block ends the store's life before reopen replaces the defaults object further down.
        auto store = makeStore();
        EXPECT_TRUE(store->allUpdateHistory().empty());
        // This write replaces the unreadable bytes under the main key, so the copy checked below
        // is all that remains of them.
        store->addUpdateHistoryEntry(historyEntry("com.example.app", kNow));
    }
    EXPECT_EQ(defaults->dataForKey("updateHistory.unreadable"), "not json");
    EXPECT_EQ(PreferencesStore::loadUpdateHistory(*defaults).size(), 1u);

    // One entry of a later version among readable ones: the readable ones stay, the whole stored
    // list is kept aside under the next free key, and the next launch keeps nothing again.
    nlohmann::json entries = nlohmann::json::array();
    entries.push_back(encodeRecord(historyEntry("com.example.kept", kNow - kDay), DateEncoding::secondsSince2001));
    nlohmann::json later = encodeRecord(historyEntry("com.example.later", kNow), DateEncoding::secondsSince2001);
    // An unknown kind makes this entry unreadable while the rest of it is valid.
    later["kind"] = "plugin";
    entries.push_back(later);
    ASSERT_TRUE(defaults->setData("updateHistory", jsonText(entries)));
    reopen();
    auto store = makeStore();
    ASSERT_EQ(store->allUpdateHistory().size(), 1u);
    EXPECT_EQ(store->allUpdateHistory()[0].bundleIdentifier, "com.example.kept");
    EXPECT_EQ(defaults->dataForKey("updateHistory.unreadable"), "not json");
    // No history was added since the store was made, so the copy is made on loading and does not
    // wait for the next write. It holds the full list, readable entry included.
    EXPECT_EQ(defaults->dataForKey("updateHistory.unreadable.2"), jsonText(entries));
    store.reset();
    reopen();
    // The store is dropped at once, as constructing it is all this step needs: loading again must
    // not pile up further copies.
    makeStore();
    EXPECT_FALSE(defaults->hasKey("updateHistory.unreadable.3"));
}

// Listeners of willChange still see the old value in the store and those of didChange the new one.
// Each event records the setting as read at that moment, which makes the order visible.
TEST_F(StoreFixture, ChangesAreAnnouncedBeforeAndAfter) {
    auto store = makeStore();
    std::vector<std::string> events;
    auto before = store->willChange.subscribe([&](PreferencesStore::Field field) {
        events.push_back(std::string(field == PreferencesStore::Field::enableSparkle ? "will enableSparkle" : "will other") +
                         (store->settings().enableSparkle ? " on" : " off"));
    });
    auto after = store->didChange.subscribe([&](PreferencesStore::Field field) {
        events.push_back(std::string(field == PreferencesStore::Field::enableSparkle ? "did enableSparkle" : "did other") +
                         (store->settings().enableSparkle ? " on" : " off"));
    });
    store->setEnableSparkle(false);
    // Exactly two events: the save that follows writes every setting but announces no field other
    // than the one that changed.
    EXPECT_EQ(events, (std::vector<std::string>{"will enableSparkle on", "did enableSparkle off"}));
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// The overrides are read from the defaults on each call and not kept in the settings, so an edit
// made outside the running store takes effect without a restart.
TEST_F(StoreFixture, ArchitectureOverridesAreReadAfreshFromTheDefaults) {
    const auto store = makeStore();
    // With no key stored the result is an empty optional, which is distinct from a dictionary
    // without entries.
    EXPECT_EQ(store->architectureOverrideDictionary(), std::nullopt);
    EXPECT_EQ(architectureOverride("com.example.app", *store), std::nullopt);

    // Written by another process (the user's own edit): the next read sees it.
    {
        UserDefaults outside(config, "com.tandrel.pro");
        ASSERT_TRUE(outside.set(kArchitectureOverrideKey,
                                PropertyList::dictionary({{"com.example.app", PropertyList::string("x86_64")},
                                                          {"com.example.other", PropertyList::string("ARM64")}})));
        // Brings the change to the file before the other object reads it; the scope then closes
        // this writer.
        ASSERT_TRUE(outside.synchronize());
    }
    // The identifier is trimmed and compared without regard to case. The stored ARM64 on the next
    // line shows that the value is matched without regard to case too.
    EXPECT_EQ(architectureOverride(" Com.Example.App ", *store), CPUArchitecture::x86_64);
    EXPECT_EQ(architectureOverride("com.example.other", *store), CPUArchitecture::arm64);
    EXPECT_EQ(architectureOverride("com.example.none", *store), std::nullopt);

    // A value that is no text disables every override; an entry that is no dictionary is none.
    ASSERT_TRUE(defaults->set(kArchitectureOverrideKey,
                              PropertyList::dictionary({{"com.example.app", PropertyList::string("x86_64")},
                                                        {"com.example.bad", PropertyList::integer(1)}})));
    const auto mixed = store->architectureOverrideDictionary();
    ASSERT_TRUE(mixed);
    // The bad entry keeps its key with an empty value, so the caller can tell a mistyped entry
    // from an absent one. That is what lets the lookup below reject the whole dictionary, the
    // valid x86_64 entry included.
    EXPECT_EQ(mixed->at("com.example.bad"), std::nullopt);
    EXPECT_EQ(architectureOverride("com.example.app", *store), std::nullopt);
    ASSERT_TRUE(defaults->set(kArchitectureOverrideKey, PropertyList::string("arm64")));
    EXPECT_EQ(store->architectureOverrideDictionary(), std::nullopt);
}

}  // namespace
}  // namespace tandrel
