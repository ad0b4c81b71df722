// Homebrew work the engine starts: the outdated-formula parser, adoption jobs and their follow-up,
// the formula auto-upgrade, and the history of finished formula jobs.
#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "homebrew/BrewJobHistoryRecorder.h"
#include "homebrew/HomebrewFormulaAutoUpgradeCoordinator.h"
#include "homebrew/OutdatedFormulaLineParser.h"
#include "engine/UpdateEngine.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::runOffMain;

// The job manager's side, as the engine's producers see it.
struct FakeBrewJobs final : BrewJobQueueing {
    std::vector<BrewJob> list;
    bool terminal = false;
    std::vector<std::tuple<std::string, std::string, UpdateLogLevel>> events;
    int saves = 0;
    int queueStarts = 0;

    const std::vector<BrewJob>& jobs() const override { return list; }
    void insertJobAtFront(BrewJob job) override { list.insert(list.begin(), std::move(job)); }
    bool isTerminalVisible() const override { return terminal; }
    void setTerminalVisible(bool visible) override { terminal = visible; }
    std::optional<BrewJob> activeJob(HomebrewOutdatedKind kind, std::string_view name) const override {
        for (const BrewJob& job : list) {
            if (packageKind(job.type) != kind || !isOpen(job.status)) continue;
            if (job.targets.empty() || std::ranges::find(job.targets, name) != job.targets.end()) return job;
        }
        return std::nullopt;
    }
    void logEvent(const BrewJob&, std::string_view event, std::string_view detail, UpdateLogLevel level) override {
        events.emplace_back(std::string(event), std::string(detail), level);
    }
    void saveJobs() override { ++saves; }
    void startQueueIfNeeded() override { ++queueStarts; }
};

// ---- outdated-formula parser ----

