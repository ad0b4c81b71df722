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
//     Signal<std::string_view> changed;
//     Subscription s = changed.subscribe([](std::string_view field) { ... });
//     changed.emit("textScale");
//
// Callbacks run on the emitting thread, in the order they subscribed. A callback may subscribe or
// unsubscribe (itself or others) while the signal emits: the emission works on the list as it was
// when it began, except that a callback unsubscribed meanwhile is no longer called. The observable
// objects of the program emit on the main thread only; the list itself is guarded so that
// subscribing from another thread is still safe.
template <class... Args>
class Signal {
public:
    using Callback = std::function<void(Args...)>;

    // Ends the subscription when destroyed (or on reset()); safe to outlive the signal.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {
            other.id_ = 0;
        }
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                id_ = other.id_;
                other.id_ = 0;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset() {
            if (auto state = state_.lock()) state->remove(id_);
            state_.reset();
            id_ = 0;
        }
        bool active() const { return !state_.expired() && id_ != 0; }

    private:
        friend class Signal;
        Subscription(std::weak_ptr<typename Signal::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<typename Signal::State> state_;
        std::uint64_t id_ = 0;
    };

    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(Callback callback) {
        return Subscription(state_, state_->add(std::move(callback)));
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
    struct State {
        std::mutex mutex;
        std::uint64_t nextId = 1;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> entries;

        std::uint64_t add(Callback callback) {
            std::lock_guard lock(mutex);
            const std::uint64_t id = nextId++;
            entries.emplace_back(id, std::make_shared<Callback>(std::move(callback)));
            return id;
        }
        void remove(std::uint64_t id) {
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
