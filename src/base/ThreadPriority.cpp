#include "base/ThreadPriority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tandrel {

namespace {

constexpr int kLowestNice = 19;

}  // namespace

std::optional<int> threadNiceValue(long threadId) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (nice == -1 && errno != 0) return std::nullopt;
    return nice;
}

bool enterBackgroundPriority() {
    // The first thread's task id is the process id; its nice value is the one the process was
    // started with (this program never changes it), whichever thread asks.
    const std::optional<int> base = threadNiceValue(static_cast<long>(::getpid()));
    const long self = static_cast<long>(::gettid());
    const std::optional<int> current = threadNiceValue(self);
    if (!base || !current) return false;
    const int target = std::min(*base + kBackgroundNiceIncrement, kLowestNice);
    if (*current >= target) return true;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), target) == 0;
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
