/*
 * Reads preferences out of the user defaults into one Settings value, keeps that value in memory,
 * and writes it back when a setting changes. Loading is done by free functions and static loaders
 * that turn missing or malformed keys into fallbacks, so construction goes on whatever was stored.
 * Changes go through setters that tell observers, then save, then apply effects outside the store
 * such as the Dock policy, the language table or the login item. Version branches and the update
 * history have keys of their own that save() leaves alone. Work posted to the main executor holds
 * a weak reference to alive_, so it does nothing once the store is gone.
 */
#include "settings/PreferencesStore.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/Clock.h"
#include "base/DebounceTimer.h"
#include "base/Dates.h"
#include "base/Log.h"
#include "base/MainExecutor.h"
#include "base/Text.h"
#include "model/AppInstallation.h"
#include "model/RecordCoding.h"
#include "platform/LoginItemService.h"
#include "platform/UserDefaults.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

// These flags tell a stored hour of 0, midnight, from an hour that was never stored. save() writes
// them beside the hours and hour() reads them.
constexpr const char* kUpdateCheckHourSet = "updateCheckHourSet";
constexpr const char* kAutoInstallHourSet = "autoInstallHourSet";

// The filters that every launch shows again, whatever was stored.
constexpr std::array<std::string_view, 6> kAlwaysVisibleFilters = {
    "updates_apps", "updates_command_line", "library_apps", "library_command_line", "homebrew_adoptable", "github"};

// ---- loading ----

std::optional<nlohmann::json> jsonData(const UserDefaults& defaults, std::string_view key) {
    // Absent bytes and bytes that do not parse give the same empty result, so callers have one
    // fallback path for both. A valid JSON null still counts as a value, and the callers' type
    // checks turn it away.
    auto bytes = defaults.dataForKey(key);
    if (!bytes) return std::nullopt;
    auto json = parseJson(*bytes);
    if (!json) return std::nullopt;
    return std::move(*json);
}

