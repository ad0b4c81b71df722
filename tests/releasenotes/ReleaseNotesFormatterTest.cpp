/*
 * Pins how ReleaseNotesFormatter turns HTML, JSON release documents and Markdown-like text into
 * plain text and into typed blocks. The HTML cases go through htmlToText, the JSON cases through
 * parseJSONNotes, and displayText and displayBlocks are checked on top of those forms. The version
 * helpers, which pick a section by major version or keep the latest few, take plain text with
 * headings. The last test compares the hand-written readers with regular expressions on generated
 * input, so a change to normalizeMarkdown or to the closing steps of htmlToText has to keep both
 * in step.
 */
#include "releasenotes/ReleaseNotesFormatter.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Regex.h"
#include "base/Text.h"
#include "support/GeneratedTexts.h"

namespace tandrel {
namespace {

using Block = ReleaseNotesBlock;

// An empty list item leaves neither a bullet nor a blank line behind, and the list is set apart
// from the paragraph before it by one blank line.
TEST(ReleaseNotesFormatter, HtmlToTextDropsEmptyBulletsAndDecodesEntities) {
    EXPECT_EQ(ReleaseNotesFormatter::htmlToText("<p>One &amp; two</p><ul><li>A</li><li></li></ul>"),
              "One & two\n\n• A");
    EXPECT_EQ(ReleaseNotesFormatter::htmlToText("  \n "), "");
    // Decimal and hexadecimal references are both decoded: 233 gives é and hexadecimal 41 gives A.
    // A named entity outside the decoded set, a reference to character zero and an unknown name
    // stay exactly as typed.
    EXPECT_EQ(ReleaseNotesFormatter::htmlToText("a&#233;&#x41;&lt;&gt;&quot;&apos; &nbsp; &#0; &bogus;"),
              "aéA<>\"' &nbsp; &#0; &bogus;");
}

TEST(ReleaseNotesFormatter, HtmlToTextKeepsNoScriptOrStyle) {
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>Fixes</p><script type=\"x\">alert('x')</script><style>p{color:red}</style>", "Fixes"},
        {"<p>Fixes</p><SCRIPT>var a = 1;</script>", "Fixes"},
        // Left open, the script runs to the end of the page.
        {"<p>Fixes</p><script>document.write('<b>owned</b>')", "Fixes"},
        {"A<br>B<br/>C<div>D</div>", "A\nB\nC\nD"},
        // Inline elements stay on their line; emphasis and code are kept as Markdown writes them.
        {"<li>New <b>dark</b> theme colours</li>", "• New **dark** theme colours"},
        {"<p>A <strong> bold </strong>, <em>slanted</em>, <code>x.y</code> and <a href=\"https://e.com\">linked</a> "
         "<span class=\"k\">word</span></p>",
         "A  **bold** , *slanted*, `x.y` and linked word"},
        {"<p>Empty <b></b>emphasis</p>", "Empty emphasis"},
        // A heading is a bold block of its own; a heading with markup inside is still set apart.
        {"<h1>Pixel Forge 5.1.3</h1><p>Layers can now be grouped.</p>", "**Pixel Forge 5.1.3**\n\nLayers can now be grouped."},
        {"Intro<h2><a name=\"f\">Fixes</a></h2>Text", "Intro\n\nFixes\n\nText"},
    };
    // The HTML is streamed into the failure message because the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(ReleaseNotesFormatter::htmlToText(c.html), c.text) << c.html;
}

