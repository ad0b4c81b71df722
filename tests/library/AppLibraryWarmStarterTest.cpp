/*
 * Runs the library's warm start against generated app bundles in a temporary folder and checks the
 * rows it shows before a scan has run. A scan saves the installations, the test stores update
 * candidates for them, and a warm start on a second thread then turns both caches into rows, which
 * reach a fake engine through an executor that the test thread pumps. The shared fixture holds the
 * folder, cache, key store, clock and thread pools, so a scan or a hand-written save has to come
 * before a warm start that is expected to publish. Other tests call the row-building functions
 * directly, counting how often a bundle is captured again, or put damaged cache files in place
 * before launching.
 */
#include "library/AppLibraryWarmStarter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/PropertyList.h"
#include "library/CachedCandidateValidator.h"
#include "platform/CodeDirectoryHashReading.h"

#include "library/AppScanPipeline.h"
#include "support/QueuedWork.h"
#include "support/BundleBuilder.h"
#include "support/LibraryFakes.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The starting value of the clock that the cache and the warm start read. A fixed number lets a
// test compare a saved creation time exactly.
constexpr double kNow = 1'750'000'000;
constexpr const char* kPublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Saving candidates and warm starting both use this context, so the two agree on the host whatever
// machine runs the tests.
ArchitectureContext armHost() {
    ArchitectureContext context;
    context.hostArch = CPUArchitecture::arm64;
    context.processArch = CPUArchitecture::arm64;
    return context;
}

// Stands in for the engine that owns the visible list. Whether `rows` is empty is what it reports
// as an empty list, and both ways of publishing end in `applyApps`, so `revisions` rises by one
// per publication whichever way was taken.
class FakeEngine final : public AppListPublishing {
public:
    bool isAppListEmpty() const override { return rows.empty(); }
    void applyApps(std::vector<AppWithUpdate> published) override {
        rows = std::move(published);
        ++revisions;
    }
    // A prepared list holds the rows as they came and the thread that prepared them.
    struct Prepared final : PreparedAppList {
        std::vector<AppWithUpdate> rows;
        std::thread::id preparedOn;
        // Moves the rows out, so a prepared list can be taken from once.
        std::vector<AppWithUpdate> takeRows() override { return std::move(rows); }
    };
    // The returned function captures nothing of the engine, so it can run on another thread
    // without touching `rows`. It notes the id of the thread it runs on, which `applyPreparedApps`
    // later copies into the engine.
    AppListPreparation appListPreparation() const override {
        return [](std::vector<AppWithUpdate> given) -> std::unique_ptr<PreparedAppList> {
            auto prepared = std::make_unique<Prepared>();
            prepared->rows = std::move(given);
            prepared->preparedOn = std::this_thread::get_id();
            return prepared;
        };
    }
    void applyPreparedApps(std::unique_ptr<PreparedAppList> list) override {
        // The cast to a reference throws `std::bad_cast` if the list was not made by this engine's
        // own preparation function.
        auto& prepared = dynamic_cast<Prepared&>(*list);
        preparedOn = prepared.preparedOn;
        applyApps(prepared.takeRows());
    }
    std::vector<AppWithUpdate> rows;
    int revisions = 0;
    // The thread that prepared the published list; none when rows were published unprepared.
    std::optional<std::thread::id> preparedOn;
};

// Counts icon loads, so a test can tell whether a prefetch ran.
struct CountingIcons {
    // Atomic because the prefetcher is given a worker pool, while the test thread reads the count.
    std::atomic<int> loads{0};
    // The loader counts the request and gives back no image. It holds `this`, so the struct has to
    // stay where it was built for as long as the cache is in use.
    AppIconCache cache{[this](const fs::path&) -> AppIconImage {
        ++loads;
        return nullptr;
    }};
};

// A generated library in a temporary folder with a cache beside it and a key store apart from it.
struct Library {
    // Member order matters here. The cache options are built from `dir`, and their callbacks read
    // `now` and `keychain`, so those are declared first. Destruction runs in reverse, so the pools
    // and the discovery service are gone before the cache, and the folder goes last.
    test::TempDir dir;
    fs::path applications = dir / "Applications";
    KeychainFileStore keychain{dir / "Keys"};
    // The cache and the warm start read this through callbacks at the time of use, so a test can
    // move time forward between two launches by changing it.
    double now = kNow;
    AppLibraryCache cache{[this] {
        AppLibraryCacheOptions options;
        options.baseDirectory = dir / "Support" / "Tandrel";
        options.now = [this] { return now; };
        // The key comes from the store in the test's own folder, so a file written by one save can
        // be checked by a later warm start of the same fixture.
        options.authenticationKeyProvider = [this] { return updateInfoCacheAuthenticationKey(keychain); };
        return options;
    }()};
    WorkerPool pool{1};  // one thread: the background save runs before anything queued after it
    WorkerPool rowPool{4};
    AppDiscoveryService discovery{pool, dir / "home"};
    ManualMainExecutor mainExecutor;

