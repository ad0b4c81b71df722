// The brew info reader: header rules for both kinds, the body fields and each section's limits.

#include "homebrew/BrewInfoData.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// Each row gives one header text and the version and bottled flag it must yield. The text is
// streamed into each failure message, so a broken row can be told from its neighbours.
TEST(BrewInfoData, HeaderVersionAndBottleTable) {
    struct Case {
        std::string_view text;
        std::string_view kind;
        std::string version;
        bool bottled;
    };
    // For a formula, the first word after the colon is dropped whatever it is, so "1.2.3" alone
    // leaves nothing and "1.2.3 (x)" leaves "(x)". One space goes with that word; a second one
    // stays in the version. Without the "==> " start or the colon, neither version nor bottled
    // flag is read.
    const Case cases[] = {
        {"==> foo: stable 1.2.3 (bottled), HEAD", "formula", "1.2.3", true},
        {"==> foo: stable 1.2.3 rc1", "formula", "1.2.3 rc1", false},
        {"==> foo: 1.2.3", "formula", "", false},
        {"==> foo: 1.2.3 (x)", "formula", "(x)", false},
        {"==> foo: stable  1.2.3", "formula", " 1.2.3", false},
        {"foo: stable 1.2.3 (bottled)", "formula", "", false},
        {"==> foo stable 1.2.3 (bottled)", "formula", "", false},
        // A cask's header names the version first, followed by notes in parentheses.
        {"==> firefox: 124.0 (auto_updates)", "cask", "124.0", false},
        {"==> firefox: 124.0", "cask", "124.0", false},
        {"==> firefox: (auto_updates)", "cask", "", false},
        {"", "formula", "", false},
    };
    for (const Case& c : cases) {
        const BrewInfoData data = BrewInfoData::parse(c.text, c.kind);
        EXPECT_EQ(data.version, c.version) << c.text;
        EXPECT_EQ(data.isBottled, c.bottled) << c.text;
    }
}

// Comparing with a default-built record also catches a field filled by mistake, which separate
// checks could miss.
TEST(BrewInfoData, EmptyTextsGiveTheEmptyRecord) {
    EXPECT_EQ(BrewInfoData::parse("", "formula"), BrewInfoData{});
    EXPECT_EQ(BrewInfoData::parse("\n\n\n", "cask"), BrewInfoData{});
}

TEST(BrewInfoData, BodyFieldsTakeTheFirstFittingLine) {
    // The description is the first line that no other rule claims: the indented line, the address,
    // the path and the "From:" line are passed over, and trailing spaces are kept. The later http
    // line does not replace the homepage.
    const BrewInfoData data = BrewInfoData::parse(
        "==> foo: stable 1.0\n  indented text\nhttps://example.org/foo\n/opt/homebrew/Cellar/foo\n"
        "From: https://github.com/x/foo.rb\nSome tool  \nLicense: MIT or Apache-2.0\nhttp://later.example\n",
        "formula");
    EXPECT_EQ(data.description, "Some tool  ");
    ASSERT_TRUE(data.homepage);
    EXPECT_EQ(data.homepage->absoluteString(), "https://example.org/foo");
    EXPECT_EQ(data.sourceURL, "https://github.com/x/foo.rb");
    EXPECT_EQ(data.license, "MIT or Apache-2.0");

    // The label is removed only together with the space after it; otherwise the whole line becomes
    // the license.
    EXPECT_EQ(BrewInfoData::parse("h\nLicense:\n", "formula").license, "License:");
    EXPECT_EQ(BrewInfoData::parse("h\nLicense:MIT\n", "formula").license, "License:MIT");
    // Two leading spaces rule a line out as description, as shown above, but a single one does
    // not.
    EXPECT_EQ(BrewInfoData::parse("h\n one space\n", "formula").description, " one space");
    // The first "http" line decides, even when it does not parse.
    EXPECT_FALSE(BrewInfoData::parse("h\nhttp://exa mple.org\nhttps://example.org\n", "formula").homepage);
}

// Detail lines are trimmed and gathered until the "From:" line, so "not taken" stays out.
TEST(BrewInfoData, InstalledBlocks) {
    const BrewInfoData data = BrewInfoData::parse(
        "h\nInstalled\n/opt/foo/1.2.3 (10 files, 1MB) *\n  Poured from bottle\nFrom: x\nnot taken\n", "formula");
    EXPECT_TRUE(data.isInstalled);
    EXPECT_EQ(data.installDetails, (std::vector<std::string>{"/opt/foo/1.2.3 (10 files, 1MB) *", "Poured from bottle"}));

    // A blank line straight after "Installed" closes the block, yet the package still counts as
    // installed.
    const BrewInfoData blank = BrewInfoData::parse("h\nInstalled\n\n/opt/x\n", "formula");
    EXPECT_TRUE(blank.isInstalled);
    EXPECT_TRUE(blank.installDetails.empty());
    // Spaces around the word are ignored, but a carriage return is not, and the word must fill the
    // line.
    EXPECT_TRUE(BrewInfoData::parse("h\n  Installed  \n", "cask").isInstalled);
    EXPECT_FALSE(BrewInfoData::parse("h\nNot installed\n", "cask").isInstalled);
    EXPECT_FALSE(BrewInfoData::parse("h\nInstalled\r\n", "cask").isInstalled);
}

TEST(BrewInfoData, DependencyAnalyticsAndCaveatSections) {
    // Dependencies split at comma plus space, so "c,d" stays one entry, and the blank line ends
    // that section before "x". Analytics skips its blank line and goes on. Caveats keep inner
    // blank lines and indentation and lose only the outer whitespace.
    const BrewInfoData data = BrewInfoData::parse(
        "==> foo: stable 1.0\n==> Dependencies\nBuild: a\nRequired: b, c,d\n\nx\n==> Build Dependencies\ne\n"
        "==> Analytics\na: 1\n\nb: 2\n==> Caveats\n  line one\n\n    line two\n==> Analytics\n",
        "formula");
    EXPECT_EQ(data.dependencies, (std::vector<std::string>{"Build: a", "Required: b", "c,d", "e"}));
    EXPECT_EQ(data.analyticsLines, (std::vector<std::string>{"a: 1", "b: 2"}));
    EXPECT_EQ(data.caveats, "line one\n\n    line two");
    EXPECT_FALSE(BrewInfoData::parse("h\n==> Caveats\n\n  \n", "formula").caveats);
}

}  // namespace
}  // namespace tandrel
