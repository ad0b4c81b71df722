// What the list's view of an operation keeps of its progress and its log lines.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ActiveUpdateOperation.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using Field = ActiveUpdateOperation::Field;
using Line = ActiveUpdateOperation::LogLine;

TEST(ActiveUpdateOperationTest, ProgressIsKeptAsGivenAndLogLinesAreRedactedOntoOneLine) {
    ActiveUpdateOperation operation(Uuid::random(), test::makeInstallation("1.0"));
    std::vector<Field> changes;
    // changes is declared before watch, so it outlives the subscription whose callback writes to
    // it by reference.
    auto watch = operation.didChange.subscribe([&](Field field) { changes.push_back(field); });

    operation.setProgress(0.25);
    operation.setProgress(0.1);
    EXPECT_EQ(operation.progress(), 0.1);  // not clamped, not kept at its highest
    operation.log("Preparing Homebrew update...", LogLevel::info);
    operation.log("Homebrew was blocked by running services. Cleaning up and retrying...", LogLevel::warning);
    // One message carries both a secret and a line break, so both rewrites are checked on the same
    // text. The words after the break must survive: cutting the message at the newline would fail
    // below.
    operation.log("token=abc123secret\nsecond line", LogLevel::error);

    // An ASSERT, because the indexing that follows would run past the end of a shorter list.
    ASSERT_EQ(operation.logLines().size(), 3u);
    EXPECT_EQ(operation.logLines()[0], (Line{"Preparing Homebrew update...", LogLevel::info}));
    EXPECT_EQ(operation.logLines()[1].level, LogLevel::warning);
    EXPECT_EQ(operation.logLines()[2].level, LogLevel::error);
    EXPECT_EQ(operation.logLines()[2].message.find("abc123secret"), std::string::npos);
    EXPECT_EQ(operation.logLines()[2].message.find('\n'), std::string::npos);
    EXPECT_NE(operation.logLines()[2].message.find("second line"), std::string::npos);
    // Five calls give five notifications in call order, and the drop from 0.25 to 0.1 is announced
    // like the rise before it.
    EXPECT_EQ(changes, (std::vector<Field>{Field::progress, Field::progress, Field::log, Field::log, Field::log}));
}

}  // namespace
}  // namespace tandrel