    // The feed address and public key are what set this bundle apart from one made by
    // `addPlainApp`. The build stays "100" throughout, so two versions of an app differ in the
    // version string.
    fs::path addSparkleApp(const std::string& name, const std::string& identifier, const std::string& version) {
        return test::BundleBuilder(applications).name(name).bundleIdentifier(identifier).version(version).build("100")
            .extra("SUFeedURL", "https://example.com/" + name + ".xml").extra("SUPublicEDKey", kPublicKey).write();
    }
    fs::path addPlainApp(const std::string& name, const std::string& identifier, const std::string& version) {
        return test::BundleBuilder(applications).name(name).bundleIdentifier(identifier).version(version).build("100")
            .write();
    }

    // `currentRows` is what the list shows when the scan begins: empty for a first scan, or the
    // rows of a warm start to see what the scan carries over. The pipeline queues its save on
    // `pool`, so returning without the wait could let a following warm start read a cache that is
    // not written yet.
    AppScanResult scan(const std::vector<AppWithUpdate>& currentRows) {
        AppScanServices services{discovery, cache, nullptr, pool, nullptr};
        AppScanResult result = AppScanPipeline::run({applications}, {}, currentRows, {}, services);
        test::waitForQueuedWork(pool);  // the installation save has finished
        return result;
    }

    // The test thread plays the main thread. The warm start runs on a worker, and whatever it
    // posts to `mainExecutor` is run here while `runUntil` waits for `done`.
    AppLibraryWarmStarter::Outcome warmStart(std::weak_ptr<AppListPublishing> engine, AppIconPrefetcher* prefetcher = nullptr) {
        std::atomic<bool> done{false};
        AppLibraryWarmStarter::Outcome outcome;
        std::jthread worker([&] {
            // As the program runs it: the rows built side by side on a pool.
            outcome = AppLibraryWarmStarter::warmStart(cache, armHost(), mainExecutor, std::move(engine), prefetcher,
                                                       [this] { return now; }, &rowPool);
            // Set after the warm start has returned, because pumping stops once this is seen and
            // work still posted to the main executor would then stay unrun. `outcome` is read
            // after the join.
            done = true;
        });
        EXPECT_TRUE(mainExecutor.runUntil([&] { return done.load(); }));
        worker.join();
        return outcome;
    }
};

// Builds a candidate for version 2.0 tied to the installation by its id. The random `id` makes two
// candidates for the same installation distinct, even when the rest of their fields agree.
AppUpdateInfo candidateFor(const AppInstallation& installation, std::string provider) {
    AppUpdateInfo info = test::makeCandidate("2.0", std::nullopt, std::move(provider));
    info.id = Uuid::random();
    info.appInstallationId = installation.id;
    const std::string download = "https://example.com/" + installation.name + "-2.0.zip";
    info.downloadURL = Url::parse(download);
    // The artifact address repeats the download address. The signature has the right shape without
    // being a real one: 86 letters and two padding signs make 88 characters, the base64 length of
    // the 64 bytes of an Ed25519 signature.
    info.actionPayload = {{"sparkleSignatureArtifactURL", download},
                          {"sparkleEdSignature", std::string(86, 'A') + "=="},
                          {"sparkleFileLength", "1000"}};
    return info;
}

// Returns a pointer into the vector it was given, so that vector must outlive the result and stay
// unchanged. With duplicate names the first row wins, and null means no row has the name.
const AppWithUpdate* rowNamed(const std::vector<AppWithUpdate>& rows, const std::string& name) {
    for (const auto& row : rows)
        if (row.installation.name == name) return &row;
    return nullptr;
}

bool isCached(const AppWithUpdate& row) {
    return std::holds_alternative<UpdateInfoOrigin::Cached>(row.updateInfoOrigin.value);
}

