/*
 * Paints the small labels, buttons and the pill of the detail pane by hand, and turns palette
 * tokens and point sizes into Qt colours and fonts. Detail colours are looked up again while
 * painting, so a theme change shows at the next repaint. Fonts, and the symbol size of the symbol
 * label, are fixed at construction from the text scale of that moment, so those widgets must be
 * rebuilt to follow a new scale. The symbol label and the capsule button repeat the gaps of their
 * size hints in their paint code, so both places have to change together.
 */
#include "ui/detail/DetailWidgets.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <algorithm>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "settings/DisplaySettings.h"
#include "ui/design/ElidedText.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

// The length is passed along because a string_view need not end in a null character.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QColor detailColor(DetailColor color) {
    // There is no default case, so a compiler can warn when a new DetailColor has no branch here.
    // The black after the switch is reached only by a value that matches none of the cases.
    switch (color) {
        case DetailColor::primary: return TDPalette::color(TDPalette::Token::primaryText);
        case DetailColor::secondary: return TDPalette::color(TDPalette::Token::secondaryText);
        case DetailColor::amber: return TDPalette::color(TDPalette::Token::warning);
        case DetailColor::red: return TDPalette::color(TDPalette::Token::danger);
        case DetailColor::green: return TDPalette::color(TDPalette::Token::success);
        case DetailColor::accent: return TDPalette::color(TDPalette::Token::accent);
        case DetailColor::white: return Qt::white;
    }
    return Qt::black;
}

QFont detailFont(double points, QFont::Weight weight, bool scaled) {
    // With `scaled` false the factor is 1.0, which keeps the font at its nominal size whatever
    // text scale is set.
    return TDComponentTokens::font(points, weight, scaled ? currentTextScale() : 1.0, QApplication::font());
}

// ---- DetailSymbolLabel ----

DetailSymbolLabel::DetailSymbolLabel(DetailLabel label, double symbolPoints, double textPoints, QFont::Weight weight,
                                     QWidget* parent)
    : QWidget(parent), label_(std::move(label)), font_(detailFont(textPoints, weight)) {
    // The added 0.5 rounds to the nearest pixel: 13 points at scale 1.0 give 17.55, so 18. A size
    // of 0 marks a label without a symbol, and the hint, the painting and the eliding all test for
    // it to drop the gap as well.
    symbolSize_ = label_.symbol.empty() ? 0 : int(symbolPoints * currentTextScale() * 1.35 + 0.5);
    setToolTip({});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DetailSymbolLabel::sizeHint() const {
    const QFontMetrics metrics(font_);
    const int textWidth = metrics.horizontalAdvance(qtext(label_.text));
    const int gap = symbolSize_ > 0 ? 4 : 0;
    // The spare pixel leaves the text slightly more room than its measured advance, so at the
    // hinted width it is not cut.
    return {symbolSize_ + gap + textWidth + 1, std::max(symbolSize_, metrics.height())};
}

void DetailSymbolLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = detailColor(label_.color);
    int x = 0;
    if (symbolSize_ > 0) {
        painter.drawPixmap(0, (height() - symbolSize_) / 2, tintedSymbol(label_.symbol, symbolSize_, color));
        x = symbolSize_ + 4;
    }
    painter.setFont(font_);
    painter.setPen(color);
    // Draws what shownText() returns, so the painted text and the tooltip's test for a cut text
    // cannot disagree.
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

QString DetailSymbolLabel::shownText() const {
    const int x = symbolSize_ > 0 ? symbolSize_ + 4 : 0;
    // Uses the same text offset as the painting. The lower bound of 0 covers a label narrower than
    // its symbol and gap, where the remaining width would be negative.
    return QFontMetrics(font_).elidedText(qtext(label_.text), Qt::ElideRight, std::max(0, width() - x));
}

bool DetailSymbolLabel::event(QEvent* event) {
    // A cut text shows whole in the tooltip, above the help the label carries.
    if (event->type() == QEvent::ToolTip) {
        const QString full = qtext(label_.text);
        // When the whole text is visible, the event falls through to QWidget, which shows the
        // ordinary tooltip.
        if (shownText() != full) {
            const QString help = toolTip();
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                               help.isEmpty() ? full : full + QStringLiteral("\n\n") + help, this);
            return true;
        }
    }
    return QWidget::event(event);
}

void DetailSymbolLabel::mouseReleaseEvent(QMouseEvent* event) {
    // The click counts on release and only inside the label, so dragging off before letting go
    // cancels it, as with a normal button.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
    QWidget::mouseReleaseEvent(event);
}

// ---- DetailTextLabel ----

DetailTextLabel::DetailTextLabel(const QString& text, DetailColor color, QFont font, QWidget* parent)
    : ElidingLabel(text, parent), color_(color) {
    setTextFormat(Qt::AutoText);
    setFont(font);
    // Coloured now, so that the first paint does not change the palette and paint again.
    applyColor();
}

