/*
 * Shows a growing log as coloured text without stalling the event loop. Each new text is compared
 * with the previous one to find where drawing must begin, and the rest is drawn in batches: the
 * first at once, the others from a timer that stops when nothing is left. The source text, the
 * pending copy with its offset and the flag for continuing the last block have to stay in step
 * between the two.
 */
#include "ui/homebrew/TerminalLogWidget.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <algorithm>

#include "settings/Localization.h"

namespace tandrel {

TerminalLogWidget::TerminalLogWidget(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Otherwise each inserted batch would also be kept in the undo history, though nobody can edit
    // the log.
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setFrameShape(QFrame::NoFrame);
    setAccessibleName(QString::fromStdString(localized("Terminal output")));
    QPalette colours = palette();
    colours.setColor(QPalette::Base, QColor::fromRgbF(0.075, 0.075, 0.075));
    colours.setColor(QPalette::Text, QColor::fromRgbF(0.82, 0.82, 0.82));
    setPalette(colours);
    setViewportMargins(14, 12, 14, 12);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    setFont(mono);
    // Has to follow setFont, because formatFor starts from the widget's current font. The table is
    // indexed by the level's integer value.
    for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::success, LogLevel::warning, LogLevel::error})
        formats_[int(level)] = formatFor(level);
    // With an interval of 0 the timer fires as soon as the waiting events are handled, so input
    // and painting get their turn between batches.
    drain_.setInterval(0);
    connect(&drain_, &QTimer::timeout, this, &TerminalLogWidget::drainSome);
}

QTextCharFormat TerminalLogWidget::formatFor(LogLevel level) const {
    QTextCharFormat format;
    QFont mono = font();
    switch (level) {
    case LogLevel::debug: format.setForeground(QColor::fromRgbF(0.82, 0.82, 0.82)); break;
    case LogLevel::info:
        format.setForeground(QColor::fromRgbF(0.96, 0.96, 0.96));
        mono.setWeight(QFont::Medium);
        break;
    case LogLevel::success: format.setForeground(QColor(0x32, 0xd7, 0x4b)); break;
    case LogLevel::warning: format.setForeground(QColor(0xff, 0xd6, 0x0a)); break;
    case LogLevel::error: format.setForeground(QColor(0xff, 0x45, 0x3a)); break;
    }
    format.setFont(mono);
    return format;
}

// Takes the whole log each time, not just the addition. A text that extends the earlier one is
// appended to; any other, a shortened one included, clears the view and is drawn from the start.
void TerminalLogWidget::setLogText(const std::string& text) {
    if (text == source_) return;  // nothing new: no redraw, no scroll
    std::size_t start = 0;
    if (!source_.empty() && text.starts_with(source_)) {
        if (pendingOffset_ < pendingText_.size()) {
            start = pendingOffset_;  // still drawing the earlier text: on from the line it stands at
        } else if (source_.ends_with('\n')) {
            start = source_.size();  // only the new lines, into the empty last line
            continueLastBlock_ = true;
        } else {
            // The earlier text ended inside a line, which was drawn unfinished: that line is drawn
            // again whole (its level may have changed), then the new ones.
            const auto lastBreak = source_.rfind('\n');
            // From "a\nb" to "a\nbc\n": the last break is at 1, so drawing restarts at 2. The "b"
            // is removed, its empty block stays, and "bc" goes into it.
            start = lastBreak == std::string::npos ? 0 : lastBreak + 1;
            QTextCursor last(document()->lastBlock());
            last.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            last.removeSelectedText();
            continueLastBlock_ = true;
        }
    } else {
        clear();
        start = 0;
        continueLastBlock_ = true;
    }
    source_ = text;
    // The full text is kept, not just the remainder, so an offset reached in the earlier text
    // marks the same place in the longer one.
    pendingText_ = text;
    pendingOffset_ = start;
    hasPending_ = true;
    drainSome();
    if (hasPending_) drain_.start();
}

// Counts the breaks left plus the final line, which has none: "b\nc" gives 2. A text that ends in
// a break still has its empty last line to draw.
std::size_t TerminalLogWidget::pendingLines() const {
    if (!hasPending_) return 0;
    const std::string_view rest = std::string_view(pendingText_).substr(pendingOffset_);
    return static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1;
}

void TerminalLogWidget::drainSome() {
    if (!hasPending_) {
        drain_.stop();
        return;
    }
    // Lines are split and styled here, a batch per turn, so no turn of the event loop does the
    // whole text at once; neighbouring lines of one level go in as one run.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    const std::string_view text = pendingText_;
    std::string run;
    LogLevel runLevel = LogLevel::debug;
    const auto flush = [&] {
        if (!run.empty()) cursor.insertText(QString::fromUtf8(run.data(), qsizetype(run.size())), formats_[int(runLevel)]);
        run.clear();
    };
    for (int count = 0; hasPending_ && count < kLinesPerTurn; ++count) {
        const auto end = text.find('\n', pendingOffset_);
        auto line = TerminalPanelModel::styledLogLine(
            text.substr(pendingOffset_, end == std::string_view::npos ? std::string_view::npos : end - pendingOffset_));
        if (line.level != runLevel) {
            // The collected run must go in before the level changes, as flush styles it with
            // runLevel.
            flush();
            runLevel = line.level;
        }
        // The break is written before a line, not after it, so the last block stays open for text
        // that arrives later. The flag skips it once, when a block is already waiting.
        if (!continueLastBlock_) run += '\n';
        continueLastBlock_ = false;
        run += line.text;
        if (end == std::string_view::npos) {
            hasPending_ = false;
            pendingOffset_ = text.size();
        } else {
            pendingOffset_ = end + 1;
        }
    }
    flush();
    cursor.endEditBlock();
    // Done after the edit block has closed, when the scroll bar's maximum takes in the new lines.
    if (autoScroll_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    if (!hasPending_) {
        // The pending copy is released once drawn; source_ alone is enough for the next
        // comparison.
        drain_.stop();
        pendingText_.clear();
        pendingText_.shrink_to_fit();
        pendingOffset_ = 0;
    }
}

}  // namespace tandrel
