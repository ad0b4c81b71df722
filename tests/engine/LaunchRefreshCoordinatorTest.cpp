/*
 * Tests three jobs of the launch coordinator: turning rows into saved cache records, finding
 * bundle identifiers whose version changed between two row lists, and running the launch actions
 * in order. The cache tests build rows, give them an origin, and then either walk the resulting
 * record stream or send it through an AppLibraryCache in a temporary folder and load it back. The
 * order tests hand over callbacks that append to a shared call list, run the launch on a worker
 * pool, and then examine the list. Callbacks can arrive on several threads, so a mutex guards that
 * list, and the recorder is declared before the pool so that it outlives it.
 */
#include "engine/LaunchRefreshCoordinator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

// Builds one row at a made-up path. Without a provider the row has no candidate at all; with one
// it offers version 99.0 from that provider. The origin is set after make, which is itself always
// given a live one.
AppWithUpdate rowOf(const std::string& identifier, const std::string& version, std::optional<std::string> provider,
                    UpdateInfoOrigin origin = UpdateInfoOrigin::live()) {
    AppInstallation installation =
        test::makeInstallation(version, std::nullopt, identifier, "/Applications/" + identifier + ".app");
    std::optional<AppUpdateInfo> info;
    if (provider) {
        info = test::makeCandidate("99.0");
        // Ties the candidate to this installation. The partial-run test relies on the link,
        // because it identifies loaded records by their appInstallationId.
        info->appInstallationId = installation.id;
        info->providerIdentifier = provider;
    }
    AppWithUpdate row = AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
    row.updateInfoOrigin = std::move(origin);
    return row;
}

// The records a stream hands over, kept (each lives only for its visit).
std::vector<CachedUpdateInfoRecord> collected(const UpdateInfoRecordStream& stream) {
    std::vector<CachedUpdateInfoRecord> records;
    stream.each([&records](const CachedUpdateInfoRecord& record) {
        records.push_back(record);
        // Returning true keeps the walk going, so the whole stream is gathered.
        return true;
    });
    return records;
}

TEST(LaunchRefreshCoordinatorTest, CacheRecordsForLiveAndUnreachedCandidatesTheSourceMayCache) {
    const AppWithUpdate live = rowOf("com.example.live", "1.0", "sparkle");
    // The record inside is built from the live row, with 1 as its creation time and 2 as its
    // expiry. The cached and stale rows below both carry it, so although their bundle identifiers
    // differ, their record equals the live one.
    const CachedUpdateInfoProvenance provenance{CachedUpdateInfoRecord::make(*live.updateInfo, live.installation), 1, 2};
    const std::vector<AppWithUpdate> rows = {
        rowOf("com.example.none", "1.0", std::nullopt),
        live,
        rowOf("com.example.cached", "1.0", "sparkle", UpdateInfoOrigin::cached(provenance)),
        rowOf("com.example.stale", "1.0", "sparkle", UpdateInfoOrigin::stale(provenance, CandidateRefreshFailure{})),
        rowOf("com.spotify.client", "1.0", "appStore"),  // an avoided bundle from the App Store: skipped
        rowOf("com.spotify.client", "1.0", "homebrew"),  // the same bundle from a source that caches
        rowOf("com.example.unknownsource", "1.0", "someone-else"),  // no descriptor: written
    };
    const LaunchRefreshCoordinator::UpdateInfoCacheContents contents =
        LaunchRefreshCoordinator::updateInfoCacheRecords(rows);
    // The cached row shows the same candidate as the live one: the live record alone is written.
    const std::vector<CachedUpdateInfoRecord> records = collected(contents.records);
    // Seven rows give three records: the live row, the Homebrew row at index 5 and the unknown
    // source at index 6. The row without a candidate and the App Store row add nothing, and the
    // cached and stale rows repeat the live record.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(contents.records.count, records.size());
    EXPECT_EQ(records[0], CachedUpdateInfoRecord::make(*live.updateInfo, live.installation));
    EXPECT_EQ(records[1], CachedUpdateInfoRecord::make(*rows[5].updateInfo, rows[5].installation));
    EXPECT_EQ(records[2], CachedUpdateInfoRecord::make(*rows[6].updateInfo, rows[6].installation));
    EXPECT_EQ(collected(contents.records), records);  // walked again, the same records
    // A live row supplied the shared record, so nothing counts as carried over from an earlier
    // file.
    EXPECT_FALSE(contents.carried);
}

