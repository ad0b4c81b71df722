/*
 * Builds a card with a title, a menu and a caption line once, and afterwards only updates it from
 * the VersionBranchPicker given to setPicker. A choice in the menu is turned into a selection by
 * the stored picker, the menu is set back to the picker's current value, and the selection goes to
 * the callback. The picker also decides whether the panel shows, but this is applied only while
 * the widget sits inside another one.
 */
#include "ui/whatsnew/VersionBranchPickerWidget.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/list/ListStatusWidgets.h"
#include "ui/whatsnew/CardFrame.h"

namespace tandrel {

VersionBranchPickerWidget::VersionBranchPickerWidget(Choose choose, QWidget* parent)
    : QWidget(parent), choose_(std::move(choose)) {
    setObjectName(QStringLiteral("versionBranch.panel"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardFrame(10, [] {
        QColor fill = TDPalette::color(TDPalette::Token::quaternaryText);
        // Scales the colour's own alpha instead of replacing it: an alpha of 0.4 becomes 0.14.
        fill.setAlphaF(fill.alphaF() * 0.35);
        return fill;
    });
    outer->addWidget(card);
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(8);

    auto* line = new QHBoxLayout;
    line->setSpacing(16);
    auto* icon = new QLabel(card);
    if (const QIcon symbol = symbolIcon(VersionBranchPicker::titleSymbol); !symbol.isNull()) icon->setPixmap(symbol.pixmap(14, 14));
    line->addWidget(icon);
    auto* title = new QLabel(QString::fromUtf8(VersionBranchPicker::title.data(), VersionBranchPicker::title.size()), card);
    title->setFont(scaledFont(13, QFont::Medium));
    line->addWidget(title);
    line->addStretch(1);
    menu_ = new QComboBox(card);
    menu_->setObjectName(QStringLiteral("versionBranch.menu"));
    menu_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    menu_->setToolTip(QString::fromUtf8(VersionBranchPicker::helpText.data(), VersionBranchPicker::helpText.size()));
    line->addWidget(menu_);
    stack->addLayout(line);

    auto* captionLine = new QHBoxLayout;
    captionLine->setSpacing(6);
    progress_ = new BusySpinner(12, card);
    captionLine->addWidget(progress_);
    caption_ = new QLabel(card);
    caption_->setObjectName(QStringLiteral("versionBranch.caption"));
    caption_->setWordWrap(true);
    caption_->setTextFormat(Qt::PlainText);
    caption_->setFont(scaledFont(11));
    bindTextColour(caption_, TDPalette::Token::secondaryText);
    captionLine->addWidget(caption_, 1);
    stack->addLayout(captionLine);

    // The signal activated comes from the user's choice, also when the item already shown is
    // picked again, and not from setCurrentIndex. The flag keeps out anything that arrives while
    // setPicker is refilling the menu.
    connect(menu_, &QComboBox::activated, this, [this](int index) {
        if (filling_) return;
        const std::int64_t value = menu_->itemData(index).toLongLong();
        const std::optional<VersionBranchSelection> requested = picker_.requestedSelection(value);
        // The menu keeps showing the stored pin; only the engine's answer changes it.
        setPicker(picker_);
        // Called last, so that if the host calls setPicker from inside the callback, that newer
        // state is the one left on screen.
        if (choose_) choose_(requested);
    });
    // Draws the default picker, so the widget has a defined state before the host sets one.
    setPicker(picker_);
}

// Does nothing for a widget without a parent; event calls it again after a change of parent, so a
// picker set earlier still takes effect.
void VersionBranchPickerWidget::applyVisibility() {
    if (!isWindow()) setVisible(picker_.isShown());
}

bool VersionBranchPickerWidget::event(QEvent* event) {
    // Once the new parent is in place (not inside the change, where the widget's own state is
    // still being set), and before the layout's own posted show.
    if (event->type() == QEvent::ParentChange)
        QMetaObject::invokeMethod(this, [this] { applyVisibility(); }, Qt::QueuedConnection);
    // The queued call has this widget as its context, so it is dropped if the widget is destroyed
    // first.
    return QWidget::event(event);
}

void VersionBranchPickerWidget::setPicker(VersionBranchPicker picker) {
    picker_ = std::move(picker);
    applyVisibility();
    filling_ = true;
    // Clearing a combo box re-lays it out: refill it only when its items changed.
    const auto items = picker_.items();
    // Different counts skip the loop below, which keeps its index within both lists. With equal
    // counts, one differing value or title at the same position is enough for a refill.
    bool sameItems = menu_->count() == static_cast<int>(items.size());
    for (int i = 0; sameItems && i < menu_->count(); ++i) {
        const VersionBranchPicker::Item& item = items[static_cast<std::size_t>(i)];
        sameItems = menu_->itemData(i).toLongLong() == item.value &&
                    menu_->itemText(i) == QString::fromStdString(item.title);
    }
    if (!sameItems) {
        menu_->clear();
        for (const VersionBranchPicker::Item& item : items)
            menu_->addItem(QString::fromStdString(item.title), QVariant::fromValue<qlonglong>(item.value));
    }
    // findData gives -1 when no item has the value, and the menu then shows no selection. The
    // value is wrapped as the same type the items were stored with, so the two compare as numbers.
    const int current = menu_->findData(QVariant::fromValue<qlonglong>(picker_.currentValue()));
    menu_->setCurrentIndex(current);
    menu_->setEnabled(picker_.isMenuEnabled());
    menu_->setAccessibleName(QString::fromStdString(picker_.accessibilityLabel()));
    filling_ = false;

    const auto caption = picker_.caption();
    caption_->setVisible(caption.has_value());
    // The spinner needs both a caption and the progress kind; without a caption the whole line is
    // empty.
    progress_->setVisible(caption && caption->kind == VersionBranchPicker::Caption::Kind::progress);
    caption_->setText(caption ? QString::fromStdString(caption->text) : QString());
}

}  // namespace tandrel
