/*
 * Checks the design layer against literal values: palette colours, the detail header's change of
 * arrangement, the sidebar row's look, font sizes, wrapped placeholder text and symbol icons.
 * Plain functions are run through tables of cases, while widgets are shown or resized and then
 * read back through their geometry. The appearance mode, the dark flag and the text scale are
 * shared by the whole process, so a test that changes one sets it again before it ends. The checks
 * around such changes are EXPECTs, which let the closing reset run even after a mismatch.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <cmath>

#include "settings/DisplaySettings.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/detail/DetailWidgets.h"
#include "ui/list/AllAppsRowDelegate.h"
#include "ui/list/ListStatusWidgets.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDResponsiveDetailHeader.h"

namespace tandrel {
namespace {

using TDPalette::Token;

TEST(TDPalette, ResolvesEachTokenForModeAndAppearance) {
    // Passed to resolve() as an argument, so the rows that expect it show that the accent comes
    // from the caller. In funky mode the accent rows expect palette constants instead.
    const PaletteColor accent{0.1, 0.2, 0.3};
    const struct {
        Token token;
        AppearanceMode mode;
        // The drawing appearance, independent of the mode beside it: light mode with dark set to
        // true expects the dark window colour.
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
    // A mismatch doesn't stop the loop, so the message carries the token, mode and flag as numbers
    // to tell which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(TDPalette::resolve(c.token, c.mode, c.dark, accent), c.expected)
            << "token " << int(c.token) << " mode " << int(c.mode) << " dark " << c.dark;
    }
}

TEST(TDPalette, OnlyTheDarkAppearanceGivesDarkValues) {
    EXPECT_TRUE(TDPalette::isDarkAppearance(std::string_view("DarkAqua")));
    EXPECT_FALSE(TDPalette::isDarkAppearance(std::string_view("Aqua")));
    EXPECT_FALSE(TDPalette::isDarkAppearance(std::string_view("HighContrast")));
    // With no appearance name at all the answer is light, the same as for a name that isn't the
    // dark one.
    EXPECT_FALSE(TDPalette::isDarkAppearance(std::nullopt));
}

// color() takes neither mode nor flag: it must read the shared state at each call, so a colour
// kept from before the change would fail here.
TEST(TDPalette, AModeChangeReachesTheNextResolution) {
    const AppearanceMode saved = currentAppearanceMode();
    setCurrentAppearanceMode(AppearanceMode::funky);
    EXPECT_EQ(TDPalette::color(Token::primaryText), TDPalette::qcolor(TDPalette::funkyCream));
    setCurrentAppearanceMode(AppearanceMode::light);
    // Light mode alone doesn't decide the text colour, because light and dark values follow this
    // flag. It has to be false before black can be expected.
    TDPalette::setApplicationIsDark(false);
    EXPECT_EQ(TDPalette::color(Token::primaryText), TDPalette::qcolor(TDPalette::black));
    setCurrentAppearanceMode(saved);
}

TEST(TDResponsiveDetailHeader, SwitchesArrangementAtTheExactWidth) {
    // identity + 16 + 16 + 16 + actions
    EXPECT_TRUE(TDResponsiveDetailHeader::fitsOnOneLine(200, 100, 348));
    // 200 + 48 + 100 = 348 just fits, and one pixel less already stacks.
    EXPECT_FALSE(TDResponsiveDetailHeader::fitsOnOneLine(200, 100, 347));

    auto* identity = new QLabel(QStringLiteral("A rather long application name"));
    auto* actions = new QPushButton(QStringLiteral("Update"));
    TDResponsiveDetailHeader header(identity, actions);
    header.show();
    // The same sum as above with real widgets: 48 stands for the three gaps of 16. The hints are
    // read after show(), once the widgets have their final style and font.
    const int exact = identity->sizeHint().width() + 48 + actions->sizeHint().width();
    header.resize(exact, 80);
    EXPECT_TRUE(header.isOneLine());
    EXPECT_EQ(identity->width(), identity->sizeHint().width());  // never squeezed
    // One pixel under the limit, with more height so that the stacked arrangement has room.
    header.resize(exact - 1, 120);
    // QRect::right() is the last column inside the rectangle. The header is exact - 1 wide, so its
    // own last column is exact - 2, and the actions end there with no margin.
    EXPECT_FALSE(header.isOneLine());
    // Stacked: the actions sit at the right edge under the identity, with 16 points below.
    EXPECT_EQ(actions->geometry().right(), exact - 2);
    EXPECT_GT(actions->y(), identity->y());
    // From top to bottom: the identity, a gap of 12, the actions, then the 16 below them.
    EXPECT_EQ(header.heightForWidth(exact - 1),
              identity->sizeHint().height() + 12 + actions->sizeHint().height() + 16);
}

// A count of 0 is still shown as "0"; only a missing count gives no text. The foreground meant for
// the accent fill goes with the active state alone, whatever hover says.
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
    // The row already exists when the scale changes, so its size hint has to be worked out from
    // the current scale and not from the one it was built with.
    setCurrentTextScale(1.5);
    EXPECT_GT(row.sizeHint().height(), before);
    // The scale is shared, and later tests here compare unscaled font sizes.
    setCurrentTextScale(1.0);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// One token, one size: the detail pane, the sidebar and the list size their fonts in the same unit
// (a design point is a logical pixel), so 13 is 13 pixels in each.
TEST(DesignTokens, OneFontUnitForSidebarListAndDetail) {
    // QFont::pixelSize() returns -1 for a font sized in points, so these checks prove the unit as
    // well as the number.
    EXPECT_EQ(TDComponentTokens::font(13).pixelSize(), 13);
    EXPECT_EQ(detailFont(13).pixelSize(), 13);
    EXPECT_EQ(AllAppsRowDelegate::font(QFont(), 13, QFont::Normal, 1.0).pixelSize(), 13);
    AppSidebarRow row("gearshape", "Settings", std::nullopt, false, [] {});
    // The row is as tall as the larger of its symbol frame and its label's line, plus the padding
    // above and below. Font metrics can be fractional, hence the rounding up to whole pixels.
    const QFontMetricsF expected(TDComponentTokens::font(AppSidebarRow::labelBaseSize));
    EXPECT_EQ(row.sizeHint().height(),
              int(std::ceil(std::max<double>(AppSidebarRow::symbolFrame, expected.height()) +
                            2 * AppSidebarRow::verticalPadding)));
    // 11 x 1.5 = 16.5, which rounds up to 17.
    EXPECT_EQ(TDComponentTokens::font(11, QFont::Normal, 1.5, QFont()).pixelSize(), 17);
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// A long centred text wraps in its full column and keeps every line (the list's placeholders and
// What's New's empty card alike).
TEST(DesignTokens, WrappedCentredTextsUseTheColumnAndKeepEveryLine) {
    UnavailableContentWidget view(QStringLiteral("\u25A6"), QStringLiteral("No Apps Found"),
                                QStringLiteral("Click 'Scan' to search for installed applications, or check Preferences "
                                               "for scan paths. A second sentence makes this text wrap more than once."));
    view.resize(700, 500);
    view.show();
    // The label gets its final geometry only once the pending show and layout events have run.
    QApplication::processEvents();
    auto* description = view.findChild<QLabel*>(QStringLiteral("description"));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->width(), 420);  // the whole column, not the label's narrow preferred width
    // heightForWidth() is the height the wrapped text needs at this width; anything less would cut
    // off lines.
    EXPECT_GE(description->height(), description->heightForWidth(description->width()));
    // Mapped to the view's coordinates before comparing. The tolerance of 2 allows for halves lost
    // when odd widths are divided.
    const QPoint centre = description->mapTo(&view, description->rect().center());
    EXPECT_NEAR(centre.x(), view.width() / 2, 2);

    // In a narrow area the column narrows with it and the text grows taller, still whole.
    view.resize(300, 500);
    QApplication::processEvents();
    // At 300 wide the column may take at most 252, which leaves 48 pixels free across the view.
    EXPECT_LE(description->width(), 300 - 48);
    EXPECT_GE(description->height(), description->heightForWidth(description->width()));
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// Every symbol the views name has a drawn icon, and it is drawn in the appearance's text colour:
// dark on light, light on dark.
TEST(DesignTokens, EverySymbolHasAnIconThatFollowsTheAppearance) {
    // Qt finds theme icons by theme name within these directories, so path and name are both set
    // before the first symbol is looked up. The path is appended only when it is missing.
    if (!QIcon::themeSearchPaths().contains(QStringLiteral("/usr/share/icons")))
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    const char* symbols[] = {
        // sidebar, toolbar and the Updates menu
        "arrow.down.app", "terminal", "checkmark.circle", "clock", "eye.slash", "square.grid.2x2", "apple.logo",
        "cup.and.saucer", "sparkles", "chevron.left.forwardslash.chevron.right", "questionmark.circle",
        "arrow.triangle.2.circlepath", "magnifyingglass", "magnifyingglass.circle.fill", "list.bullet",
        "square.and.arrow.down", "arrow.up.circle.fill",
        // the list's context menus
        "app.badge.fill", "folder.fill", "doc.on.doc", "eye.fill", "play.fill", "forward.fill", "arrow.clockwise",
        // the detail pane, the version branch and What's New
        "arrow.down.circle.fill", "checkmark.circle.fill", "exclamationmark.circle", "exclamationmark.triangle.fill",
        "exclamationmark.arrow.triangle.2.circlepath", "square.stack", "arrow.right", "cpu", "wifi.exclamationmark",
        "globe", "xmark", "xmark.circle.fill", "info.circle", "shippingbox", "arrow.triangle.branch", "text.page.slash",
        // Preferences
        "keyboard", "ellipsis", "record.circle", "exclamationmark.circle.fill", "shield.lefthalf.filled", "gearshape"};
    for (const char* symbol : symbols) EXPECT_TRUE(hasSymbol(symbol)) << symbol;

    // Returns the highest grey level, 0 to 255, among pixels that are more than half opaque, so
    // the clear background and faint edges don't count. An image without such a pixel gives -1,
    // which the check for the dark appearance rejects.
    const auto brightest = [](const QImage& image) {
        int best = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 128) best = std::max(best, qGray(image.pixel(x, y)));
        return best;
    };
    // One icon serves both appearances: each pixmap() call must draw for the flag as it is at that
    // moment, so a pixmap cached from the light drawing would fail the second check.
    const QIcon magnifier = symbolIcon("magnifyingglass");
    TDPalette::setApplicationIsDark(false);
    const int light = brightest(magnifier.pixmap(32, 32).toImage());
    TDPalette::setApplicationIsDark(true);
    const int dark = brightest(magnifier.pixmap(32, 32).toImage());  // the same icon, drawn again
    // Back to light, since the flag outlives this test.
    TDPalette::setApplicationIsDark(false);
    EXPECT_LT(light, 100);
    EXPECT_GT(dark, 180);
}

}  // namespace
}  // namespace tandrel
