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
#include "base/Subprocess.h"
#include "base/TaskGroup.h"
#include "base/Timeout.h"
#include "base/WorkerPool.h"

namespace tandrel {
namespace {

// Field `number` (counted from 1) of a /proc stat line: the command name in parentheses may hold
// spaces, so the fields are counted after it.
std::optional<long> statField(const std::string& line, int number) {
    const auto end = line.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    for (int at = 3; at < number; ++at)
        if (!(fields >> field)) return std::nullopt;
    long value = 0;
    if (!(fields >> value)) return std::nullopt;
    return value;
}

constexpr int kPolicyField = 41;  // the scheduling policy: 0 normal, 3 batch

// The scheduling policy of the calling thread as the kernel reports it in /proc.
std::optional<long> policyOfThisThread() {
    std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return statField(line, kPolicyField);
}

// The scheduling policies seen by the work each way of running background work runs.
struct Seen {
    std::mutex mutex;
    std::vector<std::optional<long>> policies;
    void record() {
        std::lock_guard lock(mutex);
        policies.push_back(policyOfThisThread());
    }
};

// Every way the program runs work beside the window's thread runs it below that thread, at the
// batch policy; the window's thread keeps the normal one, and so does a pool made for what the
// window waits for.
TEST(ThreadPriority, BackgroundWorkRunsBelowTheWindowsThread) {
    ASSERT_EQ(::gettid(), ::getpid()) << "the test runs on the process's first thread, as the window's thread";
    ASSERT_EQ(policyOfThisThread(), SCHED_OTHER);

    struct Way {
        std::string name;
        std::function<void(Seen&)> run;
        long policy;
    };
    const std::vector<Way> ways = {
        {"a pool's task",
         [](Seen& seen) {
             WorkerPool pool(2);
             pool.async([&] { seen.record(); }).get();
         },
         SCHED_BATCH},
        {"a task group's runners on the pool",
         [](Seen& seen) {
             WorkerPool pool(4);
             // The group is run from a pool thread, as the program runs every group.
             pool.async([&] { TaskGroup(pool, 3).forEach(3, [&](std::size_t) { seen.record(); }); }).get();
         },
         SCHED_BATCH},
        {"a work under a time-out",
         [](Seen& seen) {
             ManualClock clock;
             const auto done = withTimeout(clock, 60.0, {}, [](std::stop_token) { return policyOfThisThread(); });
             ASSERT_TRUE(done.has_value());
             seen.policies.push_back(*done);
         },
         SCHED_BATCH},
        {"a thread a background thread starts",
         [](Seen& seen) {
             WorkerPool pool(1);
             pool.async([&] { std::jthread([&] { seen.record(); }); }).get();
         },
         SCHED_BATCH},
        {"a pool for what the window waits for",
         [](Seen& seen) {
             WorkerPool pool(2, WorkerPool::kDefaultIdleTimeout, WorkerPool::Priority::window);
             pool.async([&] { seen.record(); }).get();
         },
         SCHED_OTHER},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Seen seen;
        way.run(seen);
        ASSERT_FALSE(seen.policies.empty());
        for (const auto& policy : seen.policies) EXPECT_EQ(policy, way.policy);
    }
    EXPECT_EQ(policyOfThisThread(), SCHED_OTHER) << "the window's thread keeps its priority";
}

// A tool or application the program starts from a background thread runs at the normal policy.
TEST(ThreadPriority, AChildOfABackgroundThreadStartsAtTheNormalPolicy) {
    WorkerPool pool(1);
    const auto result = pool.async([] {
                                SubprocessRequest request;
                                request.executable = "/bin/cat";
                                request.arguments = {"/proc/self/stat"};
                                return std::pair{policyOfThisThread(), runSubprocess(std::move(request))};
                            }).get();
    EXPECT_EQ(result.first, SCHED_BATCH);
    ASSERT_TRUE(result.second.has_value());
    EXPECT_EQ(statField(result.second->standardOutput, kPolicyField), SCHED_OTHER);
}

// Putting a thread at the background priority twice leaves it there.
TEST(ThreadPriority, EnteringTheBackgroundPriorityAgainChangesNothing) {
    std::optional<long> first, second;
    std::jthread([&] {
        ASSERT_TRUE(enterBackgroundPriority());
        first = policyOfThisThread();
        ASSERT_TRUE(enterBackgroundPriority());
        second = policyOfThisThread();
        EXPECT_EQ(runsAtBackgroundPriority(::gettid()), true);
    });
    EXPECT_EQ(first, SCHED_BATCH);
    EXPECT_EQ(second, SCHED_BATCH);
    EXPECT_EQ(runsAtBackgroundPriority(::gettid()), false);
}

}  // namespace
}  // namespace tandrel
