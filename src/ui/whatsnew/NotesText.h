#pragma once

#include <QLabel>
#include <QString>
#include <QTextBrowser>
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
    // The Markdown the label renders: images as links, every line a line of its own, and what
    // would start a block kept as text. Plain text work, callable from any thread.
    static QString preparedMarkdown(std::string_view markdown);
    // Whether the link may be opened.
    static bool isOpenableLink(const QString& link);
};

// Publisher or AI rich text in one text document, shown as NotesText shows it (selectable, only web
// links open). Its height follows its width and it never scrolls by itself, so a column of blocks
// reads as one text.
//
// A long page is many blocks, and laying all of them out again for a new width would hold the main
// thread for the whole page. So a block is laid out once when it first gets a width; after that, a
// height asked for another width is estimated from the lines of the current layout, and the block
// is laid out again later: at once when it is drawn (the blocks in view), otherwise a few blocks per
// turn of the event loop. Each block that comes out at another height than estimated asks its
// layout again.
class NotesTextBlock : public QTextBrowser {
    Q_OBJECT
public:
    explicit NotesTextBlock(const QString& html, QWidget* parent = nullptr);
    ~NotesTextBlock() override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Lays the text out for the block's own width now, if it is not already; false when it was.
    bool layOutForOwnWidth();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // Room before the text that the least width keeps (a few characters come after it).
    int leadingWidth_ = 0;

private:
    // The height at `width` worked out from the current layout's lines, without laying out again.
    int estimatedHeight(int width) const;

    // Laid out for a width a layout or a drawing gave it (the text edit's own layout at its first,
    // empty width does not count).
    mutable bool laidOut_ = false;
};

// Several items of publisher or AI text in one text document, each a paragraph behind a small
// accent dot.
class NoteItemsText final : public NotesTextBlock {
    Q_OBJECT
public:
    // `html` is `renderedItems` of the items' prepared Markdown.
    explicit NoteItemsText(const QString& html, QWidget* parent = nullptr);

    // The rich text of items: their prepared Markdown (`NotesText::preparedMarkdown`), separated by
    // blank lines, each becomes a paragraph. Callable from any thread.
    static QString renderedItems(const QString& markdown);

    // The dot's size and the gap between it and the text; the space between items.
    static constexpr int kDotSize = 6;
    static constexpr int kDotGap = 10;
    static constexpr int kItemSpacing = 8;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel
