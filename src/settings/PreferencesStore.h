#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"
#include "base/Observable.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "model/BinarySlices.h"
#include "model/CustomAppRule.h"
#include "model/VersionBranchSelection.h"
#include "settings/UpdateHistoryManager.h"
#include "settings/AppState.h"
#include "settings/DisplaySettings.h"

namespace tandrel {

class Clock;
class DebounceTimer;
class LoginItemServicing;
class MainExecutor;
class UserDefaults;
struct AppInstallation;

// What the store remembers about an application the user ignores.
struct IgnoredAppMetadata {
    std::string name;
    std::string bundleIdentifier;
    std::filesystem::path installLocation;  // the bundle; written as its file URL

    bool operator==(const IgnoredAppMetadata&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<IgnoredAppMetadata, JsonError> fromJson(const JsonReader& reader);
};

// Every stored setting with its default. The store's user-defaults key of each field is its name
// ("versionBranchSelections" for versionBranches).
struct Settings {
    DisplayMode displayMode = DisplayMode::menuBarOnly;
    AppearanceMode appearanceMode = AppearanceMode::automatic;
    AppLanguage appLanguage = AppLanguage::system;
    double textScale = 1.0;
    double appListIconSize = 32;
    bool showArchitectureBadge = false;
    bool showUpToDateDots = true;
    bool launchAtLogin = false;
    bool autoCheckForUpdates = true;
    bool useCustomCheckSchedule = false;
    double updateCheckInterval = 3600;  // seconds
    std::int64_t updateCheckHour = 9;
    std::int64_t updateCheckMinute = 0;
    std::int64_t updateCheckDay = 2;  // 1 = Sunday ... 7 = Saturday
    bool showBadgeCount = true;
    bool showMenuBarIcon = true;
    bool menuBarOnlyWithUpdates = false;
    bool showMenuBarBadgeCount = true;
    std::vector<Url> scanPaths;
    std::vector<std::string> excludedPaths;
    bool hideSelfManagedApps = false;
    bool enableAppStore = true;
    bool enableSparkle = true;
    bool enableHomebrew = true;
    bool enableGitHub = true;
    std::map<std::string, CustomAppRule> customAppRules;
    std::set<Uuid> ignoredAppIds;
    VersionBranchSelections versionBranches;
    bool showBetaUpdates = false;
    bool autoInstallUpdates = false;
    bool useCustomInstallSchedule = false;
    std::int64_t autoInstallHour = 9;
    std::int64_t autoInstallMinute = 0;
    std::int64_t autoInstallDay = 2;
    double autoInstallInterval = 86400;  // seconds
    bool forceCloseRunningApps = false;
    bool autoUpgradeHomebrewFormulae = false;
    bool tandrelSelfUpdateCheck = true;
    bool tandrelSelfUpdateInstall = false;
    bool autoSummarizeReleaseNotes = false;
    std::set<std::string> sidebarVisibleFilters;
    double dailyRefreshTime = 0;  // seconds since 1970
    std::set<std::string> suppressedTerminalDialogs;
    std::set<std::string> skippedUpdateIds;  // "<bundle identifier>::<version>"
    std::set<std::string> completedLauncherUpdates;
    std::set<std::string> brewCaskRevisionBundleIDs;
    bool showMissingSourcesBanner = true;
    bool hasCompletedOnboarding = false;
    std::map<Uuid, IgnoredAppMetadata> ignoredAppMetadata;
};

struct EnabledSources {
    bool appStore = true;
    bool sparkle = true;
    bool homebrew = true;
    bool github = true;
    bool operator==(const EnabledSources&) const = default;
};

// Every user setting of the program over its user defaults, and the history of finished updates.
// One store per process, created on the main thread and used only there.
//
// Every change of a setting writes the whole set back at once (one write of the defaults file),
// except the text scale, which is written 0.3 s after its last change; the version-branch
// selections and the update history are written only by their own operations. Loading writes
// nothing unless a language was stored, which is then applied.
//
// Observers: willChange is told a field's name before it changes, didChange after.
class PreferencesStore final : public VersionBranchSelectionStoring, public ArchitectureOverrideReading {
public:
    struct Options {
        // The application's standard defaults ("AppleLanguages"); none: the store's own defaults.
        UserDefaults* standardDefaults = nullptr;
        // The desktop-wide defaults the system language list is read from; none: no list.
        UserDefaults* globalDefaults = nullptr;
        std::filesystem::path homeFolder;          // for the default scan folders
        // The computer's shared application folder, the first default scan folder (tests give
        // one of their own, so that nothing of the machine's is scanned).
        std::filesystem::path applicationsFolder = "/Applications";
        std::filesystem::path localizationFolder;  // holds the "<code>.lproj" language folders
        DisplayEffects* displayEffects = nullptr;  // none: settings change, nothing visible happens
        LoginItemServicing* loginItems = nullptr;
        // Whether the running copy is the installed one (launch at login changes only there).
        std::function<bool()> isInstalledApplicationCopy;
        std::function<double()> wallClock;  // seconds since 1970; none: the system clock
    };

