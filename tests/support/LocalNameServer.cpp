/*
 * Runs a small DNS server on a loopback address and points one thread's resolver at it. start()
 * binds a UDP and a TCP socket to the same address, mounts a private resolv.conf and hands both
 * sockets to the object, whose thread runs serve(). That loop collects queries, has reply() build
 * each answer and queues it until it falls due. The chosen answer and transport are atomics, so
 * become() can change them while the loop runs; the recorded names are guarded by the mutex.
 */
#include "support/LocalNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tandrel::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Returns a descriptor the caller must close, or -1 with nothing left open. Only TCP sets
// SO_REUSEADDR, which lets it bind while old connections linger in TIME_WAIT; on Linux, UDP
// sockets that both set it could share the port, and a taken address would look free.
int boundSocket(int type, const std::string& address) {
    const int candidate = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (candidate < 0) return -1;
    const int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(candidate, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        (type == SOCK_STREAM && ::listen(candidate, 64) != 0)) {
        ::close(candidate);
        return -1;
    }
    return candidate;
}

// An address nothing listens on: one whose port 53 was free a moment ago.
std::string unusedAddress() {
    // Probes 127.54.1.x, a range apart from the 127.54.0.x that start() binds, so the result is
    // never the server's own address.
    for (int host = 2; host < 254; ++host) {
        const std::string address = "127.54.1." + std::to_string(host);
        const int probe = boundSocket(SOCK_DGRAM, address);
        if (probe < 0) continue;
        ::close(probe);
        return address;
    }
    return "127.54.1.1";
}

}  // namespace

std::string LocalNameServer::configuration(const std::string& address, Answer answer, Transport transport) {
    return "nameserver " + (answer == Answer::nothingListening ? unusedAddress() : address) + "\noptions " +
           (transport == Transport::tcpOnly ? "use-vc " : "") +
           (answer == Answer::slowServerFailure ? "timeout:4" : "timeout:1") + " attempts:1\n";
}

// Call it on the thread whose look-ups are to be redirected: the mount namespace changes for that
// thread and is inherited by threads it starts afterwards.
std::unique_ptr<LocalNameServer> LocalNameServer::start(Answer answer, std::string& whyNot, Transport transport) {
    if (::geteuid() != 0) {
        whyNot = "needs root for a resolv.conf of its own and port 53";
        return nullptr;
    }
    // An address whose port 53 is free for UDP and TCP alike.
    int udp = -1, tcp = -1;
    std::string address;
    for (int host = 2; host < 254 && udp < 0; ++host) {
        address = "127.54.0." + std::to_string(host);
        udp = boundSocket(SOCK_DGRAM, address);
        if (udp < 0) continue;
        tcp = boundSocket(SOCK_STREAM, address);
        if (tcp < 0) {
            ::close(udp);
            // Back to -1 so that the loop tries the next address; once it ends with a valid udp,
            // tcp is valid too and on the same address.
            udp = -1;
        }
    }
    if (udp < 0) {
        whyNot = "no loopback address with a free port 53";
        return nullptr;
    }
    char folder[] = "/tmp/tandrel-names-XXXXXX";
    if (!::mkdtemp(folder)) {
        ::close(udp);
        ::close(tcp);
        whyNot = "no temporary folder";
        return nullptr;
    }
    const std::string file = std::string(folder) + "/resolv.conf";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it is mounted.
    std::ofstream(file) << configuration(address, answer, transport);
    // The order matters: first a namespace of its own, then every mount in it made private, and
    // only then the bind mount, which would otherwise spread to the rest of the machine.
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    // Saved at once, since unlink and rmdir may overwrite errno.
    const int mountError = errno;
    ::unlink(file.c_str());  // the mount keeps the contents
    ::rmdir(folder);
    if (!mounted) {
        ::close(udp);
        ::close(tcp);
        whyNot = std::string("the kernel refused a private mount namespace: ") + std::strerror(mountError);
        return nullptr;
    }
    return std::unique_ptr<LocalNameServer>(new LocalNameServer(udp, tcp, address, answer, transport));
}

