/*
 * Checks how a row that pairs an installed app with an optional update candidate decides the
 * status it shows. The stored base status goes in, and status() turns it into unknown when the
 * candidate's metadata marks it unavailable or it belongs to another installed edition. The later
 * tests cover what surrounds a row: the text of a failed refresh, the origin and freshness of a
 * candidate, and the JSON form of a resolved website.
 */
#include "model/AppWithUpdate.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::makeCandidate;
using test::makeInstallation;

// Shared by the older and the newer installation, because editions are matched by this identifier;
// the unrelated app in the annotation check differs here and gets no newer edition.
constexpr const char* kEditionProduct = "com.tableausoftware.tableaudesktop";

// Fills the fields directly, so a test can pair any base status with any candidate without going
// through the availability rule in make(). The flag is derived from the status to keep the two in
// agreement.
AppWithUpdate row(AppInstallation installation, std::optional<AppUpdateInfo> candidate, AppStatus base) {
    AppWithUpdate r;
    r.installation = std::move(installation);
    r.updateInfo = std::move(candidate);
    r.baseStatus = base;
    r.baseIsUpdateAvailable = base == AppStatus::updateAvailable;
    return r;
}

TEST(AppWithUpdate, EffectiveStatusRules) {
    const auto installation = makeInstallation("1.0");
    EXPECT_EQ(row(installation, std::nullopt, AppStatus::error).status(), AppStatus::error);
    EXPECT_EQ(row(installation, makeCandidate("2.0"), AppStatus::updateAvailable).status(), AppStatus::updateAvailable);
    // Presence of the branch key is enough; the maintenance flag needs "true".
    EXPECT_EQ(row(installation, makeCandidate("2.0", {}, {}, {{"versionBranchUnavailable", "false"}}),
                  AppStatus::updateAvailable)
                  .status(),
              AppStatus::unknown);
    EXPECT_EQ(row(installation, makeCandidate("2.0", {}, {}, {{"tableauMaintenanceUnavailable", "true"}}),
                  AppStatus::updateAvailable)
                  .status(),
              AppStatus::unknown);
    EXPECT_EQ(row(installation, makeCandidate("2.0", {}, {}, {{"tableauMaintenanceUnavailable", "false"}}),
                  AppStatus::updateAvailable)
                  .status(),
              AppStatus::updateAvailable);

    // The row built through the availability rule carries its pair.
    const auto built = AppWithUpdate::make(installation, makeCandidate("2.0", {}, "github"), UpdateInfoOrigin::live(),
                                           false, {}, OSVersionInfo{14, 5, 0});
    EXPECT_EQ(built.baseStatus, AppStatus::updateAvailable);
    EXPECT_TRUE(built.baseIsUpdateAvailable);
    EXPECT_EQ(built.status(), AppStatus::updateAvailable);
}

TEST(AppWithUpdate, CandidatesOfAnotherEditionShowUnknown) {
    const auto older = makeInstallation("2023.3.2", std::nullopt, kEditionProduct, "/Applications/Product 2023.3.app");
    const auto newer = makeInstallation("2024.1.0", std::nullopt, kEditionProduct, "/Applications/Product 2024.1.app");
    // The installed edition is 2023.3.2 with 2024.1.0 beside it. 2023.3 and 2023.3.1 stay inside
    // 2023.3. 2023.30 begins with the same characters yet is another edition, so a plain text
    // prefix test would get it wrong.
    const struct {
        const char* candidate;
        bool outside;
    } rows[] = {{"2023.3", false}, {"2023.3.1", false}, {"2023.30", true}, {"2024.1", true}};
    for (const auto& r : rows) {
        // Until the newer edition is set, even 2024.1 counts as inside: with nothing newer
        // installed, a jump to a later edition is an ordinary update.
        auto withEdition = row(older, makeCandidate(r.candidate), AppStatus::updateAvailable);
        EXPECT_FALSE(withEdition.candidateOutsideInstalledEdition()) << "no newer edition: " << r.candidate;
        withEdition.newerInstalledEdition = newer;
        EXPECT_EQ(withEdition.candidateOutsideInstalledEdition(), r.outside) << r.candidate;
        EXPECT_EQ(withEdition.status(), r.outside ? AppStatus::unknown : AppStatus::updateAvailable) << r.candidate;
    }
    // No candidate: the base status stays, whatever is installed beside it.
    auto error = row(older, std::nullopt, AppStatus::error);
    error.newerInstalledEdition = newer;
    EXPECT_EQ(error.status(), AppStatus::error);

    const auto other = makeInstallation("5.0", std::nullopt, "com.other.app", "/Applications/Other.app");
    // The result keeps the input order, which the index checks below rely on. The 2023.3.2 row
    // receives the 2024.1.0 installation although that comes last in the list.
    const auto annotated = annotateNewerInstalledEditions(
        {row(older, std::nullopt, AppStatus::upToDate), row(other, std::nullopt, AppStatus::upToDate),
         row(newer, std::nullopt, AppStatus::upToDate)});
    ASSERT_EQ(annotated.size(), 3u);
    EXPECT_EQ(annotated[0].newerInstalledEdition, newer);
    EXPECT_EQ(annotated[1].newerInstalledEdition, std::nullopt);
    EXPECT_EQ(annotated[2].newerInstalledEdition, std::nullopt);
}

