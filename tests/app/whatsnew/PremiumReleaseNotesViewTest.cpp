/*
 * Checks how a raw release-notes text becomes titled cards, and how a single line is cleaned,
 * recognised as noise or shortened. The main table passes texts through parseSections and a small
 * converter that keeps titles and items, then compares them with literal cards. The helpers are
 * also called directly with inputs at their edges. Item cleaning is compared with a second,
 * regex-based implementation on generated lines, so a change to the cleaning steps or their order
 * has to be made in both places.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/whatsnew/PremiumReleaseNotesView.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "support/GeneratedTexts.h"

namespace tandrel {
namespace {

using Cards = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Drops each section's id, which differs from parse to parse, so that cards from two parses can be
// compared and expected cards can be written as literals.
Cards cards(std::string_view text) {
    Cards out;
    for (const ReleaseNoteSection& section : PremiumReleaseNotesView::parseSections(text)) {
        out.emplace_back(section.title, section.items);
    }
    return out;
}

struct ParseCase {
    const char* name;
    // Owns its characters, because one case builds its text by concatenation and that temporary
    // string is gone before the loop reads the case.
    std::string text;
    // Cards come in a fixed order, Summary, New Features, Improvements, Fixes, Notes, whatever the
    // order of headings in the text. An empty list means no card at all, not even a Summary.
    Cards expected;
};

// In the keyword case, "Added export to PDF" under Fixes moves to New Features and "Fixed layout
// glitch" moves the other way. "Resolved an issue with added tabs" stays in Fixes although it
// contains "added". Improvements and Notes keep their items whatever the first word is: "Fixed
// scrolling" and "Added a warning" do not move.
TEST(ReleaseNotesParser, SectionsCleaningNoiseKeywordMovesDedupAndSummary) {
    // The 6 characters of "Added " and 194 "x" exceed the 150-character limit of a highlight. The
    // cut keeps 147 characters, "added " and 141 "x", and adds three dots; the fourth dot in the
    // expected sentence is its own full stop. The item in the card stays uncut.
    const std::string longHighlight = "Added " + std::string(194, 'x');  // 200 characters
    // The Summary sentence is built from the first item of New Features, Improvements and Fixes,
    // in that order and after the keyword moves. One such item gives "This update focuses on" with
    // the item in lower case; two or three give "Key changes include" with their case kept and ";
    // " between them. Notes never contribute, so a text with only notes gets no Summary, and
    // neither does the sentence appear when the text already put items there.
    const std::vector<ParseCase> cases = {
        {"empty text", "", {}},
        {"white space only", " \n\t \r\n ", {}},
        {"boilerplate only",
         "What's New in 5.2\n- v5.2.1\n- Version 5.2 (build 7)\n- Build: 1234\n- Please donate!\n- Release notes",
         {}},
        {"headings only", "## New Features\n**Fixed**\nNotes:", {}},
        // Every spelling of a Fixes heading, none of them an item.
        {"## Bug Fixes", "## Bug Fixes\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"**Fixed**", "**Fixed**\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"Fixes:", "Fixes:\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"- Fixes", "- Fixes\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"1. Fixes", "1. Fixes\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"• Fixes", "• Fixes\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"[Fixes]", "[Fixes]\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"== Fixes ==", "== Fixes ==\n- Crash on save", {{"Summary", {"This update focuses on crash on save."}}, {"Fixes", {"Crash on save"}}}},
        {"a heading word with more text is an item", "## Fixes\nFixes: crash on save",
         {{"Summary", {"This update focuses on fixes: crash on save."}}, {"Fixes", {"Fixes: crash on save"}}}},
        {"a bullet heading word", "- New\n- Tabs", {{"Summary", {"This update focuses on tabs."}}, {"New Features", {"Tabs"}}}},
        {"items before any heading stay in Summary, no sentence", "Added tabs\n\n- Fixed a crash",
         {{"Summary", {"Added tabs", "Fixed a crash"}}}},
        {"keyword moves between Fixes and New Features",
         "## Fixes\n- Added export to PDF\n- Resolved an issue with added tabs\n## New Features\n- Fixed layout glitch\n"
         "- Regression test suite\n## Improvements\n- Fixed scrolling\n## Notes\n- Added a warning",
         {{"Summary", {"Key changes include Added export to PDF; Fixed scrolling; Resolved an issue with added tabs."}},
          {"New Features", {"Added export to PDF", "Regression test suite"}},
          {"Improvements", {"Fixed scrolling"}},
          {"Fixes", {"Resolved an issue with added tabs", "Fixed layout glitch"}},
          {"Notes", {"Added a warning"}}}},
        {"paragraph lines, blank lines and an unknown heading continue the item",
         "## Notes\nFirst line\nsecond line\n\nnext paragraph\n- bullet\ncontinued\n### 2.0\n",
         {{"Notes", {"First line second line next paragraph", "bullet continued ### 2.0"}}}},
        {"numbered items; a bare version alone is dropped", "## Improvements\n1) Added tabs\n2. Fixed crash\n## Notes\n1.2.3",
         {{"Summary", {"This update focuses on added tabs."}}, {"Improvements", {"Added tabs", "Fixed crash"}}}},
        {"case-insensitive duplicates keep the first, across sections both stay",
         "## Improvements\n- Faster sync\n- faster SYNC\n## Notes\n- Faster sync",
         {{"Summary", {"This update focuses on faster sync."}}, {"Improvements", {"Faster sync"}}, {"Notes", {"Faster sync"}}}},
        {"empty items dropped", "## Notes\n- None\n- N/A.\n- No changes.\n- Real", {{"Notes", {"Real"}}}},
        {"two headings of one section feed one card", "## Bug Fixes\n- Crash A\n## Notes\n- n\nFixed\n- Crash B",
         {{"Summary", {"This update focuses on crash a."}}, {"Fixes", {"Crash A", "Crash B"}}, {"Notes", {"n"}}}},
        {"one highlight", "## New Features\n- Added Dark Mode", {{"Summary", {"This update focuses on added dark mode."}}, {"New Features", {"Added Dark Mode"}}}},
        {"two highlights", "## New Features\n- Added Dark Mode\n## Fixes\n- Fixed a crash",
         {{"Summary", {"Key changes include Added Dark Mode; Fixed a crash."}},
          {"New Features", {"Added Dark Mode"}},
          {"Fixes", {"Fixed a crash"}}}},
        {"a highlight ending in a full stop", "## New Features\n- Added tabs.", {{"Summary", {"This update focuses on added tabs.."}}, {"New Features", {"Added tabs."}}}},
        {"long highlight", "## New Features\n- " + longHighlight,
         {{"Summary", {"This update focuses on added " + std::string(141, 'x') + "...."}}, {"New Features", {longHighlight}}}},
        {"a text with its own summary gets no sentence", "## Summary\nA calm release.\n## Fixes\n- Crash",
         {{"Summary", {"A calm release."}}, {"Fixes", {"Crash"}}}},
        {"bold markers go, single emphasis and links stay", "## Improvements\n- **Bold** and *emph* with [a](https://x.y) `code`",
         {{"Summary", {"This update focuses on bold and *emph* with [a](https://x.y) `code`."}},
          {"Improvements", {"Bold and *emph* with [a](https://x.y) `code`"}}}},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(cards(c.text), c.expected) << c.name;
    }
}

TEST(ReleaseNotesParser, CrLfGivesTheSameCardsAsLf) {
    // The last line has no bullet, so it continues the item above it and the joining of lines is
    // compared under both line endings too.
    const std::string lf = "## New Features\n- Added tabs\n## Fixes\n- Fixed a crash\nstill the crash\n";
    std::string crlf;
    // Both branches build a std::string, because the conditional needs one common type for the
    // two-character and the one-character case.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(cards(crlf), cards(lf));
    // The Unicode line and paragraph separators and the next-line character end a line just as
    // "\n" does, so three bullets come out. The extra parentheses keep the commas in the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(cards("## Notes\u2028- a\u2029- b\u0085- c"), (Cards{{"Notes", {"a", "b", "c"}}}));
}

TEST(ReleaseNotesParser, HelpersAnswerAsTheParseUsesThem) {
    EXPECT_EQ(PremiumReleaseNotesView::canonicalSectionTitle(std::nullopt), std::nullopt);
    // The hashes, the number, the bold markers and the colon all go, and the run of spaces shrinks
    // to one. What remains, "Please Note", is another spelling of the Notes heading.
    EXPECT_EQ(PremiumReleaseNotesView::canonicalSectionTitle("### 2. **Please   Note**:"), "Notes");
    EXPECT_EQ(PremiumReleaseNotesView::cleanItem(" \t "), std::nullopt);
    // Noise is judged after cleaning: without the bullet and the bold markers only the bare
    // version "v1.2" is left, so there is no item.
    EXPECT_EQ(PremiumReleaseNotesView::cleanItem("- **v1.2**"), std::nullopt);
    EXPECT_EQ(PremiumReleaseNotesView::cleanItem("== Inner  text =="), "Inner text");
    // isNoiseLine also accepts a raw line, with its heading marks and closing colon still in
    // place.
    EXPECT_TRUE(PremiumReleaseNotesView::isNoiseLine("## Changes for 3.1:"));
    EXPECT_TRUE(PremiumReleaseNotesView::isNoiseLine("Consider switching to our Pro plan"));
    // The word "Changes" alone does not make a line noise; here no version follows it.
    EXPECT_FALSE(PremiumReleaseNotesView::isNoiseLine("Changes to sync"));
    // Exactly 150 characters is still within the limit, so nothing is cut and no dots are added.
    EXPECT_EQ(PremiumReleaseNotesView::shortenedHighlight(std::string(150, 'a')), std::string(150, 'a'));
    // Parses make new card identities every time.
    EXPECT_NE(PremiumReleaseNotesView::parseSections("## Notes\n- a").front().id,
              PremiumReleaseNotesView::parseSections("## Notes\n- a").front().id);
}

// The item cleaning as its patterns define it, the framing by "=" included.
std::optional<std::string> cleanItemByPatterns(std::string_view text) {
    // The patterns are static so that they are built once and not again for each generated line.
    static const Regex bold = Regex::fromLiteral(R"(\*\*)");
    // Unlike the next two patterns, this one allows no white space before its match, so the text
    // has to be trimmed first. White space uncovered later still blocks it: "** # x" becomes " #
    // x" and keeps its "#".
    static const Regex hashes = Regex::fromLiteral(R"(^#{1,6}\s*)");
    static const Regex marker = Regex::fromLiteral(R"(^\s*(?:[-*•]|\d+[.)])\s*)");
    static const Regex framed = Regex::fromLiteral(R"(^\s*=+\s*(.*?)\s*=+\s*$)");
    static const Regex spaces = Regex::fromLiteral(R"(\s+)");
    std::string t = trimWhitespace(text);
    // Bold markers must go before the list marker, since "*" is a bullet too. In the other order
    // "**Bold**" would lose one star as a bullet, then the closing pair, and end as "*Bold".
    t = bold.replaceAll(t, "");
    t = hashes.replaceAll(t, "");
    // Follows the removal of the hashes, so "## - x" becomes "- x" and then "x".
    t = marker.replaceAll(t, "");
    auto unframed = framed.tryReplaceAll(t, "$1");
    // A text that cannot be built from the generated pieces, so a timeout shows as a failed
    // comparison. Returning nullopt would look like a valid answer, that of a dropped line.
    if (!unframed) return "timed out";
    t = spaces.replaceAll(*unframed, " ");
    // The earlier steps can leave a space at an end: "**x **" is "x " by now. The noise check and
    // the result need it gone.
    t = trimWhitespace(t);
    // The noise rules are the view's own, so the comparison tests the cleaning steps and not those
    // rules.
    if (t.empty() || PremiumReleaseNotesView::isNoiseLine(t)) return std::nullopt;
    return t;
}

TEST(ReleaseNotesParser, ItemCleaningGivesWhatItsPatternsGiveOnGeneratedLines) {
    // Mixes the marks that the cleaning reacts to with line breaks, non-ASCII spaces, a two-byte
    // letter and the byte 0xFF, which is not valid UTF-8, so that cleaning also meets malformed
    // text.
    const std::vector<std::string> pieces = {"=", "==", "===", " ", "  ", "\t", "x", "a b", "\n", "\r\n", "\u2028",
                                             "\u0085", "\v", "\u00A0", "\u3000", "**", "#", "- ", "1. ", "\xC3\xA9",
                                             "\xFF", "= x =", "*"};
    // PrintToString escapes control characters and odd bytes, which keeps the failing line
    // readable in the message.
    test::forEachGeneratedText(pieces, 12, [&](const std::string& text) {
        EXPECT_EQ(PremiumReleaseNotesView::cleanItem(text), cleanItemByPatterns(text)) << testing::PrintToString(text);
    });
    // The line that took the pattern minutes: 2,048 "=" and an "x", and one framed by long runs.
    EXPECT_EQ(PremiumReleaseNotesView::cleanItem(std::string(2048, '=') + "x"), std::string(2048, '=') + "x");
    // With a run at both ends the framing goes whole, whatever its length. In the line before, "="
    // stands only in front, so nothing is framed and the text stays. Both are compared with
    // literals because the pattern version is too slow for such runs.
    EXPECT_EQ(PremiumReleaseNotesView::cleanItem(std::string(4096, '=') + " Title " + std::string(4096, '=')), "Title");
}

}  // namespace
}  // namespace tandrel
