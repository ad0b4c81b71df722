/*
 * Runs LaunchUpdateTestRunner against a test engine and checks the log it writes and the updates
 * it requests. A test fills the engine with rows, calls run, which only starts the work, and then
 * calls finishRuns to turn the main executor and the manual clock until no run is active. Only
 * after that is the log complete enough to compare. Updates go to a recording callback, so nothing
 * is installed.
 */
#include "app/shell/LaunchUpdateTestRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/UpdateEngine.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Builds an application at installed version 1.0. The update flag and the latest version are
// independent, so a row can offer an update while carrying no update information.
AppWithUpdate row(const std::string& name, const std::string& identifier, bool update,
                  std::optional<std::string> latest) {
    AppWithUpdate result;
    result.installation = test::makeInstallation("1.0", std::nullopt, identifier, "/Applications/" + name + ".app");
    result.installation.name = name;
    if (latest) result.updateInfo = test::makeCandidate(*latest);
    result.baseIsUpdateAvailable = update;
    result.baseStatus = update ? AppStatus::updateAvailable : AppStatus::upToDate;
    return result;
}

// The date prefix is 28 characters long: 27 up to the closing bracket and one space. Shorter lines
// are kept whole, and a file that cannot be opened gives an empty list.
std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
        // Drop the date: "[2026-12-14 17:13:28 +0000] message".
        result.push_back(line.size() > 28 ? line.substr(28) : line);
    }
    return result;
}

struct RunnerFixture : ::testing::Test {
    test::EngineHarness harness;
    std::filesystem::path logFile = harness.dir / "test-update.log";
    std::vector<std::string> updated;
    // Must stay the last member: environment() reads harness and logFile, which have to be
    // constructed by then.
    LaunchUpdateTestRunner runner{environment()};

    LaunchUpdateTestRunner::Environment environment() {
        LaunchUpdateTestRunner::Environment result(harness.main, harness.clock);
        result.logFile = logFile;
        // A constant time for the log's date stamps; the runner's waiting goes by harness.clock
        // instead.
        result.wallClock = [] { return 1.8e9; };
        result.performUpdate = [this](const AppWithUpdate& app) { updated.push_back(app.installation.bundleIdentifier); };
        return result;
    }

    // Turns the main thread and the clock until every run has finished.
    void finishRuns(const std::function<void()>& eachTurn = {}) {
        // A safety net only: the runs end on the manual clock, however slow the machine is.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // If the deadline passes, the loop ends and the assertion after it fails, so a stuck run
        // cannot hang the test.
        while (runner.activeRuns() > 0 && std::chrono::steady_clock::now() < deadline) {
            harness.main.runPending();
            if (eachTurn) eachTurn();
            // Time moves only while something sleeps on the clock; otherwise it could run ahead
            // before the runner has begun its wait.
            if (harness.clock.sleeperCount() > 0) harness.clock.advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(runner.activeRuns(), 0u);
    }
};

TEST(LaunchUpdateTestRunnerOptions, TakesTheArgumentAfterTheFirstOption) {
    EXPECT_EQ(LaunchUpdateTestRunner::target({"Tandrel"}), std::nullopt);
    EXPECT_EQ(LaunchUpdateTestRunner::target({"Tandrel", "--test-update"}), std::nullopt);
    // The first option wins, so the second one and "com.b" are ignored.
    EXPECT_EQ(LaunchUpdateTestRunner::target({"Tandrel", "--test-update", "com.a", "--test-update", "com.b"}), "com.a");
    EXPECT_EQ(LaunchUpdateTestRunner::dateText(0), "1970-01-01 00:00:00 +0000");
}

TEST_F(RunnerFixture, NothingStartsWithoutTheOption) {
    // An option without a value counts as no option: run returns false and does not even create
    // the log.
    EXPECT_FALSE(runner.run({"Tandrel", "--test-update"}, harness.engine));
    EXPECT_FALSE(std::filesystem::exists(logFile));
}

TEST_F(RunnerFixture, UpToDateTargetIsReportedAndRunsAppend) {
    harness.engine->applyApps({row("Foo", "com.example.Foo", false, std::nullopt),
                               row("Bar", "com.example.Bar", true, "2.0")});
    ASSERT_TRUE(runner.run({"Tandrel", "--test-update", "com.example.Foo"}, harness.engine));
    finishRuns();
    // "Updatable" lists just the rows that have an update, so Foo is counted among the 2 apps but
    // gets no such line.
    const std::vector<std::string> oneRun = {"Waiting for update scan to complete...", "Scan found 2 apps",
                                             "Updatable: Bar (com.example.Bar)",
                                             "No update available for com.example.Foo"};
    EXPECT_EQ(lines(logFile), oneRun);
    EXPECT_TRUE(updated.empty());

    // A second run keeps the earlier lines; the display name is not a bundle identifier.
    ASSERT_TRUE(runner.run({"Tandrel", "--test-update", "Bar"}, harness.engine));
    finishRuns();
    const auto all = lines(logFile);
    ASSERT_EQ(all.size(), 8u);
    // Two runs of four lines make eight, so index 7 is the last line of the second run. Bar does
    // have an update, but the target is compared with identifiers, not names.
    EXPECT_EQ(all[7], "No update available for Bar");
    EXPECT_TRUE(updated.empty());
}

TEST_F(RunnerFixture, UpdatesTheTargetAndShowsAQuestionMarkWithoutUpdateInformation) {
    harness.engine->applyApps({row("Bar", "com.example.Bar", true, std::nullopt)});
    ASSERT_TRUE(runner.run({"Tandrel", "--test-update", "com.example.Bar"}, harness.engine));
    finishRuns();
    const auto all = lines(logFile);
    ASSERT_EQ(all.size(), 5u);
    // The installed version is 1.0 from row(), and the question mark stands in for the latest
    // version because updateInfo is empty.
    EXPECT_EQ(all[3], "Triggering update for Bar (1.0 -> ?)...");
    EXPECT_EQ(all[4], "performUpdate returned");
    EXPECT_EQ(updated, std::vector<std::string>{"com.example.Bar"});
}

TEST_F(RunnerFixture, WaitsUntilTheScanAndCheckHaveFinished) {
    harness.engine->applyApps({row("Bar", "com.example.Bar", true, "2.0")});
    // Set before run, so that the runner finds the engine busy from its first look.
    harness.engine->setIsScanning(true);
    ASSERT_TRUE(runner.run({"Tandrel", "--test-update", "com.example.Bar"}, harness.engine));
    // The scan ends once the runner has looked at the busy engine for 20 seconds of its clock.
    const double start = harness.clock.now();
    // Makes the callback end the scan once only, and shows afterwards that the run did not finish
    // before the scan did. The clock gains at most one second a turn, so this takes at least 20
    // turns.
    bool ended = false;
    finishRuns([&] {
        if (!ended && harness.clock.now() - start >= 20) {
            EXPECT_EQ(lines(logFile).size(), 1u);  // still waiting
            harness.engine->setIsScanning(false);
            ended = true;
        }
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(lines(logFile)[1], "Scan found 1 apps");
}

TEST_F(RunnerFixture, NeverWritesThroughASymbolicLink) {
    const auto target = harness.dir / "elsewhere";
    std::filesystem::create_symlink(target, logFile);
    LaunchUpdateTestRunner::log("hello", logFile, 0);
    // The link points to a file that does not exist. Opening the log through the link would create
    // it, so its absence shows that the link was not followed.
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace tandrel
