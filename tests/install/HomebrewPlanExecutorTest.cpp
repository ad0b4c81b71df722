/*
 * Runs the Homebrew plan executor against scripted brew answers and checks which commands it
 * issued, in what order, and which evidence or error came out. A test registers answers for the
 * argument lists it expects, executes the plan, then compares the recorded command lines with the
 * constants below. Within one test, resetBrew() starts a new call list, while changes to the plan,
 * the installed version and the running applications carry over until set again. The first test
 * builds its own executor around a simulated process instead, to watch the clean-up's signals.
 */
#include "install/HomebrewPlanExecutor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "base/Regex.h"
#include "install/PlanDriverFixtures.h"
#include "model/TypedPlanError.h"
#include "operations/UpdateExecutionOutcome.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "settings/UpdateHealthMonitor.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using Step = HomebrewTransactionStep;
using Op = HomebrewOperation;

// Each is the space-joined form of an argument list, as brewCalls() returns it. The fixture's
// helpers spell the same arguments out one by one, so a flag changed here has to change there too.
constexpr const char* kUpgrade = "upgrade --cask --force --greedy foo";
constexpr const char* kInstall = "install --cask --force foo";
constexpr const char* kReinstall = "reinstall --cask foo";
constexpr const char* kInfo = "info --json=v2 --cask foo";

struct HomebrewPlanExecutorTest : ::testing::Test, test::HomebrewPlanFixture {
    void upgradeAnswers(FakeResponse response) {
        brew->on({"upgrade", "--cask", "--force", "--greedy", "foo"}, std::move(response));
    }
    void installAnswers(FakeResponse response) { brew->on({"install", "--cask", "--force", "foo"}, std::move(response)); }
    void reinstallAnswers(FakeResponse response) { brew->on({"reinstall", "--cask", "foo"}, std::move(response)); }
    // The plan is read at the time of the call, so a test can alter it between runs. A test that
    // needs the operation's id afterwards calls the executor itself, since the operation made here
    // is not kept.
    std::expected<SourceTransactionEvidence, UpdateErrorValue> run() { return executor->execute(plan, operation(), &reporter); }
};

// The clean-up before a retry stops the application's processes, politely then by force; once
// the run is stopped it forces none.
TEST_F(HomebrewPlanExecutorTest, AStoppedCleanUpForcesNoProcessToQuit) {
    std::filesystem::create_directories(installation.installLocation / "Contents/MacOS");
    const std::filesystem::path executable = std::filesystem::canonical(installation.installLocation) / "Contents/MacOS/Foo";
    std::vector<std::pair<std::int32_t, int>> signals;
    HomebrewPlanExecutor::Dependencies d;
    d.architectureContext = context;
    d.commandExecutor = brewExecutor;
    d.runningApplications = &running;
    // Process 4242 stays listed with the bundle's executable whatever signal it gets, so the
    // polite request never succeeds and the clean-up is driven to its forced step. The last
    // function is the wait: it returns at once, with true to go on and false when a stop was
    // requested.
    d.processControl = AppProcessControl{[] { return std::vector<std::int32_t>{4242}; },
                                         [executable](std::int32_t) { return std::optional(executable); },
                                         [&](std::int32_t pid, int signal) {
                                             signals.emplace_back(pid, signal);
                                             return true;
                                         },
                                         [](std::stop_token stop) { return !stop.stop_requested(); }};
    d.caskroomRoots = {dir / "Caskroom"};
    d.clock = &clock;
    HomebrewPlanExecutor cleaner(std::move(d));
    // The round without a stop shows that the escalation does happen with this setup; without it,
    // the absence of SIGKILL in the stopped round would prove nothing.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        signals.clear();
        std::stop_source stop;
        if (stopped) stop.request_stop();
        cleaner.cleanUpBlockingState(installation, "foo", &reporter, stop.get_token());
        // A SIGTERM is left open here: the check passes with an empty list as well as with {4242,
        // SIGTERM}, and fails only on a SIGKILL.
        if (stopped) {
            EXPECT_TRUE(std::ranges::none_of(signals, [](const auto& sent) { return sent.second == SIGKILL; }));
        } else {
            EXPECT_EQ(signals, (std::vector<std::pair<std::int32_t, int>>{{4242, SIGTERM}, {4242, SIGKILL}}));
        }
    }
}

