#pragma once

#include <QWidget>
#include <memory>

#include "base/Observable.h"

class QLabel;
class QPushButton;

namespace tandrel {

class ActiveUpdateOperation;
class AppState;
class UpdateEngine;

// The guide along the top of the main window after onboarding handed over an application: where
// its first update stands (following the last update operation of that application, and
// remembering its last state once the operation is gone), "Show App" and "Dismiss Guide". Hidden
// while the main-window state holds no guide. Main thread only.
class FirstUpdateGuideView final : public QWidget {
    Q_OBJECT
public:
    FirstUpdateGuideView(AppState& appState, UpdateEngine& engine, QWidget* parent = nullptr);
    ~FirstUpdateGuideView() override;

    QLabel* title() const { return title_; }
    QLabel* message() const { return message_; }
    QPushButton* showAppButton() const { return showApp_; }
    QPushButton* dismissButton() const { return dismiss_; }
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void follow(std::shared_ptr<ActiveUpdateOperation> operation);

    AppState& appState_;
    UpdateEngine& engine_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* showApp_;
    QPushButton* dismiss_;
    std::weak_ptr<ActiveUpdateOperation> followed_;
    SignalSubscription operationChanges_;
    SignalSubscription stateChanges_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel
