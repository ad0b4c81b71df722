/*
 * Draws the application rows of the list and measures both rows and section headers. The view asks
 * sizeHint for heights and paint for pixels; paint leaves header rows undrawn and passes
 * application rows to paintRow, which places an icon, a status dot and two lines of text. Heights,
 * fonts, laid-out text and cut texts are cached in members that const methods fill. rowFonts must
 * run before drawText or drawBadge, because both read the fonts it sets, and it empties the text
 * caches when the font or the scale changes.
 */
#include "ui/list/AllAppsRowDelegate.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include "app/list/AllAppsMasterRowView.h"
#include "settings/Localization.h"
#include "ui/design/TDPalette.h"
#include "ui/list/AllAppsListModel.h"
#include "ui/list/AppIconProvider.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

QColor token(Token t) { return TDPalette::color(t); }

// Multiplies the alpha the colour already has instead of replacing it: a colour at 0.5 with a
// factor of 0.3 ends at 0.15.
QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(colour.alphaF() * alpha));
    return colour;
}

// All parts scale from size. At size 10 the body is 8 wide and 5.5 high with its top 1 above
// centerY, and the shackle's ends stop 1.5 above it; the pen's square caps, 0.6 long, close that
// gap.
void drawLock(QPainter& painter, double x, double centerY, double size, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body(x, centerY - size * 0.1, size * 0.8, size * 0.55);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(body, 1.2, 1.2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, size * 0.12));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 0 to
    // 180 * 16 is the upper half of the ellipse.
    painter.drawArc(QRectF(x + size * 0.15, centerY - size * 0.5, size * 0.5, size * 0.7), 0, 180 * 16);
    painter.restore();
}

// Text runs kept at most: every text of the rows on screen many times over. Past it the cache
// starts again and fills with what is drawn next.
constexpr qsizetype kMaxRuns = 2048;

}  // namespace

AllAppsRowDelegate::AllAppsRowDelegate(AppIconProvider& icons, QObject* parent)
    : QStyledItemDelegate(parent), icons_(icons) {}

namespace {

// Counts the application font's changes, so that reading the font (a lock and a copy) is needed
// only once after each.
class ApplicationFontChanges final : public QObject {
public:
    // The first call creates the counter and installs it on the application object, which also
    // owns it. It therefore needs a living QApplication.
    static quint64 count() {
        static ApplicationFontChanges* changes = [] {
            auto* made = new ApplicationFontChanges(qApp);
            qApp->installEventFilter(made);
            return made;
        }();
        return changes->count_;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter on the application object also sees events bound for other objects. The test on
        // watched keeps one font change from counting again for further receivers, and returning
        // false lets each event go on to its target.
        if (event->type() == QEvent::ApplicationFontChange && watched == qApp) ++count_;
        return false;
    }

private:
    using QObject::QObject;
    // Starts above zero, so a reader whose remembered count is 0 sees a difference and fetches the
    // font on its first call.
    quint64 count_ = 1;
};

}  // namespace

// Returns a reference to the member, which a later call overwrites once the font has changed. Code
// that must notice a change keeps its own copy, as row_, header_ and fonts_ do.
const QFont& AllAppsRowDelegate::applicationFont() const {
    if (const quint64 change = ApplicationFontChanges::count(); applicationFontChange_ != change) {
        applicationFont_ = QApplication::font();
        applicationFontChange_ = change;
    }
    return applicationFont_;
}

QFont AllAppsRowDelegate::font(const QFont& base, double size, QFont::Weight weight, double textScale) {
    return TDComponentTokens::font(size, weight, textScale, base);
}

int AllAppsRowDelegate::rowHeight(const AllAppsMasterRowView& row) { return rowHeight(row.textScale, row.iconSize); }

