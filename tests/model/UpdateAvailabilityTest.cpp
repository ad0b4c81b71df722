/*
 * Checks the decision whether an installed app has an update, from the low-level comparison of
 * versions and builds up to the final status. One table drives versionTransition and another
 * drives evaluateAvailability, both with installations and candidates built by the shared
 * fixtures. Two further tests cover the list of learned cask identifiers and the helpers that
 * split, compare and match version texts. The host system version is passed in as a constant, so
 * results do not depend on the machine running the tests.
 */
#include "model/UpdateAvailability.h"

#include <gtest/gtest.h>

#include "model/AppUpdateInfo.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::makeCandidate;
using test::makeInstallation;
using T = UpdateVersionTransition;
using Payload = std::map<std::string, std::string>;

// With this host, a minimum of "99" is not met and one of " 10.9 " is.
const OSVersionInfo kMacOS{14, 5, 0};

// One version step with three expected outcomes. The loop changes only the provider or the payload
// between them, so a difference between the columns comes from that change alone.
struct TransitionRow {
    const char* installed;
    std::optional<std::string> installedBuild;
    const char* candidate;
    std::optional<std::string> candidateBuild;
    T plain;
    T sparkle;        // the same step from a Sparkle source
    T withEvidence;   // with "sameVersionRevisionEvidence" = "true"
    // Kept last with a default, so that rows without the flag can leave it out.
    bool candidateIsPreRelease = false;
};

struct AvailabilityRow {
    const char* name;
    const char* installed;
    std::optional<std::string> installedBuild;
    const char* candidate;
    std::optional<std::string> candidateBuild;
    // A name that is not a known source, such as someOtherSource, is treated like a custom one:
    // 1.10 against 1.9 is then compared piece by piece and is up to date.
    std::optional<std::string> provider;
    Payload payload;
    // Surrounding blanks are tolerated, but a text that cannot be parsed, such as "abc", makes the
    // candidate incompatible instead of being ignored.
    std::optional<std::string> minimumOS = std::nullopt;
    // Certain bundle identifiers, matched in either spelling used below, leave no versions to
    // compare. The App Store then reports up to date, while Sparkle and a missing provider report
    // unknown.
    const char* bundle = "com.example.app";
    // An address ending in latest-mac.yml, in either letter case, makes the installed build the
    // value to compare. Build 1.4.0 against 1.5.0 is thus an update although the installed version
    // is 9.9. Build 1405 is a single piece and cannot be compared, which gives unknown.
    std::optional<std::string> releaseNotesURL = std::nullopt;
    AvailabilityResult expected = {};
};

// The flag is true only together with updateAvailable, so these four pairs cover the results the
// table expects.
constexpr AvailabilityResult kAvailable{AppStatus::updateAvailable, true};
constexpr AvailabilityResult kUpToDate{AppStatus::upToDate, false};
constexpr AvailabilityResult kIncompatible{AppStatus::incompatible, false};
constexpr AvailabilityResult kUnknown{AppStatus::unknown, false};

