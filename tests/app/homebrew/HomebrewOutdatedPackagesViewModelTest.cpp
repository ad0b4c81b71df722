// The outdated-packages lists against the fake brew: full refresh and preload, their failures,
// finished jobs and application updates dropping rows, the publisher's updater; and the upgrade
// path end to end: a formula batch through the real preflight and the real job manager, and a
// preparation cancelled while the first preflight runs.

#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/shell/AppDelegate.h"
#include "app/list/AppWorkspace.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "process/ProcessRunner.h"
#include "support/FakeBrew.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = HomebrewOutdatedKind;
using test::FakeBrew;
using test::LogRecorder;
using test::TempDir;

HomebrewOutdatedItem row(std::string name, std::optional<std::string> installed = std::nullopt,
                         std::optional<std::string> latest = std::nullopt) {
    HomebrewOutdatedItem item;
    item.name = std::move(name);
    item.installedVersion = std::move(installed);
    item.latestVersion = std::move(latest);
    return item;
}

std::vector<std::string> names(const std::vector<HomebrewOutdatedItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.name);
    return result;
}

struct RecordingWorkspace final : AppWorkspace {
    std::vector<std::string> opened;
    void open(const fs::path& bundle) override { opened.push_back(bundle.string()); }
    void reveal(const fs::path&) override {}
    void copyText(const std::string&) override {}
    bool openURL(const Url& url) override {
        opened.push_back(url.absoluteString());
        return true;
    }
};

struct RecordingAlerts final : AlertPresenting {
    std::vector<AlertRequest> shown;
    void present(const AlertRequest& alert, std::function<void(int)> answered) override {
        shown.push_back(alert);
        answered(0);
    }
};

struct OutdatedFixture : ::testing::Test {
    TempDir dir;
    ManualMainExecutor main;
    FakeBrew brew{dir / "homebrew", dir / "Applications"};
    std::shared_ptr<DefaultShellExecutor> shell = std::make_shared<DefaultShellExecutor>(
        std::make_shared<ProcessRunner>(), 60,
        EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}});
    RecordingWorkspace workspace;
    RecordingAlerts alerts;
    BrewJobFinishedNotifications notifications;
    WorkerPool pool{3};

    HomebrewOutdatedPackagesViewModel::Options options(std::optional<Kind> kind) {
        HomebrewOutdatedPackagesViewModel::Options o;
        o.main = &main;
        o.pool = &pool;
        o.shell = shell;
        o.observedKind = kind;
        o.lookup.appArtifactURLResolver =
            HomebrewOutdatedPackagesViewModel::appArtifactResolverIn({dir / "Applications"});
        o.lookup.applicationURLResolver = [this](const std::string& id) -> std::optional<fs::path> {
            if (id == "com.logi.optionsplus") return dir / "Applications" / "Logi Options+.app";
            return std::nullopt;
        };
        o.notifications = &notifications;
        o.workspace = &workspace;
        o.alerts = &alerts;
        return o;
    }
    bool wait(const std::function<bool()>& condition) {
        return main.runUntil(condition, std::chrono::seconds(60));
    }
    void refresh(HomebrewOutdatedPackagesViewModel& model, Kind kind, bool force) {
        bool done = false;
        model.refresh(kind, force, [&] { done = true; });
        ASSERT_TRUE(wait([&] { return done; }));
    }
    void preload(HomebrewOutdatedPackagesViewModel& model, bool force) {
        bool done = false;
        model.loadOutdatedFormulae(force, [&] { done = true; });
        ASSERT_TRUE(wait([&] { return done; }));
    }
    void finished(BrewJob job, std::vector<PendingFormulaUpdate> pending = {}) {
        BrewJobFinishedNotification notification;
        notification.object = std::move(job);
        if (!pending.empty()) notification.userInfo = std::map<std::string, std::any>{{"pendingFormulaUpdates", pending}};
        notifications.emit(notification);
    }
};

