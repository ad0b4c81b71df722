// Update All: which rows run without a question, in which order, and how many at once.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/UpdateBatchUpdateCoordinator.h"
#include "model/UpdateLicenseReview.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using namespace UpdateBatchUpdateCoordinator;

// Default payload of row(). A test that passes its own map replaces this one entirely, so a
// website row carries no download link as well.
const std::map<std::string, std::string> kDownload = {{"downloadURL", "https://example.com/app.zip"}};

// A row of the application `name` from version 1.0 to `latest` (none: no candidate) over GitHub.
AppWithUpdate row(const std::string& name, std::optional<std::string> latest = "1.1",
                  std::map<std::string, std::string> payload = kDownload, std::string installed = "1.0") {
    // The name goes into both the bundle identifier and the path, so rows with different names
    // describe different applications: "A" becomes com.example.A at /Applications/A.app.
    AppInstallation installation = test::makeInstallation(installed, std::nullopt, "com.example." + name,
                                                          "/Applications/" + name + ".app", "github");
    installation.name = name;
    std::optional<AppUpdateInfo> info;
    if (latest) {
        info = test::makeCandidate(*latest, std::nullopt, "github", std::move(payload));
        // The candidate is built without knowing the installation, so it is tied to this row's id
        // here, before the row is made from the two.
        info->appInstallationId = installation.id;
    }
    return AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
}

std::vector<std::string> names(const std::vector<AppWithUpdate>& rows) {
    std::vector<std::string> result;
    for (const AppWithUpdate& r : rows) result.push_back(r.installation.name);
    return result;
}

TEST(UpdateBatchPrepareTest, ChoosesRowsAndExplainsAnEmptyBatch) {
    const AppWithUpdate a = row("A");
    const AppWithUpdate b = row("B");
    const AppWithUpdate website = row("C", "1.1", {{"websiteURL", "https://example.com"}});
    const AppWithUpdate d = row("D");
    const AppWithUpdate review = row("R", "1.1", {{"downloadURL", "https://example.com/r.zip"}, {"publisherUpgradeReviewRequired", "true"}});
    // 0.9 is older than the installed 1.0. With the availability flag forced on below, the flag
    // cannot be what keeps the row out of the batch.
    AppWithUpdate downgrade = row("G", "0.9");
    downgrade.baseIsUpdateAvailable = true;  // as if its source marked it available
    const AppWithUpdate migration = row("M", "1.1", {{"downloadURL", "https://example.com/m.zip"}, {"publisherMigrationPayload", "e30="}});
    const AppWithUpdate current = row("U", std::nullopt);

    struct Case {
        const char* name;
        std::vector<AppWithUpdate> rows;
        std::set<Uuid> ignored;
        std::vector<std::string> batch;
        std::optional<std::string> message;
    };
    const std::string noApps(noEligibleAppsMessage);
    const std::string needsReview(licenseReviewMessage);
    // In this table a message is expected exactly where the batch is empty. The review text needs
    // a review row that is not ignored; once that row is ignored, the expected text falls back to
    // the general one.
    const std::vector<Case> cases = {
        {"ignored and website rows left out, order kept", {a, b, website, d}, {b.id()}, {"A", "D"}, std::nullopt},
        {"only a review-needing row", {current, review}, {}, {}, needsReview},
        {"every row up to date", {current, row("V", std::nullopt)}, {}, {}, noApps},
        {"every row ignored", {a, d}, {a.id(), d.id()}, {}, noApps},
        {"an ignored review row is not counted", {review}, {review.id()}, {}, noApps},
        {"a downgrade never runs", {downgrade}, {}, {}, noApps},
        {"a publisher migration never runs", {migration, a}, {}, {"A"}, std::nullopt},
        {"an empty list", {}, {}, {}, noApps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PreparedBatch prepared = prepareBatch(c.rows, c.ignored);
        EXPECT_EQ(names(prepared.batch), c.batch);
        EXPECT_EQ(prepared.message, c.message);
    }
}

TEST(UpdateBatchPrepareTest, CandidateOfAnotherEditionIsNeitherBatchedNorCountedForReview) {
    // The 2023.1 edition, with 2024.1 installed beside it, offered the 2024.1 candidate.
    const std::string product(kEditionProductBundleIdentifier);
    AppInstallation installation =
        test::makeInstallation("2023.1.5", std::nullopt, product, "/Applications/Desktop 2023.1.app", "github");
    AppUpdateInfo info = test::makeCandidate("2024.1.0", std::nullopt, "github", kDownload);
    info.appInstallationId = installation.id;
    AppWithUpdate old = AppWithUpdate::make(installation, info, UpdateInfoOrigin::live(), false, {});
    old.newerInstalledEdition =
        test::makeInstallation("2024.1.0", std::nullopt, product, "/Applications/Desktop 2024.1.app", "github");
    // These preconditions give the result its meaning: the row counts as available and its
    // candidate alone would ask for a review. If any of them stopped holding, the empty batch
    // below could have another cause than the edition.
    ASSERT_TRUE(old.baseIsUpdateAvailable);
    ASSERT_TRUE(old.candidateOutsideInstalledEdition());
    ASSERT_TRUE(UpdateLicenseReview::evaluate(old.installation, *old.updateInfo));
    const PreparedBatch prepared = prepareBatch({old}, {});
    EXPECT_TRUE(prepared.batch.empty());
    // The candidate is a major step that would need a review, but it belongs to the other edition.
    EXPECT_EQ(prepared.message, std::string(noEligibleAppsMessage));
}

// Operations held at a gate until the test lets one of them finish.
struct GatedOperations {
    // Guards the fields below while rows are running. The condition variable serves both
    // directions: rows announce their start to the test, and the test announces releases to the
    // rows.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    std::set<std::string> released;
    int running = 0;
    int peak = 0;

    // Records the start, then blocks until the test releases this row's name. The wait gives up
    // the mutex while blocked, so other rows can enter and the test can look; it holds the mutex
    // again when it returns, which covers the decrement of the running count.
    void operator()(const AppWithUpdate& r) {
        const std::string name = r.installation.name;
        std::unique_lock lock(mutex);
        started.push_back(name);
        // The count is raised before it is compared, so the row entering now is included: with
        // five rows inside, the sixth makes the peak 6.
        peak = std::max(peak, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released.contains(name); });
        --running;
    }
    void release(const std::string& name) {
        std::lock_guard lock(mutex);
        // Released names stay in the set, so a row released before it starts passes the gate
        // without blocking.
        released.insert(name);
        changed.notify_all();
    }
    // Answers true as soon as at least `count` rows have started, and false after 30 seconds. More
    // starts than asked for also give true, so tests that need an exact number check the size
    // separately.
    bool waitForStarts(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= count; });
    }
    std::vector<std::string> startedNow() {
        std::lock_guard lock(mutex);
        return started;
    }
};