TEST(AppLibraryWarmStarter, EndToEndOnAGeneratedLibrary) {
    Library library;
    library.addSparkleApp("Alpha", "com.example.alpha", "1.0");
    const fs::path beta = library.addSparkleApp("Beta", "com.example.beta", "1.0");
    library.addPlainApp("Spot", "com.spotify.client", "1.0");
    library.addSparkleApp("Gamma", "com.example.gamma", "1.0");

    // A first scan finds the library and saves it; a check run caches its candidates.
    const AppScanResult first = library.scan({});
    ASSERT_EQ(first.rows.size(), 4u);
    for (const auto& row : first.rows) EXPECT_FALSE(row.updateInfo.has_value());
    std::vector<CachedUpdateInfoRecord> records;
    // Pairs each app with the source of its cached candidate. Alpha and Beta match their Sparkle
    // bundles, Spot gets an App Store candidate, and Gamma, a Sparkle bundle, gets a GitHub one so
    // that the later scan meets a source mismatch.
    const char* providers[][2] = {{"Alpha", "sparkle"}, {"Beta", "sparkle"}, {"Spot", "appStore"}, {"Gamma", "github"}};
    for (const auto& [name, provider] : providers) {
        const AppWithUpdate* row = rowNamed(first.rows, name);
        ASSERT_NE(row, nullptr) << name;
        // The record is made from the installation as first scanned, before Beta is replaced on
        // disk, so Beta's record describes a bundle that no longer exists at the next launch.
        records.push_back(CachedUpdateInfoRecord::make(candidateFor(row->installation, provider), row->installation));
    }
    library.cache.saveUpdateInfo(records, armHost());

    // Beta is updated on disk before the next launch.
    fs::remove_all(beta);
    // Version 1.1 is still below the candidate's 2.0, so comparing versions alone would keep the
    // candidate. Its loss further down has to come from noticing the changed bundle.
    library.addSparkleApp("Beta", "com.example.beta", "1.1");
    // Moves the clock away from the time of the save. Alpha's provenance must still give `kNow`,
    // which shows that the time is taken from the saved file and not from the launch.
    library.now += 3600;

    auto engine = std::make_shared<FakeEngine>();
    const auto outcome = library.warmStart(engine);
    ASSERT_TRUE(outcome.published);
    ASSERT_EQ(engine->revisions, 1);
    ASSERT_EQ(engine->rows.size(), 4u);
    // Beta is compared as well: its row carries the installation as it was saved, although the
    // bundle on disk has moved on. The scan that follows is what reads the new version.
    for (std::size_t i = 0; i < first.rows.size(); ++i)
        EXPECT_EQ(engine->rows[i].installation, first.rows[i].installation) << "rows follow the installation cache";

    const AppWithUpdate* alpha = rowNamed(engine->rows, "Alpha");
    ASSERT_TRUE(alpha->updateInfo.has_value());
    EXPECT_TRUE(isCached(*alpha));
    EXPECT_EQ(alpha->baseStatus, AppStatus::updateAvailable);
    EXPECT_EQ(std::get<UpdateInfoOrigin::Cached>(alpha->updateInfoOrigin.value).provenance->createdAt, kNow);
    // Compares addresses rather than values, so two equal objects would fail the check.
    EXPECT_EQ(&*alpha->updateInfo, &std::get<UpdateInfoOrigin::Cached>(alpha->updateInfoOrigin.value).provenance->record.updateInfo)
        << "the row shows its cached record's information, not a copy of it";

    const AppWithUpdate* betaRow = rowNamed(engine->rows, "Beta");
    EXPECT_FALSE(betaRow->updateInfo.has_value()) << "the bundle changed since the candidate was cached";
    EXPECT_EQ(betaRow->updateInfoOrigin, UpdateInfoOrigin::live());

    const AppWithUpdate* spot = rowNamed(engine->rows, "Spot");
    EXPECT_FALSE(spot->updateInfo.has_value()) << "App Store candidates of avoided bundles are not shown";
    EXPECT_EQ(spot->updateInfoOrigin, UpdateInfoOrigin::live());

    const AppWithUpdate* gamma = rowNamed(engine->rows, "Gamma");
    EXPECT_TRUE(gamma->updateInfo.has_value()) << "needs a refresh, but is still shown as cached";
    EXPECT_TRUE(isCached(*gamma));

    // The following scan keeps the information only where the source types match.
    const AppScanResult second = library.scan(engine->rows);
    ASSERT_EQ(second.rows.size(), 4u);
    const AppWithUpdate* alphaAgain = rowNamed(second.rows, "Alpha");
    EXPECT_EQ(alphaAgain->updateInfo, alpha->updateInfo);
    EXPECT_EQ(alphaAgain->updateInfoOrigin, alpha->updateInfoOrigin);
    const AppWithUpdate* gammaAgain = rowNamed(second.rows, "Gamma");
    EXPECT_FALSE(gammaAgain->updateInfo.has_value()) << "a sparkle installation drops a github candidate";
    EXPECT_EQ(gammaAgain->updateInfoOrigin, UpdateInfoOrigin::live());
    EXPECT_FALSE(rowNamed(second.rows, "Beta")->updateInfo.has_value());
}

// What the engine does to the rows before it shows them is done on the warm start's thread: the
// main thread is handed a list prepared already, and only puts it in place.
TEST(AppLibraryWarmStarter, TheMainThreadIsHandedPreparedRows) {
    Library library;
    library.addPlainApp("One", "com.example.one", "1.0");
    library.addPlainApp("Two", "com.example.two", "1.0");
    ASSERT_EQ(library.scan({}).rows.size(), 2u);

    auto engine = std::make_shared<FakeEngine>();
    ASSERT_TRUE(library.warmStart(engine).published);
    EXPECT_EQ(engine->rows.size(), 2u);
    ASSERT_TRUE(engine->preparedOn.has_value()) << "the rows were handed over unprepared";
    // `warmStart` pumps the main executor on the test thread, so this thread's id is the main
    // thread's id here.
    EXPECT_NE(*engine->preparedOn, std::this_thread::get_id()) << "the rows were prepared on the main thread";
}

TEST(AppLibraryWarmStarter, ARecordSeveralCachedInstallationsShareGoesIntoEachRow) {
    Library library;
    library.addSparkleApp("Alpha", "com.example.alpha", "1.0");
    library.addSparkleApp("Beta", "com.example.beta", "1.0");
    const AppScanResult first = library.scan({});
    ASSERT_EQ(first.rows.size(), 2u);
    const AppInstallation& alpha = rowNamed(first.rows, "Alpha")->installation;
    const AppInstallation& beta = rowNamed(first.rows, "Beta")->installation;
    // Replaces what the scan saved with a list that names Alpha twice. Two records then have to
    // serve three rows, and a record moved into the first Alpha row would leave nothing for the
    // second.
    library.cache.saveInstallations({alpha, beta, alpha});
    library.cache.saveUpdateInfo({CachedUpdateInfoRecord::make(candidateFor(alpha, "sparkle"), alpha),
                                  CachedUpdateInfoRecord::make(candidateFor(beta, "sparkle"), beta)},
                                 armHost());

    auto engine = std::make_shared<FakeEngine>();
    ASSERT_TRUE(library.warmStart(engine).published);
    ASSERT_EQ(engine->rows.size(), 3u);
    for (const AppWithUpdate& row : engine->rows) {
        ASSERT_TRUE(row.updateInfo.has_value()) << row.installation.name;
        EXPECT_TRUE(isCached(row)) << row.installation.name;
        EXPECT_EQ(row.updateInfo->appInstallationId, row.installation.id);
    }
    // Rows 0 and 2 are the two Alpha entries, which must show the same candidate and the same
    // origin.
    EXPECT_EQ(engine->rows[0].updateInfo, engine->rows[2].updateInfo);
    EXPECT_EQ(engine->rows[0].updateInfoOrigin, engine->rows[2].updateInfoOrigin);
}

