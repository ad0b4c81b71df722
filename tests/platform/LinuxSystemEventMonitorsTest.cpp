#include "platform/LinuxSystemEventMonitors.h"

#include "base/NetworkPath.h"
#include "support/LocalNameServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tandrel {
namespace {

TEST(NetlinkNetworkPathMonitor, ReportsTheRoutingTablesOnceStartedAndStopsCleanly) {
    // The name servers asked are the test's own where it may have them, so that the two answers
    // compared below do not depend on the machine's.
    std::string whyNot;
    const auto names = test::LocalNameServer::start(test::LocalNameServer::Answer::noSuchName, whyNot);
    NetlinkNetworkPathMonitor monitor;
    std::promise<bool> first;
    bool reported = false;
    monitor.start([&](bool satisfied) {
        if (!reported) first.set_value(satisfied);
        reported = true;
    });
    auto answer = first.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(std::optional(answer.get()), NetlinkNetworkPathMonitor::pathIsSatisfied());
    monitor.stop();
    monitor.stop();  // twice is harmless
}

// Behind a router or local forwarder whose upstream is gone there is a route but no name can be
// looked up: no usable path, so a scheduled check meets the scheduler's offline class. A name
// server that answers the control question makes the same route a usable path.
TEST(NetlinkNetworkPathMonitor, ARouteWhereNoNameCanBeLookedUpIsNoUsablePath) {
    if (!hasDefaultRoute()) GTEST_SKIP() << "no default route here";
    using Answer = test::LocalNameServer::Answer;
    std::string whyNot;
    const auto names = test::LocalNameServer::start(Answer::forwarderRefused, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    const auto firstReport = [] {
        NetlinkNetworkPathMonitor monitor;
        std::promise<bool> first;
        bool reported = false;
        monitor.start([&](bool satisfied) {
            if (!reported) first.set_value(satisfied);
            reported = true;
        });
        auto answer = first.get_future();
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const bool satisfied = answer.get();
        monitor.stop();
        return satisfied;
    };
    EXPECT_FALSE(firstReport());
    names->become(Answer::noSuchName);
    EXPECT_TRUE(firstReport());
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
