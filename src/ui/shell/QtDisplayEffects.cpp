/*
 * Applies a light or dark look to the whole application. Both appearance setters store the wanted
 * appearance and call apply(), which settles on dark or light, builds a palette from the TDPalette
 * tokens, hands it to the application and its top-level windows, and then refreshes the theme
 * bindings. Activation requests are passed on to QtApplicationControl.
 */
#include "ui/shell/QtDisplayEffects.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/shell/QtApplicationControl.h"

namespace tandrel {

namespace {

// Resolves a token for the given darkness rather than the application's current one, always with
// the same blue accent.
QColor token(TDPalette::Token name, bool dark) {
    PaletteColor accent{0.0, 0.478, 1.0};
    return TDPalette::qcolor(TDPalette::resolve(name, currentAppearanceMode(), dark, accent));
}

}  // namespace

QtDisplayEffects::QtDisplayEffects(QtApplicationControl& application) : application_(application) {
    // Sampled before the style and palette are replaced, since later the colour would be our own.
    // Lightness runs from 0 to 255: a window grey of 30 counts as dark, 240 as light.
    systemIsDark_ = QApplication::palette().color(QPalette::Window).lightness() < 128;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

// Calling setColor() without a group fills the active, inactive and disabled groups alike, so the
// Disabled lines at the end must stay after the general ones or they would be overwritten.
QPalette QtDisplayEffects::paletteFor(bool dark) {
    using TDPalette::Token;
    QPalette palette;
    const QColor window = token(Token::windowBackground, dark);
    const QColor panel = token(Token::panelBackground, dark);
    const QColor text = token(Token::primaryText, dark);
    const QColor secondary = token(Token::secondaryText, dark);
    const QColor accent = token(Token::accent, dark);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, panel);
    palette.setColor(QPalette::AlternateBase, token(Token::sidebarBackground, dark));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, panel);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, panel);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, secondary);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, TDPalette::qcolor(TDPalette::onAccent));
    palette.setColor(QPalette::Mid, token(Token::controlBorder, dark));
    palette.setColor(QPalette::Midlight, token(Token::panelBorder, dark));
    // Light and Dark have no token of their own and are derived: lighter(110) raises a brightness
    // of 200 to 220, darker(120) lowers 120 to 100.
    palette.setColor(QPalette::Light, panel.lighter(110));
    palette.setColor(QPalette::Dark, token(Token::controlBorder, dark).darker(120));
    palette.setColor(QPalette::Disabled, QPalette::Text, token(Token::tertiaryText, dark));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, token(Token::tertiaryText, dark));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, token(Token::tertiaryText, dark));
    return palette;
}

// Replaces any style sheet the window already has. The sheet also reaches the window's children,
// and having one is what makes apply() polish the window again.
void QtDisplayEffects::applyThinScrollBars(QWidget* window) {
    if (!window) return;
    window->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 8px; background: transparent; margin: 2px; }"
        "QScrollBar:horizontal { height: 8px; background: transparent; margin: 2px; }"
        "QScrollBar::handle { background: rgba(128, 128, 128, 110); border-radius: 3px; min-height: 24px; min-width: 24px; }"
        "QScrollBar::handle:hover { background: rgba(128, 128, 128, 170); }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"));
}

void QtDisplayEffects::setApplicationAppearance(const std::optional<std::string>& appearance) {
    appearance_ = appearance;
    apply();
}

// Shares appearance_ with setApplicationAppearance(), so the last call of either wins for the
// application and all its windows.
void QtDisplayEffects::setWindowAppearances(const std::optional<std::string>& appearance) {
    appearance_ = appearance;
    apply();
}

void QtDisplayEffects::apply() {
    // Without a chosen appearance the look falls back to what the system had when this object was
    // made.
    const bool dark = appearance_ ? TDPalette::isDarkAppearance(std::string_view(*appearance_)) : systemIsDark_;
    TDPalette::setApplicationIsDark(dark);
    const QPalette palette = paletteFor(dark);
    QApplication::setPalette(palette);
    // Widgets under a style sheet keep the palette they were polished with: hand it to each window
    // and polish again.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        widget->setPalette(palette);
        if (!widget->styleSheet().isEmpty()) widget->setStyleSheet(widget->styleSheet());
        widget->update();
    }
    // Comes last, when the dark flag and the new palettes are already in place.
    reapplyThemeBindings();
}

void QtDisplayEffects::setActivationPolicy(ActivationPolicy policy) { application_.setActivationPolicy(policy); }

void QtDisplayEffects::activateIgnoringOtherApps() { application_.activateIgnoringOtherApps(); }

}  // namespace tandrel
