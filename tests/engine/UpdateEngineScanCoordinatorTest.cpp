#include "engine/UpdateEngineScanCoordinator.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "support/EngineFakes.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::runOffMain;

// A scan coordinator over a State that records every call, with no engine behind it.
struct ScanCoordinatorTest : ::testing::Test {
    test::EngineHarness harness;
    test::LogRecorder log;
    std::vector<std::string> calls;
    bool owns = true;
    bool checkAccepted = true;  // whether a requested check runs (the engine drops one for an empty list)
    std::vector<AppWithUpdate> current;
    std::expected<std::vector<AppWithUpdate>, std::string> scanAnswer = std::vector<AppWithUpdate>{};
    UpdateEngineScanCoordinator::ScanInputs seen;

    UpdateEngineScanCoordinator::Dependencies dependencies() {
        UpdateEngineScanCoordinator::Dependencies d;
        d.preferencesStore = harness.preferences.get();
        d.clock = &harness.clock;
        d.wallClock = [] { return 1.75e9; };
        d.scan = [this](const UpdateEngineScanCoordinator::ScanInputs& inputs, std::stop_token) {
            seen = inputs;
            harness.clock.advance(1.9);  // the duration is logged in whole seconds, cut off
            if (scanAnswer) current = *scanAnswer;
            return scanAnswer;
        };
        return d;
    }

    UpdateEngineScanCoordinator::State state(bool isScanning = false) {
        UpdateEngineScanCoordinator::State s;
        s.isScanning = isScanning;
        s.shouldStillOwnRefreshState = [this] { return owns; };
        s.currentAppsSnapshot = [this] { return current; };
        s.setIsScanning = [this](bool v) { calls.push_back(std::string("isScanning=") + (v ? "true" : "false")); };
        s.setRefreshPhaseScanning = [this](bool v) { calls.push_back(v ? "phase=scanning" : "phase=none"); };
        s.setErrorMessage = [this](std::optional<std::string> m) { calls.push_back("error=" + m.value_or("none")); };
        s.setHasCompletedInitialScan = [this](bool) { calls.push_back("initialScanDone"); };
        s.setLastScanDate = [this](std::optional<double> d) { calls.push_back("lastScan=" + std::to_string(d.value_or(0))); };
        s.applyApps = [this](std::vector<AppWithUpdate> rows) { calls.push_back("apply " + std::to_string(rows.size())); };
        s.scheduleUpdateCheck = [this](const std::string& reason, bool force) {
            calls.push_back("request " + reason + (force ? " forced" : ""));
            return checkAccepted;
        };
        return s;
    }

    void run(bool autoCheck, bool isScanning = false) {
        const auto d = dependencies();
        const auto s = state(isScanning);
        runOffMain(harness.main, [&] { UpdateEngineScanCoordinator::run(autoCheck, d, s, harness.main); });
    }
};

TEST_F(ScanCoordinatorTest, ARunningScanMakesANewOneDoNothing) {
    run(true, true);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.messages("AppDiscovery").empty());
}

