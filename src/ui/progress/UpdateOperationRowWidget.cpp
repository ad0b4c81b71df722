/*
 * Shows one update operation as a row: a header, a block for the current state and the last log
 * line. Each change the operation reports makes render discard the row's widgets and build them
 * again from a fresh UpdateOperationRowContent, which decides what is shown, so no widget is
 * updated in place. Clicks go to the panel. The helpers at the top make the labels, symbols and
 * badge with theme colours and scaled sizes.
 */
#include "ui/progress/UpdateOperationRowWidget.h"

#include <QHBoxLayout>
#include <cmath>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/history/HistoryIcon.h"
#include "app/progress/UpdateOperationRow.h"
#include "app/progress/UpdateProgressView.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/ElidedText.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/history/SystemWorkspace.h"
#include "ui/whatsnew/CardFrame.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

// The length comes from the view, because a string_view need not end in a null character. The
// bytes are read as UTF-8.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

ThemeColour token(Token t, double opacity = 1.0) { return ThemeColour(t, opacity); }

// The return after the switch covers a value outside the enum and gives it the same neutral colour
// as unknown. With no default case, a compiler that checks enum switches can still point out a
// status that was forgotten.
ThemeColour statusColor(AppStatus status) {
    switch (status) {
        case AppStatus::updateAvailable: return token(Token::accent);
        case AppStatus::upToDate: return token(Token::success);
        case AppStatus::incompatible: return token(Token::warning);
        case AppStatus::error: return token(Token::danger);
        case AppStatus::unknown: return token(Token::secondaryText);
    }
    return token(Token::secondaryText);
}

// A value outside the enum falls back to the ordinary text colour, the same as info, and not to
// the dimmer one of debug.
ThemeColour levelColor(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return token(Token::secondaryText);
        case LogLevel::info: return token(Token::primaryText);
        case LogLevel::success: return token(Token::success);
        case LogLevel::warning: return token(Token::warning);
        case LogLevel::error: return token(Token::danger);
    }
    return token(Token::primaryText);
}

// The label comes back without a parent; the layout it is added to gives it one. Plain text is
// forced because QLabel would otherwise detect markup by itself, and a name or message containing
// tags would be shown formatted instead of literally.
QLabel* text(const QString& value, double size, QFont::Weight weight, const ThemeColour& color, const QString& name = {}) {
    auto* label = new QLabel(value);
    label->setTextFormat(Qt::PlainText);
    label->setFont(scaledFont(size, weight));
    bindTextColour(label, color);
    if (!name.isEmpty()) label->setObjectName(name);
    return label;
}

// Starts from the label's present font, so the size and weight set by text are kept. The style
// hint guides Qt to a fixed-width substitute when no family of that name is found.
QLabel* monospaced(QLabel* label) {
    QFont font = label->font();
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("monospace"));
    label->setFont(font);
    return label;
}

// A symbol beside text of the given size (points × text scale).
int symbolSize(double textSize) { return std::max(8, int(std::lround(textSize * 1.2 * currentTextScale()))); }

QLabel* symbol(std::string_view name, int size, ThemeColour color) {
    auto* label = new QLabel;
    setSymbolPixmap(label, name, size, std::move(color));
    label->setFixedSize(size, size);
    return label;
}

// The status badge: the status's symbol and name on a tinted rounded rectangle.
QWidget* statusBadge(AppStatus status) {
    const ThemeColour color = statusColor(status);
    // The card receives a function and not a finished colour, so the status colour is worked out
    // whenever the card asks for it. The low alpha keeps the fill pale behind text and symbol of
    // the same colour.
    auto* badge = new CardFrame(4, [status] {
        QColor fill = statusColor(status);
        fill.setAlphaF(0.15);
        return fill;
    });
    badge->setObjectName(QStringLiteral("updateRow.badge"));
    auto* layout = new QHBoxLayout(badge);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(4);
    // At a text scale of 1 this is lround(10 * 1.2) = 12 pixels, slightly larger than the text
    // beside it; symbolSize never returns less than 8.
    const int size = symbolSize(10);
    layout->addWidget(symbol(statusBadgeSymbol(status), size, color));
    QLabel* title = text(qs(localized(displayName(status))), 10, QFont::Medium, color, QStringLiteral("updateRow.badgeText"));
    layout->addWidget(title);
    // Fixed in both directions, so the badge keeps to its contents and spare header width goes to
    // the stretch before it.
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return badge;
}

