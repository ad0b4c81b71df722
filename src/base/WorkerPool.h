#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tandrel {

// Joined threads that run queued tasks in order of submission, at most `threadCount` at once.
// Threads start when a task is queued and no thread is free to take it, and a thread that has
// waited `idleTimeout` without a task ends, so a pool costs no thread while it has nothing to do;
// the next task starts one again. Destruction stops taking new tasks, lets the workers finish
// every task already queued, and joins them; no thread is ever detached. Tasks that block for
// long should take a std::stop_token from their owner so that a shutdown does not wait on them
// forever. Its threads run at the background priority (base/ThreadPriority.h), below the
// window's thread, unless the pool is made for the work the window waits for.
class WorkerPool {
public:
    enum class Priority {
        background,  // below the window's thread: the program's work beside the window
        window,      // the window's own: only for what the window waits for before it shows it
    };

    // Long enough that a burst of work (a check run, a scan) keeps its threads from one task to
    // the next, short enough that a pool used once at launch gives its threads back.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10'000};

    explicit WorkerPool(std::size_t threadCount, std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout,
                        Priority priority = Priority::background);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task. Returns false (and drops the task) once the pool is shutting down.
    bool submit(std::move_only_function<void()> task);
    // Queues a task followed by `then`, which the same thread runs once the task has ended and
    // been released, while the pool already counts the thread as free: a task submitted from
    // what `then` wakes finds this thread instead of starting another.
    bool submit(std::move_only_function<void()> task, std::move_only_function<void()> then);

    // Queues `work` and returns a future of its result (exceptions travel in the future).
    // A task refused during shutdown leaves the future with a broken promise.
    template <class F>
    std::future<std::invoke_result_t<F&>> async(F work) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(work));
        auto future = task.get_future();
        submit([task = std::move(task)]() mutable { task(); });
        return future;
    }

    // The most threads the pool runs at once.
    std::size_t threadCount() const { return limit_; }
    // The threads alive now (started and not yet ended).
    std::size_t liveThreads() const;

private:
    using Workers = std::list<std::jthread>;
    void workerLoop(Workers::iterator self);
    void joinEnded();

    const std::size_t limit_;
    const std::chrono::milliseconds idleTimeout_;
    const Priority priority_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable allEnded_;
    struct Queued {
        std::move_only_function<void()> task;
        std::move_only_function<void()> then;
    };
    std::deque<Queued> queue_;
    bool shuttingDown_ = false;
    std::size_t idle_ = 0;  // threads waiting for a task
    Workers live_;          // threads running their loop
    Workers ended_;         // threads that have left their loop, joined by the next submit or the destructor
};

}  // namespace tandrel
