#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <optional>
#include <string_view>

#include "ui/design/ThemeBinding.h"

class QLabel;

namespace tandrel {

// The icon standing in for a system symbol name ("arrow.triangle.2.circlepath", "gearshape", ...):
// the desktop icon theme's symbolic icon for the same idea, drawn in one colour. Without `tint` it
// takes the primary text colour of the appearance in force whenever it is drawn (the secondary one
// when disabled), so it stays visible in light and dark mode; a theme token as `tint` is likewise
// resolved at each drawing. Empty for a name the table lacks.
QIcon symbolIcon(std::string_view symbolName, std::optional<ThemeColour> tint = std::nullopt);
// The symbol drawn once at `size` points in `colour` (transparent when the table lacks it).
QPixmap tintedSymbol(std::string_view symbolName, int size, const QColor& colour);
// Shows the symbol in `label` as a pixmap of `size` points in `colour`, drawn again whenever the
// theme changes (a pixmap keeps the colours it was drawn in).
void setSymbolPixmap(QLabel* label, std::string_view symbolName, int size, ThemeColour colour);
// Whether the table maps the name to an icon the theme in force provides.
bool hasSymbol(std::string_view symbolName);
// Chooses where the symbols come from: the desktop's icon theme, or Adwaita's without a desktop
// session (whose theme would be the bare hicolor, with no symbolic icons). Once, after the
// application object exists.
void useSymbolTheme();

}  // namespace tandrel
