/*
 * Tests what happens to an application's row after an update has run. The reconciler gets its
 * surroundings as functions, which the fixture backs with plain members: a row list it reads and
 * writes back, a reload result chosen by the test, and counters for scans, checks and cask work. A
 * test sets up a row and the reload result, calls reconcileAppEntry, and then looks at the rows,
 * the preferences and the counters. A changed version clears old suppressions and triggers a new
 * check, while an unchanged one is either suppressed or answered with a scan. One test runs six
 * reconciliations from worker threads while the test thread serves as the main thread.
 */
#include "engine/PostUpdateReconciler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

// Members are destroyed in reverse order, so the reconciler goes first, then the store, and then
// the defaults, clock and executor that they were built with.
struct PostUpdateReconcilerTest : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    std::unique_ptr<PreferencesStore> store;
    std::vector<AppWithUpdate> rows;
    // What the reload function returns; empty stands for an application that could not be read
    // from disk.
    std::optional<AppInstallation> reloaded;
    int scans = 0, storeInvalidations = 0;
    std::vector<AppInstallation> checks;
    std::vector<std::tuple<std::string, std::string, bool>> caskReconciliations;
    std::unique_ptr<PostUpdateReconciler> reconciler;

    void SetUp() override {
        PreferencesStore::Options o;
        o.homeFolder = dir / "home";
        store = std::make_unique<PreferencesStore>(defaults, main, clock, std::move(o));
        PostUpdateReconciler::Functions f;
        f.currentApps = [this] { return rows; };
        f.applyApps = [this](std::vector<AppWithUpdate> applied) { rows = std::move(applied); };
        f.scanForApps = [this] { ++scans; };
        f.checkUpdateForApp = [this](const AppInstallation& installation) { checks.push_back(installation); };
        f.reconcileCask = [this](const std::string& token, const std::string& version, bool force) {
            caskReconciliations.emplace_back(token, version, force);
        };
        f.invalidateMasOutdated = [this] { ++storeInvalidations; };
        f.reloadInstallation = [this](const AppWithUpdate&) { return reloaded; };
        reconciler = std::make_unique<PostUpdateReconciler>(main, *store, std::move(f));
    }

    // Also replaces the fixture's whole list with this one row, so a test starts from a single
    // known entry. Version 1.0 is installed and 2.0 is offered; a Homebrew row is adopted under
    // the token "editor", which is what the cask reconciliation later receives.
    AppWithUpdate row(const std::string& provider) {
        AppInstallation installation =
            test::makeInstallation("1.0", "100", "com.example.editor", dir / "Editor.app", provider);
        installation.name = "Editor";
        if (provider == "homebrew") installation.homebrewStatus = HomebrewStatus::adopted("editor");
        AppWithUpdate r;
        r.installation = installation;
        r.updateInfo = test::makeCandidate("2.0", "200", provider);
        rows = {r};
        return r;
    }
};

TEST_F(PostUpdateReconcilerTest, AChangedVersionClearsTheSuppressionAndChecksAgain) {
    // Entries have the form bundle identifier::version. The editor's entry names 1.5, neither the
    // old 1.0 nor the new 2.0, so its removal shows that clearing goes by bundle and not by
    // version. The other application's entries must survive.
    store->setCompletedLauncherUpdates({"com.example.editor::1.5", "com.example.other::3.0"});
    store->setBrewCaskRevisionBundleIDs({"com.example.editor", "com.example.other"});
    const AppWithUpdate before = row("homebrew");
    reloaded = before.installation;
    reloaded->currentVersion = "2.0";
    reconciler->reconcileAppEntry(before, true);

    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].installation.currentVersion, "2.0");
    // The old offer of 2.0 is dropped because that version is now installed, and the check
    // requested below looks for a newer one.
    EXPECT_FALSE(rows[0].updateInfo);
    EXPECT_EQ(store->settings().completedLauncherUpdates, std::set<std::string>{"com.example.other::3.0"});
    EXPECT_EQ(store->settings().brewCaskRevisionBundleIDs, std::set<std::string>{"com.example.other"});
    EXPECT_EQ(storeInvalidations, 1);
    ASSERT_EQ(checks.size(), 1u);
    // The check receives the reloaded installation, not the one from before the update.
    EXPECT_EQ(checks[0].currentVersion, "2.0");
    ASSERT_EQ(caskReconciliations.size(), 1u);
    EXPECT_EQ(std::get<0>(caskReconciliations[0]), "editor");
    EXPECT_EQ(scans, 0);
}

