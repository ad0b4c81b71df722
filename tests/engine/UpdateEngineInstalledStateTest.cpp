// The engine's refresh of installed versions from disk and of one application's candidate, over a
// real library in a temporary folder.
#include <algorithm>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "engine/SingleAppUpdateRefreshCoordinator.h"
#include "engine/UpdateEngine.h"
#include "base/Timeout.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = CachedCandidateRefreshOutcome::Kind;
using test::runOffMain;
using test::ScriptedProvider;

// Runs a real UpdateEngine over bundles written to a temporary applications folder. Each test
// writes bundles and scans them into rows, then changes the disk, the list or the scripted
// source's answer, and compares the rows, the list's revision and, for some, the health events.
// Engine calls that wait go through runOffMain. Where a test must move the clock or act while a
// call is pending, the call goes to std::async and the test's own thread drives harness.main. The
// members depend on their order: library comes before the harness that installs it, and the
// references below are taken from the finished harness.
struct InstalledStateTest : ::testing::Test {
    test::LibraryServices library;
    test::EngineHarness harness{false, [this](UpdateEngine::Dependencies& d) { library.install(d); }};
    UpdateEngine& engine = *harness.engine;
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    PreferencesStore& preferences = *harness.preferences;
    // Registered under the identifier that the cached candidates name. Tests replace onCheck and
    // onRefresh on this shared object to decide what the source answers next.
    std::shared_ptr<ScriptedProvider> sparkle = harness.addProvider("sparkle", 90, SourceCapabilities::canCheck);

    // Writing the same name and identifier again updates the bundle at the same path, which is how
    // the tests simulate an update of an installed application.
    fs::path writeBundle(const std::string& name, const std::string& identifier, const std::string& version) {
        return test::BundleBuilder(library.applications).name(name).bundleIdentifier(identifier).version(version).write();
    }
    // The bundle's folder date moved on, as an installer leaves it.
    static void touch(const fs::path& bundle) {
        // A folder's own date need not move when a file deeper inside it is rewritten, and two
        // writes can fall within one clock tick. Adding 10 s to the present date makes it differ
        // from the one the scan saw, whatever the file system's resolution.
        fs::last_write_time(bundle, fs::last_write_time(bundle) + std::chrono::seconds(10));
    }
    // The paths must be set before the scan starts, since they point it at the temporary library.
    // When this returns the rows can be read at once through currentAppsSnapshot.
    void scan() {
        preferences.setScanPaths(library.scanPaths());
        runOffMain(harness.main, [&] { UpdateEngine::scanForApps(weak, false); });
    }
    // Returns a copy out of a fresh snapshot, so a row kept by a test does not follow later
    // changes; call again to see the present state. A missing identifier throws, which fails the
    // test instead of comparing an empty row.
    AppWithUpdate row(const std::string& identifier) const {
        for (const AppWithUpdate& r : engine.currentAppsSnapshot())
            if (r.installation.bundleIdentifier == identifier) return r;
        throw std::runtime_error("no row " + identifier);
    }
    // A row of the list carrying a cached candidate of `provider`.
    AppWithUpdate withCachedCandidate(const std::string& identifier, std::optional<std::string> provider) {
        // Starts from the row as it stands now, so an installed version read since the scan is
        // carried into the cached row.
        AppWithUpdate current = row(identifier);
        AppUpdateInfo info;
        info.id = Uuid::random();
        // Ties the candidate to this installation's id. The refresh turns down an answer for
        // another id, so the two must agree.
        info.appInstallationId = current.id();
        info.providerIdentifier = provider;
        info.latestVersion = "9.0";
        // The record is made from the same candidate and installation as the row, so the
        // provenance describes exactly what the row shows.
        const CachedUpdateInfoRecord record = CachedUpdateInfoRecord::make(info, current.installation);
        AppWithUpdate cached = UpdateEngine::rebuiltRow(
            current.installation, info, UpdateInfoOrigin::cached(CachedUpdateInfoProvenance{record, 1.0, 2.0}),
            std::nullopt, {});
        // The row is swapped inside a copy of the whole list and the list applied again, so the
        // other rows stay as they were. This moves the revision: tests that compare revisions read
        // theirs afterwards.
        std::vector<AppWithUpdate> rows = engine.currentAppsSnapshot();
        for (AppWithUpdate& r : rows)
            if (r.id() == cached.id()) r = cached;
        engine.applyApps(std::move(rows));
        return cached;
    }
};

