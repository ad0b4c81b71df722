/*
 * Asks the user to approve a download in a message box and reports the choice through a callback.
 * The check for whether it can present and the presenting itself search for a parent window
 * separately, so the result can change in between. The box opens without blocking, and its
 * finished signal later delivers the answer.
 */
#include "ui/shell/QtUserSourceTrustPrompt.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include "ui/shell/QtAlertPresenter.h"

namespace tandrel {

namespace {

// The key window, or else a visible main window.
QWidget* sheetParent() {
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMainWindow*>(widget) && widget->isVisible()) return widget;
    }
    return nullptr;
}

}  // namespace

bool QtUserSourceTrustPrompt::canPresent() const { return sheetParent() != nullptr; }

void QtUserSourceTrustPrompt::present(const UserSourceTrustPrompt& prompt,
                                      std::function<void(bool approved, bool addToTrusted)> answered) {
    QWidget* parent = sheetParent();
    if (!parent) {
        // Without a parent window the refusal arrives synchronously, before present returns.
        if (answered) answered(false, false);
        return;
    }
    const QString informative = QString::fromStdString(prompt.informativeText) + QStringLiteral("\n\n") +
                                QString::fromStdString(prompt.details) + QStringLiteral("\n\n") +
                                QString::fromStdString(prompt.note);
    auto* box = makeAlertBox(QMessageBox::Warning, QString::fromStdString(prompt.messageText), informative,
                             QMessageBox::NoButton, parent);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QAbstractButton* trust = box->addButton(QString::fromStdString(prompt.approveTitle), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QString::fromStdString(prompt.cancelTitle), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    auto* check = new QCheckBox(QString::fromStdString(prompt.checkBoxTitle), box);
    check->setChecked(false);
    box->setCheckBox(check);
    // The clicked button decides, not the result code, so a box closed by reject() without a click
    // counts as declined. The check box state is passed either way: addToTrusted can be true while
    // approved is false.
    QObject::connect(box, &QMessageBox::finished, box, [box, trust, check, answered](int) {
        if (answered) answered(box->clickedButton() == trust, check->isChecked());
    });
    box_ = box;
    box->open();
}

void QtUserSourceTrustPrompt::dismiss() {
    // The QPointer is null once the box is destroyed; otherwise reject() emits finished, so
    // answered still runs.
    if (box_) box_->reject();
    box_ = nullptr;
}

}  // namespace tandrel
