/*
 * Drives the engine through a harness that supplies its preferences, providers, clock, thread pool
 * and a main executor pumped by the test. Rows built by the fixture go in through the apply calls
 * and are read back as the filtered list, the unfiltered snapshot and a revision counter. The
 * tests pin down how version pins rewrite rows, how a list prepared on another thread is
 * published, when shared rows are copied, and how checking marks are counted. Work sent to the
 * pool comes back through the main executor, so a test has to pump that executor before its
 * results appear.
 */
#include "engine/UpdateEngine.h"

#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/UpdateCheckCoordinator.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The two references point into objects the harness owns, so the harness has to stay the first
// member: members are initialised in declaration order. A test that gives up the harness's engine
// must not touch the engine reference afterwards.
struct EngineTest : ::testing::Test {
    test::EngineHarness harness;
    UpdateEngine& engine = *harness.engine;
    PreferencesStore& settings = *harness.preferences;

    // Builds a live row for the installation. Without a candidate the row has no update info and
    // the provider argument has no effect, as with the call that passes no candidate and "github".
    static AppWithUpdate rowFor(const AppInstallation& installation, std::optional<std::string> candidate,
                                std::optional<std::string> provider) {
        std::optional<AppUpdateInfo> info;
        if (candidate) {
            info = test::makeCandidate(*candidate, std::nullopt, provider);
            // A fresh random identifier per call means two rows built from the same arguments
            // still differ in their update info, so tests that compare rows keep the one they
            // passed in.
            info->id = Uuid::random();
            info->appInstallationId = installation.id;
        }
        return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
    }
};

// Compared as a whole map, so a placeholder with an additional key would fail as well as one
// lacking this key.
const std::map<std::string, std::string> kPlaceholderPayload = {{"versionBranchUnavailable", "true"}};

TEST_F(EngineTest, PinnedRowsGetThePlaceholderThroughApplyApps) {
    struct Case {
        const char* installed;
        const char* candidate;
        const char* candidateProvider;
        const char* pinnedProvider;
        bool placeholder;
    };
    const Case cases[] = {
        {"5.0", "5.3", "sparkle", "sparkle", false},
        {"5.0", "6.0", "sparkle", "sparkle", true},
        {"4.2", "5.1", "sparkle", "sparkle", true},
        {"5.0", "5.3", "github", "sparkle", true},
        {"5.0", "5.3", "homebrew", "homebrew", true},  // pins name only branch-capable sources
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed) + " -> " + c.candidate + " from " + c.candidateProvider + ", pinned to " +
                     c.pinnedProvider);
        const AppInstallation installation = test::makeInstallation(c.installed);
        // The cases share one preferences store. Clearing first keeps a pin from an earlier case
        // from being mistaken for this one, which matters where the new pin is refused and the
        // test expects to find none.
        settings.setVersionBranchSelection(std::nullopt, installation);
        settings.setVersionBranchSelection(VersionBranchSelection{5, c.pinnedProvider}, installation);
        if (std::string_view(c.pinnedProvider) == "homebrew") {
            // The store refuses such a pin, so it can only come from elsewhere; the rule is the same.
            EXPECT_FALSE(settings.versionBranchSelection(installation));
            continue;
        }
        const AppWithUpdate input = rowFor(installation, c.candidate, c.candidateProvider);
        const std::vector<AppWithUpdate> published = *engine.applyAppsReturningRows({input});
        ASSERT_EQ(published.size(), 1u);
        const AppWithUpdate& row = published[0];
        // A candidate inside the pin must come back equal to the input row, so annotation may not
        // touch any field that takes part in the comparison.
        if (!c.placeholder) {
            EXPECT_EQ(row, input);
            continue;
        }
        EXPECT_EQ(row.updateInfo->actionPayload, kPlaceholderPayload);
        // The placeholder shows the installed version in place of the rejected one, so 5.0 with a
        // candidate of 6.0 reads 5.0. Its provider is the pinned source even where the candidate
        // came from another, and the status is unknown, so the row isn't presented as an available
        // update.
        EXPECT_EQ(row.updateInfo->latestVersion, c.installed);
        EXPECT_EQ(row.updateInfo->providerIdentifier, c.pinnedProvider);
        EXPECT_EQ(row.updateInfoOrigin, UpdateInfoOrigin::live());
        EXPECT_EQ(row.status(), AppStatus::unknown);

        // Applying the published rows again keeps the same placeholder.
        const auto again = engine.applyAppsReturningRows(published);
        // The identifier is what tells a kept placeholder from a rebuilt one: version, provider
        // and payload would be the same in both.
        EXPECT_EQ((*again)[0].updateInfo->id, row.updateInfo->id);
    }

    // An application without a pin keeps its candidate even across a major version, here 1.0 to
    // 2.0.
    const AppInstallation unpinned = test::makeInstallation("1.0", std::nullopt, "com.example.free", "/Applications/Free.app");
    const AppWithUpdate free = rowFor(unpinned, "2.0", "sparkle");
    EXPECT_EQ(engine.applyAppsReturningRows({free})->at(0), free);
}

