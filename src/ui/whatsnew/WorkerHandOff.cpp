#include "ui/whatsnew/WorkerHandOff.h"

#include <QCoreApplication>

#include <memory>

namespace tandrel {

WorkerPool& workerHandOffPool() {
    // A few release notes are prepared at once (the detail pane, the What's New window); the rest
    // wait their turn. Made with the first hand-off and ended with the application, as Qt ends its
    // own pool: what is queued is finished and the threads joined before the application is gone.
    static std::unique_ptr<WorkerPool> pool;
    if (!pool) {
        pool = std::make_unique<WorkerPool>(4);
        qAddPostRoutine([] { pool.reset(); });
    }
    return *pool;
}

}  // namespace tandrel