TEST(UpdateBatchRunTest, EightRowsAtLimitSixStartInOrderAsEarlierOnesFinish) {
    std::vector<AppWithUpdate> batch;
    for (int i = 1; i <= 8; ++i) batch.push_back(row(std::to_string(i)));
    GatedOperations operations;
    // The run needs its own thread because its operations block until the test releases them.
    // std::ref is needed because the gate holds a mutex and cannot be copied, and because the test
    // must read the same object the rows write to.
    std::jthread runner([&] { run(batch, 6, std::ref(operations)); });

    ASSERT_TRUE(operations.waitForStarts(6));
    std::vector<std::string> first = operations.startedNow();
    // The first six start together and may reach the gate in any order, so they are compared as a
    // sorted list.
    std::ranges::sort(first);
    EXPECT_EQ(first, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

    // Row 3 ends while 1 and 2 are still held. The free place must go to row 7 at once, without
    // waiting for the earlier rows.
    operations.release("3");
    ASSERT_TRUE(operations.waitForStarts(7));
    EXPECT_EQ(operations.startedNow().back(), "7");
    EXPECT_EQ(operations.startedNow().size(), 7u);  // 8 waits for a second row to finish

    operations.release("5");
    ASSERT_TRUE(operations.waitForStarts(8));
    EXPECT_EQ(operations.startedNow().back(), "8");
    // Rows 3 and 5 are already released. The remaining six must be let go too, or the join below
    // would wait forever.
    for (const char* name : {"1", "2", "4", "6", "7", "8"}) operations.release(name);
    runner.join();
    // Read without the lock, which is fine once the runner is joined. The peak covers the whole
    // run, so it also shows that refilling places did not exceed the limit.
    EXPECT_EQ(operations.peak, 6);
}

TEST(UpdateBatchRunTest, LimitIsKeptBetweenOneAndTheRowCount) {
    struct Case {
        int limit;
        int rows;
        int peak;
    };
    // Limits 0 and -4 are raised to one row at a time; limit 6 is lowered to the three rows there
    // are.
    for (const Case c : {Case{0, 3, 1}, Case{-4, 3, 1}, Case{6, 3, 3}}) {
        SCOPED_TRACE(c.limit);
        std::vector<AppWithUpdate> batch;
        for (int i = 1; i <= c.rows; ++i) batch.push_back(row(std::to_string(i)));
        GatedOperations operations;
        std::jthread runner([&] { run(batch, c.limit, std::ref(operations)); });
        ASSERT_TRUE(operations.waitForStarts(static_cast<std::size_t>(c.peak)));
        // Only `peak` rows can be under way until one finishes; releasing them one by one in start
        // order lets the rest through in batch order.
        for (int i = 1; i <= c.rows; ++i) {
            // With i - 1 rows released and `peak` places, i - 1 + peak rows have started, capped
            // at the row count. For a peak of 1 and i = 2 that is 2; for a peak of 3 it is 3 from
            // the first pass on.
            ASSERT_TRUE(operations.waitForStarts(static_cast<std::size_t>(std::min(c.rows, i + c.peak - 1))));
            // The wait above is also satisfied by too many starts, so the exact size is checked
            // before the next release opens another place.
            EXPECT_EQ(operations.startedNow().size(), static_cast<std::size_t>(std::min(c.rows, i + c.peak - 1)));
            operations.release(std::to_string(i));
        }
        runner.join();
        EXPECT_EQ(operations.peak, c.peak);
        std::vector<std::string> started = operations.startedNow();
        if (c.peak > 1) std::ranges::sort(started);  // rows that start together may enter in any order
        EXPECT_EQ(started, (std::vector<std::string>{"1", "2", "3"}));
    }
}

TEST(UpdateBatchRunTest, EmptyBatchReturnsAtOnce) {
    bool called = false;
    // Called on the test's own thread, as there is no gate to release. Since the call has returned
    // before the flag is read, a plain bool is enough.
    run({}, 6, [&](const AppWithUpdate&) { called = true; });
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tandrel