// The thread is the last member declared, so the sockets, settings, mutex and name set all exist
// before serve() first touches them.
LocalNameServer::LocalNameServer(int udp, int tcp, std::string address, Answer answer, Transport transport)
    : udp_(udp),
      tcp_(tcp),
      address_(std::move(address)),
      answer_(answer),
      transport_(transport),
      thread_([this](std::stop_token stop) { serve(stop); }) {}

// Joining comes before closing because serve() uses both sockets until it returns. The unmount
// acts on the calling thread's namespace, so destroy the object on a thread that shares the one
// made in start().
LocalNameServer::~LocalNameServer() {
    thread_.request_stop();
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
    ::umount2("/etc/resolv.conf", MNT_DETACH);
}

// Truncating keeps the same inode, which is what the mount refers to; a new file could not be
// renamed over a mount point. Answers already queued keep their old code and due time.
void LocalNameServer::become(Answer answer, Transport transport) {
    answer_ = answer;
    transport_ = transport;
    // The mounted file itself, rewritten in place.
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << configuration(address_, answer, transport);
}

std::set<std::string> LocalNameServer::namesAsked() const {
    std::lock_guard lock(mutex_);
    return names_;
}

// Returns an empty string for a query too short to hold the 12-byte header and its question, and
// for the silent answer.
std::string LocalNameServer::reply(const unsigned char* query, std::size_t length) {
    if (length < 12) return {};
    // The question: labels up to the root, then type and class.
    std::size_t at = 12;
    std::string name;
    // Each label is a length byte and its characters. For "example.com" the position goes from 12
    // to 20 to 24, where the zero byte stands, and the question ends at 29. Values from 64 up are
    // not plain label lengths and end the loop.
    while (at < length && query[at] != 0 && query[at] < 64) {
        const std::size_t label = query[at];
        if (at + 1 + label > length) return {};
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
        at += 1 + label;
    }
    const std::size_t questionEnd = at + 5;  // the root label, type, class
    if (questionEnd > length) return {};
    {
        // Recorded before the silent case returns, so a test can see names that got no answer.
        std::lock_guard lock(mutex_);
        names_.insert(name);
    }
    const Answer answer = answer_;
    if (answer == Answer::silent) return {};
    const bool rootZone = name.find('.') == std::string::npos;
    unsigned char code = 3;  // NXDOMAIN
    switch (answer) {
        case Answer::serverFailure:
        case Answer::slowServerFailure:
            code = rootZone ? 3 : 2;
            break;
        case Answer::refused:
            code = rootZone ? 3 : 5;
            break;
        case Answer::forwarderRefused:
            code = 5;
            break;
        case Answer::forwarderServerFailure:
            code = 2;
            break;
        default:
            break;
    }
    // Copying the header keeps the query's ID, by which the resolver matches the answer. Records
    // after the question, such as an EDNS option, are left out.
    std::string response(reinterpret_cast<const char*>(query), questionEnd);
    // The mask also clears the authoritative and truncated bits. A query byte of 0x01 becomes
    // 0x81, and NXDOMAIN makes the next byte 0x83.
    response[2] = static_cast<char>(0x80 | (query[2] & 0x79));  // a response; opcode and RD kept
    response[3] = static_cast<char>(0x80 | code);               // RA, rcode
    response[4] = 0, response[5] = 1;                           // one question
    // The query may have counted an additional record that was not copied, so the three remaining
    // counts must be zeroed.
    std::memset(response.data() + 6, 0, 6);                     // no answers or other records
    return response;
}

