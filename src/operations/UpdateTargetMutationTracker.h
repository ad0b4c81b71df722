#pragma once

#include <mutex>
#include <optional>

namespace tandrel {

// Whether a run has changed the installed application: none until a step says, false when the
// run has not changed it, true once it may have (the bundle moved aside or replaced). Owned by one
// operation; written by the components that change the application from their own threads, read by
// the operation manager when a run fails or is cancelled. Every read and write takes the lock once.
class UpdateTargetMutationTracker {
public:
    std::optional<bool> state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void setState(std::optional<bool> state) {
        std::lock_guard lock(mutex_);
        state_ = state;
    }

private:
    mutable std::mutex mutex_;
    std::optional<bool> state_;
};

}  // namespace tandrel
