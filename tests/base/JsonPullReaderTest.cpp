#include "base/JsonPullReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

// The whole text read as one document by the pull reader, or none where it refuses it.
std::optional<nlohmann::json> pulled(std::string_view text, std::size_t maxDepth = kDefaultJsonMaxDepth) {
    JsonPullReader reader(text, maxDepth);
    auto document = reader.readDocument();
    if (!document || !reader.atEnd()) {
        EXPECT_TRUE(reader.error().has_value()) << text;
        return std::nullopt;
    }
    return document;
}

TEST(JsonPullReader, AcceptsAndReadsExactlyWhatParseJsonDoes) {
    const std::vector<std::string> texts = {
        // accepted
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        " \t\r\n[ 1 , 2 ]\n",
        R"({"k":1,"k":"last wins"})",
        R"(["\u00e9\u65e5\ud83d\ude80","\"\\\/\b\f\n\r\t","Gr)" "\xc3\xbc\xc3\x9f" R"(e"])",
        "[0,-0,1.5,-2.25e-3,1E+2,9223372036854775807,-9223372036854775808,18446744073709551615]",
        "[18446744073709551616,-9223372036854775809,1e308,1e-400]",
        "[]", "{}", "[[]]", R"("")", "0", "true", "null",
        // refused
        "", "[", "[1,]", "[,1]", R"({"a":1,})", R"({,"a":1})", R"({"a" 1})", R"({a:1})", "[01]", "[1.]", "[.5]",
        "[1e]", "[-]", "[+1]", "[1e999]", "[tru]", "[nul]", "[True]", R"(["a)", "[\"tab\there\"]",
        R"(["\x"])", R"(["\u12"])", R"(["\ud83d"])", R"(["\ude80"])", R"(["\ud83dx"])", "[\"\xff\"]",
        "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[1] [2]", "[1]x", "{\"a\":1}}", "[NaN]", "['a']",
    };
    for (const std::string& text : texts) {
        const auto expected = parseJson(text);
        const auto got = pulled(text);
        ASSERT_EQ(got.has_value(), expected.has_value()) << text;
        if (!expected) continue;
        EXPECT_EQ(*got, *expected) << text;
        // The same kinds of number, not only equal values.
        EXPECT_EQ(got->dump(), expected->dump()) << text;
    }
}

TEST(JsonPullReader, NestingPastTheLimitIsRefused) {
    const std::string within = std::string(4, '[') + std::string(4, ']');
    const std::string deeper = std::string(5, '[') + std::string(5, ']');
    EXPECT_TRUE(pulled(within, 4).has_value());
    JsonPullReader reader(deeper, 4);
    EXPECT_FALSE(reader.readDocument().has_value());
    EXPECT_EQ(reader.error()->message, "The JSON text is nested deeper than 4 levels.");
    // The default limit is parseJson's.
    const std::string deep = std::string(kDefaultJsonMaxDepth + 1, '[') + std::string(kDefaultJsonMaxDepth + 1, ']');
    EXPECT_FALSE(parseJson(deep).has_value());
    EXPECT_FALSE(pulled(deep).has_value());
}

TEST(JsonPullReader, WalksContainersMemberByMemberAndStopsAtTheFirstFault) {
    JsonPullReader reader(R"({"skip":{"x":[1,{"y":"z"}]},"list":[{"n":1},{"n":2}],"tail":"t"})");
    std::vector<std::string> seen;
    std::string_view key;
    ASSERT_TRUE(reader.beginObject());
    while (reader.nextMember(key)) {
        seen.emplace_back(key);
        if (key == "list") {
            ASSERT_TRUE(reader.beginArray());
            while (reader.nextElement()) seen.push_back(reader.readDocument().value_or(nullptr).dump());
        } else if (key == "tail") {
            std::string text;
            ASSERT_TRUE(reader.readString(text));
            seen.push_back(text);
        } else {
            ASSERT_TRUE(reader.skipValue());
        }
    }
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(seen, (std::vector<std::string>{"skip", "list", R"({"n":1})", R"({"n":2})", "tail", "t"}));

    JsonPullReader broken(R"([{"n":1},{"n":2)");
    ASSERT_TRUE(broken.beginArray());
    std::size_t read = 0;
    while (broken.nextElement())
        if (broken.readDocument()) ++read;
    EXPECT_EQ(read, 1u);
    EXPECT_TRUE(broken.failed());
    EXPECT_FALSE(broken.nextElement());
    EXPECT_FALSE(broken.atEnd());
}

}  // namespace
}  // namespace tandrel
