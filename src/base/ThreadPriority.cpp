#include "base/ThreadPriority.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace tandrel {

bool enterBackgroundPriority() {
    if (::sched_getscheduler(0) == SCHED_BATCH) return true;
    const sched_param parameters{};
    return ::sched_setscheduler(0, SCHED_BATCH, &parameters) == 0;
}

std::optional<bool> runsAtBackgroundPriority(long threadId) {
    const int policy = ::sched_getscheduler(static_cast<pid_t>(threadId));
    if (policy == -1) return std::nullopt;
    return policy == SCHED_BATCH;
}

std::size_t usableProcessorCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&allowed), 1));
}

std::size_t processorBoundParallelism(std::size_t wanted) {
    const std::size_t processors = usableProcessorCount();
    const std::size_t spare = processors > 1 ? processors - 1 : 1;
    return std::max<std::size_t>(std::min(wanted, spare), 1);
}

}  // namespace tandrel
