/*
 * Turns an alert shown on the main thread into a blocking yes or no for the calling thread, by way
 * of a promise and a future. Calling it on the main thread would deadlock, since that thread would
 * wait for an alert it has to show itself.
 */
#include "app/main/AlertLicenseReview.h"

#include <atomic>
#include <future>
#include <memory>

#include "app/shell/AppDelegate.h"
#include "base/MainExecutor.h"
#include "model/UpdateLicenseReview.h"

namespace tandrel {

bool AlertLicenseReview::operator()(const UpdateLicenseReview& review, std::stop_token stop) const {
    if (alerts_ == nullptr || stop.stop_requested()) return false;
    const LicenseReviewAlert texts = review.alert();
    AlertRequest request;
    request.style = AlertRequest::Style::warning;
    request.title = texts.messageText;
    request.text = texts.informativeText;
    // The order matters: the answer below counts as consent when the button is 1, the confirming
    // one.
    request.buttons = {texts.cancelButtonTitle, texts.confirmButtonTitle};

    struct Answer {
        std::promise<bool> promise;
        std::atomic<bool> delivered{false};
    };
    auto answer = std::make_shared<Answer>();
    std::future<bool> answered = answer->promise.get_future();
    // Only the alert holds the answer from here on: an alert dropped unanswered breaks the promise.
    main_.post([alerts = alerts_, request, answer = std::move(answer)] {
        alerts->present(request, [answer](int button) {
            // Setting a promise twice throws, so the exchange lets just the first answer through.
            if (!answer->delivered.exchange(true)) answer->promise.set_value(button == 1);
        });
    });
    try {
        return answered.get();
    } catch (const std::future_error&) {
        return false;
    }
}

}  // namespace tandrel
