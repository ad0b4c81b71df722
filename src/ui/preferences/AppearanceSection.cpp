/*
 * Offers the theme as a row of painted cards, the text and icon sizes as sliders, and two switches
 * for the application list. Cards, sliders and switches write a choice to the store through the
 * callback given when they are made. In the other direction build() reads the settings for the
 * first values, and refreshers bring later ones to the sliders and switches, while a card is told
 * at construction whether it is selected. ThemeCard paints its miniature, outline and title
 * itself, and its hover animation only changes the scale used in painting.
 */
#include "ui/preferences/AppearanceSection.h"
#include "ui/design/FocusRing.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "app/preferences/PreferencesModel.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

namespace {

// The accent of the ordinary themes' previews: the desktop's usual blue, so a preview does not
// change with the theme in force.
constexpr PaletteColor kPreviewAccent{0.0, 0.478, 1.0};

PaletteColor grey(double value) { return {value, value, value, 1}; }

constexpr double kTitleSize = 11;
constexpr int kTitleSpacing = 8;

}  // namespace

// Gives the colours of a card's miniature, fixed for each mode so that they do not follow the
// theme in force. The switch has no default, which lets a compiler warn about a mode without a
// case; the return after it covers a value outside the enumeration and equals the automatic one.
ThemePreviewColors themePreviewColors(AppearanceMode mode) {
    switch (mode) {
        case AppearanceMode::automatic: return {grey(0.5), grey(0.25), TDPalette::white, kPreviewAccent};
        case AppearanceMode::light: return {grey(0.95), grey(0.98), TDPalette::black, kPreviewAccent};
        case AppearanceMode::dark: return {grey(0.11), grey(0.14), TDPalette::white, kPreviewAccent};
        case AppearanceMode::funky:
            return {TDPalette::funkyWindow, TDPalette::funkyPanel, TDPalette::funkyCream, TDPalette::funkyPurple};
    }
    return {grey(0.5), grey(0.25), TDPalette::white, kPreviewAccent};
}

// ---- ThemeCard ----

ThemeCard::ThemeCard(AppearanceMode mode, bool isSelected, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), mode_(mode), isSelected_(isSelected), animation_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QString::fromStdString(displayName(mode)));
    // The button does not toggle itself: the selected look comes from isSelected_, and a click
    // only runs the action.
    setCheckable(false);
    animation_->setDuration(TDComponentTokens::interactionAnimationMilliseconds);
    animation_->setEasingCurve(TDComponentTokens::interactionAnimationCurve());
    // Each step stores the scale and asks for a repaint; paintEvent() does the enlarging, so the
    // card's geometry and the layout around it stay as they are.
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        scale_ = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

// The title's height is rounded up so that the line is not cut: one 13.2 high counts as 14, and
// the card's height is then previewHeight + 8 + 14 + 4.
QSize ThemeCard::sizeHint() const {
    const QFontMetricsF metrics(TDComponentTokens::font(kTitleSize));
    // Room for the 3 % enlargement on every side.
    return {100, previewHeight + kTitleSpacing + int(std::ceil(metrics.height())) + 4};
}

QSize ThemeCard::minimumSizeHint() const { return {64, sizeHint().height()}; }

// Starts from the scale reached so far rather than from a fixed end: when the pointer leaves at
// 1.02, the card goes from 1.02 back to 1.0 without a jump.
void ThemeCard::animateTo(double target) {
    animation_->stop();
    animation_->setStartValue(scale_);
    animation_->setEndValue(target);
    animation_->start();
}

void ThemeCard::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    isHovered_ = true;
    animateTo(hoverScale);
}

void ThemeCard::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    isHovered_ = false;
    animateTo(1.0);
}

void ThemeCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Moving the origin to the centre and back makes the card grow evenly on all sides, where a
    // bare scale() would push it to the right and down.
    painter.translate(centre);
    painter.scale(scale_, scale_);
    painter.translate(-centre);

    const ThemePreviewColors colours = themePreviewColors(mode_);
    // The margin leaves room for the enlargement and the focus ring. At a width of 100 the preview
    // runs from 2 to 98; scaled by 1.03 about 50 it runs from 0.56 to 99.44, still inside the
    // card.
    const double inset = 2;
    const QRectF preview(inset, inset, width() - 2 * inset, previewHeight);
    QPainterPath shape;
    shape.addRoundedRect(preview, 6, 6);
    painter.fillPath(shape, TDPalette::qcolor(colours.background));

    // The miniature: a panel bar over an accent dot and a line of text.
    const double stackHeight = 12 + 4 + 8;
    const double top = preview.center().y() - stackHeight / 2;
    const QRectF panelBar(preview.center().x() - 24, top, 48, 12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(TDPalette::qcolor(colours.panel));
    painter.drawRoundedRect(panelBar, 3, 3);
    const double rowTop = top + 12 + 4;
    // Dot, gap and line are 8 + 4 + 24 = 36 wide together, so the row starts 18 left of the
    // centre.
    const double rowLeft = preview.center().x() - (8 + 4 + 24) / 2.0;
    painter.setBrush(TDPalette::qcolor(colours.accent));
    painter.drawEllipse(QRectF(rowLeft, rowTop, 8, 8));
    painter.setBrush(TDPalette::qcolor(colours.text.withAlpha(0.5)));
    // The line is 6 high beside a dot of 8, so starting 1 lower centres it on the dot.
    painter.drawRoundedRect(QRectF(rowLeft + 12, rowTop + 1, 24, 6), 2, 2);

    // The outline inside the preview's edge.
    const double line = isSelected_ ? 2.0 : 1.0;
    const QColor outlineColour = isSelected_ ? TDPalette::color(TDPalette::Token::accent)
                                             : TDPalette::color(TDPalette::Token::panelBorder);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outlineColour, line));
    // A pen is drawn half on each side of its path, so the path moves in by half the line: by 1
    // with radius 5 when selected, by 0.5 with radius 5.5 otherwise. The outline's outer edge then
    // meets the preview's edge.
    painter.drawRoundedRect(preview.adjusted(line / 2, line / 2, -line / 2, -line / 2), 6 - line / 2, 6 - line / 2);

    const QFont titleFont = TDComponentTokens::font(kTitleSize);
    painter.setFont(titleFont);
    painter.setPen(isSelected_ ? TDPalette::color(TDPalette::Token::accent)
                               : TDPalette::color(TDPalette::Token::secondaryText));
    const double titleTop = preview.bottom() + kTitleSpacing;
    painter.drawText(QRectF(0, titleTop, width(), height() - titleTop), Qt::AlignHCenter | Qt::AlignTop,
                     QString::fromStdString(displayName(mode_)));
    // Around the preview, outside its outline.
    if (showsFocusRing(*this)) paintFocusRing(painter, preview.adjusted(-inset, -inset, inset, inset), 6 + inset);
}

// ---- AppearanceSection ----

namespace {

// The slider works in whole positions and the scale converts both ways: five positions give the
// range 0 to 4. The value is set before the connection is made, so building the slider writes
// nothing to the store; after that, tracking has each new position written during a drag, not only
// at its end.
QSlider* makeSlider(const SliderScale& scale, double value, std::function<void(double)> write) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, scale.positions() - 1);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::NoTicks);
    slider->setTracking(true);
    slider->setValue(scale.position(value));
    slider->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QObject::connect(slider, &QSlider::valueChanged, slider,
                     [scale, write = std::move(write)](int position) { write(scale.value(position)); });
    return slider;
}

QLabel* symbolLabel(std::string_view symbol, int size) {
    auto* label = new QLabel;
    setSymbolPixmap(label, symbol, size, TDPalette::Token::secondaryText);
    label->setFixedSize(size, size);
    return label;
}

// A panel holding one horizontal row padded 16 points at the sides and 10 above and below.
QHBoxLayout* paddedRow(TitledGlassPanel* panel) {
    auto* host = new QWidget;
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);
    panel->addRow(host);
    return row;
}

}  // namespace

AppearanceSection::AppearanceSection(PreferencesStore& store, QWidget* parent) : SettingsSectionWidget(store, parent) {
    start();
}

