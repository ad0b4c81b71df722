#include "ui/design/CommandField.h"

#include <QAbstractTextDocumentLayout>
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
#include <cmath>

#include "settings/Localization.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

constexpr QChar kWordJoiner(0x2060);

QString withoutJoiners(QString text) { return text.remove(kWordJoiner); }

// The text area: what it copies or drags is the command's own text, without the joiners that
// keep its words whole on screen.
class CommandText final : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    QMimeData* createMimeDataFromSelection() const override {
        auto* data = new QMimeData;
        data->setText(withoutJoiners(textCursor().selection().toPlainText()));
        return data;
    }
};

QFont commandFont() {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont small = TDComponentTokens::font(11);
    if (small.pixelSize() > 0)
        mono.setPixelSize(small.pixelSize());
    else
        mono.setPointSizeF(small.pointSizeF());
    return mono;
}

}  // namespace

QString CommandField::unbreakableWords(const QString& command) {
    QString out;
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
    // The document is laid out at the viewport's width; the field takes exactly its lines.
    QTextDocument* document = text_->document();
    auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document->documentLayout());
    if (!layout) return;
    qreal lines = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines += layout->blockBoundingRect(block).height();  // lays the block out at the field's width
    const QFontMetrics metrics(text_->font());
    const QMargins frame = text_->contentsMargins();
    int height = int(std::ceil(std::max<qreal>(lines, metrics.lineSpacing()) + 2 * document->documentMargin())) +
                 frame.top() + frame.bottom();
    if (text_->horizontalScrollBar()->isVisibleTo(text_)) height += text_->horizontalScrollBar()->sizeHint().height();
    if (text_->height() != height) text_->setFixedHeight(height);
}

}  // namespace tandrel
