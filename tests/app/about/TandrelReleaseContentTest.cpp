/*
 * Checks what the release screen shows for a version: which notes are chosen, how they are put
 * together, and how headline, summary and remaining blocks are derived from them. Content::make
 * settles the version, the availability and the notes text, and the banner methods then work on
 * that text. Tests of the banner rules therefore build Content directly with made-up notes, while
 * tests of the choice go through make. Versions with built-in material follow different rules from
 * the made-up 2.0.0, so the version in a case matters as much as its notes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/about/TandrelReleaseScreenContent.h"

namespace tandrel {
namespace {

using Content = TandrelReleaseScreenContent;
using Block = ReleaseNotesBlock;

// Expected wherever neither usable notes nor built-in text exist for the version.
const std::string fallback = "Read the full release notes on the Tandrel website.";

TEST(TandrelReleaseContentTest, MakeChoosesVersionAndNotes) {
    struct Case {
        std::optional<std::string> tag;
        std::optional<std::string> notes;
        std::string installed;
        std::string version;
        bool available;
        std::string expectedNotes;
    };
    // These come from the code under test, so the table proves which source is chosen, not its
    // wording. The next test pins parts of the wording.
    const std::string composed1133 = *Content::composedNotes("1.1.33");
    const std::string composed1131 = *Content::composedNotes("1.1.31");
    const std::string builtIn1134 = Content::builtInNotes("1.1.34");
    // With a tag, the version is the tag without one leading "v" or "V" and the release counts as
    // available; without one, it is the installed version. Only a single letter is removed:
    // "vv1.1.33" becomes "v1.1.33", which matches no built-in text and so ends at the fallback.
    // Notes made up of whitespace count as absent, and whitespace around real notes is trimmed
    // while blank lines inside them stay.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "1.1.33", "1.1.33", false, composed1133},
        {"v1.1.35", " \n\t \n ", "1.1.0", "1.1.35", true, fallback},
        {"V1.1.34", std::nullopt, "1.1.0", "1.1.34", true, builtIn1134},
        // Notes without a tag are not the release's: the built-in text wins.
        {std::nullopt, "Some notes", "1.1.31", "1.1.31", false, composed1131},
        {"v1.1.30", "Intro\n## WHAT\u2019S NEW\n- Only this", "1.1.0", "1.1.30", true, "- Only this"},
        {"v1.1.30", "  No heading here\n- item  ", "1.1.0", "1.1.30", true, "No heading here\n- item"},
        // The cut applies to 1.1.30 alone.
        {"v1.1.31", "## What\u2019s new\n- kept", "1.1.0", "1.1.31", true, "## What\u2019s new\n- kept"},
        {"vv1.1.33", std::nullopt, "1.1.0", "v1.1.33", true, fallback},
        {std::nullopt, std::nullopt, "", "", false, fallback},
        {"v2.0.0", "\n  # Big\n\nBody  \n", "1.1.0", "2.0.0", true, "# Big\n\nBody"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.value_or("<no tag>") + " / " + c.installed);
        const Content content = Content::make(c.tag, c.notes, c.installed);
        EXPECT_EQ(content.version, c.version);
        EXPECT_EQ(content.isAvailableUpdate, c.available);
        EXPECT_EQ(content.notes, c.expectedNotes);
    }
}

TEST(TandrelReleaseContentTest, ComposedNotesAreIntroThenHighlights) {
    const std::string notes = *Content::composedNotes("1.1.33");
    EXPECT_TRUE(notes.starts_with("Pick your updates.\n\nChoose a few Homebrew packages, upgrade them together, and "
                                  "follow every result.\n\n**A few packages. One upgrade.**\nSelect formulae"));
    EXPECT_TRUE(notes.ends_with("**A clearer first run**\nStart with real scan results and guidance for your first "
                                "update."));
    // Blocks separated by blank lines: two introductory lines and one per highlight.
    auto blocksOf = [](const std::string& text) {
        // Starts at 1 because n separators divide n + 1 blocks, and steps over both line feeds of
        // each match so that none is counted twice: "a\n\nb\n\nc" gives 3.
        std::size_t count = 1;
        for (std::size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++count;
        return count;
    };
    // Two introductory blocks plus six highlights make 8; 1.1.32 has five highlights, checked
    // below, and so 7.
    EXPECT_EQ(blocksOf(notes), 8u);
    EXPECT_EQ(blocksOf(*Content::composedNotes("1.1.32")), 7u);
    EXPECT_EQ(blocksOf(*Content::composedNotes("1.1.31")), 7u);
    // 1.1.30 has no composed notes, yet it does have a built-in text, checked at the end of this
    // test. Callers must therefore test the optional before using it.
    EXPECT_FALSE(Content::composedNotes("1.1.30"));
    EXPECT_EQ(Content::highlights("1.1.32").size(), 5u);
    EXPECT_TRUE(Content::highlights("1.1.34").empty());
    // The built-in 1.1.34 text has no line feed at its end.
    EXPECT_TRUE(Content::builtInNotes("1.1.34").starts_with("# EA app updates, fixed.\n\nUpdate EA app"));
    EXPECT_TRUE(Content::builtInNotes("1.1.34").ends_with("required for this release."));
    EXPECT_TRUE(Content::builtInNotes("1.1.30").starts_with("More dependable updates. A cleaner workspace.\n\n**Reliable"));
}

// Headline, summary and the blocks left under the banner for the length rules of the first
// heading (100 characters) and the paragraph after it (180 characters), counted as the user sees them.
TEST(TandrelReleaseContentTest, HeadlineAndSummaryCharacterRules) {
    // "é" written as e + combining accent: two code points, one character.
    const std::string accented = "e\u0301";
    auto repeat = [](const std::string& unit, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += unit;
        return text;
    };
    struct Case {
        std::string name;
        std::string heading;
        std::string paragraph;
        bool available;
        std::string headline;
        std::string summary;
        // Shows which blocks the banner has taken over. With both texts short enough just the
        // bullets remain, 1. A paragraph that is too long stays below, 2. A heading that is too
        // long keeps all 3, even though the paragraph still serves as the summary.
        std::size_t blocksLeft;  // of heading, paragraph, bullets
    };
    // The accented rows tell characters from other units: 100 of them are 200 code points and 300
    // bytes in UTF-8, and must still pass the limit of 100. Both limits are inclusive, so 100 and
    // 180 pass while 101 and 181 do not. The replacement headline depends on whether the release
    // is available or installed.
    const Case cases[] = {
        {"100/180", repeat(accented, 100), repeat(accented, 180), false, repeat(accented, 100), repeat(accented, 180), 1},
        {"101/180 installed", repeat("h", 101), repeat("p", 180), false, "Inside this release.", repeat("p", 180), 3},
        {"101/180 available", repeat("h", 101), repeat("p", 180), true, "A fresh update is ready.", repeat("p", 180), 3},
        {"100/181", repeat("h", 100), repeat(accented, 181), false, repeat("h", 100),
         "Explore the improvements in Tandrel 2.0.0.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The blank lines make heading, paragraph and list separate blocks, and the two list items
        // together form a single one.
        const Content content{"2.0.0", c.available, "# " + c.heading + "\n\n" + c.paragraph + "\n\n- one\n- two"};
        EXPECT_EQ(content.headline(), c.headline);
        EXPECT_EQ(content.summary(), c.summary);
        const auto blocks = content.noteBlocks();
        // Stops the test on a wrong count, so that back() is not called on an empty list.
        ASSERT_EQ(blocks.size(), c.blocksLeft);
        EXPECT_EQ(blocks.back(), Block::bullets({"one", "two"}));
    }
}

TEST(TandrelReleaseContentTest, BannerFallbacksAndCuratedBlocks) {
    const Content single{"2.0.0", false, "Just one paragraph."};
    // Without a heading at the start, the paragraph is not lifted into the summary either: both
    // banner texts are the stock ones and the paragraph stays in the notes.
    EXPECT_EQ(single.headline(), "Inside this release.");
    EXPECT_EQ(single.summary(), "Explore the improvements in Tandrel 2.0.0.");
    EXPECT_EQ(single.noteBlocks(), std::vector{Block::paragraph("Just one paragraph.")});

    // A heading that is not first never becomes the headline.
    const Content late{"2.0.0", true, "Intro\n\n# Later"};
    EXPECT_EQ(late.headline(), "A fresh update is ready.");
    EXPECT_EQ(late.noteBlocks().size(), 2u);

    // A curated release keeps its built-in banner and every block of its notes.
    const Content curated = Content::make("v1.1.32", "# Release heading\n\nShort paragraph.", "1.1.0");
    EXPECT_EQ(curated.headline(), "Better updates. Fewer interruptions.");
    EXPECT_EQ(curated.summary(), "Safer app cleanup, clearer update checks, and a smoother path to the latest version.");
    // Under the rules for 2.0.0 a heading and paragraph this short would both have moved into the
    // banner, leaving no blocks.
    EXPECT_EQ(curated.noteBlocks(), (std::vector{Block::heading("Release heading"), Block::paragraph("Short paragraph.")}));
}

TEST(TandrelReleaseContentTest, WebsiteLinksEndInTheirPaths) {
    // Pins the scheme of the download page and the final path of both addresses; the host can
    // change without touching this test.
    EXPECT_TRUE(tandrelDownloadPageURL().starts_with("https://"));
    EXPECT_TRUE(tandrelDownloadPageURL().ends_with("/download/"));
    EXPECT_TRUE(tandrelChangelogURL().ends_with("/changelog/"));
}

}  // namespace
}  // namespace tandrel