// A changed installed version drops all skipped entries of that application, even one newer than
// what is now installed: Foo goes from 2.0 to 2.1 and loses both 2.1 and 2.2. Bar's entry stays,
// although it names the very version installed, because Bar did not change.
TEST_F(InstalledStateTest, ChangedVersionForgetsItsSkippedVersionsAndRepublishes) {
    const fs::path foo = writeBundle("Foo", "com.foo", "2.0");
    writeBundle("Bar", "com.bar", "1.0");
    scan();
    ASSERT_EQ(engine.currentAppsSnapshot().size(), 2u);
    preferences.setSkippedUpdateIds({"com.foo::2.1", "com.foo::2.2", "com.bar::1.0"});

    // Counts notifications for the skipped versions alone. Foo's two entries must go in one write,
    // so the expected total is 1, not 2.
    int writes = 0;
    auto counting = preferences.didChange.subscribe([&](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::skippedUpdateIds) ++writes;
    });
    // Read after the scan and the preference change, so later differences come from the re-reads
    // alone.
    const std::int64_t revision = engine.appsRevision();

    // Nothing touched: nothing written, nothing published.
    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(engine.appsRevision(), revision);

    writeBundle("Foo", "com.foo", "2.1");
    // Without the moved date the re-read would pass over Foo, and the new version on disk would go
    // unnoticed.
    touch(foo);
    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    EXPECT_EQ(preferences.settings().skippedUpdateIds, std::set<std::string>{"com.bar::1.0"});
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(engine.appsRevision(), revision + 1);
    EXPECT_EQ(row("com.foo").installation.currentVersion, "2.1");
    EXPECT_EQ(row("com.bar").installation.currentVersion, "1.0");

    // The setting reached the defaults file.
    UserDefaults reread(harness.dir / "config", "com.tandrel.pro");
    // Loads through a second UserDefaults over the same folder, so the value has to come from what
    // was stored and not from the memory of the store under test.
    EXPECT_EQ(PreferencesStore::loadSettings(reread, harness.dir / "home", 1.75e9).skippedUpdateIds,
              std::set<std::string>{"com.bar::1.0"});
}

// Bundles whose date cannot be read or differs are read again; a gone bundle beside unchanged ones
// changes nothing, and a changed bundle beside a gone one is still found.
TEST_F(InstalledStateTest, OnlyBundlesWhoseDateMovedAreReadAgain) {
    const fs::path foo = writeBundle("Foo", "com.foo", "2.0");
    const fs::path gone = writeBundle("Gone", "com.gone", "1.0");
    writeBundle("Bar", "com.bar", "1.0");
    scan();
    ASSERT_EQ(engine.currentAppsSnapshot().size(), 3u);
    // Removed after the scan, so the list still has a row whose bundle has no date to read.
    fs::remove_all(gone);
    const std::int64_t revision = engine.appsRevision();

    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    EXPECT_EQ(engine.appsRevision(), revision);
    EXPECT_EQ(engine.currentAppsSnapshot().size(), 3u);  // the re-read keeps a gone bundle's row

    writeBundle("Foo", "com.foo", "2.1");
    touch(foo);
    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    // One publication for the pass: Foo's change moves the revision by 1, and the missing bundle
    // beside it adds nothing.
    EXPECT_EQ(engine.appsRevision(), revision + 1);
    EXPECT_EQ(row("com.foo").installation.currentVersion, "2.1");
    EXPECT_EQ(row("com.gone").installation.currentVersion, "1.0");

    // Rewritten in place with its old date: the date decides, so the row stays as it was read.
    const auto date = fs::last_write_time(foo);
    writeBundle("Foo", "com.foo", "2.2");
    // The rewrite may move the date, so the one saved before it is put back. It then equals the
    // date Foo had at the last re-read, and 2.2 on disk stays unseen behind the row's 2.1.
    fs::last_write_time(foo, date);
    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    EXPECT_EQ(engine.appsRevision(), revision + 1);
    EXPECT_EQ(row("com.foo").installation.currentVersion, "2.1");
}

