/*
 * Paints the card's fill and border along one rounded path and takes scaled fonts from the
 * component tokens.
 */
#include "ui/whatsnew/CardFrame.h"

#include <QPainter>
#include <QPainterPath>
#include <utility>

#include "settings/DisplaySettings.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

CardFrame::CardFrame(double radius, std::function<QColor()> fill, std::function<QColor()> border, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), border_(std::move(border)) {}

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // A pen 1 wide is centred on the path, so the half-unit inset keeps the border inside: at
    // width 100 the path runs from 0.5 to 99.5.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    if (fill_) painter.fillPath(shape, fill_());
    if (border_) {
        painter.setPen(QPen(border_(), 1));
        painter.drawPath(shape);
    }
}

QFont scaledFont(double size, QFont::Weight weight) { return TDComponentTokens::font(size, weight); }

}  // namespace tandrel
