#pragma once

#include <functional>

namespace tandrel {

// Tells when the machine has woken from sleep. The callback runs on a thread of the monitor's
// own; whoever listens hops to the main thread. start() is called once; stop() (and destruction)
// returns only when no callback runs any more.
class SystemWakeObserving {
public:
    virtual ~SystemWakeObserving() = default;
    virtual void start(std::function<void()> onWake) = 0;
    virtual void stop() = 0;
};

// Tells whether the network path is usable (a non-loopback interface is up with a default
// route), first once after start() and then after every change the system reports. Same thread
// rules as above.
class NetworkPathMonitoring {
public:
    virtual ~NetworkPathMonitoring() = default;
    virtual void start(std::function<void(bool satisfied)> onUpdate) = 0;
    virtual void stop() = 0;
};

}  // namespace tandrel
