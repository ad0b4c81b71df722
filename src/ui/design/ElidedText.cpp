/*
 * Cuts a text to a number of lines at a given width, and keeps a label cut that way as its size or
 * font changes. The label holds the whole text in full_ and measures from it each time, so a wider
 * label gets its lost words back.
 */
#include "ui/design/ElidedText.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

namespace tandrel {

QString elidedToLines(const QString& text, const QFont& font, int width, int maximumLines) {
    if (maximumLines <= 0 || width <= 0) return text;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    bool cut = false;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With a limit of 2, the first line is stored below as it wraps, and the second pass, with
        // one line stored, takes all that remains.
        if (lines.size() == maximumLines - 1) {
            // The last line that has room: the rest of the text, shortened to the width.
            const QString rest = text.mid(line.textStart());
            // simplified() turns line breaks and runs of spaces into single spaces, so the rest
            // stays on one line.
            const QString elided = QFontMetricsF(font).elidedText(rest.simplified(), Qt::ElideRight, width);
            cut = line.textStart() + line.textLength() < text.size();
            lines << (cut ? elided : rest);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An uncut text goes back unchanged, which lets fitLines tell a cut by comparing the result
    // with full_.
    return cut ? lines.join(QLatin1Char('\n')) : text;
}

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(text, parent), full_(text) {
    setTextFormat(Qt::PlainText);
}

void ElidingLabel::setMaximumLines(int lines) {
    maximumLines_ = std::max(0, lines);
    if (maximumLines_ > 0) setWordWrap(maximumLines_ > 1);
    fitLines();
}

void ElidingLabel::setFullText(const QString& text) {
    full_ = text;
    // fitLines does nothing without a limit, so the whole text has to be set here first.
    setText(text);
    fitLines();
}

QSize ElidingLabel::minimumSizeHint() const {
    if (maximumLines_ == 0) return QLabel::minimumSizeHint();
    // As narrow as an ellipsis after a few letters; as high as its lines.
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("MMM\u2026")) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fitLines();
}

void ElidingLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) fitLines();
}

void ElidingLabel::fitLines() {
    if (maximumLines_ == 0) return;
    const QMargins margins = contentsMargins();
    const int available = width() - margins.left() - margins.right();
    // Before a layout has given the label any width there is nothing to measure against, so the
    // whole text stands.
    const QString shown = available > 0 ? elidedToLines(full_, font(), available, maximumLines_) : full_;
    if (text() != shown) setText(shown);
    setToolTip(shown != full_ ? full_ : QString());
    if (maximumLines_ > 1)
        setMaximumHeight(QFontMetrics(font()).lineSpacing() * maximumLines_ + margins.top() + margins.bottom() + 2);
}

}  // namespace tandrel
