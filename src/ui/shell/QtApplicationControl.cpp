/*
 * Presents Qt widgets to the shell as application windows and carries out its requests to show
 * windows or quit. Windows have to be registered to be listed, and the settings and main window
 * requests go to callbacks given through setActions().
 */
#include "ui/shell/QtApplicationControl.h"

#include "ui/shell/TerminationSignals.h"

#include <QApplication>
#include <QDialog>
#include <algorithm>

namespace tandrel {

// The QPointer turns null when the widget is destroyed, so a stale window answers nullopt here and
// false in the checks below.
std::optional<std::string> QtApplicationWindow::identifier() const {
    if (!widget_ || widget_->objectName().isEmpty()) return std::nullopt;
    return widget_->objectName().toStdString();
}

bool QtApplicationWindow::isSheet() const { return widget_ && widget_->windowType() == Qt::Sheet; }

// Qt counts a minimized window as visible, hence the extra test.
bool QtApplicationWindow::isVisible() const { return widget_ && widget_->isVisible() && !widget_->isMinimized(); }

void QtApplicationWindow::makeKeyAndOrderFront() {
    if (!widget_) return;
    // show() would leave a minimized window minimized.
    if (widget_->isMinimized()) widget_->showNormal();
    else widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

// Does not take ownership of the widget. Registering one twice lists it twice.
void QtApplicationControl::registerWindow(QWidget* widget) {
    windows_.push_back(std::make_unique<QtApplicationWindow>(widget));
}

// The returned pointers belong to windows_. One stays valid until a later call finds its widget
// destroyed and drops the entry.
std::vector<ApplicationWindow*> QtApplicationControl::windows() const {
    // Windows that were destroyed leave the list.
    std::erase_if(windows_, [](const auto& window) { return window->widget() == nullptr; });
    std::vector<ApplicationWindow*> result;
    for (const auto& window : windows_) result.push_back(window.get());
    return result;
}

void QtApplicationControl::setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }

void QtApplicationControl::activateIgnoringOtherApps() {
    if (QWidget* active = QApplication::activeWindow()) active->raise();
}

// False also when no action is set, so the caller can tell that nothing was done.
bool QtApplicationControl::performApplicationMenuSettingsItem() {
    return actions_.applicationMenuSettingsItem && actions_.applicationMenuSettingsItem();
}

void QtApplicationControl::showSettingsWindow() {
    if (actions_.showSettingsWindow) actions_.showSettingsWindow();
}

void QtApplicationControl::openMainWindow() {
    if (actions_.openMainWindow) actions_.openMainWindow();
}

void QtApplicationControl::terminate() { endProgram(); }

// Only this path asks for confirmation; terminate() ends the program directly.
bool QtApplicationControl::requestQuit() {
    if (confirmQuit_ && !confirmQuit_()) return false;
    terminate();
    return true;
}

}  // namespace tandrel