// A later launch over an unchanged library: the saved rows carry the web sites and Homebrew
// statuses the last scan gave them, and the scan after them keeps both without resolving a site
// or waiting for the cask index, whose load is still running; the statuses are checked once it
// has loaded. A bundle that was not saved makes the scan wait for the index as before.
TEST(AppLibraryWarmStarter, ALaterScanKeepsTheSavedSitesAndHomebrewStatusesOfUnchangedBundles) {
    Library library;
    library.addPlainApp("Brewed", "com.example.brewed", "1.0");
    library.addPlainApp("Plain", "com.example.plain", "1.0");
    // Guards `resolved`, since the resolver may be called from pool threads. The counts are read
    // after a scan has returned, without the lock.
    std::mutex mutex;
    std::vector<std::string> resolved;
    const AppWebsiteResolver resolver = [&](const AppInstallation& installation, const std::optional<AppUpdateInfo>&) {
        std::lock_guard lock(mutex);
        resolved.push_back(installation.bundleIdentifier);
        return std::optional(ResolvedWebsite{*Url::parse("https://" + installation.name + ".example.com"),
                                             ResolvedWebsite::SourceType::homebrewCask, 0.9});
    };
    // Each launch has an index of its own, not loaded until something asks it to load.
    const auto launchIndex = [] {
        auto index = std::make_shared<test::FakeHomebrewCaskIndex>();
        // Brewed is the one bundle given an answer here, so Plain shows what happens to an app for
        // which the index has been told nothing.
        index->answer("com.example.brewed", HomebrewStatus::adopted("brewed"));
        return index;
    };
    // Keeps every discovery service alive until the end of the test. `used` hands out a raw
    // pointer to the newest one, and the test goes on asking it questions after its scan has
    // returned.
    std::vector<std::unique_ptr<AppDiscoveryService>> services;
    const auto scan = [&](const std::shared_ptr<test::FakeHomebrewCaskIndex>& index,
                          const std::vector<AppWithUpdate>& currentRows, AppDiscoveryService*& used) {
        AppDiscoveryService::Options options;
        options.evidence.homebrewCaskIndex = index;
        services.push_back(std::make_unique<AppDiscoveryService>(library.pool, library.dir / "home", std::move(options)));
        used = services.back().get();
        AppScanServices scanServices{*used, library.cache, resolver, library.pool, nullptr};
        AppScanResult result = AppScanPipeline::run({library.applications}, {}, currentRows, {}, scanServices);
        test::waitForQueuedWork(library.pool);  // the installation save has finished
        return result;
    };
    // Takes a copy and sorts it, because rows of different scans are compared index by index
    // below. With these names Brewed is at 0 and Plain at 1.
    const auto byName = [](std::vector<AppWithUpdate> rows) {
        std::sort(rows.begin(), rows.end(),
                  [](const AppWithUpdate& a, const AppWithUpdate& b) { return a.installation.name < b.installation.name; });
        return rows;
    };

    AppDiscoveryService* discovery = nullptr;
    const auto firstIndex = launchIndex();
    const std::vector<AppWithUpdate> first = byName(scan(firstIndex, {}, discovery).rows);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(firstIndex->loads().size(), 1u) << "a first scan waits for the index";
    EXPECT_EQ(first[0].installation.homebrewStatus, HomebrewStatus::adopted("brewed"));
    EXPECT_EQ(first[0].installation.providerIdentifier, std::optional<std::string>("homebrew"));
    // One call for each of the two apps. The count must still be 2 after the later scan.
    ASSERT_EQ(resolved.size(), 2u);

    // The next launch: the saved rows come with what the scan gave them.
    auto engine = std::make_shared<FakeEngine>();
    ASSERT_TRUE(library.warmStart(engine).published);
    const std::vector<AppWithUpdate> saved = byName(engine->rows);
    ASSERT_EQ(saved.size(), 2u);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(saved[i].installation.name);
        EXPECT_EQ(saved[i].resolvedWebsite, first[i].resolvedWebsite);
        EXPECT_EQ(saved[i].installation.homebrewStatus, first[i].installation.homebrewStatus);
    }

    const auto laterIndex = launchIndex();
    // The current rows come from the warm start, not from the first scan, so what is kept here has
    // been written to the cache and read back.
    const AppScanResult later = scan(laterIndex, engine->rows, discovery);
    EXPECT_TRUE(later.homebrewOwnershipCarried);
    EXPECT_TRUE(laterIndex->loads().empty()) << "the scan waited for the index";
    EXPECT_TRUE(laterIndex->questions().empty());
    EXPECT_EQ(resolved.size(), 2u) << "a site was resolved again";
    const std::vector<AppWithUpdate> kept = byName(later.rows);
    ASSERT_EQ(kept.size(), 2u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(kept[i].installation.name);
        EXPECT_EQ(kept[i].installation, first[i].installation);
        EXPECT_EQ(kept[i].resolvedWebsite, first[i].resolvedWebsite);
    }

    // Checked once the index has loaded: they hold, until the index says otherwise.
    std::vector<const AppInstallation*> installations;
    // These pointers refer to rows inside `kept`, which therefore must not change while they are
    // in use.
    for (const AppWithUpdate& row : kept) installations.push_back(&row.installation);
    // The check itself makes the index load: the count goes from 0 after the scan to 1 here.
    // Brewed is still answered as adopted, so there is no difference yet.
    EXPECT_FALSE(discovery->homebrewOwnershipDiffers(installations));
    EXPECT_EQ(laterIndex->loads().size(), 1u);
    // Changes the answer for Brewed from adopted to merely eligible. The saved status no longer
    // agrees with the index, so the same question now gives true.
    laterIndex->answer("com.example.brewed", HomebrewStatus::eligibleForAdoption("brewed", "2.0"));
    EXPECT_TRUE(discovery->homebrewOwnershipDiffers(installations));

    // A bundle the saved library does not know: the scan waits for the index and asks it.
    library.addPlainApp("Fresh", "com.example.fresh", "1.0");
    const auto thirdIndex = launchIndex();
    // One unknown bundle ends the carrying for the whole scan. The index gets three questions, for
    // Brewed, Plain and Fresh, and not just one for the new app.
    const AppScanResult withNew = scan(thirdIndex, kept, discovery);
    EXPECT_FALSE(withNew.homebrewOwnershipCarried);
    EXPECT_EQ(thirdIndex->loads().size(), 1u);
    EXPECT_EQ(thirdIndex->questions().size(), 3u);

    // No folder left to scan: nothing is carried, and the index is still loaded.
    const auto fourthIndex = launchIndex();
    AppDiscoveryService::Options options;
    options.evidence.homebrewCaskIndex = fourthIndex;
    AppDiscoveryService noFolders(library.pool, library.dir / "home", std::move(options));
    noFolders.setScanPaths({});
    // Earlier installations are looked up by their path on disk. The map holds pointers into
    // `kept` and not copies.
    AppDiscoveryService::EarlierReads earlier;
    for (const AppWithUpdate& row : kept) earlier.emplace(row.installation.installLocation.native(), &row.installation);
    // Starts as true so that the check below proves `discover` writes false itself, even when
    // there is nothing to scan.
    bool carried = true;
    EXPECT_TRUE(noFolders.discover({}, earlier, &carried).empty());
    EXPECT_FALSE(carried);
    EXPECT_EQ(fourthIndex->loads().size(), 1u);
}

TEST(AppLibraryWarmStarter, PublishesOnlyIntoAnEmptyListAndPrefetchesEitherWay) {
    Library library;
    library.addPlainApp("One", "com.example.one", "1.0");
    library.scan({});

    CountingIcons icons;
    AppIconPrefetcher prefetcher(icons.cache, library.pool);
    auto engine = std::make_shared<FakeEngine>();
    // A single default row is enough for `isAppListEmpty` to answer false.
    engine->rows = {AppWithUpdate{}};  // a scan has published already
    const auto outcome = library.warmStart(engine, &prefetcher);
    EXPECT_FALSE(outcome.published);
    EXPECT_EQ(engine->revisions, 0);
    prefetcher.waitUntilIdle();
    // One saved app gives one icon load, although its row was not published.
    EXPECT_EQ(icons.loads, 1);

    // The engine is gone: nothing is published.
    std::weak_ptr<AppListPublishing> gone;
    {
        auto temporary = std::make_shared<FakeEngine>();
        // The weak pointer outlives the engine, which is destroyed at the end of this block.
        gone = temporary;
    }
    // The cache still holds the installation of One, so the missing engine is what stops the
    // publication.
    EXPECT_FALSE(library.warmStart(gone).published);
}

