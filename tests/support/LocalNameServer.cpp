#include "support/LocalNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tandrel::test {

std::unique_ptr<LocalNameServer> LocalNameServer::start(Answer answer, std::string& whyNot) {
    if (::geteuid() != 0) {
        whyNot = "needs root for a resolv.conf of its own and port 53";
        return nullptr;
    }
    int bound = -1;
    std::string address;
    for (int host = 2; host < 254 && bound < 0; ++host) {
        address = "127.54.0." + std::to_string(host);
        const int candidate = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        if (candidate >= 0 && ::bind(candidate, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
            bound = candidate;
        } else if (candidate >= 0) {
            ::close(candidate);
        }
    }
    if (bound < 0) {
        whyNot = "no loopback address with a free port 53";
        return nullptr;
    }
    char folder[] = "/tmp/tandrel-names-XXXXXX";
    if (!::mkdtemp(folder)) {
        ::close(bound);
        whyNot = "no temporary folder";
        return nullptr;
    }
    const std::string file = std::string(folder) + "/resolv.conf";
    std::ofstream(file) << "nameserver " << address << "\noptions timeout:1 attempts:1\n";
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const int mountError = errno;
    ::unlink(file.c_str());  // the mount keeps the contents
    ::rmdir(folder);
    if (!mounted) {
        ::close(bound);
        whyNot = std::string("the kernel refused a private mount namespace: ") + std::strerror(mountError);
        return nullptr;
    }
    return std::unique_ptr<LocalNameServer>(new LocalNameServer(bound, answer));
}

LocalNameServer::LocalNameServer(int socket, Answer answer)
    : socket_(socket), answer_(answer), thread_([this](std::stop_token stop) { serve(stop); }) {}

LocalNameServer::~LocalNameServer() {
    thread_.request_stop();
    thread_.join();
    ::close(socket_);
    ::umount2("/etc/resolv.conf", MNT_DETACH);
}

std::set<std::string> LocalNameServer::namesAsked() const {
    std::lock_guard lock(mutex_);
    return names_;
}

void LocalNameServer::serve(std::stop_token stop) {
    unsigned char packet[512];
    while (!stop.stop_requested()) {
        pollfd ready{socket_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length =
            ::recvfrom(socket_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 12) continue;
        // The question: labels up to the root, then type and class.
        std::size_t at = 12;
        std::string name;
        while (at < static_cast<std::size_t>(length) && packet[at] != 0 && packet[at] < 64) {
            const std::size_t label = packet[at];
            if (at + 1 + label > static_cast<std::size_t>(length)) break;
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(packet[at + 1 + i]));
            at += 1 + label;
        }
        const std::size_t questionEnd = at + 5;  // the root label, type, class
        if (questionEnd > static_cast<std::size_t>(length)) continue;
        {
            std::lock_guard lock(mutex_);
            names_.insert(name);
        }
        if (answer_ == Answer::silent) continue;
        packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // a response; opcode and RD kept
        const unsigned char code = answer_ == Answer::noSuchName ? 3 : answer_ == Answer::refused ? 5 : 2;
        packet[3] = static_cast<unsigned char>(0x80 | code);  // RA, rcode
        packet[4] = 0, packet[5] = 1;                                       // one question
        std::memset(packet + 6, 0, 6);                                      // no answers or other records
        ::sendto(socket_, packet, questionEnd, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

}  // namespace tandrel::test
