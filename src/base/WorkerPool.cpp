#include "base/WorkerPool.h"

#include <algorithm>
#include <system_error>

#include "base/ThreadPriority.h"

namespace tandrel {

WorkerPool::WorkerPool(std::size_t threadCount, std::chrono::milliseconds idleTimeout, Priority priority)
    : limit_(std::max<std::size_t>(threadCount, 1)),
      idleTimeout_(std::max(idleTimeout, std::chrono::milliseconds(0))),
      priority_(priority) {}

WorkerPool::~WorkerPool() {
    Workers ended;
    {
        std::unique_lock lock(mutex_);
        shuttingDown_ = true;
        ready_.notify_all();
        // The workers drain the queue first.
        allEnded_.wait(lock, [this] { return live_.empty(); });
        ended.splice(ended.end(), ended_);
    }
    ended.clear();  // joins
}

std::size_t WorkerPool::liveThreads() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool WorkerPool::submit(std::move_only_function<void()> task) { return submit(std::move(task), nullptr); }

bool WorkerPool::submit(std::move_only_function<void()> task, std::move_only_function<void()> then) {
    joinEnded();
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return false;
    queue_.push_back(Queued{std::move(task), std::move(then)});
    // Every waiting thread takes one queued task; a task beyond those gets a thread of its own.
    if (queue_.size() > idle_ && live_.size() < limit_) {
        const auto self = live_.emplace(live_.end());
        try {
            // The new thread takes the lock before it reads `self`, after this assignment.
            *self = std::jthread([this, self] { workerLoop(self); });
        } catch (const std::system_error&) {
            live_.erase(self);
            // Without any thread nothing would ever run the task: hand the failure to the caller.
            if (live_.empty()) {
                queue_.pop_back();
                throw;
            }
        }
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::joinEnded() {
    Workers ended;
    {
        std::lock_guard lock(mutex_);
        ended.splice(ended.end(), ended_);
    }
    ended.clear();  // joins outside the lock; these threads are at their very end
}

void WorkerPool::workerLoop(Workers::iterator self) {
    // A pool's work is background work: the window's thread goes first when the processors are busy.
    if (priority_ == Priority::background) enterBackgroundPriority();
    std::unique_lock lock(mutex_);
    while (true) {
        if (queue_.empty()) {
            if (shuttingDown_) break;
            ++idle_;
            const bool woken =
                ready_.wait_for(lock, idleTimeout_, [this] { return shuttingDown_ || !queue_.empty(); });
            --idle_;
            if (!woken) break;  // idle for the whole timeout
            continue;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        next.task();
        next.task = nullptr;  // whatever the task holds is released before the lock is taken again
        if (next.then) {
            lock.lock();
            ++idle_;  // free already: a task queued meanwhile is this thread's next
            lock.unlock();
            next.then();
            next.then = nullptr;
            lock.lock();
            --idle_;
            continue;
        }
        lock.lock();
    }
    ended_.splice(ended_.end(), live_, self);
    if (live_.empty()) allEnded_.notify_all();
}

}  // namespace tandrel
