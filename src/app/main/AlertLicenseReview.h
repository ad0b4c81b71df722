#pragma once

#include <stop_token>

namespace tandrel {

class AlertPresenting;
class MainExecutor;
struct UpdateLicenseReview;

// The licence review of an update as a warning alert on the main thread, with the review's texts
// and its "Cancel" and confirming buttons. The calling background thread waits for the answer,
// which is delivered once; no alerts, a stopped caller or an alert that ends any other way than
// with the confirming button declines.
class AlertLicenseReview {
public:
    AlertLicenseReview(MainExecutor& main, AlertPresenting* alerts) : main_(main), alerts_(alerts) {}

    bool operator()(const UpdateLicenseReview& review, std::stop_token stop) const;

private:
    MainExecutor& main_;
    AlertPresenting* alerts_;
};

}  // namespace tandrel
