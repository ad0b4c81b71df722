#include "app/detail/MetadataUpdateProgress.h"

#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "app/detail/DetailFacts.h"

namespace tandrel {
namespace {

using Group = ProgressStripContent::Group;
using State = UpdateOperationState;

DetailOperation op(State state, double progress = 0) {
    DetailOperation operation;
    operation.id = Uuid::random();
    operation.state = state;
    operation.progress = progress;
    return operation;
}

TEST(ProgressStrip, EveryStateHasItsGroup) {
    struct Case {
        State state;
        Group group;
        const char* label;
        bool retry, dismiss, cancel;
    };
    const std::vector<Case> cases = {
        {State::failed, Group::failure, "Update Failed", true, true, false},
        {State::recoveryRequired, Group::failure, "Verification Required", false, true, false},
        {State::queued, Group::queued, "Queued", false, false, true},
        {State::completed, Group::done, "Done", false, false, false},
        {State::cancelled, Group::cancelled, "Cancelled", false, false, false},
        {State::cancelling, Group::progress, "", false, false, true},
        {State::requiresUserAction, Group::progress, "", false, false, true},
        {State::idle, Group::progress, "", false, false, true},
        {State::rollingBack, Group::progress, "", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.state)));
        const auto content = MetadataUpdateProgress::content(op(c.state));
        EXPECT_EQ(content.group, c.group);
        EXPECT_EQ(content.label.text, c.label);
        EXPECT_EQ(content.showsRetry, c.retry);
        EXPECT_EQ(content.showsDismiss, c.dismiss);
        EXPECT_EQ(content.showsCancel, c.cancel);
    }
    const auto recovery = MetadataUpdateProgress::content(op(State::recoveryRequired));
    EXPECT_EQ(recovery.label.color, DetailColor::red);
    EXPECT_EQ(recovery.errorTitle, "Installed State Needs Verification");
    EXPECT_EQ(MetadataUpdateProgress::content(op(State::failed)).errorTitle, "Update Failed");
}

TEST(ProgressStrip, PercentIsTruncatedAndSizeOnlyWhenKnown) {
    for (const auto& [progress, text] : std::vector<std::pair<double, std::string>>{
             {0, "0%"}, {0.5, "50%"}, {0.999, "99%"}, {1.0, "100%"}}) {
        EXPECT_EQ(MetadataUpdateProgress::content(op(State::running, progress)).percentText, text);
    }
    DetailOperation sized = op(State::downloading, 0.42);
    EXPECT_FALSE(MetadataUpdateProgress::content(sized).sizeText);
    sized.formattedTotalSize = "350 MB";
    EXPECT_EQ(MetadataUpdateProgress::content(sized).sizeText, "350 MB");
}

TEST(ProgressStrip, ActionsReachTheEngineAndTheClipboard) {
    test::DetailServices services;
    MetadataUpdateProgress strip(services.detailEngine, services.workspace);
    DetailOperation failed = op(State::failed);
    strip.cancel(failed);
    strip.dismiss(failed);
    EXPECT_EQ(services.detailEngine.calls,
              (std::vector<std::string>{"cancel " + failed.id.text(), "dismiss " + failed.id.text()}));

    strip.copyError(failed);
    failed.failurePresentation = UpdateFailurePresentation{"E1", "Title", "The disk is full.", "Free some space."};
    strip.copyError(failed);
    DetailOperation done = op(State::completed);
    strip.copyLog(done);
    done.logMessages = {{"Downloading", LogLevel::info}, {"Verifying", LogLevel::debug}, {"Bad", LogLevel::error}};
    strip.copyLog(done);
    EXPECT_EQ(services.workspace.calls, (std::vector<std::string>{"copy Unknown error", "copy The disk is full.", "copy ",
                                                                   "copy Downloading\nVerifying\nBad"}));

    const auto content = MetadataUpdateProgress::content(failed);
    EXPECT_EQ(content.errorMessage, "The disk is full.");
    EXPECT_EQ(content.recoverySuggestion, "Free some space.");
}

TEST(ProgressStrip, RetryAsksForTheSwitchWhenNeeded) {
    test::DetailServices services;
    MetadataUpdateProgress strip(services.detailEngine, services.workspace);
    AppWithUpdate row = test::providerRow("Atlas", "1.0", "2.0", "sparkle", {{"archMigrationRequiresConfirmation", "true"}});
    strip.retry(row);
    EXPECT_TRUE(services.detailEngine.calls.empty());
    ASSERT_TRUE(strip.pendingMigrationApp());

    row.updateInfo->actionPayload["archMigrationApproved"] = "true";
    strip.retry(row);
    AppWithUpdate noInfo = row;
    noInfo.updateInfo.reset();
    strip.retry(noInfo);
    EXPECT_EQ(services.detailEngine.calls, (std::vector<std::string>{"performUpdate Atlas", "performUpdate Atlas"}));
}

TEST(ProgressStrip, ShownInTheStatusRowOnlyForFiveStates) {
    const AppWithUpdate row = test::withUpdate(test::listRow("Atlas"));
    const auto presentation = AppUpgradeDetailPresentation::make(row);
    for (int raw = 0; raw <= static_cast<int>(State::recoveryRequired); ++raw) {
        const auto state = static_cast<State>(raw);
        const bool expected = state == State::queued || state == State::running || state == State::completed ||
                              state == State::failed || state == State::cancelled;
        EXPECT_EQ(DetailFacts::statusRow(row, presentation, test::operation(row, state), false, {}).showsProgress,
                  expected)
            << rawValue(state);
    }
}

}  // namespace
}  // namespace tandrel
