/*
 * Draws the sidebar: sections of filter rows in a scroll area, with a card at the foot that
 * announces a newer version. The constructor creates a widget for each section and row of
 * SidebarModel and keeps them in maps; later changes never add or remove any. Each change of the
 * model runs sync(), which sets visibility, counts, selection and texts from it. Clicks only tell
 * the model, which selects the filter or opens the release notes, and the sidebar follows through
 * the model's changed signal. Colours are looked up while painting, and text sizes follow the
 * current text scale.
 */
#include "ui/main/SidebarWidget.h"
#include "ui/design/FocusRing.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

// A section title in the tertiary text colour, resolved at every paint.
class SectionHeader final : public QLabel {
public:
    explicit SectionHeader(const QString& title) : QLabel(title) {
        applyTextScale();
        setContentsMargins(10, 0, 0, 4);
    }

    // The new font is derived from the present one and set only if it differs, which avoids a
    // needless relayout on each sync.
    void applyTextScale() {
        const QFont wanted = TDComponentTokens::font(11, QFont::DemiBold, currentTextScale(), font());
        if (font() != wanted) setFont(wanted);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette palette = this->palette();
        const QColor wanted = TDPalette::color(TDPalette::Token::tertiaryText);
        // Setting a palette asks for another paint, so doing it without this check would make the
        // label repaint endlessly. The base class paints afterwards and already uses the new
        // colour.
        if (palette.color(QPalette::WindowText) != wanted) {
            palette.setColor(QPalette::WindowText, wanted);
            setPalette(palette);
        }
        QLabel::paintEvent(event);
    }
};