// One thread does everything, so a late answer is queued rather than slept on, and other queries
// are still read meanwhile.
void LocalNameServer::serve(std::stop_token stop) {
    struct Pending {
        SteadyClock::time_point due;
        int socket;  // the UDP socket, or a TCP connection
        std::string message;
        sockaddr_in to;
    };
    std::deque<Pending> pending;  // in the order they fall due (one delay for all)
    std::map<int, std::string> connections;  // TCP connections and what they sent so far
    while (!stop.stop_requested()) {
        const auto delay =
            answer_ == Answer::slowServerFailure ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(0);
        const auto now = SteadyClock::now();
        while (!pending.empty() && pending.front().due <= now) {
            const Pending& next = pending.front();
            // A TCP client may have hung up while its answer waited; its descriptor is then no
            // longer in the map and the answer is dropped.
            if (next.socket == udp_) {
                ::sendto(udp_, next.message.data(), next.message.size(), 0,
                         reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
            } else if (connections.contains(next.socket)) {
                // DNS over TCP puts the length first, high byte first: 29 bytes are preceded by
                // 0x00 0x1D.
                std::string framed{static_cast<char>(next.message.size() >> 8), static_cast<char>(next.message.size() & 0xFF)};
                framed += next.message;
                ::send(next.socket, framed.data(), framed.size(), MSG_NOSIGNAL);
            }
            pending.pop_front();
        }
        std::vector<pollfd> watched;
        if (udp_ >= 0) watched.push_back({udp_, POLLIN, 0});
        if (tcp_ >= 0) watched.push_back({tcp_, POLLIN, 0});
        for (const auto& [connection, buffer] : connections) watched.push_back({connection, POLLIN, 0});
        // At most 50 ms, so a stop request is noticed soon. An answer due in 20 ms shortens the
        // wait to 20; one due in 1500 ms leaves it at 50.
        int wait = 50;
        if (!pending.empty())
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - now).count(), 0, 50));
        if (::poll(watched.data(), watched.size(), wait) <= 0) continue;
        for (const pollfd& ready : watched) {
            if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (ready.fd == udp_) {
                unsigned char packet[512];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t length =
                    ::recvfrom(udp_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                // For tcpOnly the datagram has still been read, otherwise poll would report it
                // again at once.
                if (length <= 0 || transport_ == Transport::tcpOnly) continue;
                std::string message = reply(packet, static_cast<std::size_t>(length));
                if (!message.empty()) pending.push_back({SteadyClock::now() + delay, udp_, std::move(message), from});
            } else if (ready.fd == tcp_) {
                const int connection = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) connections.emplace(connection, std::string());
            } else {
                char chunk[1024];
                const ssize_t length = ::recv(ready.fd, chunk, sizeof chunk, 0);
                // Zero means the client closed the connection. Erasing here is fine because the
                // loop walks the watched list, not the map.
                if (length <= 0) {
                    ::close(ready.fd);
                    connections.erase(ready.fd);
                    continue;
                }
                // Kept between reads, as a message may arrive in pieces.
                std::string& buffer = connections[ready.fd];
                buffer.append(chunk, static_cast<std::size_t>(length));
                // Each message is preceded by its length in two bytes; several may come on one
                // connection (the resolver asks for both address kinds).
                while (buffer.size() >= 2) {
                    // The casts stop a byte of 0x80 or more from being sign-extended into a huge
                    // length.
                    const std::size_t size = (std::size_t(static_cast<unsigned char>(buffer[0])) << 8) |
                                             static_cast<unsigned char>(buffer[1]);
                    if (buffer.size() < 2 + size) break;
                    std::string message = reply(reinterpret_cast<const unsigned char*>(buffer.data() + 2), size);
                    buffer.erase(0, 2 + size);
                    if (!message.empty())
                        pending.push_back({SteadyClock::now() + delay, ready.fd, std::move(message), sockaddr_in{}});
                }
            }
        }
    }
    // The two listening sockets are left to the destructor.
    for (const auto& [connection, buffer] : connections) ::close(connection);
}

}  // namespace tandrel::test
