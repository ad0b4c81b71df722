/*
 * Checks the JSON form of a custom app rule: bundleIdentifier and updateURL are required texts,
 * the other fields are optional and are left out of the output when unset.
 */
#include "model/CustomAppRule.h"

#include "base/Json.h"
#include <gtest/gtest.h>

namespace tandrel {
namespace {

std::expected<CustomAppRule, JsonError> decode(std::string_view text) {
    return decodeRecordText<CustomAppRule>(text, DateEncoding::secondsSince2001);
}

TEST(CustomAppRule, JsonForm) {
    // The null versionKey reads as unset, the unknown note is ignored, and updateURL stays plain
    // text that need not be a valid address.
    const auto minimal = decode(R"({"bundleIdentifier":"com.x","updateURL":"not a url","versionKey":null,"note":"hi"})");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->updateURL, "not a url");
    EXPECT_FALSE(minimal->versionKey || minimal->downloadURLKey || minimal->artifactSHA256);
    EXPECT_EQ(*encodeRecordText(*minimal, DateEncoding::secondsSince2001),
              R"({"bundleIdentifier":"com.x","updateURL":"not a url"})");

    // The values are positional, so reordering the fields of the struct would move them; the
    // fourth is downloadURLKey and the fifth artifactSHA256.
    const CustomAppRule full{"com.x", "https://ex.test/v.json", "v", "dl", "ab12"};
    const auto back = decode(*encodeRecordText(full, DateEncoding::secondsSince2001));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->downloadURLKey, "dl");
    EXPECT_EQ(back->artifactSHA256, "ab12");

    // A wrong type is an error even in an optional field: versionKey 1 fails instead of reading as
    // unset.
    for (const char* bad : {R"({"updateURL":"u"})", R"({"bundleIdentifier":"b"})",
                            R"({"bundleIdentifier":"b","updateURL":"u","versionKey":1})",
                            R"({"bundleIdentifier":2,"updateURL":"u"})"})
        EXPECT_FALSE(decode(bad).has_value()) << bad;
    // A stored map fails whole when one rule does.
    static const nlohmann::json holder = nlohmann::json::object();
    const auto map = JsonReader::of(holder)->decodeValue<std::map<std::string, CustomAppRule>>(
        nlohmann::json::parse(R"({"a":{"bundleIdentifier":"a","updateURL":"u"},"b":{"bundleIdentifier":"b"}})"), "");
    EXPECT_FALSE(map.has_value());
}

}  // namespace
}  // namespace tandrel
