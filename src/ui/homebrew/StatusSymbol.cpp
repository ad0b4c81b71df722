#include "ui/homebrew/StatusSymbol.h"
#include "ui/design/ThemeBinding.h"

#include "app/homebrew/TerminalPanelModel.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "settings/Localization.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tandrel {

namespace {

// The stand-in character, where the font draws it; else a bullet, which every font has.
QString drawableGlyph(std::string_view symbol, const QFont& font) {
    const QString glyph = QString::fromStdString(TerminalPanelModel::statusGlyph(symbol));
    const QFontMetrics metrics(font);
    for (const char32_t codePoint : glyph.toUcs4())
        if (!metrics.inFontUcs4(codePoint)) return QStringLiteral("\u2022");
    return glyph;
}

// Runs again on each theme change, as the colour is baked into the pixmap. The two branches can
// follow each other on one label: setting a pixmap removes the text, and setting text removes the
// pixmap.
void drawSymbol(QLabel* label, const std::string& symbol, int size, const QColor& colour) {
    if (hasSymbol(symbol)) {
        label->setPixmap(tintedSymbol(symbol, size, colour));
        return;
    }
    label->setPixmap({});
    QFont font = label->font();
    font.setPixelSize(size);
    label->setFont(font);
    label->setText(drawableGlyph(symbol, font));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);  // a label inside a list draws with Text
    label->setPalette(palette);
}

}  // namespace

void setStatusSymbol(QLabel* label, std::string_view symbol, int size, ThemeColour colour) {
    label->setObjectName(QStringLiteral("statusSymbol"));
    showSymbol(label, symbol, size, std::move(colour));
}

void showSymbol(QLabel* label, std::string_view symbol, int size, ThemeColour colour) {
    // Keeps the symbol's name readable on the label, whichever of the two forms is drawn.
    label->setProperty("symbol", QString::fromUtf8(symbol.data(), qsizetype(symbol.size())));
    label->setAlignment(Qt::AlignCenter);
    // The name is copied into a string because the drawing runs again after the caller's view may
    // be gone. The cast relies on the target being the label bound here.
    bindThemeDrawing(label, [name = std::string(symbol), size, colour = std::move(colour)](QWidget* target) {
        drawSymbol(static_cast<QLabel*>(target), name, size, colour.resolve());
    });
}

// The page has no parent, so the caller must place it in a widget that will own it. The message
// starts out empty. The retry function must be callable, as a click invokes it directly.
ErrorPage makeErrorPage(int symbolSize, std::optional<int> textPixels, int sideMargin, std::function<void()> retry) {
    const ThemeColour warning = TDPalette::Token::warning;
    ErrorPage made;
    made.page = new QWidget;
    auto* stack = new QVBoxLayout(made.page);
    // A positive margin also sets the top and bottom to 0: 20 gives 20, 0, 20, 0. Zero leaves the
    // layout's default margins on all sides.
    if (sideMargin > 0) stack->setContentsMargins(sideMargin, 0, sideMargin, 0);
    stack->setSpacing(12);
    // This stretch and the one at the end share the spare height equally, which centres the block;
    // the pair around the message does the same for the width.
    stack->addStretch(1);
    auto* line = new QHBoxLayout;
    auto* symbol = new QLabel;
    setStatusSymbol(symbol, "exclamationmark.triangle.fill", symbolSize, warning);
    made.message = new QLabel;
    made.message->setObjectName(QStringLiteral("error"));
    made.message->setTextFormat(Qt::PlainText);
    made.message->setWordWrap(true);
    if (textPixels) {
        QFont font = made.message->font();
        font.setPixelSize(*textPixels);
        made.message->setFont(font);
    }
    bindTextColour(made.message, warning);
    line->addStretch(1);
    line->addWidget(symbol, 0, Qt::AlignTop);
    line->addWidget(made.message);
    line->addStretch(1);
    stack->addLayout(line);
    made.retry = new QPushButton(QString::fromStdString(std::string(localized("Retry"))));
    made.retry->setObjectName(QStringLiteral("retry"));
    QObject::connect(made.retry, &QPushButton::clicked, made.retry, [retry = std::move(retry)] { retry(); });
    stack->addWidget(made.retry, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return made;
}

}  // namespace tandrel
