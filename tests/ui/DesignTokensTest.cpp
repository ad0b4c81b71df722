#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "settings/DisplaySettings.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDResponsiveDetailHeader.h"

namespace tandrel {
namespace {

using TDPalette::Token;

TEST(TDPalette, ResolvesEachTokenForModeAndAppearance) {
    const PaletteColor accent{0.1, 0.2, 0.3};
    const struct {
        Token token;
        AppearanceMode mode;
        bool dark;
        PaletteColor expected;
    } cases[] = {
        // Funky wins whatever the drawing appearance is.
        {Token::windowBackground, AppearanceMode::funky, false, TDPalette::funkyWindow},
        {Token::windowBackground, AppearanceMode::funky, true, TDPalette::funkyWindow},
        // Light and dark follow the drawing appearance, not the mode.
        {Token::windowBackground, AppearanceMode::light, true, TDPalette::darkWindow},
        {Token::windowBackground, AppearanceMode::dark, false, TDPalette::lightWindow},
        {Token::sidebarBackground, AppearanceMode::automatic, false, TDPalette::lightSidebar},
        // The two funky exceptions.
        {Token::secondaryText, AppearanceMode::light, false, TDPalette::black.withAlpha(0.55)},
        {Token::secondaryText, AppearanceMode::dark, true, TDPalette::white.withAlpha(0.55)},
        {Token::secondaryText, AppearanceMode::funky, true, TDPalette::funkyCream.withAlpha(0.60)},
        {Token::selectedRowFill, AppearanceMode::dark, true, TDPalette::white.withAlpha(0.06)},
        {Token::selectedRowFill, AppearanceMode::funky, false, TDPalette::funkyOrange.withAlpha(0.08)},
        // Borders share light and dark values and differ only in funky.
        {Token::controlBorder, AppearanceMode::funky, false, TDPalette::funkyControlBorder},
        {Token::panelBorder, AppearanceMode::funky, false, TDPalette::funkyPanelBorder},
        {Token::panelBorder, AppearanceMode::dark, true, TDPalette::darkBorder},
        // Mode tokens.
        {Token::accent, AppearanceMode::dark, true, accent},
        {Token::accent, AppearanceMode::funky, false, TDPalette::funkyPurple},
        {Token::accentMuted, AppearanceMode::light, false, accent.withAlpha(0.7)},
        {Token::accentMuted, AppearanceMode::funky, false, TDPalette::funkyLavender},
        {Token::success, AppearanceMode::funky, true, TDPalette::successGreen},
        {Token::badge, AppearanceMode::light, false, TDPalette::badgeRed},
        {Token::badge, AppearanceMode::funky, false, TDPalette::funkyRed},
        {Token::danger, AppearanceMode::dark, true, TDPalette::dangerRed},
        {Token::danger, AppearanceMode::funky, true, TDPalette::funkyRed},
        {Token::warning, AppearanceMode::funky, true, TDPalette::funkyOrange},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TDPalette::resolve(c.token, c.mode, c.dark, accent), c.expected)
            << "token " << int(c.token) << " mode " << int(c.mode) << " dark " << c.dark;
    }
}

TEST(TDPalette, OnlyTheDarkAppearanceGivesDarkValues) {
    EXPECT_TRUE(TDPalette::isDarkAppearance(std::string_view("DarkAqua")));
    EXPECT_FALSE(TDPalette::isDarkAppearance(std::string_view("Aqua")));
    EXPECT_FALSE(TDPalette::isDarkAppearance(std::string_view("HighContrast")));
    EXPECT_FALSE(TDPalette::isDarkAppearance(std::nullopt));
}

TEST(TDPalette, AModeChangeReachesTheNextResolution) {
    const AppearanceMode saved = currentAppearanceMode();
    setCurrentAppearanceMode(AppearanceMode::funky);
    EXPECT_EQ(TDPalette::color(Token::primaryText), TDPalette::qcolor(TDPalette::funkyCream));
    setCurrentAppearanceMode(AppearanceMode::light);
    TDPalette::setApplicationIsDark(false);
    EXPECT_EQ(TDPalette::color(Token::primaryText), TDPalette::qcolor(TDPalette::black));
    setCurrentAppearanceMode(saved);
}

TEST(TDResponsiveDetailHeader, SwitchesArrangementAtTheExactWidth) {
    // identity + 16 + 16 + 16 + actions
    EXPECT_TRUE(TDResponsiveDetailHeader::fitsOnOneLine(200, 100, 348));
    EXPECT_FALSE(TDResponsiveDetailHeader::fitsOnOneLine(200, 100, 347));

    auto* identity = new QLabel(QStringLiteral("A rather long application name"));
    auto* actions = new QPushButton(QStringLiteral("Update"));
    TDResponsiveDetailHeader header(identity, actions);
    header.show();
    const int exact = identity->sizeHint().width() + 48 + actions->sizeHint().width();
    header.resize(exact, 80);
    EXPECT_TRUE(header.isOneLine());
    EXPECT_EQ(identity->width(), identity->sizeHint().width());  // never squeezed
    header.resize(exact - 1, 120);
    EXPECT_FALSE(header.isOneLine());
    // Stacked: the actions sit at the right edge under the identity, with 16 points below.
    EXPECT_EQ(actions->geometry().right(), exact - 2);
    EXPECT_GT(actions->y(), identity->y());
    EXPECT_EQ(header.heightForWidth(exact - 1),
              identity->sizeHint().height() + 12 + actions->sizeHint().height() + 16);
}

TEST(AppSidebarRow, LookFollowsActiveHoverAndCount) {
    const struct {
        bool active;
        bool hovered;
        std::optional<long long> count;
        std::optional<Token> background;
        std::optional<std::string> countText;
    } cases[] = {
        {false, false, std::nullopt, std::nullopt, std::nullopt},
        {false, true, 0, Token::selectedRowFill, "0"},
        {true, false, 12, Token::accent, "12"},
        {true, true, std::nullopt, Token::accent, std::nullopt},  // hover leaves the active row alone
    };
    for (const auto& c : cases) {
        const auto look = AppSidebarRow::look(c.active, c.hovered, c.count);
        EXPECT_EQ(look.background, c.background);
        EXPECT_EQ(look.countText, c.countText);
        EXPECT_EQ(look.onAccentForeground, c.active);
    }
}

TEST(AppSidebarRow, ClickRunsTheActionAndTheLabelIsTheTooltip) {
    int clicks = 0;
    AppSidebarRow row("gearshape", "Settings", std::nullopt, false, [&] { ++clicks; });
    row.resize(200, row.sizeHint().height());
    row.click();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(row.toolTip(), QStringLiteral("Settings"));
    const double before = row.sizeHint().height();
    setCurrentTextScale(1.5);
    EXPECT_GT(row.sizeHint().height(), before);
    setCurrentTextScale(1.0);
}

}  // namespace
}  // namespace tandrel
