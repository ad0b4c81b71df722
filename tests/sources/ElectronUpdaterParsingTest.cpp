#include "sources/ElectronUpdaterParsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Regex.h"
#include "support/GeneratedTexts.h"

namespace tandrel {
namespace {

using namespace ElectronUpdaterParsing;

// The readers as the patterns define them: the first capture of the first match in the text.
std::optional<std::string> patternValue(std::string_view pattern, std::string_view text) {
    const Regex regex = Regex::fromLiteral(pattern, RegexOptions{.caseInsensitive = true, .multiline = true});
    const auto match = regex.firstMatch(text);
    if (!match || !match->groups[1]) return std::nullopt;
    return *match->groups[1];
}

std::string trimmedQuotes(std::string value) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.pop_back();
    return value;
}

std::optional<UpdateConfig> configByPatterns(std::string_view text) {
    if (const auto url = patternValue(R"(^\s*url:\s*([^\s#]+)\s*$)", text)) {
        if (auto parsed = Url::parse(trimmedQuotes(*url))) return GenericFeed{std::move(*parsed)};
    }
    const auto owner = patternValue(R"(^\s*owner:\s*([^\s#]+)\s*$)", text);
    const auto repo = patternValue(R"(^\s*repo:\s*([^\s#]+)\s*$)", text);
    if (owner && repo) return GitHubFeed{trimmedQuotes(*owner), trimmedQuotes(*repo)};
    return std::nullopt;
}

std::optional<ElectronUpdaterLatestInfo> latestByPatterns(std::string_view text, const Url& base) {
    auto version = patternValue(R"(^\s*version:\s*([0-9]+(?:\.[0-9]+)+)\s*$)", text);
    if (!version) return std::nullopt;
    ElectronUpdaterLatestInfo info{std::move(*version), std::nullopt};
    if (const auto path = patternValue(R"(^\s*path:\s*([^\s#]+)\s*$)", text)) info.downloadURL = base.resolve(*path);
    return info;
}

// Texts built from the pieces that decide a match: keys in every case (U+017F folds to "s"),
// every kind of line break and white space, comments, values, stray text and invalid bytes.
TEST(ElectronUpdaterParsing, ReadersGiveWhatThePatternsGiveOnGeneratedTexts) {
    const std::vector<std::string> pieces = {
        "url:", "URL:", "Url:", "owner:", "repo:", "REPO:", "version:", "VERSION:", "ver\u017Fion:", "path:",
        "PATH:", " ", "  ", "\t", "\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\u00A0", "\u3000",
        "#", "# c", "1", "2.0", "1.2.3", ".", "7.", "x", "https://dl.example/", "'App'", "\"Me\"", "a#b", "\xC3\xA9",
        "\xFF", ":", "url", "-"};
    const Url base = *Url::parse("https://dl.example/feed/");
    test::forEachGeneratedText(pieces, 14, [&](const std::string& text) {
        EXPECT_EQ(parseUpdateConfig(text), configByPatterns(text)) << testing::PrintToString(text);
        EXPECT_EQ(parseLatestInfo(text, base), latestByPatterns(text, base)) << testing::PrintToString(text);
    });
}

// The inputs that made the patterns' search quadratic: long runs of line breaks and of white
// space, and many lines that start like a key, read with the same results.
TEST(ElectronUpdaterParsing, LongRunsOfLineBreaksAndKeyLikeLines) {
    const Url base = *Url::parse("https://dl.example/feed/");
    const std::string newlines(32 * 1024, '\n');
    EXPECT_FALSE(parseUpdateConfig(newlines));
    EXPECT_FALSE(parseLatestInfo(newlines, base));
    EXPECT_EQ(parseUpdateConfig(newlines + "  url: https://dl.example/mac\n"),
              UpdateConfig(GenericFeed{*Url::parse("https://dl.example/mac")}));
    EXPECT_EQ(parseLatestInfo("version:" + std::string(64 * 1024, ' ') + newlines + "1.2.3\n", base),
              (ElectronUpdaterLatestInfo{"1.2.3", std::nullopt}));

    std::string keyLike;
    for (int i = 0; i < 8192; ++i) keyLike += "version: 1.x\n url:#\n";
    EXPECT_FALSE(parseLatestInfo(keyLike, base));
    EXPECT_FALSE(parseUpdateConfig(keyLike));
    EXPECT_EQ(parseLatestInfo(keyLike + "version: 4.5\npath: a.zip\n", base),
              (ElectronUpdaterLatestInfo{"4.5", Url::parse("https://dl.example/feed/a.zip")}));
}

}  // namespace
}  // namespace tandrel
