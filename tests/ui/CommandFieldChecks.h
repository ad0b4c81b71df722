#pragma once

// What every field that shows a command to copy must show: the whole command, as many lines as it
// needs at the field's width (at least `minimumLines`), each line broken at a space and never
// inside a word, the field tall enough for all of them.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>

#include "ui/design/CommandField.h"

namespace tandrel::test {

inline void expectWrappedOnlyAtSpaces(const CommandField& field, const QString& command, int minimumLines) {
    const QPlainTextEdit& text = *field.textField();
    QTextDocument* document = text.document();
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document->documentLayout());
    ASSERT_NE(layout, nullptr);
    QStringList shown;
    int lines = 0;
    qreal height = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        height += layout->blockBoundingRect(block).height();
        const QTextLayout* blockLayout = block.layout();
        QString blockText;
        for (int i = 0; i < blockLayout->lineCount(); ++i) {
            const QTextLine line = blockLayout->lineAt(i);
            QString part = block.text().mid(line.textStart(), line.textLength());
            part.remove(QChar(0x2060));
            ++lines;
            if (i + 1 < blockLayout->lineCount()) {
                EXPECT_TRUE(part.endsWith(QLatin1Char(' '))) << "line " << lines << " \"" << part.toStdString()
                                                             << "\" is broken inside a word";
            }
            blockText += part;
            // What a line shows lies within the field, unless one word alone is wider than it.
            if (part.trimmed().contains(QLatin1Char(' '))) {
                EXPECT_LE(line.naturalTextWidth(), text.viewport()->width()) << part.toStdString();
            }
        }
        shown << blockText;
    }
    EXPECT_EQ(shown.join(QLatin1Char('\n')), command);
    EXPECT_GE(lines, minimumLines);
    EXPECT_GE(text.viewport()->height(), int(height)) << "the field cuts off its last lines";
}

}  // namespace tandrel::test
