#include "ui/preferences/GlassControls.h"
#include "ui/design/FocusRing.h"

#include <QMouseEvent>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

#include <QComboBox>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

// ---- TokenText ----

TokenText::TokenText(std::string text, double size, QFont::Weight weight, TDPalette::Token token, double opacity,
                     QWidget* parent)
    : QWidget(parent), text_(std::move(text)), size_(size * currentTextScale()), token_(token), opacity_(opacity) {
    setFont(TDComponentTokens::font(size, weight));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(QString::fromStdString(text_));
}

void TokenText::setColorProvider(std::function<QColor()> provider) {
    provider_ = std::move(provider);
    update();
}

void TokenText::setColorToken(TDPalette::Token token, double opacity) {
    token_ = token;
    opacity_ = opacity;
    provider_ = nullptr;
    update();
}

void TokenText::setText(std::string text) {
    if (text == text_) return;
    text_ = std::move(text);
    setAccessibleName(QString::fromStdString(text_));
    updateGeometry();
    update();
}

void TokenText::setUnscaledSize(double size, QFont::Weight weight) {
    size_ = size;
    setFont(TDComponentTokens::font(size, weight, 1.0, font()));
    updateGeometry();
}

QSize TokenText::sizeHint() const {
    const QFontMetricsF metrics(font());
    return {int(std::ceil(metrics.horizontalAdvance(QString::fromStdString(text_)))) + 1, int(std::ceil(metrics.height()))};
}

QSize TokenText::minimumSizeHint() const { return {0, wrap_ ? heightForWidth(width()) : sizeHint().height()}; }

void TokenText::setWordWrap(bool wrap) {
    wrap_ = wrap;
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(wrap);
    policy.setVerticalPolicy(wrap ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    setSizePolicy(policy);
    updateGeometry();
}

void TokenText::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A wrapped text needs its lines' height for the width it was given: ask the layout again.
    if (wrap_ && heightForWidth(width()) != height()) updateGeometry();
}

int TokenText::heightForWidth(int width) const {
    if (!wrap_ || width <= 0) return sizeHint().height();
    const QFontMetricsF metrics(font());
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, QString::fromStdString(text_));
    return int(std::ceil(bounds.height()));
}

void TokenText::setSelectable(bool selectable) {
    selectable_ = selectable;
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
    if (!selectable) selected_ = false;
    update();
}

void TokenText::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!selectable_) return QWidget::mouseDoubleClickEvent(event);
    selected_ = true;
    update();
}

void TokenText::keyPressEvent(QKeyEvent* event) {
    if (selectable_ && event->matches(QKeySequence::SelectAll)) {
        selected_ = true;
        update();
        return;
    }
    if (selectable_ && selected_ && event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text_));
        return;
    }
    QWidget::keyPressEvent(event);
}

void TokenText::focusOutEvent(QFocusEvent* event) {
    if (selected_ && event->reason() != Qt::PopupFocusReason) {
        selected_ = false;
        update();
    }
    QWidget::focusOutEvent(event);
}

void TokenText::contextMenuEvent(QContextMenuEvent* event) {
    if (!selectable_) return QWidget::contextMenuEvent(event);
    QMenu menu(this);
    menu.addAction(QString::fromStdString(localized("Copy")), this,
                   [this] { QGuiApplication::clipboard()->setText(QString::fromStdString(text_)); });
    menu.exec(event->globalPos());
}

void TokenText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (selected_) painter.fillRect(rect(), palette().color(QPalette::Highlight));
    QColor colour = selected_ ? palette().color(QPalette::HighlightedText)
                              : (provider_ ? provider_() : TDPalette::color(token_));
    colour.setAlphaF(float(colour.alphaF() * opacity_));
    painter.setPen(colour);
    painter.setFont(font());
    const QString text = QString::fromStdString(text_);
    if (wrap_) {
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
        return;
    }
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font()).elidedText(text, Qt::ElideRight, width()));
}

// ---- GlassPanel ----

GlassPanel::GlassPanel(double cornerRadius, int padding, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(padding, padding, padding, padding);
    layout_->setSpacing(0);
    layout_->setAlignment(Qt::AlignTop);
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.fillPath(shape, TDPalette::color(TDPalette::Token::panelBackground));
    // The 1-point outline lies inside the shape's edge.
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius_ - 0.5, cornerRadius_ - 0.5);
    painter.setPen(QPen(TDPalette::color(TDPalette::Token::panelBorder), 1.0));
    painter.drawPath(outline);
}

// ---- TitledGlassPanel ----

TitledGlassPanel::TitledGlassPanel(const std::string& title, QWidget* parent)
    : QWidget(parent),
      title_(new TokenText(title, 11, QFont::DemiBold, TDPalette::Token::secondaryText)),
      panel_(new GlassPanel(10, 0)) {
    title_->setColorProvider([] { return TDComponentTokens::sectionTitleColor(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(title_);
    layout->addWidget(panel_);
    setAccessibleName(QString::fromStdString(title));
}

void TitledGlassPanel::addRow(QWidget* row) { panel_->contentLayout()->addWidget(row); }

std::vector<QWidget*> TitledGlassPanel::rows() const {
    std::vector<QWidget*> result;
    QVBoxLayout* layout = panel_->contentLayout();
    for (int i = 0; i < layout->count(); ++i)
        if (QWidget* widget = layout->itemAt(i)->widget()) result.push_back(widget);
    return result;
}

// ---- GlassRow ----

namespace {

class DividerLine final : public QWidget {
public:
    DividerLine() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBorder));
    }
};

}  // namespace

