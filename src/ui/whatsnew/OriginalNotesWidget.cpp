/*
 * Turns release notes into a column of rich-text blocks in two stages. The job given to render_
 * prepares the Markdown and cuts it with renderedBlocks, using no member of the widget. buildSome
 * then takes the result once and creates the child widgets, keeping its place in next_ between
 * turns. The ready callback, the zero timer and waitForBlocks all enter through buildSome, so
 * receiving_ and built_ tell it what is left to do.
 */
#include "ui/whatsnew/OriginalNotesWidget.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/whatsnew/WhatsNewSection.h"
#include "ui/whatsnew/NotesText.h"

namespace tandrel {
namespace {

// The main thread adds blocks for about this long in one turn of the event loop.
constexpr qint64 kMillisecondsPerTurn = 8;

}  // namespace

// The size is checked before a paragraph is added, so a paragraph is never split and a block may
// run past the limit. With a limit of 2000 and paragraphs of length 901, two make 1802, the third
// makes 2703, and the fourth opens a new block.
std::vector<OriginalNotesWidget::RenderedBlock> OriginalNotesWidget::renderedBlocks(const QString& markdown,
                                                                                  qsizetype charactersPerBlock) {
    QTextDocument whole;
    whole.setMarkdown(markdown, QTextDocument::MarkdownNoHTML);
    // The prepared Markdown makes paragraphs only; anything else (a list, a table) stays whole.
    bool paragraphsOnly = whole.rootFrame()->childFrames().isEmpty();
    for (QTextBlock block = whole.begin(); paragraphsOnly && block.isValid(); block = block.next())
        paragraphsOnly = block.textList() == nullptr;
    if (!paragraphsOnly) return {{whole.toHtml(), 0}};

    std::vector<RenderedBlock> blocks;
    std::unique_ptr<QTextDocument> part;
    QTextCursor cursor;
    qsizetype size = 0;
    qreal spaceAbove = 0;
    qreal lastBottom = 0;  // the bottom margin of the paragraph before
    for (QTextBlock block = whole.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat paragraph = block.blockFormat();
        if (part && size >= charactersPerBlock) {
            blocks.push_back({part->toHtml(), spaceAbove});
            part.reset();
            size = 0;
            // Within one document the space between two paragraphs is the larger of their margins.
            spaceAbove = std::max(lastBottom, paragraph.topMargin());
        }
        // A new document already holds one empty paragraph, so the first one copied takes it over
        // by setting its formats; insertBlock here would leave an empty line on top of the block.
        if (!part) {
            part = std::make_unique<QTextDocument>();
            part->setUndoRedoEnabled(false);
            cursor = QTextCursor(part.get());
            cursor.setBlockFormat(paragraph);
            cursor.setBlockCharFormat(block.charFormat());
        } else {
            cursor.insertBlock(paragraph, block.charFormat());
        }
        // Copying fragment by fragment keeps the format of each run, such as bold text or a link.
        for (auto piece = block.begin(); !piece.atEnd(); ++piece)
            cursor.insertText(piece.fragment().text(), piece.fragment().charFormat());
        size += block.length();
        lastBottom = paragraph.bottomMargin();
    }
    if (part) blocks.push_back({part->toHtml(), spaceAbove});
    return blocks;
}

OriginalNotesWidget::OriginalNotesWidget(std::string notes, std::optional<std::string> targetVersion, QWidget* parent)
    : QWidget(parent),
      render_(
          this,
          [notes = std::move(notes), targetVersion = std::move(targetVersion)] {
              return renderedBlocks(
                  NotesText::preparedMarkdown(WhatsNewSection::preparedNotesText(notes, targetVersion)));
          },
          [this] { buildSome(false); }) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

// Continues from next_ if some blocks are already there; a timer still pending then finds built_
// set and does nothing.
void OriginalNotesWidget::waitForBlocks() { buildSome(true); }

std::vector<NotesTextBlock*> OriginalNotesWidget::blocks() const {
    std::vector<NotesTextBlock*> shown;
    for (int i = 0; i < column_->count(); ++i)
        if (auto* block = qobject_cast<NotesTextBlock*>(column_->itemAt(i)->widget())) shown.push_back(block);
    return shown;
}

void OriginalNotesWidget::buildSome(bool all) {
    if (built_) return;
    if (!receiving_) {
        std::optional<std::vector<RenderedBlock>> rendered = render_.take(all);
        if (!rendered) return;
        rendered_ = std::move(*rendered);
        receiving_ = true;
    }
    QElapsedTimer clock;
    clock.start();
    while (next_ < rendered_.size()) {
        RenderedBlock& rendered = rendered_[next_];
        auto* block = new NotesTextBlock(rendered.html, this);
        block->setObjectName(QStringLiteral("whatsNew.notes.block"));
        if (rendered.spaceAbove > 0) {
            QTextFrame* root = block->document()->rootFrame();
            QTextFrameFormat format = root->frameFormat();
            format.setTopMargin(rendered.spaceAbove);
            root->setFrameFormat(format);
        }
        column_->addWidget(block);
        rendered.html.clear();
        ++next_;
        // The clock is read after a block is added, so a turn adds at least one however slow it
        // is. No timer follows the last block, so the same turn goes on to set built_.
        if (!all && clock.elapsed() >= kMillisecondsPerTurn && next_ < rendered_.size()) {
            QTimer::singleShot(0, this, [this] { buildSome(false); });
            return;
        }
    }
    built_ = true;
}

}  // namespace tandrel
