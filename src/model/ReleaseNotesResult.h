#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "base/Url.h"
#include "model/AppSourceType.h"
#include "base/Log.h"

namespace tandrel {

// Where release notes came from. Stored as its raw value.
enum class ReleaseNotesSourceType { sparkle, mas, homebrew, vendor, custom, none };

template <>
struct JsonEnumCases<ReleaseNotesSourceType> {
    static constexpr std::string_view typeName = "ReleaseNotesSourceType";
    static constexpr std::array cases = {
        std::pair{ReleaseNotesSourceType::sparkle, std::string_view("sparkle")},
        std::pair{ReleaseNotesSourceType::mas, std::string_view("mas")},
        std::pair{ReleaseNotesSourceType::homebrew, std::string_view("homebrew")},
        std::pair{ReleaseNotesSourceType::vendor, std::string_view("vendor")},
        std::pair{ReleaseNotesSourceType::custom, std::string_view("custom")},
        std::pair{ReleaseNotesSourceType::none, std::string_view("none")},
    };
};

inline std::string_view rawValue(ReleaseNotesSourceType type) { return enumRawValue(type); }
inline std::optional<ReleaseNotesSourceType> releaseNotesSourceTypeFromRaw(std::string_view raw) {
    return enumFromRawValue<ReleaseNotesSourceType>(raw);
}

// The outcome of resolving the notes of one target version. The record enforces no combination
// of its fields: no text, no URL and a failure reason is a failed resolution.
struct ReleaseNotesResult {
    std::optional<std::string> notesText;
    std::optional<Url> notesURL;
    ReleaseNotesSourceType sourceType = ReleaseNotesSourceType::none;
    bool versionMatched = false;
    double confidence = 0;  // 0 (none) to 1 (certain)
    std::vector<std::string> evidence;
    std::optional<std::string> failureReason;

    bool operator==(const ReleaseNotesResult&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<ReleaseNotesResult, JsonError> fromJson(const JsonReader& reader);
};

// Hints about where an application's release notes may be found; every field optional.
struct ReleaseNotesSourceMetadata {
    std::optional<Url> sparkleFeedURL;
    std::optional<std::int64_t> appStoreID;
    std::optional<Url> appStoreURL;
    std::optional<std::string> homebrewToken;
    std::optional<Url> customUpdateURL;
    std::optional<Url> homepageURL;
    std::optional<Url> downloadURL;

    bool operator==(const ReleaseNotesSourceMetadata&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<ReleaseNotesSourceMetadata, JsonError> fromJson(const JsonReader& reader);
};

// The release-notes resolver's input for one application.
struct AppUpdateContext {
    std::string appName;
    std::string bundleId;
    std::optional<std::string> teamId;
    std::optional<std::string> installedVersion;
    std::optional<std::string> targetVersion;
    AppSourceType updateSourceType = AppSourceType::unknown;
    std::optional<std::filesystem::path> installLocation;  // written as a file URL
    bool allowsPrerelease = false;
    ReleaseNotesSourceMetadata sourceMetadata;

    bool operator==(const AppUpdateContext&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<AppUpdateContext, JsonError> fromJson(const JsonReader& reader);
};

inline constexpr std::string_view kReleaseNotesLogCategory = "ReleaseNotes";

// Evidence lines: each operation appends one line to the list unchanged and writes the same line
// to the log under "ReleaseNotes" (the log flattens line breaks; the list keeps them).
void appendEvidence(std::vector<std::string>& evidence, std::string_view line);  // INFO
// "<prefix>: <text>" at the given level.
void recordEvidence(std::vector<std::string>& evidence, std::string_view text, std::string_view prefix,
                    UpdateLogLevel level);
void acceptEvidence(std::vector<std::string>& evidence, std::string_view text);  // "Accepted: ", INFO
void rejectEvidence(std::vector<std::string>& evidence, std::string_view text);  // "Rejected: ", DEBUG

}  // namespace tandrel
