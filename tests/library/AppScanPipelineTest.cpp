/*
 * Tests the scan pipeline at three levels: the rule that decides whether known update information
 * may follow an installation, the building of rows from fresh installations and current rows, and
 * whole runs over bundles written to a temporary folder. The row tests pass in a resolver that
 * records its calls under a mutex, because rows are built with a worker pool, and they sort the
 * records before comparing them. The whole runs hand the rows of one scan to the next and share
 * one cache. A run queues the saving of the library on the pool, so the pool must be drained or
 * destroyed before the saved library is read.
 */
#include "library/AppScanPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <stop_token>
#include <memory>
#include <mutex>

#include "base/Log.h"
#include "support/QueuedWork.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The defaults give two calls the same bundle identifier and location, so installations that
// differ only in version or provider stand for one application at two moments.
AppInstallation installationWith(std::optional<std::string> provider, std::string version = "1.0",
                                 fs::path location = "/Applications/App.app") {
    return test::makeInstallation(std::move(version), std::nullopt, "com.example.app", std::move(location),
                                  std::move(provider));
}

// The default 2.0 lies above the default installed 1.0, so a candidate counts as an update unless
// a test changes one of the two.
AppUpdateInfo infoWith(std::optional<std::string> provider, std::string latest = "2.0") {
    return test::makeCandidate(std::move(latest), std::nullopt, std::move(provider));
}

TEST(AppScanPipeline, UpdateInformationIsCarriedOnlyBetweenSourcesOfOneKind) {
    struct Case {
        std::optional<std::string> installed;
        std::optional<std::string> candidate;
        bool carried;
    };
    // Equal identifiers are not enough. An identifier that is not recognised counts as unknown on
    // an installation but as custom on a candidate, so "mystery" on both sides does not match,
    // while "custom" against "mystery" does.
    const Case cases[] = {
        {"sparkle", "sparkle", true},
        {"appStore", "appStore", true},
        {std::nullopt, std::nullopt, true},      // unknown and unknown
        {"sparkle", "github", false},
        {"mystery", "mystery", false},           // unknown on the installation, custom on the candidate
        {"custom", "mystery", true},             // custom on both
        {std::nullopt, "mystery", false},
        {"unknownFallback", std::nullopt, true},  // the fallback row's source type is unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.installed.value_or("-") + " / " + c.candidate.value_or("-"));
        auto carried = AppScanPipeline::carriedUpdateInfo(installationWith(c.installed), infoWith(c.candidate));
        EXPECT_EQ(carried.has_value(), c.carried);
    }
    // With no candidate there is nothing to carry, even when the installation's source is a
    // recognised one.
    EXPECT_FALSE(AppScanPipeline::carriedUpdateInfo(installationWith("sparkle"), std::nullopt).has_value());
}

