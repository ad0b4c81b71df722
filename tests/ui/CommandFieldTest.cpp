// The field that shows a command to copy: where its lines break at any width, and what a selection
// and its Copy button put on the clipboard.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include "ui/CommandFieldChecks.h"
#include "ui/design/CommandField.h"

namespace tandrel {
namespace {

const QString kStart = QStringLiteral("sudo /usr/libexec/tandrel/com.tandrel.pro.WardkeepInstaller start");
const QString kTwo = QStringLiteral("sudo apt-get install --no-install-recommends pkexec\n"
                                    "sudo /Applications/Tandrel.app/Contents/Resources/tandrel-install.sh install "
                                    "/Applications/Tandrel.app");

void layOut(CommandField& field, int width) {
    field.resize(width, 200);
    field.show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
}

// Paths break after "/" and options after "-" where a line breaks wherever the text allows: here a
// line breaks only at a space, however narrow the field; a word wider than the field stays whole.
TEST(CommandField, LinesBreakOnlyAtSpacesAtEveryWidth) {
    struct Case {
        QString command;
        int width;
        int minimumLines;
    };
    const Case cases[] = {
        {kStart, 900, 1},
        {kStart, 420, 2},
        {kStart, 160, 3},  // the path alone is wider than the field
        {kTwo, 900, 2},
        {kTwo, 300, 6},
        {QStringLiteral("journalctl -u tandrel-wardkeep.service --since=-1h"), 220, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.toStdString() + " at " + std::to_string(c.width));
        CommandField field;
        field.setCommand(c.command);
        layOut(field, c.width);
        test::expectWrappedOnlyAtSpaces(field, c.command, c.minimumLines);
        EXPECT_EQ(field.command(), c.command);
    }
}

// On a real X server: a selection dragged over the whole field and Ctrl+C give the command as it
// is typed (nothing the layout adds), and Copy gives all of it.
TEST(CommandFieldOnX, ASelectionDraggedWithTheMouseCopiesTheCommandAsTyped) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (ctest gives it one)";
    CommandField field;
    field.setCommand(kTwo);
    layOut(field, 300);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    test::expectWrappedOnlyAtSpaces(field, kTwo, 6);
    QPlainTextEdit* text = field.textField();
    QWidget* viewport = text->viewport();
    // From before the first character to past the last one.
    const QRect first = text->cursorRect(QTextCursor(text->document()));
    QTextCursor end(text->document());
    end.movePosition(QTextCursor::End);
    const QRect last = text->cursorRect(end);
    QGuiApplication::clipboard()->clear();
    QTest::mousePress(viewport, Qt::LeftButton, {}, first.center());
    QTest::mouseMove(viewport, last.center() + QPoint(20, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, last.center() + QPoint(20, 0));
    ASSERT_TRUE(text->textCursor().hasSelection());
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kTwo);

    // One word of it, double-clicked: the word as typed.
    QTextCursor word(text->document());
    word.setPosition(text->document()->findBlockByNumber(1).position());
    word.movePosition(QTextCursor::NextWord);
    QGuiApplication::clipboard()->clear();
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, text->cursorRect(word).center() + QPoint(4, 0));
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_FALSE(copied.isEmpty());
    EXPECT_FALSE(copied.contains(QChar(0x2060)));
    EXPECT_TRUE(kTwo.contains(copied)) << copied.toStdString();

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(field.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), kTwo);
}

}  // namespace
}  // namespace tandrel