TEST(AppWithUpdate, RefreshFailureTextsAndOrigins) {
    const auto installation = makeInstallation("1.0");
    auto presentation = CandidateRefreshFailurePresentation::make(
        installation, {CandidateRefreshFailureKind::offline, "D", CandidateRefreshRequirement::metadataExpired});
    EXPECT_EQ(presentation.appID, installation.id);
    EXPECT_EQ(presentation.message(),
              "Tandrel couldn't confirm that this update for App is still current. Nothing was installed.");
    EXPECT_EQ(presentation.detail(),
              "The cached update metadata expired and requires current source confirmation. Offline: D");
    // detail() follows the current failure, so replacing it changes the text. Without a
    // requirement the leading sentence goes, and an empty reason leaves the label with its colon
    // and trailing space.
    presentation.failure = {CandidateRefreshFailureKind::timedOut, "", std::nullopt};
    EXPECT_EQ(presentation.detail(), "Source timed out: ");
    EXPECT_NE(CandidateRefreshFailurePresentation::make(installation, {}).id,
              CandidateRefreshFailurePresentation::make(installation, {}).id);

    CachedUpdateInfoProvenance provenance;
    provenance.record.updateInfo = makeCandidate("2.0");
    provenance.createdAt = 1'700'000'000;
    provenance.expiresAt = 1'700'086'400;
    // The two differ only in the reason text, which is enough to make the origins unequal:
    // comparison covers the whole failure, not just its kind.
    const CandidateRefreshFailure a{CandidateRefreshFailureKind::sourceUnavailable, "HTTP 503", std::nullopt};
    const CandidateRefreshFailure b{CandidateRefreshFailureKind::sourceUnavailable, "HTTP 502", std::nullopt};
    EXPECT_NE(UpdateInfoOrigin::stale(provenance, a), UpdateInfoOrigin::stale(provenance, b));
    EXPECT_EQ(UpdateInfoOrigin::cached(provenance), UpdateInfoOrigin::cached(provenance));

    // Freshness keeps the creation time, plus the failure for a stale origin, and drops the record
    // and the expiry.
    EXPECT_EQ(UpdateCandidateFreshness::from(UpdateInfoOrigin::cached(provenance)),
              (UpdateCandidateFreshness{UpdateCandidateFreshness::Cached{1'700'000'000}}));
    EXPECT_EQ(UpdateCandidateFreshness::from(UpdateInfoOrigin::stale(provenance, a)),
              (UpdateCandidateFreshness{UpdateCandidateFreshness::Stale{1'700'000'000, a}}));
    EXPECT_EQ(UpdateCandidateFreshness::from(UpdateInfoOrigin::live()),
              (UpdateCandidateFreshness{UpdateCandidateFreshness::Current{}}));
}

TEST(AppWithUpdate, ResolvedWebsiteJson) {
    const ResolvedWebsite site{*Url::parse("https://ex.test/"), ResolvedWebsite::SourceType::homebrewCask, 0.8};
    const auto text = encodeRecordText(site, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text.has_value());
    // The keys come out in alphabetical order, not in the order of the initialiser above, and the
    // slashes stay unescaped.
    EXPECT_EQ(*text, R"({"confidence":0.8,"sourceType":"homebrewCask","url":"https://ex.test/"})");
    EXPECT_EQ(decodeRecordText<ResolvedWebsite>(*text, DateEncoding::secondsSince2001), site);
    // Each text has one defect: no url, a confidence given as text, and a source type with a
    // capital letter. None falls back to a default.
    for (const char* bad : {R"({"sourceType":"search","confidence":1})",
                            R"({"url":"https://ex.test/","sourceType":"search","confidence":"high"})",
                            R"({"url":"https://ex.test/","sourceType":"Search","confidence":1})"})
        EXPECT_FALSE(decodeRecordText<ResolvedWebsite>(bad, DateEncoding::secondsSince2001).has_value()) << bad;
}

}  // namespace
}  // namespace tandrel