TEST(AppScanPipeline, RowsKeepCachedOriginsReevaluateStatusAndResolveWebsites) {
    test::TempDir dir;
    // The bundle really lies in a Cellar folder but is scanned through "Linked", whose path has no
    // such component. It is recognised only if the link is resolved.
    fs::create_directories(dir / "Cellar" / "tool" / "1.0" / "Tool.app");
    fs::create_directory_symlink(dir / "Cellar" / "tool" / "1.0", dir / "Linked");

    const AppInstallation before = installationWith("sparkle", "1.0");
    // The last number is the expiry time, here 2 against present-day times in the billions.
    // Building rows must keep such a cached origin as it is, since expiry is not judged at this
    // step.
    CachedUpdateInfoProvenance provenance{CachedUpdateInfoRecord::make(infoWith("sparkle"), before), 1, 2};
    AppWithUpdate existing = AppWithUpdate::make(before, infoWith("sparkle"), UpdateInfoOrigin::cached(provenance),
                                                 false, {});
    // Secures the starting point: installed 1.0 against candidate 2.0 is an update, so the
    // upToDate expected later can only come from a new evaluation.
    ASSERT_EQ(existing.baseStatus, AppStatus::updateAvailable);
    // A second row for the same application with candidate 9.0. If the later row won, the result
    // would carry 9.0 and still show an update.
    AppWithUpdate duplicate = AppWithUpdate::make(before, infoWith("sparkle", "9.0"), UpdateInfoOrigin::live(), false, {});

    std::vector<std::pair<std::string, std::optional<std::string>>> resolved;
    std::mutex mutex;
    AppWebsiteResolver resolver = [&](const AppInstallation& installation, const std::optional<AppUpdateInfo>& info) {
        std::lock_guard lock(mutex);
        // The version is recorded with the identifier to show that the resolver is given the
        // carried information, not just the installation.
        resolved.emplace_back(installation.bundleIdentifier, info ? std::optional(info->latestVersion) : std::nullopt);
        return std::optional(ResolvedWebsite{*Url::parse("https://example.com"),
                                             ResolvedWebsite::SourceType::officialMetadata, 0.95});
    };

    // The installed version has meanwhile reached the candidate's.
    const AppInstallation now = installationWith("sparkle", "2.0");
    AppInstallation fresh = test::makeInstallation("1.0", std::nullopt, "com.example.new", "/Applications/New.app");
    AppInstallation cellar = test::makeInstallation("1.0", std::nullopt, "com.example.tool", dir / "Linked" / "Tool.app");
    WorkerPool pool(2);
    // Rows come back in the order of the installations, whatever order the workers finish in, so
    // the checks below can index them.
    const auto rows = AppScanPipeline::buildRows({now, fresh, cellar}, {existing, duplicate}, {}, resolver, pool);
    ASSERT_EQ(rows.size(), 3u);

    EXPECT_EQ(rows[0].installation, now);
    EXPECT_EQ(rows[0].updateInfo, existing.updateInfo) << "the first current row of an id is used";
    EXPECT_EQ(rows[0].updateInfoOrigin, existing.updateInfoOrigin);
    // Installed 2.0 against the carried candidate 2.0 leaves nothing to update, although the row
    // handed in said updateAvailable.
    EXPECT_EQ(rows[0].baseStatus, AppStatus::upToDate);
    EXPECT_TRUE(rows[0].resolvedWebsite.has_value());

    // The new application has no current row, so it starts with a live origin and no information,
    // and its status stays unknown until something has been looked up.
    EXPECT_FALSE(rows[1].updateInfo.has_value());
    EXPECT_EQ(rows[1].updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_EQ(rows[1].baseStatus, AppStatus::unknown);
    EXPECT_FALSE(rows[1].isCellarApp);
    EXPECT_TRUE(rows[2].isCellarApp) << "a Cellar reached through a link";

    ASSERT_EQ(resolved.size(), 3u);
    // The workers may call the resolver in any order. After sorting, "com.example.app" comes
    // before "com.example.new" and "com.example.tool", so index 0 is the application with a
    // candidate.
    std::sort(resolved.begin(), resolved.end());
    EXPECT_EQ(resolved[0], (std::pair<std::string, std::optional<std::string>>{"com.example.app", "2.0"}));
}

// A bundle read as it was, with the same information, keeps its row's web site: nothing is
// resolved (no catalogue look-up) again for it. A changed bundle, changed information or a row
// that has none is resolved.
TEST(AppScanPipeline, UnchangedBundlesKeepTheirWebsitesWithoutResolvingAgain) {
    const ResolvedWebsite kept{*Url::parse("https://kept.example.com"), ResolvedWebsite::SourceType::homebrewCask, 0.9};
    const AppInstallation unchanged = test::makeInstallation("1.0", std::nullopt, "com.example.same", "/Applications/Same.app");
    const AppInstallation updated = test::makeInstallation("1.0", std::nullopt, "com.example.moved", "/Applications/Moved.app");
    const AppInstallation bare = test::makeInstallation("1.0", std::nullopt, "com.example.bare", "/Applications/Bare.app");
    AppWithUpdate unchangedRow = AppWithUpdate::make(unchanged, std::nullopt, UpdateInfoOrigin::live(), false, {});
    unchangedRow.resolvedWebsite = kept;
    AppWithUpdate updatedRow = AppWithUpdate::make(updated, std::nullopt, UpdateInfoOrigin::live(), false, {});
    updatedRow.resolvedWebsite = kept;
    // This bundle is unchanged too, but its row has no web site to keep, so being unchanged must
    // not be enough to skip the resolver.
    const AppWithUpdate bareRow = AppWithUpdate::make(bare, std::nullopt, UpdateInfoOrigin::live(), false, {});

    std::vector<std::string> resolved;
    std::mutex mutex;
    AppWebsiteResolver resolver = [&](const AppInstallation& installation, const std::optional<AppUpdateInfo>&) {
        std::lock_guard lock(mutex);
        resolved.push_back(installation.bundleIdentifier);
        return std::optional(ResolvedWebsite{*Url::parse("https://fresh.example.com"),
                                             ResolvedWebsite::SourceType::fallbackDirectory, 0.3});
    };
    // A copy keeps the identity of the installation, so its row is still found. Only the version
    // differs, which is what makes the bundle count as changed.
    AppInstallation updatedNow = updated;
    updatedNow.currentVersion = "2.0";
    WorkerPool pool(2);
    const auto rows =
        AppScanPipeline::buildRows({unchanged, updatedNow, bare}, {unchangedRow, updatedRow, bareRow}, {}, resolver, pool);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], unchangedRow) << "the unchanged bundle's row as it was";
    EXPECT_EQ(rows[1].resolvedWebsite->url.absoluteString(), Url::parse("https://fresh.example.com")->absoluteString());
    EXPECT_EQ(rows[2].resolvedWebsite->url.absoluteString(), Url::parse("https://fresh.example.com")->absoluteString());
    // Sorted because two workers may record in either order. "com.example.same" must be missing
    // from the list.
    std::sort(resolved.begin(), resolved.end());
    EXPECT_EQ(resolved, (std::vector<std::string>{"com.example.bare", "com.example.moved"}));
}