int AllAppsRowDelegate::rowHeight(double textScale, double iconSize) {
    const QFont base = QApplication::font();
    const double lines = QFontMetricsF(font(base, 14, QFont::Medium, textScale)).height() + 2 +
                         QFontMetricsF(font(base, 10, QFont::Normal, textScale)).height();
    return int(std::ceil(std::max(iconSize, lines) + 12));
}

int AllAppsRowDelegate::headerHeight(double textScale) {
    return int(std::ceil(QFontMetricsF(font(QApplication::font(), 11, QFont::Medium, textScale)).height() + 18 + 6));
}

void AllAppsRowDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const {
    // A true answer means the widget is being kept for later use, so it must not reach the base
    // class, which would delete it. With no hook set, or a false answer, the normal deletion
    // follows.
    if (keepsReleasedWidget && keepsReleasedWidget(editor)) return;
    QStyledItemDelegate::destroyEditor(editor, index);
}

QSize AllAppsRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const AllAppsListModel*>(index.model());
    // A foreign model or a row out of range goes to the base class, so kind is asked only about
    // rows that exist.
    if (!model || index.row() < 0 || index.row() >= model->rowCount()) return QStyledItemDelegate::sizeHint(option, index);
    const AllAppsListModel::RowSettings& settings = model->settings();
    // Only the height is worked out; the width is given as 0. The scale and icon size come from
    // the model's settings, while paintRow uses the row's own values, so the two must agree for
    // the content to fit.
    if (model->kind(index.row()) == AllAppsListModel::Kind::app)
        return {0, measuredRowHeight(settings.textScale, settings.iconSize)};
    return {0, measuredHeaderHeight(settings.textScale)};
}

// Remembers a single result, which is enough because the settings hold for the whole model. A
// negative height means nothing has been measured yet. rowHeight reads the application font
// itself, so that same font has to be part of the comparison.
int AllAppsRowDelegate::measuredRowHeight(double textScale, double iconSize) const {
    const QFont& base = applicationFont();
    if (row_.height < 0 || row_.textScale != textScale || row_.iconSize != iconSize || row_.font != base)
        row_ = {base, textScale, iconSize, rowHeight(textScale, iconSize)};
    return row_.height;
}

// Works like measuredRowHeight, but the icon size is stored as 0 and not compared, since a
// header's height does not depend on it.
int AllAppsRowDelegate::measuredHeaderHeight(double textScale) const {
    const QFont& base = applicationFont();
    if (header_.height < 0 || header_.textScale != textScale || header_.font != base)
        header_ = {base, textScale, 0, headerHeight(textScale)};
    return header_.height;
}

const AllAppsRowDelegate::RowFonts& AllAppsRowDelegate::rowFonts(const QFont& base, double textScale) const {
    // The positive name height shows that the fonts were filled at least once; without that test,
    // a first call whose base and scale happened to match the initial values would return unset
    // fonts.
    if (fonts_.textScale == textScale && fonts_.base == base && fonts_.nameHeight > 0) return fonts_;
    fonts_.base = base;
    fonts_.textScale = textScale;
    const auto set = [&](Role role, double size, QFont::Weight weight) {
        fonts_.fonts[std::size_t(role)] = font(base, size, weight, textScale);
    };
    set(Role::name, 14, QFont::Medium);
    set(Role::mark, 11, QFont::Normal);
    set(Role::small, 10, QFont::Normal);
    set(Role::smallMedium, 10, QFont::Medium);
    set(Role::pill, 8, QFont::Bold);
    set(Role::architecture, 8, QFont::DemiBold);
    const QFontMetricsF name(fonts_[Role::name]);
    const QFontMetricsF small(fonts_[Role::small]);
    fonts_.nameHeight = name.height();
    fonts_.nameAscent = name.ascent();
    fonts_.smallHeight = small.height();
    fonts_.smallAscent = small.ascent();
    for (std::size_t role = 0; role < fonts_.fonts.size(); ++role) {
        const QFontMetricsF metrics(fonts_.fonts[role]);
        // drawBadge takes its box height from these, so a badge needs no font measuring while it
        // is drawn.
        fonts_.textHeights[role] = metrics.ascent() + metrics.descent();
    }
    // The cache keys hold the role but neither font nor scale, so entries kept past this point
    // would be drawn with the old glyphs and widths.
    runs_.clear();
    cuts_.clear();
    return fonts_;
}

