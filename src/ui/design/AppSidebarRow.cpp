/*
 * Paints a sidebar row by hand: symbol, label, optional count, and a rounded background for the
 * active or hovered state. State changes from setActive and the enter and leave events restart a
 * short animation, whose value feeds fillProgress_ and triggers repaints. Each paint asks look for
 * the current appearance and lays the parts out from the actual width. Clicks run the action given
 * at construction.
 */
#include "ui/design/AppSidebarRow.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

#include "base/LocaleFormats.h"
#include "settings/DisplaySettings.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

// Active wins over hovered, so hovering the active row keeps the accent. With neither, background
// stays unset and no fill is drawn. A count of 0 is still shown; only an absent one leaves
// countText empty.
AppSidebarRow::Look AppSidebarRow::look(bool isActive, bool isHovered, std::optional<long long> count) {
    Look result;
    if (isActive) result.background = TDPalette::Token::accent;
    else if (isHovered) result.background = TDPalette::Token::selectedRowFill;
    result.onAccentForeground = isActive;
    if (count) result.countText = formatCount(*count);
    return result;
}

AppSidebarRow::AppSidebarRow(std::string icon, std::string label, std::optional<long long> count, bool isActive,
                             std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), label_(std::move(label)), count_(count), isActive_(isActive),
      action_(std::move(action)), animation_(new QVariantAnimation(this)) {
    setToolTip(QString::fromStdString(label_));
    setAccessibleName(QString::fromStdString(label_));
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_->setDuration(TDComponentTokens::interactionAnimationMilliseconds);
    animation_->setEasingCurve(TDComponentTokens::interactionAnimationCurve());
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        fillProgress_ = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void AppSidebarRow::setActive(bool active) {
    // Returning early keeps a repeated call from restarting the fade.
    if (active == isActive_) return;
    isActive_ = active;
    animate();
}

void AppSidebarRow::setLabel(std::string label) {
    if (label == label_) return;
    label_ = std::move(label);
    updateGeometry();
    update();
}

void AppSidebarRow::setCount(std::optional<long long> count) {
    // Compares optionals, so going from no count to 0 counts as a change.
    if (count == count_) return;
    count_ = count;
    updateGeometry();
    update();
}

// The stop is needed because start does nothing on a running animation; after it, the fade begins
// again at 0. Only an appearing background fades in: once a row is neither active nor hovered, its
// fill is gone at the next paint.
void AppSidebarRow::animate() {
    animation_->stop();
    animation_->start();
}

QSize AppSidebarRow::sizeHint() const {
    const QFont font = TDComponentTokens::font(labelBaseSize, QFont::Normal, currentTextScale(), this->font());
    const QFontMetricsF metrics(font);
    // The taller of symbol and text sets the height, so a larger text scale makes the row grow
    // instead of clipping the label.
    const double height = std::max<double>(symbolFrame, metrics.height()) + 2 * verticalPadding;
    return {180, int(std::ceil(height))};
}

void AppSidebarRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    isHovered_ = true;
    animate();
}

void AppSidebarRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    isHovered_ = false;
    animate();
}

void AppSidebarRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Look current = look(isActive_, isHovered_, count_);
    const double scale = currentTextScale();

    if (current.background) {
        QColor fill = TDPalette::color(*current.background);
        // Scales the colour's own alpha instead of replacing it: a fill of alpha 0.5 halfway
        // through the fade is drawn at 0.25.
        fill.setAlphaF(float(fill.alphaF() * fillProgress_));
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.fillPath(path, fill);
    }

    const QColor primary = current.onAccentForeground ? TDPalette::qcolor(TDPalette::onAccent)
                                                      : TDPalette::color(TDPalette::Token::primaryText);
    const QColor secondary = current.onAccentForeground ? TDPalette::qcolor(TDPalette::onAccent)
                                                        : TDPalette::color(TDPalette::Token::secondaryText);
    double x = horizontalPadding;
    const QRectF symbolRect(x, (height() - symbolFrame) / 2.0, symbolFrame, symbolFrame);
    // The symbolic icon in the row's symbol colour.
    const QIcon icon = symbolIcon(icon_, secondary);
    if (!icon.isNull()) {
        icon.paint(&painter, symbolRect.toRect());
    }
    // Advances even when the icon is null, so labels line up from row to row.
    x += symbolFrame + spacing;

    // Stays 0 without a count, which lets the label use that space too.
    double countWidth = 0;
    QFont countFont = TDComponentTokens::font(countBaseSize, font().weight(), scale, font());
    countFont.setStyleHint(QFont::Monospace);
    if (current.countText) {
        const QString text = QString::fromStdString(*current.countText);
        countWidth = QFontMetricsF(countFont).horizontalAdvance(text);
        painter.setFont(countFont);
        QColor countColor = current.onAccentForeground ? TDPalette::qcolor(TDPalette::white.withAlpha(0.8))
                                                       : TDPalette::color(TDPalette::Token::secondaryText);
        painter.setPen(countColor);
        painter.drawText(QRectF(width() - horizontalPadding - countWidth, 0, countWidth, height()),
                         Qt::AlignVCenter | Qt::AlignRight, text);
    }

    QFont labelFont = TDComponentTokens::font(labelBaseSize, QFont::Medium, scale, font());
    // What remains between the symbol and the count, with the gap before the count reserved only
    // if there is one.
    const double available = width() - x - horizontalPadding - (countWidth > 0 ? countWidth + spacing : 0);
    QString label = QString::fromStdString(label_);
    double labelWidth = QFontMetricsF(labelFont).horizontalAdvance(label);
    // The second test keeps an empty label from causing a division by zero when the row is too
    // narrow.
    if (labelWidth > available && labelWidth > 0) {
        // Shrink down to 0.84 of the size before truncating.
        const double factor = std::max(minimumLabelScale, available / labelWidth);
        labelFont = TDComponentTokens::font(labelBaseSize, QFont::Medium, scale * factor, font());
    }
    // Measured again with the possibly smaller font. A label of 100 in a space of 90 shrinks by
    // 0.9 and should about fit; in a space of 60 it stops at 0.84 and is cut with an ellipsis.
    label = QFontMetricsF(labelFont).elidedText(label, Qt::ElideRight, available);
    painter.setFont(labelFont);
    painter.setPen(primary);
    painter.drawText(QRectF(x, 0, available, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    // Painted last, so the background cannot cover it. On the accent fill the ring takes the
    // on-accent colour; otherwise paintFocusRing gets no colour from here.
    if (showsFocusRing(*this))
        paintFocusRing(painter, QRectF(rect()), cornerRadius,
                       current.onAccentForeground ? std::optional(TDPalette::qcolor(TDPalette::onAccent)) : std::nullopt);
}

}  // namespace tandrel
