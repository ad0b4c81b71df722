#pragma once

#include "base/WorkerPool.h"

#include <future>
#include <latch>
#include <vector>

namespace tandrel::test {

// Returns once every task queued on the pool before the call has ended. One task is queued for
// each thread the pool may run, and each waits until all of them run at once: the queue hands
// out tasks in order, so that happens only once no earlier task still holds a thread. (A single
// empty task proves nothing on a pool of several threads: it can end while an earlier task runs.)
inline void waitForQueuedWork(WorkerPool& pool) {
    const std::size_t threads = pool.threadCount();
    std::latch together(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::future<void>> ended;
    ended.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) ended.push_back(pool.async([&together] { together.arrive_and_wait(); }));
    for (auto& one : ended) one.wait();
}

}  // namespace tandrel::test
