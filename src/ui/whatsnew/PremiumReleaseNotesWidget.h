#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui/whatsnew/WorkerHandOff.h"

class QVBoxLayout;

namespace tandrel {

// Release notes or a summary as titled cards (Summary, New Features, Improvements, Fixes, Notes),
// each item behind a small accent dot; the text itself in one card when nothing could be parsed.
// The text comes from outside and may be long, so it is parsed and prepared on a worker thread: the
// widget starts empty and builds its cards on the main thread once the sections are there, a few
// blocks of items per turn of the event loop, each block of items one text document.
class PremiumReleaseNotesWidget final : public QWidget {
public:
    explicit PremiumReleaseNotesWidget(const std::string& markdown, QWidget* parent = nullptr);

    // Waits for the parse and builds every card now (tests, and callers that need the final size).
    void waitForSections();
    // Whether every card is there.
    bool isBuilt() const { return built_; }

    // A card's title and its items' rich text in blocks of a few items, prepared off the main thread.
    struct PreparedSection {
        std::string title;
        std::vector<QString> chunks;
    };

private:
    // Builds the next cards and blocks of items: all of them, or as many as fit in one turn.
    void buildSome(bool all);

    std::string markdown_;
    WorkerHandOff<std::vector<PreparedSection>> parse_;
    bool receiving_ = false;  // the prepared sections are here and being built
    bool built_ = false;
    std::vector<PreparedSection> sections_;
    std::size_t nextSection_ = 0;
    std::size_t nextChunk_ = 0;
    QVBoxLayout* items_ = nullptr;  // the items of the card being built
};

}  // namespace tandrel