// A check run stopped part-way: one application checked, two not reached. The file written from
// its rows still holds all three, and it is stamped with the saved file's older times, so the
// records carried over do not look fresh.
TEST(LaunchRefreshCoordinatorTest, APartialRunKeepsTheSavedRecordsItDidNotReach) {
    test::TempDir dir;
    double now = 1'700'000'000;
    AppLibraryCacheOptions options;
    options.baseDirectory = dir / "Support";
    // The cache reads the time through a reference to now, so raising the variable later moves the
    // cache's clock without waiting.
    options.now = [&now] { return now; };
    // The key is the same 32 bytes at each request, so a later load works with the key that the
    // save used.
    options.authenticationKeyProvider = [] { return std::optional<std::string>(std::string(32, 'k')); };
    AppLibraryCache cache(options);
    ArchitectureContext context;

    // Gives the candidate a fresh random id, so the three rows hold distinct candidates and the
    // first row, when built again after the recheck, differs from its saved record.
    const auto candidateRow = [](const std::string& identifier) {
        AppWithUpdate row = rowOf(identifier, "1.0", "sparkle");
        AppUpdateInfo info = *row.updateInfo;
        info.id = Uuid::random();
        row.updateInfo = info;
        return row;
    };
    std::vector<AppWithUpdate> rows = {candidateRow("com.example.checked"), candidateRow("com.example.second"),
                                       candidateRow("com.example.third")};
    LaunchRefreshCoordinator::persistUpdateInfo(rows, cache, context);
    const std::optional<UpdateInfoCacheSnapshot> saved = cache.loadUpdateInfoSnapshot(context);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->records.size(), 3u);

    // The next launch shows the saved records; its run checks the first application only.
    now += 3600;
    // Puts all three rows in the state of a launch that has just read the file: each origin holds
    // its saved record and the file's two times. Row 0 is then replaced by a live row, which
    // stands for the one finished check.
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].updateInfoOrigin =
            UpdateInfoOrigin::cached(CachedUpdateInfoProvenance{saved->records[i], saved->createdAt, saved->expiresAt});
    rows[0] = candidateRow("com.example.checked");
    LaunchRefreshCoordinator::persistUpdateInfo(rows, cache, context);

    const std::optional<UpdateInfoCacheSnapshot> after = cache.loadUpdateInfoSnapshot(context);
    ASSERT_TRUE(after);
    std::vector<Uuid> installations;
    for (const CachedUpdateInfoRecord& record : after->records) installations.push_back(record.updateInfo.appInstallationId);
    // Compares the whole list, so a lost, repeated or reordered record fails here, before the
    // records are indexed below.
    ASSERT_EQ(installations, (std::vector<Uuid>{rows[0].installation.id, rows[1].installation.id, rows[2].installation.id}));
    EXPECT_EQ(after->records[0], CachedUpdateInfoRecord::make(*rows[0].updateInfo, rows[0].installation));
    // The unreached records come back exactly as first saved, while record 0 above holds the new
    // candidate.
    EXPECT_EQ(after->records[1], saved->records[1]);
    EXPECT_EQ(after->records[2], saved->records[2]);
    // The second save took place 3600 seconds later on the test clock, yet both times are still
    // those of the first save.
    EXPECT_EQ(after->createdAt, saved->createdAt);
    EXPECT_EQ(after->expiresAt, saved->expiresAt);
}

// Versions are compared as exact text: com.a goes from 1.0 to 1.1 and is reported, com.b stays at
// 2.0 and is not, and com.c is reported because of the trailing space in "3.0 ". The application
// com.new has no old row to differ from, so it is left out.
TEST(LaunchRefreshCoordinatorTest, ChangedVersionsComparedWithTheFirstOldRow) {
    const std::vector<AppWithUpdate> oldRows = {rowOf("com.a", "1.0", std::nullopt), rowOf("com.a", "9.0", std::nullopt),
                                                rowOf("com.b", "2.0", std::nullopt), rowOf("com.c", "3.0", std::nullopt)};
    const std::vector<AppWithUpdate> newRows = {rowOf("com.a", "1.1", std::nullopt), rowOf("com.b", "2.0", std::nullopt),
                                                rowOf("com.c", "3.0 ", std::nullopt), rowOf("com.new", "1.0", std::nullopt)};
    EXPECT_EQ(LaunchRefreshCoordinator::changedVersionBundleIdentifiers(oldRows, newRows),
              (std::set<std::string>{"com.a", "com.c"}));
}