// The worked version moves and the availability cases, as one table each.
TEST(UpdateAvailability, WorkedTransitionsAndAvailabilityCases) {
    const std::optional<std::string> none;
    // Version and build can disagree. For 1.2 (12) to 1.3 (11) the version rises and the build
    // falls, so the plain result is ambiguous, while Sparkle trusts the build and reports a
    // downgrade. Evidence of a revision helps only when version and build presence match: 1.2 (10)
    // to 1.2 (10) becomes sameVersionRevision, but 1.2 (10) to 1.2 without a build stays
    // ambiguous. An installed 0.0.0 carries no usable version, so its build decides.
    const TransitionRow transitions[] = {
        {"1.2", "10", "1.3", "11", T::upgrade, T::upgrade, T::upgrade},
        {"1.2", "10", "1.3", "10", T::upgrade, T::upgrade, T::upgrade},
        {"1.2", "10", "1.2", "11", T::buildOnlyUpgrade, T::buildOnlyUpgrade, T::buildOnlyUpgrade},
        {"1.2", "10", "1.2", "10", T::ambiguous, T::ambiguous, T::sameVersionRevision},
        {"1.2", none, "1.2", none, T::ambiguous, T::ambiguous, T::sameVersionRevision},
        {"1.2", "10", "1.2", none, T::ambiguous, T::ambiguous, T::ambiguous},
        {"1.2", none, "1.2", "5", T::ambiguous, T::ambiguous, T::ambiguous},
        {"1.2", "12", "1.2", "1a", T::ambiguous, T::ambiguous, T::ambiguous},
        {"1.3", "10", "1.2", "9", T::downgrade, T::downgrade, T::downgrade},
        {"1.2", "10", "1.2", "9", T::downgrade, T::downgrade, T::downgrade},
        {"1.2", "12", "1.3", "11", T::ambiguous, T::downgrade, T::ambiguous},
        {"2.0", "100", "1.9", "101", T::downgrade, T::buildOnlyUpgrade, T::downgrade},
        {"1.2-beta", none, "1.2", none, T::channelTransition, T::channelTransition, T::channelTransition},
        {"1.2", "10", "1.3-beta", "11", T::channelTransition, T::channelTransition, T::channelTransition},
        {"1.2-beta.1", none, "1.2-beta.2", none, T::upgrade, T::upgrade, T::upgrade},
        {"0.0.0", "10", "1.0", "11", T::buildOnlyUpgrade, T::buildOnlyUpgrade, T::buildOnlyUpgrade},
        {"24.1", "5", "2.0", "6", T::ambiguous, T::buildOnlyUpgrade, T::ambiguous},
        // A candidate flagged as pre-release counts as one whatever its text.
        {"1.2-beta", "10", "1.2", "11", T::upgrade, T::buildOnlyUpgrade, T::upgrade, true},
        {"1.2", "10", "1.3", "10", T::channelTransition, T::channelTransition, T::channelTransition, true},
    };
    for (const auto& row : transitions) {
        const auto installation = makeInstallation(row.installed, row.installedBuild);
        auto candidate = makeCandidate(row.candidate, row.candidateBuild, "custom");
        candidate.isPreRelease = row.candidateIsPreRelease;
        const std::string label = std::string(row.installed) + " (" + row.installedBuild.value_or("-") + ") -> " +
                                  row.candidate + " (" + row.candidateBuild.value_or("-") + ")";
        EXPECT_EQ(candidate.versionTransition(installation), row.plain) << label;
        candidate.providerIdentifier = "sparkle";
        EXPECT_EQ(candidate.versionTransition(installation), row.sparkle) << label << " sparkle";
        // The provider goes back to custom before the evidence is added; otherwise the third check
        // would measure both changes at once.
        candidate.providerIdentifier = "custom";
        candidate.actionPayload["sameVersionRevisionEvidence"] = "true";
        EXPECT_EQ(candidate.versionTransition(installation), row.withEvidence) << label << " evidence";
    }

    // Incompatibility is decided before versions are compared, and only the exact text "false"
    // blocks on architecture. Whole-number Sparkle builds then take a shortcut: 4512 to 4520 is an
    // update even from 2.4 to 2.3.1, whereas the dotted 4512.1 falls back to the versions and is
    // up to date. Homebrew versions may differ by a leading piece, so 24.1 and 1.24.1 count as
    // equal, yet 1.24.1 to 24.1 is still an update because the plain comparison finds it newer.
    const AvailabilityRow availability[] = {
        {"arch false wins over a newer version", "1.0", none, "2.0", none, "github", {{"archCompatible", "false"}},
         {}, "com.example.app", {}, kIncompatible},
        {"arch FALSE is not false", "1.0", none, "2.0", none, "github", {{"archCompatible", "FALSE"}}, {},
         "com.example.app", {}, kAvailable},
        {"minimum macOS not met", "1.0", none, "2.0", none, "github", {{"archCompatible", "true"}}, "99",
         "com.example.app", {}, kIncompatible},
        {"unparsable minimum macOS", "1.0", none, "2.0", none, "github", {}, "abc", "com.example.app", {},
         kIncompatible},
        {"minimum macOS met", "1.0", none, "2.0", none, "github", {}, " 10.9 ", "com.example.app", {}, kAvailable},
        {"store hint with equal versions", "1.2", none, "1.2", none, "appStore", {{"appStoreUpdateAvailable", "true"}},
         {}, "com.example.app", {}, kAvailable},
        {"store by comparison", "1.2", none, "1.3", none, "appStore", {}, {}, "com.example.app", {}, kAvailable},
        {"store without comparison versions", "2.0", none, "3.0", none, "appStore", {}, {}, "io.Requestly.app", {},
         kUpToDate},
        {"sparkle without comparison versions", "2.0", none, "3.0", none, "sparkle", {}, {}, "io.Requestly.app", {},
         kUnknown},
        {"no provider without comparison versions", "2.0", none, "3.0", none, none, {}, {}, "io.requestly.app", {},
         kUnknown},
        {"sparkle build shortcut", "2.3.1", "4512", "2.3.1", "4520", "sparkle", {}, {}, "com.example.app", {},
         kAvailable},
        {"sparkle shortcut ignores versions", "2.4", "4512", "2.3.1", "4520", "sparkle", {}, {}, "com.example.app",
         {}, kAvailable},
        {"no shortcut for a dotted build", "2.4", "4512", "2.3.1", "4512.1", "sparkle", {}, {}, "com.example.app", {},
         kUpToDate},
        {"unlisted provider is custom", "1.10", none, "1.9", none, "someOtherSource", {}, {}, "com.example.app", {},
         kUpToDate},
        {"parenthesised candidate build", "3.2", "450", "3.2 (451)", none, "github", {}, {}, "com.example.app", {},
         kAvailable},
        {"installed build with version prefix", "5.0", "5.0.1234", "5.0", "1300", "github", {}, {},
         "com.example.app", {}, kAvailable},
        {"date-numbered build is not compared", "3.0", "20240101.5", "3.1", none, "github", {}, {},
         "com.example.app", {}, kAvailable},
        {"electron feed compares builds", "9.9", "1.4.0", "1.5.0", none, "github", {}, {}, "com.example.app",
         "https://example.com/updates/LATEST-MAC.YML", kAvailable},
        {"electron feed without usable build", "9.9", "1405", "1.5.0", none, "github", {}, {}, "com.example.app",
         "https://example.com/updates/latest-mac.yml", kUnknown},
        {"homebrew with build", "1.2.3", "100", "1.2.3", "101", "homebrew", {}, {}, "com.example.app", {},
         kAvailable},
        {"homebrew with blank build", "1.2", "200", "1.3", " ", "homebrew", {}, {}, "com.example.app", {},
         kAvailable},
        {"homebrew scale mismatch equal", "24.1", none, "1.24.1", none, "homebrew", {}, {}, "com.example.app", {},
         kUpToDate},
        {"homebrew scale mismatch newer", "1.24.1", none, "24.2", none, "homebrew", {}, {}, "com.example.app", {},
         kAvailable},
        {"homebrew plain comparison still decides", "1.24.1", none, "24.1", none, "homebrew", {}, {},
         "com.example.app", {}, kAvailable},
    };
    for (const auto& row : availability) {
        const auto installation = makeInstallation(row.installed, row.installedBuild, row.bundle);
        auto candidate = makeCandidate(row.candidate, row.candidateBuild, row.provider, row.payload);
        candidate.minimumOSVersion = row.minimumOS;
        // Set only when the row has an address, leaving the fixture's own value in place for the
        // others.
        if (row.releaseNotesURL) candidate.releaseNotesURL = Url::parse(*row.releaseNotesURL);
        EXPECT_EQ(AppUpdateInfo::evaluateAvailability(installation, candidate, {}, kMacOS), row.expected) << row.name;
    }
    // Without a candidate there is nothing to compare, and the answer is unknown rather than up to
    // date.
    EXPECT_EQ(AppUpdateInfo::evaluateAvailability(makeInstallation("1.0"), std::nullopt, {}, kMacOS), kUnknown);
}

