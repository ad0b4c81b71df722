/*
 * Lets any thread queue tasks that one designated thread runs in posting order. post fills the
 * queue under the mutex and signals; runPending, runOne, runUntil and run take tasks out on the
 * main thread and call them with the mutex released.
 */
#include "base/MainExecutor.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>

namespace tandrel {

void MainExecutor::abortInvokeOnMainThread() {
    std::fputs("MainExecutor::invoke called on the main thread; it would wait for itself forever.\n", stderr);
    std::abort();
}

ManualMainExecutor::ManualMainExecutor() : mainThread_(std::this_thread::get_id()) {}

ManualMainExecutor::~ManualMainExecutor() = default;

void ManualMainExecutor::post(std::function<void()> task) {
    // Calling an empty std::function would throw on the main thread, far from the poster.
    if (!task) return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    arrived_.notify_all();
}

bool ManualMainExecutor::isMainThread() const {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == mainThread_;
}

void ManualMainExecutor::bindToCurrentThread() {
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
}

void ManualMainExecutor::requireMainThread(const char* caller) const {
    // isMainThread locks mutex_ itself, so callers must make this check before taking the lock.
    if (isMainThread()) return;
    std::fprintf(stderr, "ManualMainExecutor::%s called off the main thread.\n", caller);
    std::abort();
}

std::size_t ManualMainExecutor::runPending() {
    requireMainThread("runPending");
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // Tasks posted by this batch land in the emptied queue, so one that reposts itself cannot
        // keep this call from returning.
        batch.swap(queue_);
    }
    // Run outside the lock: tasks post more work and background threads keep posting.
    for (auto& task : batch) task();
    return batch.size();
}

bool ManualMainExecutor::runOne() {
    requireMainThread("runOne");
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    task();
    return true;
}

bool ManualMainExecutor::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    requireMainThread("runUntil");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        runPending();
        if (predicate()) return true;
        // Checked after a round of tasks, so even a zero timeout runs what is queued once.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        // The predicate may turn true on another thread without anything being posted,
        // so wake now and then to look at it again.
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        std::unique_lock lock(mutex_);
        // The queue is tested under the lock, so a task posted since runPending ends the wait at
        // once.
        arrived_.wait_until(lock, slice, [&] { return !queue_.empty(); });
    }
}

void ManualMainExecutor::run(std::stop_token stop) {
    requireMainThread("run");
    while (!stop.stop_requested()) {
        runPending();
        std::unique_lock lock(mutex_);
        // A stop request also ends this wait. Stop is looked at only between batches, and tasks
        // still queued then stay there.
        arrived_.wait(lock, stop, [&] { return !queue_.empty(); });
    }
}

std::size_t ManualMainExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace tandrel
