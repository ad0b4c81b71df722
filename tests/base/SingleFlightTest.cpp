/*
 * Checks that concurrent calls with one key share a single run and its result or exception, and
 * that different keys overlap. The work itself holds its run open until the expected joiners, or
 * the other key's work, have shown up, so the tests do not rely on sleeps. Leaving the scope of
 * the jthreads joins them, so later assertions read settled values.
 */
#include "base/SingleFlight.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until `condition` holds, with a generous real-time guard.
template <class F>
bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(SingleFlight, EightConcurrentCallersRunTheWorkOnceAndShareItsResult) {
    SingleFlight<std::string, std::string> flight;
    std::atomic<int> runs{0};
    // Sized up front so that each thread writes its own element, with no lock and no reallocation.
    std::vector<SingleFlight<std::string, std::string>::Outcome> outcomes(8, {"", false});
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&, i] {
                outcomes[i] = flight.runReportingSharing("catalogue", [&] {
                    ++runs;
                    // Finish only once the seven others have joined this run.
                    EXPECT_TRUE(eventually([&] { return flight.joinerCount("catalogue") == 7; }));
                    return std::string("fetched");
                });
            });
        }
    }
    EXPECT_EQ(runs.load(), 1);
    int shared = 0;
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.value, "fetched");
        shared += outcome.shared ? 1 : 0;
    }
    // One caller ran the work and reports false; the other 8 - 1 = 7 joined it.
    EXPECT_EQ(shared, 7);
    EXPECT_EQ(flight.inFlightCount(), 0u);

    // Finished work is not a cache: the next call runs again.
    EXPECT_EQ(flight.run("catalogue", [&] {
        ++runs;
        return std::string("again");
    }),
              "again");
    EXPECT_EQ(runs.load(), 2);
}

TEST(SingleFlight, FailureReachesEveryJoinerAndIsNotKept) {
    SingleFlight<int, int> flight;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&] {
                try {
                    flight.run(1, [&]() -> int {
                        // A caller arriving after the throw would start its own run, so the
                        // failure waits until 3 + 1 callers are on this one.
                        EXPECT_TRUE(eventually([&] { return flight.joinerCount(1) == 3; }));
                        throw std::runtime_error("offline");
                    });
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 4);
    // The failed run left the key free, so new work runs and returns 5.
    EXPECT_EQ(flight.run(1, [] { return 5; }), 5);
}

TEST(SingleFlight, DifferentKeysRunSideBySide) {
    SingleFlight<int, int> flight;
    std::atomic<bool> firstRunning{false}, secondRunning{false};
    std::jthread first([&] {
        flight.run(1, [&] {
            firstRunning = true;
            // If keys were serialised, this wait would run out its 10 s and the expectation would
            // fail.
            EXPECT_TRUE(eventually([&] { return secondRunning.load(); }));
            return 1;
        });
    });
    std::jthread second([&] {
        flight.run(2, [&] {
            secondRunning = true;
            EXPECT_TRUE(eventually([&] { return firstRunning.load(); }));
            return 2;
        });
    });
}

}  // namespace
}  // namespace tandrel