// A list prepared on another thread is published as applyApps publishes the same rows under the
// settings of the moment it is published: also when a setting the list depends on changed after
// the preparation was asked for.
TEST_F(EngineTest, APreparedListIsPublishedAsApplyAppsWouldPublishIt) {
    // What a row shows (a branch placeholder is made afresh, with an identifier of its own, each
    // time a list is annotated).
    const auto shown = [](const std::vector<AppWithUpdate>& list) {
        std::vector<std::string> lines;
        for (const AppWithUpdate& row : list) {
            std::string line = row.installation.bundleIdentifier + " " + std::string(rawValue(row.status()));
            // A row without update info yields just its bundle identifier and status. Identifiers
            // of update infos are left out, because otherwise two equivalent lists with separately
            // made placeholders would compare as different.
            if (row.updateInfo)
                line += " " + row.updateInfo->latestVersion + " from " + row.updateInfo->providerIdentifier.value_or("none") +
                        (row.updateInfo->actionPayload.empty() ? "" : " (placeholder)");
            lines.push_back(std::move(line));
        }
        return lines;
    };
    // The rows are chosen so that the settings below have something to act on: a 6.0 candidate
    // outside a pin to branch 5, a beta version, a version that can be skipped, and a plain row
    // without an update.
    const AppInstallation pinned = test::makeInstallation("5.0", std::nullopt, "com.example.pinned", "/Applications/Pinned.app");
    const AppInstallation beta = test::makeInstallation("1.0", std::nullopt, "com.example.beta", "/Applications/Beta.app");
    const AppInstallation skipped = test::makeInstallation("1.0", std::nullopt, "com.example.skipped", "/Applications/Skipped.app");
    const AppInstallation plain = test::makeInstallation("1.0", std::nullopt, "com.example.plain", "/Applications/Plain.app");
    std::vector<AppWithUpdate> rows = {rowFor(pinned, "6.0", "sparkle"), rowFor(beta, "2.0-beta1", "sparkle"),
                                       rowFor(skipped, "3.0", "sparkle"), rowFor(plain, std::nullopt, "github")};
    rows[1].installation.providerIdentifier = "sparkle";
    rows[2].installation.providerIdentifier = "sparkle";

    struct Case {
        const char* change;
        // Runs after the rows were prepared and before they are published, which is the window
        // this test is about.
        std::function<void(PreferencesStore&)> apply;
    };
    const Case cases[] = {
        {"nothing", [](PreferencesStore&) {}},
        {"betas shown", [](PreferencesStore& s) { s.setShowBetaUpdates(true); }},
        {"an update skipped", [](PreferencesStore& s) { s.setSkippedUpdateIds({"com.example.skipped::3.0"}); }},
        {"a source switched off", [](PreferencesStore& s) { s.setEnableSparkle(false); }},
        {"a pin removed", [&](PreferencesStore& s) { s.setVersionBranchSelection(std::nullopt, pinned); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("changed meanwhile: ") + c.change);
        // Earlier cases leave their change in the shared store, so the same starting point is set
        // up before each preparation: betas hidden, nothing skipped, Sparkle on and the pin in
        // place.
        settings.setShowBetaUpdates(false);
        settings.setSkippedUpdateIds({});
        settings.setEnableSparkle(true);
        settings.setVersionBranchSelection(VersionBranchSelection{5, "sparkle"}, pinned);

        const AppListPreparation preparation = engine.appListPreparation();
        ASSERT_TRUE(preparation);
        std::unique_ptr<PreparedAppList> prepared;
        // The temporary jthread is destroyed at the end of this statement, and its destructor
        // joins. The prepared list is therefore complete, and its write visible here, before the
        // setting is changed on the next line.
        std::jthread([&] { prepared = preparation(rows); });
        c.apply(settings);
        // Read after the setting change and right before publishing, so the difference of one
        // belongs to the publication alone.
        const std::int64_t revision = engine.appsRevision();
        engine.applyPreparedApps(std::move(prepared));
        EXPECT_EQ(engine.appsRevision(), revision + 1);
        // Both lists are turned into text before the reference run below, since that run replaces
        // the engine's rows. The reference applies the original rows directly under the changed
        // settings; the filtered and the unfiltered lists must both agree with it.
        const std::vector<std::string> published = shown(engine.apps());
        const std::vector<std::string> kept = shown(engine.currentAppsSnapshot());

        EXPECT_EQ(published, shown(*engine.applyAppsReturningRows(rows)));
        EXPECT_EQ(kept, shown(engine.currentAppsSnapshot()));
    }
}

// The installation's own path runs through the Applications directory and just the link's target
// lies under Cellar, so the mark can be set only if the link is resolved. The pin to branch 5 with
// a 6.0 candidate makes the row a placeholder.
TEST_F(EngineTest, PlaceholderMarksCellarApplicationsReachedThroughALink) {
    const fs::path cellar = harness.dir / "Cellar/tool/5.0/Tool.app";
    fs::create_directories(cellar);
    fs::create_directories(harness.dir / "Applications");
    fs::create_directory_symlink(cellar, harness.dir / "Applications/Tool.app");
    const AppInstallation installation =
        test::makeInstallation("5.0", std::nullopt, "com.example.tool", harness.dir / "Applications/Tool.app");
    settings.setVersionBranchSelection(VersionBranchSelection{5, "sparkle"}, installation);

    const auto published = engine.applyAppsReturningRows({rowFor(installation, "6.0", "sparkle")});
    ASSERT_EQ(published->size(), 1u);
    EXPECT_TRUE(published->at(0).isCellarApp);
}

TEST_F(EngineTest, EveryApplyCountsOneRevisionAndKeepsTheUnfilteredRows) {
    std::vector<UpdateEngine::Field> notified;
    auto subscription = engine.didChange.subscribe([&](UpdateEngine::Field name) { notified.emplace_back(name); });
    // (new rows, rows the property holds meanwhile): each value is announced before it is stored.
    std::vector<std::pair<std::size_t, std::size_t>> streamed;
    auto stream = engine.appsValues.subscribe(
        [&](const std::vector<AppWithUpdate>& rows) { streamed.emplace_back(rows.size(), engine.apps().size()); });

    // This row carries the bundle identifier that the published list filters out; it must still be
    // present in the unfiltered snapshot.
    const AppWithUpdate own = rowFor(test::makeInstallation("1.0", std::nullopt, "com.tandrel.pro", "/Applications/T.app"),
                                     std::nullopt, std::nullopt);
    const AppWithUpdate other = rowFor(test::makeInstallation("1.0"), "2.0", "sparkle");

    EXPECT_EQ(engine.currentAppsSnapshot(), std::vector<AppWithUpdate>{});
    engine.applyApps({own, other});
    EXPECT_EQ(engine.appsRevision(), 1);
    EXPECT_EQ(engine.apps(), std::vector<AppWithUpdate>{other});
    EXPECT_EQ(engine.currentAppsSnapshot().size(), 2u);  // the unfiltered rows, own row included
    engine.applyApps({other});
    engine.applyApps({});
    EXPECT_EQ(engine.appsRevision(), 3);
    EXPECT_TRUE(engine.apps().empty());
    EXPECT_TRUE(engine.appState()->unfilteredApps().empty());
    EXPECT_TRUE(engine.isAppListEmpty());
    using enum UpdateEngine::Field;
    // Three applies give three pairs, the list before its revision in each. Applying an empty list
    // counts like the others.
    EXPECT_EQ(notified, (std::vector<UpdateEngine::Field>{apps, appsRevision, apps, appsRevision, apps, appsRevision}));
    // The first apply publishes one row over an empty property, as the other row is filtered out.
    // The second puts one row over one, and the third puts none over one.
    EXPECT_EQ(streamed, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {1, 1}, {0, 1}}));
}

