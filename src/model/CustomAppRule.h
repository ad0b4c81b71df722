#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/JsonError.h"

namespace tandrel {

// A user's rule naming, for one application, a JSON endpoint that tells the newest version and
// where to download it. Only a record: it does no input, output or validation of its own.
struct CustomAppRule {
    std::string bundleIdentifier;
    std::string updateURL;  // held as text, not parsed
    std::optional<std::string> versionKey;
    std::optional<std::string> downloadURLKey;
    std::optional<std::string> artifactSHA256;

    // Keys are the field names; the two required ones must be strings, optional ones strings or
    // missing/null; other keys are ignored.
    void toJson(JsonWriter& writer) const;
    static std::expected<CustomAppRule, JsonError> fromJson(const JsonReader& reader);
};

inline constexpr std::string_view kCustomAppRulesDefaultsKey = "customAppRules";

}  // namespace tandrel