// The card at the sidebar's foot while a newer version of the program is available: a plain
// button whose fill and border deepen under the pointer. Clicking it opens the program's own
// release notes.
class SidebarSelfUpdateCard final : public QAbstractButton {
public:
    SidebarSelfUpdateCard() {
        setObjectName(QStringLiteral("sidebar.selfUpdateCard"));
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        // The card takes the width it is given, and its height comes from heightForWidth().
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    // The accessible name is composed here because the card paints its texts itself. sync() calls
    // this each time a tag is present, so the name also follows the language.
    void setRelease(const QString& tag) {
        tag_ = tag;
        setAccessibleName(title() + QStringLiteral(", ") + tag);
        updateGeometry();
        update();
    }
    const QString& tag() const { return tag_; }
    bool isHovered() const { return underMouse(); }

    QSize sizeHint() const override { return {180, heightForWidth(200)}; }
    bool hasHeightForWidth() const override { return true; }
    // The title wraps rather than lose its end where the system font is wide.
    int heightForWidth(int width) const override {
        const double scale = currentTextScale();
        const QFontMetrics tagMetrics(tagFont(scale));
        // Title, a gap of 1 and one line for the tag, but at least the symbol's height plus 4,
        // with 10 of padding above and below. At scale 1, a title 16 high and a tag line of 13
        // give max(30, 18) + 20 = 50. paintEvent() lays out the same sum, so the two must change
        // together.
        const int text = titleRect(width, scale).height() + 1 + tagMetrics.height();
        return std::max(text, int(14 * scale + 4)) + 2 * 10;
    }

protected:
    // The fill and border depend on underMouse(), so the card has to be painted again when the
    // pointer enters, and likewise when it leaves.
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

    void paintEvent(QPaintEvent*) override {
        const double scale = currentTextScale();
        const bool hovered = underMouse();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = TDPalette::color(TDPalette::Token::accentMuted);
        QColor fill = accent, border = accent;
        fill.setAlphaF(hovered ? 0.12 : 0.06);
        border.setAlphaF(hovered ? 0.25 : 0.15);
        // Inset by half of the 0.5 wide pen, so the border is not cut off at the widget's edge.
        const QRectF card = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        painter.setPen(QPen(border, 0.5));
        painter.setBrush(fill);
        painter.drawRoundedRect(card, 10, 10);

        // The download symbol: a filled disc with a downward arrow.
        const double symbol = 14 * scale;
        // The left edge of 12 and the size of 14 * scale are also assumed by titleRect(), which
        // starts the text after them.
        const QRectF disc(12, (height() - symbol) / 2, symbol, symbol);
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
        painter.drawEllipse(disc);
        // Drawn in the window's background colour, so the arrow looks cut out of the disc. The
        // line is 14 / 9, about 1.56, wide at scale 1 and never thinner than 1.2.
        QPen arrow(TDPalette::color(TDPalette::Token::windowBackground), std::max(1.2, symbol / 9));
        arrow.setCapStyle(Qt::RoundCap);
        painter.setPen(arrow);
        const QPointF centre = disc.center();
        // The shaft runs this far above and below the centre, and both arrow strokes meet at its
        // lower end. At scale 1 it is 14 * 0.26 = 3.64.
        const double reach = symbol * 0.26;
        painter.drawLine(QPointF(centre.x(), centre.y() - reach), QPointF(centre.x(), centre.y() + reach));
        painter.drawLine(QPointF(centre.x() - reach * 0.8, centre.y()), QPointF(centre.x(), centre.y() + reach));
        painter.drawLine(QPointF(centre.x() + reach * 0.8, centre.y()), QPointF(centre.x(), centre.y() + reach));

        // The chevron at the trailing edge.
        const double chevron = 9 * scale * 0.5;
        // The point of the chevron, from which both strokes run back to the left. At scale 1 and
        // width 200, chevron is 4.5 and the tip lies at 200 - 12 - 1.35 = 186.65.
        const QPointF tip(width() - 12 - chevron * 0.3, height() / 2.0);
        QPen chevronPen(TDPalette::color(TDPalette::Token::quaternaryText), 1.5);
        chevronPen.setCapStyle(Qt::RoundCap);
        painter.setPen(chevronPen);
        painter.drawLine(QPointF(tip.x() - chevron * 0.6, tip.y() - chevron), tip);
        painter.drawLine(QPointF(tip.x() - chevron * 0.6, tip.y() + chevron), tip);

        // The title over the version tag.
        const QFont titleFace = titleFont(scale), tagFace = tagFont(scale);
        const QFontMetrics tagMetrics(tagFace);
        const QRect titleArea = titleRect(width(), scale);
        const double textHeight = titleArea.height() + 1 + tagMetrics.height();
        // Centres the block of title and tag in the actual height, which may differ from the one
        // asked for.
        const double top = (height() - textHeight) / 2;
        QColor titleColour = TDPalette::color(TDPalette::Token::primaryText);
        titleColour.setAlphaF(0.9);
        painter.setPen(titleColour);
        painter.setFont(titleFace);
        // titleRect() measures from 0, so the area is moved down to the block's top. The word wrap
        // flag must match the one used for measuring, or the text would not fit its area.
        painter.drawText(titleArea.translated(0, int(top)), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, title());
        painter.setPen(TDPalette::color(TDPalette::Token::tertiaryText));
        painter.setFont(tagFace);
        const QRectF tagArea(titleArea.left(), top + titleArea.height() + 1, titleArea.width(), tagMetrics.height());
        // The tag has a single line and is shortened with an ellipsis, while the title wraps.
        painter.drawText(tagArea, Qt::AlignLeft | Qt::AlignVCenter, tagMetrics.elidedText(tag_, Qt::ElideRight, titleArea.width()));
        if (showsFocusRing(*this)) paintFocusRing(painter, QRectF(rect()), 10);
    }

private:
    static QString title() { return QString::fromStdString(localized("Tandrel Update Available")); }
    QFont titleFont(double scale) const { return TDComponentTokens::font(12, QFont::DemiBold, scale, font()); }
    QFont tagFont(double scale) const { return TDComponentTokens::font(10, QFont::Normal, scale, font()); }
    // Where the title goes in a card of this width (top at 0): after the symbol, before the chevron.
    QRect titleRect(int width, double scale) const {
        const int left = 12 + int(14 * scale) + 10;
        const int right = width - 12 - int(9 * scale * 0.5) - 10;
        const QFontMetrics metrics(titleFont(scale));
        const int available = std::max(1, right - left);
        // The height of 1000 is just ample room for wrapping; only the height the text really
        // needs is used.
        const QRect needed = metrics.boundingRect(QRect(0, 0, available, 1000), Qt::TextWordWrap, title());
        return {left, 0, available, needed.height()};
    }

    QString tag_;
};

}  // namespace

