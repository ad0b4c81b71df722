#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/MainExecutor.h"
#include "base/Uuid.h"

namespace tandrel {

// The waiter of one update that asked the user for a review: resumed exactly once, with an
// authorization or none; later resumptions are ignored.
template <class Authorization>
class ReviewWaiter {
public:
    // False when the waiter was already resumed.
    bool resume(std::optional<Authorization> value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return false;
            value_.emplace(std::move(value));
        }
        resumed_.notify_all();
        return true;
    }
    // Blocks until resumed.
    std::optional<Authorization> wait() {
        std::unique_lock lock(mutex_);
        resumed_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }
    bool isResumed() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable resumed_;
    std::optional<std::optional<Authorization>> value_;
};

// The queue of one kind of review (downgrade recovery, publisher migration): requests wait in the
// order they came, the oldest is shown, and each leaves the queue once, by the user's answer, by
// the cancellation of the update that asked, or when the queue is closed; its waiter is resumed
// when it leaves. Invariant after every operation: `shown` is none exactly when nothing is
// pending, else the oldest pending request. Main thread only.
template <class Request, class Authorization>
class AuthorizationReviewQueue {
public:
    struct Pending {
        Request request;
        std::shared_ptr<ReviewWaiter<Authorization>> continuation;
    };

    // `publish` makes a change of `shown` (the function it is given) observable.
    explicit AuthorizationReviewQueue(std::function<void(const std::function<void()>&)> publish)
        : publish_(std::move(publish)) {}

    const std::optional<Request>& shown() const { return shown_; }
    const std::vector<Pending>& pending() const { return pending_; }

    // Queues the request; when `cancelled` it leaves at once, else the next request is shown.
    void enqueue(Request request, std::shared_ptr<ReviewWaiter<Authorization>> continuation, bool cancelled) {
        const Uuid id = request.id;
        pending_.push_back({std::move(request), std::move(continuation)});
        if (cancelled) {
            cancel(id);
        } else {
            presentNext();
        }
    }

    // Shows the oldest pending request when none is shown.
    void presentNext() {
        if (shown_ || pending_.empty()) return;
        setShown(pending_.front().request);
    }

    // The request leaves unanswered (its waiter gets none); unknown identifiers are ignored.
    void cancel(const Uuid& requestID) {
        const auto found = std::ranges::find_if(pending_, [&](const Pending& p) { return p.request.id == requestID; });
        if (found == pending_.end()) return;
        Pending entry = std::move(*found);
        pending_.erase(found);
        if (shown_ && shown_->id == requestID) setShown(std::nullopt);
        entry.continuation->resume(std::nullopt);
        presentNext();
    }

    // The user's answer to the shown request: `approve` builds the authorization when approved.
    // Does nothing when nothing is shown.
    void resolve(bool approved, const std::function<Authorization(const Request&)>& approve) {
        if (!shown_) return;
        const Uuid id = shown_->id;
        const auto found = std::ranges::find_if(pending_, [&](const Pending& p) { return p.request.id == id; });
        std::optional<Pending> entry;
        if (found != pending_.end()) {
            entry = std::move(*found);
            pending_.erase(found);
        }
        setShown(std::nullopt);
        if (entry) {
            std::optional<Authorization> answer;
            if (approved) answer = approve(entry->request);
            entry->continuation->resume(std::move(answer));
        }
        presentNext();
    }

    // Every waiter gets none and the queue is emptied (the engine is going away).
    void close() {
        std::vector<Pending> leaving = std::exchange(pending_, {});
        shown_.reset();
        for (Pending& entry : leaving) entry.continuation->resume(std::nullopt);
    }

private:
    void setShown(std::optional<Request> request) {
        publish_([&] { shown_ = std::move(request); });
    }

    std::function<void(const std::function<void()>&)> publish_;
    std::optional<Request> shown_;
    std::vector<Pending> pending_;
};

// Asks the user through a review queue of `owner` (which lives on the main thread) and waits for
// the answer; never on the main thread. The request is queued on the main thread; a stop posts its
// cancellation there, and the wait ends when the entry leaves the queue (answered, cancelled, or
// the owner gone). None at once when stopped before, or without a main executor.
template <class Authorization, class Owner, class Request, class Enqueue, class Cancel>
std::optional<Authorization> awaitReview(MainExecutor* main, const std::weak_ptr<Owner>& owner, const Request& request,
                                         std::stop_token stop, Enqueue enqueue, Cancel cancel) {
    if (stop.stop_requested() || !main) return std::nullopt;

    auto waiter = std::make_shared<ReviewWaiter<Authorization>>();
    // Resumes the waiter with none when the queueing task is dropped without running.
    struct DroppedTask {
        explicit DroppedTask(std::shared_ptr<ReviewWaiter<Authorization>> w) : waiter(std::move(w)) {}
        DroppedTask(const DroppedTask&) = delete;
        DroppedTask& operator=(const DroppedTask&) = delete;
        ~DroppedTask() {
            if (!ran) waiter->resume(std::nullopt);
        }
        std::shared_ptr<ReviewWaiter<Authorization>> waiter;
        bool ran = false;
    };
    auto task = std::make_shared<DroppedTask>(waiter);
    main->post([owner, request, task, stop, enqueue] {
        task->ran = true;
        const auto alive = owner.lock();
        if (!alive) {
            task->waiter->resume(std::nullopt);
            return;
        }
        enqueue(*alive, request, task->waiter, stop.stop_requested());
    });
    std::stop_callback onStop(stop, [main, owner, id = request.id, cancel] {
        main->post([owner, id, cancel] {
            if (const auto alive = owner.lock()) cancel(*alive, id);
        });
    });
    return waiter->wait();
}

}  // namespace tandrel
