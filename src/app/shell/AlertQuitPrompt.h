#pragma once

#include <string>

#include "install/QuitPrompting.h"

namespace tandrel {

class AlertPresenting;
class MainExecutor;

// The quit prompt as an alert on the main thread: "<name> Needs to Quit" with "Continue" and
// "Cancel". The calling background thread waits for the answer, which is delivered once; an alert
// that ends any other way than with "Continue" answers false.
class AlertQuitPrompt final : public QuitPrompting {
public:
    AlertQuitPrompt(MainExecutor& main, AlertPresenting& alerts);

    bool askToQuit(const std::string& appDisplayName) override;
    bool askToQuitWithTexts(const QuitPromptTexts& texts, const std::string& appDisplayName) override;

private:
    MainExecutor& main_;
    AlertPresenting& alerts_;
};

}  // namespace tandrel
