/*
 * Follows one history manager through creation, adding, ageing and clearing. The current time is
 * passed into each call that depends on it, so the test ages entries by passing a later time.
 */
#include "settings/UpdateHistoryManager.h"

#include <gtest/gtest.h>

#include "settings/UpdateHistoryFixtures.h"

namespace tandrel {
namespace {

using namespace history_fixtures;

TEST(UpdateHistoryManagerTest, AddDropsDuplicatesAndPrunesByRetention) {
    const auto stale = entry("stale", "1", "2", kNow - 40 * kDay);
    UpdateHistoryManager manager({stale, entry("kept", "1", "2", kNow - 10 * kDay)}, 30, kNow);
    EXPECT_EQ(manager.prune(kNow).size(), 1u);  // the stale entry went at creation

    const auto first = entry("com.example.app", "1", "2", kNow);
    const auto revisionBefore = manager.pruneSnapshot(kNow).revision;
    manager.add(first, kNow);
    manager.add(entry(" COM.example.APP", "1", "2", kNow + 5), kNow + 5);  // same update
    const auto snapshot = manager.pruneSnapshot(kNow + 5);
    ASSERT_EQ(snapshot.entries.size(), 2u);
    // The duplicate is five seconds newer, yet the entry added first stays.
    EXPECT_EQ(snapshot.entries[0], first);
    EXPECT_GT(snapshot.revision, revisionBefore);

    // A later read drops what has aged out meanwhile.
    EXPECT_EQ(manager.entries(30, kNow + 25 * kDay).size(), 1u);
    // 25 days on, "kept" is 35 days old and gone, while first is 25 days old and stays.
    EXPECT_EQ(manager.prune(kNow + 25 * kDay).size(), 1u);
    EXPECT_EQ(manager.entries(1, kNow + 25 * kDay).size(), 0u);

    manager.clear();
    EXPECT_TRUE(manager.prune(kNow).empty());
}

}  // namespace
}  // namespace tandrel
