/*
 * Turns design sizes and colour tokens into Qt fonts and colours; the title colour and the short
 * font overload read the application's state at each call.
 */
#include "ui/design/TDComponentTokens.h"

#include <QApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>

#include "settings/DisplaySettings.h"
#include "ui/design/TDPalette.h"

namespace tandrel::TDComponentTokens {

QColor sectionTitleColor() { return QApplication::palette().color(QPalette::PlaceholderText); }

QColor shadowColor() { return TDPalette::qcolor(TDPalette::black.withAlpha(0.10)); }

QFont font(double size, QFont::Weight weight, double textScale, QFont base) {
    // At scale 1.25 a size of 13 gives 16.25, so 16 pixels. The floor of 1 is there because Qt
    // rejects pixel sizes of 0 or less.
    base.setPixelSize(std::max(1, int(std::lround(size * textScale))));
    base.setWeight(weight);
    return base;
}

QFont font(double size, QFont::Weight weight) { return font(size, weight, currentTextScale(), QApplication::font()); }

}  // namespace tandrel::TDComponentTokens
