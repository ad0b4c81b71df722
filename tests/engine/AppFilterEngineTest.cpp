/*
 * Checks which rows the filter lists, what becomes of a row whose update is hidden, and how rows
 * are counted by source. The tests build their rows with row() and pass them to filteredApps,
 * rowWithUpdateInfo or the static counting calls. The filter works on the same preferences store
 * that the tests change, so a new setting counts from the next call without building the filter
 * again. A hidden application or a switched-off source removes the row, while a hidden update only
 * takes the candidate away from it.
 */
#include "engine/AppFilterEngine.h"

#include <gtest/gtest.h>

#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// The order of the members matters: settings refers into harness and filter is built from
// settings, so harness has to come first.
struct FilterTest : ::testing::Test {
    test::EngineHarness harness;
    PreferencesStore& settings = *harness.preferences;
    AppFilterEngine filter{settings};

    // The provider goes to both the installation and the candidate, and the bundle also forms the
    // path: "com.a.brew" lies at "/Applications/com.a.brew.app". Without a candidate there is no
    // update info, and the stability argument has no effect.
    static AppWithUpdate row(std::string bundle, std::optional<std::string> provider = std::nullopt,
                             std::optional<std::string> candidate = std::nullopt,
                             UpdateStability stability = UpdateStability::stable,
                             HomebrewStatus homebrew = HomebrewStatus::unknown()) {
        AppInstallation installation =
            test::makeInstallation("1.0", std::nullopt, bundle, "/Applications/" + bundle + ".app", provider);
        installation.homebrewStatus = std::move(homebrew);
        std::optional<AppUpdateInfo> info;
        if (candidate) {
            info = test::makeCandidate(*candidate, std::nullopt, provider);
            info->stability = stability;
        }
        return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
    }
    std::vector<std::string> listed(const std::vector<AppWithUpdate>& rows) const {
        std::vector<std::string> bundles;
        for (const auto& shown : filter.filteredApps(rows)) bundles.push_back(shown.installation.bundleIdentifier);
        return bundles;
    }
    // Gives nullopt both for a row that is not listed and for one listed without a candidate. A
    // test that has to tell the two apart must look at the filtered rows themselves.
    std::optional<std::string> shownVersion(const AppWithUpdate& input) const {
        const auto shown = filter.filteredApps({input});
        if (shown.empty() || !shown[0].updateInfo) return std::nullopt;
        return shown[0].updateInfo->latestVersion;
    }
};

TEST_F(FilterTest, OwnHiddenAndSwitchedOffApplicationsAreNotListed) {
    // The second identifier has a leading space, capitals and a trailing newline, and is still
    // left out: hidden identifiers match regardless of case and surrounding whitespace.
    const std::vector<AppWithUpdate> rows = {
        row("com.tandrel.pro"),
        row(" Com.Anthropic.Claude-Code-URL-Handler\n"),
        row("com.a.brew", "homebrew"),
        row("com.a.google", "googleUpdate"),
        row("com.a.custom", "custom"),
        row("com.a.unknown"),
        row("com.a.store", "appStore"),
    };
    EXPECT_EQ(listed(rows), (std::vector<std::string>{"com.a.brew", "com.a.google", "com.a.custom", "com.a.unknown",
                                                      "com.a.store"}));
    // No row here comes from Sparkle or GitHub. Switching them off as well shows that the
    // googleUpdate, custom and unknown rows depend on none of the four switches.
    settings.setEnableHomebrew(false);
    settings.setEnableAppStore(false);
    settings.setEnableSparkle(false);
    settings.setEnableGitHub(false);
    EXPECT_EQ(listed(rows), (std::vector<std::string>{"com.a.google", "com.a.custom", "com.a.unknown"}));
}

TEST_F(FilterTest, HiddenUpdatesLeaveTheRowListedWithoutCandidate) {
    struct Case {
        AppWithUpdate input;
        bool betas;
        std::optional<std::string> shown;
    };
    // An entry is the bundle identifier, "::" and the version, so "com.x::2.0" hides 2.0 and lets
    // 2.1 through.
    settings.setSkippedUpdateIds({"com.x::2.0"});
    settings.setCompletedLauncherUpdates({"com.y::3.0"});
    // Either sign of a beta is enough to hide it: the first case is marked stable but has "beta"
    // in its version, the next two have a plain version and a stability other than stable.
    const Case cases[] = {
        {row("com.a", "sparkle", "2.0-beta1"), false, std::nullopt},
        {row("com.a", "sparkle", "2.0", UpdateStability::beta), false, std::nullopt},
        {row("com.a", "sparkle", "2.0", UpdateStability::experimental), false, std::nullopt},
        {row("com.a", "sparkle", "2.0-beta1"), true, "2.0-beta1"},
        {row("com.a", "sparkle", "2.0"), false, "2.0"},
        {row("com.x", "sparkle", "2.0"), false, std::nullopt},
        {row("com.x", "sparkle", "2.1"), false, "2.1"},
        {row("COM.X", "sparkle", "2.0"), false, "2.0"},  // skips match the identifier as stored
        {row("com.y", "sparkle", "3.0"), false, std::nullopt},
    };
    for (const Case& c : cases) {
        settings.setShowBetaUpdates(c.betas);
        SCOPED_TRACE(c.input.installation.bundleIdentifier + " " + c.input.updateInfo->latestVersion);
        EXPECT_EQ(shownVersion(c.input), c.shown);
    }

    // The row stays, its status recomputed without the candidate.
    settings.setShowBetaUpdates(false);
    const AppWithUpdate beta = row("com.a", "sparkle", "2.0-beta1");
    // Makes sure the row starts out as having an update; otherwise the checks after filtering
    // could pass without any recomputing.
    ASSERT_EQ(beta.baseStatus, AppStatus::updateAvailable);
    const auto shown = filter.filteredApps({beta});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].updateInfo);
    EXPECT_FALSE(shown[0].baseIsUpdateAvailable);
    // The expected status comes from the same evaluation run without a candidate, so this holds
    // whatever status that yields.
    EXPECT_EQ(shown[0].baseStatus, AppUpdateInfo::evaluateAvailability(beta.installation, std::nullopt, {}).status);
}

