#pragma once

#include <QWidget>
#include <string>

namespace tandrel {

// Release notes or a summary as titled cards (Summary, New Features, Improvements, Fixes, Notes),
// each item behind a small accent dot; the text itself in one card when nothing could be parsed.
class PremiumReleaseNotesWidget final : public QWidget {
public:
    explicit PremiumReleaseNotesWidget(const std::string& markdown, QWidget* parent = nullptr);
};

}  // namespace tandrel
