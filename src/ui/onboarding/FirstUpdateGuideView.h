#pragma once

#include <QWidget>
#include <memory>

#include "base/Observable.h"

class QLabel;
class QPushButton;

namespace tandrel {

class FirstUpdateGuide;

// The first-update guide along the top of the main window (app/onboarding/FirstUpdateGuide): its
// title and sentence, "Show App" and "Dismiss Guide", and after a failed update the button that
// tries the next one the guide offers. Hidden while the guide says nothing. Main
// thread only.
class FirstUpdateGuideView final : public QWidget {
    Q_OBJECT
public:
    explicit FirstUpdateGuideView(std::unique_ptr<FirstUpdateGuide> guide, QWidget* parent = nullptr);
    ~FirstUpdateGuideView() override;

    QLabel* title() const { return title_; }
    QLabel* message() const { return message_; }
    QPushButton* showAppButton() const { return showApp_; }
    QPushButton* dismissButton() const { return dismiss_; }
    QPushButton* tryNextButton() const { return tryNext_; }
    FirstUpdateGuide& guide() const { return *guide_; }
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<FirstUpdateGuide> guide_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* showApp_;
    QPushButton* dismiss_;
    QPushButton* tryNext_;
    SignalSubscription guideChanges_;
};

}  // namespace tandrel