TEST_F(OutdatedFixture, FullRefreshRunsThreeCommandsAndBrewUpdateWarningsAreLoggedRedacted) {
    LogRecorder log;
    brew.setAnswer("update", "", 1, 0, "fatal: x https://user:hunter2@example.com/repo\n");
    brew.setAnswer("outdated --formula --verbose", "wget (1.21.3) < 1.21.4\nGit (2.1) != 2.2\n");
    HomebrewOutdatedPackagesViewModel model(options(Kind::formula));
    std::vector<std::string> statuses;
    auto sub = model.didChange.subscribe([&](auto field) {
        if (field == HomebrewOutdatedPackagesViewModel::Field::loadingStatus)
            statuses.push_back(model.loadingStatus().value_or("-"));
    });
    refresh(model, Kind::formula, false);
    EXPECT_EQ(names(model.items()), (std::vector<std::string>{"Git", "wget"}));
    EXPECT_FALSE(model.currentErrorMessage());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Updating Homebrew index…", "Checking for outdated formulae…", "-"}));
    EXPECT_EQ(brew.invocations(), (std::vector<std::string>{"update", "outdated --formula --verbose"}));
    const auto warnings = log.messages("HomebrewOutdated");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("⚠️ HomebrewOutdatedPackagesViewModel: brew update warning: fatal: x"));
    EXPECT_EQ(warnings[0].find("hunter2"), std::string::npos);
    const auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("WARN") != std::string::npos; }));

    // Unforced: nothing runs; forced: all three again.
    refresh(model, Kind::formula, false);
    EXPECT_EQ(brew.invocations().size(), 2u);
    refresh(model, Kind::formula, true);
    EXPECT_EQ(brew.invocations().size(), 4u);
}

TEST_F(OutdatedFixture, FailuresOfTheFullRefreshAndThePreload) {
    {
        // No brew on the PATH: "which brew" fails and nothing else runs.
        auto o = options(Kind::cask);
        o.shell = std::make_shared<DefaultShellExecutor>(std::make_shared<ProcessRunner>(), 60,
                                                         EnvironmentMap{{"PATH", "/usr/bin:/bin"}});
        HomebrewOutdatedPackagesViewModel model(std::move(o));
        refresh(model, Kind::cask, true);
        EXPECT_EQ(model.currentErrorMessage(),
                  "Failed to fetch outdated casks: Homebrew is not installed or not in PATH.");
        EXPECT_TRUE(model.items().empty());
        EXPECT_TRUE(model.hasPreloaded());
        EXPECT_FALSE(model.isLoading());
        EXPECT_TRUE(brew.invocations().empty());
    }
    // Two brews behind one PATH entry: the second one fails.
    FakeBrew failing{dir / "failing", dir / "Applications"};
    failing.setAnswer("update", "");
    failing.setAnswer("outdated --formula --verbose", "oops", 1);
    brew.setAnswer("outdated --formula --verbose", "wget (1) < 2\n");
    fs::create_directories(dir / "switch");
    fs::create_symlink(brew.path(), dir / "switch" / "brew");
    auto o = options(Kind::formula);
    o.shell = std::make_shared<DefaultShellExecutor>(
        std::make_shared<ProcessRunner>(), 60, EnvironmentMap{{"PATH", (dir / "switch").string() + ":/usr/bin:/bin"}});
    HomebrewOutdatedPackagesViewModel model(std::move(o));
    preload(model, false);
    EXPECT_EQ(names(model.items()), std::vector<std::string>{"wget"});
    fs::remove(dir / "switch" / "brew");
    fs::create_symlink(failing.path(), dir / "switch" / "brew");
    preload(model, false);  // unforced after a load: nothing runs
    EXPECT_TRUE(failing.invocations().empty());
    preload(model, true);
    EXPECT_EQ(model.currentErrorMessage(), "Failed to fetch outdated formulae: oops");
    EXPECT_EQ(model.errorMessage(), "Failed to fetch outdated formulae: oops");
    EXPECT_EQ(names(model.items()), std::vector<std::string>{"wget"});  // the preload keeps the rows
    refresh(model, Kind::formula, true);
    EXPECT_EQ(model.currentErrorMessage(), "Failed to fetch outdated formulae: oops");
    EXPECT_TRUE(model.items().empty());  // the full refresh empties them
}

