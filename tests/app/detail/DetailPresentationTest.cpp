/*
 * Pins how a row is turned into the values the detail pane displays: the versions offered and
 * targeted by the release notes, metadata read from the payload, the source type, and the
 * freshness of the last check. Each test builds a row, passes it to
 * AppUpgradeDetailPresentation::make and compares fields of the result; the text helpers for dates
 * and version transitions are called directly. Rows are often put in contradictory or incomplete
 * states to show which field decides. Dates are formatted with a fixed locale and time zone, so
 * the results do not depend on the machine.
 */
#include "app/detail/AppUpgradeDetailPresentation.h"

#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "base/Dates.h"

namespace tandrel {
namespace {

using test::listRow;
using test::providerRow;
using test::withUpdate;

// Sets the base flag and the base status together so that they never disagree, and replaces the
// installed version, giving each case full control over the comparison.
AppWithUpdate rowWith(const std::string& installed, const std::string& latest, bool available) {
    AppWithUpdate row = withUpdate(listRow("Viewer"), latest);
    row.installation.currentVersion = installed;
    row.baseIsUpdateAvailable = available;
    row.baseStatus = available ? AppStatus::updateAvailable : AppStatus::upToDate;
    return row;
}

// The latest version is what the source offers, trimmed. The target is the version whose release
// notes are wanted, which can be the installed one.
TEST(DetailPresentation, OfferedAndTargetVersions) {
    struct Case {
        const char* name;
        AppWithUpdate row;
        std::optional<std::string> latest;
        std::optional<std::string> target;
    };
    // The candidate 2024.1 belongs to an edition that is installed separately under its own path,
    // so it must not be offered as an update of the 2023.3 copy.
    AppWithUpdate outsideEdition = rowWith("2023.3.2", "2024.1", true);
    outsideEdition.installation.bundleIdentifier = std::string(kEditionProductBundleIdentifier);
    outsideEdition.installation.installLocation = "/Applications/Product 2023.3.app";
    outsideEdition.newerInstalledEdition = test::makeInstallation("2024.1.0", std::nullopt,
                                                                  std::string(kEditionProductBundleIdentifier),
                                                                  "/Applications/Product 2024.1.app");
    // Guards the setup: if the row did not count as outside its edition, the case below would be
    // testing something else.
    ASSERT_TRUE(outsideEdition.candidateOutsideInstalledEdition());
    AppWithUpdate branch = rowWith("1.0", "1.2", true);
    branch.updateInfo->actionPayload["versionBranchUnavailable"] = "true";
    // The target is the offered version when that is newer, otherwise the installed one: with 2.1
    // installed and 2.0 offered, the latest is 2.0 and the target 2.1. 2.0 and 2.0.0 count as
    // equal, and the target then keeps the installed spelling, 2.0.
    const std::vector<Case> cases = {
        {"newer offered, trimmed", rowWith("2.0.0", " 2.1 ", true), "2.1", "2.1"},
        {"older build offered keeps the installed target", rowWith("2.1", "2.0", true), "2.0", "2.1"},
        {"equal versions target the installed", rowWith("2.0", "2.0.0", true), "2.0.0", "2.0"},
        {"blank latest version", rowWith("1.0", " \n ", true), std::nullopt, std::nullopt},
        {"no update available", rowWith("1.0", "1.2", false), std::nullopt, std::nullopt},
        {"candidate of another edition", outsideEdition, std::nullopt, std::nullopt},
        {"branch placeholder keeps its version", branch, "1.2", "1.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto presentation = AppUpgradeDetailPresentation::make(c.row);
        EXPECT_EQ(presentation.latestVersion, c.latest);
        EXPECT_EQ(presentation.releaseNotesTargetVersion, c.target);
    }
    // The base status says an update is available, but the branch flag overrides it, although the
    // version is still passed on.
    EXPECT_EQ(AppUpgradeDetailPresentation::make(branch).status, AppStatus::unknown);
}

TEST(DetailPresentation, RowWithoutCandidate) {
    AppWithUpdate row = listRow("Viewer");
    row.updateInfo.reset();
    // Claims an update without a candidate to describe it. The presentation must then leave its
    // optional fields empty instead of reading through the missing information.
    row.baseIsUpdateAvailable = true;
    const auto presentation = AppUpgradeDetailPresentation::make(row);
    EXPECT_FALSE(presentation.latestVersion);
    EXPECT_FALSE(presentation.releaseNotesTargetVersion);
    EXPECT_FALSE(presentation.releaseNotesText);
    EXPECT_FALSE(presentation.releaseNotesURL);
    EXPECT_FALSE(presentation.publishedDate);
    EXPECT_FALSE(presentation.updateActionLabel);
    // With no notes there is nothing that could belong to another version, so no mismatch is
    // reported.
    EXPECT_TRUE(presentation.releaseNotesVersionMatched);
    EXPECT_EQ(presentation.sourceMetadata, ReleaseNotesSourceMetadata{});
    EXPECT_EQ(presentation.installLocation, std::filesystem::path("/Applications/Viewer.app"));
}

TEST(DetailPresentation, SourceMetadataFromThePayload) {
    struct Case {
        std::map<std::string, std::string> payload;
        std::optional<std::int64_t> appStoreID;
        bool hasStoreURL;
        std::optional<std::string> token;
    };
    // The whole text must be a number that fits: "12a" is refused, "+42" gives 42, and the
    // twenty-digit value is above the 64-bit maximum of 9223372036854775807, so it is dropped
    // instead of wrapped. Text that does not parse as a URL leaves the store link out.
    const std::vector<Case> cases = {
        {{{"appStoreID", "12a"}}, std::nullopt, false, std::nullopt},
        {{{"appStoreID", "+42"}, {"appStoreURL", "https://apps.apple.com/app/id42"}}, 42, true, std::nullopt},
        {{{"appStoreID", "99999999999999999999"}}, std::nullopt, false, std::nullopt},
        {{{"token", ""}, {"appStoreURL", "not a url"}}, std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        const auto presentation = AppUpgradeDetailPresentation::make(providerRow("A", "1.0", "2.0", "sparkle", c.payload));
        EXPECT_EQ(presentation.sourceMetadata.appStoreID, c.appStoreID);
        EXPECT_EQ(presentation.sourceMetadata.appStoreURL.has_value(), c.hasStoreURL);
        EXPECT_EQ(presentation.sourceMetadata.homebrewToken, c.token);
        EXPECT_FALSE(presentation.sourceMetadata.customUpdateURL);
    }
}

TEST(DetailPresentation, SourceTypeComesFromTheInstallation) {
    AppWithUpdate row = providerRow("A", "1.0", "2.0", "homebrew");
    // The candidate still names homebrew. With the installation's provider gone the type is
    // unknown and the action falls back to "Manual Update", so the candidate's source is not used
    // as a substitute.
    row.installation.providerIdentifier.reset();
    EXPECT_EQ(AppUpgradeDetailPresentation::make(row).sourceType, AppSourceType::unknown);
    EXPECT_EQ(AppUpgradeDetailPresentation::make(row).updateActionLabel, "Manual Update");
    row.installation.providerIdentifier = "sparkle";
    EXPECT_EQ(AppUpgradeDetailPresentation::make(row).sourceType, AppSourceType::sparkle);
}

TEST(DetailPresentation, FreshnessTextWithAPinnedLocaleAndZone) {
    const double checked = *parseISO8601("2026-03-05T14:07:00Z");
    const DetailDateFormatting utc{"en_US", "UTC"};
    // Tokyo is nine hours ahead of UTC, so 14:07 becomes 23:07 on the same day, written in the
    // German order and 24-hour form.
    const DetailDateFormatting tokyo{"de_DE", "Asia/Tokyo"};
    // The detail "deadline" does not appear in the expected text; this line names the kind of
    // failure and the time.
    CandidateRefreshFailure failure{CandidateRefreshFailureKind::timedOut, "deadline", std::nullopt};
    // ICU writes a narrow no-break space before "PM" in this locale.
    EXPECT_EQ(AppUpgradeDetailPresentation::freshnessText({UpdateCandidateFreshness::Stale{checked, failure}}, utc),
              "Source timed out \u00B7 checked Mar 5, 2026, 2:07\u202FPM");
    EXPECT_EQ(AppUpgradeDetailPresentation::freshnessText({UpdateCandidateFreshness::Cached{checked}}, utc),
              "Last checked Mar 5, 2026, 2:07\u202FPM");
    EXPECT_EQ(AppUpgradeDetailPresentation::freshnessText({UpdateCandidateFreshness::Cached{checked}}, tokyo),
              "Last checked 05.03.2026, 23:07");
    EXPECT_EQ(AppUpgradeDetailPresentation::freshnessText({UpdateCandidateFreshness::Current{}}, utc),
              "Checked just now");
}

TEST(DetailPresentation, FreshnessFollowsTheOrigin) {
    CachedUpdateInfoProvenance provenance;
    // The two times differ so that the check below can tell which one is shown as the last check:
    // 1000, the creation, and not 5000, the expiry.
    provenance.createdAt = 1000;
    provenance.expiresAt = 5000;
    AppWithUpdate row = rowWith("1.0", "2.0", true);
    row.updateInfoOrigin = UpdateInfoOrigin::stale(provenance, {CandidateRefreshFailureKind::offline, "a", std::nullopt});
    const auto first = AppUpgradeDetailPresentation::make(row);
    // Two presentations of an unchanged row compare equal, so nothing that varies between calls
    // may enter the comparison.
    EXPECT_EQ(first, AppUpgradeDetailPresentation::make(row));
    const auto* stale = std::get_if<UpdateCandidateFreshness::Stale>(&first.candidateFreshness.value);
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->lastChecked, 1000);

    // Just the failure's detail changes, from "a" to "b". That has to make the presentations
    // unequal, or a view that compares them would keep the old reason.
    row.updateInfoOrigin = UpdateInfoOrigin::stale(provenance, {CandidateRefreshFailureKind::offline, "b", std::nullopt});
    EXPECT_NE(first, AppUpgradeDetailPresentation::make(row));
}

TEST(DetailPresentation, VersionTransitionLabels) {
    struct Case {
        const char* installed;
        std::optional<std::string> latest;
        const char* label;
    };
    // The arrow appears when the latest version is really newer. Otherwise the installed version
    // is called the latest: 1.2 against an offered 1.0 reads "Latest 1.2", and 2.0 against 2.0.0
    // keeps the installed spelling.
    const std::vector<Case> cases = {
        {"1.0", std::nullopt, "Installed 1.0"},
        {"1.0", "1.0", "Latest 1.0"},
        {"1.0", "1.2", "1.0 \u2192 1.2"},
        {"1.2", "1.0", "Latest 1.2"},
        {"2.0", "2.0.0", "Latest 2.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(versionTransitionLabel(c.installed, c.latest), c.label) << c.installed;
}

}  // namespace
}  // namespace tandrel
