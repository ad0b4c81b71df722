/*
 * Shows a command that wraps only at its spaces and keeps the field as tall as its wrapped lines.
 * The text exists in two forms: command_ holds it as given, for the Copy button, and the document
 * holds it with word joiners, which are taken out again when a selection is copied or dragged. A
 * new command, a new width, a font or style change and the coming or going of the horizontal
 * scroll bar all lead to fitHeight, which counts the lines and fixes the height.
 */
#include "ui/design/CommandField.h"

#include <QClipboard>
#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QBoxLayout>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <cmath>

#include "settings/Localization.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

// U+2060 has no width and forbids a line break where it stands.
constexpr QChar kWordJoiner(0x2060);

QString withoutJoiners(QString text) { return text.remove(kWordJoiner); }

// The text area: what it copies or drags is the command's own text, without the joiners that
// keep its words whole on screen.
class CommandText final : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    // QPlainTextEdit asks for this both when copying and when dragging. A joiner left in would be
    // an invisible extra character in the pasted command.
    QMimeData* createMimeDataFromSelection() const override {
        auto* data = new QMimeData;
        data->setText(withoutJoiners(textCursor().selection().toPlainText()));
        return data;
    }
};

QFont commandFont() {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont small = TDComponentTokens::font(11);
    // A QFont holds its size either in pixels or in points, and pixelSize() is -1 when points were
    // used, so the size is carried over in the unit it was set in.
    if (small.pixelSize() > 0)
        mono.setPixelSize(small.pixelSize());
    else
        mono.setPointSizeF(small.pointSizeF());
    return mono;
}

}  // namespace

QString CommandField::unbreakableWords(const QString& command) {
    QString out;
    // At most one joiner follows a character, so twice the length is enough: "ls -l" grows from 5
    // to 7, with one joiner in "ls", one in "-l" and none beside the space.
    out.reserve(command.size() * 2);
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        out.append(c);
        if (i + 1 >= command.size()) break;
        const QChar next = command.at(i + 1);
        // A surrogate pair is one character; joiners go between characters only.
        if (c.isHighSurrogate() && next.isLowSurrogate()) continue;
        if (!c.isSpace() && !next.isSpace()) out.append(kWordJoiner);
    }
    return out;
}

CommandField::CommandField(CopyButton placement, QWidget* parent) : QWidget(parent) {
    QBoxLayout* layout = placement == CopyButton::beside ? static_cast<QBoxLayout*>(new QHBoxLayout(this))
                                                         : static_cast<QBoxLayout*>(new QVBoxLayout(this));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(placement == CopyButton::beside ? 8 : 4);
    text_ = new CommandText;
    text_->setObjectName(QStringLiteral("command.text"));
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WordWrap);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setTabChangesFocus(true);
    text_->setFont(commandFont());
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    text_->viewport()->installEventFilter(this);
    text_->horizontalScrollBar()->installEventFilter(this);
    copy_ = new QPushButton(QString::fromStdString(localized("Copy")));
    copy_->setObjectName(QStringLiteral("command.copy"));
    copy_->setFont(TDComponentTokens::font(11));
    copy_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(copy_, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(command_); });
    if (placement == CopyButton::beside) {
        layout->addWidget(text_, 1, Qt::AlignTop);
        layout->addWidget(copy_, 0, Qt::AlignTop);
    } else {
        layout->addWidget(text_);
        layout->addWidget(copy_, 0, Qt::AlignRight);
    }
}

void CommandField::setCommand(const QString& command) {
    if (command == command_) return;
    command_ = command;
    text_->setPlainText(unbreakableWords(command));
    fitHeight();
}

void CommandField::setAccessibleNames(const QString& field, const QString& copy) {
    text_->setAccessibleName(field);
    copy_->setAccessibleName(copy);
}

bool CommandField::eventFilter(QObject* watched, QEvent* event) {
    const bool resized = event->type() == QEvent::Resize;
    const bool scrollBarShownOrHidden = event->type() == QEvent::Show || event->type() == QEvent::Hide;
    // The viewport's width decides where lines wrap, and the scroll bar takes height away from
    // them when it appears, so either change needs a new measurement.
    if ((watched == text_->viewport() && resized) ||
        (watched == text_->horizontalScrollBar() && scrollBarShownOrHidden))
        fitHeight();
    return QWidget::eventFilter(watched, event);
}

void CommandField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitHeight();
}

void CommandField::fitHeight() {
    // The lines each command takes at the field's text width, laid out here as the field lays
    // them out (the document itself may not have taken a new width yet when the field resizes).
    QTextDocument* document = text_->document();
    const qreal margin = document->documentMargin();
    const qreal width = std::max<qreal>(1, text_->viewport()->width() - 2 * margin);
    QTextOption option(Qt::AlignLeft);
    // Must match the wrap mode set in the constructor, or the count would differ from the lines on
    // screen.
    option.setWrapMode(QTextOption::WordWrap);
    int lines = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QTextLayout layout(block.text(), text_->font());
        layout.setTextOption(option);
        layout.beginLayout();
        int blockLines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++blockLines;
        }
        layout.endLayout();
        lines += std::max(1, blockLines);
    }
    const QFontMetrics metrics(text_->font());
    const QMargins frame = text_->contentsMargins();
    // Three lines at a spacing of 15 with a document margin of 4 give 45 + 8 = 53, plus the frame.
    int height = std::max(1, lines) * metrics.lineSpacing() + int(std::ceil(2 * margin)) + frame.top() + frame.bottom();
    if (text_->horizontalScrollBar()->isVisibleTo(text_)) height += text_->horizontalScrollBar()->sizeHint().height();
    // Fixing the height resizes the viewport, which brings eventFilter back here; the comparison
    // ends that round once the height is right.
    if (text_->height() != height) text_->setFixedHeight(height);
}

}  // namespace tandrel