// Shapes a text once and then returns the stored glyphs. The reference points into the cache and
// may be lost at the next call, which can add to the cache or clear it, so callers finish with one
// run before asking for another.
const AllAppsRowDelegate::TextRun& AllAppsRowDelegate::laidOut(Role role, Qt::LayoutDirection direction,
                                                               const QString& text) const {
    // The 0 fills the key's width field, because a run here is always the whole of the text it is
    // given. Only the keys of cuts_ carry a real width.
    const TextKey key{role, direction, 0, text};
    if (const auto found = runs_.constFind(key); found != runs_.cend()) return *found;
    // The check comes before the insertion, so the cache never holds more than 2048 runs: the next
    // new text empties it and becomes its only entry.
    if (runs_.size() >= kMaxRuns) runs_.clear();
    const QFont& runFont = fonts_[role];
    TextRun run;
    run.width = QFontMetricsF(runFont).horizontalAdvance(text);
    QTextLayout layout(text, runFont);
    QTextOption option;
    // Without wrapping, the single createLine call below takes the text as one line, however long
    // it is.
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    // Without a valid line the run has no glyphs: nothing is painted for it, but its width still
    // counts.
    if (line.isValid()) {
        run.ascent = line.ascent();
        run.glyphs = layout.glyphRuns();
    }
    return *runs_.insert(key, std::move(run));
}

// Draws a text run at x on the line's baseline, cut to end before maxRight, and returns its width.
double AllAppsRowDelegate::drawText(QPainter& painter, double x, double baseline, const QString& text, Role role,
                                    const QColor& colour, double maxRight) const {
    // Never negative, even when x has already passed maxRight. For x 56 and maxRight 260 there is
    // 204 of room, so a text 250 wide is shortened and the width returned is that of the shortened
    // text, which lets the next item follow it closely.
    const double available = std::max(0.0, maxRight - x);
    const Qt::LayoutDirection direction = painter.layoutDirection();
    const TextRun* run = &laidOut(role, direction, text);
    if (run->width > available) {
        // The available width is part of the key, so a row of another width gets its own cut and
        // never one made for different room.
        const TextKey key{role, direction, available, text};
        auto cut = cuts_.constFind(key);
        if (cut == cuts_.cend()) {
            if (cuts_.size() >= kMaxRuns) cuts_.clear();
            cut = cuts_.insert(key, QFontMetricsF(fonts_[role]).elidedText(text, Qt::ElideRight, available));
        }
        // This call may drop the earlier run, which is not read again after this point. It changes
        // runs_ alone, so the iterator into cuts_ stays valid.
        run = &laidOut(role, direction, *cut);
    }
    painter.setPen(colour);
    // Glyph positions are counted from the top of the laid-out line, so the ascent is taken off:
    // baseline 20 with ascent 13 gives an origin at 7.
    const QPointF origin(x, baseline - run->ascent);
    for (const QGlyphRun& glyphs : run->glyphs) painter.drawGlyphRun(origin, glyphs);
    return run->width;
}

// A small label on a filled or outlined background, its text centred in it; returns its width.
double AllAppsRowDelegate::drawBadge(QPainter& painter, double x, double centerY, const QString& text, Role role,
                                     const QColor& textColour, const QColor& fill, const QColor& outline, double radius,
                                     double padX, double padY) const {
    // The box grows from the text: a run 30 wide and 10 high with padding 4 and 2 gives 38 by 14.
    // Nothing is shortened here, so the caller has to judge whether there is room.
    const TextRun& run = laidOut(role, painter.layoutDirection(), text);
    const double width = run.width + 2 * padX;
    const double height = fonts_.textHeights[std::size_t(role)] + 2 * padY;
    const QRectF box(x, centerY - height / 2, width, height);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A fully transparent fill or outline means there is none; paintRow passes Qt::transparent for
    // the one it does not want.
    if (fill.alpha() > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, radius, radius);
    }
    if (outline.alpha() > 0) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(outline, 0.5));
        // Moves the outline in by half of its 0.5 pen, so the stroke stays within the box.
        painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), radius, radius);
    }
    painter.setPen(textColour);
    const QPointF origin(x + padX, box.top() + padY);
    for (const QGlyphRun& glyphs : run.glyphs) painter.drawGlyphRun(origin, glyphs);
    painter.restore();
    return width;
}

void AllAppsRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const AllAppsListModel*>(index.model());
    if (!model) return QStyledItemDelegate::paint(painter, option, index);
    const AllAppsMasterRowView* row = model->rowView(index.row());
    if (!row) return;  // a header: its widget draws it
    const bool selected = option.state & QStyle::State_Selected;
    paintRow(*painter, QRectF(option.rect), *row, selected);
    // The list's keyboard focus: a ring on its current row (white on the selection's accent).
    if ((option.state & QStyle::State_HasFocus) && option.widget && showsFocusRing(*option.widget)) {
        // Uses the same inset and radius as the selection fill in paintRow, so the ring follows
        // its edge, and comes after the row so that nothing in the row covers it.
        paintFocusRing(*painter, QRectF(option.rect).adjusted(4, 1, -4, -1), 6,
                       selected ? std::optional(QColor(Qt::white)) : std::nullopt);
    }
}