TEST(ReleaseNotesFormatter, DisplayTextOfPlainHtmlAndBrokenJson) {
    EXPECT_EQ(ReleaseNotesFormatter::displayText(" \n\t"), "");
    // Text that starts like JSON but does not parse is shown unchanged, not replaced by an error
    // or by nothing.
    EXPECT_EQ(ReleaseNotesFormatter::displayText("{not json"), "{not json");
    // An indented line continues the bullet above it, while an unindented line after the bullets
    // starts a paragraph. Lines of one paragraph are joined by a space, so the last two input
    // lines become one.
    EXPECT_EQ(ReleaseNotesFormatter::displayText("New features:\n- One\n  continued\n- Two\nClosing words\nmore"),
              "New features:\n• One continued\n• Two\n\nClosing words more");
    EXPECT_EQ(ReleaseNotesFormatter::displayText("<ul><li>A</li></ul>"), "• A");
    // A top-level array is no release document: it is shown as text.
    EXPECT_EQ(ReleaseNotesFormatter::displayText(R"(["a"])"), R"(["a"])");
}

// The limit counts the colon: 39 letters and a colon make 40 characters and still a heading, one
// letter more makes a paragraph. Both texts end in a colon, so length alone decides.
TEST(ReleaseNotesFormatter, DisplayBlocksHeadingLengthLimit) {
    const std::string forty = std::string(39, 'x') + ":";
    const std::string fortyOne = std::string(40, 'x') + ":";
    EXPECT_EQ(ReleaseNotesFormatter::displayBlocks(forty), std::vector<Block>{Block::heading(forty)});
    EXPECT_EQ(ReleaseNotesFormatter::displayBlocks(fortyOne), std::vector<Block>{Block::paragraph(fortyOne)});
}

TEST(ReleaseNotesFormatter, ReleasesDocument) {
    // Release 2.0 is the current one but has no notes, so those of 1.9 are used, with a sentence
    // before them naming the version that lacks its own.
    const std::string fallback = R"({"currentRelease":"2.0","releases":[
        {"version":"2.0"},
        {"version":"1.9","updateTo":{"notes":"Older **notes**"}}]})";
    EXPECT_EQ(ReleaseNotesFormatter::parseJSONNotes(fallback),
              "No release notes were provided for 2.0. Showing the latest available notes:\nOlder **notes**");
    // The introductory sentence ends in a colon but is longer than the 40-character heading limit,
    // so it counts as a paragraph and the notes line is joined to it with a space.
    EXPECT_EQ(ReleaseNotesFormatter::displayText(fallback),
              "No release notes were provided for 2.0. Showing the latest available notes: Older **notes**");

    EXPECT_EQ(ReleaseNotesFormatter::parseJSONNotes(R"({"releases":[{"version":"3","notes":["a","b"]}]})"), "a\n\nb");
    EXPECT_EQ(ReleaseNotesFormatter::parseJSONNotes(R"({"releases":[]})"), "No release notes were provided.");
    // With no notes at all, the details that are present become labelled lines, and the version
    // loses its surrounding spaces.
    EXPECT_EQ(ReleaseNotesFormatter::parseJSONNotes(
                  R"({"releases":[{"version":" 4.1 ","updateTo":{"pub_date":"2026-01-02","url":"https://d.test/a.zip"}}]})"),
              "Version: 4.1\nPublished: 2026-01-02\nDownload: https://d.test/a.zip\n"
              "No release notes were provided for this version.");
    // The body comes before the summary whatever their order in the object, and a key such as
    // "other" adds nothing.
    EXPECT_EQ(ReleaseNotesFormatter::parseJSONNotes(
                  R"({"releases":[{"notes":{"summary":"S","body":"B","other":"x"}}]})"),
              "B\n\nS");
    // The raw string needs its own delimiter because the link's closing bracket followed by a
    // quote would otherwise end the literal. The \n inside it is a JSON escape, decoded by the
    // parser and not by the compiler.
    EXPECT_EQ(ReleaseNotesFormatter::parseJSONNotes(R"~({"releases":[{"notes":"# Title\n***\n[site](https://a.test)"}]})~"),
              "Title:\nsite (https://a.test)");  // a heading swallows the blank lines after it
}

TEST(ReleaseNotesFormatter, ChangelogDocumentKeepsTenEntries) {
    std::string document = R"({"changelog":[)";
    for (int i = 1; i <= 12; ++i) {
        if (i > 1) document += ",";
        // In this raw string the two backslashes reach the JSON parser, which yields a backslash
        // and a t. The formatter then turns that pair into a real tab, which the search for v10
        // below expects.
        document += R"({"name":"v)" + std::to_string(i) + R"(","notes":{"Release Notes":["Fix\\tone"]}})";
    }
    document += "]}";
    const auto text = ReleaseNotesFormatter::parseJSONNotes(document);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("v10:\nFix\tone"), std::string::npos);
    // Twelve entries go in and the cut falls between v10 and v11, so entries are kept from the
    // front of the document.
    EXPECT_EQ(text->find("v11:"), std::string::npos);
}

