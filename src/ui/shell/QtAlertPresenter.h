#pragma once

#include <QMessageBox>

#include "app/shell/AppDelegate.h"

namespace tandrel {

// A message box whose question or headline is its text and whose explanation is the informative
// text below it (the window title stays the program's), deleted when closed; with a parent it is
// modal to that window only.
QMessageBox* makeAlertBox(QMessageBox::Icon icon, const QString& text, const QString& informative,
                          QMessageBox::StandardButtons buttons = QMessageBox::NoButton, QWidget* parent = nullptr);

// Alerts as message boxes opened without a nested event loop; the answer arrives when the user
// closes the box.
class QtAlertPresenter final : public AlertPresenting {
public:
    void present(const AlertRequest& alert, std::function<void(int button)> answered) override;
};

}  // namespace tandrel