    static constexpr int historyRetentionDays = 30;
    static constexpr double textScaleSaveDelay = 0.3;
    static constexpr std::string_view updateHistoryKey = "updateHistory";
    // Where a stored history that cannot be read whole is kept (then ".2", ".3", ...), so that the
    // next save of the history never overwrites it.
    static constexpr std::string_view unreadableUpdateHistoryKey = "updateHistory.unreadable";
    static constexpr std::string_view appleLanguagesKey = "AppleLanguages";
    static constexpr std::string_view installedCopyMessage =
        "Open the installed copy of Tandrel in Applications to change login settings. Preview builds leave its "
        "registration unchanged.";
    static constexpr std::string_view blockedMessage =
        "Blocked by the desktop. Open your autostart settings, find Tandrel, and allow it.";

    PreferencesStore(UserDefaults& defaults, MainExecutor& main, Clock& clock, Options options);
    ~PreferencesStore() override;
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // What observers are told changed.
    enum class Field {
        appLanguage, appListIconSize, appearanceMode, autoCheckForUpdates, autoInstallDay, autoInstallHour,
        autoInstallInterval, autoInstallMinute, autoInstallUpdates, autoSummarizeReleaseNotes,
        autoUpgradeHomebrewFormulae, brewCaskRevisionBundleIDs, completedLauncherUpdates, customAppRules,
        dailyRefreshTime, displayMode, enableAppStore, enableGitHub, enableHomebrew, enableSparkle,
        excludedPaths, forceCloseRunningApps, hasCompletedOnboarding, hideSelfManagedApps, ignoredAppIds,
        ignoredAppMetadata, languageRevision, launchAtLogin, launchAtLoginErrorMessage,
        menuBarOnlyWithUpdates, scanPaths, showArchitectureBadge, showBadgeCount, showBetaUpdates,
        showMenuBarBadgeCount, showMenuBarIcon, showMissingSourcesBanner, showUpToDateDots,
        sidebarVisibleFilters, skippedUpdateIds, suppressedTerminalDialogs, tandrelSelfUpdateCheck,
        tandrelSelfUpdateInstall, textScale, updateCheckDay, updateCheckHour, updateCheckInterval,
        updateCheckMinute, updateHistoryRevision, useCustomCheckSchedule, useCustomInstallSchedule,
        versionBranches,
    };

    Signal<Field> willChange;
    Signal<Field> didChange;

    const Settings& settings() const { return settings_; }
    // The per-application architecture overrides, read afresh from the standard defaults on every
    // call (a change written to the file by another process is seen). Any thread: it reads only
    // the defaults, which are thread-safe.
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override;
    std::int64_t languageRevision() const { return languageRevision_; }
    const std::optional<std::string>& launchAtLoginErrorMessage() const { return launchAtLoginErrorMessage_; }
    std::int64_t updateHistoryRevision() const { return updateHistoryRevision_; }
    EnabledSources enabledSources() const;