// The upgrade exits with 1 and says the cask is not installed, so the executor switches to the
// forced install and then asks brew for the installed state. Offering the same evidence to a real
// ledger ties the executor's output to what the ledger demands.
TEST_F(HomebrewPlanExecutorTest, AnUpgradeOfACaskNotYetInstalledBecomesAForcedInstallWhoseEvidenceTheLedgerAccepts) {
    upgradeAnswers({"==> Upgrading 1 outdated package:\n", "Error: Cask 'foo' is not installed.\n", 1});
    installAnswers({"==> Installing Cask foo\n\U0001F37A  foo was successfully installed!\n"});
    confirms();

    auto op = operation();
    auto evidence = executor->execute(plan, op, &reporter);
    ASSERT_TRUE(evidence) << describe(evidence.error());

    EXPECT_EQ(brewCalls(), (std::vector<std::string>{kUpgrade, kInstall, kInfo}));
    const auto& receipt = std::get<HomebrewTransactionReceipt>(evidence->receipt);
    EXPECT_EQ(receipt.token, "foo");
    // The failed upgrade stays in the receipt with its exit status 1, ahead of the install with 0.
    // The info query appears among the brew calls but is no step.
    EXPECT_EQ(receipt.steps, (std::vector<Step>{{Op::upgradeCask, 1}, {Op::installCask, 0}}));
    EXPECT_EQ(receipt.reconciliation, (HomebrewCaskReconciliation{"1.4.2,887", "1.4.2", false}));
    EXPECT_TRUE(Regex::compile("homebrew:foo:[0-9a-f-]{36}")->matchesWhole(evidence->transactionIdentifier))
        << evidence->transactionIdentifier;
    EXPECT_EQ(evidence->operationID, op->id());
    EXPECT_EQ(evidence->source, SourceIdentifier::homebrew());
    EXPECT_EQ(evidence->candidateFingerprint, plan.identity.candidateFingerprint);
    EXPECT_EQ(evidence->completedAt, 1000);

    // What the user saw: the steps in order, brew's own lines, no preflight for an application cask.
    EXPECT_EQ(reporter.progress(), (std::vector<double>{0.1, 0.2, 0.95, 1.0}));
    EXPECT_EQ(reporter.count("App is not managed by Homebrew yet. Attempting forced install..."), 1u);
    EXPECT_EQ(reporter.count("Confirming Homebrew's installed state\u2026"), 1u);
    EXPECT_EQ(reporter.count("Homebrew action completed for foo"), 1u);
    EXPECT_EQ(reporter.count("Error: Cask 'foo' is not installed."), 1u);
    EXPECT_EQ(preflights, 0);

    // The ledger takes the evidence for the same plan at its commit stage.
    UpdateHealthMonitor health;
    UpdateTransactionCoordinator ledger(health);
    ASSERT_TRUE(ledger.registerOperation(plan, op->id(), 100));
    // Time grows by one with each ledger call: registered at 100, the five stages at 101 to 105,
    // the outcome at 106.
    double time = 100;
    for (auto stage : {UpdateOperationState::planning, UpdateOperationState::authenticating, UpdateOperationState::staging,
                       UpdateOperationState::quiescing, UpdateOperationState::committing}) {
        ASSERT_TRUE(ledger.transition(op->id(), stage, ++time));
    }
    auto accepted = ledger.acceptOutcome(op->id(), UpdateExecutionOutcome::sourceTransactionCompleted(*evidence), ++time);
    ASSERT_TRUE(accepted) << accepted.error().debugText();
    EXPECT_EQ(accepted->state, UpdateOperationState::postVerifying);
    EXPECT_EQ(accepted->acceptedSourceTransactionIdentifier, evidence->transactionIdentifier);
}

