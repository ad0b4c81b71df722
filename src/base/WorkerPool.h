#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tandrel {

// A fixed set of joined threads that run queued tasks in order of submission.
// Destruction stops taking new tasks, lets the workers finish every task already queued,
// and joins them; no thread is ever detached. Tasks that block for long should take a
// std::stop_token from their owner so that a shutdown does not wait on them forever.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threadCount);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task. Returns false (and drops the task) once the pool is shutting down.
    bool submit(std::move_only_function<void()> task);

    // Queues `work` and returns a future of its result (exceptions travel in the future).
    // A task refused during shutdown leaves the future with a broken promise.
    template <class F>
    std::future<std::invoke_result_t<F&>> async(F work) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(work));
        auto future = task.get_future();
        submit([task = std::move(task)]() mutable { task(); });
        return future;
    }

    std::size_t threadCount() const { return threads_.size(); }

private:
    void workerLoop();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
    bool shuttingDown_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace tandrel