void GlassRow::makeWholeRowClickable() {
    wholeRowClickable_ = true;
    setCursor(Qt::PointingHandCursor);
}

void GlassRow::mousePressEvent(QMouseEvent* event) {
    if (wholeRowClickable_ && event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void GlassRow::mouseReleaseEvent(QMouseEvent* event) {
    auto* button = qobject_cast<QAbstractButton*>(content_);
    if (wholeRowClickable_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        button && button->isEnabled() && !disabled_) {
        button->click();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

GlassRow::GlassRow(const std::string& label, const std::optional<std::string>& subtitle, bool showDivider,
                   QWidget* content, QWidget* parent)
    : QWidget(parent),
      label_(new TokenText(label, 13, QFont::Normal, TDPalette::Token::primaryText, 0.9)),
      content_(content) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* line = new QHBoxLayout;
    line->setContentsMargins(16, 10, 16, 10);
    line->setSpacing(12);
    auto* text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(2);
    text->addWidget(label_);
    if (subtitle) {
        subtitle_ = new TokenText(*subtitle, 11, QFont::Normal, TDPalette::Token::secondaryText);
        subtitle_->setWordWrap(true);
        text->addWidget(subtitle_);
    }
    line->addLayout(text, 1);
    if (content_) line->addWidget(content_, 0, Qt::AlignVCenter | Qt::AlignRight);
    outer->addLayout(line);

    if (showDivider) {
        auto* dividerRow = new QHBoxLayout;
        dividerRow->setContentsMargins(16, 0, 0, 0);
        divider_ = new DividerLine;
        dividerRow->addWidget(divider_);
        outer->addLayout(dividerRow);
    }
    // Minimum, not fixed: a wrapped subtitle makes the row as tall as its lines.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setAccessibleName(QString::fromStdString(label));
}

void GlassRow::setSubtitle(const std::string& subtitle) {
    if (subtitle_) subtitle_->setText(subtitle);
}

void GlassRow::setRowDisabled(bool disabled) {
    disabled_ = disabled;
    if (content_) content_->setEnabled(!disabled);
    if (disabled) {
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.5);
        setGraphicsEffect(effect);
    } else {
        setGraphicsEffect(nullptr);
    }
}

// ---- GlassSwitch ----

GlassSwitch::GlassSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
}

QSize GlassSwitch::sizeHint() const { return {30, 18}; }

void GlassSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSize hint = sizeHint();
    const QRectF track(0.5, (height() - hint.height()) / 2.0 + 0.5, hint.width() - 1, hint.height() - 1);
    const double radius = track.height() / 2.0;
    QColor fill = isChecked() ? TDPalette::color(TDPalette::Token::accent)
                              : TDPalette::color(TDPalette::Token::controlBorder);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const double knob = track.height() - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(TDPalette::qcolor(TDPalette::white));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (showsFocusRing(*this)) {
        // Around the track (inside the switch's own rectangle), so it also shows on the accent fill.
        paintFocusRing(painter, QRectF(rect()), radius + 2,
                       isChecked() ? std::optional(TDPalette::color(TDPalette::Token::primaryText)) : std::nullopt);
    }
}

// ---- GlassToggleRow ----

GlassToggleRow::GlassToggleRow(const std::string& label, const std::optional<std::string>& subtitle, bool showDivider,
                               bool isOn, std::function<void(bool)> onChange, bool isDisabled, QWidget* parent)
    : GlassRow(label, subtitle, showDivider, new GlassSwitch, parent),
      toggle_(static_cast<GlassSwitch*>(content())) {
    toggle_->setChecked(isOn);
    toggle_->setAccessibleName(QString::fromStdString(label));
    connect(toggle_, &QAbstractButton::toggled, this, [onChange = std::move(onChange)](bool value) {
        if (onChange) onChange(value);
    });
    if (isDisabled) setRowDisabled(true);
}

void GlassToggleRow::showValue(bool isOn) {
    const QSignalBlocker blocker(toggle_);
    toggle_->setChecked(isOn);
}

// ---- pickers ----

QComboBox* makeGlassPicker(const std::vector<std::string>& labels, std::optional<std::size_t> selected,
                           std::function<void(std::size_t)> onSelect, bool isDisabled) {
    auto* picker = new QComboBox;
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    picker->setFont(TDComponentTokens::font(13));
    for (const std::string& label : labels) picker->addItem(QString::fromStdString(label));
    showPickerSelection(picker, selected);
    // `activated` comes only from the user's choice, never from showing a stored value.
    QObject::connect(picker, &QComboBox::activated, picker, [onSelect = std::move(onSelect)](int index) {
        if (onSelect && index >= 0) onSelect(static_cast<std::size_t>(index));
    });
    picker->setEnabled(!isDisabled);
    return picker;
}

void showPickerSelection(QComboBox* picker, std::optional<std::size_t> selected) {
    const QSignalBlocker blocker(picker);
    picker->setCurrentIndex(selected && *selected < std::size_t(picker->count()) ? int(*selected) : -1);
}

GlassPickerRow::GlassPickerRow(const std::string& label, const std::optional<std::string>& subtitle, bool showDivider,
                               const std::vector<std::string>& optionLabels, std::optional<std::size_t> selected,
                               std::function<void(std::size_t)> onSelect, bool isDisabled, QWidget* parent)
    : GlassRow(label, subtitle, showDivider, makeGlassPicker(optionLabels, selected, std::move(onSelect)), parent),
      picker_(static_cast<QComboBox*>(content())) {
    picker_->setAccessibleName(QString::fromStdString(label));
    if (isDisabled) setRowDisabled(true);
}

}  // namespace tandrel
