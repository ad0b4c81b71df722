#include "base/NameLookupCheck.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/FileDescriptor.h"

namespace tandrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsNow(const Clock* clock) {
    if (clock) return clock->now();
    return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
}

// What one server did with the control question.
enum class Reply {
    answered,     // "no such name" or an answer: this server looks names up
    declined,     // "refused", "server failure" or another error code: it cannot look this name up
    unreachable,  // nothing listens there, or no route to it
    silent,       // nothing came back within the wait
    stopped,
};

struct NameServer {
    sockaddr_storage address{};
    socklen_t size = 0;
    bool done = false;  // declined or unreachable: not asked again
};

struct Resolver {
    std::vector<NameServer> servers;
    std::vector<unsigned char> query;  // the control question
    bool useTcp = false;
    bool rotate = false;
    int timeoutSeconds = 5;
    int attempts = 2;
};

// A fresh name directly under the root, which no top-level domain is: sixteen random hex digits.
std::string controlName() { return toHex(secureRandomBytes(8)); }

// The resolver's own configuration, read the way the resolver reads it, and the control question
// made as it would make it.
std::optional<Resolver> readResolver() {
    struct __res_state state {};
    if (res_ninit(&state) != 0) return std::nullopt;
    Resolver resolver;
    resolver.query.resize(NS_PACKETSZ);
    const int length = res_nmkquery(&state, ns_o_query, controlName().c_str(), ns_c_in, ns_t_a, nullptr, 0, nullptr,
                                    resolver.query.data(), static_cast<int>(resolver.query.size()));
    resolver.query.resize(static_cast<std::size_t>(std::max(length, 0)));
    for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
        NameServer server;
        if (state._u._ext.nsaddrs[i] != nullptr && state._u._ext.nsaddrs[i]->sin6_family == AF_INET6) {
            std::memcpy(&server.address, state._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
            server.size = sizeof(sockaddr_in6);
        } else if (state.nsaddr_list[i].sin_family == AF_INET) {
            std::memcpy(&server.address, &state.nsaddr_list[i], sizeof(sockaddr_in));
            server.size = sizeof(sockaddr_in);
        } else {
            continue;
        }
        resolver.servers.push_back(server);
    }
    resolver.useTcp = (state.options & RES_USEVC) != 0;
    resolver.rotate = (state.options & RES_ROTATE) != 0;
    resolver.timeoutSeconds = std::max(state.retrans, 1);
    resolver.attempts = std::max(state.retry, 1);
    res_nclose(&state);
    if (resolver.query.size() < 12) return std::nullopt;
    return resolver;
}

