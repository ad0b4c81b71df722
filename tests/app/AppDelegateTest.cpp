/*
 * Checks what the application delegate does around launch: acknowledging a self-update receipt on
 * disk, checking the helper tool and raising its alerts, and answering a request to reopen. The
 * fixture hands the delegate fakes, a manual main executor and a manual clock through its
 * Environment, so the fixture's members have to outlive each delegate. The receipt tests write a
 * receipt, launch with matching or wrong arguments, and then look at the file and the log. The
 * helper check moves on only while the test turns the executor and the clock, so its results may
 * be read only after finishHelperCheck.
 */
#include "app/shell/AppDelegate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/ShellFakes.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

// Reads in binary mode, so the comparison is byte for byte with no newline translation. A file
// that cannot be opened gives an empty string.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Stands in for the helper tool with answers set by the test. It also checks how it is called: a
// repair must be marked as explicit, and the wait for activation must use a timeout of 20.
class FakeHelper final : public HelperToolChecking {
public:
    bool outdated = true;
    // Empty means that the repair worked; a text is the reason it failed.
    std::optional<std::string> repairFailure;
    bool activates = true;
    // Atomic, so that a repair may be counted on another thread than the one the test reads it on.
    std::atomic<int> repairs{0};
    bool isHelperOutdated(std::stop_token) override { return outdated; }
    std::optional<std::string> repairHelper(bool explicitRepair) override {
        EXPECT_TRUE(explicitRepair);
        ++repairs;
        return repairFailure;
    }
    bool waitForHelperActivation(double timeout) override {
        EXPECT_EQ(timeout, 20);
        return activates;
    }
};

// Records each alert and answers it before present returns, so a follow-up alert may be raised
// from inside the answer.
class ScriptedAlerts final : public AlertPresenting {
public:
    std::vector<AlertRequest> shown;
    std::vector<int> answers;  // answered in turn; missing answers pick the first button
    void present(const AlertRequest& alert, std::function<void(int)> answered) override {
        // The number of alerts shown so far is the index of the next answer, so it must be read
        // before the alert is recorded. With answers {1}, the first alert gets 1 and a second one
        // gets 0.
        const int answer = shown.size() < answers.size() ? answers[shown.size()] : 0;
        shown.push_back(alert);
        answered(answer);
    }
};

struct DelegateFixture : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeApplication application;
    FakeHelper helper;
    ScriptedAlerts alerts;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    test::LogRecorder log;

    // The version, build, process number and wall clock set here are what the receipt tests expect
    // to find written back. Version 2.1 and build 210 also have to agree with pendingReceipt, or
    // every receipt would be refused.
    std::unique_ptr<AppDelegate> makeDelegate(std::vector<std::string> arguments = {"Tandrel"}) {
        AppDelegate::Environment environment(main, clock, application);
        environment.helper = &helper;
        environment.alerts = &alerts;
        environment.defaults = &defaults;
        environment.selfUpdateFolder = dir / "SelfUpdate";
        environment.arguments = std::move(arguments);
        environment.shortVersion = "2.1";
        environment.build = "210";
        environment.processIdentifier = 4242;
        environment.wallClock = [] { return 1.8e9; };
        return std::make_unique<AppDelegate>(std::move(environment));
    }

    // Turns the main thread and the clock until the helper check has ended.
    void finishHelperCheck(AppDelegate& delegate) {
        // Measured in real time, so a check that never ends fails the test after twenty seconds
        // instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!delegate.helperCheckFinished() && std::chrono::steady_clock::now() < deadline) {
            main.runPending();
            // The clock moves only while something sleeps on it. Advancing earlier would use up
            // time before the waiting side has begun its wait.
            if (clock.sleeperCount() > 0) clock.advance(0.5);
            // A short real pause lets work on other threads get ahead between two turns.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(delegate.helperCheckFinished());
        // Runs what was still queued when the check reported its end.
        main.runPending();
    }
};

// A receipt that the delegate from makeDelegate accepts; the refusal cases each start from it and
// spoil one thing. Its times lie around the fixture's wall clock: created at 1.7e9, launched at
// 1.8e9, backup kept until 1.9e9.
SelfUpdateLaunchReceipt pendingReceipt() {
    SelfUpdateLaunchReceipt receipt;
    receipt.status = SelfUpdateLaunchReceipt::Status::relauncherReady;
    receipt.createdAt = 1.7e9;
    receipt.targetPath = "/Applications/Tandrel.app";
    receipt.backupPath = "/Applications/.Tandrel-backup.app";
    receipt.expectedVersion = "2.1";
    receipt.expectedBuild = "210";
    receipt.backupRetainUntil = 1.9e9;
    // Present beforehand so that the acknowledgement can be seen to clear it.
    receipt.failureReason = "left from before";
    return receipt;
}

