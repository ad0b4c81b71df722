/*
 * Loads two JSON tables, endpoints and detection rules, and hands out copies of them under a
 * mutex. Each record converts itself to and from JSON by named keys. A load searches the resources
 * directory first, then a project Config directory, reads the first file found with guarded
 * options, decodes it and stores the result. Endpoints load before detection, and the loaded flag
 * is set only once both have succeeded. Asking for the App Store endpoints triggers a load when
 * needed, while the other accessors only report what is already held.
 */
#include "sources/ConfigManager.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "base/Expected.h"
#include "model/RecordCoding.h"
#include "platform/ProgramLocation.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "ConfigManager";

}  // namespace

std::optional<Url> AppStoreEndpoints::lookupURL(std::int64_t appID) const {
    // The parts are joined as plain text without percent-encoding, so lookupApi has to come
    // without a query of its own and countryCode must be fit for a URL. ID 123 with country "us"
    // appends "?id=123&country=us". Nothing is returned when the joined text does not parse.
    return Url::parse(lookupApi + "?id=" + std::to_string(appID) + "&country=" + countryCode);
}

void AppStoreEndpoints::toJson(JsonWriter& writer) const {
    writer.set("lookupApi", lookupApi).set("searchUrl", searchUrl).set("appPageUrl", appPageUrl).set("countryCode",
                                                                                                     countryCode);
}

// The record is filled locally and returned only after the last field, so a caller gets either a
// complete record or the error of the first field that failed, never a half-filled one. The other
// fromJson functions here follow the same pattern.
std::expected<AppStoreEndpoints, JsonError> AppStoreEndpoints::fromJson(const JsonReader& reader) {
    AppStoreEndpoints out;
    TANDREL_TRY_SET(out.lookupApi, reader.required<std::string>("lookupApi"));
    TANDREL_TRY_SET(out.searchUrl, reader.required<std::string>("searchUrl"));
    TANDREL_TRY_SET(out.appPageUrl, reader.required<std::string>("appPageUrl"));
    TANDREL_TRY_SET(out.countryCode, reader.required<std::string>("countryCode"));
    return out;
}

void SparkleEndpoints::toJson(JsonWriter& writer) const {
    // The JSON key is "namespace", a reserved word in C++, hence the different member name.
    // fromJson below must read the same key.
    writer.set("namespace", namespaceName)
        .set("alternativeNamespace", alternativeNamespace)
        .set("feedUrlKeys", feedUrlKeys)
        .set("userAgentFormat", userAgentFormat);
}

std::expected<SparkleEndpoints, JsonError> SparkleEndpoints::fromJson(const JsonReader& reader) {
    SparkleEndpoints out;
    TANDREL_TRY_SET(out.namespaceName, reader.required<std::string>("namespace"));
    TANDREL_TRY_SET(out.alternativeNamespace, reader.optional<std::string>("alternativeNamespace"));
    TANDREL_TRY_SET(out.feedUrlKeys, reader.required<std::vector<std::string>>("feedUrlKeys"));
    TANDREL_TRY_SET(out.userAgentFormat, reader.optional<std::string>("userAgentFormat"));
    return out;
}

void HomebrewCommands::toJson(JsonWriter& writer) const {
    writer.set("upgrade", upgrade).set("info", info).set("outdated", outdated).set("list", list).set("update", update);
}

std::expected<HomebrewCommands, JsonError> HomebrewCommands::fromJson(const JsonReader& reader) {
    HomebrewCommands out;
    TANDREL_TRY_SET(out.upgrade, reader.required<std::string>("upgrade"));
    TANDREL_TRY_SET(out.info, reader.required<std::string>("info"));
    TANDREL_TRY_SET(out.outdated, reader.required<std::string>("outdated"));
    TANDREL_TRY_SET(out.list, reader.required<std::string>("list"));
    TANDREL_TRY_SET(out.update, reader.required<std::string>("update"));
    return out;
}

void HomebrewEndpoints::toJson(JsonWriter& writer) const {
    writer.set("caskApi", caskApi)
        .set("formulaApi", formulaApi)
        .set("binaryPaths", binaryPaths)
        .set("caskroomPaths", caskroomPaths)
        .set("cellarPaths", cellarPaths)
        .set("commands", commands)
        .set("shell", shell);
}