TEST_F(InstalledStateTest, UnchangedReadSeedsAnEmptyListWithoutPublishing) {
    writeBundle("Foo", "com.foo", "2.0");
    scan();
    // Taken before the unfiltered rows are cleared, to compare ids at the end: the seeded row must
    // be the known one, not a new row for the same bundle.
    std::vector<AppWithUpdate> rows = engine.currentAppsSnapshot();
    // An engine whose list was never applied, but whose published rows are known: the re-read
    // keeps them as the unfiltered rows.
    engine.appState()->writableUnfilteredApps().clear();
    const std::int64_t revision = engine.appsRevision();
    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    EXPECT_EQ(engine.appsRevision(), revision);
    ASSERT_EQ(engine.appState()->unfilteredApps().size(), 1u);
    EXPECT_EQ(engine.appState()->unfilteredApps()[0].id(), rows[0].id());
}

// The seeded rows stand where the list's own filter left them, not where the last whole list put
// its hidden rows: a check batch after the re-read finds them there and is shown at once.
TEST_F(InstalledStateTest, CheckBatchesAfterAReadThatSeedsAnEmptyListFindTheirRows) {
    writeBundle("Tandrel", std::string(AppFilterEngine::ownBundleIdentifier), "1.0");
    writeBundle("Foo", "com.foo", "2.0");
    scan();
    // The whole list with this program's own row, never shown, ahead of the other.
    std::vector<AppWithUpdate> rows = engine.currentAppsSnapshot();
    // The scan's snapshot holds this program's own row too; it is the filter behind apps() that
    // drops it, hence 2 here and 1 below.
    ASSERT_EQ(rows.size(), 2u);
    // Moves the own row to index 0 and so Foo to index 1 of the whole list, while Foo is at index
    // 0 of the shown list. After the seeding the unfiltered list has one row, so a position
    // remembered from the whole list would point past its end.
    std::ranges::partition(rows, [](const AppWithUpdate& r) {
        return r.installation.bundleIdentifier == AppFilterEngine::ownBundleIdentifier;
    });
    engine.applyApps(rows);
    ASSERT_EQ(engine.apps().size(), 1u);
    engine.appState()->writableUnfilteredApps().clear();
    runOffMain(harness.main, [&] { UpdateEngine::refreshInstalledVersionsFromDisk(weak); });
    ASSERT_EQ(engine.appState()->unfilteredApps().size(), 1u);

    const AppWithUpdate foo = row("com.foo");
    AppUpdateInfo info = test::makeCandidate("3.0", std::nullopt, "sparkle");
    info.id = Uuid::random();
    info.appInstallationId = foo.id();
    const std::int64_t revision = engine.appsRevision();
    // Built on the installation of the present row, so the batch carries the same id and has to be
    // matched to the seeded row by it.
    engine.applyCheckedRows({AppWithUpdate::make(foo.installation, info, UpdateInfoOrigin::live(), false, {})}, {});
    EXPECT_EQ(engine.appsRevision(), revision + 1);
    ASSERT_EQ(engine.apps().size(), 1u);
    ASSERT_TRUE(engine.apps().front().updateInfo);
    EXPECT_EQ(engine.apps().front().updateInfo->latestVersion, "3.0");
}