// No scan runs first, so there are no saved installations to build rows from or load icons for.
TEST(AppLibraryWarmStarter, FirstLaunchPublishesAndPrefetchesNothing) {
    Library library;
    CountingIcons icons;
    AppIconPrefetcher prefetcher(icons.cache, library.pool);
    auto engine = std::make_shared<FakeEngine>();
    const auto outcome = library.warmStart(engine, &prefetcher);
    EXPECT_FALSE(outcome.published);
    EXPECT_TRUE(outcome.rows.empty());
    prefetcher.waitUntilIdle();
    EXPECT_EQ(icons.loads, 0);
}

TEST(AppLibraryWarmStarter, RowsFromRecords) {
    test::TempDir dir;
    const fs::path bundle = test::BundleBuilder(dir.path()).name("App").bundleIdentifier("com.example.app")
                                .version("1.0").build("100").extra("SUPublicEDKey", kPublicKey).write();
    const AppInstallation installation = test::makeInstallation("1.0", std::string("100"), "com.example.app", bundle);
    AppUpdateInfo older = candidateFor(installation, "sparkle");
    AppUpdateInfo newer = candidateFor(installation, "sparkle");
    newer.latestVersion = "3.0";
    // Points at a path with no bundle. Its purpose is a second installation id: three records with
    // two ids must give a map of two entries.
    const AppInstallation elsewhere = test::makeInstallation("1.0", std::nullopt, "com.example.gone", "/nowhere/Gone.app");

    UpdateInfoCacheSnapshot snapshot;
    // The two records for the same installation stand first and last, with another between them,
    // so the winner is decided by position in the list and not by being adjacent.
    snapshot.records = {CachedUpdateInfoRecord::make(older, installation),
                        CachedUpdateInfoRecord::make(candidateFor(elsewhere, "sparkle"), elsewhere),
                        CachedUpdateInfoRecord::make(newer, installation)};
    snapshot.createdAt = kNow;
    snapshot.expiresAt = kNow + 10;
    snapshot.freshness = UpdateInfoCacheFreshness::expired;  // not consulted
    const auto records = AppLibraryWarmStarter::recordsByInstallationId(snapshot);
    EXPECT_EQ(records.size(), 2u);

    // The later record of one installation wins, and an expired one is still shown as cached.
    const AppWithUpdate row = AppLibraryWarmStarter::makeRow(installation, snapshot, records, kNow + 3600);
    ASSERT_TRUE(row.updateInfo.has_value());
    EXPECT_EQ(row.updateInfo->latestVersion, "3.0");
    EXPECT_EQ(row.updateInfoOrigin, UpdateInfoOrigin::cached(CachedUpdateInfoProvenance{*records.at(installation.id),
                                                                                         kNow, kNow + 10}));
    // Without a snapshot (or a record) the row is live and without a candidate.
    const AppWithUpdate bare = AppLibraryWarmStarter::makeRow(installation, std::nullopt, records, kNow);
    EXPECT_FALSE(bare.updateInfo.has_value());
    EXPECT_EQ(bare.baseStatus, AppStatus::unknown);
}

// Counts fingerprint captures: each capture of a readable Info.plist asks the process-wide
// code-directory hash reader once. It answers as the reader it replaced.
struct CaptureCounter final : CodeDirectoryHashReading {
    // Fetched while the counter is being built, before `installed` puts it in place. Fetched
    // afterwards it would be the counter itself, and `codeDirectoryHash` would call itself without
    // end.
    const CodeDirectoryHashReading& previous = defaultCodeDirectoryHashReader();
    // Mutable because the counting happens inside a const method, and atomic because a
    // process-wide reader can be called from several threads.
    mutable std::atomic<int> captures{0};
    std::optional<std::string> codeDirectoryHash(const fs::path& bundle) const override {
        ++captures;
        return previous.codeDirectoryHash(bundle);
    }
    // Installs the counter on the first call and hands back the same one afterwards. It stays in
    // place for the rest of the process, so a test has to compare counts before and after a step
    // instead of expecting a total.
    static CaptureCounter& installed() {
        static const std::shared_ptr<CaptureCounter> counter = [] {
            auto made = std::make_shared<CaptureCounter>();
            setDefaultCodeDirectoryHashReader(made);
            return made;
        }();
        return *counter;
    }
};

