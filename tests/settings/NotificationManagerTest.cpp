/*
 * Checks update notifications and the Dock badge against a recording notification centre and Dock
 * tile. The manual main executor lets a test look at the state both before and after queued work
 * runs, which shows what the manager does inline and what it leaves to the main thread. The centre
 * can also be told to fail or to answer twice, so the tests can check that callers still hear
 * once.
 */
#include "settings/NotificationManager.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/MainExecutor.h"
#include "support/RecordingNotifications.h"

namespace tandrel {
namespace {

// The manager is built from the three members above it, so it must stay declared after them.
struct NotificationFixture : ::testing::Test {
    ManualMainExecutor main;
    test::RecordingNotificationCenter center;
    test::RecordingDockTile dock;
    NotificationManager manager{center, dock, main};
};

TEST_F(NotificationFixture, TwoPostsLeaveOneNotificationWithTheSecondCount) {
    manager.notifyUpdatesAvailable(3);
    EXPECT_TRUE(center.delivered().empty());  // posted on the main thread, not inline
    main.runPending();
    manager.notifyUpdatesAvailable(5);
    main.runPending();

    // Both posts carry the same identifier, so the second takes the place of the first instead of
    // adding to it.
    const auto delivered = center.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].identifier, "tandrel.updatesAvailable");
    EXPECT_EQ(delivered[0].title, "Updates Available");
    EXPECT_EQ(delivered[0].body, "5 app(s) have updates available");
    EXPECT_EQ(delivered[0].badge, 5);
    EXPECT_TRUE(delivered[0].defaultSound);
}

TEST_F(NotificationFixture, OnlyFullAuthorisationPosts) {
    for (auto status : {NotificationAuthorizationStatus::provisional, NotificationAuthorizationStatus::ephemeral,
                        NotificationAuthorizationStatus::denied, NotificationAuthorizationStatus::notDetermined}) {
        center.status = status;
        manager.notifyUpdatesAvailable(2);
        main.runPending();
    }
    // Zero add calls shows that the manager never tried to post, not just that the centre refused.
    EXPECT_EQ(center.addCalls(), 0);
    EXPECT_TRUE(center.delivered().empty());
}

TEST_F(NotificationFixture, ServiceAnswersReachTheCallerExactlyOnce) {
    center.callCompletionsTwice = true;
    center.addError = "The notification service is unavailable.";
    int authorizationAnswers = 0;
    manager.requestAuthorization([&] { ++authorizationAnswers; });
    EXPECT_EQ(authorizationAnswers, 1);
    EXPECT_EQ(center.authorizationRequests(), 1);

    std::vector<std::optional<std::string>> errors;
    // Posts directly, without runPending, and the answer is expected by the time the call returns.
    // The error text is passed on unchanged.
    manager.postUpdatesAvailable(1, true, [&](std::optional<std::string> error) { errors.push_back(error); });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "The notification service is unavailable.");

    manager.notifyUpdatesAvailable(4);  // settings answered twice: one post only
    main.runPending();
    // One call came from the direct post and one from notifyUpdatesAvailable. Adds that end in an
    // error are counted too.
    EXPECT_EQ(center.addCalls(), 2);
}

TEST_F(NotificationFixture, BadgeShowsPositiveCountsAndIsSetOnTheMainThread) {
    for (std::int64_t count : {std::int64_t{1}, std::int64_t{1234}, std::int64_t{0}, std::int64_t{-3}})
        manager.updateDockBadge(count);
    // Zero and negative counts clear the label instead of printing a number, and each of the four
    // calls redraws the tile at once.
    EXPECT_EQ(dock.history, (std::vector<std::optional<std::string>>{"1", "1234", std::nullopt, std::nullopt}));
    EXPECT_EQ(dock.displayCount, 4);

    // Joining right away means the call has finished before the next check, so an unchanged label
    // shows queued work and not a slow thread.
    std::jthread([&] { manager.setDockBadgeCount(7); }).join();
    EXPECT_EQ(dock.label, std::nullopt);  // not yet: it waits for the main thread
    ASSERT_TRUE(main.runUntil([&] { return dock.label == "7"; }));

    // A check run's batches change the count many times before the main thread draws it: the
    // badge is drawn once, with the last count, and a later change is drawn again.
    const int displayed = dock.displayCount;
    std::jthread([&] {
        for (std::int64_t count = 1; count <= 50; ++count) manager.setDockBadgeCount(count);
    }).join();
    main.runPending();
    EXPECT_EQ(dock.label, "50");
    EXPECT_EQ(dock.displayCount, displayed + 1);
    manager.setDockBadgeCount(0);
    main.runPending();
    EXPECT_EQ(dock.label, std::nullopt);
    // Clearing the badge counts as a draw of its own: one for the fifty changes together and one
    // for the zero.
    EXPECT_EQ(dock.displayCount, displayed + 2);
}

}  // namespace
}  // namespace tandrel
