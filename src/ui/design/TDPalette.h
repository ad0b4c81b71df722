#pragma once

#include <optional>
#include <string_view>

#include "settings/DisplaySettings.h"

class QColor;

namespace tandrel {

// An sRGB colour with its opacity, each component 0...1.
struct PaletteColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    PaletteColor withAlpha(double value) const { return {red, green, blue, value}; }
    bool operator==(const PaletteColor&) const = default;
};

// The colours of the program. Every window takes its backgrounds, borders, text and status colours
// from these tokens, which are resolved each time they are drawn: in the funky theme every token
// takes its funky value; otherwise appearance tokens follow the appearance the widget is drawn with
// (light or dark) and mode tokens take their ordinary value. The palette reads only the process-wide
// copy of the appearance setting (currentAppearanceMode) and the drawing appearance it is given.
namespace TDPalette {

// Raw colours (opaque sRGB).
inline constexpr PaletteColor lightPanel{0.98, 0.98, 0.98};
inline constexpr PaletteColor lightWindow{0.95, 0.95, 0.95};
inline constexpr PaletteColor lightSidebar{0.92, 0.92, 0.92};
inline constexpr PaletteColor lightBorder{0.85, 0.85, 0.85};
inline constexpr PaletteColor darkPanel{0.14, 0.14, 0.14};
inline constexpr PaletteColor darkWindow{0.11, 0.11, 0.11};
inline constexpr PaletteColor darkSidebar{0.13, 0.13, 0.13};
inline constexpr PaletteColor darkBorder{0.20, 0.20, 0.20};
inline constexpr PaletteColor funkyPanel{0.14, 0.11, 0.09};
inline constexpr PaletteColor funkyWindow{0.10, 0.07, 0.06};
inline constexpr PaletteColor funkySidebar{0.12, 0.09, 0.07};
inline constexpr PaletteColor funkyControlBorder{0.22, 0.16, 0.12};
inline constexpr PaletteColor funkyPanelBorder{0.26, 0.19, 0.14};
inline constexpr PaletteColor funkyCream{0.96, 0.90, 0.82};
inline constexpr PaletteColor funkyPurple{0.60, 0.33, 0.86};
inline constexpr PaletteColor funkyLavender{0.75, 0.52, 0.95};
inline constexpr PaletteColor funkyOrange{0.95, 0.62, 0.07};
inline constexpr PaletteColor funkyRed{0.88, 0.40, 0.25};
inline constexpr PaletteColor successGreen{0.13, 0.77, 0.29};
inline constexpr PaletteColor warningOrange{0.96, 0.60, 0.04};
inline constexpr PaletteColor dangerRed{0.85, 0.28, 0.28};
inline constexpr PaletteColor badgeRed{0.85, 0.28, 0.32};
inline constexpr PaletteColor homebrewOrange{1.0, 0.5, 0.0};
inline constexpr PaletteColor appStoreBlue{0.0, 0.478, 1.0};
inline constexpr PaletteColor white{1, 1, 1};
inline constexpr PaletteColor black{0, 0, 0};

// Fixed constants.
inline constexpr PaletteColor onAccent = white;

enum class Token {
    // Appearance tokens: light, dark and funky values.
    panelBackground,
    windowBackground,
    sidebarBackground,
    controlBorder,
    panelBorder,
    primaryText,
    secondaryText,
    tertiaryText,
    quaternaryText,
    hoverFill,
    subtleFill,
    selectedRowFill,
    // Mode tokens: one value outside funky, one in it.
    accent,
    accentMuted,
    badge,
    success,
    warning,
    danger,
};

// The drawing appearance: a named appearance ("Aqua", "DarkAqua" or another), or none.
// Only a best match of the dark appearance gives the dark values.
bool isDarkAppearance(const std::optional<std::string_view>& appearance);

// A token's value for the mode, the drawing appearance (dark or not) and the system's control
// accent colour (used by the two accent tokens outside the funky theme).
PaletteColor resolve(Token token, AppearanceMode mode, bool darkAppearance, PaletteColor systemAccent);

// The same for the process-wide appearance mode, the appearance the application draws with now
// and the desktop's highlight colour, as a Qt colour. Called while painting, so a change of the
// mode reaches every widget at its next repaint.
QColor color(Token token);
QColor qcolor(PaletteColor value);

// The appearance the application draws with now, set by the application shell when the
// appearance setting is applied (dark for the dark and funky themes; for auto, the desktop's).
bool applicationIsDark();
void setApplicationIsDark(bool dark);

}  // namespace TDPalette

}  // namespace tandrel