std::optional<std::vector<std::string>> stringArray(const nlohmann::json& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(json.size());
    for (const auto& element : json) {
        // One element of another type rejects the whole list: ["a", 3] gives no value rather than
        // ["a"]. Callers then use their fallback instead of a partial list.
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Reads a JSON array of strings written through jsonArray. Duplicates collapse in the set, and a
// list that cannot be read whole gives an empty set.
std::set<std::string> loadStringSet(const UserDefaults& defaults, std::string_view key) {
    auto json = jsonData(defaults, key);
    if (!json) return {};
    auto texts = stringArray(*json);
    if (!texts) return {};
    return std::set<std::string>(texts->begin(), texts->end());
}

std::set<Uuid> loadIgnoredAppIds(const UserDefaults& defaults) {
    auto json = jsonData(defaults, "ignoredAppIds");
    if (!json) return {};
    auto texts = stringArray(*json);
    if (!texts) return {};
    std::set<Uuid> ids;
    for (const std::string& text : *texts) {
        auto id = Uuid::parse(text);
        // A single text that is not a UUID empties the result, so the caller gets the complete set
        // or none of it.
        if (!id) return {};
        ids.insert(*id);
    }
    return ids;
}

// Expects a JSON object that maps a bundle identifier to a rule. Dates inside a rule count seconds
// since 2001, and save() must encode with the same setting or the dates would shift by 31 years.
std::map<std::string, CustomAppRule> loadCustomAppRules(const UserDefaults& defaults) {
    auto json = jsonData(defaults, kCustomAppRulesDefaultsKey);
    if (!json || !json->is_object()) return {};
    std::map<std::string, CustomAppRule> rules;
    for (const auto& [key, value] : json->items()) {
        auto rule = decodeRecord<CustomAppRule>(value, DateEncoding::secondsSince2001);
        if (!rule) return {};
        rules.emplace(key, std::move(*rule));
    }
    return rules;
}

std::map<Uuid, IgnoredAppMetadata> loadIgnoredAppMetadata(const UserDefaults& defaults) {
    auto json = jsonData(defaults, "ignoredAppMetadata");
    if (!json || !json->is_object()) return {};
    std::map<Uuid, IgnoredAppMetadata> metadata;
    for (const auto& [key, value] : json->items()) {
        auto id = Uuid::parse(key);
        auto record = decodeRecord<IgnoredAppMetadata>(value, DateEncoding::secondsSince2001);
        // The key must parse as a UUID and the value must decode. If either fails for one entry,
        // the whole map comes back empty.
        if (!id || !record) return {};
        metadata.emplace(*id, std::move(*record));
    }
    return metadata;
}

VersionBranchSelections loadVersionBranches(const UserDefaults& defaults) {
    auto json = jsonData(defaults, kVersionBranchSelectionsDefaultsKey);
    if (!json) return {};
    auto selections = decodeVersionBranchSelections(*json);
    if (!selections) return {};
    // Applies the rule that setVersionBranchSelection applies on the way in, so that memory holds
    // only selections that may be written back. Here only the offending entry goes, not the whole
    // map.
    std::erase_if(*selections, [](const auto& entry) { return !entry.second.isStorable(); });
    return std::move(*selections);
}

// Needed where the fallback may be true: a plain boolean read could not tell a missing key from a
// stored false.
bool presenceFlag(const UserDefaults& defaults, std::string_view key, bool fallback) {
    return defaults.hasKey(key) ? defaults.boolForKey(key) : fallback;
}

// Zero and negative numbers give the fallback, and so does NaN, because its comparison with 0 is
// false. A stored textScale of 0 therefore loads as 1.0.
double positiveNumber(const UserDefaults& defaults, std::string_view key, double fallback) {
    const double value = defaults.doubleForKey(key);
    return value > 0 ? value : fallback;
}

// A nonzero number is taken as it stands, without a range check. Zero is ambiguous, so the flag
// decides: 14 gives 14, 0 with the flag set gives 0, and 0 without the flag gives 9.
std::int64_t hour(const UserDefaults& defaults, std::string_view key, std::string_view flag) {
    const std::int64_t value = defaults.integerForKey(key);
    if (value != 0) return value;
    return defaults.boolForKey(flag) ? 0 : 9;
}

// Zero stands for "not stored" and becomes 2, so 0 cannot be used as a real day value. Other
// numbers pass unchecked.
std::int64_t weekday(const UserDefaults& defaults, std::string_view key) {
    const std::int64_t value = defaults.integerForKey(key);
    return value == 0 ? 2 : value;
}

// Today at 09:00 in the local calendar and time zone; `now` when that date cannot be formed.
double todayAtNine(double now) {
    // Rounding down rather than toward zero keeps times before 1970 in the right second: -0.5
    // becomes -1, not 0.
    std::time_t seconds = static_cast<std::time_t>(std::floor(now));
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return now;
    local.tm_hour = 9;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at nine. Keeping the flag of the
    // current moment would be an hour off on the day the clocks change, for example when it is
    // 00:30 and they move at 02:00.
    local.tm_isdst = -1;
    const std::time_t nine = std::mktime(&local);
    // mktime reports failure as -1. That value is also the last second before 1970, which is
    // treated as a failure too.
    if (nine == static_cast<std::time_t>(-1)) return now;
    return static_cast<double>(nine);
}

// The stored number counts from 2001 while Settings keeps seconds since 1970, so a stored 0
// becomes 978307200. save() converts the other way. Only an integer or real property is accepted,
// and anything else falls back to nine o'clock today, which may lie before or after the present
// moment.
double loadDailyRefreshTime(const UserDefaults& defaults, double now) {
    if (auto stored = defaults.object("dailyRefreshTime")) {
        const auto type = stored->type();
        if (type == PropertyList::Type::integer || type == PropertyList::Type::real)
            if (auto seconds = stored->asNumber()) return since1970From2001(*seconds);
    }
    return todayAtNine(now);
}

// ---- saving ----

void writeJsonData(UserDefaults& defaults, std::string_view key, const nlohmann::json& json) {
    auto bytes = encodeJson(json);
    if (!bytes) return;  // this key keeps its previous content
    (void)defaults.setData(key, std::move(*bytes));
}

// The set iterates in sorted order, so equal sets give the same array whatever order their texts
// were added in.
nlohmann::json jsonArray(const std::set<std::string>& texts) {
    nlohmann::json array = nlohmann::json::array();
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

// Brings a file URL to one standard spelling so that two URLs for the same folder can be compared.
// A URL that is not a file URL, or whose standardized form does not parse, is returned unchanged.
Url normalizedUrl(const Url& url) {
    if (auto path = pathFromFileURLText(url.absoluteString()))
        if (auto normalized = Url::parse(fileURLText(standardizedFilePath(*path)))) return *normalized;
    return url;
}

}  // namespace

// ---- IgnoredAppMetadata ----

void IgnoredAppMetadata::toJson(JsonWriter& writer) const {
    // These three keys are the ones fromJson requires. Renaming one on one side only would make
    // stored records unreadable, and loadIgnoredAppMetadata would then return an empty map.
    writer.set("name", name);
    writer.set("bundleIdentifier", bundleIdentifier);
    setFileLocation(writer, "installLocation", installLocation);
}

// All three fields are required, and the error returned is that of the first one that fails, in
// the order they are read here.
std::expected<IgnoredAppMetadata, JsonError> IgnoredAppMetadata::fromJson(const JsonReader& reader) {
    auto name = reader.required<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto bundleIdentifier = reader.required<std::string>("bundleIdentifier");
    if (!bundleIdentifier) return std::unexpected(bundleIdentifier.error());
    auto location = requiredFileLocation(reader, "installLocation");
    if (!location) return std::unexpected(location.error());
    // The values are matched to the struct by position. The first two are both strings, so
    // swapping them would compile and mix up name and identifier.
    return IgnoredAppMetadata{std::move(*name), std::move(*bundleIdentifier), std::move(*location)};
}

// ---- loading ----

std::vector<Url> PreferencesStore::defaultScanPaths(const std::filesystem::path& homeFolder,
                                                    const std::filesystem::path& applicationsFolder) {
    // The shared applications folder comes first and the Applications folder inside the home
    // folder second. A path that does not form a valid URL is left out.
    std::vector<Url> folders;
    if (auto applications = Url::parse(fileURLText(applicationsFolder))) folders.push_back(*applications);
    if (auto home = Url::parse(fileURLText(homeFolder / "Applications"))) folders.push_back(*home);
    return folders;
}

std::vector<Url> PreferencesStore::loadScanPaths(const UserDefaults& defaults, const std::filesystem::path& homeFolder,
                                                 const std::filesystem::path& applicationsFolder) {
    auto json = jsonData(defaults, "scanPaths");
    std::optional<std::vector<std::string>> texts;
    if (json) texts = stringArray(*json);
    // The defaults apply only when no readable list was stored. A stored empty list stays empty,
    // so a user who removed every folder does not get the standard ones back at the next launch.
    if (!texts) return defaultScanPaths(homeFolder, applicationsFolder);
    std::vector<Url> folders;
    // Unlike a wrong element type, a text that is no valid URL costs only that one folder.
    for (const std::string& text : *texts)
        if (auto url = Url::parse(text)) folders.push_back(*url);
    return folders;
}

// With nothing readable stored, every known filter is visible. Otherwise the stored set is taken,
// one name is removed and the always visible filters are added, so the result is never empty.
std::set<std::string> PreferencesStore::loadSidebarVisibleFilters(const UserDefaults& defaults) {
    auto json = jsonData(defaults, "sidebarVisibleFilters");
    std::optional<std::vector<std::string>> texts;
    if (json) texts = stringArray(*json);
    if (!texts) {
        std::set<std::string> all;
        for (AppFilter filter : kAllAppFilters) all.emplace(rawValue(filter));
        return all;
    }
    std::set<std::string> filters(texts->begin(), texts->end());
    // This name is dropped from older or foreign data on every load and is not put back by the
    // next loop.
    filters.erase("updates_available");
    for (std::string_view filter : kAlwaysVisibleFilters) filters.emplace(filter);
    return filters;
}

// Builds a complete Settings value without writing anything. Two things are not settled here: the
// language, which the constructor reads and applies through setAppLanguage, and the update
// history, which has its own loader. A key read here must be written by save() under the same name
// and in the same form, or the choice is lost at the next launch.
Settings PreferencesStore::loadSettings(const UserDefaults& d, const std::filesystem::path& homeFolder, double now,
                                       const std::filesystem::path& applicationsFolder) {
    Settings s;
    // A missing key leaves the default that Settings itself declares, while a stored text that
    // names no known mode gives menuBarOnly.
    if (auto text = d.stringForKey("displayMode")) s.displayMode = displayModeFromRaw(*text).value_or(DisplayMode::menuBarOnly);
    if (auto text = d.stringForKey("appearanceMode"))
        s.appearanceMode = appearanceModeFromRaw(*text).value_or(AppearanceMode::automatic);
    s.textScale = positiveNumber(d, "textScale", 1.0);
    s.appListIconSize = positiveNumber(d, "appListIconSize", 32);
    s.showArchitectureBadge = presenceFlag(d, "showArchitectureBadge", false);
    s.showUpToDateDots = presenceFlag(d, "showUpToDateDots", true);
    s.launchAtLogin = d.boolForKey("launchAtLogin");
    s.autoCheckForUpdates = presenceFlag(d, "autoCheckForUpdates", true);
    s.useCustomCheckSchedule = presenceFlag(d, "useCustomCheckSchedule", false);
    // Decided by the presence of the key, so a stored 0 is kept. autoInstallInterval below goes
    // through positiveNumber instead, where 0 turns into 86400.
    s.updateCheckInterval = d.hasKey("updateCheckInterval") ? d.doubleForKey("updateCheckInterval") : 3600;
    s.updateCheckHour = hour(d, "updateCheckHour", kUpdateCheckHourSet);
    s.updateCheckMinute = d.integerForKey("updateCheckMinute");
    s.updateCheckDay = weekday(d, "updateCheckDay");
    s.showBadgeCount = presenceFlag(d, "showBadgeCount", true);
    s.showMenuBarIcon = presenceFlag(d, "showMenuBarIcon", true);
    s.menuBarOnlyWithUpdates = presenceFlag(d, "menuBarOnlyWithUpdates", false);
    s.showMenuBarBadgeCount = presenceFlag(d, "showMenuBarBadgeCount", true);
    s.scanPaths = loadScanPaths(d, homeFolder, applicationsFolder);
    s.excludedPaths = d.stringArrayForKey("excludedPaths").value_or(std::vector<std::string>{});
    s.hideSelfManagedApps = presenceFlag(d, "hideSelfManagedApps", false);
    s.enableAppStore = presenceFlag(d, "enableAppStore", true);
    s.enableSparkle = presenceFlag(d, "enableSparkle", true);
    s.enableHomebrew = presenceFlag(d, "enableHomebrew", true);
    s.enableGitHub = presenceFlag(d, "enableGitHub", true);
    s.customAppRules = loadCustomAppRules(d);
    s.ignoredAppIds = loadIgnoredAppIds(d);
    s.versionBranches = loadVersionBranches(d);
    s.showBetaUpdates = presenceFlag(d, "showBetaUpdates", false);
    s.autoInstallUpdates = presenceFlag(d, "autoInstallUpdates", false);
    s.useCustomInstallSchedule = presenceFlag(d, "useCustomInstallSchedule", false);
    s.autoInstallHour = hour(d, "autoInstallHour", kAutoInstallHourSet);
    s.autoInstallMinute = d.integerForKey("autoInstallMinute");
    s.autoInstallDay = weekday(d, "autoInstallDay");
    s.autoInstallInterval = positiveNumber(d, "autoInstallInterval", 86400);
    s.forceCloseRunningApps = presenceFlag(d, "forceCloseRunningApps", false);
    s.autoUpgradeHomebrewFormulae = presenceFlag(d, "autoUpgradeHomebrewFormulae", false);
    s.tandrelSelfUpdateCheck = presenceFlag(d, "tandrelSelfUpdateCheck", true);
    s.tandrelSelfUpdateInstall = presenceFlag(d, "tandrelSelfUpdateInstall", false);
    s.autoSummarizeReleaseNotes = presenceFlag(d, "autoSummarizeReleaseNotes", false);
    s.sidebarVisibleFilters = loadSidebarVisibleFilters(d);
    s.dailyRefreshTime = loadDailyRefreshTime(d, now);
    s.suppressedTerminalDialogs = loadStringSet(d, "suppressedTerminalDialogs");
    s.skippedUpdateIds = loadStringSet(d, "skippedUpdateIds");
    s.completedLauncherUpdates = loadStringSet(d, "completedLauncherUpdates");
    s.brewCaskRevisionBundleIDs = loadStringSet(d, "brewCaskRevisionBundleIDs");
    s.showMissingSourcesBanner = presenceFlag(d, "showMissingSourcesBanner", true);
    s.hasCompletedOnboarding = d.boolForKey("hasCompletedOnboarding");
    s.ignoredAppMetadata = loadIgnoredAppMetadata(d);
    return s;
}

// Returns the entries that decode, in stored order. A missing value, or one that is not an array,
// gives an empty history. The defaults are not touched, so keeping damaged data is left to
// setAsideUnreadableUpdateHistory.
std::vector<UpdateHistoryEntry> PreferencesStore::loadUpdateHistory(const UserDefaults& defaults) {
    auto json = jsonData(defaults, updateHistoryKey);
    if (!json || !json->is_array()) return {};
    std::vector<UpdateHistoryEntry> entries;
    for (const auto& element : *json) {
        // An entry this version cannot read is dropped alone; the others stay.
        auto entry = decodeRecord<UpdateHistoryEntry>(element, DateEncoding::secondsSince2001);
        if (!entry) {
            writeLog("Dropped an unreadable update history entry: " + entry.error().description(),
                     UpdateLogLevel::warning, "Preferences");
            continue;
        }
        if (entry->sourceType == AppSourceType::appStore) {
            // Case and surrounding blanks are removed before the comparison, so " COM.Example.App
            // " is looked up as "com.example.app". Entries in the avoided list must therefore be
            // lower case to match.
            const std::string normalized = toLower(trimWhitespace(entry->bundleIdentifier));
            if (std::find(kAvoidedAppStoreBundleIdentifiers.begin(), kAvoidedAppStoreBundleIdentifiers.end(),
                          normalized) != kAvoidedAppStoreBundleIdentifiers.end())
                continue;
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Copies the stored value to a spare key when any part of it cannot be decoded, and returns that
// key. No value means nothing was set aside: there was no history, it was readable, or the copy
// could not be written. Entries that loadUpdateHistory leaves out on purpose do not count as
// unreadable.
std::optional<std::string> PreferencesStore::setAsideUnreadableUpdateHistory(UserDefaults& defaults) {
    auto stored = defaults.object(updateHistoryKey);
    if (!stored) return std::nullopt;
    // The raw object was fetched first, so a value that yields no JSON at all is still kept, in
    // whatever type it was stored.
    const auto json = jsonData(defaults, updateHistoryKey);
    bool readable = json && json->is_array();
    if (readable)
        for (const auto& element : *json)
            if (!decodeRecord<UpdateHistoryEntry>(element, DateEncoding::secondsSince2001)) readable = false;
    if (readable) return std::nullopt;
    std::string key(unreadableUpdateHistoryKey);
    // Finds a free key so that an earlier copy is not overwritten. If the plain key is taken it
    // tries the same key with ".2", then ".3", and so on.
    for (int suffix = 2; defaults.hasKey(key); ++suffix) key = std::string(unreadableUpdateHistoryKey) + "." + std::to_string(suffix);
    // When the copy fails, the caller learns that nothing was set aside and so does not overwrite
    // the original during construction.
    if (!defaults.set(key, std::move(*stored))) return std::nullopt;
    writeLog("The stored update history could not be read whole; it was kept under " + key + ".",
             UpdateLogLevel::warning, "Preferences");
    return key;
}

void PreferencesStore::saveUpdateHistory(const std::vector<UpdateHistoryEntry>& entries, UserDefaults& defaults) {
    nlohmann::json array = nlohmann::json::array();
    for (const UpdateHistoryEntry& entry : entries) array.push_back(encodeRecord(entry, DateEncoding::secondsSince2001));
    writeJsonData(defaults, updateHistoryKey, array);
}

// ---- the store ----

PreferencesStore::PreferencesStore(UserDefaults& defaults, MainExecutor& main, Clock& clock, Options options)
    : defaults_(defaults), main_(main), options_(std::move(options)) {
    // One reading of the clock serves the whole construction, so the refresh time and the pruning
    // of the history are based on the same moment.
    const double started = now();
    settings_ = loadSettings(defaults_, options_.homeFolder, started, options_.applicationsFolder);
    // Must come before the history is stored below: that write replaces the damaged original, and
    // this copy is then the only complete one.
    const bool setAside = setAsideUnreadableUpdateHistory(defaults_).has_value();
    historyManager_ = std::make_unique<UpdateHistoryManager>(loadUpdateHistory(defaults_), historyRetentionDays, started);
    // The readable part replaces what was kept aside, so the next launch does not keep it again.
    if (setAside) storeUpdateHistory(historyManager_->pruneSnapshot(started));
    // The callback uses this without a check, which is why the destructor destroys the timer
    // explicitly.
    textScaleSaveTask_ = std::make_unique<DebounceTimer>(clock, main_, textScaleSaveDelay, [this] { save(); });

    // The process-wide values are set directly from the loaded settings, without signals, because
    // no observer can be connected to a store that is still being built.
    setCurrentAppearanceMode(settings_.appearanceMode);
    setCurrentTextScale(settings_.textScale);
    // Applying the appearance waits for the executor. By then the store may be gone, so the weak
    // pointer is tested before options_ is touched. The mode is captured by value, so it is the
    // one loaded at launch.
    main_.post([weak = std::weak_ptr<int>(alive_), this, mode = settings_.appearanceMode] {
        if (weak.expired() || options_.displayEffects == nullptr) return;
        applyAppearance(mode, *options_.displayEffects);
    });

    // An absent or unknown language leaves the defaults as they are and applies nothing. A known
    // one goes through the normal setter, which also calls save(), so the settings and the timer
    // must be in place before this point.
    if (auto text = defaults_.stringForKey("appLanguage"))
        if (auto language = appLanguageFromRaw(*text)) setAppLanguage(*language);
    // Runs last because it may publish a change, which needs the rest of the store to be ready.
    syncInitialLaunchAtLogin();
}

// Dropping alive_ first makes the weak pointers in posted tasks expire, so a task that runs later
// returns before it reaches a member.
PreferencesStore::~PreferencesStore() {
    alive_.reset();
    textScaleSaveTask_.reset();  // stops the timer before the rest of the store goes
}

// Reads from the defaults on each call instead of from settings_, after a reload that picks up
// changes made on disk by others. No dictionary gives no value, which differs from an empty
// dictionary.
std::optional<ArchitectureOverrideDictionary> PreferencesStore::architectureOverrideDictionary() const {
    UserDefaults& standard = options_.standardDefaults ? *options_.standardDefaults : defaults_;
    standard.reloadIfChangedOnDisk();
    const auto stored = standard.dictionaryForKey(kArchitectureOverrideKey);
    if (!stored) return std::nullopt;
    ArchitectureOverrideDictionary overrides;
    for (const auto& [key, value] : *stored) {
        // A value that is not text keeps its key with an empty optional, so the reader can tell a
        // malformed override from one that does not exist.
        const std::string* text = value.asString();
        overrides.emplace(key, text ? std::optional<std::string>(*text) : std::nullopt);
    }
    return overrides;
}

// Seconds since 1970, from the injected wall clock if there is one. The pruning and the default
// refresh time depend on it, so a test can fix the date.
double PreferencesStore::now() const { return options_.wallClock ? options_.wallClock() : nowSince1970(); }

// The four flags are passed by position, so their order must match the declaration of
// EnabledSources.
EnabledSources PreferencesStore::enabledSources() const {
    return EnabledSources{settings_.enableAppStore, settings_.enableSparkle, settings_.enableHomebrew,
                          settings_.enableGitHub};
}

// Writes the settings as one batch, whichever of them changed. versionBranches is absent here:
// setVersionBranchSelection writes that key itself, so changing it elsewhere would not be saved.
// Results of single writes are ignored, and a failure is not reported to the caller.
void PreferencesStore::save() {
    UserDefaults& d = defaults_;
    const Settings& s = settings_;
    (void)d.batch([&] {
        (void)d.setString("displayMode", std::string(rawValue(s.displayMode)));
        (void)d.setString("appearanceMode", std::string(rawValue(s.appearanceMode)));
        (void)d.setString("appLanguage", std::string(rawValue(s.appLanguage)));
        (void)d.setDouble("textScale", s.textScale);
        (void)d.setDouble("appListIconSize", s.appListIconSize);
        (void)d.setBool("showArchitectureBadge", s.showArchitectureBadge);
        (void)d.setBool("showUpToDateDots", s.showUpToDateDots);
        (void)d.setBool("launchAtLogin", s.launchAtLogin);
        (void)d.setBool("autoCheckForUpdates", s.autoCheckForUpdates);
        (void)d.setBool("useCustomCheckSchedule", s.useCustomCheckSchedule);
        (void)d.setDouble("updateCheckInterval", s.updateCheckInterval);
        (void)d.setInteger("updateCheckHour", s.updateCheckHour);
        (void)d.setBool(kUpdateCheckHourSet, true);
        (void)d.setInteger("updateCheckMinute", s.updateCheckMinute);
        (void)d.setInteger("updateCheckDay", s.updateCheckDay);
        (void)d.setBool("showBadgeCount", s.showBadgeCount);
        (void)d.setBool("showMenuBarIcon", s.showMenuBarIcon);
        (void)d.setBool("menuBarOnlyWithUpdates", s.menuBarOnlyWithUpdates);
        (void)d.setBool("showMenuBarBadgeCount", s.showMenuBarBadgeCount);
        // Starting from array() makes an empty list come out as []. A default-constructed value
        // would be null, which loadScanPaths cannot read as a list and would replace with the
        // standard folders.
        nlohmann::json folders = nlohmann::json::array();
        for (const Url& folder : s.scanPaths) folders.push_back(folder.absoluteString());
        writeJsonData(d, "scanPaths", folders);
        (void)d.setStringArray("excludedPaths", s.excludedPaths);
        (void)d.setBool("hideSelfManagedApps", s.hideSelfManagedApps);
        (void)d.setBool("enableAppStore", s.enableAppStore);
        (void)d.setBool("enableSparkle", s.enableSparkle);
        (void)d.setBool("enableHomebrew", s.enableHomebrew);
        (void)d.setBool("enableGitHub", s.enableGitHub);
        // An explicit object keeps an empty map as {}, the type loadCustomAppRules checks for.
        nlohmann::json rules = nlohmann::json::object();
        for (const auto& [bundleIdentifier, rule] : s.customAppRules)
            rules[bundleIdentifier] = encodeRecord(rule, DateEncoding::secondsSince2001);
        writeJsonData(d, kCustomAppRulesDefaultsKey, rules);
        nlohmann::json ids = nlohmann::json::array();
        for (const Uuid& id : s.ignoredAppIds) ids.push_back(id.text());
        writeJsonData(d, "ignoredAppIds", ids);
        (void)d.setBool("showBetaUpdates", s.showBetaUpdates);
        (void)d.setBool("autoInstallUpdates", s.autoInstallUpdates);
        (void)d.setBool("useCustomInstallSchedule", s.useCustomInstallSchedule);
        (void)d.setInteger("autoInstallHour", s.autoInstallHour);
        (void)d.setBool(kAutoInstallHourSet, true);
        (void)d.setInteger("autoInstallMinute", s.autoInstallMinute);
        (void)d.setInteger("autoInstallDay", s.autoInstallDay);
        (void)d.setDouble("autoInstallInterval", s.autoInstallInterval);
        (void)d.setBool("forceCloseRunningApps", s.forceCloseRunningApps);
        (void)d.setBool("autoUpgradeHomebrewFormulae", s.autoUpgradeHomebrewFormulae);
        (void)d.setBool("tandrelSelfUpdateCheck", s.tandrelSelfUpdateCheck);
        (void)d.setBool("tandrelSelfUpdateInstall", s.tandrelSelfUpdateInstall);
        (void)d.setBool("autoSummarizeReleaseNotes", s.autoSummarizeReleaseNotes);
        writeJsonData(d, "sidebarVisibleFilters", jsonArray(s.sidebarVisibleFilters));
        (void)d.setDouble("dailyRefreshTime", since2001From1970(s.dailyRefreshTime));
        writeJsonData(d, "suppressedTerminalDialogs", jsonArray(s.suppressedTerminalDialogs));
        writeJsonData(d, "skippedUpdateIds", jsonArray(s.skippedUpdateIds));
        writeJsonData(d, "completedLauncherUpdates", jsonArray(s.completedLauncherUpdates));
        writeJsonData(d, "brewCaskRevisionBundleIDs", jsonArray(s.brewCaskRevisionBundleIDs));
        (void)d.setBool("showMissingSourcesBanner", s.showMissingSourcesBanner);
        (void)d.setBool("hasCompletedOnboarding", s.hasCompletedOnboarding);
        // Keyed by the UUID's text, since JSON object keys are strings. loadIgnoredAppMetadata
        // parses them back.
        nlohmann::json metadata = nlohmann::json::object();
        for (const auto& [id, record] : s.ignoredAppMetadata)
            metadata[id.text()] = encodeRecord(record, DateEncoding::secondsSince2001);
        writeJsonData(d, "ignoredAppMetadata", metadata);
    });
}

// ---- settings with follow-up effects ----

void PreferencesStore::setDisplayMode(DisplayMode value) {
    // The value is published and saved before its effects, because applyDisplayMode reads the mode
    // from settings_ rather than taking it as an argument.
    publish(settings_.displayMode, value, PreferencesStore::Field::displayMode);
    save();
    applyDisplayMode();
}

void PreferencesStore::setAppearanceMode(AppearanceMode value) {
    // The process-wide value is in force before observers hear of the change: what they redraw
    // reads it.
    willChange.emit(PreferencesStore::Field::appearanceMode);
    settings_.appearanceMode = value;
    setCurrentAppearanceMode(value);
    didChange.emit(PreferencesStore::Field::appearanceMode);
    save();
    if (options_.displayEffects != nullptr) applyAppearance(value, *options_.displayEffects);
}

void PreferencesStore::setAppLanguage(AppLanguage value) {
    // applyLanguage reads settings_.appLanguage, so the new value has to be in place first.
    // Observers get two signals: this one for the choice, and the languageRevision one once the
    // strings are loaded.
    publish(settings_.appLanguage, value, PreferencesStore::Field::appLanguage);
    save();
    applyLanguage();
}

void PreferencesStore::setTextScale(double value) {
    // As with the appearance: the scale observers read is the new one.
    willChange.emit(PreferencesStore::Field::textScale);
    settings_.textScale = value;
    setCurrentTextScale(value);
    didChange.emit(PreferencesStore::Field::textScale);
    scheduleTextScaleSave();
}

void PreferencesStore::setLaunchAtLoginPreference(bool value) {
    publish(settings_.launchAtLogin, value, PreferencesStore::Field::launchAtLogin);
    // Set while mirrorLaunchAtLogin copies the system's state into the setting. Going on would
    // send that state back to the login item service as a new request. A mirrored value is
    // therefore not saved here, but goes out with the next save().
    if (isSyncingLaunchAtLogin_) return;
    save();
    syncLaunchAtLogin();
}

// The text scale is the one setter here that does not save at once. A run of quick changes ends in
// one save() after textScaleSaveDelay, while the new scale is already in use.
void PreferencesStore::scheduleTextScaleSave() { textScaleSaveTask_->schedule(); }

// Turns the mode into two effects: whether the menu bar icon shows, and the activation policy. The
// icon setting is overwritten each time, so dockOnly hides an icon that was shown before. Without
// display effects only the icon setting changes.
void PreferencesStore::applyDisplayMode() {
    switch (settings_.displayMode) {
        case DisplayMode::dockAndMenuBar:
            setShowMenuBarIcon(true);
            if (options_.displayEffects) options_.displayEffects->setActivationPolicy(ActivationPolicy::regular);
            break;
        case DisplayMode::dockOnly:
            setShowMenuBarIcon(false);
            if (options_.displayEffects) options_.displayEffects->setActivationPolicy(ActivationPolicy::regular);
            break;
        case DisplayMode::menuBarOnly:
            setShowMenuBarIcon(true);
            if (options_.displayEffects) {
                // The policy changes before the activation, so the app is brought forward in its
                // new role.
                options_.displayEffects->setActivationPolicy(ActivationPolicy::accessory);
                options_.displayEffects->activateIgnoringOtherApps();
            }
            break;
    }
}

// Writes the language list to the standard defaults, swaps the table of strings and raises the
// revision, in that order. Observers that redraw on the revision then find the new strings already
// in the slot.
void PreferencesStore::applyLanguage() {
    UserDefaults& standard = options_.standardDefaults != nullptr ? *options_.standardDefaults : defaults_;
    if (settings_.appLanguage != AppLanguage::system) {
        const std::string code(rawValue(settings_.appLanguage));
        (void)standard.setStringArray(appleLanguagesKey, {code});
        // Stays null when there is no localization folder or the table does not load. The slot is
        // set all the same, so strings of the previously chosen language do not linger.
        std::shared_ptr<const LocalizedStrings> strings;
        if (!options_.localizationFolder.empty())
            if (auto table = LocalizedStrings::load(options_.localizationFolder / (code + ".lproj")))
                strings = std::make_shared<const LocalizedStrings>(std::move(*table));
        LanguageBundleSlot::shared().set(std::move(strings));
    } else {
        // Going back to the system language copies the global list over the app's own entry. If
        // there is no global list, the entry is removed, so the earlier choice does not stay in
        // force.
        std::optional<std::vector<std::string>> systemLanguages;
        if (options_.globalDefaults != nullptr) systemLanguages = options_.globalDefaults->stringArrayForKey(appleLanguagesKey);
        if (systemLanguages)
            (void)standard.setStringArray(appleLanguagesKey, *systemLanguages);
        else
            (void)standard.removeObject(appleLanguagesKey);
        LanguageBundleSlot::shared().set(nullptr);
    }
    (void)standard.synchronize();
    // The number itself means nothing; it grows by one so that observers see a change even when
    // the same language is applied again.
    publish(languageRevision_, languageRevision_ + 1, PreferencesStore::Field::languageRevision);
}

// True only if a login item service and the check for an installed copy were both supplied and the
// check says yes. Callers rely on this before they dereference options_.loginItems.
bool PreferencesStore::installedCopy() const {
    return options_.loginItems != nullptr && options_.isInstalledApplicationCopy &&
           options_.isInstalledApplicationCopy();
}

// Passes the system's state through the normal setter so that observers hear of it, with the flag
// raised to stop the setter from calling the service again. The flag must be lowered afterwards,
// or later choices by the user would be neither saved nor applied.
void PreferencesStore::mirrorLaunchAtLogin(bool enabled) {
    isSyncingLaunchAtLogin_ = true;
    setLaunchAtLoginPreference(enabled);
    isSyncingLaunchAtLogin_ = false;
}

void PreferencesStore::setLaunchAtLoginErrorMessage(std::optional<std::string> message) {
    publish(launchAtLoginErrorMessage_, std::move(message), PreferencesStore::Field::launchAtLoginErrorMessage);
}

// At launch the system's state wins over the stored preference, since the login item may have been
// changed in the system settings meanwhile. Nothing is registered or unregistered here.
void PreferencesStore::syncInitialLaunchAtLogin() {
    if (!installedCopy()) return;
    const bool enabled = options_.loginItems->status() == LoginItemStatus::enabled;
    if (enabled != settings_.launchAtLogin) mirrorLaunchAtLogin(enabled);
}

void PreferencesStore::syncLaunchAtLogin() {
    // Like the task it stands for, the request is not withdrawn by a later one: each applies the
    // value it captured, in order.
    const bool wanted = settings_.launchAtLogin;
    main_.post([weak = std::weak_ptr<int>(alive_), this, wanted] {
        if (weak.expired()) return;
        setLaunchAtLogin(wanted);
    });
}

// Asks the service for the change, then compares what it reports with what was wanted. At the end
// the preference follows the real state. For example, turning it on while the system still
// requires approval shows blockedMessage and sets the preference back to false.
void PreferencesStore::setLaunchAtLogin(bool enabled) {
    if (!installedCopy()) {
        // A copy that is not installed only gets the message. The service is not called and the
        // preference keeps the value the user chose.
        setLaunchAtLoginErrorMessage(std::string(installedCopyMessage));
        return;
    }
    LoginItemServicing& service = *options_.loginItems;
    // Clears the message of an earlier attempt. The test further down takes any message present as
    // one from this attempt, so this must come first.
    setLaunchAtLoginErrorMessage(std::nullopt);
    auto changed = enabled ? service.registerItem() : service.unregisterItem();
    if (!changed) {
        if (service.status() == LoginItemStatus::requiresApproval)
            setLaunchAtLoginErrorMessage(std::string(blockedMessage));
        else
            setLaunchAtLoginErrorMessage(changed.error().description());
    }
    // Asked again even after a reported success, because the call can succeed while the item is
    // not yet enabled.
    const LoginItemStatus state = service.status();
    const bool isEnabled = state == LoginItemStatus::enabled;
    // Adds a message only if the failed call has not already given one, so the more exact error is
    // not replaced by the general text.
    if (enabled != isEnabled && !launchAtLoginErrorMessage_) {
        if (state == LoginItemStatus::requiresApproval)
            setLaunchAtLoginErrorMessage(std::string(blockedMessage));
        else
            setLaunchAtLoginErrorMessage("Could not change launch-at-login status (current: " +
                                         std::string(description(state)) + ").");
    }
    if (isEnabled != settings_.launchAtLogin) mirrorLaunchAtLogin(isEnabled);
}

// ---- version branches ----

std::optional<VersionBranchSelection> PreferencesStore::versionBranchSelection(const AppInstallation& installation) const {
    // Asked for every row a list publishes: no key is made while there are no selections at all.
    if (settings_.versionBranches.empty()) return std::nullopt;
    auto found = settings_.versionBranches.find(versionBranchInstallationKey(installation));
    if (found == settings_.versionBranches.end()) return std::nullopt;
    return found->second;
}

void PreferencesStore::setVersionBranchSelection(const std::optional<VersionBranchSelection>& selection,
                                                 const AppInstallation& installation) {
    // A selection that may not be stored is refused without a signal, and the earlier selection
    // stays. An empty optional is different: it removes the entry.
    if (selection && !selection->isStorable()) return;
    const std::string key = versionBranchInstallationKey(installation);
    willChange.emit(PreferencesStore::Field::versionBranches);
    if (selection)
        settings_.versionBranches.insert_or_assign(key, *selection);
    else
        settings_.versionBranches.erase(key);
    didChange.emit(PreferencesStore::Field::versionBranches);
    // Writes the whole map under its own key, as save() does not include it.
    writeJsonData(defaults_, kVersionBranchSelectionsDefaultsKey,
                  encodeVersionBranchSelections(settings_.versionBranches));
}

// ---- update history ----

void PreferencesStore::storeUpdateHistory(const UpdateHistoryManager::Snapshot& snapshot) {
    // Skips a snapshot older than the one last written, so a late caller cannot bring back an
    // earlier history. After revision 5, a snapshot of revision 4 is ignored and another of
    // revision 5 is written again. Before the first write there is nothing to compare with.
    if (storedHistoryRevision_ && snapshot.revision < *storedHistoryRevision_) return;
    saveUpdateHistory(snapshot.entries, defaults_);
    storedHistoryRevision_ = snapshot.revision;
}

// The entry is stored in pruned form before the revision is published, so observers that respond
// to the signal find memory and defaults already up to date.
void PreferencesStore::addUpdateHistoryEntry(const UpdateHistoryEntry& entry) {
    historyManager_->add(entry, now());
    storeUpdateHistory(historyManager_->pruneSnapshot(now()));
    publish(updateHistoryRevision_, updateHistoryRevision_ + 1, PreferencesStore::Field::updateHistoryRevision);
}

// Answered from the manager's memory with the current time as the end of the period; the defaults
// are not read again.
std::vector<UpdateHistoryEntry> PreferencesStore::recentUpdateHistory(int days) {
    return historyManager_->entries(days, now());
}

std::vector<UpdateHistoryEntry> PreferencesStore::allUpdateHistory() { return historyManager_->prune(now()); }

void PreferencesStore::clearUpdateHistory() {
    // Clearing memory alone would let the old entries return at the next launch, so the snapshot
    // taken afterwards is stored as well.
    historyManager_->clear();
    storeUpdateHistory(historyManager_->pruneSnapshot(now()));
    publish(updateHistoryRevision_, updateHistoryRevision_ + 1, PreferencesStore::Field::updateHistoryRevision);
}

// ---- applications, versions, filters, folders ----

void PreferencesStore::ignoreApp(const Uuid& appId, const std::optional<IgnoredAppMetadata>& metadata) {
    // The set is changed in a copy and handed to the setter, so settings_ is not altered behind
    // the observers' backs. The other list changes below work the same way.
    auto ids = settings_.ignoredAppIds;
    ids.insert(appId);
    setIgnoredAppIds(std::move(ids));
    // Without metadata, a record kept from an earlier call stays as it is.
    if (metadata) {
        auto records = settings_.ignoredAppMetadata;
        records.insert_or_assign(appId, *metadata);
        setIgnoredAppMetadata(std::move(records));
    }
}

void PreferencesStore::unignoreApp(const Uuid& appId) {
    auto ids = settings_.ignoredAppIds;
    ids.erase(appId);
    setIgnoredAppIds(std::move(ids));
    // The metadata goes with the identifier, so no record is left for an app that is no longer
    // ignored.
    auto records = settings_.ignoredAppMetadata;
    records.erase(appId);
    setIgnoredAppMetadata(std::move(records));
}

// Skipped versions are kept as one text, such as "com.example.app::2.1". clearSkippedVersions
// depends on this form, so the separator must be the same in both.
void PreferencesStore::skipVersion(std::string_view bundleIdentifier, std::string_view version) {
    auto skipped = settings_.skippedUpdateIds;
    skipped.insert(std::string(bundleIdentifier) + "::" + std::string(version));
    setSkippedUpdateIds(std::move(skipped));
}

void PreferencesStore::clearSkippedVersions(std::string_view bundleIdentifier) {
    // The separator is part of the prefix: clearing "com.example.app" removes
    // "com.example.app::2.1" but leaves "com.example.app2::1.0" alone.
    const std::string prefix = std::string(bundleIdentifier) + "::";
    auto skipped = settings_.skippedUpdateIds;
    std::erase_if(skipped, [&](const std::string& entry) { return entry.starts_with(prefix); });
    setSkippedUpdateIds(std::move(skipped));
}

void PreferencesStore::setSidebarFilterVisible(AppFilter filter, bool visible) {
    auto filters = settings_.sidebarVisibleFilters;
    if (visible) {
        filters.emplace(rawValue(filter));
        setSidebarVisibleFilters(std::move(filters));
        return;
    }
    filters.erase(std::string(rawValue(filter)));
    // Read before the set is moved into the setter, after which its content can no longer be
    // relied on.
    const bool nowEmpty = filters.empty();
    setSidebarVisibleFilters(std::move(filters));
    // Hiding the last filter brings back the updatesApps one, so the sidebar does not end up
    // empty. The setter has then run twice, first with the empty set.
    if (nowEmpty) setSidebarVisibleFilters({std::string(rawValue(AppFilter::updatesApps))});
}

void PreferencesStore::addScanPath(const Url& folder) {
    const Url normalized = normalizedUrl(folder);
    // Stored folders are normalized for the comparison too, because a list loaded from the
    // defaults may hold other spellings. A match returns without a signal or a write.
    for (const Url& stored : settings_.scanPaths)
        if (normalizedUrl(stored) == normalized) return;
    auto folders = settings_.scanPaths;
    folders.push_back(normalized);
    setScanPaths(std::move(folders));
}

void PreferencesStore::removeScanPath(const Url& folder) {
    const Url normalized = normalizedUrl(folder);
    auto folders = settings_.scanPaths;
    // Removes every stored spelling of the folder, not just the first. The list may become empty
    // and is kept so by loadScanPaths.
    std::erase_if(folders, [&](const Url& stored) { return normalizedUrl(stored) == normalized; });
    setScanPaths(std::move(folders));
}

void PreferencesStore::addExcludedPath(const Url& folder) {
    const Url normalized = normalizedUrl(folder);
    // Exclusions are kept as plain paths, unlike scan folders, which are kept as URLs. A file URL
    // gives its local path, and any other URL its path component.
    std::string path;
    if (auto local = pathFromFileURLText(normalized.absoluteString()))
        path = local->string();
    else
        path = normalized.path();
    auto paths = settings_.excludedPaths;
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    paths.push_back(std::move(path));
    setExcludedPaths(std::move(paths));
}

void PreferencesStore::removeExcludedPath(std::string_view path) {
    auto paths = settings_.excludedPaths;
    // Compares the exact text without normalizing, so the caller must pass the path as it stands
    // in excludedPaths.
    std::erase_if(paths, [&](const std::string& stored) { return stored == path; });
    setExcludedPaths(std::move(paths));
}

}  // namespace tandrel
