#include "platform/LinuxSystemEventMonitors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tandrel {
namespace {

TEST(NetlinkNetworkPathMonitor, ReportsTheRoutingTablesOnceStartedAndStopsCleanly) {
    NetlinkNetworkPathMonitor monitor;
    std::promise<bool> first;
    bool reported = false;
    monitor.start([&](bool satisfied) {
        if (!reported) first.set_value(satisfied);
        reported = true;
    });
    auto answer = first.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), NetlinkNetworkPathMonitor::pathIsSatisfied());
    monitor.stop();
    monitor.stop();  // twice is harmless
}

TEST(LinuxSystemWakeObserver, ListensToLogindWhereItRuns) {
    LinuxSystemWakeObserver observer;
    observer.start([] {});
    if (!LinuxSystemWakeObserver::logindAvailable()) {
        EXPECT_FALSE(observer.usesLogind());
        observer.stop();
        GTEST_SKIP() << "no logind on a system bus here; the clock watch stands in";
    }
    EXPECT_TRUE(observer.usesLogind());
    observer.stop();
}

}  // namespace
}  // namespace tandrel
