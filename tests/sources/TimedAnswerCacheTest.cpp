#include "sources/TimedAnswerCache.h"

#include <gtest/gtest.h>

#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

TEST(TimedAnswerCacheTest, LifetimeBoundaryAndCapacityDropTheOldest) {
    TimedAnswerCache<int> cache(1800, 200);
    cache.store(0, test::makeCandidate("1.0"), 1000);
    EXPECT_EQ((*cache.lookup(0, 2800))->latestVersion, "1.0");  // exactly the lifetime: still served
    EXPECT_FALSE(cache.lookup(0, 2800.5));
    cache.store(1, std::nullopt, 1000);
    const auto nothing = cache.lookup(1, 1000);  // a stored "nothing" is a hit
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    // 201 fresh entries: the one with the oldest stamp goes.
    TimedAnswerCache<int> full(1800, 200);
    for (int key = 0; key < 201; ++key) full.store(key, std::nullopt, 5000 + (key == 7 ? -1 : key));
    EXPECT_FALSE(full.lookup(7, 5300));
    EXPECT_TRUE(full.lookup(0, 5300));
    EXPECT_TRUE(full.lookup(200, 5300));
}

}  // namespace
}  // namespace tandrel
