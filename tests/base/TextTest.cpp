#include "base/Text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/Regex.h"
#include "support/GeneratedTexts.h"

namespace tandrel {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAndLineBreaksOnly) {
    EXPECT_EQ(trimWhitespace(" \t\r\n 1.2 \n"), "1.2");
    // No-break space, NEL, line separator, ideographic space at the ends; inner spaces stay.
    EXPECT_EQ(trimWhitespace("\u00A0\u0085\u2028 a b \u3000"), "a b");
    EXPECT_EQ(trimWhitespace(" \n\t "), "");
    EXPECT_EQ(trimWhitespace(""), "");
    // Zero-width space is not white space; multi-byte text at the ends is kept whole.
    EXPECT_EQ(trimWhitespace("\u200Bé "), "\u200Bé");
}

TEST(Text, GraphemesCountUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"e\u0301", 1},                       // e + combining acute
        {"👍🏽", 1},                            // emoji with skin-tone modifier
        {"👨‍👩‍👧", 1},                            // family joined by ZWJ
        {"🇫🇷🇩🇪", 2},                          // two flags
        {"\r\n", 1},                          // CR LF is one character
        {"a\u0308\u0323b", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;

    EXPECT_EQ(graphemePrefix("e\u0301tude", 1), "e\u0301");
    EXPECT_EQ(graphemePrefix("👨‍👩‍👧x", 1), "👨‍👩‍👧");
    EXPECT_EQ(graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(graphemePrefix("ab", 0), "");
}

TEST(Text, CanonicalEquivalenceAndCaseMapping) {
    EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_FALSE(canonicallyEqual("cafe", "café"));
    EXPECT_EQ(toNFC("cafe\u0301"), "caf\u00E9");
    EXPECT_EQ(canonicalCompare("cafe\u0301", "caf\u00E9"), std::strong_ordering::equal);
    EXPECT_EQ(canonicalCompare("a", "b"), std::strong_ordering::less);

    EXPECT_EQ(toLower("COM.Example.ÄPP"), "com.example.äpp");
    // Not the Turkish rule: the result does not depend on the user's locale.
    EXPECT_EQ(toLower("TITLE"), "title");
    EXPECT_EQ(toUpper("straße"), "STRASSE");
}

TEST(Text, UnicodeNumericProperty) {
    EXPECT_TRUE(isUnicodeNumeric(U'7'));
    EXPECT_TRUE(isUnicodeNumeric(U'٣'));   // Arabic-Indic digit
    EXPECT_TRUE(isUnicodeNumeric(U'½'));
    EXPECT_TRUE(isUnicodeNumeric(U'Ⅻ'));
    EXPECT_FALSE(isUnicodeNumeric(U'a'));
    EXPECT_FALSE(isUnicodeNumeric(U'.'));
    EXPECT_TRUE(isUnicodeNumeric(std::string_view("2024")));
    EXPECT_TRUE(isUnicodeNumeric(std::string_view("١٢")));
    EXPECT_FALSE(isUnicodeNumeric(std::string_view("12a")));
    EXPECT_FALSE(isUnicodeNumeric(std::string_view("")));
}

TEST(Text, ParseInt64IsStrictAndOverflowSafe) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"007", 7},
        {"-42", -42},
        {"+5", 5},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},  // twenty nines
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"٣", std::nullopt},  // numeric, but not an ASCII digit
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.value) << c.text;
}

TEST(Text, SplittingDropsEmptyPieces) {
    EXPECT_EQ(splitNonEmpty("..1..2.", '.'), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(splitNonEmpty("a, b,, c", ", "), (std::vector<std::string>{"a", "b,", "c"}));
    EXPECT_TRUE(splitNonEmpty("...", '.').empty());
    EXPECT_TRUE(splitNonEmpty("", '.').empty());
    EXPECT_EQ(splitOnWhitespace(" brew\tupgrade\n\u00A0--cask  x "),
              (std::vector<std::string>{"brew", "upgrade", "--cask", "x"}));
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(isValidUTF8("plain ✓ 👍"));
    EXPECT_FALSE(isValidUTF8("\xC3"));          // truncated sequence
    EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_FALSE(isValidUTF8("\xC0\xAF"));      // overlong
    EXPECT_EQ(codePoints("a\xFF"), (std::u32string{U'a', U'\uFFFD'}));
    // Each maximal subpart of an invalid sequence (a lead byte and the continuation bytes that
    // could still complete it) becomes one U+FFFD; a byte that cannot begin one is one on its own.
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"\xF0\x9F\x91", "\uFFFD"},                      // four-byte sequence cut short
        {"\xF0\x9F\x91x", "\uFFFDx"},
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},             // overlong: E0 takes A0..BF only
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},             // surrogate: ED takes 80..9F only
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},    // above U+10FFFF
        {"\xC3\xA9\xC3", "\u00E9\uFFFD"},
        {"\x80\xBF", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replacingInvalidUTF8(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_FALSE(isValidUTF8(c.bytes));
    }
}

// The tag replacement gives what the pattern "<[^>]+>" gives, on generated texts and on a long run
// of tags that never close.
TEST(Text, ReplacingTagsGivesWhatItsPatternGives) {
    const Regex tag = Regex::fromLiteral("(?s)<[^>]+>");
    const std::vector<std::string> pieces = {"<", ">", "<>", "<a>", "a", " ", "\n", "\xC3\xA9", "</p", "x>"};
    test::forEachGeneratedText(pieces, 12, [&](const std::string& text) {
        EXPECT_EQ(replacingTags(text, "|"), tag.replaceAll(text, "|")) << testing::PrintToString(text);
    });
    std::string unclosed;
    for (int i = 0; i < 65536; ++i) unclosed += "<a ";
    EXPECT_EQ(replacingTags(unclosed, "|"), unclosed);
    EXPECT_EQ(replacingTags("<a>\xFF", "|"), "|\xEF\xBF\xBD");
    EXPECT_EQ(replacingTags(unclosed + ">x", "|"), "|x");
}

}  // namespace
}  // namespace tandrel
