#pragma once

#include <QColor>
#include <QRectF>

#include <optional>

class QPainter;
class QWidget;

namespace tandrel {

// The keyboard focus of a widget that paints itself. Qt's styles mark the focus only on the
// widgets they draw; every widget here that takes the focus and draws itself marks it with this
// ring, so the focus is always seen.

// Whether `widget` shows its focus now: it has the focus and its window's focus last moved by the
// keyboard (a click does not light the ring, as with the styles' own widgets).
bool showsFocusRing(const QWidget& widget);

// Draws the ring inside `rect` with corner radius `radius`: a 2-point line in the accent colour of
// the theme in force, or in `colour` where the widget is itself filled with the accent.
void paintFocusRing(QPainter& painter, const QRectF& rect, double radius, std::optional<QColor> colour = std::nullopt);

// For a widget drawn by a style that hides its focus (a frameless scroll area, a tool button or
// line edit under a borderless style sheet): a ring laid over it while it shows its focus.
void ringFocusOf(QWidget* widget, double radius = 4);

}  // namespace tandrel
