#pragma once

#include <QWidget>

namespace tandrel {

// The header at the top of a detail view: a title block and a group of action buttons. They sit on
// one line when the title block at its ideal width, a 16-point spacer and the actions at their ideal
// width (with 16 points of spacing on each side of the spacer) fit; otherwise the actions stack
// under the title block, right-aligned, with 16 points of space below. The title block is never
// squeezed in the one-line arrangement: it takes all the width the actions leave.
class TDResponsiveDetailHeader final : public QWidget {
    Q_OBJECT
public:
    static constexpr int wideSpacing = 16;
    static constexpr int minimumSpacer = 16;
    static constexpr int narrowSpacing = 12;
    static constexpr int narrowBottomPadding = 16;

    // Whether the one-line arrangement fits in `offeredWidth`.
    static bool fitsOnOneLine(int identityIdealWidth, int actionsIdealWidth, int offeredWidth);

    // Takes ownership of both widgets.
    TDResponsiveDetailHeader(QWidget* identity, QWidget* actions, QWidget* parent = nullptr);

    bool isOneLine() const { return oneLine_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(int width);
    // The title block's width beside the actions on one line, and its height at a width.
    static int identityWidthOnOneLine(int width, int actionsWidth);
    int identityHeight(int width) const;

    QWidget* identity_;
    QWidget* actions_;
    bool oneLine_ = true;
};

}  // namespace tandrel
