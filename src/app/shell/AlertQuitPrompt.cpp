/*
 * Turns an alert into a blocking yes or no: the request is built on the calling thread, posted to
 * the main executor, and the caller sleeps on a future until a button index comes back. The caller
 * has to be a background thread, because the main thread must stay free to run the posted work.
 */
#include "app/shell/AlertQuitPrompt.h"

#include <atomic>
#include <future>
#include <memory>

#include "app/shell/AppDelegate.h"
#include "base/MainExecutor.h"
#include "settings/Localization.h"

namespace tandrel {

AlertQuitPrompt::AlertQuitPrompt(MainExecutor& main, AlertPresenting& alerts) : main_(main), alerts_(alerts) {}

bool AlertQuitPrompt::askToQuit(const std::string& appDisplayName) {
    return askToQuitWithTexts(QuitPromptTexts::forApplication(appDisplayName), appDisplayName);
}

bool AlertQuitPrompt::askToQuitWithTexts(const QuitPromptTexts& texts, const std::string&) {
    AlertRequest request;
    request.style = AlertRequest::Style::informational;
    request.title = localized(texts.messageText);
    request.text = localized(texts.informativeText);
    request.buttons = {localized(QuitPromptTexts::continueTitle), localized(QuitPromptTexts::cancelTitle)};

    struct Answer {
        std::promise<bool> promise;
        std::atomic<bool> delivered{false};
    };
    auto answer = std::make_shared<Answer>();
    std::future<bool> answered = answer->promise.get_future();
    // Only the alert holds the answer from here on: an alert dropped unanswered breaks the promise.
    main_.post([this, request, answer = std::move(answer)] {
        alerts_.present(request, [answer](int button) {
            // Button 0 is "Continue", the first entry of request.buttons, so 1 gives false. The
            // exchange lets one call through; a second set_value would throw.
            if (!answer->delivered.exchange(true)) answer->promise.set_value(button == 0);
        });
    });
    try {
        return answered.get();
    } catch (const std::future_error&) {
        return false;  // the alert went away without an answer
    }
}

}  // namespace tandrel