// Records the launch actions in order; the scan and the cask-index preload each wait until the
// other has started, so the sequence can only finish when both run side by side.
struct LaunchRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    int backgroundDone = 0;

    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    // Blocks until the named call is in the list, or returns false after ten seconds so that a
    // broken order fails instead of hanging. The predicate searches the whole list, so a call
    // recorded before the wait began is found at once.
    bool waitFor(const std::string& call) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return std::ranges::find(calls, call) != calls.end(); });
    }
    // The callbacks keep a pointer to this recorder, which must therefore stay alive and in place
    // until the last of them has run.
    LaunchRefreshCoordinatorActions actions() {
        LaunchRefreshCoordinatorActions a;
        a.scanForApps = [this] {
            add("scan started");
            // The wait sits between the start and end entries. If the scan and the preload ran one
            // after the other, the first would time out here and fail the expectation.
            EXPECT_TRUE(waitFor("cask index started"));
            add("scan ended");
        };
        a.preloadCaskIndex = [this] {
            add("cask index started");
            EXPECT_TRUE(waitFor("scan started"));
            add("cask index ended");
        };
        a.checkForUpdates = [this] { add("check"); };
        a.scheduleUpdateCheck = [this](const std::string& reason, bool force) {
            add("request " + reason + (force ? " forced" : ""));
        };
        a.preloadInstalledPackages = [this] { add("installed packages"); };
        a.refreshHomebrewInventory = [this] { add("inventory"); };
        a.preloadOutdatedFormulae = [this] { add("formulae"); };
        a.preloadOutdatedCasks = [this] { add("casks"); };
        // Hands back an empty report, which lets the perf-mode test check that an empty one is not
        // printed.
        a.performanceReportAndReset = [this] {
            add("report");
            return std::string();
        };
        a.printPerformanceReport = [this](const std::string&) { add("print"); };
        return a;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(LaunchRefreshCoordinatorTest, LaunchOrder) {
    LaunchRecorder recorder;
    {
        WorkerPool pool(4);
        LaunchRefreshCoordinator::run(false, true, recorder.actions(), pool);
        const std::vector<std::string> beforeReturn = recorder.snapshot();
        // Both have ended before the first request, which is made before run returns.
        const auto request = std::ranges::find(beforeReturn, "request launch.postScan forced");
        ASSERT_NE(request, beforeReturn.end());
        // An entry that was never recorded gives end(), which is not before the request, so these
        // comparisons also fail when the scan or the preload did not finish.
        EXPECT_LT(std::ranges::find(beforeReturn, "scan ended"), request);
        EXPECT_LT(std::ranges::find(beforeReturn, "cask index ended"), request);
        // Waits for the end of the Homebrew chain and for the separate preload while the pool
        // still exists, so the snapshot taken after the block contains both.
        ASSERT_TRUE(recorder.waitFor("casks"));
        ASSERT_TRUE(recorder.waitFor("installed packages"));
    }
    const std::vector<std::string> calls = recorder.snapshot();
    // The Homebrew chain runs in its own order beside the installed-package preload.
    std::vector<std::string> chain;
    // Picks out the chain's own entries, since "installed packages" may land anywhere between
    // them.
    for (const std::string& call : calls)
        if (call == "inventory" || call == "request brew.refresh" || call == "formulae" || call == "casks")
            chain.push_back(call);
    EXPECT_EQ(chain, (std::vector<std::string>{"inventory", "request brew.refresh", "formulae", "casks"}));
    // Outside perf mode the check is asked for through scheduleUpdateCheck, so the direct check
    // and the report stay unused.
    EXPECT_EQ(std::ranges::count(calls, std::string("check")), 0);
    EXPECT_EQ(std::ranges::count(calls, std::string("report")), 0);
}

TEST(LaunchRefreshCoordinatorTest, PerfModeChecksDirectlyAndWithoutPreloadsNoHomebrewWork) {
    LaunchRecorder recorder;
    {
        WorkerPool pool(4);
        // Perf mode is on and the preloads are off. The scan and the cask index still run, since
        // each callback waits for the other.
        LaunchRefreshCoordinator::run(true, false, recorder.actions(), pool);
    }
    const std::vector<std::string> calls = recorder.snapshot();
    // Keeps end() - 2 inside the list on the next line.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"check", "report"}))
        << "an empty report is not printed";
    for (const char* absent : {"inventory", "installed packages", "request brew.refresh", "print"})
        EXPECT_EQ(std::ranges::count(calls, std::string(absent)), 0) << absent;
}

}  // namespace
}  // namespace tandrel
