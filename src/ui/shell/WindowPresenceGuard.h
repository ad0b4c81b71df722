#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace tandrel {

// Keeps the program within the user's reach: whenever none of its windows is shown and its tray
// item is not on screen either (a setting took the item away, the count hid it, the desktop's
// tray went), the main window is shown again. It looks each time a window of the program hides
// and each time the tray item comes or goes (`check`); the look runs once the event loop turns,
// so a window that hides to make way for another is not brought back.
class WindowPresenceGuard final : public QObject {
public:
    WindowPresenceGuard(QWidget& mainWindow, std::function<bool()> trayShown, QObject* parent = nullptr);
    ~WindowPresenceGuard() override;

    void check();
    // Once the program is quitting nothing is shown again.
    void stop() { stopped_ = true; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void look();

    QPointer<QWidget> mainWindow_;
    std::function<bool()> trayShown_;
    bool pending_ = false;
    bool stopped_ = false;
};

}  // namespace tandrel