// Runs each answer a source can give through the same refresh and checks four things together: the
// returned outcome, the health event, the checking mark and what is left in the list. The cases
// share one engine and one row, so each begins by putting a new cached candidate in place; the "up
// to date" case removes it.
TEST_F(InstalledStateTest, CachedCandidateRefreshOutcomes) {
    writeBundle("Foo", "com.foo", "2.0");
    writeBundle("Bar", "com.bar", "1.0");
    scan();

    struct Case {
        const char* name;
        std::optional<std::string> provider;
        // Null is allowed only where the source is never asked: calling an empty std::function
        // throws.
        std::function<ScriptedProvider::RefreshAnswer(const AppInstallation&)> answer;
        Kind kind;
        // None where the outcome is not a failure; the detail is then not compared.
        std::optional<CandidateRefreshFailureKind> failureKind;
        std::string detail;
        std::optional<std::string> healthDetail;  // none: no event
        bool rowKeepsCandidate;
    };
    const std::vector<Case> cases = {
        {"no source identifier", std::nullopt, nullptr, Kind::unavailable, CandidateRefreshFailureKind::sourceUnavailable,
         "The cached candidate has no source identifier.", std::nullopt, true},
        {"not modified", "sparkle",
         [](const AppInstallation&) { return ScriptedProvider::RefreshAnswer(ProviderCandidateRefreshResult::notModified()); },
         Kind::available, std::nullopt, "", "cachedCandidateRefresh", true},
        {"up to date", "sparkle",
         [](const AppInstallation&) { return ScriptedProvider::RefreshAnswer(ProviderCandidateRefreshResult::upToDate()); },
         Kind::noLongerAvailable, std::nullopt, "", "cachedCandidateRefresh", false},
        {"another application", "sparkle",
         [](const AppInstallation&) {
             // Provider and version equal those of the cached candidate, so the foreign id alone
             // is what makes the answer unusable.
             UpdateInfo other;
             other.appId = Uuid::random();
             other.providerIdentifier = "sparkle";
             other.latestVersion = "9.0";
             return ScriptedProvider::RefreshAnswer(ProviderCandidateRefreshResult::available(other));
         },
         Kind::unavailable, CandidateRefreshFailureKind::sourceUnavailable,
         "The source returned update information for a different app.", "sourceUnavailable", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AppWithUpdate cached = withCachedCandidate("com.foo", c.provider);
        sparkle->onRefresh = [&](const AppInstallation& app, std::stop_token) { return c.answer(app); };
        // Each change of the checking set notifies once. A refresh that asks the source gives 2,
        // one for adding the id and one for removing it; one that stops before asking gives 0.
        int markings = 0;
        auto counting = engine.didChange.subscribe([&](UpdateEngine::Field field) {
            if (field == UpdateEngine::Field::checkingAppIds) ++markings;
        });
        // The health log runs on across the cases, so each case compares with the count it started
        // from.
        const std::size_t events = harness.health.snapshot().recentEvents.size();

        const CachedCandidateRefreshOutcome outcome = runOffMain(harness.main, [&] {
            return SingleAppUpdateRefreshCoordinator::refreshCachedCandidate(weak, cached, std::nullopt);
        });
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.failureKind) {
            ASSERT_TRUE(outcome.failure);
            EXPECT_EQ(outcome.failure->kind, *c.failureKind);
            EXPECT_EQ(outcome.failure->detail, c.detail);
            EXPECT_FALSE(outcome.failure->requirement);
        }
        const auto recent = harness.health.snapshot().recentEvents;
        if (c.healthDetail) {
            ASSERT_EQ(recent.size(), events + 1);
            EXPECT_EQ(recent.back().source, "sparkle");
            EXPECT_EQ(recent.back().detail, *c.healthDetail);
            EXPECT_EQ(markings, 2) << "marked while the source was asked";
        } else {
            EXPECT_EQ(recent.size(), events);
            EXPECT_EQ(markings, 0);
        }
        EXPECT_TRUE(engine.checkingAppIds().empty());
        // Only the source's own word that there is no update takes the candidate away. A failure,
        // or an answer for another application, leaves it in the row.
        EXPECT_EQ(row("com.foo").updateInfo.has_value(), c.rowKeepsCandidate);
        if (c.kind == Kind::available) {
            ASSERT_TRUE(outcome.row);
            // "Not modified" brings no candidate with it, so the outcome's row reuses the cached
            // one. Its origin turns from cached to live, because the source has just confirmed it.
            EXPECT_EQ(outcome.row->updateInfo, cached.updateInfo) << "rebuilt from its own candidate";
            EXPECT_TRUE(std::holds_alternative<UpdateInfoOrigin::Live>(outcome.row->updateInfoOrigin.value));
        }
    }
}

