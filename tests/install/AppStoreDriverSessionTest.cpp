/*
 * Runs an App Store session around a scripted driver and checks how each ending reaches the
 * caller. A session is made from a plan and an operation that must agree, and start() then blocks
 * while the driver works, so the cancellation tests call it on a second thread. The outcome shows
 * in three places that have to match: the result of start(), the session's state and the number of
 * cleanup calls on the driver. A session runs once, and the endings stay as they are when start()
 * or cancel() is called again.
 */
#include "install/AppStoreDriverSession.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/Text.h"
#include "install/PlanDriverFixtures.h"
#include "execution/UpdateExecutionError.h"

namespace tandrel {
namespace {

using test::ScriptedAppStoreDriver;
using Mode = ScriptedAppStoreDriver::Mode;
using State = AppStoreDriverSessionState;
using Kind = AppStoreDriverSessionError::Kind;

// Holds a plan, an installation and a candidate that agree with each other: the candidate's
// payload has the ID "497" as text and the plan has 497 as a number. Tests that need a mismatch
// change copies and leave these alone.
struct AppStoreDriverSessionTest : ::testing::Test {
    ManualMainExecutor main;
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.editor");
    AppUpdateInfo info = test::makeCandidate("2.0", std::nullopt, "appStore", {{"appStoreID", "497"}});
    AppStoreExecutionPlan plan;
    Uuid sessionID = Uuid::random();

