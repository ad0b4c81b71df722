#include "ui/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <thread>

#include "support/TempDir.h"

namespace tandrel {
namespace {

TEST(SingleInstance, ASecondLaunchHandsReopenToTheFirst) {
    test::TempDir dir;
    SingleInstance first(dir.path());
    // No program listens yet: the hand-over fails and this one becomes the first.
    EXPECT_FALSE(first.handOverToRunningInstance(200));
    ASSERT_TRUE(first.listen());
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopened; });

    // The second launch blocks while it hands over; the first answers on its event loop.
    bool handedOver = false;
    std::thread second([&] {
        SingleInstance other(dir.path());
        handedOver = other.handOverToRunningInstance(5000);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return reopened == 1; }, 10000));
    second.join();
    EXPECT_TRUE(handedOver);
}

TEST(SingleInstance, ReplacesASocketNobodyListensOn) {
    test::TempDir dir;
    {
        SingleInstance crashed(dir.path());
        ASSERT_TRUE(crashed.listen());
    }
    SingleInstance next(dir.path());
    EXPECT_FALSE(next.handOverToRunningInstance(200));
    EXPECT_TRUE(next.listen());
}

}  // namespace
}  // namespace tandrel
