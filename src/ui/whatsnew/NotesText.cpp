#include "ui/whatsnew/NotesText.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QStringList>
#include <QTextDocument>
#include <QUrl>

namespace tandrel {

NotesText::NotesText(std::string_view markdown, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::RichText);
    setText(renderedMarkdown(markdown));
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setOpenExternalLinks(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    connect(this, &QLabel::linkActivated, this, [](const QString& link) {
        if (isOpenableLink(link)) QDesktopServices::openUrl(QUrl(link));
    });
}

QString NotesText::renderedMarkdown(std::string_view markdown) {
    QString text = QString::fromUtf8(markdown.data(), static_cast<qsizetype>(markdown.size()));
    text.replace(QStringLiteral("!["), QStringLiteral("["));  // images as links: nothing is loaded
    // Inline Markdown only: every line stays a line of its own, and what would start a block
    // (heading, list, quote, rule, code fence, table) is kept as text.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\r\\n\\x{2028}\\x{2029}\\x{0085}]"));
    static const QRegularExpression orderedMarker(QStringLiteral("^(\\d+)([.)])"));
    QStringList lines = text.split(lineBreak);
    for (QString& line : lines) {
        qsizetype start = 0;
        while (start < line.size() && line.at(start).isSpace()) ++start;
        line.remove(0, start);
        if (line.isEmpty()) continue;
        if (QStringLiteral("#>-*+=|`~_").contains(line.front())) {
            line.prepend(QLatin1Char('\\'));
        } else if (const auto match = orderedMarker.match(line); match.hasMatch()) {
            line.insert(match.capturedLength(1), QLatin1Char('\\'));
        }
        line.append(QStringLiteral("  "));  // a hard line break
    }
    QTextDocument document;
    document.setMarkdown(lines.join(QLatin1Char('\n')), QTextDocument::MarkdownNoHTML);
    return document.toHtml();
}

bool NotesText::isOpenableLink(const QString& link) {
    const QUrl url(link, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

}  // namespace tandrel
