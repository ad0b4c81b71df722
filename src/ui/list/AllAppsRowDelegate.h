#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QHash>
#include <QList>
#include <QStyledItemDelegate>
#include <array>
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
    // The application font, read again only after it changed: a layout asks once per row.
    const QFont& applicationFont() const;
    int measuredHeaderHeight(double textScale) const;

    // The fonts a row is drawn in, made once for the application font and the text scale.
    enum class Role { name, mark, small, smallMedium, pill, architecture, count };
    struct RowFonts {
        QFont base;
        double textScale = 0;
        std::array<QFont, std::size_t(Role::count)> fonts;
        double nameHeight = 0, nameAscent = 0, smallHeight = 0, smallAscent = 0;
        std::array<double, std::size_t(Role::count)> textHeights{};  // ascent + descent
        const QFont& operator[](Role role) const { return fonts[std::size_t(role)]; }
    };
    const RowFonts& rowFonts(const QFont& base, double textScale) const;

    // A text run laid out once: its width and glyphs, drawn again as they are while the rows on
    // screen keep their texts (a repaint of unchanged rows shapes no text). Runs of texts that
    // did not fit are kept by the room they were cut to.
    struct TextKey {
        Role role;
        Qt::LayoutDirection direction;
        double available;  // 0 for a whole text
        QString text;
        bool operator==(const TextKey&) const = default;
        friend size_t qHash(const TextKey& key, size_t seed = 0) {
            return qHashMulti(seed, int(key.role), int(key.direction), key.available, key.text);
        }
    };
    struct TextRun {
        double width = 0;
        double ascent = 0;
        QList<QGlyphRun> glyphs;
        QString elided;  // for a cut text: what is shown
    };
    const TextRun& laidOut(Role role, Qt::LayoutDirection direction, const QString& text) const;
    double drawText(QPainter& painter, double x, double baseline, const QString& text, Role role,
                    const QColor& colour, double maxRight) const;
    double drawBadge(QPainter& painter, double x, double centerY, const QString& text, Role role,
                     const QColor& textColour, const QColor& fill, const QColor& outline, double radius, double padX,
                     double padY) const;

    AppIconProvider& icons_;
    mutable QFont applicationFont_;
    mutable quint64 applicationFontChange_ = 0;  // the change it was read at; 0 for none
    mutable MeasuredHeight row_;
    mutable MeasuredHeight header_;
    mutable RowFonts fonts_;
    mutable QHash<TextKey, TextRun> runs_;
    mutable QHash<TextKey, QString> cuts_;
};

}  // namespace tandrel
