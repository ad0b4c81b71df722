#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>

namespace tandrel {

// Design tokens that are not palette colours.
namespace TDComponentTokens {

// The ease-out animation of hover and selection changes.
inline constexpr int interactionAnimationMilliseconds = 150;
inline QEasingCurve interactionAnimationCurve() { return QEasingCurve(QEasingCurve::OutCubic); }

// The title of a titled glass panel: the toolkit's secondary label colour.
QColor sectionTitleColor();
// The resting shadow of the search field: black at 10 %.
QColor shadowColor();

// A text size of the designs in this program's one unit: a design point is one logical pixel (as
// on the displays the sizes were chosen for), times `textScale`, rounded to whole pixels. Every
// view sizes its fonts through this, so one token gives one size in the sidebar, the list and the
// detail pane.
QFont font(double size, QFont::Weight weight, double textScale, QFont base);
QFont font(double size, QFont::Weight weight = QFont::Normal);  // the application font, the text scale

}  // namespace TDComponentTokens

}  // namespace tandrel