TEST_F(FilterTest, RebuiltRowKeepsItsOriginOnlyForTheSameCandidate) {
    CachedUpdateInfoProvenance provenance;
    AppWithUpdate cached = row("com.a", "sparkle", "2.0");
    // row() makes live rows, so the cached origin and the website are put in by hand.
    cached.updateInfoOrigin = UpdateInfoOrigin::cached(provenance);
    cached.resolvedWebsite = ResolvedWebsite{*Url::parse("https://a.example"), ResolvedWebsite::SourceType::curated, 1};

    EXPECT_EQ(filter.rowWithUpdateInfo(cached, cached.updateInfo).updateInfoOrigin, cached.updateInfoOrigin);
    AppUpdateInfo other = *cached.updateInfo;
    // Only the id differs, the version stays 2.0, and that already makes it another candidate with
    // a live origin. The website belongs to the application and is carried over.
    other.id = Uuid::random();
    const AppWithUpdate rebuilt = filter.rowWithUpdateInfo(cached, other);
    EXPECT_EQ(rebuilt.updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_EQ(rebuilt.resolvedWebsite, cached.resolvedWebsite);
    EXPECT_EQ(filter.rowWithUpdateInfo(cached, std::nullopt).updateInfoOrigin, UpdateInfoOrigin::live());
}

TEST_F(FilterTest, SourceFilterCounts) {
    const HomebrewStatus adoptable = HomebrewStatus::eligibleForAdoption("tool", "1.0");
    const std::vector<AppWithUpdate> rows = {
        row("com.store", "appStore"),          row("com.brew", "homebrew"),
        row("com.adopt", std::nullopt, std::nullopt, UpdateStability::stable, adoptable),
        row("com.custom", "custom"),           row("com.sparkle", "sparkle"),
        row("com.github", "github"),           row("com.other"),
        row("com.fallback", "unknownFallback"),
    };
    // The eight rows are each counted once: five filters with one row, and unknown with
    // com.custom, com.other and com.fallback. The adoptable row has no provider either, but is not
    // counted as unknown.
    const std::pair<AppFilter, int> counts[] = {
        {AppFilter::appStore, 1}, {AppFilter::homebrew, 1}, {AppFilter::homebrewAdoptable, 1},
        {AppFilter::sparkle, 1},  {AppFilter::github, 1},   {AppFilter::unknown, 3},  // custom counts as unknown
        {AppFilter::custom, 0},   {AppFilter::upToDate, 0},
    };
    for (const auto& [which, expected] : counts)
        EXPECT_EQ(AppFilterEngine::count(rows, which), expected) << enumRawValue(which);

    // Listing and counting differ for custom: the count above is 0, yet asking for its rows
    // returns the one custom application.
    const auto custom = AppFilterEngine::sourceFilterApps(rows, AppFilter::custom);
    ASSERT_TRUE(custom);
    ASSERT_EQ(custom->size(), 1u);
    EXPECT_EQ((*custom)[0].installation.bundleIdentifier, "com.custom");
    // nullopt means that the filter does not select by source; an empty list means that it does,
    // but no row matched.
    EXPECT_EQ(AppFilterEngine::sourceFilterApps(rows, AppFilter::upToDate), std::nullopt);
    EXPECT_EQ(AppFilterEngine::sourceFilterApps({}, AppFilter::github), std::vector<AppWithUpdate>{});

    // The adoptable filter needs a count above zero, and a missing entry is treated like zero.
    // GitHub stays available even at zero.
    EXPECT_FALSE(AppFilterEngine::isFilterAvailable(AppFilter::homebrewAdoptable, {}));
    EXPECT_FALSE(AppFilterEngine::isFilterAvailable(AppFilter::homebrewAdoptable, {{AppFilter::homebrewAdoptable, 0}}));
    EXPECT_TRUE(AppFilterEngine::isFilterAvailable(AppFilter::homebrewAdoptable, {{AppFilter::homebrewAdoptable, 2}}));
    EXPECT_TRUE(AppFilterEngine::isFilterAvailable(AppFilter::github, {{AppFilter::github, 0}}));
}

}  // namespace
}  // namespace tandrel
