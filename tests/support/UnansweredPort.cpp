/*
 * Occupies a loopback port so that later connects to it hang. The constructor listens on a port
 * the kernel picks, then fills the accept queue with a connection of its own, and the sockets stay
 * open until the destructor, since the queue must stay full meanwhile.
 */
#include "support/UnansweredPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tandrel::test {

UnansweredPort::UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, which asks for a free port; getsockname then writes the chosen
    // one into it, and the filler connects to that same address.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // A backlog of 0 holds one finished handshake; this fills it, and nothing ever accepts it.
    {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) throw std::runtime_error("cannot open a socket");
        (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(filler);
        // Gives the handshake up to a second to finish, so the queue is full before a test
        // connects.
        pollfd connected{filler, POLLOUT, 0};
        (void)::poll(&connected, 1, 1000);
    }
}

UnansweredPort::~UnansweredPort() {
    for (const int filler : fillers_) ::close(filler);
    if (listener_ >= 0) ::close(listener_);
}

std::string UnansweredPort::connectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
}

}  // namespace tandrel::test
