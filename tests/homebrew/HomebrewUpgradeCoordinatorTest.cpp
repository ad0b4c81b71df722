// The upgrade coordinator over the real job manager (its queue not running) and a scripted
// preflight: selection, review, recording, cancellation, retry and the two selection helpers.

#include "homebrew/HomebrewUpgradeCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "homebrew/BrewJobManager.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Kind = HomebrewOutdatedKind;
using D = BrewUpgradeDisposition;

// Builds a list entry with an upgrade from 1.0 to 2.0 by default. Passing nullopt stands for a
// version that is not known, which the recorded jobs show as a question mark.
HomebrewOutdatedItem item(std::string name, std::optional<std::string> installed = "1.0",
                          std::optional<std::string> latest = "2.0") {
    HomebrewOutdatedItem result;
    result.name = std::move(name);
    result.installedVersion = std::move(installed);
    result.latestVersion = std::move(latest);
    return result;
}

// A preflight whose verdicts the test scripts; with `hold` set, each call waits until released.
struct ScriptedPreflight {
    // Preflights run on a pool thread while the test waits on its own, so the call list and the
    // release count are changed under this lock.
    std::mutex mutex;
    std::condition_variable changed;
    // Names without an entry here get a ready verdict, so a test scripts just the exceptions.
    std::map<std::string, std::expected<PreparedBrewUpgrade, BrewPreflightError>> answers;
    std::vector<std::string> calls;
    bool hold = false;
    // A running total that is not reset: call number n passes once at least n releases have been
    // made. Two releases made in advance therefore also let through a second call that has not
    // begun yet.
    int released = 0;

    // The returned function captures this object by pointer, so the object must outlive the
    // coordinator and the pool that run it.
    HomebrewUpgradeCoordinator::Prepare function() {
        return [this](const HomebrewOutdatedItem& item, Kind, std::stop_token) {
            std::unique_lock lock(mutex);
            calls.push_back(item.name);
            // The call number is taken under the lock right after the append, so it stays fixed
            // even if other calls are added during the wait.
            const std::size_t call = calls.size();
            // Wakes waitForCalls before this call blocks. Without it a test waiting for the call
            // to begin would never get to release it.
            changed.notify_all();
            changed.wait(lock, [&] { return !hold || released >= static_cast<int>(call); });
            // The verdict is copied out and the entry stays, so the same name gets the same answer
            // if it is prepared again.
            const auto found = answers.find(item.name);
            return found != answers.end() ? found->second
                                          : std::expected<PreparedBrewUpgrade, BrewPreflightError>(
                                                PreparedBrewUpgrade{item, D::ready(), std::nullopt});
        };
    }
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return calls.size() >= count; });
    }
    void releaseOne() {
        std::scoped_lock lock(mutex);
        ++released;
        changed.notify_all();
    }
};

// Wires a coordinator to a real job manager, the scripted preflight and a review that answers as
// the test chooses. Member order matters: members are destroyed in reverse, so the coordinator
// goes before the job manager, pool and main executor it holds plain pointers to.
struct CoordinatorTest : ::testing::Test {
    test::TempDir dir;
    // Work posted here runs when the test pumps it, so a test decides when the coordinator moves
    // on.
    ManualMainExecutor main;
    ScriptedPreflight preflight;
    WorkerPool pool{2};  // joined before the preflight it calls goes away
    std::vector<std::vector<PreparedBrewUpgrade>> reviews;
    std::optional<bool> reviewAnswer = true;  // none: the answer waits in `pendingAnswer`
    std::function<void(bool)> pendingAnswer;
    std::unique_ptr<BrewJobManager> jobs;
    std::unique_ptr<HomebrewUpgradeCoordinator> coordinator;
    int finishedAnnouncements = 0;
    BrewJobFinishedNotifications::Subscription observer;

