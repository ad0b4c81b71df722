/*
 * Lays out one history entry as a card and paints its rounded background. The constructor turns
 * the entry into display texts once, so the relative time stays as it was until a new card
 * replaces this one. Only the icon can change later, through setIcon(), which also handles the
 * image given at construction.
 */
#include "ui/history/UpdateHistoryCardWidget.h"

#include <QHBoxLayout>
#include <cmath>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/history/UpdateHistoryCard.h"
#include "settings/DisplaySettings.h"
#include "ui/design/ElidedText.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/whatsnew/CardFrame.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

QString qs(const std::string& text) { return QString::fromStdString(text); }

ThemeColour token(Token t, double opacity = 1.0) { return ThemeColour(t, opacity); }

// Builds a label that shows its value literally, so version strings are not read as markup. It has
// no parent until a layout takes it.
QLabel* text(const std::string& value, double size, QFont::Weight weight, const ThemeColour& color, const QString& name) {
    auto* label = new QLabel(qs(value));
    label->setTextFormat(Qt::PlainText);
    label->setFont(scaledFont(size, weight));
    bindTextColour(label, color);
    label->setObjectName(name);
    return label;
}

// Draws the image into a square with round corners at two pixels per point. For an edge of 48 the
// pixmap is 96 by 96 pixels, yet the painter still works in 0 to 48 because the ratio is set
// before it starts. A null image draws nothing and leaves a transparent pixmap of the same size.
QPixmap roundedIcon(const QImage& image, int edge, double radius) {
    const qreal ratio = 2;
    QPixmap pixmap(QSize(edge, edge) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, edge, edge), radius, radius);
    painter.setClipPath(clip);
    // The image is stretched to the full square, so one that is not square loses its proportions.
    painter.drawImage(QRectF(0, 0, edge, edge), image);
    return pixmap;
}

}  // namespace

UpdateHistoryCardWidget::UpdateHistoryCardWidget(const UpdateHistoryEntry& entry, const QImage& icon, double now,
                                                 QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("history.card"));
    const UpdateHistoryCardContent content = UpdateHistoryCardContent::of(entry, now);
    const ThemeColour secondary = token(Token::secondaryText);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(16);

    auto* iconLabel = new QLabel;
    iconLabel->setObjectName(QStringLiteral("history.icon"));
    iconLabel->setFixedSize(48, 48);
    // Must be set before setIcon(), which uses the member without a check.
    icon_ = iconLabel;
    setIcon(icon);
    layout->addWidget(iconLabel);

    auto* middle = new QVBoxLayout;
    middle->setSpacing(4);
    // A name of any length: one line, cut with an ellipsis, whole in the tooltip.
    auto* name = new ElidingLabel;
    name->setFont(scaledFont(13, QFont::DemiBold));
    bindTextColour(name, token(Token::primaryText));
    name->setObjectName(QStringLiteral("history.name"));
    name->setMaximumLines(1);
    name->setFullText(qs(content.appName));
    middle->addWidget(name);
    auto* pills = new QHBoxLayout;
    pills->setSpacing(8);

    // The version pill: from, arrow, to, on blue at 10 %.
    const QColor blue = TDPalette::qcolor(TDPalette::appStoreBlue);
    // The blue is fixed, not a theme token; the alpha goes on a copy, so the text below can use
    // the same colour at full strength.
    auto* pill = new CardFrame(6, [blue] {
        QColor fill = blue;
        fill.setAlphaF(0.10);
        return fill;
    });
    pill->setObjectName(QStringLiteral("history.versions"));
    auto* pillLayout = new QHBoxLayout(pill);
    pillLayout->setContentsMargins(8, 4, 8, 4);
    pillLayout->setSpacing(4);
    pillLayout->addWidget(text(content.fromVersion, 10, QFont::Normal, secondary, QStringLiteral("history.fromVersion")));
    auto* arrow = new QLabel;
    // Follows the text scale with a floor of 8. At scale 1.0, 9 * 1.2 is 10.8 and rounds to 11; at
    // 0.5 it would be 5, so 8 is used. The source symbol shares this size.
    const int arrowSize = std::max(8, int(std::lround(9 * 1.2 * currentTextScale())));
    setSymbolPixmap(arrow, "arrow.right", arrowSize, secondary);
    pillLayout->addWidget(arrow);
    pillLayout->addWidget(text(content.toVersion, 10, QFont::DemiBold, blue, QStringLiteral("history.toVersion")));
    pills->addWidget(pill);

    // The source badge.
    auto* badge = new CardFrame(4, [] { return token(Token::secondaryText, 0.10); });
    badge->setObjectName(QStringLiteral("history.source"));
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(6, 4, 6, 4);
    badgeLayout->setSpacing(4);
    auto* sourceSymbol = new QLabel;
    setSymbolPixmap(sourceSymbol, content.sourceSymbol, arrowSize, secondary);
    badgeLayout->addWidget(sourceSymbol);
    badgeLayout->addWidget(text(content.sourceTitle, 9, QFont::Normal, secondary, QStringLiteral("history.sourceTitle")));
    pills->addWidget(badge);
    pills->addStretch(1);
    middle->addLayout(pills);
    // The stretch gives the middle column the spare width and keeps the times at the right edge.
    layout->addLayout(middle, 1);

    auto* times = new QVBoxLayout;
    times->setSpacing(4);
    QLabel* relative = text(content.relativeTime, 10, QFont::Normal, secondary, QStringLiteral("history.relativeTime"));
    relative->setAlignment(Qt::AlignRight);
    times->addWidget(relative);
    QLabel* clock = text(content.clockTime, 9, QFont::Normal, token(Token::secondaryText, 0.7), QStringLiteral("history.clockTime"));
    clock->setAlignment(Qt::AlignRight);
    times->addWidget(clock);
    layout->addLayout(times);
}

// Replaces the picture in any case, so a null image empties the square again and hasIcon() turns
// false.
void UpdateHistoryCardWidget::setIcon(const QImage& icon) {
    hasIcon_ = !icon.isNull();
    icon_->setPixmap(roundedIcon(icon, 48, 8));
}

void UpdateHistoryCardWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The insets leave room for the shadow inside the widget. At a height of 80 the card ends at
    // 78.5 and the shadow, one lower, at 79.5; anything past 80 would be cut off.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -1.5);
    // A faint shadow one point below, then the panel fill with round corners.
    QPainterPath shadow;
    shadow.addRoundedRect(card.translated(0, 1), 12, 12);
    // 255 * 0.05 is 12.75, cut to an alpha of 12.
    painter.fillPath(shadow, QColor(0, 0, 0, int(255 * 0.05)));
    QPainterPath shape;
    shape.addRoundedRect(card, 12, 12);
    // Painted last, so it covers the shadow except for the strip along the bottom. The colour is
    // read at each paint and thus follows the theme on a repaint.
    painter.fillPath(shape, TDPalette::color(Token::panelBackground));
}

}  // namespace tandrel