// A scan reads the engine's rows shared, on its own thread: a check's batch that lands meanwhile
// writes into rows of the engine's own and leaves the ones the scan holds as they were; once
// nobody else holds them, a batch writes in place again.
TEST_F(EngineTest, ABatchLeavesSharedRowsAsTheyWere) {
    const AppInstallation installed = test::makeInstallation("1.0", std::nullopt, "com.example.app",
                                                             "/Applications/App.app", "sparkle");
    engine.applyApps({rowFor(installed, std::nullopt, "sparkle")});
    std::shared_ptr<const std::vector<AppWithUpdate>> held = engine.sharedCurrentApps();
    // A copy of the rows themselves, not of the pointer: comparing the held list with itself would
    // hide a write made in place.
    const std::vector<AppWithUpdate> before = *held;

    engine.applyCheckedRows({rowFor(installed, "2.0", "sparkle")}, {});
    EXPECT_EQ(*held, before);
    EXPECT_NE(engine.sharedCurrentApps(), held);
    ASSERT_EQ(engine.currentAppsSnapshot().size(), 1u);
    EXPECT_EQ(engine.currentAppsSnapshot()[0].updateInfo->latestVersion, "2.0");

    held = engine.sharedCurrentApps();
    // The raw pointer keeps the address without being an owner. After the reset the engine is the
    // sole holder, so the next batch must leave the list at this address while its content moves
    // on to 3.0.
    const std::vector<AppWithUpdate>* rows = held.get();
    held.reset();
    engine.applyCheckedRows({rowFor(installed, "3.0", "sparkle")}, {});
    EXPECT_EQ(engine.sharedCurrentApps().get(), rows);
    EXPECT_EQ(engine.currentAppsSnapshot()[0].updateInfo->latestVersion, "3.0");
}