    // ---- settings with follow-up effects ----
    void setDisplayMode(DisplayMode value);        // save, then applyDisplayMode
    void setAppearanceMode(AppearanceMode value);  // save, then the appearance in force
    void setAppLanguage(AppLanguage value);        // save, then applyLanguage
    void setTextScale(double value);               // the scale in force at once; saved 0.3 s later
    // The launchAtLogin setting: unless the store is mirroring the system, save, then
    // syncLaunchAtLogin.
    void setLaunchAtLoginPreference(bool value);

    // ---- settings that save ----
    void setAppListIconSize(double value) { assign(&Settings::appListIconSize, value, PreferencesStore::Field::appListIconSize); }
    void setShowArchitectureBadge(bool value) { assign(&Settings::showArchitectureBadge, value, PreferencesStore::Field::showArchitectureBadge); }
    void setShowUpToDateDots(bool value) { assign(&Settings::showUpToDateDots, value, PreferencesStore::Field::showUpToDateDots); }
    void setAutoCheckForUpdates(bool value) { assign(&Settings::autoCheckForUpdates, value, PreferencesStore::Field::autoCheckForUpdates); }
    void setUseCustomCheckSchedule(bool value) {
        assign(&Settings::useCustomCheckSchedule, value, PreferencesStore::Field::useCustomCheckSchedule);
    }
    void setUpdateCheckInterval(double value) { assign(&Settings::updateCheckInterval, value, PreferencesStore::Field::updateCheckInterval); }
    void setUpdateCheckHour(std::int64_t value) { assign(&Settings::updateCheckHour, value, PreferencesStore::Field::updateCheckHour); }
    void setUpdateCheckMinute(std::int64_t value) { assign(&Settings::updateCheckMinute, value, PreferencesStore::Field::updateCheckMinute); }
    void setUpdateCheckDay(std::int64_t value) { assign(&Settings::updateCheckDay, value, PreferencesStore::Field::updateCheckDay); }
    void setShowBadgeCount(bool value) { assign(&Settings::showBadgeCount, value, PreferencesStore::Field::showBadgeCount); }
    void setShowMenuBarIcon(bool value) { assign(&Settings::showMenuBarIcon, value, PreferencesStore::Field::showMenuBarIcon); }
    void setMenuBarOnlyWithUpdates(bool value) {
        assign(&Settings::menuBarOnlyWithUpdates, value, PreferencesStore::Field::menuBarOnlyWithUpdates);
    }
    void setShowMenuBarBadgeCount(bool value) { assign(&Settings::showMenuBarBadgeCount, value, PreferencesStore::Field::showMenuBarBadgeCount); }
    void setScanPaths(std::vector<Url> value) { assign(&Settings::scanPaths, std::move(value), PreferencesStore::Field::scanPaths); }
    void setExcludedPaths(std::vector<std::string> value) {
        assign(&Settings::excludedPaths, std::move(value), PreferencesStore::Field::excludedPaths);
    }
    void setHideSelfManagedApps(bool value) { assign(&Settings::hideSelfManagedApps, value, PreferencesStore::Field::hideSelfManagedApps); }
    void setEnableAppStore(bool value) { assign(&Settings::enableAppStore, value, PreferencesStore::Field::enableAppStore); }
    void setEnableSparkle(bool value) { assign(&Settings::enableSparkle, value, PreferencesStore::Field::enableSparkle); }
    void setEnableHomebrew(bool value) { assign(&Settings::enableHomebrew, value, PreferencesStore::Field::enableHomebrew); }
    void setEnableGitHub(bool value) { assign(&Settings::enableGitHub, value, PreferencesStore::Field::enableGitHub); }
    void setCustomAppRules(std::map<std::string, CustomAppRule> value) {
        assign(&Settings::customAppRules, std::move(value), PreferencesStore::Field::customAppRules);
    }
    void setIgnoredAppIds(std::set<Uuid> value) { assign(&Settings::ignoredAppIds, std::move(value), PreferencesStore::Field::ignoredAppIds); }
    void setShowBetaUpdates(bool value) { assign(&Settings::showBetaUpdates, value, PreferencesStore::Field::showBetaUpdates); }
    void setAutoInstallUpdates(bool value) { assign(&Settings::autoInstallUpdates, value, PreferencesStore::Field::autoInstallUpdates); }
    void setUseCustomInstallSchedule(bool value) {
        assign(&Settings::useCustomInstallSchedule, value, PreferencesStore::Field::useCustomInstallSchedule);
    }
    void setAutoInstallHour(std::int64_t value) { assign(&Settings::autoInstallHour, value, PreferencesStore::Field::autoInstallHour); }
    void setAutoInstallMinute(std::int64_t value) { assign(&Settings::autoInstallMinute, value, PreferencesStore::Field::autoInstallMinute); }
    void setAutoInstallDay(std::int64_t value) { assign(&Settings::autoInstallDay, value, PreferencesStore::Field::autoInstallDay); }
    void setAutoInstallInterval(double value) { assign(&Settings::autoInstallInterval, value, PreferencesStore::Field::autoInstallInterval); }
    void setForceCloseRunningApps(bool value) { assign(&Settings::forceCloseRunningApps, value, PreferencesStore::Field::forceCloseRunningApps); }
    void setAutoUpgradeHomebrewFormulae(bool value) {
        assign(&Settings::autoUpgradeHomebrewFormulae, value, PreferencesStore::Field::autoUpgradeHomebrewFormulae);
    }
    void setTandrelSelfUpdateCheck(bool value) {
        assign(&Settings::tandrelSelfUpdateCheck, value, PreferencesStore::Field::tandrelSelfUpdateCheck);
    }
    void setTandrelSelfUpdateInstall(bool value) {
        assign(&Settings::tandrelSelfUpdateInstall, value, PreferencesStore::Field::tandrelSelfUpdateInstall);
    }
    void setAutoSummarizeReleaseNotes(bool value) {
        assign(&Settings::autoSummarizeReleaseNotes, value, PreferencesStore::Field::autoSummarizeReleaseNotes);
    }
    void setSidebarVisibleFilters(std::set<std::string> value) {
        assign(&Settings::sidebarVisibleFilters, std::move(value), PreferencesStore::Field::sidebarVisibleFilters);
    }
    void setDailyRefreshTime(double value) { assign(&Settings::dailyRefreshTime, value, PreferencesStore::Field::dailyRefreshTime); }
    void setSuppressedTerminalDialogs(std::set<std::string> value) {
        assign(&Settings::suppressedTerminalDialogs, std::move(value), PreferencesStore::Field::suppressedTerminalDialogs);
    }
    void setSkippedUpdateIds(std::set<std::string> value) {
        assign(&Settings::skippedUpdateIds, std::move(value), PreferencesStore::Field::skippedUpdateIds);
    }
    void setCompletedLauncherUpdates(std::set<std::string> value) {
        assign(&Settings::completedLauncherUpdates, std::move(value), PreferencesStore::Field::completedLauncherUpdates);
    }
    void setBrewCaskRevisionBundleIDs(std::set<std::string> value) {
        assign(&Settings::brewCaskRevisionBundleIDs, std::move(value), PreferencesStore::Field::brewCaskRevisionBundleIDs);
    }
    void setShowMissingSourcesBanner(bool value) {
        assign(&Settings::showMissingSourcesBanner, value, PreferencesStore::Field::showMissingSourcesBanner);
    }
    void setHasCompletedOnboarding(bool value) { assign(&Settings::hasCompletedOnboarding, value, PreferencesStore::Field::hasCompletedOnboarding); }
    void setIgnoredAppMetadata(std::map<Uuid, IgnoredAppMetadata> value) {
        assign(&Settings::ignoredAppMetadata, std::move(value), PreferencesStore::Field::ignoredAppMetadata);
    }

