/*
 * Shows release notes as one card per section, each with a title and its items in a few text
 * blocks. The job given to parse_ reads the sections and runs prepare, which groups the items into
 * chunks and renders them to rich text. buildSome takes that result once and walks it with
 * nextSection_ and nextChunk_, while items_ remembers the layout of the card being filled. Notes
 * without sections come out as one card with the whole text.
 */
#include "ui/whatsnew/PremiumReleaseNotesWidget.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <optional>

#include "app/whatsnew/PremiumReleaseNotesView.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/whatsnew/CardFrame.h"
#include "ui/whatsnew/NotesText.h"

namespace tandrel {
namespace {

// A block of items holds at most this many items or, past its first item, this much text: small
// enough that making and laying out one block is a short stretch of the main thread.
constexpr std::size_t kItemsPerChunk = 16;
constexpr qsizetype kCharactersPerChunk = 2000;
// The main thread builds blocks for about this long in one turn of the event loop.
constexpr qint64 kMillisecondsPerTurn = 8;

// Both limits are tested before an item is added, so an item is never split. Forty short items
// make chunks of 16, 16 and 8; prepared items of 1502 and 602 characters make 1502 + 2 + 602 =
// 2106, so a third item opens a new chunk. A section without items gets no chunk.
std::vector<PremiumReleaseNotesWidget::PreparedSection> prepare(const std::vector<ReleaseNoteSection>& sections) {
    std::vector<PremiumReleaseNotesWidget::PreparedSection> prepared;
    prepared.reserve(sections.size());
    for (const ReleaseNoteSection& section : sections) {
        PremiumReleaseNotesWidget::PreparedSection card{section.title, {}};
        QString chunk;
        std::size_t count = 0;
        for (const std::string& item : section.items) {
            if (count == kItemsPerChunk || (count > 0 && chunk.size() >= kCharactersPerChunk)) {
                card.chunks.push_back(std::move(chunk));
                chunk.clear();
                count = 0;
            }
            if (count > 0) chunk += QStringLiteral("\n\n");  // each item a paragraph of its own
            chunk += NotesText::preparedMarkdown(item);
            ++count;
        }
        if (count > 0) card.chunks.push_back(std::move(chunk));
        // From here the strings hold rich text; the size limit above measured the Markdown.
        for (QString& markdown : card.chunks) markdown = NoteItemsText::renderedItems(markdown);
        prepared.push_back(std::move(card));
    }
    return prepared;
}

}  // namespace

// The job captures its own copy of the text, so it needs nothing of the widget while it runs;
// markdown_ is kept for the case without sections.
PremiumReleaseNotesWidget::PremiumReleaseNotesWidget(const std::string& markdown, QWidget* parent)
    : QWidget(parent),
      markdown_(markdown),
      parse_(
          this, [markdown] { return prepare(PremiumReleaseNotesView::parseSections(markdown)); },
          [this] { buildSome(false); }) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
}

void PremiumReleaseNotesWidget::waitForSections() { buildSome(true); }

void PremiumReleaseNotesWidget::buildSome(bool all) {
    if (built_) return;
    if (!receiving_) {
        std::optional<std::vector<PreparedSection>> sections = parse_.take(all);
        if (!sections) return;
        sections_ = std::move(*sections);
        receiving_ = true;
    }
    auto* stack = static_cast<QVBoxLayout*>(layout());
    if (sections_.empty()) {
        auto* card = new CardFrame(12, [] { return TDPalette::color(TDPalette::Token::panelBackground); }, {}, this);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* text = new NotesText(markdown_, card);
        text->setFont(scaledFont(14, QFont::Normal));
        bindTextColour(text, TDPalette::Token::secondaryText);
        layout->addWidget(text);
        stack->addWidget(card);
        built_ = true;
        return;
    }
    QElapsedTimer clock;
    clock.start();
    // Each pass adds at most one chunk. A section of three chunks takes three passes: the first
    // also makes the card, and the last moves on to the next section.
    while (nextSection_ < sections_.size()) {
        const PreparedSection& section = sections_[nextSection_];
        if (nextChunk_ == 0) {
            auto* card = new CardFrame(
                12,
                [] {
                    QColor fill = TDPalette::color(TDPalette::Token::panelBackground);
                    fill.setAlphaF(fill.alphaF() * 0.5);
                    return fill;
                },
                [] { return TDPalette::color(TDPalette::Token::subtleFill); }, this);
            card->setObjectName(QStringLiteral("releaseNotes.section.%1").arg(QString::fromStdString(section.title)));
            auto* layout = new QVBoxLayout(card);
            layout->setContentsMargins(16, 16, 16, 16);
            layout->setSpacing(12);
            auto* title = new QLabel(QString::fromStdString(section.title), card);
            title->setTextFormat(Qt::PlainText);
            title->setFont(scaledFont(15, QFont::DemiBold));
            bindTextColour(title, TDPalette::Token::primaryText);
            layout->addWidget(title);
            items_ = new QVBoxLayout;
            // The same space as between items inside one block, whose last item has no bottom
            // margin, so a cut between chunks does not show.
            items_->setSpacing(NoteItemsText::kItemSpacing);
            // Puts items_ under the card's layout, which is what makes items_->parentWidget()
            // below return the card, also in a later turn.
            layout->addLayout(items_);
            stack->addWidget(card);
        }
        if (nextChunk_ < section.chunks.size()) {
            auto* text = new NoteItemsText(section.chunks[nextChunk_], items_->parentWidget());
            text->setObjectName(QStringLiteral("releaseNotes.items"));
            bindTextColour(text, TDPalette::Token::secondaryText);
            items_->addWidget(text);
            ++nextChunk_;
        }
        // Also true at once for a section without chunks: its card shows only the title and the
        // loop moves on.
        if (nextChunk_ >= section.chunks.size()) {
            ++nextSection_;
            nextChunk_ = 0;
        }
        if (!all && clock.elapsed() >= kMillisecondsPerTurn && nextSection_ < sections_.size()) {
            QTimer::singleShot(0, this, [this] { buildSome(false); });
            return;
        }
    }
    built_ = true;
}

}  // namespace tandrel
