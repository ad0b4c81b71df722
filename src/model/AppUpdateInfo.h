#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/JsonError.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "model/AppInstallation.h"
#include "model/ArchitectureContext.h"
#include "model/ReleaseNotesResult.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateAvailability.h"
#include "model/VersionComparator.h"

namespace tandrel {

struct UpdateInfo;
struct UpdatePlan;

// Derived from the pre-release flag (beta when set, else stable); only a decoded record can carry
// experimental, until the next rebuild.
enum class UpdateStability { stable, beta, experimental };

template <>
struct JsonEnumCases<UpdateStability> {
    static constexpr std::string_view typeName = "UpdateStability";
    static constexpr std::array cases = {
        std::pair{UpdateStability::stable, std::string_view("stable")},
        std::pair{UpdateStability::beta, std::string_view("beta")},
        std::pair{UpdateStability::experimental, std::string_view("experimental")},
    };
};

inline std::string_view rawValue(UpdateStability stability) { return enumRawValue(stability); }
// "Stable", "Beta", "Experimental".
std::string_view displayName(UpdateStability stability);

// What updating an application means. Stored as one case key holding its payload:
// {"appStore":{"appStoreID":123}}, {"openSparkleApp":{}}, {"runHomebrewCommand":{"token":"x"}},
// {"downloadAndInstall":{"url":"https://…"}}, {"openWebsite":{"url":"https://…"}}, {"manualUpdate":{}}.
struct UpdateAction {
    enum class Kind { appStore, openSparkleApp, runHomebrewCommand, downloadAndInstall, openWebsite, manualUpdate };

    struct AppStore {
        std::optional<std::int64_t> appStoreID;
        bool operator==(const AppStore&) const = default;
    };
    struct OpenSparkleApp {
        bool operator==(const OpenSparkleApp&) const = default;
    };
    struct RunHomebrewCommand {
        std::string token;
        bool operator==(const RunHomebrewCommand&) const = default;
    };
    struct DownloadAndInstall {
        Url url;
        bool operator==(const DownloadAndInstall&) const = default;
    };
    struct OpenWebsite {
        Url url;
        bool operator==(const OpenWebsite&) const = default;
    };
    struct ManualUpdate {
        bool operator==(const ManualUpdate&) const = default;
    };
    using Value = std::variant<AppStore, OpenSparkleApp, RunHomebrewCommand, DownloadAndInstall, OpenWebsite,
                               ManualUpdate>;

    Value value = ManualUpdate{};

