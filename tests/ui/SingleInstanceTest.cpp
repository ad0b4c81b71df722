#include "ui/shell/SingleInstance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <future>
#include <memory>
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

// A launch is served by a program that runs; while a program is ending (it has stopped listening
// but its process still holds the lock) the launch is neither handed to it nor dropped: it waits
// for the end and then starts. One that neither answers nor ends within the patience is told so.
TEST(SingleInstance, ALaunchIsServedByARunningProgramAndWaitsForAnEndingOne) {
    test::TempDir dir;
    auto first = std::make_unique<SingleInstance>(dir.path());
    ASSERT_EQ(first->claim(), SingleInstance::Claim::claimed);
    ASSERT_TRUE(first->listen());
    int reopened = 0;
    QObject::connect(first.get(), &SingleInstance::reopenRequested, [&] { ++reopened; });

    auto launch = [&](std::chrono::milliseconds patience) {
        return std::async(std::launch::async, [&dir, patience] { return SingleInstance(dir.path()).claim(patience); });
    };
    auto served = launch(std::chrono::seconds(30));
    ASSERT_TRUE(QTest::qWaitFor([&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
    EXPECT_EQ(served.get(), SingleInstance::Claim::served);
    EXPECT_EQ(reopened, 1);

    // Ending: no longer listening, still holding the lock.
    first->stopListening();
    EXPECT_EQ(launch(std::chrono::milliseconds(300)).get(), SingleInstance::Claim::unanswered);
    std::atomic<bool> firstEnded{false};
    auto next = launch(std::chrono::seconds(60));
    // It waits (it is neither served nor started) until the first has ended.
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    firstEnded = true;
    first.reset();
    EXPECT_EQ(next.get(), SingleInstance::Claim::claimed);
    EXPECT_TRUE(firstEnded.load());
    EXPECT_EQ(reopened, 1);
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