// Sets access and modification time together. The status-change time cannot be chosen this way:
// the system moves it to the present, which is the trace a put-back modification time leaves. A
// failed assertion in here returns from the helper and not from the calling test.
void setTimes(const fs::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Waits until the file system's clock has moved past the status-change time of `stamp`, so a
// change made from now on gives a file a newer one.
void waitForNextChangeTime(const fs::path& folder, const FileStamp& stamp) {
    const fs::path probe = folder / "clock-probe";
    for (;;) {
        // The temporary stream is closed at the end of the statement, so the probe is fully
        // written before its stamp is taken.
        std::ofstream(probe) << "tick";
        const auto seen = FileStamp::of(probe);
        ASSERT_TRUE(seen.has_value());
        // Pairs compare seconds first and nanoseconds on a tie, so 6 s and 0 ns counts as later
        // than 5 s and 900 ns. The test is strict, because an equal time would leave a following
        // change indistinguishable by time.
        if (std::pair(seen->changedSeconds, seen->changedNanoseconds) >
            std::pair(stamp.changedSeconds, stamp.changedNanoseconds))
            return;
        std::this_thread::yield();
    }
}

void writeInfoPlist(const fs::path& file, const std::string& version) {
    // Truncating rewrites the existing file, which keeps its inode. Versions of equal length, such
    // as "1.0" and "1.5", also keep the file size the same.
    std::ofstream out(file, std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>com.example.app</string>"
        << "<key>CFBundleShortVersionString</key><string>" << version << "</string>"
        << "<key>CFBundleVersion</key><string>100</string>"
        << "<key>SUPublicEDKey</key><string>" << kPublicKey << "</string></dict></plist>\n";
}

TEST(AppLibraryWarmStarter, ValidatesAnUnchangedBundleWithoutReadingItAndRereadsAChangedOne) {
    CaptureCounter& counter = CaptureCounter::installed();
    enum class Change { none, versionBumpedInPlaceTimesPutBack, replacedByAnotherFileSameTimes, replacedByAnIdenticalCopy,
                        noMemo };
    struct Case {
        const char* name;
        Change change;
        // How many captures building the row may cost. It is 0 when the memo's stamps still match
        // the files, and 1 when they do not or there is no memo.
        int captures;
        bool keepsCandidate;
    };
    // Captures and the kept candidate are separate results. An identical copy has new stamps, so
    // it is captured again, but the contents agree and the candidate stays. A bundle that now says
    // 1.5 loses it, although 2.0 would still be newer.
    const Case cases[] = {
        {"unchanged", Change::none, 0, true},
        {"version bumped in place, same size, modification time put back", Change::versionBumpedInPlaceTimesPutBack,
         1, false},
        {"Info.plist replaced by another file of the same size and times", Change::replacedByAnotherFileSameTimes, 1,
         false},
        {"Info.plist replaced by an identical copy", Change::replacedByAnIdenticalCopy, 1, true},
        {"an installation saved without a memo", Change::noMemo, 1, true},
    };
    constexpr std::int64_t kOld = 1'600'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path bundle = dir / "App.app";
        const fs::path plist = bundle / "Contents" / "Info.plist";
        fs::create_directories(bundle / "Contents");
        writeInfoPlist(plist, "1.0");
        setTimes(plist, kOld, 0);
        setTimes(bundle, kOld, 0);

        AppInstallation installation = test::makeInstallation("1.0", std::string("100"), "com.example.app", bundle);
        const auto stamps = BundleFileStamps::of(bundle);
        ASSERT_TRUE(stamps.has_value());
        const auto read = readPropertyListFile(plist);
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(BundleReadMemo::make(*stamps, nowSince1970(), *read).has_value())
            << "stamps of files written just now are not trusted";
        if (c.change != Change::noMemo) {
            // Gives a clock value 10 ahead of the present, so the stamps count as old enough for a
            // memo without the test having to sleep.
            installation.readMemo.memo = BundleReadMemo::make(*stamps, nowSince1970() + 10, *read);
            ASSERT_TRUE(installation.readMemo.memo.has_value());
        }

        UpdateInfoCacheSnapshot snapshot;
        snapshot.records = {CachedUpdateInfoRecord::make(candidateFor(installation, "sparkle"), installation)};
        snapshot.createdAt = kNow;
        snapshot.expiresAt = kNow + 3600;
        const auto records = AppLibraryWarmStarter::recordsByInstallationId(snapshot);

        // Has to come before the change. An edit in place with its modification time put back
        // leaves size, inode and modification time equal, so a status-change time that is equal
        // too would leave nothing to tell the files apart.
        waitForNextChangeTime(dir.path(), stamps->infoPlist);
        switch (c.change) {
        case Change::none:
        case Change::noMemo: break;
        case Change::versionBumpedInPlaceTimesPutBack:
            writeInfoPlist(plist, "1.5");
            setTimes(plist, kOld, 0);
            // These two checks make sure the case tests what it claims: with size and inode
            // unchanged, the status-change time is left to reveal the edit.
            ASSERT_EQ(FileStamp::of(plist)->size, stamps->infoPlist.size);
            ASSERT_EQ(FileStamp::of(plist)->inode, stamps->infoPlist.inode);
            break;
        case Change::replacedByAnotherFileSameTimes:
        case Change::replacedByAnIdenticalCopy: {
            const fs::path next = bundle / "Contents" / "Info.plist.next";
            // The new file is written beside the old one and renamed over it, so both exist for a
            // moment and the replacement gets an inode of its own.
            writeInfoPlist(next, c.change == Change::replacedByAnIdenticalCopy ? "1.0" : "1.5");
            setTimes(next, kOld, 0);
            fs::rename(next, plist);
            // The rename changed the folder's modification time, so it is put back as well and
            // does not give the replacement away.
            setTimes(bundle / "Contents", kOld, 0);
            ASSERT_NE(FileStamp::of(plist)->inode, stamps->infoPlist.inode);
            break;
        }
        }

        // The counter is shared by the whole process and keeps rising from case to case, so the
        // difference is what counts.
        const int before = counter.captures;
        const AppWithUpdate row = AppLibraryWarmStarter::makeRow(installation, snapshot, records, kNow);
        EXPECT_EQ(counter.captures - before, c.captures);
        EXPECT_EQ(row.updateInfo.has_value(), c.keepsCandidate);
        EXPECT_EQ(isCached(row), c.keepsCandidate);

        // What the memo answers in place of the reads is what the reads give.
        if (c.change == Change::none) {
            const CachedUpdateInfoProvenance provenance{*records.at(installation.id), kNow, kNow + 3600};
            const auto known = installation.readMemo.memo->fingerprintIfUnchanged(bundle);
            ASSERT_TRUE(known.has_value());
            // Captures the bundle afresh with a reader that is passed in, so the process-wide
            // counter is not involved. The memo's fingerprint has to equal it.
            EXPECT_EQ(*known, InstalledAppFingerprint::capture(bundle, NoCodeDirectoryHashReader{}));
            // The first call is given the memo's fingerprint and key, the second gets nothing and
            // has to look at the bundle. Both must reach the same verdict.
            EXPECT_EQ(validateCachedCandidate(provenance, installation,
                                              KnownInstalledBundle{*known, installation.readMemo.memo->sparklePublicKey},
                                              kNow),
                      validateCachedCandidate(provenance, installation, std::nullopt, kNow));
        }
    }
}

// A damaged or planted cache of a few MiB costs a launch what it holds, not what it claims: a
// 4 MiB installation file of zeros ("[0,0,...]", two million elements) and a 4 MiB
// update-information file of the same entries without a tag read as no cache. Both files are set
// aside (kept under ".unreadable"), so the next launch is a first launch again; a scan then
// writes a new installation file, which loads.
TEST(AppLibraryWarmStarter, DamagedCachesAreReadOnceAndSetAside) {
    Library library;
    const fs::path folder = library.cache.options().baseDirectory;
    const fs::path installations = folder / library.cache.options().installationCacheFilename;
    const fs::path updateInfo = folder / library.cache.options().updateInfoCacheFilename;
    constexpr std::size_t kFileBytes = 4 << 20;
    // Adds ",0" while two more characters and the closing bracket still fit. For 6 bytes it goes
    // from "[0" to "[0,0" and closes at 5 characters. For 4,194,304 bytes it gives 4,194,303
    // characters with 2,097,151 zeros.
    const auto zerosOf = [](std::size_t bytes) {
        std::string zeros = "[0";
        while (zeros.size() + 3 <= bytes) zeros += ",0";
        return zeros + "]";
    };
    const std::string zeros = zerosOf(kFileBytes);
    const std::string opening = "{\"payload\":{\"createdAt\":0,\"entries\":";
    const std::string closing = ",\"expiresAt\":0,\"hostArchitecture\":\"arm64\",\"schemaVersion\":1}}";
    // The lengths of the two wrapper parts are taken off first, so the complete file stays within
    // `kFileBytes`.
    const std::string untagged = opening + zerosOf(kFileBytes - opening.size() - closing.size()) + closing;
    fs::create_directories(folder);
    for (const auto& [path, text] : {std::pair{installations, zeros}, std::pair{updateInfo, untagged}}) {
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    // The first round must move both files aside. The second finds neither, and must leave the
    // copies that were set aside exactly as they were.
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch == 0 ? "the launch that meets the files" : "the next launch");
        auto engine = std::make_shared<FakeEngine>();
        const auto outcome = library.warmStart(engine);
        EXPECT_FALSE(outcome.published);
        EXPECT_TRUE(outcome.rows.empty());
        EXPECT_FALSE(fs::exists(installations));
        EXPECT_FALSE(fs::exists(updateInfo));
        EXPECT_EQ(test::readFile(fs::path(installations.string() + ".unreadable")), zeros);
        EXPECT_EQ(test::readFile(fs::path(updateInfo.string() + ".unreadable")), untagged);
    }
    library.addPlainApp("One", "com.example.one", "1.0");
    // The scan finds no usable installation file and writes a new one under the original name,
    // which the warm start below then reads.
    ASSERT_EQ(library.scan({}).rows.size(), 1u);
    EXPECT_TRUE(fs::exists(installations));
    auto engine = std::make_shared<FakeEngine>();
    EXPECT_TRUE(library.warmStart(engine).published);
    EXPECT_EQ(engine->rows.size(), 1u);
}

}  // namespace
}  // namespace tandrel