// Update All reconciles its applications side by side: each reads the list and writes it back
// in one stretch on the main thread, so every row ends with its new version (none is lost to a
// write between another's read and write).
TEST_F(PostUpdateReconcilerTest, SideBySideReconciliationsKeepEveryRow) {
    std::vector<AppWithUpdate> before;
    for (int i = 0; i < 6; ++i) {
        AppInstallation installation = test::makeInstallation("1.0", "100", "com.example.app" + std::to_string(i),
                                                              dir / ("App" + std::to_string(i) + ".app"), "sparkle");
        installation.name = "App" + std::to_string(i);
        AppWithUpdate r;
        r.installation = installation;
        r.updateInfo = test::makeCandidate("2.0", "200", "sparkle");
        before.push_back(r);
    }
    rows = before;
    // Counts list accesses made away from the main thread. The list has no lock, so confining it
    // to that thread is what prevents races between the workers.
    std::atomic<int> offMain{0};
    PostUpdateReconciler::Functions f;
    f.currentApps = [&] {
        if (!main.isMainThread()) ++offMain;
        return rows;
    };
    f.applyApps = [&](std::vector<AppWithUpdate> applied) {
        if (!main.isMainThread()) ++offMain;
        rows = std::move(applied);
    };
    f.reloadInstallation = [](const AppWithUpdate& row) -> std::optional<AppInstallation> {
        AppInstallation updated = row.installation;
        updated.currentVersion = "2.0";
        return updated;
    };
    PostUpdateReconciler sideBySide(main, *store, std::move(f));
    std::atomic<int> done{0};
    {
        std::vector<std::jthread> workers;
        for (const AppWithUpdate& row : before)
            workers.emplace_back([&, row] {
                sideBySide.reconcileAppEntry(row, true);
                ++done;
            });
        // The test thread runs the main-thread work until all six workers have finished. The
        // jthreads join when the block ends, so joining before this point would leave nobody to
        // serve them.
        ASSERT_TRUE(main.runUntil([&] { return done.load() == 6; }));
    }
    EXPECT_EQ(offMain.load(), 0);
    ASSERT_EQ(rows.size(), 6u);
    for (const AppWithUpdate& row : rows) EXPECT_EQ(row.installation.currentVersion, "2.0") << row.installation.name;
}

// An update that reported success but left the version on disk as it was: the offered version is
// suppressed where the source's policy allows it, otherwise the library is scanned again.
TEST_F(PostUpdateReconcilerTest, AnUnchangedVersionIsSuppressedByTheSourcesPolicy) {
    // One case: the source, whether its brew command succeeded, and whether the offered version
    // should end up suppressed. Sparkle is suppressed even with the flag false, Homebrew only with
    // it true, and the App Store not even then.
    struct Row {
        const char* name;
        std::string provider;
        bool brewCommandSucceeded;
        bool suppressed;
    };
    const std::vector<Row> cases = {
        {"Sparkle", "sparkle", false, true},
        {"Homebrew after a successful command", "homebrew", true, true},
        {"Homebrew after a failed command", "homebrew", false, false},
        {"App Store", "appStore", true, false},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the suppression left by the previous case and its scan
        // count are cleared first.
        store->setCompletedLauncherUpdates({});
        scans = 0;
        const AppWithUpdate before = row(c.provider);
        reloaded = std::nullopt;  // unreadable: the old installation stands
        reconciler->reconcileAppEntry(before, c.brewCommandSucceeded);
        // The key holds the offered version 2.0, not the installed 1.0, so a later release such as
        // 2.1 would have a different key.
        EXPECT_EQ(store->settings().completedLauncherUpdates.contains("com.example.editor::2.0"), c.suppressed);
        EXPECT_EQ(scans, c.suppressed ? 0 : 1);
        ASSERT_EQ(rows.size(), 1u);
        if (c.suppressed) {
            // A suppressed row keeps its candidate, but the latest version now reads 1.0, the same
            // as the installed one, and the row no longer counts as having an update.
            ASSERT_TRUE(rows[0].updateInfo);
            EXPECT_EQ(rows[0].updateInfo->latestVersion, "1.0");
            EXPECT_FALSE(rows[0].baseIsUpdateAvailable);
        }
        // This list is not reset between cases, so a check requested by an earlier case would
        // still show here.
        EXPECT_TRUE(checks.empty());
    }
}

TEST_F(PostUpdateReconcilerTest, CaskRevisionPattern) {
    struct Row {
        const char* installed;
        const char* cask;
        bool holds;
    };
    for (const Row& r : std::vector<Row>{{"4.2", "4.2.1056,a1b2", true},
                                         {"4.2", "4.3.1056", false},
                                         {"4.2", "4.2", false},
                                         {"1.0", "1.0.5", true},
                                         {"1.0", "1.0.5.2", false},
                                         {" 1.0\n", "1.0.5", true}}) {
        SCOPED_TRACE(std::string(r.installed) + " / " + r.cask);
        EXPECT_EQ(PostUpdateReconciler::caskRevisionPatternHolds(r.installed, r.cask), r.holds);
    }
}

}  // namespace
}  // namespace tandrel