TEST(UpdateAvailability, LearnedCaskRevisionsAreAlignedAway) {
    const auto installation = makeInstallation("1.2.3", std::nullopt, "com.example.cask");
    const auto candidate = makeCandidate("1.2.3.7", std::nullopt, "homebrew");
    EXPECT_EQ(AppUpdateInfo::evaluateAvailability(installation, candidate, {}, kMacOS), kAvailable);
    EXPECT_EQ(AppUpdateInfo::evaluateAvailability(installation, candidate, {"com.example.cask"}, kMacOS), kUpToDate);
    EXPECT_EQ(AppUpdateInfo::evaluateAvailability(installation, candidate, {"COM.EXAMPLE.CASK"}, kMacOS), kAvailable);
}

TEST(UpdateAvailability, ComparisonVersionsAndHelpers) {
    const auto candidate = makeCandidate("5.0");
    // A build that begins with the marketing version, as 5.0.1234 does with 5.0, becomes a second
    // value to compare. The unrelated build 450 in the next case does not.
    EXPECT_EQ(AppUpdateInfo::installedComparisonVersions(candidate, makeInstallation("5.0", "5.0.1234")),
              (std::vector<std::string>{"5.0", "5.0.1234"}));
    EXPECT_EQ(AppUpdateInfo::installedComparisonVersions(candidate, makeInstallation(" 5.0 ", "450")),
              (std::vector<std::string>{"5.0"}));
    // A blank marketing version without a usable build is kept as stored.
    EXPECT_EQ(AppUpdateInfo::installedComparisonVersions(candidate, makeInstallation("  ", "7")),
              (std::vector<std::string>{"  "}));

    EXPECT_EQ(splitParenthesizedBuild("  4.1 (88) "), (ParenthesizedBuild{"4.1", "88"}));
    EXPECT_EQ(splitParenthesizedBuild("4.1 (beta)"), (ParenthesizedBuild{"4.1 (beta)", std::nullopt}));
    // Only the first all-digit group is taken out. The blanks on both sides of it remain, which
    // explains the double blank in the expected text.
    EXPECT_EQ(splitParenthesizedBuild("4.1 (88) (90)"), (ParenthesizedBuild{"4.1  (90)", "88"}));
    EXPECT_EQ(splitParenthesizedBuild("4.1 (88) beta"), (ParenthesizedBuild{"4.1  beta", "88"}));

    EXPECT_EQ(compareBuildNumbers("+12", "12"), std::strong_ordering::equal);
    EXPECT_EQ(compareBuildNumbers("1.10", "1.9"), std::strong_ordering::greater);
    EXPECT_EQ(compareBuildNumbers("", "1"), std::strong_ordering::less);
    // Both numbers exceed 64 bits, so a comparison through a fixed-width integer would overflow.
    // Comparing them as plain text would also fail, because "9" sorts after "1".
    EXPECT_EQ(compareBuildNumbers("99999999999999999999", "100000000000000000000"), std::strong_ordering::less);
    // The leading number decides before the letter: 2 is less than 10, though as text "2b" would
    // sort last.
    EXPECT_EQ(compareBuildNumbers("2b", "10a"), std::strong_ordering::less);

    EXPECT_TRUE(areComparableVersionSchemes("1.4.0", "1.5"));
    EXPECT_FALSE(areComparableVersionSchemes("1405", "1.5.0"));        // one piece
    EXPECT_FALSE(areComparableVersionSchemes("1.2.3.4", "1.5"));       // counts differ by two
    EXPECT_FALSE(areComparableVersionSchemes("20240101.5", "3.1"));    // only one is date-numbered
    EXPECT_TRUE(areComparableVersionSchemes("20240101.5", "20240201.1"));
    EXPECT_TRUE(areComparableVersionSchemes("1..2", "3.4"));           // empty pieces dropped

    EXPECT_EQ(displayName(AppStatus::upToDate), "Up to Date");
    EXPECT_EQ(appStatusFromRaw("update_available"), AppStatus::updateAvailable);
    // Raw status texts are matched exactly, including letter case.
    EXPECT_EQ(appStatusFromRaw("Update_Available"), std::nullopt);
}

}  // namespace
}  // namespace tandrel
