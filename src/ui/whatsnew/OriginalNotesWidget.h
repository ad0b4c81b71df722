#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "ui/whatsnew/WorkerHandOff.h"

class QVBoxLayout;

namespace tandrel {

class NotesTextBlock;

// The notes of the "Original" tab, as NotesText shows a text: the notes prepared as the section
// prepares them (WhatsNewSection::preparedNotesText), in rich text. A page may be long, so the text
// is prepared and rendered on a worker thread and cut into blocks of a few paragraphs; the widget
// starts empty and the main thread adds the blocks, one text document each, a few per turn of the
// event loop. One under the other, the blocks look as the whole text would.
class OriginalNotesWidget final : public QWidget {
public:
    OriginalNotesWidget(std::string notes, std::optional<std::string> targetVersion, QWidget* parent = nullptr);

    // Waits for the worker and adds every block now (tests, and callers that need the final size).
    void waitForBlocks();
    // Whether every block is there.
    bool isBuilt() const { return built_; }
    // The blocks shown, in order.
    std::vector<NotesTextBlock*> blocks() const;

    // A block's rich text, and the space above it: a document sets no space before its first line,
    // so the space between two paragraphs that a cut separates goes above the block.
    struct RenderedBlock {
        QString html;
        qreal spaceAbove = 0;
    };
    // The rich text of prepared Markdown (NotesText::preparedMarkdown) cut into blocks between
    // paragraphs (every line of the prepared text is one), once a block holds `charactersPerBlock`
    // characters. Shown one under the other, each with its space above, the blocks look as the whole
    // text does in one document. Callable from any thread.
    static std::vector<RenderedBlock> renderedBlocks(const QString& markdown, qsizetype charactersPerBlock = 2000);

private:
    // Adds the next blocks: all of them, or as many as fit in one turn.
    void buildSome(bool all);

    WorkerHandOff<std::vector<RenderedBlock>> render_;
    bool receiving_ = false;  // the rendered blocks are here and being added
    bool built_ = false;
    std::vector<RenderedBlock> rendered_;
    std::size_t next_ = 0;
    QVBoxLayout* column_ = nullptr;
};

}  // namespace tandrel