TEST_F(InstalledStateTest, CachedCandidateRefreshTimesOutOnTheEngineClock) {
    writeBundle("Foo", "com.foo", "2.0");
    scan();
    const AppWithUpdate cached = withCachedCandidate("com.foo", "sparkle");
    // Set on the source's thread and polled from the test's, hence atomic.
    std::atomic<bool> asked{false};
    sparkle->onRefresh = [&](const AppInstallation&, std::stop_token stop) {
        asked = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true, so the wait ends only when a stop is requested; the
        // overload taking a stop token needs condition_variable_any. The "up to date" returned
        // afterwards comes too late and must not replace the time-out as the outcome.
        cv.wait(lock, stop, [] { return false; });
        return ScriptedProvider::RefreshAnswer(ProviderCandidateRefreshResult::upToDate());
    };
    // Started on its own thread because this one has to run the main queue and move the clock
    // while the refresh is pending.
    auto answer = std::async(std::launch::async, [&] {
        return SingleAppUpdateRefreshCoordinator::refreshCachedCandidate(weak, cached, std::nullopt);
    });
    // Waits for both the question and the sleeper. Moving the clock before the sleeper is
    // registered would count the limit from a later start, and the due time checked below would
    // not fit.
    ASSERT_TRUE(harness.main.runUntil([&] { return asked.load() && harness.clock.sleeperCount() > 0; }));
    const double start = harness.clock.now();
    // The refresh waits for the 45 s limit on the engine's clock; 44 s later it still waits.
    EXPECT_EQ(harness.clock.dueTimes(), std::vector<double>{start + 45});
    harness.clock.advance(44);
    // Gives anything wrongly due at 44 s the chance to run before the state is checked.
    harness.main.runPending();
    EXPECT_EQ(harness.clock.dueTimes(), std::vector<double>{start + 45});
    EXPECT_EQ(engine.checkingAppIds(), std::set<Uuid>{cached.id()});
    // 44 + 1 reaches the limit of 45 exactly, so a time-out due at that instant has to fire.
    harness.clock.advance(1);
    // A zero wait only polls the future. Calling get() straight away would block the thread that
    // runs the main queue.
    ASSERT_TRUE(harness.main.runUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const CachedCandidateRefreshOutcome outcome = answer.get();
    ASSERT_EQ(outcome.kind, Kind::unavailable);
    EXPECT_EQ(outcome.failure->kind, CandidateRefreshFailureKind::timedOut);
    EXPECT_EQ(outcome.failure->detail, "The source did not respond before the refresh timed out.");
    const auto recent = harness.health.snapshot().recentEvents;
    ASSERT_FALSE(recent.empty());
    EXPECT_EQ(recent.back().metric, UpdateHealthMetric::sourceCheckFailed);
    EXPECT_EQ(recent.back().detail, "timedOut");
    EXPECT_TRUE(engine.checkingAppIds().empty());
    EXPECT_TRUE(row("com.foo").updateInfo) << "a failure leaves the candidate";
}

// A source that answers after the 45 s limit (a feed answering between 45 and 60 s, ignoring the
// stop) still runs once the refresh has answered the time-out and its caller's row is gone: what
// it reads then is the refresh's own copy, never the caller's row (changed, then freed, here).
TEST_F(InstalledStateTest, ASourceThatAnswersAfterTheLimitReadsOnlyWhatTheRefreshOwns) {
    writeBundle("Foo", "com.foo", "2.0");
    scan();
    // Held by pointer, as is the evidence, so that both can be freed in the middle of the test
    // while the source is still running.
    auto cached = std::make_unique<AppWithUpdate>(withCachedCandidate("com.foo", "sparkle"));
    auto evidence = std::make_unique<std::optional<ConditionalRequestEvidence>>(
        ConditionalRequestEvidence{"\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT", "1.0"});
    std::promise<void> answerLate;
    const std::shared_future<void> late = answerLate.get_future().share();
    std::promise<std::string> readLate;
    std::atomic<bool> asked{false};
    // The future is captured by copy, the rest by reference. The late call therefore uses this
    // test's locals, and the test must not end before that call has.
    sparkle->onRefresh = [&, late](const AppInstallation& app, std::stop_token) {
        asked = true;
        // Ignores the stop token on purpose: the source stays here beyond the time-out until the
        // test releases it.
        late.wait();
        readLate.set_value(app.bundleIdentifier + " " + app.name);
        return ScriptedProvider::RefreshAnswer(ProviderCandidateRefreshResult::upToDate());
    };
    auto answer = std::async(std::launch::async, [&] {
        return SingleAppUpdateRefreshCoordinator::refreshCachedCandidate(weak, *cached, *evidence);
    });
    ASSERT_TRUE(harness.main.runUntil([&] { return asked.load() && harness.clock.sleeperCount() > 0; }));
    harness.clock.advance(45);
    ASSERT_TRUE(harness.main.runUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get().failure->kind, CandidateRefreshFailureKind::timedOut);

    // Changed first and then freed, so a read through the caller's row would show "changed
    // Changed" or touch freed memory rather than give the original text.
    cached->installation.bundleIdentifier = "changed";
    cached->installation.name = "Changed";
    cached.reset();
    evidence.reset();
    // Released only now that the caller's row and evidence are gone, so whatever the source reads,
    // it reads after that.
    answerLate.set_value();
    auto read = readLate.get_future();
    // Bounded in real time, so that a source that never reads fails the test instead of hanging
    // it.
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(read.get(), "com.foo Foo");
    // Polls until no timed-out worker is left to join, since the source's function still refers to
    // locals of this test.
    EXPECT_TRUE(test::eventually([] { return TimeoutRunner::shared().joinFinished() == 0; }));
}

// Two ways for the application to be gone, each with its own message: first the row has left the
// list while the bundle is still on disk, then the bundle is deleted as well.
TEST_F(InstalledStateTest, SingleRowRefreshOfAGoneApplication) {
    const fs::path foo = writeBundle("Foo", "com.foo", "2.0");
    writeBundle("Bar", "com.bar", "1.0");
    scan();
    const AppWithUpdate cached = withCachedCandidate("com.foo", "sparkle");

    // A scan that no longer finds the application: the list changed meanwhile.
    const AppWithUpdate bar = row("com.bar");
    // Leaves Foo out of the list although its bundle can still be read, so the disk read succeeds
    // and the missing row is what stops the refresh.
    engine.applyApps({bar});
    const std::int64_t revision = engine.appsRevision();
    CachedCandidateRefreshOutcome outcome =
        runOffMain(harness.main, [&] { return UpdateEngine::refreshChangedInstalledState(weak, cached); });
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->detail, "The app library changed while the installed application was refreshed.");
    EXPECT_EQ(engine.appsRevision(), revision) << "nothing published";

    // Deleted from disk.
    fs::remove_all(foo);
    // The row is missing here too, yet the message is the disk's: a bundle that cannot be read is
    // reported ahead of a changed list.
    outcome = runOffMain(harness.main, [&] { return UpdateEngine::refreshChangedInstalledState(weak, cached); });
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->detail, "The installed application could not be read from disk.");
}

