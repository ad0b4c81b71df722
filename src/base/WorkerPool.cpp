#include "base/WorkerPool.h"

#include <algorithm>

namespace tandrel {

WorkerPool::WorkerPool(std::size_t threadCount) {
    threadCount = std::max<std::size_t>(threadCount, 1);
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) threads_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    ready_.notify_all();
    threads_.clear();  // joins; the workers drain the queue first
}

bool WorkerPool::submit(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (shuttingDown_) return false;
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::workerLoop() {
    while (true) {
        std::move_only_function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return shuttingDown_ || !queue_.empty(); });
            if (queue_.empty()) return;  // shutting down and nothing left
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace tandrel
