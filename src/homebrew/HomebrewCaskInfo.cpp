/*
 * Turns the cask facts and their per-architecture values into JSON members and back. Writer and
 * reader spell out each key separately, so a key changed on one side has to change on the other
 * too. The nested architecture values go through their own pair of functions, and a member that
 * cannot be read ends the reading with an error instead of a partly filled record.
 */
#include "homebrew/HomebrewCaskInfo.h"

#include "model/RecordCoding.h"

namespace tandrel {

void HomebrewCaskArchValues::toJson(JsonWriter& writer) const { writer.set("arm", arm).set("intel", intel); }

std::expected<HomebrewCaskArchValues, JsonError> HomebrewCaskArchValues::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(arm, reader.optional<std::string>("arm"));
    TANDREL_TRY_ASSIGN(intel, reader.optional<std::string>("intel"));
    return HomebrewCaskArchValues{std::move(arm), std::move(intel)};
}

void HomebrewCaskInfo::toJson(JsonWriter& writer) const {
    writer.set("token", token)
        .set("version", version)
        .set("homepage", homepage)
        .set("url", url)
        .set("bundleIds", bundleIds)
        .set("supportsArm", supportsArm)
        .set("supportsIntel", supportsIntel)
        .set("archValues", archValues)
        .set("archURLs", archURLs)
        .set("sha256", sha256)
        .set("archSHA256", archSHA256);
}

std::expected<HomebrewCaskInfo, JsonError> HomebrewCaskInfo::fromJson(const JsonReader& reader) {
    HomebrewCaskInfo info;
    TANDREL_TRY_ASSIGN(token, reader.required<std::string>("token"));
    TANDREL_TRY_ASSIGN(version, reader.required<std::string>("version"));
    TANDREL_TRY_ASSIGN(homepage, reader.optional<std::string>("homepage"));
    TANDREL_TRY_ASSIGN(url, reader.optional<std::string>("url"));
    TANDREL_TRY_ASSIGN(bundleIds, reader.required<std::vector<std::string>>("bundleIds"));
    // Absence is kept as it is, not replaced by true, so whoever uses the record has to apply the
    // default.
    TANDREL_TRY_ASSIGN(supportsArm, reader.optional<bool>("supportsArm"));
    TANDREL_TRY_ASSIGN(supportsIntel, reader.optional<bool>("supportsIntel"));
    TANDREL_TRY_ASSIGN(archValues, reader.optional<HomebrewCaskArchValues>("archValues"));
    TANDREL_TRY_ASSIGN(archURLs, reader.optional<HomebrewCaskArchValues>("archURLs"));
    TANDREL_TRY_ASSIGN(sha256, reader.optional<std::string>("sha256"));
    TANDREL_TRY_ASSIGN(archSHA256, reader.optional<HomebrewCaskArchValues>("archSHA256"));
    // Values meet fields by position, so this list must follow the declaration order of the
    // struct. Swapping homepage with url, or archValues with archURLs, would still compile because
    // their types are equal.
    return HomebrewCaskInfo{std::move(token),      std::move(version),    std::move(homepage), std::move(url),
                            std::move(bundleIds),  supportsArm,           supportsIntel,       std::move(archValues),
                            std::move(archURLs),   std::move(sha256),     std::move(archSHA256)};
}

}  // namespace tandrel
