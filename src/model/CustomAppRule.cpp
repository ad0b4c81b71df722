/*
 * Converts a user's update rule to and from its JSON record; decoding goes field by field and ends
 * with an error at the first one that cannot be read.
 */
#include "model/CustomAppRule.h"

#include "model/RecordCoding.h"

namespace tandrel {

void CustomAppRule::toJson(JsonWriter& writer) const {
    writer.set("bundleIdentifier", bundleIdentifier)
        .set("updateURL", updateURL)
        .set("versionKey", versionKey)
        .set("downloadURLKey", downloadURLKey)
        .set("artifactSHA256", artifactSHA256);
}

std::expected<CustomAppRule, JsonError> CustomAppRule::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(updateURL, reader.required<std::string>("updateURL"));
    TANDREL_TRY_ASSIGN(versionKey, reader.optional<std::string>("versionKey"));
    TANDREL_TRY_ASSIGN(downloadURLKey, reader.optional<std::string>("downloadURLKey"));
    TANDREL_TRY_ASSIGN(artifactSHA256, reader.optional<std::string>("artifactSHA256"));
    // Initialised by position: a swap of two fields of the same type would still compile, so this
    // order must follow the declaration order.
    return CustomAppRule{std::move(bundleIdentifier), std::move(updateURL), std::move(versionKey),
                         std::move(downloadURLKey), std::move(artifactSHA256)};
}

}  // namespace tandrel
