/*
 * Checks that posted tasks wait for the event loop and run in order, and that a worker thread gets
 * a result back through it.
 */
#include "ui/shell/QtMainExecutor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>
#include <vector>

namespace tandrel {
namespace {

TEST(QtMainExecutor, RunsPostedTasksInOrderOnTheEventLoopThread) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isMainThread());
    std::vector<int> order;
    executor.post([&] { order.push_back(1); });
    executor.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());  // never inline

    int answer = 0;
    // Starts true so the final check passes only if the worker really stored false.
    bool fromOtherThread = true;
    std::jthread worker([&] {
        fromOtherThread = executor.isMainThread();
        // Needs the main thread to keep processing events until the result arrives; joining before
        // that loop would deadlock.
        answer = executor.invoke([&] {
            order.push_back(3);
            return 42;
        });
    });
    while (answer == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_FALSE(fromOtherThread);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(answer, 42);
}

}  // namespace
}  // namespace tandrel