std::expected<HomebrewEndpoints, JsonError> HomebrewEndpoints::fromJson(const JsonReader& reader) {
    using StringMap = std::map<std::string, std::string>;
    HomebrewEndpoints out;
    TANDREL_TRY_SET(out.caskApi, reader.required<std::string>("caskApi"));
    TANDREL_TRY_SET(out.formulaApi, reader.optional<std::string>("formulaApi"));
    // The extra parentheses are needed because the macro would otherwise split its argument at the
    // comma inside the map type; angle brackets do not group for the preprocessor. The StringMap
    // alias spares the next lines the same trouble.
    TANDREL_TRY_SET(out.binaryPaths, (reader.required<std::map<std::string, std::vector<std::string>>>("binaryPaths")));
    TANDREL_TRY_SET(out.caskroomPaths, reader.required<StringMap>("caskroomPaths"));
    TANDREL_TRY_SET(out.cellarPaths, reader.optional<StringMap>("cellarPaths"));
    TANDREL_TRY_SET(out.commands, reader.required<HomebrewCommands>("commands"));
    TANDREL_TRY_SET(out.shell, reader.required<std::string>("shell"));
    return out;
}

void GitHubEndpoints::toJson(JsonWriter& writer) const {
    writer.set("apiBase", apiBase).set("releasesPath", releasesPath).set("tagsPath", tagsPath).set("userAgent",
                                                                                                   userAgent);
}

std::expected<GitHubEndpoints, JsonError> GitHubEndpoints::fromJson(const JsonReader& reader) {
    GitHubEndpoints out;
    TANDREL_TRY_SET(out.apiBase, reader.required<std::string>("apiBase"));
    TANDREL_TRY_SET(out.releasesPath, reader.required<std::string>("releasesPath"));
    TANDREL_TRY_SET(out.tagsPath, reader.required<std::string>("tagsPath"));
    TANDREL_TRY_SET(out.userAgent, reader.required<std::string>("userAgent"));
    return out;
}

void PlanHostEndpoints::toJson(JsonWriter& writer) const {
    writer.set("gitHubWebHost", gitHubWebHost)
        .set("curatedFeedHost", curatedFeedHost)
        .set("maintenanceFeedHost", maintenanceFeedHost);
}

// Every host is optional, so an empty object decodes too.
std::expected<PlanHostEndpoints, JsonError> PlanHostEndpoints::fromJson(const JsonReader& reader) {
    PlanHostEndpoints out;
    TANDREL_TRY_SET(out.gitHubWebHost, reader.optional<std::string>("gitHubWebHost"));
    TANDREL_TRY_SET(out.curatedFeedHost, reader.optional<std::string>("curatedFeedHost"));
    TANDREL_TRY_SET(out.maintenanceFeedHost, reader.optional<std::string>("maintenanceFeedHost"));
    return out;
}

void EndpointsConfig::toJson(JsonWriter& writer) const {
    writer.set("appStore", appStore)
        .set("sparkle", sparkle)
        .set("homebrew", homebrew)
        .set("github", github)
        .set("planHosts", planHosts);
}

std::expected<EndpointsConfig, JsonError> EndpointsConfig::fromJson(const JsonReader& reader) {
    EndpointsConfig out;
    TANDREL_TRY_SET(out.appStore, reader.required<AppStoreEndpoints>("appStore"));
    TANDREL_TRY_SET(out.sparkle, reader.required<SparkleEndpoints>("sparkle"));
    TANDREL_TRY_SET(out.homebrew, reader.required<HomebrewEndpoints>("homebrew"));
    // A table without "github" or "planHosts" still decodes, whereas a missing App Store, Sparkle
    // or Homebrew section fails the whole endpoints table.
    TANDREL_TRY_SET(out.github, reader.optional<GitHubEndpoints>("github"));
    TANDREL_TRY_SET(out.planHosts, reader.optional<PlanHostEndpoints>("planHosts"));
    return out;
}

void DetectionCondition::toJson(JsonWriter& writer) const {
    writer.set("type", type).set("path", path).set("key", key).set("pattern", pattern).set("name", name);
}

std::expected<DetectionCondition, JsonError> DetectionCondition::fromJson(const JsonReader& reader) {
    DetectionCondition out;
    // Only the type is required. Whether the fields that go with that type are present is not
    // checked here, so a condition holding nothing but a type decodes.
    TANDREL_TRY_SET(out.type, reader.required<std::string>("type"));
    TANDREL_TRY_SET(out.path, reader.optional<std::string>("path"));
    TANDREL_TRY_SET(out.key, reader.optional<std::string>("key"));
    TANDREL_TRY_SET(out.pattern, reader.optional<std::string>("pattern"));
    TANDREL_TRY_SET(out.name, reader.optional<std::string>("name"));
    return out;
}

void DetectionRule::toJson(JsonWriter& writer) const {
    writer.set("id", id)
        .set("provider", provider)
        .set("priority", priority)
        .set("description", description)
        .set("conditions", conditions);
}

