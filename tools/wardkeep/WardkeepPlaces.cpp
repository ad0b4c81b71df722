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
        // the newcomer. A user holding more than its share gives one connection up: the one idle
        // longest, else one still reading a request (the oldest), and only when it has neither, its
        // oldest connection that owes a reply, which keeps its socket for that reply (only its
        // reading ends). So any number of users below the limit is served, no one user, nor a
        // few, can hold every place whatever the limits, and no running request loses its reply.
        std::size_t users = connectionsPerUser_.size() + (connectionsPerUser_.count(uid) == 0 ? 1 : 0);
        const std::size_t share = std::max<std::size_t>(1, limits_.connections / std::max<std::size_t>(1, users));
        uid_t richest = uid;
        std::size_t richestCount = 0;
        for (const auto& [holder, count] : connectionsPerUser_)
            if (holder != uid && count > share && count > richestCount) {
                richest = holder;
                richestCount = count;
            }
        auto owes = [](const Connection& connection) {
            return connection.working_ || (connection.owesReplies_ && connection.owesReplies_());
        };
        // 0: idle (waits for its next request, owes nothing), 1: reading a request, 2: owes a reply.
        auto rank = [&](const Connection& connection) { return owes(connection) ? 2 : connection.waiting_ ? 0 : 1; };
        std::shared_ptr<Connection> chosen;
        if (richestCount > 0) {
            // connections_ is in the order they came: the first of a rank is its oldest.
            for (const auto& [number, connection] : connections_) {
                if (connection->uid_ != richest) continue;
                if (!chosen || rank(*connection) < rank(*chosen) ||
                    (rank(*connection) == 0 && rank(*chosen) == 0 && connection->waitingSince_ < chosen->waitingSince_))
                    chosen = connection;
            }
        }
        if (!chosen || rank(*chosen) == 2) {
            // An idle connection of the user holding the most, of those the one idle longest, goes
            // before one that owes a reply.
            std::shared_ptr<Connection> idle;
            std::size_t idleCount = 0;
            for (const auto& [number, connection] : connections_) {
                if (rank(*connection) != 0) continue;
                const std::size_t count = connectionsPerUser_[connection->uid_];
                if (!idle || count > idleCount || (count == idleCount && connection->waitingSince_ < idle->waitingSince_)) {
                    idle = connection;
                    idleCount = count;
                }
            }
            if (idle) chosen = idle;
        }
        if (!chosen) return std::unexpected(std::string("too many connections, none of them idle or beyond its user's share"));
        const int chosenRank = rank(*chosen);
        richestCount = connectionsPerUser_[chosen->uid_];
        daemonLog(UpdateLogLevel::info,
                  std::string("Closing ") +
                      (chosenRank == 0 ? "an idle" : chosenRank == 1 ? "an unfinished" : "the oldest busy") +
                      " connection of user " + std::to_string(chosen->uid_) + " (which holds " + std::to_string(richestCount) +
                      " connections) to make room for one of user " + std::to_string(uid) +
                      (chosenRank == 2 ? "; the replies it owes are still sent" : ""));
        chosen->givenUp_ = true;
        connections_.erase(chosen->number_);
        chosen->registered_ = false;
        if (--connectionsPerUser_[chosen->uid_] == 0) connectionsPerUser_.erase(chosen->uid_);
        // Its reader wakes up, finds its place given up and ends; a connection owing a reply keeps
        // its writing side until that reply is sent.
        ::shutdown(chosen->fd_, chosenRank == 2 ? SHUT_RD : SHUT_RDWR);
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
    connection.working_ = false;
    connection.waitingSince_ = std::chrono::steady_clock::now();
    connection.owesReplies_ = std::move(owesReplies);
}

bool WardkeepPlaces::beginRequest(Connection& connection) {
    std::lock_guard lock(mutex_);
    connection.waiting_ = false;
    return !connection.givenUp_;
}

bool WardkeepPlaces::beginWork(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (connection.givenUp_) return false;
    connection.working_ = true;
    return true;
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
