#include "WardkeepPlaces.h"

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "DaemonLog.h"

namespace tandrel {

WardkeepPlaces::RunningRequest::~RunningRequest() { places_.finishRequest(uid_); }

std::expected<std::shared_ptr<WardkeepPlaces::Connection>, std::string> WardkeepPlaces::admitConnection(uid_t uid, int fd) {
    std::lock_guard lock(mutex_);
    const auto held = connectionsPerUser_.find(uid);
    if (held != connectionsPerUser_.end() && held->second >= limits_.connectionsPerUser)
        return std::unexpected("too many connections of user " + std::to_string(uid));
    if (connections_.size() >= limits_.connections) {
        // Each user's share of the places: the places divided among the users holding one and
        // the newcomer. A user holding more than its share gives its oldest connection up,
        // whatever it is doing (a request it runs goes on; its reply is dropped), preferring one
        // that is idle; so any number of users below the limit is served, and no one user, nor a
        // few, can hold every place whatever the limits.
        std::size_t users = connectionsPerUser_.size() + (connectionsPerUser_.count(uid) == 0 ? 1 : 0);
        const std::size_t share = std::max<std::size_t>(1, limits_.connections / std::max<std::size_t>(1, users));
        uid_t richest = uid;
        std::size_t richestCount = 0;
        for (const auto& [holder, count] : connectionsPerUser_)
            if (holder != uid && count > share && count > richestCount) {
                richest = holder;
                richestCount = count;
            }
        auto idle = [](const Connection& connection) {
            return connection.waiting_ && !(connection.owesReplies_ && connection.owesReplies_());
        };
        std::shared_ptr<Connection> chosen;
        if (richestCount > 0) {
            // Its idle connection idle longest, else its oldest (connections_ is in the order they came).
            for (const auto& [number, connection] : connections_) {
                if (connection->uid_ != richest) continue;
                if (!chosen) chosen = connection;
                if (idle(*connection) && (!idle(*chosen) || connection->waitingSince_ < chosen->waitingSince_)) chosen = connection;
            }
        } else {
            // Nobody holds more than its share: an idle connection of the user holding the most,
            // of those the one idle longest.
            for (const auto& [number, connection] : connections_) {
                if (!idle(*connection)) continue;
                const std::size_t count = connectionsPerUser_[connection->uid_];
                if (!chosen || count > richestCount ||
                    (count == richestCount && connection->waitingSince_ < chosen->waitingSince_)) {
                    chosen = connection;
                    richestCount = count;
                }
            }
        }
        if (!chosen) return std::unexpected(std::string("too many connections, none of them idle or beyond its user's share"));
        const bool wasIdle = idle(*chosen);
        richestCount = connectionsPerUser_[chosen->uid_];
        daemonLog(UpdateLogLevel::info, std::string("Closing ") + (wasIdle ? "an idle" : "the oldest") + " connection of user " +
                                            std::to_string(chosen->uid_) + " (which holds " + std::to_string(richestCount) +
                                            " connections) to make room for one of user " + std::to_string(uid));
        chosen->givenUp_ = true;
        connections_.erase(chosen->number_);
        chosen->registered_ = false;
        if (--connectionsPerUser_[chosen->uid_] == 0) connectionsPerUser_.erase(chosen->uid_);
        // Its reader wakes up, finds its place given up and ends.
        ::shutdown(chosen->fd_, SHUT_RDWR);
    }
    auto connection = std::make_shared<Connection>();
    connection->uid_ = uid;
    connection->fd_ = fd;
    connection->number_ = nextNumber_++;
    connection->registered_ = true;
    connections_.emplace(connection->number_, connection);
    ++connectionsPerUser_[uid];
    return connection;
}

void WardkeepPlaces::release(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (!connection.registered_) return;
    connection.registered_ = false;
    connections_.erase(connection.number_);
    if (auto found = connectionsPerUser_.find(connection.uid_); found != connectionsPerUser_.end() && --found->second == 0)
        connectionsPerUser_.erase(found);
}

void WardkeepPlaces::waitForRequest(Connection& connection, std::function<bool()> owesReplies) {
    std::lock_guard lock(mutex_);
    connection.waiting_ = true;
    connection.waitingSince_ = std::chrono::steady_clock::now();
    connection.owesReplies_ = std::move(owesReplies);
}

bool WardkeepPlaces::beginRequest(Connection& connection) {
    std::lock_guard lock(mutex_);
    connection.waiting_ = false;
    return !connection.givenUp_;
}

std::expected<std::unique_ptr<WardkeepPlaces::RunningRequest>, std::string> WardkeepPlaces::admitRequest(uid_t uid) {
    std::lock_guard lock(mutex_);
    std::size_t& mine = runningPerUser_[uid];
    if (mine >= limits_.runningRequestsPerUser) {
        if (mine == 0) runningPerUser_.erase(uid);
        return std::unexpected("The helper is already running " + std::to_string(limits_.runningRequestsPerUser) +
                               " requests of this user; try again when one of them has ended.");
    }
    if (running_ >= limits_.runningRequests) {
        if (mine == 0) runningPerUser_.erase(uid);
        return std::unexpected(std::string("The helper is running as many requests as it can; try again when one of them has ended."));
    }
    ++mine;
    ++running_;
    return std::unique_ptr<RunningRequest>(new RunningRequest(*this, uid));
}

void WardkeepPlaces::finishRequest(uid_t uid) {
    std::lock_guard lock(mutex_);
    --running_;
    if (auto found = runningPerUser_.find(uid); found != runningPerUser_.end() && --found->second == 0)
        runningPerUser_.erase(found);
}

std::size_t WardkeepPlaces::connectionsOf(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto found = connectionsPerUser_.find(uid);
    return found == connectionsPerUser_.end() ? 0 : found->second;
}

std::size_t WardkeepPlaces::runningRequestsOf(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto found = runningPerUser_.find(uid);
    return found == runningPerUser_.end() ? 0 : found->second;
}

}  // namespace tandrel
