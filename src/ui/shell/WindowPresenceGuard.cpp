/*
 * Watches hide events across the application and brings the main window back when nothing else is
 * left to reach the program by. The event filter and outside callers both go through check(),
 * which queues one look() for the next turn of the event loop. After stop(), which also runs at
 * aboutToQuit, neither has an effect.
 */
#include "ui/shell/WindowPresenceGuard.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace tandrel {

WindowPresenceGuard::WindowPresenceGuard(QWidget& mainWindow, std::function<bool()> trayShown, QObject* parent)
    : QObject(parent), mainWindow_(&mainWindow), trayShown_(std::move(trayShown)) {
    qApp->installEventFilter(this);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { stop(); });
}

WindowPresenceGuard::~WindowPresenceGuard() {
    if (qApp) qApp->removeEventFilter(this);
}

void WindowPresenceGuard::check() {
    // Several hides in one turn share a single look.
    if (pending_ || stopped_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        pending_ = false;
        look();
    });
}

bool WindowPresenceGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        check();
    return QObject::eventFilter(watched, event);
}

void WindowPresenceGuard::look() {
    // The QPointer is null once the main window has been destroyed.
    if (stopped_ || !mainWindow_ || QCoreApplication::closingDown()) return;
    if (trayShown_ && trayShown_()) return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Qt counts a minimised window as visible, so minimising does not trigger the guard.
        if (!window->isVisible()) continue;
        // A menu or a tool tip is no window the user can come back to.
        const Qt::WindowType type = window->windowType();
        if (type == Qt::Popup || type == Qt::ToolTip) continue;
        return;
    }
    mainWindow_->showNormal();
    mainWindow_->raise();
    mainWindow_->activateWindow();
}

}  // namespace tandrel
