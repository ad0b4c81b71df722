#pragma once

#include <QPlainTextEdit>
#include <QTextCharFormat>
#include <QTimer>

#include <deque>
#include <string>

#include "app/homebrew/TerminalPanelModel.h"

namespace tandrel {

// The terminal's log: a dark, read-only, selectable text coloured line by line by level. A new
// text that only extends the shown one is appended; any other text replaces it. Lines go in at
// most a few thousand per turn of the event loop, so a long log never freezes the window.
class TerminalLogWidget final : public QPlainTextEdit {
public:
    static constexpr int kLinesPerTurn = 1000;

    explicit TerminalLogWidget(QWidget* parent = nullptr);

    void setLogText(const std::string& text);
    const std::string& logText() const { return source_; }
    void setAutoScroll(bool on) { autoScroll_ = on; }
    bool autoScroll() const { return autoScroll_; }
    // Lines waiting to be drawn (0 once the text is on screen).
    std::size_t pendingLines() const;

private:
    void drainSome();
    QTextCharFormat formatFor(LogLevel level) const;

    std::string source_;
    std::string pendingText_;      // the text being drawn
    std::size_t pendingOffset_ = 0;  // where the next line to draw begins
    bool hasPending_ = false;
    bool continueLastBlock_ = true;  // the next line goes into the document's (empty) last line
    bool autoScroll_ = true;
    QTimer drain_;
    QTextCharFormat formats_[5];  // by level
};

}  // namespace tandrel
