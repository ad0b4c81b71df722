#include "ui/design/TDComponentTokens.h"

#include <QApplication>
#include <QPalette>

#include "ui/design/TDPalette.h"

namespace tandrel::TDComponentTokens {

QColor sectionTitleColor() { return QApplication::palette().color(QPalette::PlaceholderText); }

QColor shadowColor() { return TDPalette::qcolor(TDPalette::black.withAlpha(0.10)); }

}  // namespace tandrel::TDComponentTokens
