#pragma once

#include <QLabel>
#include <QString>
#include <string_view>

namespace tandrel {

// A label for text that comes from publishers or the AI service, shown with inline Markdown
// (emphasis, code, links) and never as HTML: raw HTML in the text stays text, images become
// plain links, and a clicked link opens only when it is a web address (http or https).
class NotesText final : public QLabel {
public:
    explicit NotesText(std::string_view markdown, QWidget* parent = nullptr);

    // The label's rich text for the Markdown.
    static QString renderedMarkdown(std::string_view markdown);
    // Whether the link may be opened.
    static bool isOpenableLink(const QString& link);
};

}  // namespace tandrel