std::expected<DetectionRule, JsonError> DetectionRule::fromJson(const JsonReader& reader) {
    DetectionRule out;
    TANDREL_TRY_SET(out.id, reader.required<std::string>("id"));
    // Kept as plain text and not compared with a list of known providers, so decoding accepts any
    // string.
    TANDREL_TRY_SET(out.provider, reader.required<std::string>("provider"));
    TANDREL_TRY_SET(out.priority, reader.required<std::int64_t>("priority"));
    TANDREL_TRY_SET(out.description, reader.optional<std::string>("description"));
    TANDREL_TRY_SET(out.conditions, reader.required<std::vector<DetectionCondition>>("conditions"));
    return out;
}

void ConditionTypeInfo::toJson(JsonWriter& writer) const {
    writer.set("description", description).set("parameters", parameters);
}

std::expected<ConditionTypeInfo, JsonError> ConditionTypeInfo::fromJson(const JsonReader& reader) {
    ConditionTypeInfo out;
    TANDREL_TRY_SET(out.description, reader.required<std::string>("description"));
    TANDREL_TRY_SET(out.parameters, reader.required<std::vector<std::string>>("parameters"));
    return out;
}

void DetectionConfig::toJson(JsonWriter& writer) const {
    writer.set("version", version).set("rules", rules).set("conditionTypes", conditionTypes);
}

std::expected<DetectionConfig, JsonError> DetectionConfig::fromJson(const JsonReader& reader) {
    DetectionConfig out;
    TANDREL_TRY_SET(out.version, reader.required<std::string>("version"));
    TANDREL_TRY_SET(out.rules, reader.required<std::vector<DetectionRule>>("rules"));
    TANDREL_TRY_SET(out.conditionTypes, (reader.optional<std::map<std::string, ConditionTypeInfo>>("conditionTypes")));
    return out;
}


// ---- ConfigError ----

std::string ConfigError::description() const {
    // Gives the message of whichever error the variant holds, or empty text when it holds neither
    // kind.
    const auto underlyingText = [this]() -> std::string {
        if (const auto* file = std::get_if<FileError>(&underlying)) return file->message;
        if (const auto* json = std::get_if<JsonError>(&underlying)) return json->message;
        return {};
    };
    // A parse error names the file, while read and decoding failures pass on the underlying
    // message alone. For "endpoints.json" and the message "bad token", parseError gives "Failed to
    // parse endpoints.json: bad token" and decodingFailed gives just "bad token".
    switch (kind) {
    case Kind::fileNotFound: return "Configuration file not found: " + fileName;
    case Kind::parseError: return "Failed to parse " + fileName + ": " + underlyingText();
    case Kind::notLoaded: return "Configuration not loaded";
    case Kind::readFailed:
    case Kind::decodingFailed: return underlyingText();
    }
    return {};
}

// ---- locations ----

ConfigSearchLocations ConfigSearchLocations::standard() {
    // Only the resources folder is supplied, so the project Config fallback in findAndRead is not
    // tried with these locations.
    return {ProgramLocation::current().resourcesFolder(), std::nullopt};
}

namespace {

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code does not throw. A path that cannot be examined reports
    // false, and the search moves on as if the file were absent.
    return std::filesystem::exists(path, error);
}

// Remembers which place supplied the file; loadTable uses it only to choose the log message.
enum class Origin { bundle, projectConfig };

struct FoundFile {
    std::string text;
    Origin origin;
};

// Finds and reads one table file in the search order; the first place holding the file wins.
std::expected<FoundFile, ConfigError> findAndRead(const ConfigSearchLocations& locations, const std::string& fileName) {
    const auto readFailed = [&](FileError error) {
        return std::unexpected(ConfigError{ConfigError::Kind::readFailed, fileName, std::move(error)});
    };
    if (locations.resourcesDirectory) {
        // For "endpoints.json" this tries Config/endpoints.json under the resources directory,
        // then endpoints.json directly in it. A file that exists but cannot be read ends the
        // search with its error instead of falling through, so a later copy never hides the
        // problem.
        for (const auto& candidate : {*locations.resourcesDirectory / "Config" / fileName,
                                      *locations.resourcesDirectory / fileName}) {
            if (!fileExists(candidate)) continue;
            GuardedReadOptions options;
            options.requireOwnedByUser = false;  // installed resources belong to whoever installed them
            options.refuseReadableByOthers = false;
            options.refuseWritableByOthers = false;
            options.maxBytes = ConfigManager::kMaxFileBytes;
            auto text = guardedRead(candidate, options);
            if (!text) return readFailed(std::move(text.error()));
            return FoundFile{std::move(*text), Origin::bundle};
        }
    }
    if (locations.bundleDirectory) {
        // Goes two levels up from the bundle: /work/build/App leads to
        // /work/Config/endpoints.json. parent_path() merely drops the last component of the text,
        // so the path is standardized first.
        const std::filesystem::path candidate =
            standardizedFilePath(*locations.bundleDirectory).parent_path().parent_path() / "Config" / fileName;
        if (fileExists(candidate)) {
            // Outside the installed program: only a file of this user that nobody else can rewrite.
            GuardedReadOptions options;
            // Reading by others is allowed, but the ownership and write options keep their
            // defaults, unlike in the resources branch above.
            options.refuseReadableByOthers = false;
            options.maxBytes = ConfigManager::kMaxFileBytes;
            auto text = guardedRead(candidate, options);
            if (!text) return readFailed(std::move(text.error()));
            return FoundFile{std::move(*text), Origin::projectConfig};
        }
    }
    // Reached when no candidate exists, which includes the case where neither location is
    // configured.
    return std::unexpected(ConfigError::fileNotFound(fileName));
}

