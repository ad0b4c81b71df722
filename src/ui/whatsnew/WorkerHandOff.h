#pragma once

#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/WorkerPool.h"

namespace tandrel {

// The workers the hand-offs run on, at the background priority (made on the main thread, with the
// first hand-off). Not Qt's global pool: Qt's painting borrows that pool's threads for its large
// fills, scales and conversions while the window's thread waits, so they must stay free and at the
// window's priority.
WorkerPool& workerHandOffPool();

// A value a widget has made on a worker thread (workerHandOffPool). When the value is there, `ready`
// runs on the widget's thread, unless the hand-off is gone by then (it goes with its widget, as a
// member); the widget may also wait for the value.
template <class T>
class WorkerHandOff {
public:
    WorkerHandOff(QObject* receiver, std::function<T()> make, std::function<void()> ready)
        : shared_(std::make_shared<Shared>()) {
        shared_->receiver = receiver;
        shared_->ready = std::move(ready);
        workerHandOffPool().submit([shared = shared_, make = std::move(make)] {
            T value = make();
            std::lock_guard lock(shared->mutex);
            shared->value = std::move(value);
            shared->done.notify_all();
            if (shared->receiver != nullptr)
                QMetaObject::invokeMethod(shared->receiver, shared->ready, Qt::QueuedConnection);
        });
    }

    ~WorkerHandOff() {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver = nullptr;
    }

    WorkerHandOff(const WorkerHandOff&) = delete;
    WorkerHandOff& operator=(const WorkerHandOff&) = delete;

    // The value, once: waiting for it with `wait`, else nothing while the worker is still at it.
    std::optional<T> take(bool wait) {
        std::unique_lock lock(shared_->mutex);
        if (wait) shared_->done.wait(lock, [&] { return shared_->value.has_value(); });
        std::optional<T> value = std::move(shared_->value);
        shared_->value.reset();
        return value;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> value;
        QObject* receiver = nullptr;
        std::function<void()> ready;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace tandrel