// Two things lead to the one refresh: brew saying that the cask is already installed, and a bundle
// that is still older than planned after the upgrade. Neither upgrade answer reports a failure, so
// the exit status alone does not show that a refresh is needed.
TEST_F(HomebrewPlanExecutorTest, AlreadyInstalledTriggersExactlyOneRefreshReinstallButNeverAfterAReinstallPlan) {
    upgradeAnswers({"Warning: Cask 'foo' is already installed.\n"});
    reinstallAnswers({"==> Reinstalling Cask foo\n"});
    confirms();
    auto evidence = run();
    ASSERT_TRUE(evidence) << describe(evidence.error());
    EXPECT_EQ(brewCalls(), (std::vector<std::string>{kUpgrade, kReinstall, kInfo}));
    EXPECT_EQ(std::get<HomebrewTransactionReceipt>(evidence->receipt).steps,
              (std::vector<Step>{{Op::upgradeCask, 0}, {Op::reinstallCask, 0}}));
    EXPECT_EQ(reporter.count("Homebrew reports already installed \u2014 reinstalling to refresh the on-disk app..."), 1u);
    // The 0.5 belongs to the refresh; the forced install above goes from 0.2 straight to 0.95.
    EXPECT_EQ(reporter.progress(), (std::vector<double>{0.1, 0.2, 0.5, 0.95, 1.0}));
    EXPECT_EQ(clock.sleeps().size(), 1u);  // the clean-up's wait after the quit request

    // A reinstall plan is never refreshed, even with the bundle still behind and "already installed" said.
    resetBrew();
    reinstallAnswers({"Warning: Cask 'foo' is already installed.\n"});
    confirms();
    plan.operation = Op::reinstallCask;
    // Version 1.0 is behind the plan, so both reasons for a refresh are present at once and the
    // reinstall plan still runs a single reinstall. The value stays set for the next scenario,
    // where it is the only reason, because that upgrade's output does not mention an installed
    // cask.
    installedVersion = VersionInfo("1.0", std::nullopt);
    auto reinstalled = run();
    ASSERT_TRUE(reinstalled) << describe(reinstalled.error());
    EXPECT_EQ(brewCalls(), (std::vector<std::string>{kReinstall, kInfo}));

    // An upgrade that leaves the bundle older than the plan expects gets the refresh too.
    resetBrew();
    upgradeAnswers({"==> Upgrading foo\n"});
    reinstallAnswers({"==> Reinstalling Cask foo\n"});
    confirms();
    plan.operation = Op::upgradeCask;
    auto behind = run();
    ASSERT_TRUE(behind) << describe(behind.error());
    EXPECT_EQ(brewCalls(), (std::vector<std::string>{kUpgrade, kReinstall, kInfo}));
    EXPECT_EQ(reporter.count("Homebrew completed, but the installed app is still behind \u2014 reinstalling the approved cask..."),
              1u);
}

// Cases a to g each spoil the answer in one way: versions that disagree (2.1 against 2.0), equal
// versions with the outdated flag set, no cask, two entries for one token, an entry for another
// token, a null installed version, and text that is not JSON. Case h passes although its token
// differs in letter case and only one version has a part after the comma, 1.4.2 against 1.4.2,887.
TEST_F(HomebrewPlanExecutorTest, OnlyAnAnswerThatConfirmsTheInstalledVersionCompletesTheRun) {
    const struct {
        std::string token;
        std::string answer;
        bool confirmed;
    } cases[] = {
        {"a", caskInfo("a", "2.1", "2.0"), false},
        {"b", caskInfo("b", "2.0", "2.0", true), false},
        {"c", R"({"casks":[]})", false},
        {"d",
         R"({"casks":[{"token":"d","version":"1","installed":"1","outdated":false},)"
         R"({"token":"d","version":"1","installed":"1","outdated":false}]})",
         false},
        {"e", caskInfo("other", "2.0", "2.0"), false},
        {"f", R"({"casks":[{"token":"f","version":"2.0","installed":null,"outdated":false}]})", false},
        {"g", "not json", false},
        {"h", caskInfo("H", "1.4.2", "1.4.2,887"), true},
    };
    for (const auto& c : cases) brew->on({"info", "--json=v2", "--cask", c.token}, FakeResponse{c.answer});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto state = executor->confirmInstalledState(c.token, nullptr);
        if (c.confirmed) {
            ASSERT_TRUE(state) << describe(state.error());
            EXPECT_FALSE(state->isOutdated);
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(test::updateFailedText(state.error()),
                      "Homebrew could not confirm the installed cask state after the update");
        }
    }
}

