// Symbols drawn ahead into pixmaps take the theme in force, and again after a live switch.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>

#include "ui/ThemeSwitch.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/StatusSymbol.h"

namespace tandrel {
namespace {

// The most opaque pixel's colour: the ink the symbol is drawn in.
QColor ink(const QLabel& label) {
    const QImage image = label.pixmap().toImage();
    QColor best(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > best.alpha()) best = image.pixelColor(x, y);
    return best;
}

TEST(ThemeDrawing, SymbolPixmapsFollowALiveThemeSwitch) {
    test::LiveTheme theme;
    QLabel pixmap;
    setSymbolPixmap(&pixmap, "gearshape", 16, TDPalette::Token::primaryText);
    QLabel status;
    showSymbol(&status, "checkmark.circle.fill", 16, TDPalette::Token::primaryText);
    ASSERT_FALSE(pixmap.pixmap().isNull());
    ASSERT_FALSE(status.pixmap().isNull());
    for (const bool dark : {true, false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        theme.set(dark);
        const QColor wanted = TDPalette::color(TDPalette::Token::primaryText);
        for (const QLabel* label : {&pixmap, &status}) {
            const QColor drawn = ink(*label);
            EXPECT_EQ(drawn.lightness() > 128, dark) << drawn.name().toStdString();
            EXPECT_EQ(drawn.rgb(), wanted.rgb());
        }
    }
}

}  // namespace
}  // namespace tandrel