    CoordinatorTest() {
        BrewJobManager::Options options;
        options.main = &main;
        options.baseDirectory = dir / "Tandrel";
        // With the queue off, recorded jobs keep the status the coordinator gave them, and no brew
        // command is started.
        options.automaticallyRunsJobs = false;
        jobs = std::make_unique<BrewJobManager>(std::move(options));
        observer = jobs->didFinishBrewJob.subscribe([this](const BrewJobFinishedNotification&) { ++finishedAnnouncements; });
        HomebrewUpgradeCoordinator::Options c;
        c.jobs = jobs.get();
        c.main = &main;
        c.pool = &pool;
        c.prepare = preflight.function();
        // Records what was put up for review, then answers. An empty list of reviews therefore
        // proves that the batch went through without asking.
        c.review = [this](std::vector<PreparedBrewUpgrade> prepared, std::function<void(bool)> answer) {
            reviews.push_back(std::move(prepared));
            if (reviewAnswer)
                main.post([answer, value = *reviewAnswer] { answer(value); });
            else
                pendingAnswer = std::move(answer);
        };
        coordinator = std::make_unique<HomebrewUpgradeCoordinator>(std::move(c));
    }
    // Starts a batch and pumps the main thread until it has been recorded.
    std::optional<Uuid> run(std::vector<HomebrewOutdatedItem> items, Kind kind) {
        // The outer optional tells whether the callback has run, the inner one whether a batch was
        // made. A callback without a batch must not look like one that is still due.
        std::optional<std::optional<Uuid>> result;
        coordinator->upgrade(std::move(items), kind, [&](std::optional<Uuid> id) { result = id; });
        EXPECT_TRUE(main.runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
        // Runs whatever was still posted when the callback arrived, so the checks see a settled
        // state.
        main.runPending();
        // A timeout also gives nullopt, but the expectation above has then already failed.
        return result.value_or(std::nullopt);
    }
    // Compares the whole target list, so only a job for exactly this one package matches. The
    // first match wins, which is the newest because jobs are listed newest first. The pointer
    // leads into the job list, so use it before another batch is recorded.
    const BrewJob* jobFor(const std::string& name) const {
        for (const auto& job : jobs->jobs())
            if (job.targets == std::vector<std::string>{name}) return &job;
        return nullptr;
    }
};

TEST_F(CoordinatorTest, ReadyAndCurrentQueueWithoutReviewInListOrderNewestFirst) {
    test::LogRecorder log;
    preflight.answers.emplace("git", PreparedBrewUpgrade{item("git"), D::current(), std::nullopt});
    // Four entries name three packages. The repeated wget is dropped before anything is counted,
    // which gives three jobs and count=3 in the log. The missing installed version of jq is
    // recorded as a question mark.
    const auto batch = run({item("wget"), item("git"), item("wget"), item("jq", std::nullopt, "1.7")}, Kind::formula);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(reviews.empty());
    ASSERT_EQ(jobs->jobs().size(), 3u);
    // Newest first: the first kept package's job is the oldest.
    EXPECT_EQ(jobs->jobs()[2].targets, std::vector<std::string>{"wget"});
    EXPECT_EQ(jobs->jobs()[0].targets, std::vector<std::string>{"jq"});
    const BrewJob& wget = *jobFor("wget");
    EXPECT_EQ(wget.status, BrewJobStatus::queued);
    EXPECT_EQ(wget.command, "brew upgrade --formula wget");
    EXPECT_EQ(wget.batchID, batch);
    EXPECT_EQ(wget.pendingFormulaUpdates, (std::vector<PendingFormulaUpdate>{{"wget", "1.0", "2.0"}}));
    EXPECT_EQ(jobFor("jq")->expectedPackageUpdate, (PendingFormulaUpdate{"jq", "?", "1.7"}));
    const BrewJob& git = *jobFor("git");
    // A package that is already current still gets a job, so the batch shows its outcome, but it
    // is recorded as skipped with no command and nothing to follow up.
    EXPECT_EQ(git.status, BrewJobStatus::skipped);
    EXPECT_EQ(git.command, "<no command executed>");
    EXPECT_EQ(git.outcomeDetail, "Already up to date. No upgrade was needed.");
    EXPECT_EQ(git.followUp, BrewJobFollowUp::none);
    EXPECT_EQ(jobs->presentedBatchID(), batch);
    EXPECT_TRUE(jobs->isTerminalVisible());
    EXPECT_TRUE(coordinator->preparing().empty());
    // The two queued jobs have not finished, so they announce nothing.
    EXPECT_EQ(finishedAnnouncements, 1);  // the skipped job
    EXPECT_EQ(log.messages("HomebrewUpgrade"),
              (std::vector<std::string>{"Preparing Homebrew batch=" + batch->text() + " kind=formula count=3",
                                        "Prepared Homebrew batch=" + batch->text() + " cancelled=false"}));
}

TEST_F(CoordinatorTest, ACaskBatchQueuesWithoutPendingFormulaUpdates) {
    // Both versions are unknown here, and the cask is queued all the same with question marks in
    // its expected update.
    run({item("firefox", std::nullopt, std::nullopt)}, Kind::cask);
    const BrewJob& job = *jobFor("firefox");
    EXPECT_EQ(job.type, BrewJobType::upgradeCask);
    EXPECT_EQ(job.command, "brew upgrade --cask --force --greedy firefox");
    EXPECT_TRUE(job.pendingFormulaUpdates.empty());
    EXPECT_EQ(job.expectedPackageUpdate, (PendingFormulaUpdate{"firefox", "?", "?"}));
}

TEST_F(CoordinatorTest, APreflightErrorNeedsAttentionAndTheApprovedReviewQueuesTheRest) {
    // A failed preflight is not an end to the batch. It sends the whole batch to review, including
    // the two packages that are ready.
    preflight.answers.emplace("b", std::unexpected(BrewPreflightError{BrewPreflightError::Kind::commandFailed,
                                                                      "Invalid Homebrew package name."}));
    run({item("a"), item("b"), item("c")}, Kind::formula);
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(reviews[0].size(), 3u);
    EXPECT_EQ(jobFor("a")->status, BrewJobStatus::queued);
    EXPECT_EQ(jobFor("c")->status, BrewJobStatus::queued);
    const BrewJob& b = *jobFor("b");
    // Approval does not force the failed package through: it is recorded as skipped, with the
    // error text as its outcome and a retry on offer.
    EXPECT_EQ(b.status, BrewJobStatus::skipped);
    EXPECT_EQ(b.outcomeDetail, "Invalid Homebrew package name.");
    EXPECT_EQ(b.followUp, BrewJobFollowUp::retry);
}

TEST_F(CoordinatorTest, AReviewAnsweredNoCancelsEveryPackage) {
    test::LogRecorder log;
    reviewAnswer = false;
    // This verdict is what brings up the review. Ready and current packages alone would go through
    // without one, and there would be nothing to refuse.
    preflight.answers.emplace("pinned", PreparedBrewUpgrade{item("pinned"),
                                                            D::attention("pinned!", BrewJobFollowUp::attention), {}});
    // A current package would otherwise be recorded as skipped. After a refusal it is cancelled
    // with the rest.
    preflight.answers.emplace("cur", PreparedBrewUpgrade{item("cur"), D::current(), std::nullopt});
    const auto batch = run({item("ok"), item("pinned"), item("cur")}, Kind::formula);
    ASSERT_EQ(jobs->jobs().size(), 3u);
    for (const auto& job : jobs->jobs()) {
        EXPECT_EQ(job.status, BrewJobStatus::cancelled);
        EXPECT_EQ(job.followUp, BrewJobFollowUp::retry);
        EXPECT_EQ(job.outcomeDetail, "Cancelled before execution. No command was started.");
        EXPECT_EQ(job.command, "<no command executed>");
    }
    EXPECT_EQ(log.messages("HomebrewUpgrade").back(), "Prepared Homebrew batch=" + batch->text() + " cancelled=true");
}

TEST_F(CoordinatorTest, AReadyNameOutsideThePatternGetsNoJobAndTapNamesQueueWhole) {
    // The verdict is ready, so it is the name itself that keeps the job from being made.
    preflight.answers.emplace("a b", PreparedBrewUpgrade{item("a b"), D::ready(), std::nullopt});
    // The space in the first name and the four parts of the last rule them out, and neither leaves
    // even a skipped job. The three-part tap name is accepted and passed to brew unshortened.
    run({item("a b"), item("owner/tap/tool"), item("a/b/c/d")}, Kind::formula);
    EXPECT_EQ(jobFor("a b"), nullptr);
    EXPECT_EQ(jobFor("a/b/c/d"), nullptr);
    EXPECT_EQ(jobFor("owner/tap/tool")->command, "brew upgrade --formula owner/tap/tool");
    EXPECT_TRUE(coordinator->preparing().empty());
}

TEST_F(CoordinatorTest, APackageInPreparationOrWithAnOpenJobIsLeftOut) {
    preflight.hold = true;
    std::optional<std::optional<Uuid>> first;
    coordinator->upgrade({item("a"), item("b")}, Kind::formula, [&](std::optional<Uuid> id) { first = id; });
    // Waits until the preflight for a is under way and held, so the first batch is certain to be
    // open during the next steps.
    preflight.waitForCalls(1);
    // The whole batch counts as being prepared from the start, so b is taken although its own
    // preflight has not begun.
    EXPECT_TRUE(coordinator->isPreparing(Kind::formula, "b"));
    // The same names while the first batch prepares, and a kind with nothing to take: no batch.
    std::optional<std::optional<Uuid>> second;
    const auto presented = jobs->presentedBatchID();
    coordinator->upgrade({item("a"), item("b")}, Kind::formula, [&](std::optional<Uuid> id) { second = id; });
    // The refusal arrives during the call itself, as the main executor has not been pumped in
    // between.
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // A refused request must not switch the terminal away from the batch already on show.
    EXPECT_EQ(jobs->presentedBatchID(), presented);
    // One release for each held package. The count is cumulative, so the second may come before b
    // reaches its preflight.
    preflight.releaseOne();
    preflight.releaseOne();
    ASSERT_TRUE(main.runUntil([&] { return first.has_value(); }, std::chrono::seconds(30)));
    // Now a has a queued job: asking again takes only c.
    preflight.hold = false;
    const auto third = run({item("a"), item("c")}, Kind::formula);
    ASSERT_TRUE(third);
    // Just c lands in the new batch, because a still has its queued job from the first one.
    EXPECT_EQ(std::ranges::count_if(jobs->jobs(), [&](const BrewJob& j) { return j.batchID == third; }), 1);
    EXPECT_EQ(run({}, Kind::formula), std::nullopt);
}

TEST_F(CoordinatorTest, CancelPreparationLetsTheRunningPreflightFinishAndCancelsOnlyItsKind) {
    preflight.hold = true;
    std::optional<std::optional<Uuid>> done;
    coordinator->upgrade({item("a"), item("b"), item("c")}, Kind::formula, [&](std::optional<Uuid> id) { done = id; });
    // Cancelling before this point could stop the batch with no preflight running, which is not
    // the case under test.
    preflight.waitForCalls(1);
    coordinator->cancelPreparation(Kind::cask);  // another kind: no effect
    coordinator->cancelPreparation(Kind::formula);
    // One release is enough: a finishes, while b and c never reach the preflight.
    preflight.releaseOne();
    ASSERT_TRUE(main.runUntil([&] { return done.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(preflight.calls, std::vector<std::string>{"a"});
    // Each package still gets a job, even a, whose preflight came back ready after the
    // cancellation. A cancelled batch is recorded in full but is not sent for review.
    ASSERT_EQ(jobs->jobs().size(), 3u);
    for (const auto& job : jobs->jobs()) EXPECT_EQ(job.status, BrewJobStatus::cancelled);
    EXPECT_TRUE(reviews.empty());
}

TEST_F(CoordinatorTest, ACancellationDuringTheReviewStillCancels) {
    // With no answer set, the review callback is parked, which leaves time to cancel while the
    // question is open.
    reviewAnswer.reset();
    // The attention verdict is needed to open the review at all.
    preflight.answers.emplace("a", PreparedBrewUpgrade{item("a"), D::attention("x", BrewJobFollowUp::apps), {}});
    std::optional<std::optional<Uuid>> done;
    coordinator->upgrade({item("a"), item("b")}, Kind::cask, [&](std::optional<Uuid> id) { done = id; });
    ASSERT_TRUE(main.runUntil([&] { return pendingAnswer != nullptr; }, std::chrono::seconds(30)));
    coordinator->cancelPreparation(Kind::cask);
    // The answer is yes, yet the earlier cancellation wins and both packages end up cancelled.
    pendingAnswer(true);
    pendingAnswer(true);  // a second answer is ignored
    ASSERT_TRUE(done);
    // Two jobs, not four, show that the second answer did not record the batch again.
    EXPECT_EQ(jobs->jobs().size(), 2u);
    for (const auto& job : jobs->jobs()) EXPECT_EQ(job.status, BrewJobStatus::cancelled);
}

TEST_F(CoordinatorTest, RetryStartsANewBatchOfOneForUpgradeJobsOnly) {
    test::LogRecorder log;
    // This job was never added to the manager, so retry has to work from the job passed in, and
    // the lookup below can find just the new one. It has no batch, which the log reports as
    // legacy.
    BrewJob old = BrewJob::queued(BrewJobType::upgradeCask, {"firefox"}, "<no command executed>", 1000);
    old.status = BrewJobStatus::cancelled;
    old.expectedPackageUpdate = PendingFormulaUpdate{"firefox", "1", "2"};
    std::optional<std::optional<Uuid>> done;
    coordinator->retry(old, [&](std::optional<Uuid> id) { done = id; });
    ASSERT_TRUE(main.runUntil([&] { return done.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(*done);
    // The command is built afresh from the job type and target. The old text, which said that
    // nothing was executed, is not carried over.
    EXPECT_EQ(jobFor("firefox")->command, "brew upgrade --cask --force --greedy firefox");
    EXPECT_EQ(log.messages("HomebrewUpgrade").front(), "Retrying Homebrew job=" + old.id.text() + " previousBatch=legacy");

    // An adoption is not an upgrade, so retry turns it down at once: the callback runs inside the
    // call and carries no batch.
    BrewJob adoption = BrewJob::queued(BrewJobType::adoptCask, {"zoom"}, "brew install --cask zoom", 1000);
    done.reset();
    coordinator->retry(adoption, [&](std::optional<Uuid> id) { done = id; });
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
}

TEST(HomebrewUpgradeCoordinatorHelpers, PrunedSelectionAndContextMenuTargets) {
    const std::vector<HomebrewOutdatedItem> items = {item("a"), item("b"), item("c")};
    // Two names fall out for different reasons: gone is no longer in the list, and c is named in
    // the third argument. That leaves a.
    EXPECT_EQ(HomebrewUpgradeCoordinator::prunedSelection({"a", "gone", "c"}, items, {"c"}), (std::set<std::string>{"a"}));
    struct Case {
        std::string row;
        std::set<std::string> selection;
        std::vector<std::string> targets;
    };
    // A row inside the selection acts on the whole selection, and a row outside it acts on itself
    // alone, so b with a and c selected gives just b. A row that is not in the list gives no
    // targets.
    for (const Case& c : std::vector<Case>{{"b", {"a", "b", "c"}, {"a", "b", "c"}},
                                           {"b", {"a", "c"}, {"b"}},
                                           {"c", {"c", "a"}, {"a", "c"}},
                                           {"zzz", {}, {}}}) {
        std::vector<std::string> names;
        for (const auto& target : HomebrewUpgradeCoordinator::contextMenuTargets(c.row, c.selection, items))
            names.push_back(target.name);
        EXPECT_EQ(names, c.targets) << c.row;
    }
}

}  // namespace
}  // namespace tandrel
