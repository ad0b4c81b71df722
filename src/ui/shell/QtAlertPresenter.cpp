#include "ui/shell/QtAlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>

namespace tandrel {

void QtAlertPresenter::present(const AlertRequest& alert, std::function<void(int button)> answered) {
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setIcon(alert.style == AlertRequest::Style::warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setText(QString::fromStdString(alert.title));
    box->setInformativeText(QString::fromStdString(alert.text));
    std::vector<QAbstractButton*> buttons;
    const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        buttons.push_back(box->addButton(QString::fromStdString(titles[i]),
                                         i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    }
    box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    QObject::connect(box, &QMessageBox::finished, [box, buttons, answered](int) {
        int index = -1;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (box->clickedButton() == buttons[i]) index = int(i);
        }
        if (answered) answered(index);
    });
    box->open();
}

}  // namespace tandrel
