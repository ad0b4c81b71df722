#pragma once

#include <QDialog>

#include "base/Observable.h"

class QVBoxLayout;

namespace tandrel {

class UpdateEngine;

// The "Updates" sheet the main window shows while `AppState.showUpdateProgress` is set: one line per
// update operation the engine knows (its application and state), or "No Active Updates", and a
// "Close" button (Escape too). Closing it is what clears the flag again. Main thread only.
class UpdateProgressSheet final : public QDialog {
    Q_OBJECT
public:
    UpdateProgressSheet(UpdateEngine& engine, QWidget* parent);
    ~UpdateProgressSheet() override;

private:
    void rebuild();

    UpdateEngine& engine_;
    QVBoxLayout* rows_ = nullptr;
    SignalSubscription changes_;
};

}  // namespace tandrel