void DetailTextLabel::applyColor() {
    QColor wanted = detailColor(color_);
    // Multiplies the colour's own alpha instead of replacing it, so a translucent theme colour
    // stays translucent under `opacity_`.
    wanted.setAlphaF(float(wanted.alphaF() * opacity_));
    QPalette palette = this->palette();
    // This runs from paintEvent, and setting a palette schedules another paint. Without the
    // comparison the label would keep repainting itself.
    if (palette.color(QPalette::WindowText) != wanted) {
        palette.setColor(QPalette::WindowText, wanted);
        palette.setColor(QPalette::Text, wanted);
        setPalette(palette);
    }
}

void DetailTextLabel::paintEvent(QPaintEvent* event) {
    // The palette must hold the current theme's colour before the base class draws the text.
    applyColor();
    ElidingLabel::paintEvent(event);
}

// ---- DetailCapsuleButton ----

DetailCapsuleButton::DetailCapsuleButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setFont(detailFont(13, QFont::Bold));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DetailCapsuleButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int symbol = symbol_.empty() ? 0 : metrics.height() + 6;
    // The 32 is the 16-pixel inset on both sides that the painting uses, and the symbol takes the
    // font height plus a gap of 6. setLeadingSymbol() does not announce a new size, so call it
    // before the button is laid out.
    return {metrics.horizontalAdvance(text()) + symbol + 32, metrics.height() + 12};
}

void DetailCapsuleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the outline inside the widget. The bottom gives up one pixel
    // more, which is where the shadow falls.
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5);
    QPainterPath capsule;
    capsule.addRoundedRect(area, area.height() / 2, area.height() / 2);
    // Shadow: black at 15 %, one point down.
    painter.fillPath(capsule.translated(0, 1), QColor(0, 0, 0, 38));
    QColor top = TDPalette::color(TDPalette::Token::accent);
    QColor bottom = top.darker(118);
    // A disabled button is drawn at half its fill opacity, so 0.6 becomes 0.3. Only the gradient
    // fades; the text and outline keep their strength.
    const double opacity = isEnabled() ? fillOpacity_ : fillOpacity_ * 0.5;
    top.setAlphaF(float(opacity));
    bottom.setAlphaF(float(opacity));
    QLinearGradient gradient(area.topLeft(), area.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.fillPath(capsule, gradient);
    painter.setPen(QPen(QColor(255, 255, 255, 51), 0.5));
    painter.drawPath(capsule);
    painter.setFont(font());
    painter.setPen(Qt::white);
    QRect textArea = rect().adjusted(16, 0, -16, -1);
    if (!symbol_.empty()) {
        const int size = QFontMetrics(font()).height();
        painter.drawPixmap(textArea.left(), (height() - size) / 2, tintedSymbol(symbol_, size, Qt::white));
        // The title is centred in what remains to the right of the symbol, not in the whole
        // capsule.
        textArea.setLeft(textArea.left() + size + 6);
    }
    painter.drawText(textArea, Qt::AlignCenter, text());
    // On the accent fill the ring is white, inside the capsule's edge.
    if (showsFocusRing(*this)) paintFocusRing(painter, area.adjusted(1.5, 1.5, -1.5, -1.5), area.height() / 2 - 1.5, Qt::white);
}

// ---- DetailIconButton ----

DetailIconButton::DetailIconButton(std::string symbol, DetailColor color, int symbolSize, int frame, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), color_(color), symbolSize_(symbolSize), frame_(frame) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void DetailIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = detailColor(color_);
    if (backgroundOpacity_ > 0) {
        QColor fill = color;
        fill.setAlphaF(float(backgroundOpacity_));
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(rect(), 7, 7);
    }
    // Read at every paint, unlike the fonts above: a symbol of 12 at scale 1.25 is drawn 15 pixels
    // wide. The hinted frame does not scale with it.
    const int size = int(symbolSize_ * currentTextScale());
    painter.drawPixmap((width() - size) / 2, (height() - size) / 2, tintedSymbol(symbol_, size, color));
    if (showsFocusRing(*this)) paintFocusRing(painter, QRectF(rect()), 7);
}

// ---- DetailPill ----

DetailPill::DetailPill(const QString& text, QWidget* parent)
    : QWidget(parent), text_(text), font_(detailFont(8, QFont::Bold)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DetailPill::sizeHint() const {
    const QFontMetrics metrics(font_);
    // Leaves 4 pixels at either side and 2 above and below the centred text.
    return {metrics.horizontalAdvance(text_) + 8, metrics.height() + 4};
}

void DetailPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(detailColor(DetailColor::amber));
    painter.drawRoundedRect(rect(), 4, 4);
    painter.setFont(font_);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace tandrel
