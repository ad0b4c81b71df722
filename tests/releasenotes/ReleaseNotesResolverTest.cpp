/*
 * Pins the version-text rules that decide whether two releases are the same, calling static
 * helpers on plain strings without a server or a resolver instance.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

TEST(ReleaseNotesVersionRules, VersionMatchesTable) {
    // A build number counts when both sides have one, so 455 against 456 fails while a missing
    // build matches. Pieces compare as text (2.01 is not 2.1), and a fourth piece is ignored.
    const struct {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"Version 2.1", "V2.1.0", true}, {"2.1 (455)", "2.1 build 455", true}, {"2.1 (455)", "2.1 [456]", false},
        {"2.1", "2.1 (456)", true},      {"2.01", "2.1", false},               {"1.2.3.4", "1.2.3.5", true},
        {"beta", "beta", false},         {"2.1+455", "2.1 (455", true},        {"version 3", "3.0.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ReleaseNotesResolver::versionMatches(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(ReleaseNotesVersionRules, NormalizedVersionKeepsPiecesAsWritten) {
    EXPECT_EQ(ReleaseNotesResolver::normalizedVersion(" 2.01 "),
              (ReleaseNotesResolver::NormalizedVersion{"2.01.0", std::nullopt}));
    // The first number, 455, becomes the version as well as the build; the later 2 is ignored.
    EXPECT_EQ(ReleaseNotesResolver::normalizedVersion("Build455 of 2"),
              (ReleaseNotesResolver::NormalizedVersion{"455.0.0", "455"}));
    EXPECT_EQ(ReleaseNotesResolver::normalizedVersion("   "), std::nullopt);
}

TEST(ReleaseNotesVersionRules, VersionNumbersInText) {
    // The lone 4 is left out because it has no dot.
    EXPECT_EQ(ReleaseNotesResolver::versionNumbers("Fixed in 3.2 and 3.2.1, see 4"),
              (std::vector<std::string>{"3.2", "3.2.1"}));
    EXPECT_TRUE(ReleaseNotesResolver::textMentionsVersion("3.2.0", "What's new in 3.2"));
    EXPECT_FALSE(ReleaseNotesResolver::textMentionsVersion("3.2", "Version 3"));
}

}  // namespace
}  // namespace tandrel
