#pragma once

#include <QColor>
#include <QEasingCurve>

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

}  // namespace TDComponentTokens

}  // namespace tandrel
