// A known data race between two handlers of the tests' HTTP server, for the thread sanitizer's
// build: both requests wait for each other at a barrier, then both write one plain variable with
// nothing ordering the writes. The build's check runs this with the suppressions the tsan preset
// uses and expects the race to be reported, so that no suppression for the uninstrumented server
// library hides a race in the tests' own handlers again.
#include <atomic>
#include <barrier>
#include <cstdio>
#include <thread>

#include "base/HttpClient.h"
#include "support/LocalHttpServer.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

// Written by both handlers, deliberately unguarded (volatile: the writes are never read, and must
// not be optimised away).
volatile int lastHandler = 0;

[[gnu::noinline]] void handlerWritesUnguarded(int handler) { lastHandler = handler; }

}  // namespace

int main() {
    // Outlives the server, whose end joins the handlers' threads.
    std::barrier bothHandlersRunning(2);
    LocalHttpServer server;
    server.route("GET", "/race", [&](const RecordedRequest& request) {
        bothHandlersRunning.arrive_and_wait();
        handlerWritesUnguarded(request.query == "first" ? 1 : 2);
        return CannedResponse::text("ok");
    });
    const HttpClient client(server.clientConfig());
    std::atomic<int> failures = 0;
    const auto ask = [&](const char* which) {
        const auto response = client.get(std::string("https://api.github.com/race?") + which);
        if (!response || response->status != 200) ++failures;
    };
    {
        std::jthread first(ask, "first");
        std::jthread second(ask, "second");
    }
    std::printf("both handlers answered, %d failed\n", failures.load());
    return failures == 0 ? 0 : 1;
}
