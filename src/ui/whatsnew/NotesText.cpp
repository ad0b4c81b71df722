#include "ui/whatsnew/NotesText.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <vector>

#include "ui/design/TDPalette.h"

namespace tandrel {

NotesText::NotesText(std::string_view markdown, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setText(renderedMarkdown(markdown));
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setOpenExternalLinks(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    connect(this, &QLabel::linkActivated, this, [](const QString& link) {
        if (isOpenableLink(link)) QDesktopServices::openUrl(QUrl(link));
    });
}

QString NotesText::preparedMarkdown(std::string_view markdown) {
    QString text = QString::fromUtf8(markdown.data(), static_cast<qsizetype>(markdown.size()));
    text.replace(QStringLiteral("!["), QStringLiteral("["));  // images as links: nothing is loaded
    // Inline Markdown only: every line stays a line of its own, and what would start a block
    // (heading, list, quote, rule, code fence, table) is kept as text. Lines end at CR LF, CR, LF,
    // U+2028, U+2029 and U+0085.
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c != u'\r' && c != u'\n' && c != u'\u2028' && c != u'\u2029' && c != u'\u0085') continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
        start = i + 1;
    }
    lines.append(text.mid(start));
    for (QString& line : lines) {
        qsizetype first = 0;
        while (first < line.size() && line.at(first).isSpace()) ++first;
        line.remove(0, first);
        if (line.isEmpty()) continue;
        const QChar opening = line.front();
        // Emphasis ("*new*", "**bold**", "_x_") and inline code ("`x`") may open a line; a list
        // marker, a rule or a code fence may not.
        static const QRegularExpression notMarker(QStringLiteral("[^*_\\s]"));
        const bool inlineOpening = ((opening == u'*' || opening == u'_') && line.size() > 1 && !line.at(1).isSpace() &&
                                    line.contains(notMarker)) ||
                                   (opening == u'`' && !line.startsWith(QStringLiteral("``")));
        if (!inlineOpening && QStringLiteral("#>-*+=|`~_").contains(opening)) {
            line.prepend(QLatin1Char('\\'));
        } else if (!inlineOpening) {
            // An ordered-list marker: ASCII digits, then "." or ")".
            qsizetype digits = 0;
            while (digits < line.size() && line.at(digits) >= u'0' && line.at(digits) <= u'9') ++digits;
            if (digits > 0 && digits < line.size() && (line.at(digits) == u'.' || line.at(digits) == u')'))
                line.insert(digits, QLatin1Char('\\'));
        }
        line.append(QStringLiteral("  "));  // a hard line break
    }
    return lines.join(QLatin1Char('\n'));
}

QString NotesText::renderedMarkdown(std::string_view markdown) {
    QTextDocument document;
    document.setMarkdown(preparedMarkdown(markdown), QTextDocument::MarkdownNoHTML);
    return document.toHtml();
}

bool NotesText::isOpenableLink(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

QString NoteItemsText::renderedItems(const QString& markdown) {
    QTextDocument document;
    document.setMarkdown(markdown, QTextDocument::MarkdownNoHTML);
    return document.toHtml();
}

NotesTextBlock::NotesTextBlock(const QString& html, QWidget* parent) : QTextBrowser(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    QTextDocument* document = this->document();
    document->setUndoRedoEnabled(false);
    document->setDocumentMargin(0);
    document->setHtml(html);

    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& link) {
        if (NotesText::isOpenableLink(link.toString(QUrl::FullyEncoded))) QDesktopServices::openUrl(link);
    });
}

namespace {

// The blocks waiting to be laid out for their width, taken a few at a time, one turn of the event
// loop after another, for about this long per turn.
constexpr qint64 kLayoutMillisecondsPerTurn = 8;

class PendingLayouts final : public QObject {
public:
    static PendingLayouts& shared() {
        static PendingLayouts* pending = new PendingLayouts(QCoreApplication::instance());
        return *pending;
    }

    void add(NotesTextBlock* block) {
        if (!blocks_.insert(block).second) return;
        order_.push_back(block);
        if (!scheduled_) {
            scheduled_ = true;
            QTimer::singleShot(0, this, [this] { layOutSome(); });
        }
    }
    void remove(NotesTextBlock* block) { blocks_.erase(block); }

private:
    using QObject::QObject;

    void layOutSome() {
        scheduled_ = false;
        QElapsedTimer clock;
        clock.start();
        while (!order_.empty() && clock.elapsed() < kLayoutMillisecondsPerTurn) {
            NotesTextBlock* block = order_.front();
            order_.pop_front();
            if (blocks_.erase(block) == 0) continue;  // gone, or laid out when it was drawn
            block->layOutForOwnWidth();
        }
        if (!order_.empty()) {
            scheduled_ = true;
            QTimer::singleShot(0, this, [this] { layOutSome(); });
        }
    }

    std::set<NotesTextBlock*> blocks_;
    std::deque<NotesTextBlock*> order_;
    bool scheduled_ = false;
};

}  // namespace

NotesTextBlock::~NotesTextBlock() { PendingLayouts::shared().remove(this); }

void NotesTextBlock::resizeEvent(QResizeEvent* event) {
    const bool widthChanged = event->oldSize().width() != event->size().width();
    if (!widthChanged) {
        QTextBrowser::resizeEvent(event);
        return;
    }
    // The text is laid out for the new width when it is drawn or a little later, not here (the
    // layout may have asked for this width already, which laid it out for it).
    if (!laidOut_ || document()->textWidth() != viewport()->width()) PendingLayouts::shared().add(this);
    // The least height follows the width.
    updateGeometry();
}