    static UpdateAction appStore(std::optional<std::int64_t> appStoreID = std::nullopt) {
        return {AppStore{appStoreID}};
    }
    static UpdateAction openSparkleApp() { return {OpenSparkleApp{}}; }
    static UpdateAction runHomebrewCommand(std::string token) { return {RunHomebrewCommand{std::move(token)}}; }
    static UpdateAction downloadAndInstall(Url url) { return {DownloadAndInstall{std::move(url)}}; }
    static UpdateAction openWebsite(Url url) { return {OpenWebsite{std::move(url)}}; }
    static UpdateAction manualUpdate() { return {ManualUpdate{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // "Update with Tandrel", "Update via Sparkle", "Update via Homebrew", "Download and Install",
    // "Open Website", "Manual Update".
    std::string_view displayName() const;

    bool operator==(const UpdateAction&) const = default;

    void toJson(JsonWriter& writer) const;
    // Only keys naming a case count; any other number than one fails with "Invalid number of keys
    // found, expected one.".
    static std::expected<UpdateAction, JsonError> fromJson(const JsonReader& reader);
};

// The parsed minimum macOS of a candidate.
struct MinimumOSMetadata {
    enum class Kind { valid, malformed, absent };
    Kind kind = Kind::absent;
    std::string rawValue;  // valid: the trimmed text; malformed: the text as stored
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    bool operator==(const MinimumOSMetadata&) const = default;

    // "13.5" is valid 13.5.0; "13.", "13..1", "13.5.1.2", "" and blanks are malformed.
    static MinimumOSMetadata parse(const std::optional<std::string>& text);
};

// The macOS version this program reports (a setting on Linux), read once.
OSVersionInfo runningMacOSVersion();

// The one update candidate held for one installed application.
//
// JSON: keys are the field names; absent optionals are left out; "actionPayload" is always
// written; "publishedDate" follows the date encoding of the store that writes the record.
struct AppUpdateInfo {
    Uuid id;
    Uuid appInstallationId;
    std::string latestVersion;
    std::optional<std::string> latestBuildNumber;
    std::optional<std::string> releaseNotes;
    std::optional<Url> releaseNotesURL;
    std::optional<ReleaseNotesResult> releaseNotesResult;
    std::optional<Url> downloadURL;
    std::optional<Url> homepageURL;
    std::optional<std::string> minimumOSVersion;
    bool isPreRelease = false;
    std::optional<double> publishedDate;  // seconds since 1970
    UpdateStability stability = UpdateStability::stable;
    std::optional<std::string> providerIdentifier;
    std::map<std::string, std::string> actionPayload;

    bool operator==(const AppUpdateInfo&) const = default;

    static UpdateStability stabilityFor(bool isPreRelease) {
        return isPreRelease ? UpdateStability::beta : UpdateStability::stable;
    }

    // A provider's answer as a candidate (stability derived).
    static AppUpdateInfo fromUpdateInfo(const UpdateInfo& info);

    // The same candidate with the architecture keys of its payload set from the plan.
    AppUpdateInfo annotateArchitectureCompatibility(const UpdatePlan& plan) const;
    enum class MigrationChoice { selected, fallback };
    // Records the user's answer to a migration proposal and points the download at the chosen build.
    AppUpdateInfo approvingArchMigration(MigrationChoice choice) const;

    // Payload readers; a value that does not parse reads as absent.
    std::optional<std::string> payloadValue(std::string_view key) const;
    bool payloadFlag(std::string_view key) const;  // exactly "true"
    bool appStoreUpdateAvailable() const;
    bool isArchitectureCompatible() const;  // false only for exactly "false"
    std::optional<std::int64_t> downloadSizeBytes() const;
    bool archMigrationNeedsConfirmation() const;
    std::optional<std::string> archMigrationReason() const;
    std::optional<CPUArchitecture> archMigrationFromArch() const;
    std::optional<CPUArchitecture> archMigrationToArch() const;
    std::optional<Url> archMigrationSelectedURL() const;
    std::optional<Url> archMigrationFallbackURL() const;

    // Absent minimum: satisfied; malformed: not; valid: the running version is at least it.
    bool isMinimumOSSatisfied(const OSVersionInfo& runningMacOS = runningMacOSVersion()) const;

    // The class of the step from the installation's version and build to this candidate.
    UpdateVersionTransition versionTransition(const AppInstallation& installation) const;
    // Whether this candidate is newer than the installed version (Homebrew candidates with a build
    // take the transition rules without the Sparkle rule; others the plain comparison).
    bool isCandidateVersionNewer(const VersionInfo& installed) const;

    // The availability rule: the row's base status and whether an update is available.
    static AvailabilityResult evaluateAvailability(const AppInstallation& installation,
                                                   const std::optional<AppUpdateInfo>& candidate,
                                                   const std::set<std::string>& knownCaskRevisionBundleIDs,
                                                   const OSVersionInfo& runningMacOS = runningMacOSVersion());
    // The installed version texts the candidate is compared with.
    static std::vector<std::string> installedComparisonVersions(const AppUpdateInfo& candidate,
                                                                const AppInstallation& installation);

    // The placeholder candidate of a pinned branch without a usable release: the installed version
    // as latest version and only "versionBranchUnavailable" = "true" in the payload.
    static AppUpdateInfo versionBranchUnavailable(const AppInstallation& installation,
                                                  std::optional<std::string> providerIdentifier);

    void toJson(JsonWriter& writer) const;
    static std::expected<AppUpdateInfo, JsonError> fromJson(const JsonReader& reader);
};

// "%.1f GB", "%.0f MB" or "%.0f KB" in decimal units.
std::string formatDownloadSize(std::int64_t bytes);

}  // namespace tandrel