// Waits for `events` on the socket until the deadline, in short slices so that a stop is seen.
// 1: ready, 0: the deadline passed, -1: stopped or failed.
int waitFor(int socket, short events, SteadyClock::time_point deadline, std::stop_token stop) {
    while (true) {
        if (stop.stop_requested()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return 0;
        pollfd ready{socket, events, 0};
        const int result = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (result > 0) return 1;
        if (result < 0 && errno != EINTR) return -1;
    }
}

// The verdict of one reply: a response (QR) to this very query, by its code.
std::optional<Reply> verdictOf(const unsigned char* reply, std::size_t length, unsigned id) {
    if (length < 12 || ((unsigned(reply[0]) << 8) | reply[1]) != id || (reply[2] & 0x80) == 0) return std::nullopt;
    const unsigned code = reply[3] & 0x0F;
    return code == ns_r_noerror || code == ns_r_nxdomain ? Reply::answered : Reply::declined;
}

bool unreachableError(int error) {
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL ||
           error == EAFNOSUPPORT || error == EACCES || error == EPERM;
}

Reply askOverUdp(const NameServer& server, const std::vector<unsigned char>& query, unsigned id,
                 SteadyClock::time_point deadline, std::stop_token stop) {
    FileDescriptor socket(::socket(server.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return Reply::unreachable;
    // Connected: only this server's datagrams arrive, and a closed port is reported.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server.address), server.size) != 0 ||
        ::send(socket.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
        return Reply::unreachable;
    while (true) {
        const int ready = waitFor(socket.get(), POLLIN, deadline, stop);
        if (ready < 0) return stop.stop_requested() ? Reply::stopped : Reply::unreachable;
        if (ready == 0) return Reply::silent;
        unsigned char reply[NS_PACKETSZ];
        const ssize_t length = ::recv(socket.get(), reply, sizeof reply, 0);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return unreachableError(errno) ? Reply::unreachable : Reply::silent;
        }
        if (const auto verdict = verdictOf(reply, static_cast<std::size_t>(length), id)) return *verdict;
    }
}

Reply askOverTcp(const NameServer& server, const std::vector<unsigned char>& query, unsigned id,
                 SteadyClock::time_point deadline, std::stop_token stop) {
    FileDescriptor socket(::socket(server.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return Reply::unreachable;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&server.address), server.size) != 0) {
        if (errno != EINPROGRESS) return Reply::unreachable;
        const int ready = waitFor(socket.get(), POLLOUT, deadline, stop);
        if (ready < 0) return stop.stop_requested() ? Reply::stopped : Reply::unreachable;
        if (ready == 0) return Reply::silent;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return Reply::unreachable;
    }
    // A message over TCP is preceded by its length in two bytes.
    std::vector<unsigned char> framed{static_cast<unsigned char>(query.size() >> 8),
                                      static_cast<unsigned char>(query.size() & 0xFF)};
    framed.insert(framed.end(), query.begin(), query.end());
    if (::send(socket.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
        return Reply::unreachable;
    // The length and the header are all that is read.
    unsigned char reply[2 + 12];
    std::size_t have = 0;
    while (have < sizeof reply) {
        const int ready = waitFor(socket.get(), POLLIN, deadline, stop);
        if (ready < 0) return stop.stop_requested() ? Reply::stopped : Reply::unreachable;
        if (ready == 0) return Reply::silent;
        const ssize_t length = ::recv(socket.get(), reply + have, sizeof reply - have, 0);
        if (length == 0) return Reply::declined;  // closed without an answer
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return unreachableError(errno) ? Reply::unreachable : Reply::declined;
        }
        have += static_cast<std::size_t>(length);
    }
    return verdictOf(reply + 2, 12, id).value_or(Reply::declined);
}

}  // namespace

NameLookupCheck::NameLookupCheck(const Clock* clock) : clock_(clock) {}

std::optional<bool> NameLookupCheck::namesResolve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(mutex_);
            if (verdict_ && secondsNow(clock_) - verdictAt_ < kVerdictHoldSeconds) return verdict_;
        }
        const std::optional<bool> verdict = question_.run([&] {
            const auto asked = ask(stop);
            if (asked) {
                std::lock_guard lock(mutex_);
                verdict_ = asked;
                verdictAt_ = secondsNow(clock_);
            }
            return asked;
        });
        // A question given up because its asker stopped is asked again for a caller still waiting.
        if (verdict) return verdict;
    }
    return std::nullopt;
}

void NameLookupCheck::forget() {
    std::lock_guard lock(mutex_);
    verdict_.reset();
}

std::optional<bool> NameLookupCheck::ask(std::stop_token stop) {
    auto resolver = readResolver();
    if (!resolver || resolver->servers.empty()) return false;
    const std::vector<unsigned char>& query = resolver->query;
    const unsigned id = (unsigned(query[0]) << 8) | query[1];
    std::vector<NameServer>& servers = resolver->servers;
    const std::size_t count = servers.size();
    const std::size_t first = resolver->rotate ? secureRandomBytes(1)[0] % count : 0;
    for (int attempt = 0; attempt < resolver->attempts; ++attempt) {
        bool anyLeft = false;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = (first + i) % count;
            NameServer& server = servers[index];
            if (server.done) continue;
            // The resolver's wait for a server, by its place in resolv.conf: the time-out for the
            // first, for the n-th the time-out doubled n times and shared among the servers.
            int seconds = resolver->timeoutSeconds << std::min<std::size_t>(index, 8);
            if (index > 0) seconds /= static_cast<int>(count);
            seconds = std::max(seconds, 1);
            const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
            const Reply reply = resolver->useTcp ? askOverTcp(server, query, id, deadline, stop)
                                                 : askOverUdp(server, query, id, deadline, stop);
            switch (reply) {
                case Reply::answered:
                    return true;
                case Reply::stopped:
                    return std::nullopt;
                case Reply::declined:
                case Reply::unreachable:
                    server.done = true;
                    break;
                case Reply::silent:
                    anyLeft = true;
                    break;
            }
        }
        if (!anyLeft) break;
    }
    return false;
}

}  // namespace tandrel