TEST_F(HomebrewPlanExecutorTest, FailuresFollowWhatThePlanPermitsAndWhatBrewSaid) {
    // Not installed, but no forced install permitted: the upgrade's own failure.
    plan.permittedOperations = {Op::upgradeCask, Op::reinstallCask};
    // The same answer led to a forced install in the earlier test; with installCask left out of
    // the permitted operations it ends the run after one command, with brew's own line in the
    // message.
    upgradeAnswers({"", "Error: Cask 'foo' is not installed.\n", 1});
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::updateFailedText(refused.error()), "Homebrew update failed: Error: Cask 'foo' is not installed.");
    EXPECT_EQ(brewCalls(), std::vector<std::string>{kUpgrade});

    // Files in use: the clean-up (the application asked to quit, stale Caskroom folders removed), then
    // a reinstall; when that still finds the application running, the still-running sentence.
    resetBrew();
    plan.permittedOperations = {Op::upgradeCask, Op::installCask, Op::reinstallCask};
    running.applications = {RunningApplication{4242, installation.installLocation,
                                               installation.installLocation / "Contents/MacOS/Foo", "com.example.foo"}};
    std::filesystem::create_directories(dir / "Caskroom/foo/1.4.1.upgrading");
    upgradeAnswers({"", "Error: It seems the App source '/Applications/Foo.app' is in use.\n", 1});
    reinstallAnswers({"", "Error: Foo is still running.\n", 1});
    auto blocked = run();
    ASSERT_FALSE(blocked);
    // The reinstall's "still running" output picks this sentence in place of the general "Homebrew
    // update failed" one seen above.
    EXPECT_EQ(test::updateFailedText(blocked.error()),
              "Cannot update Foo because it is still running. Please quit it completely from its tray icon or "
              "the system monitor, then try again.");
    EXPECT_EQ(brewCalls(), (std::vector<std::string>{kUpgrade, kReinstall}));
    EXPECT_FALSE(std::filesystem::exists(dir / "Caskroom/foo/1.4.1.upgrading"));
    EXPECT_EQ(running.terminated.size(), 2u);  // before the update, and in the clean-up
    EXPECT_EQ(reporter.count("Quitting Foo before update..."), 1u);
    EXPECT_EQ(clock.sleeps().size(), 2u);

    // A formula operation runs nothing.
    resetBrew();
    running.applications.clear();
    plan.operation = Op::upgradeFormula;
    auto formula = run();
    ASSERT_FALSE(formula);
    EXPECT_EQ(test::updateFailedText(formula.error()), "Formula updates are not valid for an application cask plan");
    EXPECT_TRUE(brewCalls().empty());

    // A package-installer cask and a cask of another application are refused before anything runs.
    plan.operation = Op::upgradeCask;
    // Put back to false below, so that the token is the only thing wrong in the run after it.
    packageInstaller = true;
    auto package = run();
    ASSERT_FALSE(package);
    ASSERT_NE(test::errorOf<SourceExecutionPlanValidationError>(package.error()), nullptr);
    packageInstaller = false;
    plan.token = "bar";
    auto other = run();
    ASSERT_FALSE(other);
    const auto* mismatch = test::errorOf<TypedPlanError>(other.error());
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(std::get<HomebrewTypedPlanError>(*mismatch), HomebrewTypedPlanError::sourceRelationshipMismatch);
    // Nothing has been reset since the formula run, so the empty list covers all three refused
    // runs.
    EXPECT_TRUE(brewCalls().empty());
}

}  // namespace
}  // namespace tandrel
