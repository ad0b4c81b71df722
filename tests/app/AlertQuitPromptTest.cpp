// The quit prompt as an alert on the main thread: its texts and buttons, and the one answer the
// waiting installer gets back.

#include "app/shell/AlertQuitPrompt.h"

#include <gtest/gtest.h>

#include <future>

#include "app/shell/AppDelegate.h"
#include "base/MainExecutor.h"

namespace tandrel {
namespace {

class AnsweringAlerts final : public AlertPresenting {
public:
    std::vector<AlertRequest> shown;
    int answer = 0;
    bool answerTwice = false;
    bool dropAnswer = false;
    void present(const AlertRequest& alert, std::function<void(int)> answered) override {
        shown.push_back(alert);
        if (dropAnswer) return;
        answered(answer);
        if (answerTwice) answered(1 - answer);
    }
};

TEST(AlertQuitPrompt, ShowsTheAlertOnTheMainThreadAndReturnsTrueOnlyForContinue) {
    ManualMainExecutor main;
    AnsweringAlerts alerts;
    AlertQuitPrompt prompt(main, alerts);
    for (const int button : {0, 1, -1}) {
        alerts.answer = button;
        alerts.answerTwice = button == 0;  // a second answer is ignored
        auto answered = std::async(std::launch::async, [&] { return prompt.askToQuit("Foo"); });
        ASSERT_TRUE(main.runUntil([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(answered.get(), button == 0) << button;
    }
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[0].title, "Foo Needs to Quit");
    EXPECT_EQ(alerts.shown[0].text,
              "Foo is currently running and must be quit before it can be updated. Would you like Tandrel to quit it now?");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(alerts.shown[0].style, AlertRequest::Style::informational);

    // An alert that goes away without an answer counts as "Cancel".
    alerts.dropAnswer = true;
    auto dropped = std::async(std::launch::async, [&] { return prompt.askToQuit("Foo"); });
    ASSERT_TRUE(main.runUntil([&] { return dropped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(dropped.get());
}

}  // namespace
}  // namespace tandrel
