#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <optional>
#include <string_view>

#include "ui/design/ThemeBinding.h"

namespace tandrel {

// Shows a job status symbol in `label` at `size` pixels in `colour`: the icon theme's icon, or,
// where the theme lacks it, the symbol's one-character stand-in in the same colour (a plain bullet
// where the label's font has no such character either). A theme colour is resolved again whenever
// the theme changes.
void setStatusSymbol(QLabel* label, std::string_view symbol, int size, ThemeColour colour);
// The same for any symbol of the Homebrew screens (a header's, a summary's): the icon, or its
// one-character stand-in, never an empty space nor a missing-character box.
void showSymbol(QLabel* label, std::string_view symbol, int size, ThemeColour colour);

// A Homebrew screen's error page: the orange warning symbol beside the message, "Retry" below,
// centred. `textPixels` sets the message's font size (none keeps the default font).
struct ErrorPage {
    QWidget* page = nullptr;
    QLabel* message = nullptr;   // object name "error"
    QPushButton* retry = nullptr;  // object name "retry"
};
ErrorPage makeErrorPage(int symbolSize, std::optional<int> textPixels, int sideMargin, std::function<void()> retry);

}  // namespace tandrel
