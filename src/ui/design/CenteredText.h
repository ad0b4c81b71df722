#pragma once

class QLabel;
class QWidget;

namespace tandrel {

// A word-wrapped, centred text inside a column of a layout: the label takes the column's whole
// width up to `maximumWidth`, centred in it, and the layout gives it the height its lines need at
// that width (a wrapped label placed with a centring alignment instead gets its narrow preferred
// width, wraps too early and loses lines). Returns the row to add to the layout, without an
// alignment; the label becomes its child.
QWidget* centredWrappedText(QLabel* label, int maximumWidth);

}  // namespace tandrel