TEST_F(ScanCoordinatorTest, FlagsAndFollowUpCheck) {
    const AppWithUpdate row = AppWithUpdate::make(test::makeInstallation("1.0"), std::nullopt, UpdateInfoOrigin::live(),
                                                  false, {});
    struct Case {
        const char* name;
        bool autoCheck;
        bool setting;
        bool succeeds;
        bool owns;
        bool checkAccepted;
        std::vector<std::string> calls;  // after the three opening calls
        const char* result;
    };
    const std::vector<Case> cases = {
        {"no automatic check", false, true, true, true, true,
         {"apply 1", "lastScan=1750000000.000000", "initialScanDone", "isScanning=false", "phase=none"}, "succeeded"},
        {"automatic check on", true, true, true, true, true,
         {"apply 1", "lastScan=1750000000.000000", "request scan.auto forced", "initialScanDone", "isScanning=false"},
         "succeeded"},
        {"automatic checks switched off", true, false, true, true, true,
         {"apply 1", "lastScan=1750000000.000000", "initialScanDone", "isScanning=false", "phase=none"}, "succeeded"},
        // No check follows a failed scan, or a request the engine drops: the phase ends with the scan.
        {"failure with automatic check", true, true, false, true, true,
         {"error=Failed to scan for apps: disk gone", "initialScanDone", "isScanning=false", "phase=none"}, "failed"},
        {"follow-up check dropped", true, true, true, true, false,
         {"apply 1", "lastScan=1750000000.000000", "request scan.auto forced", "initialScanDone", "isScanning=false",
          "phase=none"},
         "succeeded"},
        {"superseded", true, true, true, false, true,
         {"apply 1", "lastScan=1750000000.000000", "request scan.auto forced", "initialScanDone"}, "succeeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        owns = c.owns;
        checkAccepted = c.checkAccepted;
        harness.preferences->setAutoCheckForUpdates(c.setting);
        scanAnswer = c.succeeds ? std::expected<std::vector<AppWithUpdate>, std::string>(std::vector{row})
                                : std::unexpected(std::string("disk gone"));
        test::LogRecorder lines;
        run(c.autoCheck);

        std::vector<std::string> expected = {"isScanning=true", "phase=scanning", "error=none"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(calls, expected);

        const auto discovery = lines.messages("AppDiscovery");
        ASSERT_EQ(discovery.size(), 2u);
        std::smatch started;
        ASSERT_TRUE(std::regex_match(discovery[0], started, std::regex("scan=([0-9A-F-]{36}) started locations=2")));
        EXPECT_EQ(discovery[1], "scan=" + started[1].str() + " finished result=" + c.result +
                                    " superseded=" + (c.owns ? "false" : "true") + " apps=" +
                                    std::to_string(current.size()) + " duration=1s");
        const auto errors = lines.messages("UpdateEngine");
        if (c.succeeds) {
            EXPECT_EQ(std::ranges::count(errors, std::string("Error: Failed to scan for apps: disk gone")), 0);
        } else {
            EXPECT_EQ(std::ranges::count(errors, std::string("Error: Failed to scan for apps: disk gone")), 1);
        }
    }
}

TEST_F(ScanCoordinatorTest, ReadsTheFoldersExclusionsAndCurrentRows) {
    harness.preferences->setScanPaths({*Url::parse("file:///Volumes/Apps%20Two/"), *Url::parse("file:///Applications/")});
    harness.preferences->setExcludedPaths({"/Applications/Old", "/Applications/Old"});
    harness.preferences->setBrewCaskRevisionBundleIDs({"com.example.cask"});
    current = {AppWithUpdate::make(test::makeInstallation("1.0"), std::nullopt, UpdateInfoOrigin::live(), false, {})};
    run(false);
    EXPECT_EQ(seen.scanPaths, (std::vector<std::filesystem::path>{"/Volumes/Apps Two/", "/Applications/"}));
    EXPECT_EQ(seen.excludedPaths, std::set<std::string>{"/Applications/Old"});
    EXPECT_EQ(seen.brewCaskRevisionBundleIDs, std::set<std::string>{"com.example.cask"});
    EXPECT_EQ(seen.currentRows.size(), 1u);
}

// The engine's scan entry over a real library: a scan that finds nothing ends its phase although
// automatic checks are on, since the engine drops the follow-up check of an empty list.
TEST(ScanEntryTest, AnEmptyScanEndsThePhaseWithAutomaticChecksOn) {
    test::LibraryServices library;
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { library.install(d); }};
    harness.preferences->setAutoCheckForUpdates(true);
    harness.preferences->setEnableHomebrew(false);
    std::filesystem::create_directories(library.applications);
    harness.preferences->setScanPaths(library.scanPaths());
    std::weak_ptr<UpdateEngine> weak = harness.engine;
    runOffMain(harness.main, [&] { UpdateEngine::scanForApps(weak, true); });
    harness.main.runPending();
    EXPECT_TRUE(harness.engine->hasCompletedInitialScan());
    EXPECT_TRUE(harness.engine->apps().empty());
    EXPECT_FALSE(harness.engine->isScanning());
    EXPECT_EQ(harness.engine->refreshPhase(), std::nullopt);
    EXPECT_FALSE(harness.engine->isCheckingUpdates());
}

}  // namespace
}  // namespace tandrel
