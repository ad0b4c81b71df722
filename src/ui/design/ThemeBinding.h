#pragma once

#include <functional>

#include <QColor>
#include <QString>

#include "ui/design/TDPalette.h"

class QWidget;

namespace tandrel {

// A colour as the theme gives it: a palette token at an opacity, resolved each time it is read,
// or a fixed colour. It reads as a QColor wherever one is wanted.
class ThemeColour {
public:
    ThemeColour(TDPalette::Token token, double opacity = 1.0);  // NOLINT: a token is a colour
    ThemeColour(const QColor& fixed);                           // NOLINT
    ThemeColour(Qt::GlobalColor fixed);                         // NOLINT
    explicit ThemeColour(std::function<QColor()> resolve);

    QColor resolve() const { return resolve_(); }
    operator QColor() const { return resolve_(); }  // NOLINT: read where a QColor is wanted

private:
    std::function<QColor()> resolve_;
};

// A widget that sets its own colours keeps them across a change of the application's palette,
// unlike the colours it inherits. These bindings resolve the colour again each time the palette
// changes (a live switch between light and dark) or the widget is styled again, so no widget keeps
// the theme it was built in.
// Binding the same kind again on a widget replaces the earlier binding.

// The text roles (WindowText, Text, ButtonText).
void bindTextColour(QWidget* widget, ThemeColour colour);
// The Window role (the fill of an auto-filled widget or a line's colour).
void bindWindowColour(QWidget* widget, ThemeColour colour);
// A style sheet that names palette colours.
void bindStyleSheet(QWidget* widget, std::function<QString()> sheet);
// Anything else the widget draws ahead in theme colours (a symbol's tinted pixmap): `draw` runs now
// and again on each change.
void bindThemeDrawing(QWidget* widget, std::function<void(QWidget*)> draw);

// Resolves every binding again; the application shell calls it once it has put a new palette in
// force. Widgets under a style sheet miss Qt's own palette events, so the bindings do not wait for them.
void reapplyThemeBindings();

// A token's colour now, with its opacity multiplied by `opacity`.
QColor tokenColour(TDPalette::Token token, double opacity = 1.0);

}  // namespace tandrel