TEST(OutdatedFormulaLineParserTest, ReadsNamesAndVersionsInOutputOrder) {
    using U = PendingFormulaUpdate;
    struct Case {
        const char* name;
        std::string output;
        std::vector<U> expected;
    };
    const std::vector<Case> cases = {
        {"headings, warnings, several versions, a bare name, a repeated name",
         "==> Outdated Formulae\nWarning: x\nfoo (1.0, 1.1) != 1.2\nbar\nfoo (0.9) < 1.0\n",
         {{"foo", "1.0, 1.1", "1.2"}, {"bar", "?", "?"}}},
        {"nothing", "", {}},
        {"blank lines only", "\n  \n\t\n", {}},
        {"warning in any case", "WARNING: stale\nwarning: also\n", {}},
        {"spaces around a line", "   git (2.40.0) < 2.41.0   \n", {{"git", "2.40.0", "2.41.0"}}},
        {"text that does not fit", "node is pinned at 18\n", {{"node", "?", "?"}}},
        {"names are case-sensitive", "Foo (1) < 2\nfoo (1) < 3\n", {{"Foo", "1", "2"}, {"foo", "1", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseBrewOutdatedVerboseLine(c.output), c.expected);
    }
}

// ---- adoption ----

AppInstallation app(const std::string& name, HomebrewStatus status) {
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                          "/Applications/" + name + ".app");
    installation.name = name;
    installation.homebrewStatus = std::move(status);
    return installation;
}

TEST(HomebrewAdoptionTokenTest, TokensAreChosenAndChecked) {
    const HomebrewAdoptionCandidate alpha{"alpha", "1.0", std::nullopt, std::nullopt};
    const HomebrewAdoptionCandidate beta{"beta", "2.0", std::nullopt, std::nullopt};
    const AppInstallation two = app("Two", HomebrewStatus::multipleAdoptionCandidates({alpha, beta}));
    struct Case {
        const char* name;
        AppInstallation installation;
        std::map<Uuid, std::string> selections;
        std::string expected;  // the token, or the error's text
    };
    const std::vector<Case> cases = {
        {"one candidate", app("Zoom", HomebrewStatus::eligibleForAdoption("zoom", "6.0")), {}, "zoom"},
        {"a selection among several", two, {{two.id, "beta"}}, "beta"},
        {"several without a selection", two, {}, "Homebrew installation failed: Choose a Homebrew cask for Two before adopting."},
        {"a selection that is not offered", app("One", HomebrewStatus::eligibleForAdoption("one", "1")),
         {{app("One", HomebrewStatus::unknown()).id, "other"}},
         "Homebrew installation failed: Selected Homebrew cask is not available for One: other"},
        {"adopted already", app("A", HomebrewStatus::adopted("a")), {}, "This app is not eligible for Homebrew adoption"},
        {"not supported", app("N", HomebrewStatus::notSupported()), {}, "This app is not eligible for Homebrew adoption"},
        {"unknown", app("U", HomebrewStatus::unknown()), {}, "This app is not eligible for Homebrew adoption"},
        {"an option", app("X", HomebrewStatus::eligibleForAdoption("-rf", "1")), {},
         "Homebrew installation failed: Unsafe Homebrew cask token: -rf"},
        {"a space", app("S", HomebrewStatus::eligibleForAdoption("a b", "1")), {},
         "Homebrew installation failed: Unsafe Homebrew cask token: a b"},
        {"a trailing line break", app("Z", HomebrewStatus::eligibleForAdoption("zoom\n", "1")), {},
         "Homebrew installation failed: Unsafe Homebrew cask token: zoom\n"},
        {"tap characters", app("T", HomebrewStatus::eligibleForAdoption("font-a_b.c@2+x", "1")), {}, "font-a_b.c@2+x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = UpdateEngine::resolveAdoptionToken(c.installation, c.selections);
        EXPECT_EQ(resolved ? resolved->second : resolved.error().description(), c.expected);
    }
}

struct AdoptionTest : ::testing::Test {
    test::LibraryServices library;
    FakeBrewJobs jobs;
    BrewJobFinishedNotifications notifications;
    int caskIndexReloads = 0;
    int inventoryRefreshes = 0;
    test::EngineHarness harness{false, [this](UpdateEngine::Dependencies& d) {
                                    library.install(d);
                                    d.brewJobs = &jobs;
                                    d.brewJobNotifications = &notifications;
                                    d.wallClock = [] { return 1.76e9; };
                                    d.hooks.reloadCaskIndex = [this] { ++caskIndexReloads; };
                                    d.hooks.refreshCaskInventory = [this] { ++inventoryRefreshes; };
                                }};
    UpdateEngine& engine = *harness.engine;
    test::LogRecorder log;
};

TEST_F(AdoptionTest, OneApplicationQueuesOneAdoptCaskJobAndShowsTheTerminal) {
    const AppInstallation zoom = app("Zoom", HomebrewStatus::eligibleForAdoption("zoom", "6.0"));
    harness.preferences->setIgnoredAppIds({zoom.id});
    ASSERT_TRUE(engine.adoptWithHomebrew({zoom}, {}));
    ASSERT_EQ(jobs.list.size(), 1u);
    const BrewJob& job = jobs.list.front();
    EXPECT_EQ(job.type, BrewJobType::adoptCask);
    EXPECT_EQ(job.command, "brew install --cask --adopt zoom");
    EXPECT_EQ(job.targets, std::vector<std::string>{"zoom"});
    EXPECT_EQ(job.status, BrewJobStatus::queued);
    EXPECT_EQ(job.createdAt, 1.76e9);
    EXPECT_EQ(job.logFileName, job.id.text() + ".log");
    EXPECT_EQ(job.pendingAdoptions,
              (std::vector<PendingHomebrewAdoption>{{"Zoom", "com.example.Zoom", "/Applications/Zoom.app", true}}));
    EXPECT_EQ(jobs.events, (std::vector<std::tuple<std::string, std::string, UpdateLogLevel>>{
                               {"queued", "Queued Adopt with Homebrew.", UpdateLogLevel::info}}));
    EXPECT_TRUE(jobs.terminal);
    EXPECT_EQ(jobs.saves, 1);
    EXPECT_EQ(jobs.queueStarts, 1);
    EXPECT_EQ(log.messages("UpdateEngine"), std::vector<std::string>{"Queued Homebrew adoption for zoom"});
}

TEST_F(AdoptionTest, SeveralApplicationsQueueOneAdoptAllJobInInputOrder) {
    jobs.list.push_back(BrewJob::queued(BrewJobType::custom, {}, "brew doctor", 1));
    ASSERT_TRUE(engine.adoptWithHomebrew({app("B", HomebrewStatus::eligibleForAdoption("b", "1")),
                                          app("A", HomebrewStatus::eligibleForAdoption("a", "1"))},
                                         {}));
    ASSERT_EQ(jobs.list.size(), 2u);
    const BrewJob& job = jobs.list.front();
    EXPECT_EQ(job.type, BrewJobType::adoptAllCasks);
    EXPECT_EQ(job.command, "brew install --cask --adopt b a");
    EXPECT_EQ(std::get<1>(jobs.events.at(0)), "Queued Adopt All with Homebrew.");
    EXPECT_EQ(job.pendingAdoptions.at(0).name, "B");
    EXPECT_EQ(log.messages("UpdateEngine"), std::vector<std::string>{"Queued Homebrew adoption for b, a"});
}

TEST_F(AdoptionTest, FailedRequestsQueueNothing) {
    const AppInstallation pinned = app("P", HomebrewStatus::eligibleForAdoption("p", "1"));
    const AppInstallation other = app("O", HomebrewStatus::eligibleForAdoption("o", "1"));
    const std::string branchMessage =
        "Choose Latest version in Version branch before adopting this app with Homebrew. Homebrew cannot preserve the "
        "selected maintenance branch.";
    EXPECT_EQ(engine.adoptWithHomebrew({}, {}).error().description(), "This app is not eligible for Homebrew adoption");
    EXPECT_EQ(engine.adoptWithHomebrew({other, app("X", HomebrewStatus::eligibleForAdoption("-x", "1"))}, {})
                  .error()
                  .description(),
              "Homebrew installation failed: Unsafe Homebrew cask token: -x");
    harness.preferences->setVersionBranchSelection(VersionBranchSelection{1, "sparkle"}, pinned);
    EXPECT_EQ(engine.adoptWithHomebrew({other, pinned}, {}).error().description(), branchMessage);
    harness.preferences->setVersionBranchSelection(std::nullopt, pinned);
    engine.setIsChangingVersionBranch(true);
    EXPECT_EQ(engine.adoptWithHomebrew({other}, {}).error().description(), branchMessage);
    EXPECT_TRUE(jobs.list.empty());
    EXPECT_FALSE(jobs.terminal);
    EXPECT_TRUE(log.messages("UpdateEngine").empty());
}

TEST_F(AdoptionTest, FollowUpRescansAndIgnoresAgainWhatWasIgnored) {
    harness.preferences->setScanPaths(library.scanPaths());
    test::BundleBuilder(library.applications).name("Zoom").bundleIdentifier("us.zoom.xos").version("6.0").write();
    test::BundleBuilder(library.applications).name("Slack").bundleIdentifier("com.slack").version("4.0").write();
    const std::vector<PendingHomebrewAdoption> adoptions = {
        {"Zoom", "us.zoom.xos", "/elsewhere/Zoom.app", true},
        {"Slack", "com.slack", "/elsewhere/Slack.app", false},
        {"Gone", "com.gone", "/elsewhere/Gone.app", true},
    };
    runOffMain(harness.main, [&] { UpdateEngine::restoreAfterHomebrewAdoption(harness.engine, adoptions); });
    EXPECT_EQ(caskIndexReloads, 1);
    EXPECT_EQ(inventoryRefreshes, 1);
    const auto& ignored = harness.preferences->settings().ignoredAppIds;
    ASSERT_EQ(ignored.size(), 1u);
    const auto rows = engine.currentAppsSnapshot();
    const auto zoom = std::ranges::find_if(rows, [](const AppWithUpdate& r) { return r.installation.bundleIdentifier == "us.zoom.xos"; });
    ASSERT_NE(zoom, rows.end());
    EXPECT_TRUE(ignored.contains(zoom->id()));
    EXPECT_EQ(log.messages("UpdateEngine").back(), "Restoring ignored status for adopted app: Zoom");

    runOffMain(harness.main, [&] { UpdateEngine::restoreAfterHomebrewAdoption(harness.engine, {}); });
    EXPECT_EQ(caskIndexReloads, 1);  // an empty list does nothing
}

TEST_F(AdoptionTest, TheEngineFollowsUpFinishedJobs) {
    harness.preferences->setScanPaths(library.scanPaths());
    test::BundleBuilder(library.applications).name("Zoom").bundleIdentifier("us.zoom.xos").version("6.0").write();
    BrewJob adoption = BrewJob::queued(BrewJobType::adoptCask, {"zoom"}, "brew install --cask --adopt zoom", 1);
    adoption.pendingAdoptions = {{"Zoom", "us.zoom.xos", "/Applications/Zoom.app", true}};
    BrewJob formulae = BrewJob::queued(BrewJobType::upgradeAllFormulae, {"git"}, "brew upgrade --formula", 1);
    formulae.status = BrewJobStatus::success;

    // A failed adoption is not followed up; the formula job's upgrade enters the history.
    adoption.status = BrewJobStatus::failed;
    notifications.emit({adoption, std::map<std::string, std::any>{}});
    notifications.emit({formulae, std::map<std::string, std::any>{
                                      {"pendingFormulaUpdates", std::vector<PendingFormulaUpdate>{{"git", "1", "2"}}}}});
    ASSERT_TRUE(harness.main.runUntil([&] { return harness.preferences->allUpdateHistory().size() == 1; }));
    EXPECT_EQ(caskIndexReloads, 0);

    adoption.status = BrewJobStatus::success;
    notifications.emit({adoption, std::map<std::string, std::any>{}});
    ASSERT_TRUE(harness.main.runUntil([&] { return harness.preferences->settings().ignoredAppIds.size() == 1; }));
    EXPECT_EQ(caskIndexReloads, 1);
    EXPECT_EQ(engine.currentAppsSnapshot().at(0).installation.bundleIdentifier, "us.zoom.xos");
    EXPECT_TRUE(harness.preferences->settings().ignoredAppIds.contains(engine.currentAppsSnapshot().at(0).id()));

    // An open job of the job manager holds back a version-branch change.
    EXPECT_TRUE(engine.canChangeVersionBranch());
    jobs.list.push_back(BrewJob::queued(BrewJobType::upgradeCask, {"zoom"}, "brew upgrade --cask zoom", 1));
    EXPECT_FALSE(engine.canChangeVersionBranch());
}

// ---- formula auto-upgrade ----

// A shell whose answers the test sets by command line; records the lines it ran.
struct ScriptedShell final : ShellExecutor {
    std::map<std::string, std::expected<ShellResult, ProcessRunnerError>, std::less<>> answers;
    std::vector<std::string> ran;
    std::expected<ShellResult, ProcessRunnerError> run(std::string_view line, const EnvironmentMap&, std::stop_token) override {
        ran.emplace_back(line);
        const auto found = answers.find(line);
        return found != answers.end() ? found->second : std::expected<ShellResult, ProcessRunnerError>(ShellResult{1, "", ""});
    }
};

struct FormulaAutoUpgradeTest : ::testing::Test {
    ManualMainExecutor main;
    WorkerPool pool{2};
    FakeBrewJobs jobs;
    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    bool preparing = false;
    bool installerBusy = false;
    test::LogRecorder log;
    HomebrewFormulaAutoUpgradeCoordinator::Services services() {
        return {&main, &pool, &jobs, [this] { return preparing; }, [this] { return installerBusy; }, shell, [] { return 1.76e9; }};
    }
    void answer(const std::string& line, int exit, std::string out = "") { shell->answers[line] = ShellResult{exit, std::move(out), ""}; }
    void runNow() {
        runOffMain(main, [&] { HomebrewFormulaAutoUpgradeCoordinator::run(services()); });
    }
    std::vector<std::string> messages() { return log.messages("HomebrewFormulaAutoUpgradeCoordinator"); }
};

TEST_F(FormulaAutoUpgradeTest, ThreeOutdatedFormulaeQueueOneJobWithoutOpeningTheTerminal) {
    answer("which brew", 0, "/opt/homebrew/bin/brew\n");
    answer("brew update", 1);  // a failed update does not stop the run
    answer("brew outdated --formula --verbose", 0, "a (1) < 2\nb (3) < 4\nc (5) != 6\n");
    runNow();
    EXPECT_EQ(shell->ran, (std::vector<std::string>{"which brew", "brew update", "brew outdated --formula --verbose"}));
    ASSERT_EQ(jobs.list.size(), 1u);
    const BrewJob& job = jobs.list.front();
    EXPECT_EQ(job.type, BrewJobType::upgradeAllFormulae);
    EXPECT_EQ(job.command, "brew upgrade --formula");
    EXPECT_EQ(job.targets, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(job.pendingFormulaUpdates.size(), 3u);
    EXPECT_EQ(std::get<1>(jobs.events.at(0)), "Queued Upgrade All Formulae.");
    EXPECT_FALSE(jobs.terminal);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Found 3 outdated formulae for auto-upgrade: a, b, c",
                                                    "Queueing auto-upgrade job with 3 pending formula updates"}));
}

