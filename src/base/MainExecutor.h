#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace tandrel {

// The one thread that owns user-facing state. Background work reaches that state only
// through post() or invoke(). The application implements this over its event loop; tests
// and the command-line tools use ManualMainExecutor and pump it themselves.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;

    // Queues `task` to run on the main thread, after the tasks queued before it. Callable from
    // any thread, including the main thread itself. Never runs the task inline.
    virtual void post(std::function<void()> task) = 0;

    // Whether the calling thread is the main thread.
    virtual bool isMainThread() const = 0;

    // Runs `work` on the main thread and waits for its result (an exception thrown by `work`
    // is rethrown here). The main thread must keep pumping until the task has run.
    // Calling it on the main thread would wait on itself forever, so that aborts the program.
    template <class F>
    std::invoke_result_t<F&> invoke(F work) {
        if (isMainThread()) abortInvokeOnMainThread();
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
        std::future<R> answer = task->get_future();
        post([task] { (*task)(); });
        return answer.get();
    }

protected:
    [[noreturn]] static void abortInvokeOnMainThread();
};

// A plain run loop. The thread that constructs it is the main thread (see bindToCurrentThread).
// Tasks run only inside runPending, runUntil or run, on the main thread.
class ManualMainExecutor final : public MainExecutor {
public:
    ManualMainExecutor();
    // Drops tasks that never ran; an invoke() still waiting for one gets std::future_error.
    ~ManualMainExecutor() override;

    void post(std::function<void()> task) override;
    bool isMainThread() const override;

    // Makes the calling thread the main thread (for a tool whose loop runs on another thread
    // than the one that built the executor). Call before anything is posted.
    void bindToCurrentThread();

    // Runs the tasks that are queued now (not the ones they post in turn) and returns how many
    // ran. Main thread only.
    std::size_t runPending();

    // Runs the oldest queued task, if there is one; true when one ran. Main thread only.
    bool runOne();

    // Runs tasks as they arrive until `predicate` holds or `timeout` (real time) passes.
    // Returns the last value of `predicate`. Main thread only. The timeout is a guard against a
    // hang, not a measure: it is long enough for a loaded machine whose disk makes each fsync
    // wait for seconds.
    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Runs tasks as they arrive until `stop` is requested. Main thread only.
    void run(std::stop_token stop);

    // Tasks queued and not run yet.
    std::size_t pendingCount() const;

private:
    void requireMainThread(const char* caller) const;

    mutable std::mutex mutex_;
    std::condition_variable_any arrived_;
    std::deque<std::function<void()>> queue_;
    std::thread::id mainThread_;
};

}  // namespace tandrel
