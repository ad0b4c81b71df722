/*
 * Checks how an update operation gives up its resources: each is registered with a cancel and a
 * cleanup action, and teardown runs these and returns a report. The actions write to a shared
 * ActionLog, so the tests can compare the order in which they ran. The resources come from one
 * helper, whose hook lets the overlapping test hold a teardown halfway while other calls arrive.
 * After the first teardown has begun, the scope takes no more resources and later callers get the
 * same report.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/UpdateOperationScope.h"
#include "support/Eventually.h"

namespace tandrel {
namespace {

using Reason = UpdateOperationTeardownReason;
using ResourceKind = UpdateOwnedResourceKind;

// Records every action the scope runs, in order.
struct ActionLog {
    // Guards entries, because a teardown may run its actions on a thread other than the test's.
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// Registers the three resources of an artifact plan, in the order the plan execution registers them.
void registerArtifactResources(UpdateOperationScope& scope, ActionLog& log, bool stagingCleanupFails = false,
                               std::function<void()> beforeStagingCleanup = {}) {
    // The ASSERT needs a function that returns void and leaves only this lambda when it fails. The
    // actions copy name, which is gone when they run, but refer to log, which must therefore live
    // until the teardown is over.
    const auto add = [&](ResourceKind kind, std::string name, bool cleanupFails, std::function<void()> before) {
        ASSERT_TRUE(scope.registerResource(
            kind, [&log, name] { log.add("cancel " + name); },
            [&log, name, cleanupFails, before] {
                // The hook runs before the entry is logged, so a blocked cleanup has not yet shown
                // up in the log.
                if (before) before();
                log.add("cleanup " + name);
                return !cleanupFails;
            }));
    };
    add(ResourceKind::artifactDownload, "download", false, {});
    add(ResourceKind::processGroup, "process", false, {});
    // Registered last and so cleaned up first: blocking or failing here happens before the other
    // two cleanups.
    add(ResourceKind::artifactStaging, "staging", stagingCleanupFails, std::move(beforeStagingCleanup));
}

TEST(UpdateOperationScope, ACancelledTeardownCancelsInRegistrationOrderAndCleansUpInReverse) {
    const Uuid operation = Uuid::random();
    // The fixed clock makes the time in the report predictable, so that the whole report can be
    // compared at once.
    UpdateOperationScope scope(operation, [] { return 1000.5; });
    ActionLog log;
    registerArtifactResources(scope, log);

    const auto report = scope.teardown(Reason::cancelled);
    EXPECT_EQ(log.all(), (std::vector<std::string>{"cancel download", "cancel process", "cancel staging",
                                                   "cleanup staging", "cleanup process", "cleanup download"}));
    EXPECT_EQ(report, (UpdateOperationCleanupReport{operation, Reason::cancelled, 3, {}, 1000.5}));
}

TEST(UpdateOperationScope, ACompletedTeardownOnlyCleansUp) {
    UpdateOperationScope scope(Uuid::random());
    ActionLog log;
    registerArtifactResources(scope, log);
    EXPECT_TRUE(scope.teardown(Reason::completed).issues.empty());
    // Three entries instead of six: after a completed update there is nothing to cancel.
    EXPECT_EQ(log.all(), (std::vector<std::string>{"cleanup staging", "cleanup process", "cleanup download"}));
}

TEST(UpdateOperationScope, AFailedCleanupBecomesAnIssueAndTheRestStillRun) {
    UpdateOperationScope scope(Uuid::random());
    ActionLog log;
    registerArtifactResources(scope, log, /*stagingCleanupFails=*/true);
    const auto report = scope.teardown(Reason::failed);
    EXPECT_EQ(report.registeredResourceCount, 3);
    EXPECT_EQ(report.issues, (std::vector<UpdateOperationCleanupIssue>{
                                 {ResourceKind::artifactStaging, UpdateOperationCleanupStage::cleanup}}));
    // Staging fails as the first cleanup, so finding the download's entry last shows that the run
    // went on past the failure.
    EXPECT_EQ(log.all().back(), "cleanup download");

    // The sentence counts the issues, in the singular for one.
    const std::string tail = ". Any remaining resource stays isolated from other updates. Restart Tandrel before "
                             "retrying; if the warning remains, review the update details.";
    EXPECT_EQ(UpdateOperationScopeError::cleanupIncomplete(report).description(),
              "Tandrel stopped the update but could not completely clean up 1 operation-owned resource" + tail);
    // The second issue is added by hand, just to reach the plural form of the sentence.
    auto two = report;
    two.issues.push_back({ResourceKind::artifactDownload, UpdateOperationCleanupStage::cleanup});
    EXPECT_EQ(UpdateOperationScopeError::cleanupIncomplete(two).description(),
              "Tandrel stopped the update but could not completely clean up 2 operation-owned resources" + tail);
}

TEST(UpdateOperationScope, OverlappingTeardownsRunEachActionOnceAndShareOneReport) {
    UpdateOperationScope scope(Uuid::random());
    ActionLog log;
    std::promise<void> release;
    // The hook is stored in a std::function, which needs something copyable. A shared_future can
    // be copied, a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> reached;
    registerArtifactResources(scope, log, false, [&reached, released] {
        // A second set_value would throw, so the hook depends on the cleanup running once.
        reached.set_value();
        released.wait();
    });

    // The async policy forces a real thread. A deferred call would start only at get(), and the
    // wait below would never end.
    auto first = std::async(std::launch::async, [&] { return scope.teardown(Reason::cancelled); });
    reached.get_future().wait();  // the first teardown is running its actions
    EXPECT_EQ(scope.registerResource(ResourceKind::processGroup, [] {}, [] { return true; }).error(),
              UpdateOperationScopeError::scopeClosed());
    auto second = std::async(std::launch::async, [&] { return scope.teardown(Reason::failed); });
    // Makes sure the second call is waiting on the running teardown. Released earlier, the first
    // could finish beforehand, and only the stored report would be tested.
    ASSERT_TRUE(test::eventually([&] { return scope.teardownWaiterCount() == 1; }));
    release.set_value();

    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a, b);
    // The reason of the call that started the teardown stands; the second caller's "failed" is
    // dropped.
    EXPECT_EQ(a.reason, Reason::cancelled);
    // Three cancels and three cleanups; a second run would have added to them.
    EXPECT_EQ(log.all().size(), 6u);

    // Closed: later calls get the stored report whatever their reason, and nothing registers.
    EXPECT_EQ(scope.teardown(Reason::completed), a);
    EXPECT_EQ(log.all().size(), 6u);
    const auto refused = scope.registerResource(ResourceKind::artifactDownload, [] {}, [] { return true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(),
              "The update operation had already begun cleanup, so Tandrel did not accept another resource.");
}

TEST(UpdateOperationScope, AScopeWithoutResourcesReportsNone) {
    const Uuid operation = Uuid::random();
    UpdateOperationScope scope(operation, [] { return 7.0; });
    // Even an empty scope yields a full report, with its operation, reason and time.
    EXPECT_EQ(scope.teardown(Reason::completed), (UpdateOperationCleanupReport{operation, Reason::completed, 0, {}, 7.0}));
}

}  // namespace
}  // namespace tandrel
