// How the helper shares its places among users: which connection gives its place up when all are
// taken, and the caps on connections and running requests of one user.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "WardkeepPlaces.h"

namespace tandrel {
namespace {

// One end of a socket pair as a connection's socket; the other tells whether it was shut down.
struct Socket {
    int ends[2] = {-1, -1};
    Socket() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~Socket() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    bool shutDown() const {
        pollfd ready{ends[1], POLLIN, 0};
        char byte;
        return ::poll(&ready, 1, 0) > 0 && ::recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
    }
};

struct Held {
    uid_t uid;
    bool idle;
};

class WardkeepPlacesTest : public ::testing::Test {
protected:
    // Fills the places with connections of these users, in this order (the earlier idle first).
    void fill(const std::vector<Held>& connections) {
        for (const Held& held : connections) {
            sockets.push_back(std::make_unique<Socket>());
            auto place = places.admitConnection(held.uid, sockets.back()->ends[0]);
            ASSERT_TRUE(place.has_value()) << place.error();
            if (held.idle) places.waitForRequest(**place, [] { return false; });
            connections_.push_back(*place);
        }
    }
    // The index of the one connection whose socket was shut down (-1: none, -2: several).
    int givenUp() const {
        int found = -1;
        for (std::size_t index = 0; index < sockets.size(); ++index)
            if (sockets[index]->shutDown()) found = found == -1 ? static_cast<int>(index) : -2;
        return found;
    }

    WardkeepPlaces places{WardkeepPlaces::Limits{6, 4, 3, 2}};
    std::vector<std::unique_ptr<Socket>> sockets;
    std::vector<std::shared_ptr<WardkeepPlaces::Connection>> connections_;
};

TEST_F(WardkeepPlacesTest, TheUserHoldingTheMostGivesUpItsLongestIdleConnection) {
    // User 1 holds 2 (both idle), user 2 holds 4 (the second and third idle, the second longest).
    fill({{1, true}, {2, false}, {2, true}, {1, true}, {2, true}, {2, false}});
    Socket newcomer;
    ASSERT_TRUE(places.admitConnection(3, newcomer.ends[0]).has_value());
    EXPECT_EQ(givenUp(), 2);
    EXPECT_EQ(places.connectionsOf(2), 3u);
    EXPECT_FALSE(places.beginRequest(*connections_[2]));  // its reader ends
    EXPECT_TRUE(places.beginRequest(*connections_[4]));
}

TEST_F(WardkeepPlacesTest, AUserBeyondItsShareGivesUpItsOldestConnectionEvenWhenBusy) {
    // User 2 holds 4 busy connections (a request running or a reply owed), more than its share of 2.
    fill({{1, true}, {2, false}, {2, false}, {1, true}, {2, false}, {2, false}});
    places.waitForRequest(*connections_[4], [] { return true; });  // owes a reply
    Socket newcomer;
    ASSERT_TRUE(places.admitConnection(3, newcomer.ends[0]).has_value());
    EXPECT_EQ(givenUp(), 1);
    EXPECT_FALSE(places.beginRequest(*connections_[1]));  // its reader ends
}

// A connection that owes a reply (a command or a bundle mutation runs for it) gives its place up
// only when no idle connection can: then only its reading ends, and its reply can still be sent.
TEST_F(WardkeepPlacesTest, AConnectionOwingAReplyGoesLastAndKeepsItsWayToReply) {
    // User 2 holds 4, each owing a reply; user 1 holds 2, the second idle.
    fill({{1, false}, {2, true}, {2, true}, {1, true}, {2, true}, {2, true}});
    for (const int index : {1, 2, 4, 5}) places.waitForRequest(*connections_[index], [] { return true; });
    Socket newcomer;
    ASSERT_TRUE(places.admitConnection(3, newcomer.ends[0]).has_value());
    EXPECT_EQ(givenUp(), 3) << "the idle connection goes first";
    // No idle connection is left: user 2's oldest owing one gives its place up, and can still reply.
    Socket another;
    ASSERT_TRUE(places.admitConnection(4, another.ends[0]).has_value());
    EXPECT_FALSE(places.beginRequest(*connections_[1]));
    EXPECT_TRUE(places.beginRequest(*connections_[2]));
    EXPECT_EQ(::send(sockets[1]->ends[0], "r", 1, MSG_NOSIGNAL), 1) << "its reply could not be sent";
    char byte = 0;
    EXPECT_EQ(::recv(sockets[1]->ends[1], &byte, 1, MSG_DONTWAIT), 1);
    // A request read once the place was given up is not handed on.
    EXPECT_FALSE(places.beginWork(*connections_[1]));
    EXPECT_TRUE(places.beginWork(*connections_[2]));
}

TEST_F(WardkeepPlacesTest, OneUserNeverHoldsEveryPlaceWhateverTheLimits) {
    // Limits where one user's own cap reaches or passes the places in all.
    for (const std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{16}}) {
        SCOPED_TRACE(total);
        WardkeepPlaces tight(WardkeepPlaces::Limits{total, 16, 3, 2});
        std::vector<std::unique_ptr<Socket>> held;
        for (;;) {
            held.push_back(std::make_unique<Socket>());
            if (!tight.admitConnection(1, held.back()->ends[0]).has_value()) break;
        }
        EXPECT_EQ(tight.connectionsOf(1), std::max<std::size_t>(total, 2) - 1);
        Socket other;
        EXPECT_TRUE(tight.admitConnection(2, other.ends[0]).has_value());
        for (const auto& socket : held) EXPECT_FALSE(socket->shutDown());
    }
}

TEST_F(WardkeepPlacesTest, WhenNoUserHoldsMoreThanItsShareBusyConnectionsKeepTheirPlaces) {
    fill({{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, true}});
    places.waitForRequest(*connections_[5], [] { return true; });  // owes a reply
    Socket newcomer;
    const auto refused = places.admitConnection(7, newcomer.ends[0]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "too many connections, none of them idle or beyond its user's share");
    EXPECT_EQ(givenUp(), -1);
    // A place a reader released is free again.
    places.release(*connections_[0]);
    EXPECT_TRUE(places.admitConnection(7, newcomer.ends[0]).has_value());
}

TEST_F(WardkeepPlacesTest, AUserAtItsOwnLimitIsRefusedWithoutClosingAnything) {
    fill({{1, true}, {1, true}, {1, true}, {1, true}});
    Socket fifth;
    const auto refused = places.admitConnection(1, fifth.ends[0]);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "too many connections of user 1");
    EXPECT_EQ(givenUp(), -1);
}

TEST_F(WardkeepPlacesTest, RunningRequestsAreCappedPerUserAndInAll) {
    auto first = places.admitRequest(1);
    auto second = places.admitRequest(1);
    ASSERT_TRUE(first && second);
    const auto third = places.admitRequest(1);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), "The helper is already running 2 requests of this user; try again when one of them has ended.");
    auto other = places.admitRequest(2);
    ASSERT_TRUE(other.has_value());
    const auto full = places.admitRequest(3);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "The helper is running as many requests as it can; try again when one of them has ended.");
    first->reset();
    EXPECT_EQ(places.runningRequestsOf(1), 1u);
    EXPECT_TRUE(places.admitRequest(3).has_value());
    EXPECT_EQ(places.runningRequestsOf(3), 0u);  // that one ended with its holder
}

}  // namespace
}  // namespace tandrel
