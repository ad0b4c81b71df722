#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace tandrel::test {

// A name server of the test's own on a loopback address of its own, port 53, and the look-ups of
// the calling thread (and of every thread it starts later) sent to it alone: a private mount
// namespace whose /etc/resolv.conf names it, so nothing else on the machine sees it. Answers
// every query the chosen way. Needs root for the namespace and the port.
//
// The names of the root zone (one label, as the control question of a name look-up check asks)
// are told apart from the rest: a working resolver answers them "no such name" even when it
// cannot look the other names up, a forwarder whose upstream is gone cannot.
class LocalNameServer {
public:
    enum class Answer {
        noSuchName,              // NXDOMAIN to every name: the server works, the names do not exist
        serverFailure,           // SERVFAIL (a lame delegation); the root zone answered NXDOMAIN
        refused,                 // REFUSED (the server's policy); the root zone answered NXDOMAIN
        slowServerFailure,       // as serverFailure, every answer 1.5 s late (a resolver giving up)
        forwarderRefused,        // REFUSED to every name, the root zone's too: a forwarder without upstream
        forwarderServerFailure,  // SERVFAIL to every name, the root zone's too
        silent,                  // never answers: each look-up waits out the resolver's time-out
        nothingListening,        // resolv.conf names an address where nothing listens: refused at the port
    };
    enum class Transport {
        udp,      // UDP, as resolv.conf asks by default
        tcpOnly,  // TCP, resolv.conf saying `options use-vc`; a query over UDP is never answered
    };

    // Null, with the reason in `whyNot`, where the machine refuses (not root, no namespace). The
    // resolver waits one second for an answer (four for the slow one), in one attempt.
    static std::unique_ptr<LocalNameServer> start(Answer answer, std::string& whyNot,
                                                  Transport transport = Transport::udp);
    ~LocalNameServer();
    // Answers the chosen new way from now on, the resolv.conf rewritten to match (the resolver
    // reads it again at its next look-up). Threads started since `start` see it too.
    void become(Answer answer, Transport transport = Transport::udp);
    LocalNameServer(const LocalNameServer&) = delete;
    LocalNameServer& operator=(const LocalNameServer&) = delete;

    // The loopback address it serves on (port 53).
    const std::string& address() const { return address_; }

    // The names asked about so far (each once, lower-cased).
    std::set<std::string> namesAsked() const;

private:
    LocalNameServer(int udp, int tcp, std::string address, Answer answer, Transport transport);
    void serve(std::stop_token stop);
    static std::string configuration(const std::string& address, Answer answer, Transport transport);
    // The answer to one query, or nothing (silent).
    std::string reply(const unsigned char* query, std::size_t length);

    int udp_ = -1;
    int tcp_ = -1;
    std::string address_;
    std::atomic<Answer> answer_;
    std::atomic<Transport> transport_;
    mutable std::mutex mutex_;
    std::set<std::string> names_;
    std::jthread thread_;
};

}  // namespace tandrel::test
