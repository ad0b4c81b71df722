#include "platform/LinuxSystemEventMonitors.h"

#include "base/NetworkPath.h"
#include "support/LocalNameServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace tandrel {
namespace {

// Starts the monitor, waits (at most 30 s) for its first report, and stops it.
std::optional<bool> firstReportOf(NetlinkNetworkPathMonitor& monitor) {
    std::promise<bool> first;
    bool reported = false;
    monitor.start([&](bool satisfied) {
        if (!reported) first.set_value(satisfied);
        reported = true;
    });
    auto answer = first.get_future();
    const bool ready = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    monitor.stop();
    if (!ready) return std::nullopt;
    return answer.get();
}

TEST(NetlinkNetworkPathMonitor, ReportsTheRoutingTablesOnceStartedAndStopsCleanly) {
    // The name servers asked are the test's own where it may have them, so that the two answers
    // compared below do not depend on the machine's.
    std::string whyNot;
    const auto names = test::LocalNameServer::start(test::LocalNameServer::Answer::noSuchName, whyNot);
    NetlinkNetworkPathMonitor monitor;
    const auto first = firstReportOf(monitor);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first, NetlinkNetworkPathMonitor::pathIsSatisfied());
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
    NetlinkNetworkPathMonitor forwarderOnly;
    EXPECT_EQ(firstReportOf(forwarderOnly), std::optional(false));
    names->become(Answer::noSuchName);
    NetlinkNetworkPathMonitor answered;
    EXPECT_EQ(firstReportOf(answered), std::optional(true));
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