bool NotesTextBlock::layOutForOwnWidth() {
    PendingLayouts::shared().remove(this);
    const int width = viewport()->width();
    if (laidOut_ && document()->textWidth() == width) return false;
    laidOut_ = true;
    document()->setTextWidth(width);
    // The layout had an estimate: it asks again when the text came out at another height.
    if (static_cast<int>(std::ceil(document()->size().height())) != height()) updateGeometry();
    return true;
}

int NotesTextBlock::heightForWidth(int width) const {
    QTextDocument* document = this->document();
    // Never laid out (or only for no width at all): the first width lays it out (a page adds its
    // blocks a few at a time).
    if (!laidOut_ || document->textWidth() < 1) {
        laidOut_ = true;
        document->setTextWidth(width);
    }
    if (document->textWidth() == width) return static_cast<int>(std::ceil(document->size().height()));
    return estimatedHeight(width);
}

int NotesTextBlock::estimatedHeight(int width) const {
    // Each run of text between two hard line breaks keeps the width of its text; its lines at the
    // other width are that width over the room a line has, and each line added or saved moves the
    // height by the run's own line height. Comparing two estimates keeps what wrapping at word
    // ends costs. A run that fits on one line at the new width is as high as its tallest line: a
    // monospaced word may stand taller than the text around it (Noto Sans Mono beside DejaVu
    // Sans), so an average would make the page too short.
    const QTextDocument* document = this->document();
    const qreal laidOutWidth = document->textWidth();
    qreal height = document->size().height();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() == 0) continue;
        const QTextBlockFormat format = block.blockFormat();
        const qreal margins = format.leftMargin() + format.rightMargin() + format.textIndent();
        const QString text = block.text();
        qsizetype scanned = 0;
        int run = 0;
        struct Run {
            qreal textWidth = 0;
            qreal lineHeights = 0;
            qreal tallestLine = 0;
            int lines = 0;
        };
        std::vector<Run> runs(1);
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // A line starts a new run when a hard break lies before its first character.
            const qsizetype start = std::min<qsizetype>(line.textStart(), text.size());
            for (; scanned < start; ++scanned)
                if (text.at(scanned) == QChar::LineSeparator) ++run;
            if (static_cast<std::size_t>(run) >= runs.size()) runs.resize(static_cast<std::size_t>(run) + 1);
            Run& current = runs[static_cast<std::size_t>(run)];
            current.textWidth += line.naturalTextWidth();
            current.lineHeights += line.height();
            current.tallestLine = std::max(current.tallestLine, line.height());
            ++current.lines;
        }
        for (const Run& each : runs) {
            if (each.lines == 0) continue;
            const auto lines = [&](qreal room) {
                return std::max(1.0, std::ceil(each.textWidth / std::max(room - margins, 1.0)));
            };
            // A run that fits on one line at the new width is as high as its tallest piece was.
            if (lines(width) == 1)
                height += each.tallestLine - each.lineHeights;
            else
                height += (lines(width) - lines(laidOutWidth)) * (each.lineHeights / each.lines);
        }
    }
    return static_cast<int>(std::ceil(std::max(height, 0.0)));
}

QSize NotesTextBlock::sizeHint() const {
    const int width = std::max(this->width(), 200);
    return {width, heightForWidth(width)};
}

// As small as a label: a few characters wide, as high as the text at the width a layout gave it
// (a scroll area would ask for room for its scroll bars).
QSize NotesTextBlock::minimumSizeHint() const {
    const int width = leadingWidth_ + fontMetrics().averageCharWidth() * 4;
    if (!testAttribute(Qt::WA_Resized)) return {width, 0};  // no width of its own yet
    return {width, heightForWidth(std::max(this->width(), width))};
}

void NotesTextBlock::paintEvent(QPaintEvent* event) {
    // A block in view is laid out for its width before it is drawn.
    layOutForOwnWidth();
    QTextBrowser::paintEvent(event);
}

NoteItemsText::NoteItemsText(const QString& html, QWidget* parent) : NotesTextBlock(html, parent) {
    leadingWidth_ = kDotSize + kDotGap;
    // Each item a paragraph past its dot, the items kItemSpacing apart, as labels of whole pixels
    // would stand. The rich text carries the application's font.
    QTextDocument* document = this->document();
    QTextCursor cursor(document);
    cursor.select(QTextCursor::Document);
    QTextBlockFormat item;
    item.setLeftMargin(kDotSize + kDotGap);
    item.setTopMargin(0);
    const qreal lineHeight = QFontMetricsF(QFont()).height();
    item.setBottomMargin(kItemSpacing + std::ceil(lineHeight) - lineHeight);
    cursor.mergeBlockFormat(item);
    QTextCursor last(document->lastBlock());
    QTextBlockFormat end;
    end.setBottomMargin(0);
    last.mergeBlockFormat(end);
}

void NoteItemsText::paintEvent(QPaintEvent* event) {
    NotesTextBlock::paintEvent(event);
    // A dot at the first line of each item.
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TDPalette::color(TDPalette::Token::accentMuted));
    const int offset = verticalScrollBar()->value();
    const QRect area = event->rect();
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (!layout || layout->lineCount() == 0) continue;
        const double top = layout->position().y() + layout->lineAt(0).y() - offset;
        if (top > area.bottom()) break;
        if (top + 2 * kDotSize < area.top()) continue;
        painter.drawEllipse(QRectF(0, top + kDotSize, kDotSize, kDotSize));
    }
}

}  // namespace tandrel
