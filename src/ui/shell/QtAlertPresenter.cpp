/*
 * Builds message boxes and reports which button closed them. present() returns as soon as the box
 * is open, and the answer comes through the box's finished signal as an index into the alert's
 * buttons.
 */
#include "ui/shell/QtAlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>

namespace tandrel {

// The caller must still show the box, and must not keep the pointer past its closing, because the
// box deletes itself.
QMessageBox* makeAlertBox(QMessageBox::Icon icon, const QString& text, const QString& informative,
                          QMessageBox::StandardButtons buttons, QWidget* parent) {
    auto* box = new QMessageBox(icon, QStringLiteral("Tandrel"), text, buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setInformativeText(informative);
    return box;
}

void QtAlertPresenter::present(const AlertRequest& alert, std::function<void(int button)> answered) {
    auto* box = makeAlertBox(alert.style == AlertRequest::Style::warning ? QMessageBox::Warning : QMessageBox::Information,
                             QString::fromStdString(alert.title), QString::fromStdString(alert.text));
    std::vector<QAbstractButton*> buttons;
    // An alert without buttons gets "OK", so buttons.front() below exists.
    const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // With two buttons the second is the only reject button, so Escape answers 1.
        buttons.push_back(box->addButton(QString::fromStdString(titles[i]),
                                         i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    QObject::connect(box, &QMessageBox::finished, [box, buttons, answered](int) {
        // Stays -1 if none of these buttons was clicked. The signal's own number is ignored
        // because it is no index for custom buttons.
        int index = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (box->clickedButton() == buttons[i]) index = int(i);
        }
        if (answered) answered(index);
    });
    box->open();
}

}  // namespace tandrel