TEST(AppScanPipeline, RunDiscoversSavesAndLogs) {
    test::TempDir dir;
    const fs::path applications = dir / "Applications";
    fs::create_directories(applications);
    AppLibraryCacheOptions options;
    options.baseDirectory = dir / "Support";
    AppLibraryCache cache(options);
    WorkerPool pool(1);
    AppDiscoveryService discovery(pool, dir / "home");
    // The two null entries are optional services left out; a run has to finish without them.
    AppScanServices services{discovery, cache, nullptr, pool, nullptr};

    struct Lines final : LogSink {
        void writeLine(std::string_view line) override {
            std::lock_guard lock(mutex);
            text += line;
        }
        std::mutex mutex;
        std::string text;
    };
    auto lines = std::make_shared<Lines>();
    // The sink is shared by the whole process, so the earlier one is kept and put back before the
    // first ASSERT, which could leave the test early. The shared pointer keeps the recorded text
    // alive after that.
    auto previous = setLogSink(lines);
    auto empty = AppScanPipeline::run({applications}, {"/excluded"}, {}, {}, services);
    // The run returns before its save is done. Without this wait the file read below might not
    // exist yet.
    test::waitForQueuedWork(pool);
    EXPECT_TRUE(empty.rows.empty());
    // A scan that finds nothing still writes the library, as an empty JSON array.
    EXPECT_EQ(test::readFile(dir / "Support" / "app-library-cache-v3.json"), "[]");
    EXPECT_EQ(discovery.scanPaths(), std::vector<fs::path>{applications});
    EXPECT_EQ(discovery.excludedPaths(), std::set<std::string>{"/excluded"});

    const fs::path gone = test::BundleBuilder(applications).name("Gone").bundleIdentifier("com.example.gone").write();
    test::BundleBuilder(applications).name("Kept").bundleIdentifier("com.example.kept").write();
    auto both = AppScanPipeline::run({applications}, {}, {}, {}, services);
    EXPECT_EQ(both.rows.size(), 2u);
    fs::remove_all(gone);
    // The current rows still name the deleted bundle. A row whose bundle a completed scan no
    // longer finds must be dropped, not carried along.
    auto one = AppScanPipeline::run({applications}, {}, both.rows, {}, services);
    test::waitForQueuedWork(pool);
    setLogSink(previous);
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(one.rows[0].installation.bundleIdentifier, "com.example.kept");
    // The saved library follows the last completed scan, so the deleted application is gone from
    // it as well.
    EXPECT_EQ(cache.loadInstallations(), std::vector<AppInstallation>{one.rows[0].installation});

    const std::string& log = lines->text;
    EXPECT_NE(log.find("INFO  [UpdateEngine] Starting app scan..."), std::string::npos) << log;
    EXPECT_NE(log.find("[UpdateEngine] Scan paths: [\"" + applications.string() + "\"]"), std::string::npos);
    EXPECT_NE(log.find("[UpdateEngine] Total discovered: 0 apps"), std::string::npos);
    EXPECT_NE(log.find("INFO  [UpdateEngine] Discovered 0 apps"), std::string::npos);
    // The recorded text covers all three runs, and only the last one, after the removal, finds
    // exactly one application.
    EXPECT_NE(log.find("INFO  [UpdateEngine] Discovered 1 apps"), std::string::npos);
}

