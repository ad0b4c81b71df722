#include "ui/main/UpdateFlowAlertPresenter.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <map>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

QString text(std::string_view value) { return QString::fromStdString(localized(value)); }

QLabel* sized(const QString& content, double size, QFont::Weight weight) {
    auto* label = new QLabel(content);
    label->setFont(TDComponentTokens::font(size, weight, currentTextScale(), label->font()));
    label->setWordWrap(true);
    return label;
}

}  // namespace

UpdateFlowAlertPresenter::UpdateFlowAlertPresenter(UpdateFlowAlerts& alerts, QWidget& window, QObject* parent)
    : QObject(parent), alerts_(alerts), window_(window) {
    // Presenting waits for the event loop, so a state change made inside an answer is shown after
    // the closing box has gone.
    changes_ = alerts_.changed.subscribe([this] { QTimer::singleShot(0, this, [this] { present(); }); });
    QTimer::singleShot(0, this, [this] { present(); });
}

UpdateFlowAlertPresenter::~UpdateFlowAlertPresenter() {
    changes_.reset();
    if (box_) {
        box_->disconnect(this);
        delete box_;
    }
    delete details_;
}

QMessageBox* UpdateFlowAlertPresenter::currentAlert() const { return box_; }

QDialog* UpdateFlowAlertPresenter::detailsSheet() const { return details_; }

void UpdateFlowAlertPresenter::present() {
    if (alerts_.refreshDetails() && !details_) openDetails();
    if (box_ || details_) return;
    if (const auto kind = alerts_.pending()) openAlert(*kind);
}

void UpdateFlowAlertPresenter::openAlert(UpdateFlowAlerts::Kind kind) {
    const UpdateFlowAlerts::Alert alert = alerts_.alert(kind);
    auto* box = new QMessageBox(&window_);
    box->setObjectName(QStringLiteral("updateFlowAlert"));
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(text(alert.title));
    box->setInformativeText(QString::fromStdString(alert.message));
    std::map<QAbstractButton*, std::string> ids;
    for (const auto& button : alert.buttons) {
        QMessageBox::ButtonRole role = QMessageBox::ActionRole;
        if (button.role == UpdateFlowAlerts::Button::Role::cancel) role = QMessageBox::RejectRole;
        if (button.role == UpdateFlowAlerts::Button::Role::destructive) role = QMessageBox::DestructiveRole;
        QPushButton* added = box->addButton(text(button.title), role);
        added->setObjectName(QStringLiteral("alert.") + QString::fromStdString(button.id));
        ids[added] = button.id;
        if (button.id == alert.defaultButton) box->setDefaultButton(added);
        if (button.id == alert.escapeButton) box->setEscapeButton(added);
    }
    connect(box, &QMessageBox::finished, this, [this, box, ids, alert](int) {
        std::optional<std::string> answer;
        if (const auto found = ids.find(box->clickedButton()); found != ids.end()) answer = found->second;
        box_ = nullptr;
        box->deleteLater();
        alerts_.answer(alert, answer);
    });
    box_ = box;
    box->open();
    alerts_.shown(alert);
}

void UpdateFlowAlertPresenter::openDetails() {
    const auto failure = *alerts_.refreshDetails();
    auto* sheet = new QDialog(&window_);
    sheet->setObjectName(QStringLiteral("refreshDetailsSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(520);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* titleRow = new QHBoxLayout;
    auto* symbol = new QLabel;
    symbol->setPixmap(symbolIcon("shield.lefthalf.filled").pixmap(20, 20));
    titleRow->addWidget(symbol);
    titleRow->addWidget(sized(text(UpdateFlowAlerts::refreshTitle), 18, QFont::DemiBold), 1);
    layout->addLayout(titleRow);
    layout->addWidget(sized(QString::fromStdString(failure.message()), 13, QFont::Normal));
    auto* description = sized(QString::fromStdString(failure.detail()), 12, QFont::Normal);
    description->setTextInteractionFlags(Qt::TextSelectableByMouse);
    description->setEnabled(true);
    description->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(description);
    layout->addWidget(sized(text(UpdateFlowAlerts::refreshDetailsNote), 12, QFont::Medium));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* done = new QPushButton(text("Done"));
    done->setObjectName(QStringLiteral("refreshDetails.done"));
    done->setDefault(true);
    buttons->addWidget(done);
    layout->addLayout(buttons);
    connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
    connect(sheet, &QDialog::finished, this, [this, sheet](int) {
        details_ = nullptr;
        sheet->deleteLater();
        alerts_.closeRefreshDetails();
    });
    details_ = sheet;
    sheet->open();
}

}  // namespace tandrel
