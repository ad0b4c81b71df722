#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "base/Observable.h"

class QCheckBox;
class QVBoxLayout;

namespace tandrel {

class AppState;
class PreferencesStore;
class SelfUpdateService;

// The About sheet over the main window: the program's icon, name and version, "What’s New", the
// description and privacy statement, the two self-update checkboxes and the live state of the
// self-update, and Close. It starts nothing by itself. Main thread only.
class AboutWindow final : public QDialog {
    Q_OBJECT
public:
    struct Dependencies {
        PreferencesStore& preferences;
        AppState& appState;
        SelfUpdateService& service;
        std::string version;  // the bundle's short version, "1.0" when it names none
        std::function<void()> raiseMainWindow;
    };

    static constexpr int fixedWidth = 460;

    explicit AboutWindow(Dependencies dependencies, QWidget* parent = nullptr);
    ~AboutWindow() override;

    QCheckBox* checkBox() const { return check_; }
    QCheckBox* installBox() const { return install_; }
    QWidget* statusArea() const { return status_; }

private:
    void refresh();
    void rebuildStatus();

    Dependencies d_;
    QCheckBox* check_ = nullptr;
    QCheckBox* install_ = nullptr;
    QWidget* status_ = nullptr;
    QVBoxLayout* statusLayout_ = nullptr;
    SignalSubscription serviceChanges_;
    SignalSubscription storeChanges_;
};

}  // namespace tandrel
