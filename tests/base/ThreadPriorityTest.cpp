#include "base/ThreadPriority.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/TaskGroup.h"
#include "base/Timeout.h"
#include "base/WorkerPool.h"

namespace tandrel {
namespace {

// The nice value of the calling thread as the kernel reports it in /proc (field 19 of its stat
// line, counted after the command name, which may hold spaces).
std::optional<int> niceOfThisThread() {
    std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    // Fields 3 (state) to 18 precede the nice value.
    for (int number = 3; number <= 18; ++number)
        if (!(fields >> field)) return std::nullopt;
    int nice = 0;
    if (!(fields >> nice)) return std::nullopt;
    return nice;
}

int backgroundNice() {
    const std::optional<int> base = threadNiceValue(static_cast<long>(::getpid()));
    return std::min(base.value_or(0) + kBackgroundNiceIncrement, 19);
}

// The nice values seen by the work each way of running background work runs, one value each.
struct Seen {
    std::mutex mutex;
    std::vector<std::optional<int>> nices;
    void record() {
        std::lock_guard lock(mutex);
        nices.push_back(niceOfThisThread());
    }
};

// Every way the program runs work beside the window's thread runs it below that thread: the
// window's thread keeps its priority, the background threads take the lower one.
TEST(ThreadPriority, BackgroundWorkRunsBelowTheWindowsThread) {
    ASSERT_EQ(::gettid(), ::getpid()) << "the test runs on the process's first thread, as the window's thread";
    const std::optional<int> mainNice = niceOfThisThread();
    ASSERT_TRUE(mainNice.has_value());
    if (*mainNice + kBackgroundNiceIncrement > 19) GTEST_SKIP() << "the process already runs at the lowest priority";

    const std::vector<std::pair<std::string, std::function<void(Seen&)>>> ways = {
        {"a pool's task",
         [](Seen& seen) {
             WorkerPool pool(2);
             pool.async([&] { seen.record(); }).get();
         }},
        {"a task group's runners on the pool",
         [](Seen& seen) {
             WorkerPool pool(4);
             // The group is run from a pool thread, as the program runs every group.
             pool.async([&] {
                     TaskGroup(pool, 3).forEach(3, [&](std::size_t) { seen.record(); });
                 }).get();
         }},
        {"a work under a time-out",
         [](Seen& seen) {
             ManualClock clock;
             const auto done = withTimeout(
                 clock, 60.0, {}, [](std::stop_token) { return niceOfThisThread(); });
             ASSERT_TRUE(done.has_value());
             seen.nices.push_back(*done);
         }},
        {"a thread a background thread starts",
         [](Seen& seen) {
             WorkerPool pool(1);
             pool.async([&] { std::jthread([&] { seen.record(); }); }).get();
         }},
    };
    for (const auto& [way, run] : ways) {
        SCOPED_TRACE(way);
        Seen seen;
        run(seen);
        ASSERT_FALSE(seen.nices.empty());
        for (const auto& nice : seen.nices) EXPECT_EQ(nice, backgroundNice());
    }
    EXPECT_EQ(niceOfThisThread(), mainNice) << "the window's thread keeps its priority";
}

// Putting a thread at the background priority twice leaves it there; it never goes lower.
TEST(ThreadPriority, EnteringTheBackgroundPriorityAgainChangesNothing) {
    std::optional<int> first, second;
    std::jthread([&] {
        ASSERT_TRUE(enterBackgroundPriority());
        first = niceOfThisThread();
        ASSERT_TRUE(enterBackgroundPriority());
        second = niceOfThisThread();
    });
    EXPECT_EQ(first, backgroundNice());
    EXPECT_EQ(second, backgroundNice());
}

// Work that keeps processors busy takes fewer threads than the processors the process may use,
// so one stays for the window's thread; never none.
TEST(ThreadPriority, ProcessorBoundWorkLeavesOneProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cores;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &allowed)) cores.push_back(core);

    struct Case {
        std::size_t processors;
        std::size_t wanted;
        std::size_t expected;
    };
    const Case cases[] = {{1, 8, 1}, {2, 8, 1}, {4, 8, 3}, {4, 2, 2}, {4, 0, 1}, {16, 8, 8}};
    for (const Case& c : cases) {
        if (c.processors > cores.size()) continue;  // this computer has fewer
        SCOPED_TRACE(std::to_string(c.processors) + " processors, " + std::to_string(c.wanted) + " wanted");
        std::size_t got = 0;
        std::size_t usable = 0;
        // On a thread of its own, limited to the case's processors.
        std::jthread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < c.processors; ++i) CPU_SET(cores[i], &some);
            ASSERT_EQ(::sched_setaffinity(0, sizeof(some), &some), 0);
            usable = usableProcessorCount();
            got = processorBoundParallelism(c.wanted);
        });
        EXPECT_EQ(usable, c.processors);
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace tandrel
