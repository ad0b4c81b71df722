/*
 * Watches for network reachability changes and for wake from sleep, each on a background thread
 * that reports through a callback. start() first ends an earlier watch, then makes an eventfd and
 * hands its number to the new thread; stop() writes to it, joins the thread and only then closes
 * it, since the thread still polls it until the join. In between, the threads wait in waitReadable
 * for news, a timeout or the stop signal. The callbacks run on the watching thread, so they must
 * not call start() or stop(), which would make that thread join itself.
 */
#include "platform/LinuxSystemEventMonitors.h"

#include <string>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include "base/ThreadPriority.h"
#include "base/NameLookupCheck.h"
#include "base/NetworkPath.h"

namespace tandrel {

namespace {

double readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The counter is not read back here, so the descriptor stays readable and a thread that has not
// reached poll yet still sees the stop.
void signalStop(int& fd) {
    if (fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// Waits until `fd` is readable, the stop descriptor fires or `timeoutMs` passes. False on stop.
bool waitReadable(int fd, int stopFd, int timeoutMs) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int count = fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeoutMs);
    // An interrupted poll counts as a wake-up: the callers look again and at worst find nothing
    // changed.
    if (ready < 0) return errno == EINTR;
    return (fds[0].revents & POLLIN) == 0;
}

int onSleepSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int goingToSleep = 0;
    if (sd_bus_message_read(message, "b", &goingToSleep) < 0) return 0;
    // logind sends true before the machine sleeps and false after it wakes; only the second calls
    // back.
    if (!goingToSleep) (*static_cast<std::function<void()>*>(userdata))();
    return 0;
}

}  // namespace

// ---- network ----

NetlinkNetworkPathMonitor::~NetlinkNetworkPathMonitor() { stop(); }

std::optional<bool> NetlinkNetworkPathMonitor::pathIsSatisfied(std::stop_token stop) {
    // Without a default route the answer is false at once, with no name lookup.
    if (!hasDefaultRoute()) return false;
    return NameLookupCheck::ask(std::move(stop));
}

void NetlinkNetworkPathMonitor::start(std::function<void(bool)> onUpdate) {
    stop();
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    const int stopFd = stopFd_;
    thread_ = std::jthread([stopFd, onUpdate = std::move(onUpdate)](std::stop_token stop) {
        enterBackgroundPriority();
        const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (sock >= 0) {
            sockaddr_nl address{};
            address.nl_family = AF_NETLINK;
            address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR |
                                RTMGRP_IPV6_IFADDR;
            if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(sock);
                return;
            }
        }
        // Asked only after the socket is bound: a change during this first check is queued there
        // and ends the first wait.
        const auto satisfied = pathIsSatisfied(stop);
        if (!satisfied) {
            if (sock >= 0) ::close(sock);
            return;
        }
        bool last = *satisfied;
        onUpdate(last);
        // Without a netlink socket the tables are looked at every 30 seconds instead; so are the
        // name servers while a route is there but no name can be looked up, which no routing
        // event would report the end of (a router whose upstream comes back).
        const auto wait = [&] { return sock < 0 || (!last && hasDefaultRoute()) ? 30000 : -1; };
        while (waitReadable(sock, stopFd, wait())) {
            char buffer[8192];
            // The messages' content is not used. Emptying the non-blocking socket lets a burst of
            // events cost one evaluation, and anything left in it would end the next wait at once.
            if (sock >= 0)
                while (::recv(sock, buffer, sizeof buffer, 0) > 0) {
                }
            const auto now = pathIsSatisfied(stop);
            if (!now) break;
            if (*now != last) {
                last = *now;
                onUpdate(*now);
            }
        }
        if (sock >= 0) ::close(sock);
    });
}

void NetlinkNetworkPathMonitor::stop() {
    // The stop token ends a name lookup in progress, the eventfd ends a wait; the thread may be in
    // either.
    thread_.request_stop();
    signalStop(stopFd_);
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

// ---- wake ----

LinuxSystemWakeObserver::~LinuxSystemWakeObserver() { stop(); }

bool LinuxSystemWakeObserver::logindAvailable() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    // With no credentials asked for, the call only tells whether the name has an owner on the bus.
    int result = sd_bus_get_name_creds(bus, "org.freedesktop.login1", 0, nullptr);
    sd_bus_flush_close_unref(bus);
    return result >= 0;
}

void LinuxSystemWakeObserver::start(std::function<void()> onWake) {
    stop();
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    const int stopFd = stopFd_;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // Held on the heap because the signal match keeps its address: moving the pointer into the
    // thread's lambda leaves the function where it is.
    auto callback = std::make_unique<std::function<void()>>(std::move(onWake));
    if (logindAvailable() && sd_bus_open_system(&bus) >= 0) {
        if (sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", onSleepSignal,
                                callback.get()) < 0) {
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
    }
    usesLogind_ = bus != nullptr;
    thread_ = std::jthread([bus, slot, stopFd, callback = std::move(callback)](std::stop_token) {
        enterBackgroundPriority();
        if (bus) {
            for (;;) {
                int processed = 0;
                // Processed until nothing is left before waiting, because messages sd-bus has
                // already read into its queue no longer make the descriptor readable.
                while ((processed = sd_bus_process(bus, nullptr)) > 0) {
                }
                if (processed < 0) break;
                if (!waitReadable(sd_bus_get_fd(bus), stopFd, -1)) break;
            }
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
            return;
        }
        // The difference of the clocks is the total time spent suspended. If it was 120.0 and is
        // 165.0 at the next look, the machine slept 45 seconds and the callback runs; a gain of up
        // to one second is ignored. Storing the new total keeps one sleep from being reported
        // twice.
        double suspended = readClock(CLOCK_BOOTTIME) - readClock(CLOCK_MONOTONIC);
        while (waitReadable(-1, stopFd, 30000)) {
            const double now = readClock(CLOCK_BOOTTIME) - readClock(CLOCK_MONOTONIC);
            if (now - suspended > 1.0) (*callback)();
            suspended = now;
        }
    });
}

void LinuxSystemWakeObserver::stop() {
    signalStop(stopFd_);
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
    stopFd_ = -1;
}

}  // namespace tandrel