SidebarWidget::SidebarWidget(SidebarModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("sidebar"));
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kMaximumWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addSpacing(12);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebar.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Leaves the scroll area and its content unpainted, so the background from paintEvent() shows
    // through.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(10, 0, 10, 20);
    listLayout->setSpacing(16);
    // The outer loop fixes the order of the sections, and the inner one picks the rows that belong
    // to each. Every row's section must be listed in SidebarModel::sections: otherwise the row
    // gets no widget and rows_.at() in sync() throws.
    for (std::string_view title : SidebarModel::sections) {
        auto* section = new QWidget;
        section->setObjectName(QStringLiteral("sidebar.section.") + QString::fromUtf8(title.data(), int(title.size())));
        auto* sectionLayout = new QVBoxLayout(section);
        sectionLayout->setContentsMargins(0, 0, 0, 0);
        sectionLayout->setSpacing(2);
        auto* header = new SectionHeader(QString::fromStdString(localized(title)));
        header->setObjectName(QStringLiteral("sidebar.header"));
        // Keyed by the untranslated title, from which sync() makes the text again in the current
        // language.
        headers_[title] = header;
        sectionLayout->addWidget(header);
        for (const SidebarModel::Row& entry : SidebarModel::rows()) {
            if (entry.section != title) continue;
            const AppFilter filter = entry.filter;
            // The missing count and the inactive state are only starting values; sync() at the end
            // of the constructor sets the real ones.
            auto* row = new AppSidebarRow(std::string(entry.symbol), localized(entry.label), std::nullopt, false,
                                          [this, filter] { model_.selectFilter(filter); });
            row->setObjectName(QStringLiteral("sidebar.row.") + QString::fromUtf8(rawValue(filter).data()));
            row->setToolTip(QString::fromStdString(localized(entry.label)));
            rows_[filter] = row;
            sectionLayout->addWidget(row);
        }
        sections_[title] = section;
        listLayout->addWidget(section);
    }
    // Takes up the spare height, so the sections stay together at the top.
    listLayout->addStretch(1);
    scroll->setWidget(list);
    outer->addWidget(scroll, 1);
    // The footer: the self-update card while a newer version of the program is available.
    auto* footer = new QWidget;
    footer->setObjectName(QStringLiteral("sidebar.footer"));
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(10, 0, 10, 12);
    footerLayout->setSpacing(8);
    // Always created and then shown or hidden by sync(), depending on whether the model has a tag.
    selfUpdateCard_ = new SidebarSelfUpdateCard;
    connect(selfUpdateCard_, &QAbstractButton::clicked, this, [this] { model_.openOwnReleaseNotes(); });
    footerLayout->addWidget(selfUpdateCard_);
    outer->addWidget(footer);
    changes_ = model_.changed.subscribe([this] { sync(); });
    // Needed once by hand, as the signal reports later changes only. It must come after the rows,
    // headers, sections and card exist, since it uses them all.
    sync();
}

AppSidebarRow* SidebarWidget::row(AppFilter filter) const {
    const auto found = rows_.find(filter);
    return found == rows_.end() ? nullptr : found->second;
}

QWidget* SidebarWidget::section(std::string_view title) const {
    const auto found = sections_.find(title);
    return found == sections_.end() ? nullptr : found->second;
}

void SidebarWidget::sync() {
    for (const SidebarModel::Row& entry : SidebarModel::rows()) {
        AppSidebarRow* row = rows_.at(entry.filter);
        row->setVisible(model_.isVisible(entry.filter));
        // A row that shows no count is given none explicitly, and the model is not asked for it.
        row->setCount(entry.showsCount ? model_.count(entry.filter) : std::nullopt);
        row->setActive(model_.selectedFilter() == entry.filter);
        // The texts in the current language (it may have changed since the last sync).
        row->setLabel(localized(entry.label));
        row->setToolTip(QString::fromStdString(localized(entry.label)));
    }
    for (const auto& [title, header] : headers_) header->setText(QString::fromStdString(localized(title)));
    for (std::string_view title : SidebarModel::sections) sections_.at(title)->setVisible(model_.isSectionVisible(title));
    // The headers follow the text scale (the rows read it when they paint).
    for (QLabel* header : findChildren<QLabel*>(QStringLiteral("sidebar.header"))) {
        // The cast relies on the object name "sidebar.header" being given to SectionHeader labels
        // alone; another label with that name would break it.
        static_cast<SectionHeader*>(header)->applyTextScale();
    }
    // A row's size depends on the text scale, which may have changed, so the layout has to ask for
    // it again.
    for (const auto& [filter, row] : rows_) row->updateGeometry();
    const auto tag = model_.selfUpdateTag();
    auto* card = static_cast<SidebarSelfUpdateCard*>(selfUpdateCard_);
    // Without a tag the card keeps its last one, which does not show because the next line hides
    // it.
    if (tag) card->setRelease(QString::fromStdString(*tag));
    card->setVisible(tag.has_value());
    // Asks the layout for the height again, since a new scale or language can make the title wrap
    // differently.
    card->updateGeometry();
}

void SidebarWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), TDPalette::color(TDPalette::Token::sidebarBackground));
}

// Runs each time the sidebar is shown, not just the first time, so the model's appear() must cope
// with repeated calls.
void SidebarWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.appear();
}

}  // namespace tandrel
