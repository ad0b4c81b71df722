// Progress and log lines reach the operation on the main thread, in order.
#include <gtest/gtest.h>

#include "engine/OperationProgressReporter.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using Line = ActiveUpdateOperation::LogLine;

// Sends reports from off the main thread and checks the values, the log lines and the order of
// change notices that the operation ends up with.
TEST(OperationProgressReporterTest, ReportsArriveOnTheOperationInOrder) {
    ManualMainExecutor main;
    auto operation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), test::makeInstallation("1.0"));
    std::vector<ActiveUpdateOperation::Field> changes;
    // Notes which field changed at each notice, and fails if a notice arrives off the main thread.
    auto watch = operation->didChange.subscribe([&](ActiveUpdateOperation::Field name) {
        EXPECT_TRUE(main.isMainThread());
        changes.emplace_back(name);
    });
    OperationProgressReporter reporter(operation, main);

    // A report without a message changes the progress and adds no log line.
    test::runOffMain(main, [&] { reporter.reportProgress(0.25, std::nullopt); });
    EXPECT_EQ(operation->progress(), 0.25);
    EXPECT_TRUE(operation->logLines().empty());

    test::runOffMain(main, [&] {
        reporter.reportProgress(0.1, "Preparing Homebrew update...");
        reporter.log("Homebrew was blocked by running services or stale Caskroom state. Cleaning up and retrying...",
                     LogLevel::warning);
        // The stored line must contain neither the secret after "token=" nor the line break, so
        // one call stays one line.
        reporter.log("token=abc123secret\nsecond line", LogLevel::error);
    });
    EXPECT_EQ(operation->progress(), 0.1);  // not clamped, not kept at its highest
    ASSERT_EQ(operation->logLines().size(), 3u);
    EXPECT_EQ(operation->logLines()[0], (Line{"Preparing Homebrew update...", LogLevel::info}));
    EXPECT_EQ(operation->logLines()[1].level, LogLevel::warning);
    EXPECT_EQ(operation->logLines()[2].message.find("abc123secret"), std::string::npos);
    EXPECT_EQ(operation->logLines()[2].message.find('\n'), std::string::npos);
    using enum ActiveUpdateOperation::Field;
    // The first report gives one progress notice, the second gives progress and then log for its
    // message, and the two log calls give one each: five in total.
    EXPECT_EQ(changes, (std::vector<ActiveUpdateOperation::Field>{progress, progress, log, log, log}));
}

}  // namespace
}  // namespace tandrel