TEST_F(InstalledStateTest, ChangedInstalledStateIsPublishedThenRevalidated) {
    const fs::path foo = writeBundle("Foo", "com.foo", "2.0");
    scan();
    const AppWithUpdate cached = withCachedCandidate("com.foo", "sparkle");
    // Not touched afterwards, unlike in the tests of the whole list's re-read: refreshing a single
    // row does not depend on the folder's date.
    writeBundle("Foo", "com.foo", "2.5");
    sparkle->onRefresh = [](const AppInstallation&, std::stop_token) {
        return ScriptedProvider::RefreshAnswer(ProviderCandidateRefreshResult::notModified());
    };
    const CachedCandidateRefreshOutcome outcome =
        runOffMain(harness.main, [&] { return UpdateEngine::refreshChangedInstalledState(weak, cached); });
    ASSERT_EQ(outcome.kind, Kind::available);
    EXPECT_EQ(outcome.row->installation.currentVersion, "2.5") << "read whatever its date";
    // The candidate, 9.0, outlives the change from 2.0 to 2.5, since it is still newer and the
    // source answered that nothing was modified.
    EXPECT_EQ(outcome.row->updateInfo, cached.updateInfo);
    EXPECT_EQ(row("com.foo").installation.currentVersion, "2.5");
}

