#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Files.h"
#include "base/JsonError.h"
#include "base/Url.h"

namespace tandrel {

// The built-in tables "endpoints.json" (service addresses, command words and paths of the App
// Store, Sparkle, Homebrew and GitHub sources) and "detection.json" (source-recognition rules).
//
// Every record decodes from an object keyed by its field names: keys no record names are ignored,
// a required key that is missing, null or of another JSON type fails the whole file, an optional
// key may be missing or null. Encoding uses the same keys and leaves absent optionals out.

struct AppStoreEndpoints {
    std::string lookupApi;    // "?bundleId=..." or "?id=..." is appended as text
    std::string searchUrl;
    std::string appPageUrl;   // holds the App ID placeholder
    std::string countryCode;  // sent with every lookup

    bool operator==(const AppStoreEndpoints&) const = default;

    // lookupApi + "?id=" + the decimal App ID + "&country=" + countryCode, parsed as a URL with
    // nothing percent-encoded; none when that text is not a valid URL.
    std::optional<Url> lookupURL(std::int64_t appID) const;

    void toJson(JsonWriter& writer) const;
    static std::expected<AppStoreEndpoints, JsonError> fromJson(const JsonReader& reader);
};

struct SparkleEndpoints {
    std::string namespaceName;  // JSON key "namespace"
    std::optional<std::string> alternativeNamespace;
    std::vector<std::string> feedUrlKeys;
    std::optional<std::string> userAgentFormat;

    bool operator==(const SparkleEndpoints&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<SparkleEndpoints, JsonError> fromJson(const JsonReader& reader);
};

struct HomebrewCommands {
    std::string upgrade;
    std::string info;
    std::string outdated;
    std::string list;
    std::string update;

    bool operator==(const HomebrewCommands&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<HomebrewCommands, JsonError> fromJson(const JsonReader& reader);
};

struct HomebrewEndpoints {
    std::string caskApi;
    std::optional<std::string> formulaApi;
    std::map<std::string, std::vector<std::string>> binaryPaths;
    std::map<std::string, std::string> caskroomPaths;
    std::optional<std::map<std::string, std::string>> cellarPaths;
    HomebrewCommands commands;
    std::string shell;

    bool operator==(const HomebrewEndpoints&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<HomebrewEndpoints, JsonError> fromJson(const JsonReader& reader);
};

struct GitHubEndpoints {
    std::string apiBase;
    std::string releasesPath;
    std::string tagsPath;
    std::string userAgent;

    bool operator==(const GitHubEndpoints&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<GitHubEndpoints, JsonError> fromJson(const JsonReader& reader);
};

// Hosts the plan builders compare addresses with that no other endpoint names: GitHub's web host,
// the curated publisher feed's download host and the vendor maintenance feed's host.
struct PlanHostEndpoints {
    std::optional<std::string> gitHubWebHost;
    std::optional<std::string> curatedFeedHost;
    std::optional<std::string> maintenanceFeedHost;

    bool operator==(const PlanHostEndpoints&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<PlanHostEndpoints, JsonError> fromJson(const JsonReader& reader);
};

struct EndpointsConfig {
    AppStoreEndpoints appStore;
    SparkleEndpoints sparkle;
    HomebrewEndpoints homebrew;
    std::optional<GitHubEndpoints> github;
    std::optional<PlanHostEndpoints> planHosts;

    bool operator==(const EndpointsConfig&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<EndpointsConfig, JsonError> fromJson(const JsonReader& reader);
};

struct DetectionCondition {
    std::string type;
    std::optional<std::string> path;
    std::optional<std::string> key;
    std::optional<std::string> pattern;
    std::optional<std::string> name;

    bool operator==(const DetectionCondition&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<DetectionCondition, JsonError> fromJson(const JsonReader& reader);
};

struct DetectionRule {
    std::string id;
    std::string provider;
    std::int64_t priority = 0;
    std::optional<std::string> description;
    std::vector<DetectionCondition> conditions;

    bool operator==(const DetectionRule&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<DetectionRule, JsonError> fromJson(const JsonReader& reader);
};

struct ConditionTypeInfo {
    std::string description;
    std::vector<std::string> parameters;

    bool operator==(const ConditionTypeInfo&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<ConditionTypeInfo, JsonError> fromJson(const JsonReader& reader);
};

struct DetectionConfig {
    std::string version;
    std::vector<DetectionRule> rules;
    std::optional<std::map<std::string, ConditionTypeInfo>> conditionTypes;

    bool operator==(const DetectionConfig&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<DetectionConfig, JsonError> fromJson(const JsonReader& reader);
};

// The configuration manager's error.
struct ConfigError {
    enum class Kind {
        fileNotFound,    // no copy in any searched place
        parseError,      // kept for callers that wrap an error themselves; never raised here
        notLoaded,       // no endpoints table after a load that did not fail
        readFailed,      // a copy was found but could not be read (carries the file error)
        decodingFailed,  // a copy was read but is not a table of the expected shape (carries the JSON error)
    };
    Kind kind;
    std::string fileName;  // "endpoints.json" or "detection.json"; empty for notLoaded
    std::variant<std::monostate, FileError, JsonError> underlying;

    static ConfigError fileNotFound(std::string fileName) { return {Kind::fileNotFound, std::move(fileName), {}}; }
    static ConfigError notLoaded() { return {Kind::notLoaded, {}, {}}; }

    // "Configuration file not found: <file>", "Failed to parse <file>: <underlying>",
    // "Configuration not loaded"; a read or decoding failure is described by its own error.
    std::string description() const;
};

// Where the two tables are looked for, in order: "<resources>/Config/<file>", "<resources>/<file>",
// and only when the resources have neither, "Config/<file>" in the folder two levels above the
// application bundle. The last place lies outside the installed program, so a copy there is read
// only when it is a regular file owned by this user that the group and others cannot write.
struct ConfigSearchLocations {
    std::optional<std::filesystem::path> resourcesDirectory;
    std::optional<std::filesystem::path> bundleDirectory;

    // The program's own resources (found beside its executable); no bundle.
    static ConfigSearchLocations standard();
};

// Finds, reads and holds the two tables for the whole process. Safe from any thread; calls are
// served one at a time (a load is short file I/O and holds the lock throughout, so two callers
// that find the tables not loaded are served in turn: the first loads, the second sees the result).
class ConfigManager {
public:
    explicit ConfigManager(ConfigSearchLocations locations = ConfigSearchLocations::standard());

    // Reads and decodes "endpoints.json", then "detection.json" (every call reads both again), then
    // marks the manager loaded and logs "Configuration loaded successfully". A failure of the first
    // file leaves the second untouched; a table is replaced only by a successful decode, and a
    // failure leaves isLoaded as it was.
    std::expected<void, ConfigError> load();

    // The App Store section; loads both tables first while not loaded (a failure passes through),
    // then notLoaded when no endpoints table is held.
    std::expected<AppStoreEndpoints, ConfigError> appStoreEndpoints();

    std::optional<EndpointsConfig> endpoints() const;
    std::optional<DetectionConfig> detection() const;
    bool isLoaded() const;

    static constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

private:
    std::expected<void, ConfigError> loadLocked();
    std::expected<void, ConfigError> loadEndpointsLocked();
    std::expected<void, ConfigError> loadDetectionLocked();

    const ConfigSearchLocations locations_;
    mutable std::mutex mutex_;
    std::optional<EndpointsConfig> endpoints_;
    std::optional<DetectionConfig> detection_;
    bool isLoaded_ = false;
};

}  // namespace tandrel