TEST(ReleaseNotesFormatter, MarkdownBlocks) {
    // Lines that only resemble markup stay paragraphs: a hash without a space after it, seven
    // hashes, and numbered items. The numbered lines are not merged with each other either, unlike
    // the two subtitle lines.
    const auto result = ReleaseNotesFormatter::blocks(
        "### Title\r\nSubtitle line\nand more\n\n#Title\n- one\n  wrapped\n- two\n1. First\n2) Second\n####### seven");
    const std::vector<Block> expected = {
        Block::heading("Title"),
        Block::paragraph("Subtitle line and more"),
        Block::paragraph("#Title"),
        Block::bullets({"one wrapped", "two"}),
        Block::paragraph("1. First"),
        Block::paragraph("2) Second"),
        Block::paragraph("####### seven"),
    };
    EXPECT_EQ(result, expected);
}

TEST(ReleaseNotesFormatter, MajorVersionAndHeadings) {
    EXPECT_EQ(ReleaseNotesFormatter::majorVersion("  V12.3 "), 12);
    EXPECT_EQ(ReleaseNotesFormatter::majorVersion("V7"), 7);
    EXPECT_EQ(ReleaseNotesFormatter::majorVersion("beta"), std::nullopt);
    // A bare V2 has a major version for majorVersion but not for a heading, which needs a dotted
    // number. Otherwise a line such as "2 things" would be taken for the start of a version
    // section.
    EXPECT_EQ(ReleaseNotesFormatter::headingMajorVersion("V2"), std::nullopt);
    EXPECT_EQ(ReleaseNotesFormatter::headingMajorVersion("2 things"), std::nullopt);
    EXPECT_EQ(ReleaseNotesFormatter::headingMajorVersion("1.2 Fixed crash"), 1);
    EXPECT_EQ(ReleaseNotesFormatter::headingMajorVersion("## 3.1 for macOS 14.2"), 14);
    EXPECT_EQ(ReleaseNotesFormatter::headingVersion("v2.10.3 (build 9)"), "2.10.3");
}

TEST(ReleaseNotesFormatter, SectionForVersion) {
    const std::string notes = "3.1:\n- a\n2.9:\n- b\n3.0:\n- c";
    // Both 3.x sections are kept in document order although 2.9 stands between them.
    EXPECT_EQ(ReleaseNotesFormatter::sectionForVersion(notes, 3), "3.1:\n- a\n3.0:\n- c");
    // When no section has the wanted major version the whole text comes back, so a reader still
    // sees something.
    EXPECT_EQ(ReleaseNotesFormatter::sectionForVersion(notes, 4), notes);
    // Text before the first matching heading is dropped, and so is the line break at the end.
    EXPECT_EQ(ReleaseNotesFormatter::sectionForVersion("intro\n3.0\n- x\n", 3), "3.0\n- x");
}

