#include "base/NameLookupCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/FileDescriptor.h"
#include "support/LocalNameServer.h"

namespace tandrel {
namespace {

using Answer = test::LocalNameServer::Answer;

// A UDP socket on port 53 of `address`; left unread, queries sent there wait unanswered.
// Invalid when the address cannot be bound here.
FileDescriptor udpOnPort53(int family, const std::string& address) {
    FileDescriptor socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage where{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* six = reinterpret_cast<sockaddr_in6*>(&where);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(53);
        ::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
        size = sizeof *six;
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(&where);
        four->sin_family = AF_INET;
        four->sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &four->sin_addr);
        size = sizeof *four;
    }
    if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), size) != 0) return FileDescriptor();
    return socket;
}

// The control question goes to each configured server as the resolver asks: one that cannot be
// reached, or stays silent for its wait, does not decide while another answers, whichever comes
// first (rotate); a forwarder without upstream does not answer it, however often it is asked.
TEST(NameLookupCheck, AsksEveryConfiguredServerAsTheResolverWould) {
    std::string whyNot;
    const auto names = test::LocalNameServer::start(Answer::noSuchName, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    std::string silentAddress;
    FileDescriptor silent;
    for (int host = 2; host < 254 && !silent.valid(); ++host) {
        silentAddress = "127.54.2." + std::to_string(host);
        silent = udpOnPort53(AF_INET, silentAddress);
    }
    ASSERT_TRUE(silent.valid());
    const std::string working = "nameserver " + names->address() + "\n";
    const std::string quiet = "nameserver " + silentAddress + "\n";
    const std::string nobody = "nameserver 127.54.3.1\n";  // nothing listens there
    struct Row {
        const char* what;
        Answer answer;
        std::string configuration;
        bool namesResolve;
    };
    const Row rows[] = {
        {"nothing listening, then a working server", Answer::noSuchName, nobody + working + "options timeout:1 attempts:1\n", true},
        {"a silent server, then a working one", Answer::noSuchName, quiet + working + "options timeout:1 attempts:1\n", true},
        {"either first", Answer::noSuchName, quiet + working + "options rotate timeout:1 attempts:1\n", true},
        {"a forwarder without upstream, then nothing", Answer::forwarderServerFailure,
         working + nobody + "options timeout:1 attempts:3\n", false},
        {"a silent server, twice", Answer::noSuchName, quiet + "options timeout:1 attempts:2\n", false},
        {"use-vc: asked over TCP, where nothing listens", Answer::noSuchName, quiet + "options use-vc timeout:1 attempts:1\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        names->become(row.answer);
        std::ofstream("/etc/resolv.conf", std::ios::trunc) << row.configuration;  // this test's own
        EXPECT_EQ(NameLookupCheck::ask({}), std::optional(row.namesResolve));
    }
}

// A name server on an IPv6 address is read from resolv.conf and asked: its "no such name" is the
// answer, and nothing else is configured.
TEST(NameLookupCheck, AsksAnIPv6Server) {
    std::string whyNot;
    const auto names = test::LocalNameServer::start(Answer::silent, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    const FileDescriptor server = udpOnPort53(AF_INET6, "::1");
    if (!server.valid()) GTEST_SKIP() << "no IPv6 loopback with a free port 53 here";
    // Answers the first query "no such name".
    std::jthread answering([&server](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd ready{server.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            unsigned char packet[512];
            sockaddr_in6 from{};
            socklen_t size = sizeof from;
            const ssize_t length = ::recvfrom(server.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (length < 12) continue;
            packet[2] |= 0x80;                                   // a response
            packet[3] = static_cast<unsigned char>(0x80 | 3);    // NXDOMAIN
            ::sendto(server.get(), packet, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&from), size);
            return;
        }
    });
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver ::1\noptions timeout:1 attempts:1\n";
    EXPECT_EQ(NameLookupCheck::ask({}), std::optional(true));
}

// A stop ends the question at once, with no verdict; a held verdict is given again without asking.
TEST(NameLookupCheck, AStopEndsTheQuestionAndAVerdictIsHeld) {
    std::string whyNot;
    const auto names = test::LocalNameServer::start(Answer::silent, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(NameLookupCheck::ask(stopped.get_token()), std::nullopt);

    names->become(Answer::noSuchName);
    ManualClock clock;
    NameLookupCheck check(&clock);
    EXPECT_EQ(check.namesResolve({}), std::optional(true));
    names->become(Answer::forwarderRefused);
    EXPECT_EQ(check.namesResolve({}), std::optional(true));  // held
    clock.advance(NameLookupCheck::kVerdictHoldSeconds);
    EXPECT_EQ(check.namesResolve({}), std::optional(false));
    names->become(Answer::noSuchName);
    check.forget();
    EXPECT_EQ(check.namesResolve({}), std::optional(true));
}

}  // namespace
}  // namespace tandrel