// Follows one row through both changes: a failure turns its origin from cached to stale and keeps
// the candidate, then a replacement with none clears the candidate while the row is hidden.
TEST_F(InstalledStateTest, MarkingStaleAndReplacingCandidates) {
    test::BundleBuilder(library.applications)
        .name("Foo")
        .bundleIdentifier("com.foo")
        .version("2.0")
        .extra("SUFeedURL", "https://example.com/appcast.xml")
        .write();
    scan();
    // The feed key in the bundle is what assigns the row to Sparkle. The last part relies on it,
    // because switching Sparkle off must hide this row.
    ASSERT_EQ(row("com.foo").installation.providerIdentifier, "sparkle");
    const CandidateRefreshFailure failure{CandidateRefreshFailureKind::offline, "no network", std::nullopt};

    // A live row is never stale.
    const std::int64_t revision = engine.appsRevision();
    engine.markCachedCandidateStale(row("com.foo"), failure);
    EXPECT_EQ(engine.appsRevision(), revision);

    const AppWithUpdate cached = withCachedCandidate("com.foo", "sparkle");
    engine.markCachedCandidateStale(cached, failure);
    const AppWithUpdate stale = row("com.foo");
    EXPECT_EQ(stale.updateInfo, cached.updateInfo);
    const auto* origin = std::get_if<UpdateInfoOrigin::Stale>(&stale.updateInfoOrigin.value);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->failure, failure);
    // The stale origin takes over the cached provenance whole and adds the failure, so where the
    // candidate came from is not lost.
    EXPECT_EQ(origin->provenance, std::get<UpdateInfoOrigin::Cached>(cached.updateInfoOrigin.value).provenance);

    // A row the list's filter hides (its source is switched off): the unfiltered row loses its
    // candidate, the answer is none.
    preferences.setEnableSparkle(false);
    // Applies the same rows again so that the filter runs with the changed setting; the shown list
    // becomes empty while the snapshot keeps the row.
    engine.applyApps(engine.currentAppsSnapshot());
    ASSERT_TRUE(engine.apps().empty());
    EXPECT_FALSE(engine.replaceUpdateInfo(cached, std::nullopt));
    EXPECT_FALSE(row("com.foo").updateInfo);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// The same call for a row of the list and for an application outside it. The first stores and
// publishes the answer; the second only returns it.
TEST_F(InstalledStateTest, RefreshUpdateOfOneApplication) {
    writeBundle("Foo", "com.foo", "2.0");
    scan();
    sparkle->onCheck = [](const AppInstallation& app, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "3.0")));
    };
    int markings = 0;
    auto counting = engine.didChange.subscribe([&](UpdateEngine::Field field) {
        if (field == UpdateEngine::Field::checkingAppIds) ++markings;
    });

    // In the list: the row takes the answer and is published.
    std::int64_t revision = engine.appsRevision();
    const AppInstallation foo = row("com.foo").installation;
    std::optional<AppUpdateInfo> info =
        runOffMain(harness.main, [&] { return SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, foo); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->latestVersion, "3.0");
    EXPECT_EQ(row("com.foo").updateInfo, info);
    // The two changes of the checking mark do not count as publications: the revision moves by 1,
    // for the answer itself.
    EXPECT_EQ(engine.appsRevision(), revision + 1);
    EXPECT_EQ(markings, 2);
    EXPECT_TRUE(engine.checkingAppIds().empty());

    // Not in the list, and without an identity: the source's answer for a copy with one built from
    // disk; nothing is published.
    AppInstallation stranger = row("com.foo").installation;
    // A new id is enough to make this a stranger, even though its bundle is the same as Foo's.
    // That bundle is still on disk, so an identity can be built from it.
    stranger.id = Uuid::random();
    stranger.identity.reset();
    AppInstallation checked;
    sparkle->onCheck = [&](const AppInstallation& app, std::stop_token) {
        // Keeps what the source was really given, so the identity filled in on the way can be
        // checked; the stranger itself has none.
        checked = app;
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "4.0")));
    };
    revision = engine.appsRevision();
    info = runOffMain(harness.main, [&] { return SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, stranger); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->latestVersion, "4.0");
    EXPECT_TRUE(checked.identity);
    EXPECT_EQ(engine.appsRevision(), revision);
    // Foo's row keeps 3.0 although the 4.0 answer was for the same bundle: rows are matched by id.
    EXPECT_EQ(row("com.foo").updateInfo->latestVersion, "3.0");
}

