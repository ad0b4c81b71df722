/*
 * Runs a small socket server inside the test process, with one thread accepting connections and
 * one reader thread for each connection. A reader decodes a request, records it, lets the handler
 * choose an answer, and then replies, holds the request or ends the connection. One mutex guards
 * the state shared by these threads and the test, and replies are written outside it. Tests can
 * wait for requests to arrive, release held ones, drop connections, or stop and start the server
 * again on the same path.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/WardkeepProtocol.h"

namespace tandrel::test {

// A helper daemon stand-in that speaks the Wardkeep wire protocol on a Unix socket, in-process.
// By default it answers version `version`, protocol `protocolVersion`, commands with exit 0 and
// mutations and installations with status 0. A handler may answer differently, hold a request
// (no reply until sendHeld), or close the connection after reading it.
class FakeWardkeepServer {
public:
    enum class Action { reply, hold, close };
    // The reply counts only with Action::reply; a held request later gets the default answer
    // instead.
    struct Answer {
        Action action = Action::reply;
        WardkeepReply reply{};
    };
    using Handler = std::function<std::optional<Answer>(const WardkeepRequest&)>;

    explicit FakeWardkeepServer(std::filesystem::path socketPath) : path_(std::move(socketPath)) { start(); }
    ~FakeWardkeepServer() { stop(); }

    void start() {
        std::lock_guard lock(mutex_);
        if (listener_ >= 0) return;
        // A socket file left at the path would make bind fail.
        std::filesystem::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is never written, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("fake helper: cannot listen");
        }
        // The descriptor is passed by value, so the thread need not read listener_ without the
        // lock.
        acceptor_ = std::jthread([this, fd = listener_] { acceptLoop(fd); });
    }

    // Requests, the accepted count, the handler and the versions survive for a later start(). A
    // second call finds nothing left to end, so the destructor may follow an explicit stop().
    void stop() {
        std::vector<std::jthread> readers;
        std::jthread acceptor;
        {
            std::lock_guard lock(mutex_);
            // Shutting down wakes the threads blocked in accept or read, so that the joins below
            // can finish.
            if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
            readers.swap(readers_);
            acceptor = std::move(acceptor_);
        }
        // Joined without the lock, because these threads take it themselves. Descriptors are
        // closed only afterwards, since a freed number could be reused while a reader still holds
        // it.
        if (acceptor.joinable()) acceptor.join();
        for (auto& reader : readers) reader.join();
        std::lock_guard lock(mutex_);
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        for (int fd : connections_) ::close(fd);
        connections_.clear();
        held_.clear();
        std::filesystem::remove(path_);
    }

    // Ends every open connection (the client sees an interruption).
    void dropConnections() {
        // The listener stays open, so a client can connect again. The descriptors remain listed
        // until stop() closes them.
        std::lock_guard lock(mutex_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }

    // The handler runs with the mutex held, so it must not call this object's locking methods,
    // such as count(); that would deadlock.
    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void setVersion(std::string version) {
        std::lock_guard lock(mutex_);
        version_ = std::move(version);
    }
    void setProtocolVersion(std::int64_t version) {
        std::lock_guard lock(mutex_);
        protocolVersion_ = version;
    }

    std::vector<WardkeepRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count(WardkeepMethod method) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& request : requests_) n += request.method == method ? 1 : 0;
        return n;
    }
    // Counts connections accepted since construction, including ended ones: after one drop and one
    // reconnect it is 2.
    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return acceptedCount_;
    }
    // Waits (real time, bounded) until `count` requests have arrived.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        // The total includes earlier requests: after two, waiting for the next one takes a count
        // of 3. False means that the limit passed first.
        return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

    // Answers every held request with the default answer for its method.
    void sendHeld() {
        std::vector<std::pair<int, std::string>> frames;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [fd, request] : held_) {
                // Built now, not on arrival, so a version set while the request was held appears
                // in its reply.
                auto body = encodeWardkeepReply(request.method, defaultReply(request));
                if (body) frames.emplace_back(fd, *body);
            }
            held_.clear();
        }
        // Written after the lock is released, so a slow client cannot block the other threads. A
        // failed write is ignored, as the client may have gone.
        for (const auto& [fd, body] : frames) (void)writeWardkeepFrame(fd, body);
    }

private:
    // The caller must hold the mutex, because the version fields are read here.
    WardkeepReply defaultReply(const WardkeepRequest& request) const {
        WardkeepReply reply;
        reply.id = request.id;
        reply.version = version_;
        reply.protocolVersion = protocolVersion_;
        reply.result = true;
        return reply;
    }

    void acceptLoop(int listener) {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted accept is retried; another error, such as the one after stop()
                // shuts the listener down, ends the thread.
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            ++acceptedCount_;
            readers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        for (;;) {
            auto frame = readWardkeepFrame(fd);
            if (!frame) break;
            auto request = decodeWardkeepRequest(*frame);
            if (!request) break;
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                // Recording and holding share one locked section, so once waitForRequests() has
                // seen a request, sendHeld() will find it if it was held.
                requests_.push_back(*request);
                answer.reply = defaultReply(*request);
                if (handler_) {
                    if (auto chosen = handler_(*request)) {
                        // The handler's reply replaces the default one whole, versions included.
                        // Only the id is filled in, so that the reply matches its request.
                        answer = *chosen;
                        answer.reply.id = request->id;
                    }
                }
                if (answer.action == Action::hold) held_.emplace_back(fd, *request);
            }
            arrived_.notify_all();
            // Only shut down here; the descriptor is still listed in connections_, and stop()
            // closes it.
            if (answer.action == Action::close) {
                ::shutdown(fd, SHUT_RDWR);
                break;
            }
            // After a hold nothing is sent, and the loop goes on reading further requests from the
            // same connection.
            if (answer.action == Action::reply) {
                auto body = encodeWardkeepReply(request->method, answer.reply);
                if (body) (void)writeWardkeepFrame(fd, *body);
            }
        }
    }

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    int listener_ = -1;
    std::jthread acceptor_;
    std::vector<std::jthread> readers_;
    std::vector<int> connections_;
    std::size_t acceptedCount_ = 0;
    std::vector<WardkeepRequest> requests_;
    // Pairs each request with the connection that its answer must go to.
    std::vector<std::pair<int, WardkeepRequest>> held_;
    Handler handler_;
    std::string version_ = "15";
    std::int64_t protocolVersion_ = 1;
};

}  // namespace tandrel::test
