#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <string>

#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"

class QWidget;

namespace tandrel {

// Small pieces shared by the About window, the About section and the release screen.
namespace about {

// A label of `size` points times the text scale (or fixed when `scaled` is false) in `colour`;
// plain text unless `markdown`.
QLabel* text(const std::string& value, double size, QFont::Weight weight, const ThemeColour& colour, bool wrap = false,
             bool scaled = true, bool markdown = false);
ThemeColour token(TDPalette::Token token, double opacity = 1.0);
// The palette's secondary text colour of the appearance in force.
ThemeColour secondary();
// The running program's icon at `size` points.
QPixmap applicationIcon(int size);
// A link-style button that opens `url` with the system's default handler.
QWidget* linkButton(const std::string& title, const std::string& url, double size, const ThemeColour& colour,
                    const std::string& symbol = {});

}  // namespace about
}  // namespace tandrel