TEST_F(EngineTest, CheckingMarksBalance) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    int notifications = 0;
    auto subscription = engine.didChange.subscribe([&](UpdateEngine::Field name) {
        if (name == UpdateEngine::Field::checkingAppIds) ++notifications;
    });

    // Marks are counted per identifier. Marking the same one twice in a call gives a count of 2,
    // and one unmark leaves 1, so the identifier stays in the published set.
    engine.markChecking({a, a});
    engine.unmarkChecking({a});
    EXPECT_EQ(engine.checkingAppIds(), std::set<Uuid>{a});
    engine.unmarkChecking({b});  // never marked: nothing changes, nobody is told
    engine.unmarkChecking({});
    engine.markChecking({});
    // Five calls so far and two notifications: unmarking an unknown identifier and passing empty
    // lists are silent.
    EXPECT_EQ(notifications, 2);
    engine.unmarkChecking({a});
    EXPECT_TRUE(engine.checkingAppIds().empty());
    // An identifier whose count reaches zero is erased from the map rather than kept with a zero.
    EXPECT_TRUE(engine.appState()->checkingCounts.empty());
    EXPECT_EQ(notifications, 3);

    // A run's end unmarks most of the list at once; a single refresh under way keeps its mark.
    const Uuid c = Uuid::random();
    // The identifier marked by both calls has a count of 2. Unmarking the whole list takes it to 1
    // and removes the other two.
    engine.markChecking({a, b, c});
    engine.markChecking({c});
    engine.unmarkChecking({a, b, c});
    EXPECT_EQ(engine.checkingAppIds(), std::set<Uuid>{c});
    EXPECT_EQ(engine.appState()->checkingCounts, (std::unordered_map<Uuid, int>{{c, 1}}));
    engine.unmarkChecking({c});
    EXPECT_TRUE(engine.checkingAppIds().empty());
    EXPECT_TRUE(engine.appState()->checkingCounts.empty());

    // With the engine gone the counts still balance; nothing is published.
    auto appState = engine.appState();
    std::weak_ptr<UpdateEngine> gone;
    // The static forms work on the shared state directly, so a task that outlives the engine can
    // still release its marks. A default-constructed weak pointer stands for the destroyed engine.
    UpdateEngine::markChecking({b}, *appState, gone);
    EXPECT_EQ(appState->checkingCounts.at(b), 1);
    UpdateEngine::unmarkChecking({b}, *appState, gone);
    EXPECT_TRUE(appState->checkingCounts.empty());
}

TEST_F(EngineTest, SmallReads) {
    EXPECT_EQ(refreshStatusText(RefreshPhase::scanning), "Scanning");
    EXPECT_EQ(refreshStatusText(RefreshPhase::checking), "Checking for updates\u2026");
    EXPECT_TRUE(engine.permitsNewUpdateWork());
    // A harness built with true gives an engine that refuses new update work, unlike the fixture's
    // own.
    test::EngineHarness recovering(true);
    EXPECT_FALSE(recovering.engine->permitsNewUpdateWork());

    settings.setShowBetaUpdates(true);
    settings.setEnableGitHub(false);
    const ProviderSettingsSnapshot snapshot = engine.sourceRegistrationSettings();
    EXPECT_TRUE(snapshot.showBetaUpdates);
    EXPECT_FALSE(snapshot.enableGitHub);
}

