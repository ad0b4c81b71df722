/*
 * Runs one merge over six listed apps and checks what each row keeps, takes or loses. The rows and
 * the worker answers are built with row(), then joined by copying installations or whole rows,
 * because an answer is matched to its row by id and not by bundle name. The answers arrive in a
 * different order from the list and include one for an app that is not listed. The merged list
 * must keep the length and order of the current one, and the log recorder must hold exactly one
 * line from the merger.
 */
#include "engine/UpdateResultMerger.h"

#include <gtest/gtest.h>

#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Ties the two halves of a row together: the candidate gets a fresh random id and points back at
// the installation through appInstallationId. Without a candidate version the row carries no
// update info at all.
AppWithUpdate row(const std::string& bundle, std::optional<std::string> candidate,
                  std::optional<std::string> installedProvider = std::nullopt,
                  std::optional<std::string> candidateProvider = std::nullopt,
                  UpdateInfoOrigin origin = UpdateInfoOrigin::live()) {
    const AppInstallation installation =
        test::makeInstallation("1.0", std::nullopt, bundle, "/Applications/" + bundle + ".app", installedProvider);
    std::optional<AppUpdateInfo> info;
    if (candidate) {
        info = test::makeCandidate(*candidate, std::nullopt, candidateProvider);
        info->id = Uuid::random();
        info->appInstallationId = installation.id;
    }
    return AppWithUpdate::make(installation, info, std::move(origin), false, {});
}

// The parse result is dereferenced unchecked, so callers must pass a well-formed URL.
ResolvedWebsite website(const std::string& url) {
    return ResolvedWebsite{*Url::parse(url), ResolvedWebsite::SourceType::curated, 1};
}

TEST(UpdateResultMergerTest, MergeTable) {
    test::LogRecorder log;
    CachedUpdateInfoProvenance provenance;

    AppWithUpdate live = row("com.live", "1.0", "sparkle", "sparkle");
    live.resolvedWebsite = website("https://live.example");
    live.newerInstalledEdition = live.installation;
    AppWithUpdate timedOut = row("com.cached", "2.0", "sparkle", "sparkle", UpdateInfoOrigin::cached(provenance));
    AppWithUpdate cleared = row("com.cleared", std::nullopt);
    cleared.resolvedWebsite = website("https://cleared.example");
    AppWithUpdate unknownSource = row("com.unknown", std::nullopt);
    AppWithUpdate untouched = row("com.untouched", "3.0");
    untouched.newerInstalledEdition = untouched.installation;
    AppWithUpdate ignoredWithInfo = row("com.ignored", "1.5", "github", "github", UpdateInfoOrigin::cached(provenance));
    const std::vector<AppWithUpdate> current = {live, timedOut, cleared, unknownSource, untouched, ignoredWithInfo};

    // What the workers brought back (in their own order): a new candidate, the kept cached one,
    // nothing, and an answer of a provider no source carries; plus a row not in the list.
    AppWithUpdate liveResult = row("com.live", "2.5", "sparkle", "sparkle");
    // A second call to row() builds a separate installation, so the answer takes over the listed
    // one and its candidate is pointed at that id. Otherwise the merge could not pair it with the
    // row.
    liveResult.installation = live.installation;
    liveResult.updateInfo->appInstallationId = live.id();
    AppWithUpdate timedOutResult = timedOut;
    timedOutResult.resolvedWebsite.reset();
    AppWithUpdate clearedResult = cleared;
    AppWithUpdate unknownResult = row("com.unknown", "4.0", std::nullopt, "someone");
    unknownResult.installation = unknownSource.installation;
    const AppWithUpdate stranger = row("com.stranger", "9.0", std::nullopt, "sparkle");

    const std::map<Uuid, ResolvedWebsite> websites = {{live.id(), *live.resolvedWebsite},
                                                      {cleared.id(), *cleared.resolvedWebsite}};
    // The untouched and ignored rows are left out, so they must come through unchanged or from the
    // ignored list. The stranger is included, which shows that being checked does not add a row to
    // the list.
    const std::set<Uuid> toCheck = {live.id(), timedOut.id(), cleared.id(), unknownSource.id(), stranger.id()};
    const auto merged = UpdateResultMerger::merge(current, {unknownResult, timedOutResult, stranger, liveResult, clearedResult},
                                                  {ignoredWithInfo}, {}, toCheck, websites, {});

    ASSERT_EQ(merged.size(), current.size());
    for (std::size_t i = 0; i < current.size(); ++i) EXPECT_EQ(merged[i].id(), current[i].id()) << i;

    EXPECT_EQ(merged[0].updateInfo, liveResult.updateInfo);
    EXPECT_EQ(merged[0].updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_EQ(merged[0].resolvedWebsite, live.resolvedWebsite);
    // The answer brought no newer edition, so the one set on the live row is dropped. The
    // untouched row, which was not checked, keeps its own in the full comparison below.
    EXPECT_FALSE(merged[0].newerInstalledEdition);
    EXPECT_TRUE(merged[0].baseIsUpdateAvailable);

    EXPECT_EQ(merged[1].updateInfo, timedOut.updateInfo);
    EXPECT_EQ(merged[1].updateInfoOrigin, UpdateInfoOrigin::cached(provenance));
    EXPECT_EQ(merged[1].baseStatus, AppStatus::updateAvailable);

    EXPECT_FALSE(merged[2].updateInfo);
    EXPECT_EQ(merged[2].updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_EQ(merged[2].resolvedWebsite, cleared.resolvedWebsite);

    EXPECT_EQ(merged[3].updateInfo->latestVersion, "4.0");
    EXPECT_EQ(merged[3].installation.providerIdentifier, "custom");  // the custom source stamps its identifier

    EXPECT_EQ(merged[4], untouched);
    EXPECT_EQ(merged[5].updateInfo, ignoredWithInfo.updateInfo);
    EXPECT_EQ(merged[5].updateInfoOrigin, ignoredWithInfo.updateInfoOrigin);

    EXPECT_EQ(log.messages("UpdateResultMerger"), std::vector<std::string>{"Source type updated for App: unknown -> custom"});
}

}  // namespace
}  // namespace tandrel
