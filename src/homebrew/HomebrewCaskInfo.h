#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/JsonError.h"

namespace tandrel {

// A value per processor architecture: an architecture word, a download URL or a SHA-256 digest.
// Stored as {"arm":…, "intel":…}, each member written only when present.
struct HomebrewCaskArchValues {
    std::optional<std::string> arm;    // Apple silicon
    std::optional<std::string> intel;  // Intel processors

    bool operator==(const HomebrewCaskArchValues&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<HomebrewCaskArchValues, JsonError> fromJson(const JsonReader& reader);
};

// The facts the cask index keeps for one catalogue cask. Stored with the field names as keys;
// "token", "version" and "bundleIds" are required, every other member may be missing or null.
struct HomebrewCaskInfo {
    std::string token;
    std::string version;  // cut before its first ","
    std::optional<std::string> homepage;
    std::optional<std::string> url;  // the download URL or URL template, as the catalogue gives it
    std::vector<std::string> bundleIds;
    // Absent (in stored data) counts as supported.
    std::optional<bool> supportsArm;
    std::optional<bool> supportsIntel;
    std::optional<HomebrewCaskArchValues> archValues;  // words for the "#{arch}" placeholders of url
    std::optional<HomebrewCaskArchValues> archURLs;    // a complete download URL per architecture
    std::optional<std::string> sha256;
    std::optional<HomebrewCaskArchValues> archSHA256;

    bool operator==(const HomebrewCaskInfo&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<HomebrewCaskInfo, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