TEST_F(OutdatedFixture, APreloadCancelledDuringItsCommandPublishesNothing) {
    brew.setAnswer("outdated --formula --verbose", "wget (1) < 2\n", 0, 30);
    HomebrewOutdatedPackagesViewModel model(options(Kind::formula));
    std::stop_source stop;
    bool done = false;
    model.loadOutdatedFormulae(true, [&] { done = true; }, stop.get_token());
    ASSERT_TRUE(wait([&] { return !brew.invocations().empty(); }));
    stop.request_stop();
    ASSERT_TRUE(wait([&] { return done; }));
    EXPECT_TRUE(model.items().empty());
    EXPECT_FALSE(model.currentErrorMessage());
    EXPECT_FALSE(model.isLoading());
    EXPECT_TRUE(model.hasPreloaded());
}

TEST_F(OutdatedFixture, FinishedJobsDropTheRowsTheyBroughtUpToDate) {
    brew.setAnswer("outdated --formula --verbose", "git (1) < 2\nwget (1) < 2\nFirefox (1) < 2\n");
    brew.setAnswer("outdated --cask --greedy --verbose", "firefox (1) < 2\nFirefox (1) < 2\n");
    brew.setAnswer("info --cask --json=v2 Firefox firefox", "not json", 1);
    HomebrewOutdatedPackagesViewModel formulae(options(Kind::formula));
    HomebrewOutdatedPackagesViewModel casks(options(Kind::cask));
    preload(formulae, true);
    bool done = false;
    casks.loadOutdatedCasks(true, [&] { done = true; });
    ASSERT_TRUE(wait([&] { return done; }));
    ASSERT_EQ(names(casks.items()), (std::vector<std::string>{"firefox", "Firefox"}));

    auto job = [](BrewJobType type, std::vector<std::string> targets, BrewJobStatus status) {
        BrewJob j = BrewJob::queued(type, std::move(targets), "x", 0);
        j.status = status;
        return j;
    };
    finished(job(BrewJobType::upgradeCask, {"firefox"}, BrewJobStatus::failed), {{"wget", "1", "2"}});
    EXPECT_EQ(formulae.items().size(), 3u);
    finished(job(BrewJobType::upgradeCask, {"firefox"}, BrewJobStatus::success));
    EXPECT_EQ(names(casks.items()), std::vector<std::string>{"Firefox"});  // exact case only
    EXPECT_EQ(formulae.items().size(), 3u);
    BrewJob skipped = job(BrewJobType::upgradeFormula, {"git"}, BrewJobStatus::skipped);
    skipped.followUp = BrewJobFollowUp::none;
    finished(skipped);  // no batch: does not count
    EXPECT_EQ(formulae.items().size(), 3u);
    skipped.batchID = Uuid::random();
    finished(skipped);
    EXPECT_EQ(names(formulae.items()), (std::vector<std::string>{"Firefox", "wget"}));
    finished(job(BrewJobType::custom, {}, BrewJobStatus::success), {{"wget", "1", "2"}});
    EXPECT_EQ(names(formulae.items()), std::vector<std::string>{"Firefox"});
    EXPECT_EQ(casks.items().size(), 1u);
    finished(job(BrewJobType::upgradeAllFormulae, {}, BrewJobStatus::success));
    EXPECT_TRUE(formulae.items().empty());
    EXPECT_EQ(casks.items().size(), 1u);
}

TEST_F(OutdatedFixture, ReconcilingAnApplicationUpdateAndFiltering) {
    LogRecorder log;
    brew.setAnswer("outdated --cask --greedy --verbose", "firefox (1) < 124.0\nlibgit2 (1) < 2\nNoVersion\n");
    brew.setAnswer("info --cask --json=v2 firefox libgit2 NoVersion", "{}");
    HomebrewOutdatedPackagesViewModel model(options(Kind::cask));
    bool done = false;
    model.loadOutdatedCasks(true, [&] { done = true; });
    ASSERT_TRUE(wait([&] { return done; }));
    EXPECT_EQ(names(model.filteredItems("GIT")), std::vector<std::string>{"libgit2"});
    EXPECT_EQ(model.filteredItems("").size(), 3u);
    EXPECT_TRUE(model.filteredItems(" ").empty());

    model.reconcileCompletedAppUpdate("Firefox", "123.0", false);  // older: stays
    model.reconcileCompletedAppUpdate("NoVersion", "9", false);    // no latest version: stays
    EXPECT_EQ(model.items().size(), 3u);
    EXPECT_TRUE(log.messages("HomebrewOutdated").empty());
    model.reconcileCompletedAppUpdate("Firefox", "124.0", false);
    model.reconcileCompletedAppUpdate("noversion", "1", true);
    EXPECT_EQ(names(model.items()), std::vector<std::string>{"libgit2"});
    EXPECT_EQ(log.messages("HomebrewOutdated"),
              (std::vector<std::string>{"Reconciled completed application update with Homebrew cask Firefox",
                                        "Reconciled completed application update with Homebrew cask noversion"}));
}

