/*
 * Checks version comparison and the version records built on it. compare has quicker readings for
 * common and for ASCII texts, and these must answer exactly as compareGeneral, which serves as the
 * reference in the table, pair and generated tests. Further tests cover the steps of the reading,
 * namely token, components and label, and the helpers for builds, scale, pre-releases and Homebrew
 * candidates. The last tests cover how VersionInfo picks its display version and how the records
 * pass through JSON.
 */
#include "model/VersionComparator.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Json.h"

namespace tandrel {
namespace {

// Results are -1, 0 or 1. Missing components count as zero, so 1.2 equals 1.2.0. A number or a
// hash-like text after the hyphen does not lower a version, a word such as beta does, and between
// two labels numeric parts compare as numbers, so beta.2 comes before beta.10.
TEST(VersionComparator, CompareTable) {
    struct Case { const char* left; const char* right; int expected; };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"2.0", "10.0", -1},
        {"1.2.0-beta", "1.2.0", -1},
        {"1.2.0-5", "1.2.0", 0},
        {"1.2.0-a1b2c3d", "1.2.0", 0},
        {"1.2.0-abcdef1", "1.2.0", -1},
        {"1.2.0-beta.2", "1.2.0-beta.10", -1},
        {"1.2.0-alpha", "1.2.0-beta", -1},
        {"1.2.0-rc.1", "1.2.0-beta.11", 1},
        {"1.2.0-beta", "1.2.0-beta.1", -1},
        {"1.2.0-1", "1.2.0-beta", -1},
        {"1.2.0-Beta", "1.2.0-alpha", -1},
        {"1.0-rc.01", "1.0-rc.1", 0},
        {"Version 2.1 (Build 345)", "2.1", 0},
        {"V3.4", "3.4", 0},
        {"release-24.05", "24.5", 0},
        {"1,234", "1", 0},
        {"2.0b3", "2.0", 0},
        {"1.2.3 beta", "1.2.3", 0},
        {"abc", "", 0},
        // Further decorations.
        {"v3.4", "3.4", 0},
        {"  version 10.2  ", "10.2.0", 0},
        {"RELEASE-3", "3", 0},
        {"1.2.3-", "1.2.3", 0},
        {"--1.2-beta", "1.2", -1},
        {"1.0.0-rc.1", "1.0.0-rc.1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionComparator::compare(c.left, c.right), c.expected) << c.left << " vs " << c.right;
        // Swapping the sides must flip the sign; an error in handling just one side would show
        // here.
        EXPECT_EQ(VersionComparator::compare(c.right, c.left), -c.expected) << c.right << " vs " << c.left;
    }
}

// The common-form path answers exactly as the full reading, and leaves every other form to it.
TEST(VersionComparator, CommonFormsAnswerAsTheGeneralPath) {
    // The common field says whether compareCommonForms should take the pair itself or decline it
    // with an empty result.
    struct Case { const char* left; const char* right; bool common; };
    // Near misses are listed on purpose. "1..2." and "1.2.0--" still belong to the common form,
    // but a leading dot, an empty text or a plus sign in the label does not.
    const Case cases[] = {
        {"1.2", "1.2.0", true},
        {"1.10", "1.9", true},
        {"01.002", "1.2", true},
        {"1..2.", "1.2", true},
        {"1.", "1.0.0.0", true},
        {"1.99999999999999999999.3", "1.3", true},    // an overflowing piece is skipped
        {"99999999999999999999", "0", true},
        {"1.9223372036854775807", "1.9223372036854775806", true},
        {"1.2.0-beta", "1.2.0", true},
        {"1.2.0-5", "1.2.0", true},
        {"1.2.0-", "1.2.0", true},
        {"1.2.0--", "1.2.0", true},                    // label "-"
        {"1.2.0--5", "1.2.0-1", true},                 // label piece "-5" reads as a number
        {"1.2.0-a1b2c3d", "1.2.0", true},
        {"1.2.0-ABCDEF1", "1.2.0", true},
        {"1.2.0-abcdef1", "1.2.0", true},
        {"1.2.0-beta.2", "1.2.0-beta.10", true},
        {"1.2.0-Beta", "1.2.0-alpha", true},
        {"1.2.0-rc..1", "1.2.0-rc.1", true},
        {"1.2.0-1", "1.2.0-beta", true},
        {"1.2.0-rc.1-2", "1.2.0-rc.1", true},
        {"1.0-rc.01", "1.0-rc.1", true},
        // Other forms take the general path.
        {"v1.2", "1.2", false},
        {" 1.2", "1.2", false},
        {"1.2 ", "1.2", false},
        {"1.2b3", "1.2", false},
        {"1,234", "1", false},
        {"1.2 (45)", "1.2", false},
        {"\u0661.2", "1.2", false},
        {"1.2-be\u0301ta", "1.2-beta", false},
        {"1.2-b+1", "1.2", false},
        {"", "1", false},
        {".1", "1", false},
    };
    for (const auto& c : cases) {
        // Both orders are tried because an uncommon text on either side must make the quick path
        // decline the pair.
        for (const auto& [left, right] : {std::pair{c.left, c.right}, std::pair{c.right, c.left}}) {
            const int general = VersionComparator::compareGeneral(left, right);
            EXPECT_EQ(VersionComparator::compare(left, right), general) << left << " vs " << right;
            const auto common = VersionComparator::compareCommonForms(left, right);
            // Checks the declining as well as the answering: a path that took too much could still
            // be right by chance, and one that took too little would merely be slow.
            EXPECT_EQ(common.has_value(), c.common) << left << " vs " << right;
            if (common) {
                EXPECT_EQ(*common, general) << left << " vs " << right;
            }
        }
    }
}

// The ASCII reading (token found by hand instead of by ICU and the token pattern) answers as the
// general path for every pair of decorated texts, and leaves texts with other bytes to it.
TEST(VersionComparator, AsciiFormsAnswerAsTheGeneralPath) {
    // Texts that stress the search for the token: v before a digit or a letter, words, brackets,
    // commas, control characters and overflowing numbers. The text with an embedded null byte is
    // given its length explicitly, as the literal would otherwise end at that byte.
    const std::vector<std::string> texts = {
        "1.2.3", "v1.2.3", "V1.2.3", "vb3", "va", "v", "v-1", "v1", "Version 2.1 (Build 345)", "version", "VERSION 2",
        "Version  v1.2", "version v", "release-24.05", "RELEASE-3-beta", "release-", "  version 10.2  ", "\t1.2\n",
        "1.2\r\n3", "1.2\v", "1.2 (45)", "1.2(3)", "(1.2)", "(345)", ",1.2", "1,234", "1.0.0,1234", "2.0b3",
        "2.1b3", "1.2.3 beta", "1.4.2 beta 3", "4.5 (Build 1234)", "App 4.5-rc.1 final", "x1.-2", "a1.2.-", "a1..2",
        "abc-1.2-", "build 12-", "Build 12-rc.1-2 x", "beta-2.0", "b1.2-a1b2c3d", "--", "-", "--1.2-beta", "-x1.2",
        "", " ", "abc", "2024.01.15", "20240115", "24.1.0-ABCDEF1", "v2.0.0-beta.1", "2.0.0-rc.1 (77)",
        "1.99999999999999999999.3", "x99999999999999999999.2", "1.2 x3y4", "1.2.x.3rc4", "1.2-b+1", "0x1F",
        std::string("1.2\0", 4), "1.2\x1f",
        // Where the one-pass comparison finds a token's label end: a comma (spaces kept), a bracket
        // (spaces dropped), the text's end (spaces dropped).
        "1.2-beta ,3", "1.2-beta (x)", "1.2-beta  ", "1.2 (x-y)", "1.2,3-beta", "1.2-(x)", "1.2- ,x",
        "Version 1.2-rc (4)", "v1.2-beta ,x", "  v1.2-rc  ", "1.2.3-beta.2 (Build 5)", "1.2 beta-3", "1.-2",
        "1.9223372036854775808", "1.0000000000000000000000001", "version 1.2.3", "release-v2", "v1,2",
        // The shapes of the comparison benchmark's installed and candidate versions.
        "4.17.9-beta.3", "4.18.9-rc2", "4.17b6", "4.17.9 (31415)", "Version 4.18.9 (Build 27182)", "v4.17.9",
        "v4.17.9-alpha.2", "4.17.9,16180", "2024.6.10", "4.17 beta 3", "4.18.9-14142",
    };
    // Pairs every text with every other and with itself, so an added text is tested against the
    // whole list in both orders.
    for (const auto& left : texts) {
        for (const auto& right : texts) {
            const auto ascii = VersionComparator::compareAsciiForms(left, right);
            // Stops the test at the first refusal, since the value is dereferenced next.
            ASSERT_TRUE(ascii.has_value()) << left << " vs " << right;
            EXPECT_EQ(*ascii, VersionComparator::compareGeneral(left, right)) << left << " vs " << right;
            // The one-pass comparison answers as the two readings.
            EXPECT_EQ(VersionComparator::compare(left, right), *ascii) << left << " vs " << right;
        }
        // The added non-breaking space is outside ASCII and forces the general reading, so this
        // compares the two parsers directly. Comparing versions alone could hide a difference in
        // components or label that cancels out.
        EXPECT_EQ(VersionComparator::parseComponents(left), VersionComparator::parseComponents(left + "\u00a0"))
            << left;  // the same text with a non-ASCII space at its end, read the general way
    }
    // A foreign digit, a combining accent, a non-breaking space and a byte that is not valid
    // UTF-8. One such text on either side must make the ASCII path decline.
    for (const char* outside : {"\u0661.2", "1.2-be\u0301ta", "v\u0663", "\u00a01.2", "1.2\xff"}) {
        EXPECT_FALSE(VersionComparator::compareAsciiForms(outside, "1.2").has_value()) << outside;
        EXPECT_FALSE(VersionComparator::compareAsciiForms("1.2", outside).has_value()) << outside;
    }
}

// Generated pairs from the pieces that change the outcome: leading zeros, empty and overflowing
// pieces, numeric, hash-like and pre-release labels, and a few texts outside the common form.
TEST(VersionComparator, GeneratedPairsAnswerAsTheGeneralPath) {
    // The fixed seed makes a failure repeatable. The engine's numbers are set by the C++ standard,
    // but those of the distributions are not, so another standard library may produce other pairs.
    std::mt19937 random(15);
    // An empty piece produces doubled or trailing dots. 9223372036854775807 is the largest value
    // that fits a component, and 99999999999999999999 does not fit.
    const std::vector<std::string> pieces = {"0", "1", "2", "9", "10", "01", "007", "123", "2024",
                                             "", "99999999999999999999", "9223372036854775807"};
    const std::vector<std::string> labels = {"beta", "Beta", "alpha.1", "beta.2", "beta.10", "rc.1", "rc-2",
                                             "5", "0042", "a1b2c3d", "abcdef1", "ABC1234", "deadbeef",
                                             "1.2", "-", "-3", "rc..1", "", "x.y.z", "b1.b2"};
    const std::vector<std::string> outsiders = {"v", " ", "b3", " (12)", ",5", "\u0663", " beta 2", "(Build 7)"};
    const std::vector<std::string> prefixes = {"v", "V", "Version ", "release-", " ", "App ", "-"};
    // The list must not be empty, because size() - 1 would wrap around to a huge index.
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    // Builds a number from 0 to 12 with up to four further pieces, a label in about one of three
    // texts, and an outside ending or prefix in about one of twenty each. The ending is added
    // after the label, so it may become part of it.
    auto version = [&] {
        std::string text = std::to_string(std::uniform_int_distribution<int>(0, 12)(random));
        const int count = std::uniform_int_distribution<int>(0, 4)(random);
        for (int i = 0; i < count; ++i) text += "." + pick(pieces);
        if (std::uniform_int_distribution<int>(0, 2)(random) == 0) text += "-" + pick(labels);
        if (std::uniform_int_distribution<int>(0, 19)(random) == 0) text += pick(outsiders);
        if (std::uniform_int_distribution<int>(0, 19)(random) == 0) text = pick(prefixes) + text;
        return text;
    };
    int answeredByCommonForm = 0;
    for (int i = 0; i < 100'000; ++i) {
        const std::string left = version();
        // About one pair in five repeats the left text, since two random texts would rarely be
        // equal.
        const std::string right = std::uniform_int_distribution<int>(0, 4)(random) == 0 ? left : version();
        const int general = VersionComparator::compareGeneral(left, right);
        // Declining is allowed for a single pair here; the count after the loop makes sure that it
        // stays the exception.
        if (const auto common = VersionComparator::compareCommonForms(left, right)) {
            ++answeredByCommonForm;
            ASSERT_EQ(*common, general) << left << " vs " << right;
        }
        ASSERT_EQ(VersionComparator::compare(left, right), general) << left << " vs " << right;
    }
    // Keeps the test from passing when the quick path answers hardly anything. A text stays free
    // of outside parts with a chance of 0.95 * 0.95, about 0.90. With a fifth of the pairs
    // repeated, that makes about 83 in 100 pairs common, so the limit leaves some room. Raising
    // the share of outsiders or prefixes means lowering it.
    EXPECT_GT(answeredByCommonForm, 80'000);
}

// The token is what remains of a decorated text before it is split into components. Bracketed
// parts go first, so "(345)" leaves nothing, while a text without digits is returned as it is.
TEST(VersionComparator, ExtractsTheToken) {
    struct Case { const char* text; const char* token; };
    const Case cases[] = {
        {"v3.4", "3.4"},          // a lower-case v before a digit is dropped
        {"vb3", "3"},             // ... not before a letter: the token pattern finds the digits
        {"va", "va"},             // no digits at all: unchanged
        {"V3.4", "3.4"},          // the pattern leaves the upper-case V out
        {"Version 2.1 (Build 345)", "2.1"},
        {"1.2.3 beta", "1.2.3 beta"},  // starts with a digit: trailing words stay
        {"App 4.5-rc.1 final", "4.5-rc.1"},
        {"(345)", ""},
        {"", ""},
        {" \n", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionComparator::extractVersionToken(c.text), c.token) << c.text;
    }
}

// Fixes a known limit of the comparison. 1.2.0-1 equals 1.2.0, and 1.2.0-beta is below 1.2.0, yet
// 1.2.0-1 is below 1.2.0-beta. Sorting with std::sort needs a consistent order, so compare does
// not qualify for lists that mix such labels.
TEST(VersionComparator, ComparisonIsNotTransitiveAcrossLabels) {
    EXPECT_EQ(VersionComparator::compare("1.2.0-1", "1.2.0"), 0);
    EXPECT_EQ(VersionComparator::compare("1.2.0-beta", "1.2.0"), -1);
    // With a label on both sides the labels are compared directly, and a numeric one ranks below a
    // word.
    EXPECT_EQ(VersionComparator::compare("1.2.0-1", "1.2.0-beta"), -1);
}

TEST(VersionComparator, ParsesComponentsAndLabels) {
    using Components = std::vector<std::int64_t>;
    // The overflowing piece is left out, not replaced by zero, so the 3 moves up to second place.
    EXPECT_EQ(VersionComparator::parseComponents("1.99999999999999999999.3").components, (Components{1, 3}));
    EXPECT_EQ(VersionComparator::parseComponents("1.9223372036854775807").components,
              (Components{1, 9223372036854775807LL}));
    // One above the 64-bit maximum is already dropped, while the line before shows that the
    // maximum itself is kept.
    EXPECT_EQ(VersionComparator::parseComponents("1.9223372036854775808").components, (Components{1}));
    EXPECT_EQ(VersionComparator::parseComponents("99999999999999999999").components, Components{});
    // The empty piece and the x give nothing, and 3rc4 gives its leading 3.
    EXPECT_EQ(VersionComparator::parseComponents("1..2.x.3rc4").components, (Components{1, 2, 3}));
    // The label starts after the first hyphen, so later hyphens belong to it. A hyphen with
    // nothing after it gives no label.
    EXPECT_EQ(VersionComparator::parseComponents("1.2-beta-2").label, "beta-2");
    EXPECT_EQ(VersionComparator::parseComponents("1.2-").label, std::nullopt);
    EXPECT_EQ(VersionComparator::parseComponents("").components, Components{});
    // Non-ASCII digits are numeric characters but do not parse as a number.
    EXPECT_EQ(VersionComparator::parseComponents("1.\u0662\u0663.4").components, (Components{1, 4}));
}

// True means that the label does not make a version a pre-release. Digits alone qualify, as do
// hash-like texts such as a1b2c3d in either case. abc12 and abcdef1 do not, although their
// characters are hexadecimal, and a1b2c3g fails on its g.
TEST(VersionComparator, NonPrereleaseLabels) {
    struct Case { const char* label; bool expected; };
    const Case cases[] = {
        {"", false}, {"5", true}, {"20240101", true}, {"abc12", false}, {"a1b2c3d", true},
        {"abcdef1", false}, {"ABCDEF12", false}, {"A1B2C3D", true}, {"a1b2c3g", false}, {"rc1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionComparator::isNonPrereleaseLabel(c.label), c.expected) << c.label;
    }
}

// An empty result means that the builds cannot be compared, which callers must keep apart from 0
// for equal.
TEST(VersionComparator, CompareNumericBuilds) {
    using B = std::optional<std::string>;
    struct Case { B left; B right; std::optional<int> expected; };
    // Outer spaces and leading zeros do not matter, and dotted parts compare as numbers, so 1.2 is
    // below 1.10. A missing or blank side, letters or a trailing dot make the pair incomparable.
    const Case cases[] = {
        {"123", "124", -1},
        {" 5 ", "5", 0},
        {"0012", "12", 0},
        {"1.2", "1.10", -1},
        {"abc", "12", std::nullopt},
        {std::nullopt, "12", std::nullopt},
        {"12", "", std::nullopt},
        {"12", std::nullopt, std::nullopt},
        {"  ", "12", std::nullopt},
        {"abc", "abc", 0},  // equal texts are equal before the pattern is consulted
        {"1.2.", "1.2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionComparator::compareNumericBuilds(c.left, c.right), c.expected)
            << c.left.value_or("(absent)") << " vs " << c.right.value_or("(absent)");
    }
}

// Detects a left version whose first number is far above the right one, as when 2024.1 meets 3.2.
// Against 2, a first number of 11 counts and 10 does not. The test is one-sided: 0.9 against 12 is
// no mismatch.
TEST(VersionComparator, ScaleMismatch) {
    struct Case { const char* left; const char* right; bool expected; };
    const Case cases[] = {
        {"12.0", "2.0", true}, {"10.0", "2.0", false}, {"11", "2", true}, {"0.9", "12", false},
        {"2024.1", "3.2", true}, {"", "12", false}, {"6", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionComparator::hasScaleMismatch(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    }
}

// A word after a hyphen counts as a pre-release even when it reads release or hotfix, and capitals
// do not matter there.
TEST(VersionComparator, Prerelease) {
    for (const char* text : {"2.0-beta", "2.0.beta1", "1.0-rc1", "nightly", "3.0.0+dev", "1.0 preview",
                             "4.1-develop", "7.0-release", "2.0-hotfix", "5.0-Alpha"}) {
        EXPECT_TRUE(VersionComparator::isPrerelease(text)) << text;
    }
    // The spellings "2.0 Beta 3", "2.0b1" and "5.0 (rc)" are not recognised, and neither numeric
    // nor hash-like labels count.
    for (const char* text : {"2.0 Beta 3", "2.0b1", "1.5-2", "5.0 (rc)", "5.0", "1.0-a1b2c3d", ""}) {
        EXPECT_FALSE(VersionComparator::isPrerelease(text)) << text;
    }
}

TEST(VersionComparator, CompareIgnoringLeadingComponent) {
    struct Case { const char* left; const char* right; int expected; };
    const Case cases[] = {
        {"5.2.1", "1.5.2.1", 0},
        {"1.5.2.1", "5.2.1", 0},
        {"5.2.2", "1.5.2.1", 1},
        {"1.5.2.1", "5.2.2", -1},
        {"24.1", "12.24.1", 1},
        {"5.2", "1.5.2.0", 1},   // equal only up to a trailing zero: the plain comparison decides
        {"", "1.2", -1},
        {"1.2", "1.2", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VersionComparator::compareIgnoringLeadingComponent(c.left, c.right), c.expected)
            << c.left << " vs " << c.right;
    }
}

// Shortens a Homebrew version whose last part is merely the build number, so that it compares
// equal to the installed version. Otherwise the candidate comes back unchanged.
TEST(VersionComparator, AlignHomebrewCandidateVersion) {
    using B = std::optional<std::string>;
    struct Case { const char* candidate; const char* installed; B build; bool learned; const char* expected; };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3", std::nullopt, true, "1.2.3"},
        {"1.2.3.456", "1.2.3", "456", false, "1.2.3"},
        {"1.2.3.456", "1.2.3 (456)", std::nullopt, false, "1.2.3"},
        {"1.2.3.4", "1.2.3", std::nullopt, false, "1.2.3.4"},
        {"2.0", "1.9 (7)", std::nullopt, false, "2.0"},
        {"1.2..3.4", "1.2.3 (9)", std::nullopt, true, "1.2.3"},   // learned: "(...)" removed, doubled dots vanish
        {"1.2.3.457", "1.2.3", "456", false, "1.2.3.457"},        // build differs
        {"1.2.3.456", " 1.2.3 ", " 456", false, "1.2.3.456"},     // build compared untrimmed
        {"1.2.3.456", "1.2.3 ( )", std::nullopt, false, "1.2.3.456"},  // empty inner text
        {"1.2.3.456", "1.2.3 )456(", std::nullopt, false, "1.2.3.456"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alignHomebrewCandidateVersion(c.candidate, c.installed, c.build, c.learned), c.expected)
            << c.candidate << " / " << c.installed;
    }
}

// The marketing version is shown if it is usable, then the build, then 0.0.0.
TEST(VersionInfo, ChoosesTheDisplayVersion) {
    using B = std::optional<std::string>;
    using Components = std::vector<std::int64_t>;
    struct Case { const char* marketing; B build; const char* display; Components components; };
    // An empty text, 0.0.0 or a text without digits gives way to a numeric build, but a single 0
    // stays. If the build has no number either, abc is shown as it is, with no components.
    const Case cases[] = {
        {"2.1", "345", "2.1", {2, 1}},
        {"", "345", "345", {345}},
        {"0.0.0", "17", "17", {17}},
        {"abc", "17", "17", {17}},
        {"abc", std::nullopt, "abc", {}},
        {"", std::nullopt, "0.0.0", {0, 0, 0}},
        {"0", "5", "0", {0}},
        {"0.0.0", "abc", "0.0.0", {0, 0, 0}},
        {"", "  ", "0.0.0", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        VersionInfo info(c.marketing, c.build);
        EXPECT_EQ(info.displayVersion, c.display) << c.marketing;
        EXPECT_EQ(info.normalizedComponents, c.components) << c.marketing;
        // The base for comparisons follows the displayed text, so it is the build when the build
        // was chosen.
        EXPECT_EQ(info.comparisonBase, c.display) << c.marketing;
    }

    // Spaces, tabs and line breaks around both inputs are removed before anything is chosen.
    VersionInfo trimmed("  3.1 \n", std::optional<std::string>(" 77\t"));
    EXPECT_EQ(trimmed.marketingVersion, "3.1");
    EXPECT_EQ(trimmed.buildVersion, "77");
}

// Decoding is strict: a missing required field or a value of the wrong type rejects the record
// without conversion.
TEST(VersionInfo, JsonRoundTripAndStrictDecoding) {
    const auto decode = [](const nlohmann::json& json) { return decodeRecord<VersionInfo>(json, DateEncoding::secondsSince2001); };
    const auto encode = [](const VersionInfo& info) { return encodeRecord(info, DateEncoding::secondsSince2001); };

    VersionInfo info("2.1", std::optional<std::string>("345"));
    auto encoded = encode(info);
    // The whole text can be compared because nlohmann::json keeps object keys in sorted order by
    // default.
    EXPECT_EQ(encoded.dump(), R"({"buildVersion":"345","comparisonBase":"2.1","displayVersion":"2.1",)"
                              R"("marketingVersion":"2.1","normalizedComponents":[2,1]})");
    EXPECT_EQ(decode(encoded), info);

    VersionInfo noBuild("3.0", std::nullopt);
    // A missing build is left out when writing, but an explicit null is also accepted when reading
    // and means the same.
    EXPECT_FALSE(encode(noBuild).contains("buildVersion"));
    auto withNull = encode(noBuild);
    withNull["buildVersion"] = nullptr;
    EXPECT_EQ(decode(withNull), noBuild);

    // Stored values are kept as they are, not recomputed.
    auto stored = encoded;
    // 9, 9 contradicts the marketing version 2.1, so a decoder that recomputed the components
    // would be caught.
    stored["normalizedComponents"] = {9, 9};
    ASSERT_TRUE(decode(stored).has_value());
    EXPECT_EQ(decode(stored)->normalizedComponents, (std::vector<std::int64_t>{9, 9}));

    // buildVersion is absent from this list because it is the one optional field.
    for (const char* key : {"marketingVersion", "displayVersion", "normalizedComponents", "comparisonBase"}) {
        auto missing = encoded;
        missing.erase(key);
        EXPECT_FALSE(decode(missing).has_value()) << key;
    }
    // The fraction 1.5 is not rounded, and 18446744073709551615, the largest unsigned 64-bit
    // value, does not fit a signed component. The build must be text even when it is a number in
    // meaning.
    for (auto [key, bad] : {std::pair<const char*, nlohmann::json>{"marketingVersion", 2},
                            {"normalizedComponents", nlohmann::json::array({1.5})},
                            {"normalizedComponents", nlohmann::json::array({18446744073709551615ULL})},
                            {"buildVersion", 345}}) {
        auto mistyped = encoded;
        mistyped[key] = bad;
        EXPECT_FALSE(decode(mistyped).has_value()) << key << " = " << bad.dump();
    }
}

TEST(UpdateVersionTransition, RawValuesAndJson) {
    // An empty object is enough to obtain a reader, as decodeValue is handed the value to decode
    // directly.
    const nlohmann::json holder = nlohmann::json::object();
    const auto reader = JsonReader::of(holder);
    const auto decode = [&](const nlohmann::json& json) { return reader->decodeValue<UpdateVersionTransition>(json, ""); };

    // Goes through raw text and JSON for the listed values; a new transition has to be added here
    // to be covered.
    for (auto transition : {UpdateVersionTransition::upgrade, UpdateVersionTransition::buildOnlyUpgrade,
                            UpdateVersionTransition::sameVersionRevision, UpdateVersionTransition::channelTransition,
                            UpdateVersionTransition::downgrade, UpdateVersionTransition::ambiguous}) {
        EXPECT_EQ(updateVersionTransitionFromRaw(rawValue(transition)), transition);
        EXPECT_EQ(decode(JsonWriter().encodeValue(transition)), transition);
    }
    EXPECT_EQ(JsonWriter().encodeValue(UpdateVersionTransition::buildOnlyUpgrade), "buildOnlyUpgrade");
    // Raw values must match exactly, including case and the absence of a trailing space.
    EXPECT_EQ(updateVersionTransitionFromRaw("Upgrade"), std::nullopt);
    EXPECT_EQ(updateVersionTransitionFromRaw("upgrade "), std::nullopt);
    // An unlisted text and a value that is not text are both errors; neither turns into ambiguous.
    EXPECT_FALSE(decode("sideways").has_value());
    EXPECT_FALSE(decode(1).has_value());
}

}  // namespace
}  // namespace tandrel
