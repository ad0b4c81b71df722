#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/SystemEventMonitoring.h"

namespace tandrel {

// Network reachability from the kernel's routing tables: satisfied when a default route
// (IPv4 or IPv6) leads through an interface other than loopback. Re-evaluated after every route,
// address or link event on a netlink socket, and reported when the answer changes (and once
// right after start).
class NetlinkNetworkPathMonitor final : public NetworkPathMonitoring {
public:
    NetlinkNetworkPathMonitor() = default;
    ~NetlinkNetworkPathMonitor() override;
    void start(std::function<void(bool satisfied)> onUpdate) override;
    void stop() override;

    // The answer from the routing tables right now.
    static bool pathIsSatisfied();

private:
    std::jthread thread_;
    int stopFd_ = -1;
};

// Wake from sleep: logind's PrepareForSleep(false) on the system bus where logind runs; where it
// does not, a watch on the time the boot clock gained over the monotonic clock (which stands
// still while the machine is suspended), looked at every 30 seconds.
class LinuxSystemWakeObserver final : public SystemWakeObserving {
public:
    LinuxSystemWakeObserver() = default;
    ~LinuxSystemWakeObserver() override;
    void start(std::function<void()> onWake) override;
    void stop() override;

    // Whether the observer listens to logind (false: the clock watch). Valid after start().
    bool usesLogind() const { return usesLogind_.load(); }

    // Whether a system bus with logind can be reached from here.
    static bool logindAvailable();

private:
    std::jthread thread_;
    int stopFd_ = -1;
    std::atomic<bool> usesLogind_{false};
};

}  // namespace tandrel