TEST_F(OutdatedFixture, ThePublisherUpdaterOpensOnlyAnUpdaterOrAWebPage) {
    HomebrewOutdatedPackagesViewModel model(options(Kind::cask));
    struct Case {
        std::string name;
        std::optional<std::string> homepage;
        std::vector<std::string> opened;
        std::size_t alerts;
    };
    const Case cases[] = {
        {"bad name", "https://example.com", {}, 0},
        {"logi-options+", std::nullopt, {(dir / "Applications" / "Logi Options+.app").string()}, 0},
        {"foo", "https://example.com/foo", {"https://example.com/foo"}, 0},
        {"foo", "ftp://example.com/foo", {}, 1},
        {"foo", "file:///etc/passwd", {}, 1},
        {"foo", std::nullopt, {}, 1},
    };
    for (const Case& c : cases) {
        workspace.opened.clear();
        alerts.shown.clear();
        model.openPublisherUpdater(c.name, c.homepage ? Url::parse(*c.homepage) : std::nullopt);
        EXPECT_EQ(workspace.opened, c.opened) << c.name;
        EXPECT_EQ(alerts.shown.size(), c.alerts) << c.name;
    }
    EXPECT_EQ(alerts.shown.front().title, "Publisher update required");
}

// ---- the upgrade path end to end ----

struct UpgradeEndToEnd : OutdatedFixture {
    std::unique_ptr<BrewJobManager> jobs;
    std::unique_ptr<HomebrewUpgradeCoordinator> coordinator;
    WorkerPool preflightPool{2};

    void make(bool runsJobs) {
        BrewJobManager::Options o;
        o.main = &main;
        o.baseDirectory = dir / "support" / "Tandrel";
        o.automaticallyRunsJobs = runsJobs;
        o.executor.locations.prefixes = {brew.prefix()};
        o.applicationFolders = {dir / "Applications"};
        BrewCommandExecutor::Options b;
        b.processRunner = std::make_shared<ProcessRunner>();
        b.locator = BrewLocator::at(brew.path());
        o.commandExecutor = std::make_shared<BrewCommandExecutor>(std::move(b));
        o.caskFacts.isPackageInstaller = [](const std::string&) { return false; };
        o.caskFacts.isPackageBased = [](const std::string&) { return false; };
        jobs = std::make_unique<BrewJobManager>(std::move(o));
        HomebrewUpgradeCoordinator::Options c;
        c.jobs = jobs.get();
        c.main = &main;
        c.pool = &preflightPool;
        c.prepare = [this](const HomebrewOutdatedItem& item, Kind kind, std::stop_token stop) {
            HomebrewUpgradePreflight preflight{shell, HomebrewOutdatedPackagesViewModel::appArtifactResolverIn(
                                                          {dir / "Applications"})};
            return preflight.prepare(item, kind, stop);
        };
        coordinator = std::make_unique<HomebrewUpgradeCoordinator>(std::move(c));
    }
    void formula(const std::string& name, const std::string& from, const std::string& to, int infoSleep = 0) {
        brew.setAnswer("info --formula --json=v2 " + name,
                       R"({"formulae":[{"name":")" + name + R"(","installed":[{"version":")" + from + R"("}]}],"casks":[]})",
                       0, infoSleep);
        brew.setAnswer("outdated --formula --json=v2 " + name,
                       R"({"formulae":[{"name":")" + name + R"(","installed_versions":[")" + from +
                           R"("],"current_version":")" + to + R"("}],"casks":[]})",
                       1);
        brew.addFormula(name);
    }
    ~UpgradeEndToEnd() override {
        coordinator.reset();
        if (jobs) main.runUntil([&] { return !jobs->isQueueRunning(); }, std::chrono::seconds(60));
    }
};

