#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tandrel {

// A list of callbacks that an observable object calls when something changes.
//
//     enum class Field { textScale, ... };
//     Signal<Field> changed;
//     SignalSubscription s = changed.subscribe([](Field field) { ... });
//     changed.emit(Field::textScale);
//
// Callbacks run on the emitting thread, in the order they subscribed. A callback may subscribe or
// unsubscribe (itself or others) while the signal emits: the emission works on the list as it was
// when it began, except that a callback unsubscribed meanwhile is no longer called. The observable
// objects of the program emit on the main thread only; the list itself is guarded so that
// subscribing from another thread is still safe.
// The list side of a signal, as a subscription sees it.
class SignalSubscriberList {
public:
    virtual ~SignalSubscriberList() = default;
    virtual void remove(std::uint64_t id) = 0;
};

// One callback's place in a signal's list. Ends the subscription when destroyed (or on reset());
// safe to outlive the signal. The same type for every signal, so an owner keeps the subscriptions
// of several signals together.
class SignalSubscription {
public:
    SignalSubscription() = default;
    SignalSubscription(std::weak_ptr<SignalSubscriberList> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
    SignalSubscription(SignalSubscription&& other) noexcept : list_(std::move(other.list_)), id_(other.id_) {
        other.id_ = 0;
    }
    SignalSubscription& operator=(SignalSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            list_ = std::move(other.list_);
            id_ = other.id_;
            other.id_ = 0;
        }
        return *this;
    }
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;
    ~SignalSubscription() { reset(); }

    void reset() {
        if (auto list = list_.lock()) list->remove(id_);
        list_.reset();
        id_ = 0;
    }
    bool active() const { return !list_.expired() && id_ != 0; }

private:
    std::weak_ptr<SignalSubscriberList> list_;
    std::uint64_t id_ = 0;
};

template <class... Args>
class Signal {
public:
    using Callback = std::function<void(Args...)>;

    using Subscription = SignalSubscription;

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(Callback callback) {
        return Subscription(std::weak_ptr<SignalSubscriberList>(state_), state_->add(std::move(callback)));
    }

    void emit(Args... args) const {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> snapshot;
        {
            std::lock_guard lock(state_->mutex);
            snapshot = state_->entries;
        }
        for (const auto& [id, callback] : snapshot) {
            if (!state_->contains(id)) continue;
            (*callback)(args...);
        }
    }

    std::size_t subscriberCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.size();
    }

private:
    struct State final : SignalSubscriberList {
        std::mutex mutex;
        std::uint64_t nextId = 1;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> entries;

        std::uint64_t add(Callback callback) {
            std::lock_guard lock(mutex);
            const std::uint64_t id = nextId++;
            entries.emplace_back(id, std::make_shared<Callback>(std::move(callback)));
            return id;
        }
        void remove(std::uint64_t id) override {
            std::lock_guard lock(mutex);
            std::erase_if(entries, [id](const auto& entry) { return entry.first == id; });
        }
        bool contains(std::uint64_t id) {
            std::lock_guard lock(mutex);
            for (const auto& entry : entries)
                if (entry.first == id) return true;
            return false;
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace tandrel