class SpinnerLabel final : public QWidget {
public:
    SpinnerLabel() { setFixedSize(12, 12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The colour is resolved at each paint, so a repaint uses the theme that is current then.
        painter.setPen(QPen(token(Token::secondaryText, 0.8).resolve(), 1.6, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree, and negative spans run clockwise. The
        // arc starts at the top (90 degrees) and covers 270 degrees to the nine o'clock position,
        // leaving the upper left quarter open. The inset of 1.5 leaves room for the pen, which
        // reaches 0.8 to either side of the line.
        painter.drawArc(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 90 * 16, -270 * 16);
    }
};

}  // namespace

UpdateOperationRowWidget::UpdateOperationRowWidget(std::shared_ptr<ActiveUpdateOperation> operation,
                                                   UpdateProgressView& panel, WorkspaceIconProviding& workspace,
                                                   QWidget* parent)
    : QWidget(parent), operation_(std::move(operation)), panel_(panel), workspace_(workspace) {
    setObjectName(QStringLiteral("updateProgress.row"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 4, 0, 4);
    layout_->setSpacing(8);
    // The field that changed is ignored, since every change leads to the same full render.
    changes_ = operation_->didChange.subscribe([this](ActiveUpdateOperation::Field) { render(); });
    render();
}

// Ends the subscription before the other members are destroyed, so a late change cannot call
// render on a row that is half gone.
UpdateOperationRowWidget::~UpdateOperationRowWidget() { changes_.reset(); }

void UpdateOperationRowWidget::render() {
    // takeAt hands over the layout item but not the widget in it, so the two are released
    // separately. Widgets go through deleteLater because render may run while the row's own button
    // is still reporting the click that led to the change; deleting it at once would pull it from
    // under its signal.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        if (QLayout* inner = item->layout()) {
            while (QLayoutItem* child = inner->takeAt(0)) {
                if (child->widget()) child->widget()->deleteLater();
                delete child;
            }
        }
        delete item;
    }
    // The name, badge, state block and log line all come from this one snapshot, so they agree
    // with each other within a render.
    const UpdateOperationRowContent content = UpdateOperationRowContent::of(*operation_);
    const ThemeColour secondary = token(Token::secondaryText);

    // Header.
    auto* header = new QWidget;
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    const AppInstallation& installation = operation_->installation();
    // The installation's own icon data is tried first. If there is none, or it yields a null
    // image, the icon for the install location is used; if that is null too, the header has no
    // icon and the titles start at the left edge.
    QImage iconImage;
    if (installation.iconData) iconImage = SystemWorkspace::imageOf(workspace_.imageFromData(*installation.iconData));
    if (iconImage.isNull()) iconImage = SystemWorkspace::imageOf(workspace_.iconForFile(installation.installLocation));
    if (!iconImage.isNull()) {
        auto* icon = new QLabel;
        icon->setObjectName(QStringLiteral("updateRow.icon"));
        // Scaled smoothly in two steps that keep the proportions: a 512 by 256 image becomes 64 by
        // 32 and then 32 by 16. The label itself is fixed at 32 by 32, so the titles start at the
        // same place whatever the icon's shape.
        icon->setPixmap(QPixmap::fromImage(iconImage.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation))
                            .scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        icon->setFixedSize(32, 32);
        headerLayout->addWidget(icon);
    }
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    // A name of any length: one line, cut with an ellipsis, whole in the tooltip.
    auto* name = new ElidingLabel;
    name->setFont(scaledFont(13, QFont::DemiBold));
    bindTextColour(name, token(Token::primaryText));
    name->setObjectName(QStringLiteral("updateRow.name"));
    name->setMaximumLines(1);
    name->setFullText(qs(content.name));
    titles->addWidget(name);
    titles->addWidget(text(qs(content.versionLine), 10, QFont::Normal, secondary, QStringLiteral("updateRow.versions")));
    headerLayout->addLayout(titles);
    headerLayout->addStretch(1);
    headerLayout->addWidget(statusBadge(content.badge), 0, Qt::AlignVCenter);
    if (content.offersCancel) {
        auto* cancel = new QPushButton(qs(localized("Cancel")));
        cancel->setObjectName(QStringLiteral("updateRow.cancel"));
        // Only passes the request to the panel. The row itself changes when the operation reports
        // a change and render runs again.
        connect(cancel, &QPushButton::clicked, this, [this] { panel_.cancel(operation_); });
        headerLayout->addWidget(cancel);
    }
    layout_->addWidget(header);

    // State block.
    switch (content.block) {
        // Nothing is added here, so the row is just the header and, if there is one, the log line.
        case OperationStateBlock::none: break;
        case OperationStateBlock::finishing: {
            auto* line = new QWidget;
            line->setObjectName(QStringLiteral("updateRow.finishing"));
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            row->addWidget(new SpinnerLabel);
            row->addWidget(text(qs(localized("Finishing up\u2026")), 10, QFont::Normal, secondary,
                                QStringLiteral("updateRow.finishingText")));
            row->addStretch(1);
            layout_->addWidget(line);
            break;
        }
        case OperationStateBlock::progress: {
            auto* line = new QWidget;
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            auto* bar = new QProgressBar;
            bar->setObjectName(QStringLiteral("updateRow.progress"));
            bar->setRange(0, 1000);
            // The bar counts in thousandths, so it can move by less than one percent: 0.4567 gives
            // 456, as the cast drops the fraction. The clamp turns 1.2 into 1000 and -0.1 into 0,
            // because QProgressBar does not accept a value outside its range.
            bar->setValue(int(std::clamp(content.progress, 0.0, 1.0) * 1000));
            bar->setTextVisible(false);
            bar->setFixedHeight(6);
            row->addWidget(bar, 1);
            QLabel* percent = monospaced(text(qs(content.progressLabel), 10, QFont::Normal, secondary,
                                              QStringLiteral("updateRow.percent")));
            // Reserves room for the label, so the end of the bar stays put while the percentage
            // grows, as long as the text fits in this width.
            percent->setMinimumWidth(35);
            percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            row->addWidget(percent);
            if (content.sizeText) {
                row->addWidget(monospaced(text(qs(*content.sizeText), 9, QFont::Normal, token(Token::secondaryText, 0.7),
                                               QStringLiteral("updateRow.size"))));
            }
            layout_->addWidget(line);
            break;
        }
        case OperationStateBlock::cancelled: {
            auto* line = new QWidget;
            line->setObjectName(QStringLiteral("updateRow.cancelled"));
            auto* row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(4);
            row->addWidget(symbol("xmark.circle.fill", symbolSize(10), secondary));
            row->addWidget(text(qs(localized("Cancelled")), 10, QFont::Normal, secondary));
            row->addStretch(1);
            layout_->addWidget(line);
            break;
        }
        case OperationStateBlock::requirement: {
            // Read without a check, so the content must carry a requirement whenever it selects
            // this block. The reference points into content, which lives until render returns.
            const UpdateUserActionRequirement& requirement = *content.requirement;
            auto* block = new QWidget;
            block->setObjectName(QStringLiteral("updateRow.requirement"));
            auto* column = new QVBoxLayout(block);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(5);
            column->addWidget(text(qs(requirement.title), 10, QFont::DemiBold, token(Token::warning)));
            QLabel* message = text(qs(requirement.message), 10, QFont::Normal, token(Token::primaryText));
            message->setWordWrap(true);
            column->addWidget(message);
            column->addWidget(monospaced(text(qs(outcomeCodeText(requirement)), 9, QFont::Normal, secondary,
                                              QStringLiteral("updateRow.outcomeCode"))));
            // The title is dereferenced below, so this flag may be true only for a requirement
            // that has an action title.
            if (content.offersPublisherAction) {
                auto* action = new QPushButton(qs(*requirement.actionTitle));
                action->setObjectName(QStringLiteral("updateRow.publisherAction"));
                connect(action, &QPushButton::clicked, this, [this] { panel_.openPublisherAction(*operation_); });
                // A row of its own with a stretch behind the button keeps it at its natural width;
                // placed straight in the column it would be widened to fill it.
                auto* actionRow = new QHBoxLayout;
                actionRow->addWidget(action);
                actionRow->addStretch(1);
                column->addLayout(actionRow);
            }
            layout_->addWidget(block);
            break;
        }
        case OperationStateBlock::failure: {
            // The same rule as for the requirement: this block may be selected only when the
            // content holds a failure.
            const UpdateFailurePresentation& failure = *content.failure;
            auto* block = new QWidget;
            block->setObjectName(QStringLiteral("updateRow.failure"));
            auto* column = new QVBoxLayout(block);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(3);
            column->addWidget(text(qs(failure.title), 10, QFont::DemiBold, token(Token::danger)));
            QLabel* message = text(qs(failure.message), 10, QFont::Normal, token(Token::primaryText));
            message->setWordWrap(true);
            column->addWidget(message);
            // The suggestion is optional; without one the error code follows the message directly.
            if (failure.recoverySuggestion) {
                QLabel* suggestion = text(qs(*failure.recoverySuggestion), 9, QFont::Normal, secondary);
                suggestion->setWordWrap(true);
                column->addWidget(suggestion);
            }
            column->addWidget(monospaced(text(qs(errorCodeText(failure)), 9, QFont::Normal, secondary,
                                              QStringLiteral("updateRow.errorCode"))));
            layout_->addWidget(block);
            break;
        }
    }

    // Last log line, at most two lines.
    if (content.lastLogLine) {
        QLabel* line = text(qs(content.lastLogLine->message), 10, QFont::Normal, levelColor(content.lastLogLine->level),
                            QStringLiteral("updateRow.log"));
        line->setWordWrap(true);
        // The limit follows the label's own scaled font: with a line spacing of 14 pixels it is
        // 28, and whatever wraps beyond the second line is cut off. It is worked out again at each
        // render.
        line->setMaximumHeight(line->fontMetrics().lineSpacing() * 2);
        layout_->addWidget(line);
    }
}

}  // namespace tandrel
