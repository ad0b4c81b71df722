/*
 * Arranges child widgets by hand, without a QLayout, in three groups that share one line or split
 * over two. A parent layout asks heightForWidth() for the height at a given width, and the resize
 * that follows runs arrange(), which makes the same fits() decision and moves the items. Both
 * paths measure through the items' size hints and share flow(), so the promised height and the
 * real placement agree. Adding an item does not rearrange the row; its place is set at the next
 * resize.
 */
#pragma once

#include <QWidget>
#include <algorithm>
#include <vector>

namespace tandrel {

// Lays its items out on one line when they fit, else on two: the first group on the first line,
// the second group (with its trailing part pushed right) on the second.
class FirstFitRow final : public QWidget {
public:
    FirstFitRow(int spacing, int lineSpacing) : spacing_(spacing), lineSpacing_(lineSpacing) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    void addLeading(QWidget* widget) { add(widget, leading_); }
    void addSecond(QWidget* widget) { add(widget, second_); }
    void addTrailing(QWidget* widget) { add(widget, trailing_); }
    bool isOneLine() const { return oneLine_; }

    bool fits(int width) const { return oneLineWidth() <= width; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (fits(width))
            return std::max({lineHeight(leading_), lineHeight(second_), lineHeight(trailing_), minimumLine_});
        // The minimum line height applies only to the one-line form. Here the line gap is added
        // only if the second line has some height.
        const int secondLine = std::max(lineHeight(second_), lineHeight(trailing_));
        return flow(leading_, width, nullptr) + (secondLine > 0 ? lineSpacing_ + secondLine : 0);
    }
    QSize sizeHint() const override { return {oneLineWidth(), heightForWidth(oneLineWidth())}; }
    // At width 0 the leading items wrap one below the other, so this is the tallest form of the
    // row.
    QSize minimumSizeHint() const override { return {0, heightForWidth(0)}; }
    void setMinimumLineHeight(int height) { minimumLine_ = height; }

protected:
    void resizeEvent(QResizeEvent*) override { arrange(); }

private:
    void add(QWidget* widget, std::vector<QWidget*>& group) {
        // The row becomes the Qt parent and deletes the item with itself. The groups keep plain
        // pointers, so an item must not be deleted earlier.
        widget->setParent(this);
        group.push_back(widget);
    }
    static int groupWidth(const std::vector<QWidget*>& group, int spacing) {
        int width = 0;
        for (QWidget* item : group) width += item->sizeHint().width();
        if (!group.empty()) width += spacing * int(group.size() - 1);
        return width;
    }
    static int lineHeight(const std::vector<QWidget*>& group) {
        int height = 0;
        for (QWidget* item : group) height = std::max(height, item->sizeHint().height());
        return height;
    }
    int oneLineWidth() const {
        int width = groupWidth(leading_, spacing_);
        const int second = groupWidth(second_, spacing_);
        const int trailing = groupWidth(trailing_, spacing_);
        if (second > 0) width += spacing_ + second;
        // Trailing items get at least 8 pixels beyond the normal spacing. With spacing 6 and
        // groups of 100, 50 and 40, the line needs 100 + 56 + 54 = 210.
        if (trailing > 0) width += spacing_ + 8 + trailing;
        return width;
    }
    void place(const std::vector<QWidget*>& group, int x, int y, int height) {
        for (QWidget* item : group) {
            const QSize hint = item->sizeHint();
            item->setGeometry(x, y + (height - hint.height()) / 2, hint.width(), hint.height());
            x += hint.width() + spacing_;
        }
    }
    // The first group on as many lines as the width needs (a fact never wraps inside itself);
    // places the items when `owner` is given. Returns the height used.
    int flow(const std::vector<QWidget*>& group, int width, const FirstFitRow* owner) const {
        int x = 0;
        int y = 0;
        int line = 0;
        for (QWidget* item : group) {
            const QSize hint = item->sizeHint();
            // The test on `x` stops the first item of a line from wrapping, which would leave an
            // empty line above it.
            if (x > 0 && x + hint.width() > width) {
                y += line + lineSpacing_;
                x = 0;
                line = 0;
            }
            // A fact wider than the whole line gets the line, and shortens its text to fit.
            const int itemWidth = std::min(hint.width(), std::max(0, width - x));
            if (owner) item->setGeometry(x, y, itemWidth, hint.height());
            x += itemWidth + spacing_;
            line = std::max(line, hint.height());
        }
        return y + line;
    }
    void arrange() {
        oneLine_ = fits(width());
        const int trailingWidth = groupWidth(trailing_, spacing_);
        if (oneLine_) {
            const int height = this->height();
            place(leading_, 0, 0, height);
            place(second_, groupWidth(leading_, spacing_) + spacing_, 0, height);
            // Measured from the right edge, so spare width collects in front of the trailing
            // group.
            place(trailing_, width() - trailingWidth, 0, height);
            return;
        }
        const int first = flow(leading_, width(), this);
        const int secondHeight = std::max(lineHeight(second_), lineHeight(trailing_));
        place(second_, 0, first + lineSpacing_, secondHeight);
        // When the trailing group is wider than the row it starts at the left edge rather than at
        // a negative position.
        place(trailing_, std::max(0, width() - trailingWidth), first + lineSpacing_, secondHeight);
    }

    int spacing_;
    int lineSpacing_;
    int minimumLine_ = 0;
    bool oneLine_ = true;
    std::vector<QWidget*> leading_;
    std::vector<QWidget*> second_;
    std::vector<QWidget*> trailing_;
};

}  // namespace tandrel
