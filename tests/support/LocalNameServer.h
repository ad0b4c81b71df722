#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tandrel::test {

// A name server of the test's own on a loopback address of its own, port 53, and the look-ups of
// the calling thread (and of every thread it starts later) sent to it alone: a private mount
// namespace whose /etc/resolv.conf names it (timeout 1 s, one attempt), so nothing else on the
// machine sees it. Answers every query the chosen way. Needs root for the namespace and the port.
class LocalNameServer {
public:
    enum class Answer {
        noSuchName,     // NXDOMAIN: the server works, the name does not exist
        serverFailure,  // SERVFAIL: the server could not look this name up (a lame delegation)
        refused,        // REFUSED: the server will not look this name up
        silent,         // never answers: each look-up waits out the resolver's time-out
    };

    // Null, with the reason in `whyNot`, where the machine refuses (not root, no namespace).
    static std::unique_ptr<LocalNameServer> start(Answer answer, std::string& whyNot);
    ~LocalNameServer();
    LocalNameServer(const LocalNameServer&) = delete;
    LocalNameServer& operator=(const LocalNameServer&) = delete;

    // The names asked about so far (each once, lower-cased).
    std::set<std::string> namesAsked() const;

private:
    LocalNameServer(int socket, Answer answer);
    void serve(std::stop_token stop);

    int socket_ = -1;
    Answer answer_;
    mutable std::mutex mutex_;
    std::set<std::string> names_;
    std::jthread thread_;
};

}  // namespace tandrel::test