TEST(ReleaseNotesFormatter, LimitToLatestSections) {
    EXPECT_EQ(ReleaseNotesFormatter::limitToLatestSections("Intro\n3.0\n- c\n2.0\n- b\n1.0\n- a", 2),
              "3.0\n- c\n2.0\n- b");
    // With the oldest section first, the latest two are the last two, and they keep their order in
    // the document.
    EXPECT_EQ(ReleaseNotesFormatter::limitToLatestSections("1.0\n- a\n2.0\n- b\n3.0\n- c", 2), "2.0\n- b\n3.0\n- c");
    const std::string single = " 1.0\n- a ";
    // A text with fewer sections than the limit is returned untouched, including its outer spaces.
    EXPECT_EQ(ReleaseNotesFormatter::limitToLatestSections(single, 2), single);
    // A limit of zero means no cut, not an empty result.
    EXPECT_EQ(ReleaseNotesFormatter::limitToLatestSections("3.0\n- c\n2.0\n- b", 0), "3.0\n- c\n2.0\n- b");
}

// The one-pass readers give what the patterns they replace gave: normalizeMarkdown and the steps
// of htmlToText after its tags, written out here as their patterns, on generated texts of blank
// lines, rules, headings, bullets, links and every kind of line break.
TEST(ReleaseNotesFormatter, OnePassReadersGiveWhatTheirPatternsGive) {
    // The work limit is raised so that the reference patterns can run to their end on the
    // generated texts.
    const RegexOptions unbounded{.workLimit = 1 << 30};
    const auto replace = [&](std::string text, std::string_view pattern, std::string_view replacement) {
        return Regex::fromLiteral(pattern, unbounded).replaceAll(text, replacement);
    };
    // The order of steps matters. Line breaks are unified first so the patterns see only \n, and
    // long runs of newlines are collapsed last because replacing a rule can create new ones. In
    // the first two patterns \s also matches line breaks, which is how a heading swallows the
    // blank lines after it.
    const auto patternMarkdown = [&](std::string_view input) {
        std::string text;
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (input[i] != '\r') {
                text += input[i];
            } else {
                text += '\n';
                if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
            }
        }
        text = replace(text, R"((?m)^\s*(\*{3,}|-{3,})\s*$)", "\n");
        text = replace(text, R"((?m)^\s*#{1,6}\s+(.+?)\s*$)", "$1:");
        text = replace(text, R"(\[([^\]]+)\]\((https?://[^)]+)\))", "$1 ($2)");
        text = replace(text, R"(\n{3,})", "\n\n");
        return trimWhitespace(text);
    };
    // htmlToText of text without markup or entities is its last steps alone.
    const auto patternPlainHtml = [&](std::string_view input) {
        std::string text = trimWhitespace(input);
        // Trailing blanks go first so that lines holding only spaces count as empty: "a\n \n \nb"
        // becomes three newlines in a row, which the next step cuts to two.
        text = replace(text, R"([ \t]+\n)", "\n");
        text = replace(text, R"(\n{3,})", "\n\n");
        text = replace(text, R"((?m)^\s*•\s*$\n?)", "");
        return trimWhitespace(text);
    };
    // Many pieces are only part of a construct, such as a lone bracket or hash, so joining them
    // gives broken links and headings as well as whole ones. None holds an ampersand or an angle
    // bracket, and patternPlainHtml relies on that when it leaves out the tag and entity steps.
    const std::vector<std::string> pieces = {
        "\n", "\n", "\r\n", "\r", " ", "\t", "\xC2\xA0", "\xE2\x80\xA8", "\xC2\x85", "\v", "***", "---", "-", "*",
        "#", "##", "#######", "# ", "Title", "x", "\xE2\x80\xA2", "\xE2\x80\xA2 ", "[", "]", "(", ")", "[a]",
        "(https://h/p)", "(http://h)", "https://", "\xC3\xA9"};
    test::forEachGeneratedText(pieces, 14, [&](const std::string& text) {
        // PrintToString shows control characters escaped, without which many failing texts would
        // look alike.
        EXPECT_EQ(ReleaseNotesFormatter::normalizeMarkdown(text), patternMarkdown(text)) << testing::PrintToString(text);
        EXPECT_EQ(ReleaseNotesFormatter::htmlToText(text), patternPlainHtml(text)) << testing::PrintToString(text);
    });
}

}  // namespace
}  // namespace tandrel
