/*
 * Asks the user to confirm a batch of upgrades and reports the choice through a callback. A parent
 * window is found first; with none, or with one that already shows a modal dialog, the answer is
 * an immediate no. Otherwise a message box is extended with a text area and opened without
 * blocking, and its end delivers the answer.
 */
#include "ui/homebrew/QtBrewUpgradeReviewSheet.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "settings/Localization.h"
#include "ui/shell/QtAlertPresenter.h"

namespace tandrel {

namespace {

// The active window wins, whichever kind it is; failing that, the first visible main window. Null
// means there is nothing to attach a sheet to.
QWidget* reviewParent() {
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(widget) && widget->isVisible()) return widget;
    return nullptr;
}

// Looks at direct children only, so a dialog belonging to another dialog does not count. Hidden
// and non-modal dialogs are passed over.
bool hasSheet(QWidget* window) {
    for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (dialog->isVisible() && dialog->windowModality() != Qt::NonModal) return true;
    return false;
}

}  // namespace

// The answer may arrive before this returns (the refusal) or long after it, so callers must cope
// with both. The review's texts are copied, so it need not outlive the call.
void QtBrewUpgradeReviewSheet::presentReview(const BrewUpgradeReviewText& review, std::function<void(bool)> answer) {
    QWidget* parent = reviewParent();
    if (!parent || hasSheet(parent)) return answer(false);
    auto* box = makeAlertBox(QMessageBox::Warning, QString::fromStdString(localized("Review selected upgrades")),
                             QString::fromStdString(review.informative), QMessageBox::NoButton, parent);
    auto* detail = new QPlainTextEdit(QString::fromStdString(review.detail), box);
    detail->setReadOnly(true);
    detail->setFixedSize(460, review.detailHeight);
    detail->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFont font = detail->font();
    font.setPixelSize(12);  // a design point is a logical pixel
    detail->setFont(font);
    detail->setObjectName(QStringLiteral("brewReview.detail"));
    // The text box in a row of its own under the heading and the count, above the buttons: in the
    // count's cell it squeezed both into a narrow column beside it.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        auto* buttons = box->findChild<QDialogButtonBox*>();
        if (buttons) grid->removeWidget(buttons);
        // With rows 0 to 2 in use the text goes into row 3 and the buttons into row 4. With three
        // columns the text starts at column 1, beside the icon, and spans two.
        const int row = grid->rowCount();
        const int textColumn = grid->columnCount() > 1 ? 1 : 0;
        grid->addWidget(detail, row, textColumn, 1, grid->columnCount() - textColumn);
        if (buttons) grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
    }
    QPushButton* cancel = box->addButton(QString::fromStdString(localized("Cancel")), QMessageBox::RejectRole);
    QPushButton* confirm = box->addButton(QString::fromStdString(review.confirmTitle), QMessageBox::AcceptRole);
    box->setDefaultButton(cancel);  // Return chooses "Cancel"
    box->setEscapeButton(cancel);
    // Shared, so that the flag outlives this call and can be changed from the non-mutable lambda;
    // the answer is given once even if finished is emitted again. Anything but the confirm button
    // counts as a no, Escape included.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::finished, box, [box, confirm, answer, answered](int) {
        if (std::exchange(*answered, true)) return;
        answer(box->clickedButton() == confirm);
    });
    box->open();
}

}  // namespace tandrel