void AppearanceSection::build(QVBoxLayout* layout) {
    PreferencesStore& store = store_;
    const Settings& settings = store.settings();
    // Drops the pointers of an earlier run, so that cards_ lists only the cards made below.
    cards_.clear();

    auto* theme = new TitledGlassPanel(localized("Theme"));
    auto* themeHost = new QWidget;
    auto* cards = new QHBoxLayout(themeHost);
    cards->setContentsMargins(16, 16, 16, 16);
    cards->setSpacing(12);
    for (AppearanceMode mode : kThemeCardModes) {
        auto* card = new ThemeCard(mode, settings.appearanceMode == mode, [&store, mode] { store.setAppearanceMode(mode); });
        cards_.push_back(card);
        cards->addWidget(card);
    }
    theme->addRow(themeHost);
    layout->addWidget(theme);

    auto* text = new TitledGlassPanel(localized("Text Size"));
    QHBoxLayout* textRow = paddedRow(text);
    auto* small = new TokenText("A", 11, QFont::Medium, TDPalette::Token::secondaryText);
    small->setUnscaledSize(11, QFont::Medium);
    auto* large = new TokenText("A", 18, QFont::Medium, TDPalette::Token::secondaryText);
    large->setUnscaledSize(18, QFont::Medium);
    textSize_ = makeSlider(kTextScaleSlider, settings.textScale, [&store](double value) { store.setTextScale(value); });
    textSize_->setAccessibleName(QString::fromStdString(localized("Text Size")));
    textRow->addWidget(small);
    textRow->addWidget(textSize_, 1);
    textRow->addWidget(large);
    // While the handle is held, the drag decides the value and the refresher keeps out of it. The
    // blocker is needed because setValue() would emit valueChanged and write back: a stored scale
    // lying between two positions would be replaced by the value of a position. The pointer is
    // copied, as textSize_ is assigned anew by the next build().
    addRefresher([&store, slider = textSize_] {
        if (slider->isSliderDown()) return;
        const QSignalBlocker blocker(slider);
        slider->setValue(kTextScaleSlider.position(store.settings().textScale));
    });
    layout->addWidget(text);

    auto* icons = new TitledGlassPanel(localized("App List Icon Size"));
    QHBoxLayout* iconRow = paddedRow(icons);
    iconSize_ = makeSlider(kIconSizeSlider, settings.appListIconSize,
                           [&store](double value) { store.setAppListIconSize(value); });
    iconSize_->setAccessibleName(QString::fromStdString(localized("App List Icon Size")));
    iconRow->addWidget(symbolLabel("app.dashed", 12));
    iconRow->addWidget(iconSize_, 1);
    iconRow->addWidget(symbolLabel("app.dashed", 20));
    // Same rules as for the text size: no move during a drag, and no write back to the store from
    // a refresh.
    addRefresher([&store, slider = iconSize_] {
        if (slider->isSliderDown()) return;
        const QSignalBlocker blocker(slider);
        slider->setValue(kIconSizeSlider.position(store.settings().appListIconSize));
    });
    layout->addWidget(icons);

    auto* list = new TitledGlassPanel(localized("App List"));
    auto* badge = new GlassToggleRow(localized("Show architecture badge"), localized("Intel, ARM64, or Universal"), true,
                                     settings.showArchitectureBadge,
                                     [&store](bool on) { store.setShowArchitectureBadge(on); });
    auto* dots = new GlassToggleRow(localized("Show up-to-date indicator"), localized("Green dot for apps that are current"),
                                    false, settings.showUpToDateDots,
                                    [&store](bool on) { store.setShowUpToDateDots(on); });
    // The switches got their first values at construction; this brings them in line with the store
    // when a setting changes elsewhere.
    addRefresher([&store, badge, dots] {
        badge->showValue(store.settings().showArchitectureBadge);
        dots->showValue(store.settings().showUpToDateDots);
    });
    list->addRow(badge);
    list->addRow(dots);
    layout->addWidget(list);
}

}  // namespace tandrel
