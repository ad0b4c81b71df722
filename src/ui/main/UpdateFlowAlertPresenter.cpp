#include "ui/main/UpdateFlowAlertPresenter.h"
#include "ui/design/FocusRing.h"

#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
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

// Puts the scrolling message where the informative text would stand: beside the icon, in the
// title's column below it (the box's grid keeps a spacing column between the two, so the title's
// cell is looked up).
void placeScrollingMessage(QMessageBox& box, QScrollArea& scroll) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    int row = 0;
    int column = 1;
    int rowSpan = 1;
    int columnSpan = 1;
    if (auto* title = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")); title && grid->indexOf(title) >= 0)
        grid->getItemPosition(grid->indexOf(title), &row, &column, &rowSpan, &columnSpan);
    grid->addWidget(&scroll, row + rowSpan, column, 1, columnSpan);
}

// The alert's message. One that would make the alert taller than half the screen scrolls inside
// the alert instead, so its buttons stay on the screen whatever the count of failures it tells.
void setMessage(QMessageBox& box, const QString& message, const QWidget& window) {
    constexpr int kWidth = 440;
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    const int room = (screen ? screen->availableGeometry().height() : 768) / 2;
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* label = new QLabel(message);
    label->setObjectName(QStringLiteral("alertMessage"));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (!grid || label->heightForWidth(kWidth) <= room) {
        delete label;
        box.setInformativeText(message);
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("alertMessageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setWidget(label);
    scroll->setFixedSize(kWidth + box.style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4, room);
    placeScrollingMessage(box, *scroll);
    // The box lays itself out afresh when its style changes (a live switch of the theme re-polishes
    // the window), from its own parts alone: the scrolling message would be left out of it and the
    // box would shrink to its title. It is put back, and the box sized to hold it again.
    class KeepsTheScrollingMessage final : public QObject {
    public:
        KeepsTheScrollingMessage(QMessageBox& box, QScrollArea& scroll) : QObject(&box), box_(box), scroll_(scroll) {}

    protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange ||
                event->type() == QEvent::ApplicationFontChange) {
                // After the box has handled the change itself.
                QTimer::singleShot(0, &box_, [box = &box_, scroll = &scroll_] {
                    auto* grid = qobject_cast<QGridLayout*>(box->layout());
                    if (!grid || grid->indexOf(scroll) >= 0) return;
                    placeScrollingMessage(*box, *scroll);
                    grid->activate();
                    box->setFixedSize(box->size().expandedTo(grid->totalMinimumSize()));
                });
            }
            return false;
        }

    private:
        QMessageBox& box_;
        QScrollArea& scroll_;
    };
    box.installEventFilter(new KeepsTheScrollingMessage(box, *scroll));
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
    setMessage(*box, QString::fromStdString(alert.message), window_);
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