TEST_F(FormulaAutoUpgradeTest, StopsEarlyWithoutALine) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {"a job waiting for permission", [this] {
             jobs.list.push_back(BrewJob::queued(BrewJobType::custom, {}, "x", 1));
             jobs.list.back().status = BrewJobStatus::needsPermission;
         }, {}},
        {"a batch being prepared", [this] { preparing = true; }, {}},
        {"the cask installer busy", [this] { installerBusy = true; }, {}},
        {"no brew", [this] { answer("which brew", 1); }, {"which brew"}},
        {"outdated fails", [this] {
             answer("which brew", 0);
             answer("brew outdated --formula --verbose", 2);
         }, {"which brew", "brew update", "brew outdated --formula --verbose"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jobs.list.clear();
        preparing = installerBusy = false;
        shell->answers.clear();
        shell->ran.clear();
        c.arrange();
        const std::size_t before = jobs.list.size();
        runNow();
        EXPECT_EQ(shell->ran, c.ran);
        EXPECT_EQ(jobs.list.size(), before);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(FormulaAutoUpgradeTest, NothingOutdatedOrAlreadyQueued) {
    answer("which brew", 0);
    answer("brew outdated --formula --verbose", 0, "\n");
    runNow();
    EXPECT_EQ(messages(), std::vector<std::string>{"No outdated formulae found for auto-upgrade"});

    // A single formula with an open job of its own (a finished one does not count).
    BrewJob open = BrewJob::queued(BrewJobType::upgradeFormula, {"git"}, "brew upgrade git", 1);
    open.status = BrewJobStatus::running;
    main.runPending();
    HomebrewFormulaAutoUpgradeCoordinator::queueUpgradeJob(services(), {{"git", "1", "2"}}, {"git"});
    EXPECT_EQ(jobs.list.size(), 1u);  // queued: nothing was open
    jobs.list = {};
    FakeBrewJobs busy;
    busy.list = {open};
    auto s = services();
    s.jobs = &busy;
    const std::size_t before = messages().size();
    HomebrewFormulaAutoUpgradeCoordinator::queueUpgradeJob(s, {{"git", "1", "2"}}, {"git"});
    EXPECT_EQ(busy.list.size(), 1u);
    EXPECT_EQ(messages().size(), before + 1);
    EXPECT_EQ(messages().back(), "Formula upgrade already queued, skipping");
}

TEST(FormulaAutoUpgradeStartTest, NeedsBothSettings) {
    test::EngineHarness harness;
    FakeBrewJobs jobs;
    auto shell = std::make_shared<ScriptedShell>();
    const auto startWith = [&](bool autoUpgrade, bool homebrew) {
        auto pool = std::make_unique<WorkerPool>(1);
        harness.preferences->setAutoUpgradeHomebrewFormulae(autoUpgrade);
        harness.preferences->setEnableHomebrew(homebrew);
        HomebrewFormulaAutoUpgradeCoordinator::start(*harness.preferences,
                                                     {&harness.main, pool.get(), &jobs, {}, {}, shell, {}});
        runOffMain(harness.main, [&] { pool.reset(); });  // waits for any started work
    };
    startWith(true, false);
    startWith(false, true);
    EXPECT_TRUE(shell->ran.empty());
    startWith(true, true);
    EXPECT_EQ(shell->ran, std::vector<std::string>{"which brew"});
}

// ---- job history ----

struct HistoryTest : ::testing::Test {
    test::EngineHarness harness;
    WorkerPool pool{1};
    BrewJobFinishedNotifications notifications;
    double now = 1.76e9;
    test::LogRecorder log;
    BrewJobHistoryRecorder::Services services() { return {harness.preferences.get(), &harness.main, &pool, [this] { return now += 1; }}; }
    std::vector<std::string> messages() { return log.messages("BrewJobHistoryRecorder"); }
};

BrewJob finishedJob(BrewJobStatus status, BrewJobType type = BrewJobType::upgradeAllFormulae,
                    std::vector<std::string> targets = {}) {
    BrewJob job = BrewJob::queued(type, std::move(targets), "brew upgrade --formula", 1);
    job.status = status;
    return job;
}

TEST_F(HistoryTest, SuccessfulFormulaJobWritesOneCleanEntryPerUpdate) {
    const auto subscription = BrewJobHistoryRecorder::startObserving(notifications, services());
    const std::vector<PendingFormulaUpdate> updates = {{"git", "2.40\n2.39", "2.41"},
                                                       {"node", "18", "https://user:secret@example.com/20"}};
    notifications.emit(BrewJobFinishedNotification{finishedJob(BrewJobStatus::success),
                                                   std::map<std::string, std::any>{{"pendingFormulaUpdates", updates}}});
    ASSERT_TRUE(harness.main.runUntil([&] { return harness.preferences->allUpdateHistory().size() == 2; }));
    const auto entries = harness.preferences->allUpdateHistory();
    const auto git = std::ranges::find_if(entries, [](const UpdateHistoryEntry& e) { return e.appName == "git"; });
    const auto node = std::ranges::find_if(entries, [](const UpdateHistoryEntry& e) { return e.appName == "node"; });
    ASSERT_TRUE(git != entries.end() && node != entries.end());
    EXPECT_EQ(git->bundleIdentifier, "homebrew.formula.git");
    EXPECT_EQ(git->fromVersion, "2.40 2.39");
    EXPECT_EQ(git->sourceType, AppSourceType::homebrew);
    EXPECT_EQ(git->kind, UpdateHistoryKind::formula);
    EXPECT_EQ(node->toVersion.find("secret"), std::string::npos) << node->toVersion;
    EXPECT_NE(git->id, node->id);
    EXPECT_NE(git->appId, node->appId);
    EXPECT_NE(git->updateDate, node->updateDate);
    EXPECT_EQ(messages().at(0), "Setting up brew job completion observer");
    EXPECT_EQ(messages().at(1), "Received didFinishBrewJob notification, userInfo keys: pendingFormulaUpdates");
    EXPECT_EQ(messages().at(2), "Recording 2 formula update(s) to history");
}

TEST_F(HistoryTest, NotificationsThatDoNotFitWriteNothing) {
    const std::map<std::string, std::any> info{{"pendingFormulaUpdates", std::vector<PendingFormulaUpdate>{{"git", "1", "2"}}},
                                               {"pendingAdoptions", std::vector<PendingHomebrewAdoption>{}}};
    const std::vector<BrewJobFinishedNotification> notes = {
        {finishedJob(BrewJobStatus::failed), info},
        {finishedJob(BrewJobStatus::cancelled), info},
        {finishedJob(BrewJobStatus::success), std::map<std::string, std::any>{{"pendingFormulaUpdates", std::vector<PendingFormulaUpdate>{}}}},
        {std::string("not a job"), info},
        {finishedJob(BrewJobStatus::success), std::nullopt},
    };
    for (const auto& note : notes) BrewJobHistoryRecorder::handleJobFinished(note, services());
    harness.main.runPending();
    EXPECT_TRUE(harness.preferences->allUpdateHistory().empty());
    const auto lines = messages();
    EXPECT_EQ(std::ranges::count(lines, "No pendingFormulaUpdates in notification or empty"), 5);
    EXPECT_EQ(lines.at(0), "Received didFinishBrewJob notification, userInfo keys: pendingAdoptions, pendingFormulaUpdates");
    EXPECT_EQ(lines.at(8), "Received didFinishBrewJob notification, userInfo keys: nil");
}

TEST(CaskUpgradeScopeTest, Table) {
    using Kind = CaskUpgradeScope::Kind;
    struct Case {
        const char* name;
        BrewJob job;
        CaskUpgradeScope expected;
    };
    const std::vector<Case> cases = {
        {"all casks", finishedJob(BrewJobStatus::success, BrewJobType::upgradeAllCasks), {Kind::allCasks, {}}},
        {"targets differing in case and spaces", finishedJob(BrewJobStatus::success, BrewJobType::upgradeCask, {"Zoom ", " zoom", ""}),
         {Kind::tokens, {"zoom"}}},
        {"a cask job without targets", finishedJob(BrewJobStatus::success, BrewJobType::upgradeCask, {" "}), {}},
        {"a failed job", finishedJob(BrewJobStatus::failed, BrewJobType::upgradeAllCasks), {}},
        {"a formula job", finishedJob(BrewJobStatus::success, BrewJobType::upgradeFormula, {"git"}), {}},
        {"an adoption job", finishedJob(BrewJobStatus::success, BrewJobType::adoptCask, {"zoom"}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(completedCaskUpgradeScope(c.job), c.expected);
    }
}

}  // namespace
}  // namespace tandrel
