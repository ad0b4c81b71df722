#pragma once

#include <QDialog>
#include <memory>
#include <vector>

#include "base/Observable.h"

class QPushButton;
class QVBoxLayout;

namespace tandrel {

class KeyboardShortcutStore;
class UpdateProgressView;
class WorkspaceIconProviding;

// The "Updates" sheet the main window shows while `AppState.showUpdateProgress` is set: every
// operation the engine knows as a row (waiting, running and finished alike, in the order they
// were created), or "No Active Updates"; "Clear Completed" (enabled while an operation has
// finished, with the configurable "clearJobs" shortcut) and "Close" (Escape). Closing it leaves
// the operations running; closing is what clears the flag again. Main thread only.
class UpdateProgressWidget final : public QDialog {
    Q_OBJECT
public:
    UpdateProgressWidget(std::unique_ptr<UpdateProgressView> view, WorkspaceIconProviding& icons,
                         KeyboardShortcutStore& shortcuts, QWidget* parent);
    ~UpdateProgressWidget() override;

    UpdateProgressView& view() const { return *view_; }
    QPushButton* clearCompletedButton() const { return clear_; }

private:
    void rebuild();

    std::unique_ptr<UpdateProgressView> view_;
    WorkspaceIconProviding& icons_;
    KeyboardShortcutStore& shortcuts_;
    QVBoxLayout* rows_ = nullptr;
    QPushButton* clear_ = nullptr;
    SignalSubscription changes_;
    std::vector<SignalSubscription> operationChanges_;
};

}  // namespace tandrel