    // Writes every setting (not the version branches) and the two hour flags in one pass.
    void save();

    // ---- version branches ----
    std::optional<VersionBranchSelection> versionBranchSelection(const AppInstallation& installation) const override;
    void setVersionBranchSelection(const std::optional<VersionBranchSelection>& selection,
                                   const AppInstallation& installation) override;

    // ---- update history ----
    void addUpdateHistoryEntry(const UpdateHistoryEntry& entry);
    std::vector<UpdateHistoryEntry> recentUpdateHistory(int days);
    std::vector<UpdateHistoryEntry> allUpdateHistory();
    void clearUpdateHistory();
    // The one way the history reaches the defaults: a snapshot older than the last one stored is
    // dropped, so a newer list is never overwritten by an older one.
    void storeUpdateHistory(const UpdateHistoryManager::Snapshot& snapshot);

    // The stored entries, each read on its own: an entry that cannot be read is dropped (and
    // logged), the others stay.
    static std::vector<UpdateHistoryEntry> loadUpdateHistory(const UserDefaults& defaults);
    // When the stored history is not a JSON array of readable entries, copies the stored value
    // unchanged under the first free unreadable-history key and returns that key; else none.
    static std::optional<std::string> setAsideUnreadableUpdateHistory(UserDefaults& defaults);
    static void saveUpdateHistory(const std::vector<UpdateHistoryEntry>& entries, UserDefaults& defaults);

    // ---- applications, versions, filters, folders ----
    void ignoreApp(const Uuid& appId, const std::optional<IgnoredAppMetadata>& metadata);
    void unignoreApp(const Uuid& appId);
    void skipVersion(std::string_view bundleIdentifier, std::string_view version);
    void clearSkippedVersions(std::string_view bundleIdentifier);
    void setSidebarFilterVisible(AppFilter filter, bool visible);
    void addScanPath(const Url& folder);
    void removeScanPath(const Url& folder);
    void addExcludedPath(const Url& folder);
    void removeExcludedPath(std::string_view path);

    // ---- display, language, launch at login ----
    void scheduleTextScaleSave();
    void applyLanguage();
    void syncInitialLaunchAtLogin();
    void syncLaunchAtLogin();
    // Registers (true) or unregisters the application as a login item, from the installed copy only.
    void setLaunchAtLogin(bool enabled);
    void applyDisplayMode();

    // The loaders of the settings with rules of their own.
    static std::set<std::string> loadSidebarVisibleFilters(const UserDefaults& defaults);
    static std::vector<Url> loadScanPaths(const UserDefaults& defaults, const std::filesystem::path& homeFolder,
                                          const std::filesystem::path& applicationsFolder = "/Applications");
    static Settings loadSettings(const UserDefaults& defaults, const std::filesystem::path& homeFolder, double now,
                                 const std::filesystem::path& applicationsFolder = "/Applications");
    // The shared application folder, then "Applications" in the home folder.
    static std::vector<Url> defaultScanPaths(const std::filesystem::path& homeFolder,
                                             const std::filesystem::path& applicationsFolder = "/Applications");

private:
    template <class T, class V>
    void publish(T& field, V&& value, Field name) {
        willChange.emit(name);
        field = std::forward<V>(value);
        didChange.emit(name);
    }
    template <class T, class V>
    void assign(T Settings::*member, V&& value, Field name) {
        publish(settings_.*member, std::forward<V>(value), name);
        save();
    }
    void setLaunchAtLoginErrorMessage(std::optional<std::string> message);
    void mirrorLaunchAtLogin(bool enabled);
    bool installedCopy() const;
    double now() const;

    UserDefaults& defaults_;
    MainExecutor& main_;
    Options options_;
    Settings settings_;
    std::int64_t languageRevision_ = 0;
    std::optional<std::string> launchAtLoginErrorMessage_;
    std::unique_ptr<UpdateHistoryManager> historyManager_;
    std::int64_t updateHistoryRevision_ = 0;
    std::optional<std::uint64_t> storedHistoryRevision_;
    bool isSyncingLaunchAtLogin_ = false;
    std::unique_ptr<DebounceTimer> textScaleSaveTask_;
    // Tasks posted to the main thread hold this weakly and do nothing once the store is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tandrel
