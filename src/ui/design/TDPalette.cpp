/*
 * Maps a colour token to a concrete colour in two stages. resolve depends only on its arguments:
 * token, mode, darkness and accent. color gathers those inputs from the running process and passes
 * the result through qcolor. The darkness is a process-wide flag that reads as light until
 * setApplicationIsDark is called.
 */
#include "ui/design/TDPalette.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <atomic>

namespace tandrel::TDPalette {

namespace {

struct AppearanceValues {
    PaletteColor light;
    PaletteColor dark;
    PaletteColor funky;
};

// Only the appearance tokens have a row here. A mode token would fall to the default, three opaque
// blacks, so resolve has to answer those before it calls this.
AppearanceValues appearanceValues(Token token) {
    switch (token) {
        case Token::panelBackground: return {lightPanel, darkPanel, funkyPanel};
        case Token::windowBackground: return {lightWindow, darkWindow, funkyWindow};
        case Token::sidebarBackground: return {lightSidebar, darkSidebar, funkySidebar};
        case Token::controlBorder: return {lightBorder, darkBorder, funkyControlBorder};
        case Token::panelBorder: return {lightBorder, darkBorder, funkyPanelBorder};
        case Token::primaryText: return {black, white, funkyCream};
        case Token::secondaryText: return {black.withAlpha(0.55), white.withAlpha(0.55), funkyCream.withAlpha(0.60)};
        case Token::tertiaryText: return {black.withAlpha(0.45), white.withAlpha(0.45), funkyCream.withAlpha(0.45)};
        case Token::quaternaryText: return {black.withAlpha(0.40), white.withAlpha(0.40), funkyCream.withAlpha(0.40)};
        case Token::hoverFill: return {black.withAlpha(0.10), white.withAlpha(0.10), funkyCream.withAlpha(0.10)};
        case Token::subtleFill: return {black.withAlpha(0.08), white.withAlpha(0.08), funkyCream.withAlpha(0.08)};
        case Token::selectedRowFill: return {black.withAlpha(0.06), white.withAlpha(0.06), funkyOrange.withAlpha(0.08)};
        default: return {};
    }
}

// Atomic, so a read on one thread and a write on another do not race.
std::atomic<bool> applicationDark{false};

}  // namespace

bool isDarkAppearance(const std::optional<std::string_view>& appearance) {
    // No appearance counts as light, and so does a name other than the exact dark one.
    return appearance && *appearance == kDarkAppearance;
}

PaletteColor resolve(Token token, AppearanceMode mode, bool darkAppearance, PaletteColor systemAccent) {
    const bool funky = mode == AppearanceMode::funky;
    switch (token) {
        case Token::accent: return funky ? funkyPurple : systemAccent;
        // withAlpha replaces the accent's opacity with 0.7 and does not multiply it.
        case Token::accentMuted: return funky ? funkyLavender : systemAccent.withAlpha(0.7);
        case Token::badge: return funky ? funkyRed : badgeRed;
        case Token::success: return successGreen;
        case Token::warning: return funky ? funkyOrange : warningOrange;
        case Token::danger: return funky ? funkyRed : dangerRed;
        default: break;
    }
    const AppearanceValues values = appearanceValues(token);
    // Tested before the darkness, which therefore has no effect in the funky theme.
    if (funky) return values.funky;
    return darkAppearance ? values.dark : values.light;
}

QColor qcolor(PaletteColor value) { return QColor::fromRgbF(float(value.red), float(value.green), float(value.blue), float(value.alpha)); }

QColor color(Token token) {
    // The accent used while no application object exists, when there is no palette to ask.
    PaletteColor accent{0.0, 0.478, 1.0};
    if (qApp) {
        const QColor highlight = QApplication::palette().color(QPalette::Active, QPalette::Highlight);
        accent = {highlight.redF(), highlight.greenF(), highlight.blueF(), 1.0};
    }
    return qcolor(resolve(token, currentAppearanceMode(), applicationIsDark(), accent));
}

bool applicationIsDark() { return applicationDark.load(); }
void setApplicationIsDark(bool dark) { applicationDark.store(dark); }

}  // namespace tandrel::TDPalette