    AppStoreDriverSessionTest() {
        // The candidate and installation identifiers are taken from the members above, because a
        // session is refused when the plan's identity differs from the operation's.
        plan.identity = ExecutionPlanIdentity{info.id, UpdateCandidateFingerprint{std::string(64, 'f')}, installation.id,
                                              SourceIdentifier::appStore(), {}};
        plan.productIdentifier = 497;
    }
    std::shared_ptr<AppUpdateOperation> operation() {
        // The operation's clock reads 1000 and the session's 2000, so a completion time of 2000
        // shows which of the two was used.
        return AppUpdateOperation::make({main, [] { return 1000.0; }}, installation, info, ArchitectureContext{});
    }
    std::shared_ptr<AppStoreDriverSession> session(std::shared_ptr<AppStoreDriver> driver) {
        auto made = AppStoreDriverSession::make(sessionID, plan, operation(), std::move(driver), [] { return 2000.0; });
        EXPECT_TRUE(made);
        return made ? *made : nullptr;
    }
    // Gives nullopt for an error of another type, so comparing with an expected kind fails instead
    // of reading the wrong alternative.
    static std::optional<Kind> sessionError(const UpdateErrorValue& error) {
        const auto* found = test::errorOf<AppStoreDriverSessionError>(error);
        return found ? std::optional(found->kind) : std::nullopt;
    }
};

TEST_F(AppStoreDriverSessionTest, CancelWhileTheDriverWaitsForTheStoreCallsCleanupOnceAndEndsCancelled) {
    auto driver = std::make_shared<ScriptedAppStoreDriver>(Mode::blocksUntilCleanup);
    auto running = session(driver);
    std::optional<std::expected<SourceTransactionEvidence, UpdateErrorValue>> result;
    // `result` is written by this thread and read only after join(), which is what makes the
    // unlocked access correct.
    std::thread caller([&] { result = running->start(); });
    // Without this wait, cancel() could come before the driver was called, and the test would
    // check the early cancellation instead.
    ASSERT_TRUE(driver->waitUntilExecuting());
    running->cancel();  // returns once the run has finished
    EXPECT_EQ(running->state(), State::cancelled);
    running->cancel();  // a second cancel changes nothing
    caller.join();

    EXPECT_EQ(driver->cleanups(), 1);
    ASSERT_TRUE(driver->cleanupError());
    // The driver is told why it must clean up: the error passed to it is the cancellation.
    EXPECT_TRUE(isExecutorCancellation(*driver->cleanupError()));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(sessionError(result->error()), Kind::cancelled);
    EXPECT_EQ(running->state(), State::cancelled);
    EXPECT_FALSE(running->transactionEvidence());
    // A cancelled session keeps answering with its cancellation, whereas a succeeded or failed one
    // answers alreadyStarted.
    EXPECT_EQ(sessionError(running->start().error()), Kind::cancelled);
}

TEST_F(AppStoreDriverSessionTest, TheCallersStopEndsTheWaitTheSameWay) {
    auto driver = std::make_shared<ScriptedAppStoreDriver>(Mode::blocksUntilCleanup);
    auto running = session(driver);
    std::stop_source stop;
    std::optional<std::expected<SourceTransactionEvidence, UpdateErrorValue>> result;
    std::thread caller([&] { result = running->start(stop.get_token()); });
    ASSERT_TRUE(driver->waitUntilExecuting());
    // Only the token is used to end the wait here; cancel() is not called until the run is over.
    stop.request_stop();
    caller.join();
    // Comes after the run has ended and must not lead to a second cleanup.
    running->cancel();
    EXPECT_EQ(driver->cleanups(), 1);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(sessionError(result->error()), Kind::cancelled);
    EXPECT_EQ(running->state(), State::cancelled);
}

TEST_F(AppStoreDriverSessionTest, ACompletedRunForProduct497ProvesItsTransaction) {
    auto driver = std::make_shared<ScriptedAppStoreDriver>(Mode::returns);
    auto running = session(driver);
    auto evidence = running->start();
    ASSERT_TRUE(evidence) << describe(evidence.error());
    EXPECT_EQ(evidence->transactionIdentifier, "appstore:497:" + toLower(sessionID.text()));
    // "appstore:" has 9 characters, "497:" has 4 and the identifier has 36, which makes 49.
    EXPECT_EQ(evidence->transactionIdentifier.size(), 49u);
    EXPECT_EQ(std::get<AppStoreTransactionReceipt>(evidence->receipt), (AppStoreTransactionReceipt{497, sessionID}));
    EXPECT_EQ(evidence->source, SourceIdentifier::appStore());
    EXPECT_EQ(evidence->candidateFingerprint, plan.identity.candidateFingerprint);
    EXPECT_EQ(evidence->completedAt, 2000);
    EXPECT_EQ(running->state(), State::succeeded);
    EXPECT_EQ(running->transactionEvidence(), *evidence);
    EXPECT_EQ(sessionError(running->start().error()), Kind::alreadyStarted);
    // Cancelling after success is accepted but changes nothing: the state stays succeeded and the
    // driver is not asked to clean up.
    running->cancel();
    EXPECT_EQ(running->state(), State::succeeded);
    EXPECT_EQ(driver->executions(), 1);
    EXPECT_EQ(driver->cleanups(), 0);
}

TEST_F(AppStoreDriverSessionTest, EndingsOtherThanSuccess) {
    // Cancelled before the start: the driver is never called.
    auto idle = std::make_shared<ScriptedAppStoreDriver>(Mode::returns);
    // Cancelling before start() is remembered, so the later start() returns at once without
    // calling the driver.
    auto cancelledEarly = session(idle);
    cancelledEarly->cancel();
    EXPECT_EQ(sessionError(cancelledEarly->start().error()), Kind::cancelled);
    EXPECT_EQ(idle->executions(), 0);

    // The driver's own failure reaches the caller unchanged; its cancellation ends cancelled.
    const UpdateErrorValue storeFailure =
        UpdateFailure{UpdateErrorCategory::appStoreAutomationUnavailable, "The store queue is not available.", {}};
    auto failing = session(std::make_shared<ScriptedAppStoreDriver>(Mode::fails, storeFailure));
    auto failed = failing->start();
    ASSERT_FALSE(failed);
    // The error keeps its own type instead of being wrapped in a session error, so the caller can
    // still read its category and message.
    ASSERT_TRUE(std::holds_alternative<UpdateFailure>(failed.error()));
    EXPECT_EQ(std::get<UpdateFailure>(failed.error()).message, "The store queue is not available.");
    EXPECT_EQ(failing->state(), State::failed);
    EXPECT_EQ(sessionError(failing->start().error()), Kind::alreadyStarted);

    // A cancellation reported by the driver itself is turned into the session's own cancelled
    // error, and the state becomes cancelled rather than failed, although nobody called cancel().
    auto selfCancelled = session(std::make_shared<ScriptedAppStoreDriver>(Mode::fails, executorCancellation()));
    EXPECT_EQ(sessionError(selfCancelled->start().error()), Kind::cancelled);
    EXPECT_EQ(selfCancelled->state(), State::cancelled);
}

TEST_F(AppStoreDriverSessionTest, APlanThatIsNotTheOperationsIsRefusedAtCreation) {
    // Each row departs from the matching setup in one respect. The two flags default to false, so
    // only the last two rows replace an identifier, and those keep the right provider and ID.
    const struct {
        const char* what;
        std::optional<std::string> provider;
        std::map<std::string, std::string> payload;
        bool otherApplication = false;
        bool otherCandidate = false;
    } cases[] = {
        {"no App Store ID", "appStore", {}},
        {"a non-numeric ID", "appStore", {{"appStoreID", "abc"}}},
        {"ID 0", "appStore", {{"appStoreID", "0"}}},
        {"another product", "appStore", {{"appStoreID", "498"}}},
        {"the provider in other letter case", "AppStore", {{"appStoreID", "497"}}},
        {"another provider", "homebrew", {{"appStoreID", "497"}}},
        {"no provider", std::nullopt, {{"appStoreID", "497"}}},
        {"another application", "appStore", {{"appStoreID", "497"}}, true},
        {"another candidate", "appStore", {{"appStoreID", "497"}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppInstallation app = installation;
        AppUpdateInfo candidate = info;
        candidate.providerIdentifier = c.provider;
        candidate.actionPayload = c.payload;
        if (c.otherApplication) app.id = Uuid::random();
        if (c.otherCandidate) candidate.id = Uuid::random();
        auto driver = std::make_shared<ScriptedAppStoreDriver>(Mode::returns);
        // The plan stays the fixture's own throughout; only the operation it is compared with
        // changes.
        auto made = AppStoreDriverSession::make(
            sessionID, plan, AppUpdateOperation::make({main, {}}, app, candidate, ArchitectureContext{}), driver);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, Kind::operationMismatch);
        // The refusal happens while the session is being made, so the driver must not have been
        // called.
        EXPECT_EQ(driver->executions(), 0);
    }
}

}  // namespace
}  // namespace tandrel
