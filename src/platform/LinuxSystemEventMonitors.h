#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/SystemEventMonitoring.h"

namespace tandrel {

// Network reachability: satisfied when a default route (IPv4 or IPv6) leads through an interface
// other than loopback and names can be looked up (NameLookupCheck, the rule a failed request's
// "offline" follows too: behind a router or local forwarder whose upstream is gone there is a
// route but no internet). Re-evaluated after every route, address or link event on a netlink
// socket, and every 30 seconds while there is a route but no name resolves; reported when the
// answer changes (and once right after start).
class NetlinkNetworkPathMonitor final : public NetworkPathMonitoring {
public:
    NetlinkNetworkPathMonitor() = default;
    ~NetlinkNetworkPathMonitor() override;
    void start(std::function<void(bool satisfied)> onUpdate) override;
    void stop() override;

    // The answer right now; none when `stop` was requested first.
    static std::optional<bool> pathIsSatisfied(std::stop_token stop = {});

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
