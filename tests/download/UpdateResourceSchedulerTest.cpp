/*
 * Checks how UpdateResourceScheduler hands out leases: by class capacity, by ownership of the
 * target path, and in queue order. Requests that can be granted at once are made on the test's
 * thread, while those expected to wait run in a Waiter, whose thread blocks in acquire. The tests
 * poll the scheduler's state until such a request is queued before they go on, as the order of the
 * queue decides the outcome. A final run with many threads checks the state against a set of
 * invariants after each step of the scheduler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/Text.h"
#include "download/UpdateResourceScheduler.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Class = UpdateMutationResourceClass;
using Result = std::expected<UpdateResourceLease, UpdateResourceSchedulerError>;

// A fresh operation by default, since one operation may not hold or await two leases. Pass one
// explicitly to tie several requests together.
UpdateResourceRequest request(const std::filesystem::path& target, Class resourceClass, Uuid operation = Uuid::random()) {
    return UpdateResourceRequest{operation, target, resourceClass};
}

// A request made on a thread of its own, for requests that wait.
class Waiter {
public:
    // Starts the request at once and keeps a reference to the scheduler, so the scheduler must be
    // declared before the waiter and outlive it.
    Waiter(UpdateResourceScheduler& scheduler, UpdateResourceRequest r)
        : request_(std::move(r)), thread_([this, &scheduler](std::stop_token stop) {
              // The mutex is taken only after acquire returns. Held during the wait, it would
              // block finished() for as long as the request is queued.
              Result result = scheduler.acquire(request_, stop);
              std::lock_guard lock(mutex_);
              result_ = std::move(result);
          }) {}

    const UpdateResourceRequest& request() const { return request_; }
    // Only asks for the stop; the outcome still arrives through result().
    void cancel() { thread_.request_stop(); }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return result_.has_value();
    }
    // Polls until the thread has stored an outcome, granted or refused, and hands out a copy, so
    // it can be called more than once.
    Result result() {
        EXPECT_TRUE(test::eventually([this] { return finished(); }));
        std::lock_guard lock(mutex_);
        return *result_;
    }

private:
    UpdateResourceRequest request_;
    mutable std::mutex mutex_;
    std::optional<Result> result_;
    // Declared last, so it starts when the other members exist and is destroyed before them. Its
    // destructor requests a stop and joins, which also ends a request that is still waiting.
    std::jthread thread_;
};

// A Waiter joins the queue at an unknown moment on its own thread. Calling this after each new one
// fixes the order of the queue. The length must match exactly, so it also serves to see a request
// leave.
bool waitForQueueLength(const UpdateResourceScheduler& scheduler, std::size_t length) {
    return test::eventually([&] { return scheduler.state().pendingRequests.size() == length; });
}

class UpdateResourceSchedulerTest : public ::testing::Test {
protected:
    // A real directory, so that the parent of each target exists; the targets themselves are
    // mostly never created.
    test::TempDir folder{"scheduler"};
    std::filesystem::path target(const std::string& name) const { return folder.path() / name; }
};

TEST_F(UpdateResourceSchedulerTest, FourDownloadsGiveThreeGrantsAndAWaiterThatOneReleaseGrants) {
    UpdateResourceScheduler scheduler;
    std::vector<UpdateResourceLease> leases;
    // Three downloads, each with its own target and operation, use up the standard download
    // capacity.
    for (int i = 0; i < 3; ++i) {
        auto lease = scheduler.acquire(request(target("App" + std::to_string(i) + ".app"), Class::artifactDownload));
        ASSERT_TRUE(lease);
        leases.push_back(*lease);
    }
    Waiter fourth(scheduler, request(target("App3.app"), Class::artifactDownload));
    ASSERT_TRUE(waitForQueueLength(scheduler, 1));
    EXPECT_FALSE(fourth.finished());
    EXPECT_EQ(scheduler.state().activeLeases.size(), 3u);

    scheduler.release(leases[1]);
    // Blocks until the waiter's thread has reported, so no further polling is needed before the
    // checks.
    const Result granted = fourth.result();
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->operationID, fourth.request().operationID);
    EXPECT_EQ(granted->resourceClass, Class::artifactDownload);
    EXPECT_TRUE(scheduler.state().targetOwners.empty());  // downloads never own their target

    // Releasing the same lease again changes nothing.
    scheduler.release(leases[1]);
    // Four grants less one release leave three. If the repeated release freed a slot again, the
    // fourth download's lease would be lost from the count.
    EXPECT_EQ(scheduler.state().activeLeases.size(), 3u);
}

TEST_F(UpdateResourceSchedulerTest, CommitOwnershipHoldsForEverySpellingOfTheTarget) {
    // Capacity 2, so only the target's ownership can hold the second commit back.
    UpdateResourceScheduler scheduler(UpdateResourceScheduler::Limits{3, 2, 2});
    const std::string composed = "Caf\xC3\xA9.app";     // é as one code point
    const std::string decomposed = "cafe\xCC\x81.APP";  // e and a combining accent, other letter case
    auto first = scheduler.acquire(request(target(composed), Class::directAppCommit));
    ASSERT_TRUE(first);
    // The first spelling differs from the composed name in letter case only, the second in letter
    // case and in how the accent is encoded.
    for (const std::string& spelling : {std::string("CAF\xC3\x89.app"), decomposed}) {
        SCOPED_TRACE(spelling);
        Waiter second(scheduler, request(target(spelling), Class::directAppCommit));
        ASSERT_TRUE(waitForQueueLength(scheduler, 1));
        // The queued request already holds the canonical path, so it equals the owner's path
        // although the spellings differ.
        EXPECT_EQ(scheduler.state().pendingRequests[0].canonicalTargetPath, first->canonicalTargetPath);
        // Emptying the queue lets the next spelling wait for a length of 1 again.
        second.cancel();
        EXPECT_TRUE(second.result().error().isCancellation());
    }
    // Another target runs beside it.
    auto other = scheduler.acquire(request(target("Other.app"), Class::directAppCommit));
    EXPECT_TRUE(other);
}

TEST_F(UpdateResourceSchedulerTest, ASecondCommitWaitsUnderTheStandardLimits) {
    UpdateResourceScheduler scheduler;
    // The three limits stand for downloads, stagings and commits, in this order.
    EXPECT_EQ(scheduler.limits(), (UpdateResourceScheduler::Limits{3, 2, 1}));
    auto first = scheduler.acquire(request(target("A.app"), Class::directAppCommit));
    ASSERT_TRUE(first);
    // The target differs from the first one, so only the commit capacity of 1 can hold it back.
    Waiter second(scheduler, request(target("B.app"), Class::directAppCommit));
    ASSERT_TRUE(waitForQueueLength(scheduler, 1));
    // Stagings run meanwhile.
    EXPECT_TRUE(scheduler.acquire(request(target("C.app"), Class::artifactStaging)));
    scheduler.release(*first);
    EXPECT_TRUE(second.result());
}

TEST_F(UpdateResourceSchedulerTest, CanonicalTargetResolvesTheExistingFolderAndKeepsTheMissingRest) {
    std::filesystem::create_directories(target("Real/Apps"));
    std::filesystem::create_directory_symlink(target("Real"), target("Link"));
    // "Link" resolves to "Real", "." is dropped, and "New" and ".." cancel out although New does
    // not exist. What remains is the real folder plus the missing "Not Yet.APP", all in lower
    // case.
    const auto canonical =
        UpdateResourceScheduler::canonicalizeTarget(target("Link") / "Apps" / "." / "New" / ".." / "Not Yet.APP");
    ASSERT_TRUE(canonical);
    // The temporary folder may itself be reached through a link, so the expected path is resolved
    // as well before it is lowered.
    const std::string expected = toLower(std::filesystem::canonical(target("Real/Apps")).string() + "/Not Yet.APP");
    EXPECT_EQ(*canonical, expected);

    // Empty, relative with a folder, and a bare name: none of them is an absolute path.
    for (const std::string bad : {"", "relative/Foo.app", "Foo.app"}) {
        SCOPED_TRACE(bad);
        const auto refused = UpdateResourceScheduler::canonicalizeTarget(bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, UpdateResourceSchedulerError::Kind::invalidTarget);
        UpdateResourceScheduler scheduler;
        // The call is made on the test's own thread, so the refusal has to come back at once; a
        // queued request would block the test.
        EXPECT_EQ(scheduler.acquire(request(bad, Class::artifactDownload)).error().kind,
                  UpdateResourceSchedulerError::Kind::invalidTarget);
        EXPECT_TRUE(scheduler.state().pendingRequests.empty());
    }
    EXPECT_EQ(UpdateResourceSchedulerError{UpdateResourceSchedulerError::Kind::invalidTarget}.description(),
              "The update target path is invalid, so Tandrel did not begin work.");
}

TEST_F(UpdateResourceSchedulerTest, AnOperationHoldsOneLeaseOrOneWaitAtATime) {
    UpdateResourceScheduler scheduler;
    const Uuid operation = Uuid::random();
    auto download = scheduler.acquire(request(target("A.app"), Class::artifactDownload, operation));
    ASSERT_TRUE(download);
    // Staging slots are free, so only the lease the operation already holds can be the reason for
    // the refusal.
    const auto duplicate = scheduler.acquire(request(target("A.app"), Class::artifactStaging, operation));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind, UpdateResourceSchedulerError::Kind::operationAlreadyOwnsLease);
    EXPECT_EQ(duplicate.error().description(),
              "The update operation already owns a resource lease, so Tandrel stopped a duplicate work request.");
    scheduler.release(*download);
    // After the release the same operation may ask again, which is how an update moves from one
    // kind of work to the next.
    auto staging = scheduler.acquire(request(target("A.app"), Class::artifactStaging, operation));
    ASSERT_TRUE(staging);

    // A waiting operation that asks again is refused and keeps its place.
    auto commit = scheduler.acquire(request(target("B.app"), Class::directAppCommit));
    ASSERT_TRUE(commit);
    const Uuid waiting = Uuid::random();
    Waiter first(scheduler, request(target("C.app"), Class::directAppCommit, waiting));
    ASSERT_TRUE(waitForQueueLength(scheduler, 1));
    // Another target and a class with free slots: the refusal rests solely on the operation's
    // place in the queue.
    EXPECT_EQ(scheduler.acquire(request(target("D.app"), Class::artifactDownload, waiting)).error().kind,
              UpdateResourceSchedulerError::Kind::operationAlreadyOwnsLease);
    ASSERT_EQ(scheduler.state().pendingRequests.size(), 1u);
    // The grant that follows shows that the refused request did not disturb the waiting one.
    scheduler.release(*commit);
    EXPECT_TRUE(first.result());
}

TEST_F(UpdateResourceSchedulerTest, ACancelledWaiterLeavesTheQueueAndTheRequestsBehindItAreReconsidered) {
    UpdateResourceScheduler scheduler;
    auto commit = scheduler.acquire(request(target("A.app"), Class::directAppCommit));
    ASSERT_TRUE(commit);
    // Cannot run beside the active commit, so it stays at the head of the queue.
    Waiter cancelled(scheduler, request(target("A.app"), Class::systemMutationExclusive));
    ASSERT_TRUE(waitForQueueLength(scheduler, 1));
    // Waits too, as the standard limits allow one commit at a time.
    Waiter behind(scheduler, request(target("B.app"), Class::directAppCommit));
    ASSERT_TRUE(waitForQueueLength(scheduler, 2));

    cancelled.cancel();
    const Result result = cancelled.result();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isCancellation());
    // The length falls from 2 to 1: the cancelled request is gone and the one behind it is still
    // there.
    ASSERT_TRUE(waitForQueueLength(scheduler, 1));
    scheduler.release(*commit);
    EXPECT_TRUE(behind.result());
    // A lease for the cancelled operation would have no holder to release it and would take up its
    // slot for good.
    for (const auto& [id, lease] : scheduler.state().activeLeases) {
        EXPECT_NE(lease.operationID, cancelled.request().operationID);
    }

    // A stop requested before the call queues nothing.
    std::stop_source stopped;
    stopped.request_stop();
    // A download slot is free, so without the stop the request would be granted at once.
    EXPECT_TRUE(scheduler.acquire(request(target("C.app"), Class::artifactDownload), stopped.get_token())
                    .error()
                    .isCancellation());
    EXPECT_TRUE(scheduler.state().pendingRequests.empty());
}

TEST_F(UpdateResourceSchedulerTest, OrderIsStrictWithinAGroupAndFreeAcrossGroups) {
    // With room for two commits, capacity alone cannot explain why the commit for B waits.
    UpdateResourceScheduler scheduler(UpdateResourceScheduler::Limits{3, 2, 2});
    auto commitA = scheduler.acquire(request(target("A.app"), Class::directAppCommit));
    ASSERT_TRUE(commitA);
    // Held back by the ownership of A.app, not by capacity.
    Waiter secondA(scheduler, request(target("A.app"), Class::directAppCommit));
    ASSERT_TRUE(waitForQueueLength(scheduler, 1));
    // B is free and capacity allows it, but it may not overtake the earlier commit.
    Waiter commitB(scheduler, request(target("B.app"), Class::directAppCommit));
    ASSERT_TRUE(waitForQueueLength(scheduler, 2));
    // A download overtakes both.
    EXPECT_TRUE(scheduler.acquire(request(target("C.app"), Class::artifactDownload)));

    // A self-update waits for every lease to end and holds back everything after it.
    Waiter selfUpdate(scheduler, request(target("Self.app"), Class::selfUpdateExclusive));
    ASSERT_TRUE(waitForQueueLength(scheduler, 3));
    // Download slots are free, yet the request has to wait because the self-update is ahead of it.
    Waiter lateDownload(scheduler, request(target("D.app"), Class::artifactDownload));
    ASSERT_TRUE(waitForQueueLength(scheduler, 4));

    scheduler.release(*commitA);  // one pass grants both commits, in queue order
    const Result a = secondA.result();
    const Result b = commitB.result();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // The two commits just granted still hold their leases, and the self-update cannot run beside
    // them.
    EXPECT_FALSE(selfUpdate.finished());
    // Both requests are still waiting when the test ends. The destructors of the waiters stop and
    // join them.
    EXPECT_FALSE(lateDownload.finished());
}

// ---- the randomised run ----

struct Invariants {
    // Must be the limits the scheduler was built with, and set before it starts, since check reads
    // them without a lock.
    UpdateResourceScheduler::Limits limits;
    std::atomic<int> violations{0};
    // Guards messages only; violations is atomic, because fail is also called from the worker
    // threads.
    std::mutex mutex;
    std::vector<std::string> messages;

    void fail(std::string message) {
        ++violations;
        std::lock_guard lock(mutex);
        // Keeps the first ten messages, so a rule broken at each step does not flood the list,
        // while violations still counts them all.
        if (messages.size() < 10) messages.push_back(std::move(message));
    }

    // Checked on the scheduler's own state after each of its steps.
    void check(const UpdateResourceSchedulerState& state) {
        std::map<Class, std::int64_t> counts;
        // Collects operations over both loops below, first those with a lease and then those
        // waiting, so that an overlap between the two shows up as well.
        std::set<Uuid> operations;
        for (const auto& [id, lease] : state.activeLeases) {
            ++counts[lease.resourceClass];
            // The lease's operation has to point back to this very lease, not merely to some
            // lease.
            const auto owner = state.operationOwners.find(lease.operationID);
            if (owner == state.operationOwners.end() || owner->second != id) fail("lease without its operation owner");
            if (!operations.insert(lease.operationID).second) fail("an operation with two leases");
        }
        // The loop above starts from the leases and cannot see an owner entry whose lease is gone.
        // The sizes reveal it: two leases but three owners means one was left behind.
        if (state.operationOwners.size() != state.activeLeases.size()) fail("operation owners without a lease");
        // Starts from the owners, to find entries that outlived their lease or name the wrong
        // path.
        for (const auto& [path, id] : state.targetOwners) {
            const auto lease = state.activeLeases.find(id);
            if (lease == state.activeLeases.end()) {
                fail("target owned by an inactive lease");
            } else if (lease->second.resourceClass == Class::artifactDownload ||
                       lease->second.resourceClass == Class::artifactStaging) {
                fail("a download or staging owns a target");
            } else if (lease->second.canonicalTargetPath != path) {
                fail("target owner of another path");
            }
        }
        // Collected from the leases, because targetOwners has one entry for each path and could
        // not show two owners of the same one.
        std::set<std::string> ownedTargets;
        for (const auto& [id, lease] : state.activeLeases) {
            if (lease.resourceClass == Class::artifactDownload || lease.resourceClass == Class::artifactStaging) continue;
            if (!ownedTargets.insert(lease.canonicalTargetPath).second) fail("two owners of one target");
        }
        for (const auto& waiting : state.pendingRequests) {
            // The set still holds the operations with leases, so the insert fails both for one
            // that waits while holding a lease and for one queued twice.
            if (!operations.insert(waiting.operationID).second) fail("an operation that waits and holds or waits twice");
        }
        // The index operator adds a zero for a class without leases, so a missing class passes the
        // comparison.
        if (counts[Class::artifactDownload] > limits.artifactDownloadCapacity) fail("download capacity exceeded");
        if (counts[Class::artifactStaging] > limits.artifactStagingCapacity) fail("staging capacity exceeded");
        if (counts[Class::directAppCommit] > limits.directAppCommitCapacity) fail("commit capacity exceeded");
        if (counts[Class::systemMutationExclusive] > 1) fail("two system mutations");
        if (counts[Class::systemMutationExclusive] > 0 && counts[Class::directAppCommit] > 0) {
            fail("a system mutation beside a commit");
        }
        // The size counts the self-update itself, so anything above 1 is other work.
        if (counts[Class::selfUpdateExclusive] > 0 && state.activeLeases.size() > 1) fail("a self-update beside other work");
    }
};

// Eight threads share the operations and compete for a few targets, while the scheduler reports
// its state to the invariants. At the end nothing may be left held or queued.
TEST_F(UpdateResourceSchedulerTest, ARandomisedRunOfAThousandOperationsKeepsTheInvariants) {
    constexpr int kOperations = 1000;
    constexpr int kThreads = 8;
    // Shared with the scheduler's callback, which keeps its own reference.
    auto invariants = std::make_shared<Invariants>();
    invariants->limits = UpdateResourceScheduler::Limits{3, 2, 2};
    UpdateResourceScheduler scheduler(invariants->limits,
                                      [invariants](const UpdateResourceSchedulerState& state) { invariants->check(state); });
    // Few targets in several spellings, so that ownership conflicts are frequent.
    const std::vector<std::string> targets{"A.app", "a.APP", "B.app", "Caf\xC3\xA9.app", "cafe\xCC\x81.app", "D.app"};
    std::atomic<int> next{0};
    std::atomic<int> granted{0};
    std::atomic<int> cancelled{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A fixed seed gives each thread the same sequence of numbers in each run; how the
                // threads interleave still varies.
                std::mt19937 random(static_cast<unsigned>(1234 + t));
                std::vector<std::jthread> cancellers;
                // fetch_add returns the value before the addition, so the numbers 0 to 999 are
                // each handed out once and the threads share 1000 operations between them.
                while (next.fetch_add(1) < kOperations) {
                    // Each operation takes one to three leases one after the other, like an executor.
                    const Uuid operation = Uuid::random();
                    const int steps = 1 + static_cast<int>(random() % 3);
                    for (int step = 0; step < steps; ++step) {
                        // The value 4 comes up in about 2 of 100 draws, and 0 to 3 share the rest
                        // evenly. The cast relies on the classes being numbered from 0 to 4.
                        const auto resourceClass = static_cast<Class>(random() % 100 < 2 ? 4 : random() % 4);
                        const auto path = folder.path() / targets[random() % targets.size()];
                        std::stop_source stop;
                        // Some requests are cancelled from another thread at an arbitrary moment.
                        if (random() % 5 == 0) cancellers.emplace_back([stop]() mutable { stop.request_stop(); });
                        // The worker holds no lease while it waits here, because it releases each
                        // one before the next step. Workers therefore cannot block one another in
                        // a circle.
                        const Result lease = scheduler.acquire({operation, path, resourceClass}, stop.get_token());
                        if (!lease) {
                            // Being cancelled is the one accepted failure. A refusal for a lease
                            // already owned would mean that an earlier step of this operation left
                            // something behind.
                            if (!lease.error().isCancellation()) invariants->fail(lease.error().description());
                            ++cancelled;
                            // The operation goes on to its next step, which succeeds only if the
                            // cancelled request left no trace of it.
                            continue;
                        }
                        ++granted;
                        // Keeps the lease for 0 to 49 yields, so that other threads get the chance
                        // to queue up behind it.
                        for (unsigned spin = random() % 50; spin > 0; --spin) std::this_thread::yield();
                        scheduler.release(*lease);
                    }
                }
            });
        }
    }
    // The threads were joined at the end of the block above, so the counters and the state no
    // longer change.
    EXPECT_EQ(invariants->violations.load(), 0) << (invariants->messages.empty() ? "" : invariants->messages.front());
    const auto state = scheduler.state();
    EXPECT_TRUE(state.activeLeases.empty());
    EXPECT_TRUE(state.pendingRequests.empty());
    EXPECT_TRUE(state.targetOwners.empty());
    EXPECT_TRUE(state.operationOwners.empty());
    // Guards against a run that passes because little happened: with 1000 to 3000 requests and
    // about one in five given a stop, more than 500 grants are expected.
    EXPECT_GT(granted.load(), kOperations / 2);
    EXPECT_GT(cancelled.load(), 0);
}

}  // namespace
}  // namespace tandrel
