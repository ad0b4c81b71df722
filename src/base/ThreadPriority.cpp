/*
 * Sets and reads the batch scheduling policy through the kernel's per-thread scheduler calls.
 */
#include "base/ThreadPriority.h"

#include <sched.h>

namespace tandrel {

bool enterBackgroundPriority() {
    if (::sched_getscheduler(0) == SCHED_BATCH) return true;
    // SCHED_BATCH accepts only a static priority of 0, hence the zeroed struct.
    const sched_param parameters{};
    return ::sched_setscheduler(0, SCHED_BATCH, &parameters) == 0;
}

std::optional<bool> runsAtBackgroundPriority(long threadId) {
    const int policy = ::sched_getscheduler(static_cast<pid_t>(threadId));
    if (policy == -1) return std::nullopt;
    return policy == SCHED_BATCH;
}

}  // namespace tandrel
