/*
 * Ties each source type to its stored text, display name and place in the list, and checks that
 * decoding accepts nothing but the exact stored text.
 */
#include "model/AppSourceType.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/Json.h"

namespace tandrel {
namespace {

// Decoding a single value is a member of the reader, so a reader over an empty object is created
// just to reach it. The object is static so that it outlives the reader, and the value itself
// comes from the argument.
std::expected<AppSourceType, JsonError> decode(const nlohmann::json& json) {
    static const nlohmann::json holder = nlohmann::json::object();
    return JsonReader::of(holder)->decodeValue<AppSourceType>(json, "");
}

TEST(AppSourceType, RawValuesDisplayNamesAndOrder) {
    struct Row { AppSourceType type; const char* raw; const char* display; };
    const Row rows[] = {
        {AppSourceType::appStore, "app_store", "App Store"},  {AppSourceType::sparkle, "sparkle", "Sparkle"},
        {AppSourceType::homebrew, "homebrew", "Homebrew"},    {AppSourceType::googleUpdate, "google_update", "Google Update"},
        {AppSourceType::github, "github", "GitHub"},          {AppSourceType::custom, "custom", "Custom"},
        {AppSourceType::unknown, "unknown", "Other"},
    };
    // The loop indexes both lists, so their sizes must agree first. A type added to the list needs
    // a row here.
    ASSERT_EQ(kAllAppSourceTypes.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(kAllAppSourceTypes[i], rows[i].type);
        EXPECT_EQ(rawValue(rows[i].type), rows[i].raw);
        EXPECT_EQ(displayName(rows[i].type), rows[i].display);
        EXPECT_EQ(appSourceTypeFromRaw(rows[i].raw), rows[i].type);
        EXPECT_EQ(decode(JsonWriter().encodeValue(rows[i].type)), rows[i].type);
    }
}

TEST(AppSourceType, OnlyExactRawValuesDecode) {
    // Neither case, surrounding space, display name nor enumerator spelling is accepted.
    for (const char* text : {"Google_Update", "googleUpdate", " app_store", "", "App Store"}) {
        EXPECT_EQ(appSourceTypeFromRaw(text), std::nullopt) << text;
        EXPECT_FALSE(decode(text).has_value()) << text;
    }
    EXPECT_EQ(JsonWriter().encodeValue(AppSourceType::appStore).dump(), R"("app_store")");
    // A number or an object is an error too, not the unknown type.
    EXPECT_FALSE(decode(nlohmann::json(3)).has_value());
    EXPECT_FALSE(decode(nlohmann::json::object()).has_value());
}

}  // namespace
}  // namespace tandrel
