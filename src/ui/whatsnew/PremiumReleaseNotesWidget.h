#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

namespace tandrel {

struct ReleaseNoteSection;

// Release notes or a summary as titled cards (Summary, New Features, Improvements, Fixes, Notes),
// each item behind a small accent dot; the text itself in one card when nothing could be parsed.
// The text comes from outside, so it is parsed on a worker thread: the widget starts empty and
// builds its cards on the main thread once the sections are there.
class PremiumReleaseNotesWidget final : public QWidget {
public:
    explicit PremiumReleaseNotesWidget(const std::string& markdown, QWidget* parent = nullptr);
    ~PremiumReleaseNotesWidget() override;

    // Waits for the parse and builds the cards now (tests, and callers that need the final size).
    void waitForSections();

private:
    struct Parse;
    void build(const std::vector<ReleaseNoteSection>& sections);

    std::string markdown_;
    std::shared_ptr<Parse> parse_;
    bool built_ = false;
};

}  // namespace tandrel
