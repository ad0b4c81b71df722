#pragma once

#include <QColor>
#include <QLabel>
#include <string_view>

namespace tandrel {

// Shows a job status symbol in `label` at `size` pixels in `colour`: the icon theme's icon, or,
// where the theme lacks it, the symbol's one-character stand-in in the same colour.
void setStatusSymbol(QLabel* label, std::string_view symbol, int size, const QColor& colour);

}  // namespace tandrel
