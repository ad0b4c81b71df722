#include "ui/homebrew/StatusSymbol.h"

#include "app/homebrew/TerminalPanelModel.h"
#include "ui/design/SymbolIcon.h"

namespace tandrel {

void setStatusSymbol(QLabel* label, std::string_view symbol, int size, const QColor& colour) {
    label->setObjectName(QStringLiteral("statusSymbol"));
    label->setProperty("symbol", QString::fromUtf8(symbol.data(), qsizetype(symbol.size())));
    label->setAlignment(Qt::AlignCenter);
    if (hasSymbol(symbol)) {
        label->setPixmap(tintedSymbol(symbol, size, colour));
        return;
    }
    label->setPixmap({});
    label->setText(QString::fromStdString(TerminalPanelModel::statusGlyph(symbol)));
    QFont font = label->font();
    font.setPixelSize(size);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);  // a label inside a list draws with Text
    label->setPalette(palette);
}

}  // namespace tandrel