TEST_F(UpgradeEndToEnd, AFormulaBatchRunsThroughTheRealJobManager) {
    LogRecorder log;
    make(true);
    formula("wget", "1.21.3", "1.21.4");
    formula("git", "2.1", "2.2");
    brew.setAnswer("outdated --formula --verbose", "wget (1.21.3) < 1.21.4\ngit (2.1) < 2.2\nlibpng (1) < 2\n");
    auto o = options(Kind::formula);
    o.notifications = &jobs->didFinishBrewJob;
    o.coordinator = coordinator.get();
    HomebrewOutdatedPackagesViewModel formulae(std::move(o));
    preload(formulae, true);
    ASSERT_EQ(formulae.items().size(), 3u);

    std::optional<std::optional<Uuid>> batch;
    coordinator->upgrade({row("wget"), row("git"), row("wget")}, Kind::formula,
                         [&](std::optional<Uuid> id) { batch = id; });
    ASSERT_TRUE(wait([&] { return batch.has_value(); }));
    ASSERT_TRUE(*batch);
    ASSERT_TRUE(wait([&] {
        return std::ranges::all_of(jobs->jobs(), [](const BrewJob& j) { return j.status == BrewJobStatus::success; });
    }));
    ASSERT_TRUE(wait([&] { return formulae.items().size() == 1; }));
    EXPECT_EQ(names(formulae.items()), std::vector<std::string>{"libpng"});

    ASSERT_EQ(jobs->jobs().size(), 2u);
    for (const auto& job : jobs->jobs()) EXPECT_EQ(job.batchID, *batch);
    std::vector<std::string> upgrades;
    for (const auto& call : brew.invocations())
        if (call.starts_with("upgrade")) upgrades.push_back(call);
    EXPECT_EQ(upgrades, (std::vector<std::string>{"upgrade --formula wget", "upgrade --formula git"}));
    const auto lines = log.messages("HomebrewUpgrade");
    EXPECT_EQ(lines, (std::vector<std::string>{"Preparing Homebrew batch=" + (*batch)->text() + " kind=formula count=2",
                                               "Prepared Homebrew batch=" + (*batch)->text() + " cancelled=false"}));
}

TEST_F(UpgradeEndToEnd, CancellingPreparationRunsOneInfoAndNoUpgrade) {
    make(true);
    formula("a", "1", "2", 2);
    formula("b", "1", "2");
    formula("c", "1", "2");
    std::optional<std::optional<Uuid>> batch;
    coordinator->upgrade({row("a"), row("b"), row("c")}, Kind::formula, [&](std::optional<Uuid> id) { batch = id; });
    ASSERT_TRUE(wait([&] { return !brew.invocations().empty(); }));  // the first info is running
    coordinator->cancelPreparation(Kind::formula);
    ASSERT_TRUE(wait([&] { return batch.has_value(); }));
    main.runPending();
    ASSERT_EQ(jobs->jobs().size(), 3u);
    for (const auto& job : jobs->jobs()) {
        EXPECT_EQ(job.status, BrewJobStatus::cancelled);
        EXPECT_EQ(job.followUp, BrewJobFollowUp::retry);
        EXPECT_EQ(job.outcomeDetail, "Cancelled before execution. No command was started.");
    }
    // The running preflight of a finished (its update check included); nothing else ran.
    EXPECT_EQ(brew.invocations(),
              (std::vector<std::string>{"info --formula --json=v2 a", "outdated --formula --json=v2 a"}));
}

TEST_F(UpgradeEndToEnd, UpgradeAllHandsEveryRowOverOnce) {
    make(false);
    formula("wget", "1", "2");
    brew.setAnswer("outdated --formula --verbose", "wget (1) < 2\n");
    auto o = options(Kind::formula);
    o.coordinator = coordinator.get();
    HomebrewOutdatedPackagesViewModel model(std::move(o));
    preload(model, true);
    model.upgradeAll(Kind::formula);
    model.upgradeAll(Kind::formula);  // while the first runs: nothing
    EXPECT_TRUE(model.isUpgradingAll());
    ASSERT_TRUE(wait([&] { return !model.isUpgradingAll(); }));
    EXPECT_EQ(jobs->jobs().size(), 1u);
    EXPECT_EQ(jobs->jobs().front().command, "brew upgrade --formula wget");
}

}  // namespace
}  // namespace tandrel