// The nonce is passed apart from the receipt, so a test can launch with one that does not match.
std::vector<std::string> launchArguments(const SelfUpdateLaunchReceipt& receipt, const Uuid& nonce) {
    return {"Tandrel", "--tandrel-self-update-transaction", receipt.transactionID.text(), "--tandrel-self-update-nonce",
            nonce.text()};
}

TEST_F(DelegateFixture, AcknowledgesAMatchingReceipt) {
    const auto receipt = pendingReceipt();
    const SelfUpdateAcknowledgementStore store(dir / "SelfUpdate");
    // The folder is prepared before the receipt is written into it, and the receipt has to be on
    // disk before the delegate looks for it.
    ASSERT_TRUE(store.prepareDirectory());
    ASSERT_TRUE(store.write(receipt));
    makeDelegate(launchArguments(receipt, receipt.acknowledgementNonce))->acknowledgeSelfUpdateLaunch();

    auto written = store.read(receipt.transactionID);
    ASSERT_TRUE(written);
    // Starting from the original receipt means that the fields not listed below are compared as
    // well and must come through the rewrite unchanged.
    SelfUpdateLaunchReceipt expected = receipt;
    expected.status = SelfUpdateLaunchReceipt::Status::acknowledged;
    expected.acknowledgedAt = 1.8e9;
    expected.launchedVersion = "2.1";
    expected.launchedBuild = "210";
    expected.launchedProcessIdentifier = 4242;
    expected.failureReason.reset();
    EXPECT_EQ(*written, expected);
    // The rewritten file may be read and written by its owner and by nobody else. The mask leaves
    // just the ordinary permission bits in the comparison.
    EXPECT_EQ(std::filesystem::status(store.receiptPath(receipt.transactionID)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(log.messages("SelfUpdate"), std::vector<std::string>{"Acknowledged verified self-update launch"});
    // One line in the whole log, not just in this category, and at the information level.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("] INFO  [SelfUpdate] "), std::string::npos);
}

TEST_F(DelegateFixture, RefusedReceiptsStayByteIdentical) {
    const SelfUpdateAcknowledgementStore store(dir / "SelfUpdate");
    ASSERT_TRUE(store.prepareDirectory());
    // Each case departs from the accepted receipt in a single point, so each condition is shown to
    // refuse on its own. The "acknowledged" case means that a receipt cannot be used a second
    // time.
    const struct {
        const char* name;
        std::function<void(SelfUpdateLaunchReceipt&)> change;
        bool otherNonce;
    } cases[] = {
        {"pending", [](auto& r) { r.status = SelfUpdateLaunchReceipt::Status::pending; }, false},
        {"acknowledged", [](auto& r) { r.status = SelfUpdateLaunchReceipt::Status::acknowledged; }, false},
        {"other nonce", [](auto&) {}, true},
        {"other build", [](auto& r) { r.expectedBuild = "209"; }, false},
        {"other version", [](auto& r) { r.expectedVersion = "2.0"; }, false},
        {"schema 2", [](auto& r) { r.schemaVersion = 2; }, false},
    };
    for (const auto& c : cases) {
        // A recorder for each case keeps its one expected message apart from those of the cases
        // before.
        test::LogRecorder caseLog;
        auto receipt = pendingReceipt();
        c.change(receipt);
        ASSERT_TRUE(store.write(receipt));
        // Taken after the test's own write and before the launch. Comparing bytes instead of
        // parsed receipts also catches a rewrite that changes only the formatting.
        const std::string before = fileBytes(store.receiptPath(receipt.transactionID));
        makeDelegate(launchArguments(receipt, c.otherNonce ? Uuid::random() : receipt.acknowledgementNonce))
            ->acknowledgeSelfUpdateLaunch();
        EXPECT_EQ(fileBytes(store.receiptPath(receipt.transactionID)), before) << c.name;
        // All six refusals log the same text, so the log does not tell which condition failed.
        EXPECT_EQ(caseLog.messages("SelfUpdate"),
                  std::vector<std::string>{"Self-update launch acknowledgement failed: Tandrel could not start its "
                                           "signed relaunch helper. The update remains recoverable; quit and reopen "
                                           "Tandrel manually."})
            << c.name;
    }
}

TEST_F(DelegateFixture, MissingOrIncompleteOptionsReadNothing) {
    const auto receipt = pendingReceipt();
    // No options, a transaction without its nonce, and a transaction that is not a UUID all count
    // as an ordinary launch: nothing is logged, not even an error.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"Tandrel"},
             {"Tandrel", "--tandrel-self-update-transaction", receipt.transactionID.text()},
             {"Tandrel", "--tandrel-self-update-transaction", "not-a-uuid", "--tandrel-self-update-nonce",
              receipt.acknowledgementNonce.text()}}) {
        makeDelegate(arguments)->acknowledgeSelfUpdateLaunch();
    }
    EXPECT_TRUE(log.messages("SelfUpdate").empty());

    // With both options but no receipt file: one error line, and the launch goes on.
    makeDelegate(launchArguments(receipt, receipt.acknowledgementNonce))->acknowledgeSelfUpdateLaunch();
    // The three launches above logged nothing, so this single line belongs to the launch with a
    // missing receipt.
    ASSERT_EQ(log.messages("SelfUpdate").size(), 1u);
    EXPECT_TRUE(log.messages("SelfUpdate")[0].starts_with("Self-update launch acknowledgement failed: "));
    EXPECT_NE(log.lines().back().find("] ERROR [SelfUpdate] "), std::string::npos);
}

TEST_F(DelegateFixture, LaunchStepsSetTheScrollBarsAndCheckTheHelper) {
    helper.outdated = false;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    // Read before the test has turned the main executor, so the setting must be in place by the
    // time the launch call returns.
    EXPECT_EQ(defaults.stringForKey("AppleShowScrollBars"), "WhenScrolling");
    finishHelperCheck(*delegate);
    EXPECT_TRUE(alerts.shown.empty());  // an up-to-date (or silent) helper gives no alert
    EXPECT_EQ(helper.repairs, 0);
}

TEST_F(DelegateFixture, HelperCheckAlertsFollowTheRepair) {
    // Answer 0 is "Update Now" and 1 is "Later". Putting it off ends after one alert with no
    // repair; a repair adds a second alert only if it fails or the helper does not become active.
    // That second alert has no scripted answer and gets 0.
    const struct {
        const char* name;
        std::vector<int> answers;
        std::optional<std::string> repairFailure;
        bool activates;
        std::vector<std::string> titles;
        int repairs;
    } cases[] = {
        {"later", {1}, std::nullopt, true, {"Helper Update Required"}, 0},
        {"activated", {0}, std::nullopt, true, {"Helper Update Required"}, 1},
        {"not activated", {0}, std::nullopt, false, {"Helper Update Required", "Restart Required to Finish Updating"}, 1},
        {"repair failed", {0}, "The helper could not be registered.", true,
         {"Helper Update Required", "Helper Update Failed"}, 1},
    };
    for (const auto& c : cases) {
        // Assigned in place, because the environment holds the address of this object. The helper
        // is shared between the cases too, so its counter starts again from zero.
        alerts = ScriptedAlerts();
        alerts.answers = c.answers;
        helper.repairs = 0;
        helper.repairFailure = c.repairFailure;
        helper.activates = c.activates;
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        finishHelperCheck(*delegate);
        std::vector<std::string> titles;
        for (const auto& shown : alerts.shown) titles.push_back(shown.title);
        EXPECT_EQ(titles, c.titles) << c.name;
        EXPECT_EQ(helper.repairs, c.repairs) << c.name;
        ASSERT_FALSE(alerts.shown.empty());
        EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Update Now", "Later"}));
        EXPECT_EQ(alerts.shown[0].style, AlertRequest::Style::informational);
        if (c.repairFailure) {
            // The reason the helper gave reaches the user unchanged.
            EXPECT_EQ(alerts.shown[1].text, *c.repairFailure);
        }
    }
}

TEST_F(DelegateFixture, ReopenBringsTheMainWindowOrLetsTheFrameworkOpenOne) {
    auto delegate = makeDelegate();
    // Hides the fixture's executor of the same name for the rest of this test.
    test::FakeWindow main(std::string("tandrel.mainWindow"), false, false);
    test::FakeWindow other(std::string("preferences"));

    // The main window is listed second, so it has to be found by its identifier and not by its
    // place in the list.
    application.windowList = {&other, &main};
    EXPECT_FALSE(delegate->applicationShouldHandleReopen(true));
    EXPECT_EQ(main.broughtForward, 1);
    EXPECT_EQ(application.activations, 1);

    // Without a main window the argument decides. False brings the other window forward and still
    // returns true; true returns false and leaves the window alone, so its count stays at 1.
    application.windowList = {&other};
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    EXPECT_EQ(other.broughtForward, 1);
    EXPECT_FALSE(delegate->applicationShouldHandleReopen(true));
    EXPECT_EQ(other.broughtForward, 1);

    application.windowList = {};
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(false));
    // Closing the last window must not end the application, which is what gives the reopen
    // handling its use.
    EXPECT_FALSE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

}  // namespace
}  // namespace tandrel
