#include "base/Observable.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(ObservableTest, SubscribersAreCalledInOrderUntilTheirSubscriptionEnds) {
    Signal<const std::string&> changed;
    std::vector<std::string> calls;
    auto first = changed.subscribe([&](const std::string& field) { calls.push_back("1:" + field); });
    {
        auto second = changed.subscribe([&](const std::string& field) { calls.push_back("2:" + field); });
        changed.emit("a");
    }
    changed.emit("b");
    first.reset();
    changed.emit("c");
    EXPECT_EQ(calls, (std::vector<std::string>{"1:a", "2:a", "1:b"}));
    EXPECT_EQ(changed.subscriberCount(), 0u);
}

TEST(ObservableTest, ACallbackMayUnsubscribeOthersWhileTheSignalEmits) {
    Signal<> changed;
    int secondCalls = 0;
    Signal<>::Subscription second;
    auto first = changed.subscribe([&] { second.reset(); });
    second = changed.subscribe([&] { ++secondCalls; });
    changed.emit();
    EXPECT_EQ(secondCalls, 0);
}

TEST(ObservableTest, ASubscriptionMayOutliveItsSignal) {
    Signal<>::Subscription subscription;
    {
        Signal<> changed;
        subscription = changed.subscribe([] {});
        EXPECT_TRUE(subscription.active());
    }
    EXPECT_FALSE(subscription.active());
    subscription.reset();  // no crash
}

}  // namespace
}  // namespace tandrel