void AllAppsRowDelegate::paintRow(QPainter& painter, const QRectF& rect, const AllAppsMasterRowView& row,
                                  bool selected) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset list style: the selection is a rounded accent fill inside the row.
    if (selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(token(Token::accent), 0.85));
        painter.drawRoundedRect(rect.adjusted(4, 1, -4, -1), 6, 6);
    }
    // Set after the selection fill, so the fill keeps its full strength while the icon, dot, text
    // and lock that follow are dimmed.
    if (row.isGreyedOut) painter.setOpacity(0.6);

    const double scale = row.textScale;
    // Has to come before the first drawText or drawBadge, which take their fonts from what this
    // call fills.
    const RowFonts& fonts = rowFonts(applicationFont(), scale);
    const QColor primary = selected ? QColor(Qt::white) : token(Token::primaryText);
    const QColor secondary = selected ? QColor(255, 255, 255, 200) : token(Token::secondaryText);
    const QColor amber = selected ? QColor(Qt::white) : token(Token::warning);
    const QColor red = token(Token::danger);

    // For a row from 0 to 400 with a 32 icon, the icon spans 12 to 44 and the text starts at 56. A
    // status dot spans 380 to 388 and ends the text at 368; without one, the text may run to 388.
    const double left = rect.left() + 12;
    const double right = rect.right() - 12;
    const QRectF icon(left, rect.center().y() - row.iconSize / 2, row.iconSize, row.iconSize);
    icons_.paint(painter, icon, row.app.installation, scale);

    // The status dot at the trailing edge.
    double textRight = right;
    if (const auto dot = row.statusDot()) {
        const QColor colour = *dot == AllAppsMasterRowView::DotColor::red     ? token(Token::danger)
                              : *dot == AllAppsMasterRowView::DotColor::amber ? token(Token::warning)
                                                                              : token(Token::success);
        painter.setPen(selected ? QPen(QColor(255, 255, 255, 160), 1) : Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(right - 8, rect.center().y() - 4, 8, 8));
        textRight = right - 8 - 12;
    }

    const double textLeft = icon.right() + 12;
    const double blockHeight = fonts.nameHeight + 2 + fonts.smallHeight;
    const double top = rect.center().y() - blockHeight / 2;
    const double line1 = top + fonts.nameAscent;
    const double line1Center = top + fonts.nameHeight / 2;
    const double line2 = top + fonts.nameHeight + 2 + fonts.smallAscent;
    const double line2Center = top + fonts.nameHeight + 2 + fonts.smallHeight / 2;

    // Line 1: the name and its marks.
    double x = textLeft;
    // Stops the name 40 short of the text's end, so that a long name leaves space for the marks
    // and the lock after it.
    x += drawText(painter, x, line1, QString::fromStdString(row.app.installation.name), Role::name,
                  row.isGreyedOut ? secondary : primary, textRight - 40);
    if (row.showsLicenseMark())
        x += 4 + drawText(painter, x + 4, line1, QStringLiteral("\u26A0"), Role::mark, amber, textRight);
    if (row.showsEditionMark())
        x += 4 + drawText(painter, x + 4, line1, QStringLiteral("\u2750"), Role::mark, secondary, textRight);
    if (row.isGreyedOut) drawLock(painter, x + 4, line1Center, 10 * scale, secondary);

    // Line 2.
    x = textLeft;
    const QString bulletText = QString::fromStdString(localized("\u2022"));
    // Captures x by reference, so each bullet moves the position on, and the item after it adds
    // its own gap of 4.
    const auto bullet = [&] { x += 4 + drawText(painter, x + 4, line2, bulletText, Role::small, secondary, textRight); };
    x += drawText(painter, x, line2, QString::fromStdString(row.app.installation.currentVersion), Role::small, secondary,
                  textRight);
    if (const auto latest = row.arrowVersion()) {
        x += 4 + drawText(painter, x + 4, line2, QStringLiteral("\u2192"), Role::small, amber, textRight);
        x += 4 + drawText(painter, x + 4, line2, QString::fromStdString(*latest), Role::smallMedium, amber,
                          textRight);
    }
    if (const auto pill = row.stabilityPill()) {
        bullet();
        x += 4 + drawBadge(painter, x + 4, line2Center, QString::fromStdString(*pill), Role::pill, Qt::white,
                           token(Token::warning), Qt::transparent, 4, 4, 2);
    }
    // A held application says so before anything else that may be cut off.
    if (const auto held = row.recoveryStatus()) {
        bullet();
        x += 4 + drawText(painter, x + 4, line2, QString::fromStdString(*held), Role::smallMedium,
                          selected ? QColor(Qt::white) : red, textRight);
    }
    bullet();
    x += 4 + drawText(painter, x + 4, line2, QString::fromStdString(row.sourceLabel()), Role::small, secondary,
                      textRight);
    // On the selection's blue a pale red pill would not read: there it is white on solid red.
    const QColor pillText = selected ? QColor(Qt::white) : red;
    const QColor pillFill = selected ? red : withAlpha(red, 0.12);
    // At most one of the two pills appears: a failed update takes precedence over a stale row.
    if (row.lastUpdateFailed) {
        x += 4 + drawBadge(painter, x + 4, line2Center, QString::fromStdString(localized("FAILED")), Role::pill, pillText,
                           pillFill, Qt::transparent, 5 * scale, 4, 1);
    } else if (row.isStale()) {
        x += 4 + drawBadge(painter, x + 4, line2Center, QString::fromStdString(localized("STALE")), Role::pill, pillText,
                           pillFill, Qt::transparent, 5 * scale, 4, 1);
    }
    // The last item is left out when 20 or less remains. With the text ending at 368 it is drawn
    // at x 347 but not at 348. Nothing follows it, so x is not moved on.
    if (const auto badge = row.architectureBadge(); badge && x < textRight - 20) {
        bullet();
        drawBadge(painter, x + 4, line2Center, QString::fromStdString(*badge), Role::architecture,
                  secondary, Qt::transparent, withAlpha(secondary, 0.3), 3, 4, 1);
    }
    // Also ends the dimming of a greyed-out row, so the focus ring that paint draws next has its
    // full strength.
    painter.restore();
}

}  // namespace tandrel