// Reads and decodes one table and assigns it to held only after both steps succeed, so a failed
// reload leaves the previously held table in place. The name "detection" becomes the file name
// "detection.json".
template <class Table>
std::expected<void, ConfigError> loadTable(const ConfigSearchLocations& locations, std::string_view name,
                                           std::optional<Table>& held) {
    const std::string fileName = std::string(name) + ".json";
    auto found = findAndRead(locations, fileName);
    if (!found) return std::unexpected(std::move(found.error()));
    // The size limit used for reading applies to decoding as well. No table here has a date field,
    // so the date encoding does not affect their contents.
    auto decoded = decodeRecordText<Table>(found->text, DateEncoding::secondsSince2001, ConfigManager::kMaxFileBytes);
    if (!decoded)
        return std::unexpected(ConfigError{ConfigError::Kind::decodingFailed, fileName, std::move(decoded.error())});
    held = std::move(*decoded);
    if (found->origin == Origin::bundle)
        writeLog([&] { return "Loaded " + std::string(name) + " configuration"; }, UpdateLogLevel::debug, kCategory);
    else
        writeLog([&] { return "Loaded " + std::string(name) + " from project Config directory"; }, UpdateLogLevel::debug, kCategory);
    return {};
}

}  // namespace

// ---- ConfigManager ----

ConfigManager::ConfigManager(ConfigSearchLocations locations) : locations_(std::move(locations)) {}

// Takes no lock itself. mutex_ must already be held, as it is in load() and appStoreEndpoints(),
// because this replaces endpoints_.
std::expected<void, ConfigError> ConfigManager::loadEndpointsLocked() {
    return loadTable(locations_, "endpoints", endpoints_);
}

std::expected<void, ConfigError> ConfigManager::loadDetectionLocked() {
    return loadTable(locations_, "detection", detection_);
}

// Stops at the first failure without undoing earlier steps. If endpoints load and detection then
// fails on a first load, endpoints_ is filled while isLoaded_ stays false, so the next
// appStoreEndpoints() call loads both again. After an earlier success the flag stays true, and a
// failed reload can leave new endpoints beside the old detection table.
std::expected<void, ConfigError> ConfigManager::loadLocked() {
    if (auto result = loadEndpointsLocked(); !result) return result;
    if (auto result = loadDetectionLocked(); !result) return result;
    isLoaded_ = true;
    writeLog("Configuration loaded successfully", UpdateLogLevel::info, kCategory);
    return {};
}

// Reads both files again even when they are already loaded. The lock is held during the file work,
// so the accessors wait until it ends.
std::expected<void, ConfigError> ConfigManager::load() {
    std::lock_guard lock(mutex_);
    return loadLocked();
}

std::expected<AppStoreEndpoints, ConfigError> ConfigManager::appStoreEndpoints() {
    std::lock_guard lock(mutex_);
    // A failed load is not remembered, so each later call tries again. Both tables are loaded,
    // which means a broken detection file also makes this request for endpoints fail.
    if (!isLoaded_) {
        if (auto result = loadLocked(); !result) return std::unexpected(std::move(result.error()));
    }
    // Guards the dereference below; a successful loadLocked() has always filled endpoints_.
    if (!endpoints_) return std::unexpected(ConfigError::notLoaded());
    // Returned by value, so the caller can keep using it after the lock is released, even if a
    // reload replaces the table.
    return endpoints_->appStore;
}

// Does not trigger a load: the result is empty until an endpoints table has been decoded. It can
// hold a table while isLoaded() is still false, since detection loads afterwards.
std::optional<EndpointsConfig> ConfigManager::endpoints() const {
    std::lock_guard lock(mutex_);
    return endpoints_;
}

std::optional<DetectionConfig> ConfigManager::detection() const {
    std::lock_guard lock(mutex_);
    return detection_;
}

// True once both tables have loaded together; nothing here resets it.
bool ConfigManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace tandrel
