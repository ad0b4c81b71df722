#include "ui/list/LiquidGlassSearchField.h"
#include "ui/design/FocusRing.h"

#include <algorithm>

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <QToolButton>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/TDPalette.h"

namespace tandrel {

namespace {

constexpr int kShadowBlur = 10;
constexpr int kShadowOffset = 6;
constexpr double kRadius = 12;

// A glyph standing in for a system symbol when the icon theme lacks it.
QIcon symbolOrGlyph(std::string_view symbol, const QString& glyph, int edge) {
    QIcon icon = symbolIcon(symbol);
    if (!icon.isNull()) return icon;
    QPixmap pixmap(edge * 2, edge * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(TDPalette::color(TDPalette::Token::secondaryText));
    QFont font;
    font.setPixelSize(edge);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, edge, edge), Qt::AlignCenter, glyph);
    return QIcon(pixmap);
}

}  // namespace

LiquidGlassSearchField::LiquidGlassSearchField(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("glassSearchField"));
    // Room for the shadow around the panel.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12 + kShadowBlur / 2, 10 + kShadowBlur / 2, 12 + kShadowBlur / 2,
                               10 + kShadowBlur / 2 + kShadowOffset / 2);
    layout->setSpacing(10);
    const int edge = std::max(12, int(std::lround(13 * currentTextScale())));
    auto* glass = new QLabel;
    glass->setPixmap(symbolOrGlyph("magnifyingglass", QStringLiteral("\u2315"), edge).pixmap(edge, edge));
    layout->addWidget(glass);
    edit_ = new QLineEdit;
    edit_->setObjectName(QStringLiteral("searchText"));
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setAccessibleName(placeholder);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    edit_->installEventFilter(this);
    layout->addWidget(edit_, 1);
    clear_ = new QToolButton;
    clear_->setObjectName(QStringLiteral("clearSearch"));
    clear_->setAutoRaise(true);
    clear_->setAccessibleName(QString::fromStdString(localized("Clear search")));
    clear_->setIcon(symbolOrGlyph("xmark.circle.fill", QStringLiteral("\u2716"), edge));
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    ringFocusOf(clear_);  // its borderless style sheet shows no focus
    clear_->setCursor(Qt::ArrowCursor);
    // The button keeps its place while hidden: the first letter typed and the last one deleted
    // change no geometry, so the field keeps its height and the list under it is neither laid out
    // nor painted again (the button is taller than the text line).
    QSizePolicy keepPlace = clear_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    clear_->setSizePolicy(keepPlace);
    layout->addWidget(clear_);
    connect(clear_, &QToolButton::clicked, this, &LiquidGlassSearchField::pressClear);
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& value) {
        updateClearButton();
        Q_EMIT textEdited(value);
    });
    connect(edit_, &QLineEdit::textChanged, this, [this] { updateClearButton(); });
    updateClearButton();
}

QString LiquidGlassSearchField::text() const { return edit_->text(); }

void LiquidGlassSearchField::setText(const QString& value) {
    if (edit_->text() != value) edit_->setText(value);
    updateClearButton();
}

void LiquidGlassSearchField::setExternalFocus(bool focused) {
    if (focused && !edit_->hasFocus()) {
        edit_->setFocus(Qt::OtherFocusReason);
    } else if (!focused && edit_->hasFocus()) {
        edit_->clearFocus();
    }
    update();
}

bool LiquidGlassSearchField::isFocused() const { return edit_->hasFocus(); }

// Any text counts, a lone space too.
bool LiquidGlassSearchField::clearButtonShown() const { return !edit_->text().isEmpty(); }

void LiquidGlassSearchField::updateClearButton() { clear_->setVisible(clearButtonShown()); }

void LiquidGlassSearchField::emptyText() {
    edit_->clear();
    updateClearButton();
    Q_EMIT textEdited(QString());
    if (onClear) onClear();
}

void LiquidGlassSearchField::pressClear() { emptyText(); }

void LiquidGlassSearchField::exitCommand() {
    if (!edit_->text().isEmpty()) {
        emptyText();
        return;
    }
    if (onDismiss) onDismiss();
}

bool LiquidGlassSearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool period = key->key() == Qt::Key_Period && (key->modifiers() & Qt::ControlModifier);
            if (key->key() == Qt::Key_Escape || period) {
                exitCommand();
                return true;
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            update();
            Q_EMIT focusChanged(event->type() == QEvent::FocusIn);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LiquidGlassSearchField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (clearButtonReady_) return;
    // The clear button first appears with the first letter typed. Its style and its icon, drawn
    // from the theme's picture, are made ready once the field is shown and the loop is idle, so that
    // this keystroke does not wait for them.
    QTimer::singleShot(0, this, [this] { prepareClearButton(); });
}

void LiquidGlassSearchField::prepareClearButton() {
    if (clearButtonReady_) return;
    clearButtonReady_ = true;
    clear_->ensurePolished();
    (void)clear_->icon().pixmap(clear_->iconSize(), devicePixelRatioF());
}

void LiquidGlassSearchField::prepare() {
    if (isVisible()) return;
    prepareClearButton();
    ensurePolished();
    layout()->activate();
    // Drawn once off screen, at the size it will be shown about: the panel, the symbol and the
    // placeholder's glyphs.
    const QSize hint = sizeHint();
    resize(std::max(width(), hint.width()), hint.height());
    QPixmap canvas(size() * devicePixelRatioF());
    canvas.setDevicePixelRatio(devicePixelRatioF());
    canvas.fill(Qt::transparent);
    render(&canvas);
}

void LiquidGlassSearchField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF panel = QRectF(rect()).adjusted(kShadowBlur / 2.0, kShadowBlur / 2.0, -kShadowBlur / 2.0,
                                                 -kShadowBlur / 2.0 - kShadowOffset / 2.0);
    const bool focused = edit_->hasFocus();
    const bool funky = currentAppearanceMode() == AppearanceMode::funky;
    const QColor error = TDPalette::color(TDPalette::Token::danger);

    // The shadow: 10 points of blur, 6 down, drawn as layered translucent rounded shapes.
    QColor shadow = focused ? error : TDComponentTokens::shadowColor();
    if (focused) shadow.setAlphaF(0.10f);
    for (int i = kShadowBlur / 2; i >= 1; --i) {
        QColor layer = shadow;
        layer.setAlphaF(float(shadow.alphaF() * 0.35 / i));
        painter.setPen(Qt::NoPen);
        painter.setBrush(layer);
        painter.drawRoundedRect(panel.translated(0, kShadowOffset / 2.0).adjusted(-i, -i, i, i), kRadius + i,
                                kRadius + i);
    }

    // The panel: opaque in the funky theme, else a translucent fill standing in for the material.
    QColor fill;
    if (funky) {
        fill = TDPalette::color(TDPalette::Token::controlBorder);
    } else {
        fill = TDPalette::color(TDPalette::Token::panelBackground);
        fill.setAlphaF(0.72f);
    }
    painter.setBrush(fill);
    painter.drawRoundedRect(panel, kRadius, kRadius);

    // The outline: 1 point, inside the shape.
    QColor border = TDPalette::color(TDPalette::Token::hoverFill);
    if (focused) {
        border = error;
        border.setAlphaF(0.55f);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(border, 1));
    painter.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5, kRadius - 0.5);
}

}  // namespace tandrel
