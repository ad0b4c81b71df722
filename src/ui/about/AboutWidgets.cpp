/*
 * Builds the small widgets and colours from which the about screens are put together: text labels,
 * a link-like button and the application icon. Sizes go through the shared component font, and
 * colours are passed on as theme colours and handed to the binding helpers rather than written in
 * as fixed values. The functions keep no state; the widgets come back without a parent, so the
 * caller has to place them in a layout or give them an owner.
 */
#include "ui/about/AboutWidgets.h"

#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QPushButton>
#include <QUrl>

#include "settings/DisplaySettings.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/ThemeBinding.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/shell/TrayStatusItemHost.h"

namespace tandrel::about {

QLabel* text(const std::string& value, double size, QFont::Weight weight, const ThemeColour& colour, bool wrap, bool scaled,
             bool markdown) {
    auto* label = new QLabel;
    label->setTextFormat(markdown ? Qt::MarkdownText : Qt::PlainText);
    label->setText(QString::fromStdString(value));
    // The text scale is read once, here; the label's own font is the base the new one is made
    // from.
    label->setFont(TDComponentTokens::font(size, weight, scaled ? currentTextScale() : 1.0, label->font()));
    bindTextColour(label, colour);
    label->setWordWrap(wrap);
    if (markdown) label->setOpenExternalLinks(true);
    return label;
}

ThemeColour token(TDPalette::Token value, double opacity) { return ThemeColour(value, opacity); }

ThemeColour secondary() { return token(TDPalette::Token::secondaryText); }

QPixmap applicationIcon(int size) {
    // The base icon: the window's own icon carries the update badge.
    return TrayStatusItemHost::iconWithBadge("").pixmap(size, size);
}

QWidget* linkButton(const std::string& title, const std::string& url, double size, const ThemeColour& colour,
                    const std::string& symbol) {
    auto* button = new QPushButton(QString::fromStdString(title));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(QString::fromStdString(url));
    button->setFont(TDComponentTokens::font(size, QFont::Normal, currentTextScale(), button->font()));
    bindStyleSheet(button, [colour] {
        // HexArgb writes the alpha too (#AARRGGBB), so a colour with reduced opacity keeps it in
        // the style sheet.
        return QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }").arg(colour.resolve().name(QColor::HexArgb));
    });
    if (!symbol.empty()) {
        button->setIcon(QIcon(tintedSymbol(symbol, 12, colour)));
        // Right-to-left order puts the symbol after the title instead of before it.
        button->setLayoutDirection(Qt::RightToLeft);
    }
    // The url is captured by value because the click comes long after the caller's string may be
    // gone.
    QObject::connect(button, &QPushButton::clicked, button,
                     [url] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); });
    return button;
}

}  // namespace tandrel::about
