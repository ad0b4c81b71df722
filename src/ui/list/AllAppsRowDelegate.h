#pragma once

#include <QFont>
#include <QStyledItemDelegate>
#include <functional>

namespace tandrel {

class AppIconProvider;
struct AllAppsMasterRowView;

// Draws the rows of the all-apps list: the icon, the name with its marks, the line of versions,
// stability, source, freshness and architecture, and the status dot, in the design tokens. Header
// rows draw nothing themselves (their widget sits on top). Fonts are the given sizes × the text
// scale, in pixels, as the design's points are.
class AllAppsRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    AllAppsRowDelegate(AppIconProvider& icons, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The row's content in a rectangle (also used by the detail of tests that paint one row).
    void paintRow(QPainter& painter, const QRectF& rect, const AllAppsMasterRowView& row, bool selected) const;
    static int rowHeight(const AllAppsMasterRowView& row);
    static int rowHeight(double textScale, double iconSize);
    static int headerHeight(double textScale);

    static QFont font(const QFont& base, double size, QFont::Weight weight, double textScale);

    // Asked about a widget the list lets go of with its row (a section header whose section is
    // gone): true when the list keeps it for a later section, which then needs no new one.
    std::function<bool(QWidget*)> keepsReleasedWidget;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

private:
    // The heights last measured, by what they depend on: the list asks for every row's height
    // each time it lays itself out, and measuring fonts per row is what that would cost. Every
    // application row has the list's settings, so a row's height reads neither its view (at
    // 10,000 rows scattered over the heap, reading each was most of a layout) nor its content.
    struct MeasuredHeight {
        QFont font;
        double textScale = 0;
        double iconSize = 0;
        int height = -1;
    };
    int measuredRowHeight(double textScale, double iconSize) const;
    int measuredHeaderHeight(double textScale) const;

    AppIconProvider& icons_;
    mutable MeasuredHeight row_;
    mutable MeasuredHeight header_;
};

}  // namespace tandrel
