/*
 * Checks how an update operation becomes a row and how the panel of rows acts on the engine's
 * list. The row tests go from single rules (badge, state block, percentage) to
 * UpdateOperationRowContent::of, which reads the operation as it stands at the call, so a changed
 * operation needs a new call. The panel tests put operations into a harness engine with
 * setActiveOperations, then clear or cancel through UpdateProgressView. Where a recording manager
 * is given to the engine, the test keeps a pointer to it and reads back which ids arrived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "app/ListFakes.h"
#include "app/progress/UpdateOperationRow.h"
#include "app/progress/UpdateProgressView.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateExecutionCoordinating.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using S = UpdateOperationState;
using Block = OperationStateBlock;

// An operation manager that records what it was asked and clears as the real one does.
struct RecordingOperationManager final : UpdateOperationManaging {
    // Guards the cancelled list, which cancel may fill on another thread while the test is polling
    // it.
    std::mutex mutex;
    std::vector<Uuid> cancelled;
    std::vector<Uuid> forgotten;
    void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation, std::stop_token) override {
        std::lock_guard lock(mutex);
        cancelled.push_back(operation->id());
    }
    // The ids are noted before the base method runs, because that call takes the finished
    // operations out of the same vector and they could not be found afterwards.
    void clearCompleted(std::vector<std::shared_ptr<ActiveUpdateOperation>>& operations) override {
        for (const auto& operation : operations)
            if (isTerminal(operation->state())) forgotten.push_back(operation->id());
        UpdateOperationManaging::clearCompleted(operations);
    }
    // Returns a copy made under the lock, so the caller can compare it while another cancel is
    // being recorded.
    std::vector<Uuid> cancelledIds() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

// Builds an operation directly in the wanted state, without passing through the states before it.
// Each one gets a random id, so two operations with the same name still differ. Leaving bytes at 0
// means no known download size, and the row then shows no size text.
std::shared_ptr<ActiveUpdateOperation> operation(const std::string& name, S state, double progress = 0,
                                                 std::int64_t bytes = 0) {
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                          "/Applications/" + name + ".app");
    installation.name = name;
    auto made = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation, "2.0");
    made->setState(state);
    made->setProgress(progress);
    made->setTotalDownloadBytes(bytes);
    return made;
}

TEST(UpdateOperationRow, BadgeOfEveryState) {
    // Ending does not decide the badge: cancelled shows as unknown, and requiresUserAction still
    // counts as an available update although the panel treats it as finished.
    const std::vector<std::pair<S, AppStatus>> table = {
        {S::idle, AppStatus::unknown},
        {S::queued, AppStatus::unknown},
        {S::cancelled, AppStatus::unknown},
        {S::running, AppStatus::updateAvailable},
        {S::planning, AppStatus::updateAvailable},
        {S::awaitingConfirmation, AppStatus::updateAvailable},
        {S::downloading, AppStatus::updateAvailable},
        {S::authenticating, AppStatus::updateAvailable},
        {S::staging, AppStatus::updateAvailable},
        {S::quiescing, AppStatus::updateAvailable},
        {S::committing, AppStatus::updateAvailable},
        {S::postVerifying, AppStatus::updateAvailable},
        {S::cancelling, AppStatus::updateAvailable},
        {S::rollingBack, AppStatus::updateAvailable},
        {S::requiresUserAction, AppStatus::updateAvailable},
        {S::completed, AppStatus::upToDate},
        {S::failed, AppStatus::error},
        {S::recoveryRequired, AppStatus::error},
    };
    for (const auto& [state, status] : table) EXPECT_EQ(operationBadgeStatus(state), status) << rawValue(state);
    EXPECT_EQ(displayName(AppStatus::unknown), "Unknown");
    EXPECT_EQ(statusBadgeSymbol(AppStatus::error), "xmark.circle.fill");
}

TEST(UpdateOperationRow, StateBlockIsChosenByStateInOrder) {
    struct Case {
        S state;
        double progress;
        bool requirement;
        bool failure;
        Block expected;
    };
    // The state is looked at first and the flags matter only where the state uses them. Running
    // goes by progress alone, so 0.989 gives the progress block even with both flags set, and 0.99
    // is where finishing starts. A failure does not stand in for a missing requirement, so
    // requiresUserAction with just a failure shows nothing. Downloading has no progress block,
    // even at 0.5.
    const std::vector<Case> cases = {
        {S::running, 0.4567, false, false, Block::progress},
        {S::running, 0.99, false, false, Block::finishing},
        {S::running, 1.0, false, false, Block::finishing},
        {S::running, 0.989, true, true, Block::progress},
        {S::queued, 0, false, false, Block::progress},
        {S::cancelled, 0.5, false, true, Block::cancelled},
        {S::requiresUserAction, 0, true, false, Block::requirement},
        {S::requiresUserAction, 0, false, true, Block::none},
        {S::failed, 0, false, true, Block::failure},
        {S::recoveryRequired, 0, true, true, Block::failure},
        {S::failed, 0, false, false, Block::none},
        {S::downloading, 0.5, false, false, Block::none},
        {S::planning, 0, false, false, Block::none},
        {S::completed, 1, false, false, Block::none},
        {S::idle, 0, false, false, Block::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(operationStateBlock(c.state, c.progress, c.requirement, c.failure), c.expected)
            << rawValue(c.state) << " " << c.progress;
    }
}

TEST(UpdateOperationRow, PercentageIsTruncatedNotRounded) {
    // In binary floating point 0.29 * 100 is 28.999999999999996, and 0.57 and 0.58 fall short in
    // the same way, so a bare truncation would print 28%, 56% and 57%. The correction for this has
    // to stay small enough that 0.9999 is still 99%, because 100% must not appear early. NaN is
    // shown as 0%, since converting it to an integer is undefined.
    const std::vector<std::pair<double, std::string>> table = {
        {0, "0%"}, {0.4567, "45%"}, {0.999, "99%"}, {1.0, "100%"}, {0.005, "0%"}, {std::nan(""), "0%"},
        {0.29, "29%"}, {0.57, "57%"}, {0.58, "58%"}, {0.9999, "99%"},
    };
    for (const auto& [progress, text] : table) EXPECT_EQ(progressPercentText(progress), text) << progress;
}

TEST(UpdateOperationRow, ContentOfRunningQueuedFailedUserActionAndCompletedOperations) {
    // The size uses decimal units, so 1'500'000'000 bytes read as 1.5 GB, and 0.4567 is cut to
    // 45%.
    auto running = operation("Pixel Forge", S::running, 0.4567, 1'500'000'000);
    const auto r = UpdateOperationRowContent::of(*running);
    EXPECT_EQ(r.name, "Pixel Forge");
    EXPECT_EQ(r.versionLine, "1.0 \u2192 2.0");
    EXPECT_EQ(r.badge, AppStatus::updateAvailable);
    EXPECT_TRUE(r.offersCancel);
    EXPECT_EQ(r.block, Block::progress);
    EXPECT_EQ(r.progressLabel, "45%");
    EXPECT_EQ(r.sizeText, "1.5 GB");

    // The same operation is changed and read again. Near the end the block turns to finishing, but
    // the state is still running, so cancel stays on offer.
    running->setTotalDownloadBytes(0);
    running->setProgress(0.99);
    const auto finishing = UpdateOperationRowContent::of(*running);
    EXPECT_EQ(finishing.block, Block::finishing);
    EXPECT_TRUE(finishing.offersCancel);

    // A queued operation uses the progress block too, with a word in place of the percentage.
    const auto queued = UpdateOperationRowContent::of(*operation("Quill", S::queued));
    EXPECT_EQ(queued.badge, AppStatus::unknown);
    EXPECT_EQ(queued.progressLabel, "Queued");
    EXPECT_EQ(queued.sizeText, std::nullopt);
    EXPECT_TRUE(queued.offersCancel);

    auto failed = operation("Beacon", S::failed);
    failed->log("Downloading the update", LogLevel::info);
    failed->setFailurePresentation(UpdateFailurePresentation{"update.download", "Download failed", "The connection dropped.", {}});
    const auto f = UpdateOperationRowContent::of(*failed);
    EXPECT_EQ(f.badge, AppStatus::error);
    EXPECT_FALSE(f.offersCancel);
    EXPECT_EQ(f.block, Block::failure);
    EXPECT_EQ(errorCodeText(*f.failure), "Error code: update.download");
    EXPECT_EQ(f.lastLogLine, std::nullopt);  // the failure takes the log line's place
    // Taking the failure away while the state stays failed shows that the log line was held back
    // and not lost: it returns as soon as there is no failure block to replace it.
    failed->setFailurePresentation(std::nullopt);
    const auto withoutPresentation = UpdateOperationRowContent::of(*failed);
    EXPECT_EQ(withoutPresentation.block, Block::none);
    ASSERT_TRUE(withoutPresentation.lastLogLine);
    EXPECT_EQ(withoutPresentation.lastLogLine->message, "Downloading the update");

    auto userAction = operation("Orbit Mail", S::requiresUserAction);
    userAction->setUserActionRequirement(UpdateUserActionRequirement{
        "update.requiresUserAction.vendorUpdater", UpdateUserActionKind::vendorUpdater, "Use the vendor's updater",
        "Orbit Mail updates itself.", "Open Orbit Mail", std::nullopt});
    const auto u = UpdateOperationRowContent::of(*userAction);
    EXPECT_EQ(u.badge, AppStatus::updateAvailable);
    EXPECT_EQ(u.block, Block::requirement);
    EXPECT_FALSE(u.offersPublisherAction);  // a title without an address gives no button
    EXPECT_EQ(outcomeCodeText(*u.requirement), "Outcome code: update.requiresUserAction.vendorUpdater");

    auto completed = operation("Tally", S::completed, 1);
    completed->log("Update completed successfully", LogLevel::success);
    const auto c = UpdateOperationRowContent::of(*completed);
    EXPECT_EQ(c.badge, AppStatus::upToDate);
    EXPECT_EQ(c.block, Block::none);
    EXPECT_FALSE(c.offersCancel);
    ASSERT_TRUE(c.lastLogLine);
    EXPECT_EQ(c.lastLogLine->level, LogLevel::success);

    // The progress of 0.3 reached before cancelling has no effect on the row.
    const auto cancelled = UpdateOperationRowContent::of(*operation("Sable", S::cancelled, 0.3));
    EXPECT_EQ(cancelled.block, Block::cancelled);
    EXPECT_EQ(cancelled.badge, AppStatus::unknown);
    EXPECT_FALSE(cancelled.offersCancel);

    // Cancel is tied to the state and not to work being under way: running and queued offer it,
    // downloading does not.
    const auto downloading = UpdateOperationRowContent::of(*operation("Kite", S::downloading, 0.3));
    EXPECT_EQ(downloading.block, Block::none);
    EXPECT_FALSE(downloading.offersCancel);
}

TEST(UpdateOperationRow, PublisherActionLogsItsOutcomeAndLeavesTheState) {
    test::FakeWorkspace workspace;
    auto userAction = operation("Orbit Mail", S::requiresUserAction);
    userAction->setUserActionRequirement(UpdateUserActionRequirement{
        "update.requiresUserAction.publisherWebsite", UpdateUserActionKind::publisherWebsite, "Download from the publisher",
        "Get it from the web site.", "Open Website", Url::parse("https://orbit.example/download")});
    ASSERT_TRUE(UpdateOperationRowContent::of(*userAction).offersPublisherAction);

    // The outcome is told through the operation's log alone. The state has to stay
    // requiresUserAction, because opening a page does not show that the update was installed.
    performPublisherAction(*userAction, workspace);
    EXPECT_EQ(workspace.calls, std::vector<std::string>{"openURL https://orbit.example/download"});
    EXPECT_EQ(userAction->state(), S::requiresUserAction);
    auto line = UpdateOperationRowContent::of(*userAction).lastLogLine;
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, kPublisherActionOpened);
    EXPECT_EQ(line->level, LogLevel::info);

    // The fake workspace now reports that the address did not open. The row shows the newest log
    // line, so the warning takes the place of the earlier success message.
    workspace.opensURLs = false;
    performPublisherAction(*userAction, workspace);
    line = UpdateOperationRowContent::of(*userAction).lastLogLine;
    EXPECT_EQ(line->message, "The publisher-provided action could not be opened.");
    EXPECT_EQ(line->level, LogLevel::warning);
    EXPECT_EQ(userAction->state(), S::requiresUserAction);
}

TEST(UpdateProgressView, ClearCompletedIsEnabledByAFinishedOperationAndKeepsTheOthersInOrder) {
    auto manager = std::make_shared<RecordingOperationManager>();
    // The callback swaps the recording manager into the engine's dependencies before the engine is
    // built, and the test keeps its own pointer to read the ids.
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { d.operationManager = manager; }};
    UpdateEngine& engine = *harness.engine;
    test::FakeWorkspace workspace;
    UpdateProgressView panel(engine, workspace);
    int published = 0;
    auto subscription = panel.operationsChanged.subscribe([&] { ++published; });

    EXPECT_TRUE(panel.showsEmptyState());
    EXPECT_FALSE(panel.canClearCompleted());

    auto a = operation("A", S::running, 0.2);
    auto b = operation("B", S::failed);
    auto c = operation("C", S::queued);
    auto d = operation("D", S::completed, 1);
    // Running and queued operations alone give nothing to clear.
    engine.setActiveOperations({a, c});
    EXPECT_FALSE(panel.canClearCompleted());
    engine.setActiveOperations({a, b, c, d});
    EXPECT_TRUE(panel.canClearCompleted());
    // Each of these states is tried with just a running operation beside it, so the button can be
    // enabled by that state and nothing else.
    for (S finished : {S::cancelled, S::requiresUserAction, S::recoveryRequired}) {
        engine.setActiveOperations({a, operation("E", finished)});
        EXPECT_TRUE(panel.canClearCompleted()) << rawValue(finished);
    }
    engine.setActiveOperations({a, b, c, d});
    // Drops the notifications caused by the setup above, so that the count covers clearCompleted
    // alone.
    published = 0;

    panel.clearCompleted();
    EXPECT_EQ(published, 1);  // one change of the engine's list
    ASSERT_EQ(panel.operations().size(), 2u);
    // The pointers are compared, so the operations left must be the same objects in their old
    // order, not rebuilt copies.
    EXPECT_EQ(panel.operations()[0], a);
    EXPECT_EQ(panel.operations()[1], c);
    EXPECT_EQ(manager->forgotten, (std::vector<Uuid>{b->id(), d->id()}));
    EXPECT_FALSE(panel.canClearCompleted());

    // The states change inside the operations the engine already holds, without a new
    // setActiveOperations. The clear must therefore read the states when it is called and not rely
    // on an earlier answer.
    a->setState(S::completed);
    c->setState(S::cancelled);
    panel.clearCompleted();
    EXPECT_TRUE(panel.showsEmptyState());
}

TEST(UpdateProgressView, CancelGoesToTheOperationManagerOffTheMainThread) {
    auto manager = std::make_shared<RecordingOperationManager>();
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { d.operationManager = manager; }};
    test::FakeWorkspace workspace;
    UpdateProgressView panel(*harness.engine, workspace);
    auto running = operation("A", S::running, 0.2);
    harness.engine->setActiveOperations({running});
    panel.cancel(running);
    // The request may reach the manager after cancel has returned, so the main loop is run until
    // the id shows up. An immediate check could fail by timing alone.
    ASSERT_TRUE(harness.main.runUntil([&] { return !manager->cancelledIds().empty(); }));
    EXPECT_EQ(manager->cancelledIds(), std::vector<Uuid>{running->id()});
    // The recording manager notes the id without touching the operation, so a changed state here
    // could come only from the panel or the engine.
    EXPECT_EQ(running->state(), S::running);  // the row changes nothing itself
}

TEST(UpdateProgressView, WithoutAnOperationManagerClearCompletedStillRemovesFinishedOperations) {
    test::EngineHarness harness;
    test::FakeWorkspace workspace;
    UpdateProgressView panel(*harness.engine, workspace);
    auto queued = operation("A", S::queued);
    harness.engine->setActiveOperations({operation("B", S::completed), queued});
    // With no manager to hand the list to, the engine has to drop the finished operation itself
    // and keep the queued one.
    panel.clearCompleted();
    ASSERT_EQ(panel.operations().size(), 1u);
    EXPECT_EQ(panel.operations()[0], queued);
    panel.cancel(queued);  // logged, nothing else happens
    EXPECT_EQ(queued->state(), S::queued);
}

}  // namespace
}  // namespace tandrel