// A single check that reached no source leaves its row failed, as a check run's does: never "up to
// date" for a check that could not ask.
TEST_F(InstalledStateTest, ACheckOfOneApplicationThatReachesNoSourceStaysFailed) {
    writeBundle("Foo", "com.foo", "2.0");
    scan();
    const AppInstallation foo = row("com.foo").installation;
    // Returns no candidate both when the check fails and when there is no update, so the tests
    // below tell the two apart by the row's checkFailure.
    const auto check = [&] {
        return runOffMain(harness.main, [&] { return SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, foo); });
    };
    HttpError offline;
    offline.kind = HttpError::Kind::notConnectedToInternet;
    offline.message = "The internet connection appears to be offline.";
    sparkle->onCheck = [&](const AppInstallation&, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::unexpected(ProviderError(UpdateProviderError::networkError(offline))));
    };

    // Twice: a check of a row whose check had failed fails again, and says so again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(check());
        const AppWithUpdate failed = row("com.foo");
        ASSERT_TRUE(failed.checkFailure);
        EXPECT_EQ(failed.checkFailure->kind, CandidateRefreshFailureKind::offline);
        EXPECT_EQ(failed.status(), AppStatus::error);
    }

    // A check the time-out ends is a failed check too.
    std::atomic<bool> asked{false};
    sparkle->onCheck = [&](const AppInstallation&, std::stop_token stop) {
        asked = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        // Returned only after the stop. Taken as an answer it would mean "no update"; the row must
        // show the time-out instead.
        return ScriptedProvider::CheckAnswer(std::optional<UpdateInfo>{});
    };
    auto answer = std::async(std::launch::async,
                             [&] { return SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, foo); });
    ASSERT_TRUE(harness.main.runUntil([&] { return asked.load() && harness.clock.sleeperCount() > 0; }));
    harness.clock.advance(45);
    ASSERT_TRUE(harness.main.runUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
    ASSERT_TRUE(row("com.foo").checkFailure);
    EXPECT_EQ(row("com.foo").checkFailure->kind, CandidateRefreshFailureKind::timedOut);

    // The source answers that there is no update: the failure goes.
    sparkle->onCheck = [](const AppInstallation&, std::stop_token) {
        return ScriptedProvider::CheckAnswer(std::optional<UpdateInfo>{});
    };
    // The same empty result as for the failed checks, but this time the source was reached, so the
    // row loses its failure and its error status.
    EXPECT_FALSE(check());
    EXPECT_FALSE(row("com.foo").checkFailure);
    EXPECT_NE(row("com.foo").status(), AppStatus::error);
}

// Holds one application's check open while a whole list is published, then lets it finish. The
// answer must go into the list as it is then; writing back rows taken when the check began would
// drop Bar's candidate.
TEST_F(InstalledStateTest, OneApplicationsRefreshKeepsWhatWasPublishedMeanwhile) {
    writeBundle("Foo", "com.foo", "2.0");
    writeBundle("Bar", "com.bar", "1.0");
    scan();
    test::Latch release;
    std::atomic<bool> asked{false};
    sparkle->onCheck = [&](const AppInstallation& app, std::stop_token) {
        asked = true;
        release.wait();
        return ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "3.0")));
    };
    const AppInstallation foo = row("com.foo").installation;
    auto answer = std::async(std::launch::async,
                             [&] { return SingleAppUpdateRefreshCoordinator::refreshUpdate(weak, foo); });
    // The source must have been asked before the list is changed, otherwise the check might start
    // from the new list and prove nothing.
    ASSERT_TRUE(harness.main.runUntil([&] { return asked.load(); }));

    // A check run finishes while the one check still runs: Bar gets its candidate.
    std::vector<AppWithUpdate> rows = engine.currentAppsSnapshot();
    for (AppWithUpdate& r : rows) {
        if (r.installation.bundleIdentifier == "com.bar")
            r = engine.filterEngine().rowWithUpdateInfo(
                r, AppUpdateInfo::fromUpdateInfo(test::answerFor(r.installation, "sparkle", "1.5")));
    }
    // Publishes Bar with 1.5 while Foo still has no candidate, so each side holds an answer the
    // other does not know.
    engine.applyApps(std::move(rows));
    ASSERT_TRUE(row("com.bar").updateInfo);

    // From here the source can answer 3.0 for Foo, after Bar's row was published.
    release.open();
    ASSERT_TRUE(harness.main.runUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(answer.get()->latestVersion, "3.0");
    EXPECT_EQ(row("com.foo").updateInfo->latestVersion, "3.0");
    ASSERT_TRUE(row("com.bar").updateInfo) << "the check run's answer for another row stays";
    EXPECT_EQ(row("com.bar").updateInfo->latestVersion, "1.5");
}

}  // namespace
}  // namespace tandrel
