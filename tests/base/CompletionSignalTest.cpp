#include "base/CompletionSignal.h"

#include <gtest/gtest.h>

#include <thread>

namespace tandrel {
namespace {

// Whichever comes first ends the wait, from another thread or before the wait began; the answer
// says whether it was the signal.
TEST(CompletionSignalTest, TheSignalOrAStopEndsTheWait) {
    struct Case {
        const char* name;
        bool signalFirst;       // signalled before the wait
        int stopFirst;          // -1: none; else this token stopped before the wait
        bool signalLater;       // signalled by another thread during the wait
        int stopLater;          // -1: none; else this token stopped by another thread during the wait
        bool expected;
    };
    const Case cases[] = {
        {"signalled before the wait", true, -1, false, -1, true},
        {"signalled during the wait", false, -1, true, -1, true},
        {"first token stopped during the wait", false, -1, false, 0, false},
        {"second token stopped during the wait", false, -1, false, 1, false},
        {"a token stopped before the wait", false, 1, false, -1, false},
        {"signalled and stopped: the signal counts", true, 0, false, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompletionSignal done;
        std::stop_source stops[2];
        if (c.signalFirst) done.signal();
        if (c.stopFirst >= 0) stops[c.stopFirst].request_stop();
        std::jthread other([&, copy = done] {
            if (c.signalLater) copy.signal();
            if (c.stopLater >= 0) stops[c.stopLater].request_stop();
        });
        EXPECT_EQ(done.wait({stops[0].get_token(), stops[1].get_token()}), c.expected);
        other.join();
        EXPECT_EQ(done.isSignalled(), c.expected);
    }
}

}  // namespace
}  // namespace tandrel