// A scan the program's end stops while its bundle reads wait on their tool: the tools running are
// ended at once (the tool here would wait until after the scan has returned), the reads they cut
// short give no installation, and the saved library keeps what the rows shown before the scan
// knew of every bundle it did not finish: nothing read only in part, nothing known lost.
TEST(AppScanPipeline, AScanStoppedDuringItsToolsSavesOnlyWhatItReadAndKeepsWhatWasKnown) {
    test::TempDir dir;
    const fs::path applications = dir / "Applications";
    // More bundles than the pool below has workers, so the stop is likely to meet reads that are
    // running as well as reads still waiting for their turn.
    for (int i = 0; i < 12; ++i)
        test::BundleBuilder(applications)
            .name("App" + std::to_string(i))
            .bundleIdentifier("com.example.app" + std::to_string(i))
            .executable("App" + std::to_string(i), {"x86_64"})
            .write();
    const fs::path starts = dir / "starts";
    const fs::path release = dir / "release";
    const fs::path tool = dir / "machotool";
    // The script notes its start, then loops until the release file exists and only then prints an
    // architecture. An installation that shows x86_64 was therefore read to the end, and one
    // without it was cut short.
    std::ofstream(tool) << "#!/bin/sh\necho started >> '" << starts.string() << "'\nwhile [ ! -e '" << release.string()
                        << "' ]; do sleep 0.05; done\necho 'Non-fat file: x is architecture: x86_64'\n";
    fs::permissions(tool, fs::perms::owner_all);
    BinarySliceTools tools;
    tools.lipoPath = tools.filePath = tool.string();
    tools.timeout = std::chrono::seconds(20);  // only ends the tool if nothing else does
    AppDiscoveryService::Options discoveryOptions;
    discoveryOptions.access = std::make_shared<const AppBundleAccess>(tools);
    AppLibraryCacheOptions cacheOptions;
    cacheOptions.baseDirectory = dir / "Support";
    AppLibraryCache cache(cacheOptions);
    // Held by pointer so that the test can destroy the pool, and so finish its queue, while the
    // cache is still there to be read.
    auto pool = std::make_unique<WorkerPool>(8);
    AppDiscoveryService discovery(*pool, dir / "home", std::move(discoveryOptions));
    AppScanServices services{discovery, cache, nullptr, *pool, nullptr};

    // What the list showed before the scan: two of the applications, as an earlier scan read them.
    std::vector<AppWithUpdate> shown;
    std::set<std::string> known;
    for (const int i : {10, 11}) {
        const fs::path location = applications / ("App" + std::to_string(i) + ".app");
        shown.push_back(AppWithUpdate::make(
            test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i), location), std::nullopt,
            UpdateInfoOrigin::live(), false, {}));
        known.insert(location.string());
    }
    std::stop_source stop;
    // The run blocks its caller, so it goes to another thread while this one waits for a tool and
    // asks for the stop. The locals captured by reference outlive it because get() is called
    // below.
    auto scan = std::async(std::launch::async, [&] {
        return AppScanPipeline::run({applications}, {}, shown, {}, services, stop.get_token());
    });
    // Stopping earlier could end the scan before a tool had started, and the case meant here would
    // not be met.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(starts); }));
    stop.request_stop();
    // The release file does not exist yet, so a scan that waited for its tools would hang here
    // until their 20 second limit.
    const AppScanResult result = scan.get();
    std::ofstream(release).put('x');
    pool.reset();  // the save queued by the scan has run
    for (const AppWithUpdate& row : result.rows) EXPECT_TRUE((row.installation.identity && row.installation.identity->detectedBinaryArchitectures.x86_64));
    std::set<std::string> saved;
    for (const AppInstallation& installation : cache.loadInstallations()) {
        saved.insert(installation.installLocation.string());
        // Known bundles are exempt from the architecture check, because the saved library may hold
        // them as the earlier rows had them. For the others an entry is allowed only if the read
        // was complete.
        if (!known.contains(installation.installLocation.string())) {
            EXPECT_TRUE(installation.identity && installation.identity->detectedBinaryArchitectures.x86_64) << installation.installLocation;
        }
    }
    // How many further bundles were finished depends on timing, so only the presence of both known
    // ones is required, not an exact set.
    for (const std::string& location : known) EXPECT_TRUE(saved.contains(location)) << location;
}

}  // namespace
}  // namespace tandrel