TEST_F(EngineTest, CallbacksGiveNeutralAnswersOnceTheEngineIsGone) {
    engine.applyApps({rowFor(test::makeInstallation("1.0"), std::nullopt, std::nullopt)});
    const auto isEmpty = engine.isAppListEmptyCallback();
    const auto snapshot = engine.currentAppsSnapshotCallback();
    EXPECT_FALSE(isEmpty());
    EXPECT_EQ(snapshot().size(), 1u);

    // The last reference dropped on another thread: the engine is destroyed on the main thread.
    std::jthread([engine = std::move(harness.engine)]() mutable { engine.reset(); }).join();
    // From here on the fixture's engine reference is dangling; just the callbacks and the
    // harness's executor may be used.
    EXPECT_GE(harness.main.runPending(), 1u);  // the destruction was posted to the main thread
    // The neutral answers don't mirror each other: the list is not reported as empty, yet the
    // snapshot holds no rows.
    EXPECT_FALSE(isEmpty());
    EXPECT_TRUE(snapshot().empty());
}

// Checks run on pool threads; every change of the engine's state arrives through the main
// executor.
TEST_F(EngineTest, StateChangesOnlyOnTheMainThread) {
    auto sparkle = harness.addProvider("sparkle", 10);
    sparkle->onCheck = [](const AppInstallation& app, std::stop_token) {
        return test::ScriptedProvider::CheckAnswer(std::optional(test::answerFor(app, "sparkle", "2.0")));
    };
    std::vector<AppWithUpdate> rows;
    std::vector<Uuid> ids;
    for (int i = 0; i < 12; ++i) {
        AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.app" + std::to_string(i),
                                                              "/Applications/App" + std::to_string(i) + ".app");
        installation.identity = AppInstallation::resolvedIdentity(installation);
        rows.push_back(rowFor(installation, std::nullopt, std::nullopt));
        ids.push_back(installation.id);
    }
    engine.applyApps(rows);

    // Atomic because the observer would run on a pool thread in exactly the failure this test
    // looks for.
    std::atomic<int> offMain{0};
    std::atomic<int> changes{0};
    auto subscription = engine.willChange.subscribe([&](UpdateEngine::Field) {
        changes.fetch_add(1);
        if (!harness.main.isMainThread()) offMain.fetch_add(1);
    });

    // The whole list in one background run, and each application alone as a single refresh would.
    engine.markChecking(ids);
    // The context is taken here on the main thread, and the rows are captured by value for the
    // pool thread. The pointers handed to the workers refer to that captured copy, which lives as
    // long as the task.
    engine.runInBackground(
        [context = engine.providerCheckContext(), rows, &clock = harness.clock, &pool = harness.pool] {
            std::vector<const AppWithUpdate*> checking;
            for (const AppWithUpdate& row : rows) checking.push_back(&row);
            return UpdateCheckCoordinator::runCheckWorkers(20, checking, context, {}, clock, pool);
        },
        [ids](UpdateEngine& e, std::vector<AppWithUpdate> checked) {
            e.applyApps(std::move(checked));
            e.unmarkChecking(ids);
        });
    for (const AppWithUpdate& row : rows) {
        // Adds a second mark to an identifier the whole run already marked, so both completions
        // are needed before it leaves the set.
        engine.markChecking({row.id()});
        engine.runInBackground(
            [context = engine.providerCheckContext(), installation = row.installation, &clock = harness.clock] {
                return UpdateCheckCoordinator::checkUpdateForApp(installation, context, clock);
            },
            [id = row.id()](UpdateEngine& e, std::optional<AppUpdateInfo> info) {
                EXPECT_TRUE(info);
                e.unmarkChecking({id});
            });
    }
    // The executor hasn't been pumped yet, so no completion can have removed a mark, however fast
    // the pool was.
    EXPECT_EQ(engine.checkingAppIds().size(), rows.size());

    ASSERT_TRUE(harness.main.runUntil([&] { return engine.checkingAppIds().empty(); }));
    EXPECT_EQ(offMain, 0);
    EXPECT_GT(changes, 0);
    // The initial apply and the one from the whole run. The single checks just unmark and don't
    // publish rows.
    EXPECT_EQ(engine.appsRevision(), 2);
    for (const AppWithUpdate& row : engine.apps()) EXPECT_EQ(row.updateInfo->latestVersion, "2.0");
}

}  // namespace
}  // namespace tandrel
