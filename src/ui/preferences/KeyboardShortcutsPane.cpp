/*
 * Shows the keyboard shortcut actions as searchable blocks of rows and records a new chord for one
 * of them in a popup. The pane draws its rows from the store in rebuild(), which runs at
 * construction, when the search text changes and when the store reports a change of its overrides,
 * so the edit handlers change the store and leave the rows alone. Clicking a chord opens the
 * recorder popup, which passes key events to its recording object and then copies that object's
 * state into its widgets with sync(). Closing the popup releases the recording object first and
 * then emits closed().
 */
#include "ui/preferences/KeyboardShortcutsPane.h"
#include "ui/design/FocusRing.h"

#include "ui/shell/QtAlertPresenter.h"

#include <QCloseEvent>
#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/main/ShortcutKeyMapping.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/whatsnew/CardFrame.h"

namespace tandrel {

namespace {

// Looks the string up in the translations; plain() below converts without a lookup, for ids,
// titles and messages that are shown as they come.
QString text(std::string_view value) { return QString::fromStdString(localized(value)); }
QString plain(const std::string& value) { return QString::fromStdString(value); }

// The text scale is read once, here, so a label keeps its size until it is made again. Secondary
// text takes its colour from a palette role and so follows the palette.
QLabel* label(const QString& content, double size, QFont::Weight weight, bool secondary = false) {
    auto* result = new QLabel(content);
    result->setFont(TDComponentTokens::font(size, weight, currentTextScale(), result->font()));
    if (secondary) result->setForegroundRole(QPalette::PlaceholderText);
    return result;
}

// Puts one space between the labels, so "Ctrl" and "K" give "Ctrl K"; an empty list gives an empty
// string. Used for accessibility texts, since the caps themselves are painted.
std::string joined(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& part : labels) out += (out.empty() ? "" : " ") + part;
    return out;
}

}  // namespace

// ---- keycaps ----

ShortcutKeycaps::ShortcutKeycaps(std::vector<std::string> labels, bool large, bool invalid, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)), large_(large), invalid_(invalid) {
    setAccessibleName(plain(joined(labels_)));
    // Must come before sizeHint(), because keycapWidth() measures the labels with this widget's
    // font.
    setFont(TDComponentTokens::font(large_ ? 23 : 14, QFont::Medium, currentTextScale(), font()));
    setMinimumSize(sizeHint());
}

// The minimum size depends on the labels and is worked out again here. The explicit update()
// matters when `invalid` alone changes: the size then stays the same, but the colours differ.
void ShortcutKeycaps::setLabels(std::vector<std::string> labels, bool invalid) {
    labels_ = std::move(labels);
    invalid_ = invalid;
    setAccessibleName(plain(joined(labels_)));
    setMinimumSize(sizeHint());
    updateGeometry();
    update();
}

// Labels of two or more UTF-16 units get 6 extra points on each side. For small caps, a letter 10
// wide gives max(22, 18) = 22, while a word 26 wide gives max(22, 34) + 12 = 46.
int ShortcutKeycaps::keycapWidth(const std::string& label) const {
    const int minimum = large_ ? 40 : 22;
    const int padding = QString::fromStdString(label).size() >= 2 ? 6 : 0;
    return std::max(minimum, fontMetrics().horizontalAdvance(plain(label)) + 8) + 2 * padding;
}

QSize ShortcutKeycaps::sizeHint() const {
    int width = 0;
    for (const auto& label : labels_) width += keycapWidth(label);
    // One gap fewer than there are caps: three small caps of 22 take 66 + 2 * 4 = 74. The check
    // for an empty list keeps the unsigned size() - 1 from wrapping round.
    if (!labels_.empty()) width += int(labels_.size() - 1) * (large_ ? 6 : 4);
    // The heights and the gaps above are repeated in paintEvent(); change them together or the
    // caps no longer fit the space reserved for them.
    return {width, large_ ? 44 : 26};
}

void ShortcutKeycaps::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = TDPalette::color(TDPalette::Token::primaryText);
    const QColor red = TDPalette::color(TDPalette::Token::danger);
    // An invalid chord turns the letters and the fill red, while the border keeps the primary
    // colour in both cases.
    const QColor ink = invalid_ ? red : primary;
    QColor fill = ink;
    fill.setAlphaF(invalid_ ? 0.09 : 0.065);
    QColor border = primary;
    border.setAlphaF(0.07);
    const int height = large_ ? 44 : 26;
    const double radius = large_ ? 8 : 5;
    // Spare width goes to the left of the caps. When the widget is narrower than its hint, the
    // offset stops at 0 and the last caps are cut off rather than the first.
    int x = std::max(0, width() - sizeHint().width());  // trailing-aligned
    const int y = (this->height() - height) / 2;
    for (const auto& label : labels_) {
        const int w = keycapWidth(label);
        // The half-point pen is centred on the path, so an inset of 0.25 on each side keeps the
        // whole stroke inside the cap's own width and height.
        QRectF cap(x + 0.25, y + 0.25, w - 0.5, height - 0.5);
        QPainterPath path;
        path.addRoundedRect(cap, radius, radius);
        painter.fillPath(path, fill);
        painter.setPen(QPen(border, 0.5));
        painter.drawPath(path);
        // The border pen is still set at this point, and drawText() would use its faint colour.
        painter.setPen(ink);
        painter.drawText(cap, Qt::AlignCenter, plain(label));
        x += w + (large_ ? 6 : 4);
    }
}

// ---- recorder ----

HoverRow::HoverRow(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_Hover); }

// Stores the hover state for paintEvent() and asks for a repaint; leaveEvent() undoes it in the
// same way.
void HoverRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void HoverRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void HoverRow::paintEvent(QPaintEvent*) {
    // Without the pointer over it the row paints nothing, so its parent's background shows
    // through.
    if (!hovered_) return;
    QPainter painter(this);
    painter.fillRect(rect(), tokenColour(TDPalette::Token::primaryText, 0.025));
}

ChordButton::ChordButton(QWidget* parent) : QPushButton(parent) {}

void ChordButton::setEditing(bool editing) {
    // Setting the same state again costs no repaint.
    if (editing_ == editing) return;
    editing_ = editing;
    update();
}

void ChordButton::paintEvent(QPaintEvent* event) {
    // The editing frame is painted before the button's own content, so that it lies behind it. The
    // painter is confined to this block because it must end before the base class opens its own on
    // the same widget.
    if (editing_) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // Half a point of inset keeps the 1-point outline inside the button: on a 160 by 32 button
        // it runs from 0.5 to 159.5 across.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(shape, tokenColour(TDPalette::Token::accent, 0.08));
        painter.setPen(QPen(tokenColour(TDPalette::Token::accent, 0.6), 1));
        painter.drawPath(shape);
    }
    QPushButton::paintEvent(event);
}

void ShortcutRecorderPopup::paintEvent(QPaintEvent*) {
    // A panel of its own over the list: the panel fill inside a 1-point border.
    QPainter painter(this);
    painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBackground));
    painter.setPen(QPen(TDPalette::color(TDPalette::Token::controlBorder), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// A Qt::Popup window closes by itself on a press outside it, so closing can start from outside
// this class too; the clean-up therefore sits in closeEvent().
ShortcutRecorderPopup::ShortcutRecorderPopup(KeyboardShortcutStore& store, const ShortcutDefinition& definition,
                                             QWidget* parent)
    : QWidget(parent, Qt::Popup) {
    setObjectName(QStringLiteral("shortcutRecorder"));
    // Closing also deletes the popup. The pane relies on this: the destroyed signal is what clears
    // the editing look of the chord button.
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Keyboard shortcut recorder"));
    setFixedWidth(380);
    // The callback can run while a method of popover_ is still on the stack, and closeEvent()
    // destroys popover_. Closing through the event queue lets that call, and the sync() after it,
    // finish first.
    popover_ = std::make_unique<ShortcutRecordingPopover>(store, definition, [this] {
        if (!closing_) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* body = new QWidget;
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(24, 24, 24, 24);
    bodyLayout->setSpacing(16);
    auto* symbolArea = new QWidget;
    // A fixed height keeps the popup from jumping when the 44-point keycaps and the 30-point
    // symbol take each other's place.
    symbolArea->setFixedHeight(56);
    auto* symbolLayout = new QHBoxLayout(symbolArea);
    symbolLayout->setContentsMargins(0, 0, 0, 0);
    keycaps_ = new ShortcutKeycaps({}, true, false);
    keycaps_->setObjectName(QStringLiteral("recorder.keycaps"));
    keyboardSymbol_ = new QLabel;
    keyboardSymbol_->setPixmap(symbolIcon("keyboard").pixmap(30, 30));
    // The stretches on both sides centre whichever of the two widgets sync() leaves visible.
    symbolLayout->addStretch(1);
    symbolLayout->addWidget(keycaps_);
    symbolLayout->addWidget(keyboardSymbol_);
    symbolLayout->addStretch(1);
    bodyLayout->addWidget(symbolArea);
    status_ = label({}, 13, QFont::DemiBold);
    status_->setObjectName(QStringLiteral("recorder.status"));
    status_->setAlignment(Qt::AlignCenter);
    message_ = label({}, 12, QFont::Normal, true);
    message_->setObjectName(QStringLiteral("recorder.message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    message_->setMinimumHeight(32);
    // Lets the layout ask the wrapped message for its height at a given width, which the height
    // calculation in sync() depends on.
    QSizePolicy messagePolicy = message_->sizePolicy();
    messagePolicy.setHeightForWidth(true);
    message_->setSizePolicy(messagePolicy);
    bodyLayout->addWidget(status_);
    bodyLayout->addWidget(message_);
    layout->addWidget(body);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);
    auto* footer = new QWidget;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(16, 16, 16, 16);
    footerLayout->setSpacing(10);
    auto* keyboard = new QLabel;
    keyboard->setPixmap(symbolIcon("keyboard").pixmap(16, 16));
    footerLayout->addWidget(keyboard);
    auto* title = label(plain(definition.title), 12, QFont::Medium);
    title->setWordWrap(true);
    footerLayout->addWidget(title);
    footerLayout->addStretch(1);
    auto* close = new QPushButton(text("Close") + QStringLiteral("  Esc"));
    close->setObjectName(QStringLiteral("recorder.close"));
    close->setFlat(true);
    // Neither button takes the focus, so keys such as Space and Tab keep reaching the popup's own
    // key handlers instead of working the buttons.
    close->setFocusPolicy(Qt::NoFocus);
    close->setAccessibleName(QStringLiteral("Close shortcut recorder"));
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    footerLayout->addWidget(close);
    save_ = new QPushButton(text("Save"));
    save_->setObjectName(QStringLiteral("recorder.save"));
    save_->setFocusPolicy(Qt::NoFocus);
    // The state is shown again after saving, whatever the outcome. popover_ still exists then,
    // because its callback closes the popup through the queue.
    connect(save_, &QPushButton::clicked, this, [this] {
        popover_->saveCandidate();
        sync();
    });
    footerLayout->addWidget(save_);
    layout->addWidget(footer);
    // Fills the labels, keycaps and button visibility that were left empty above, so it must come
    // after all of them have been made.
    sync();
}

ShortcutRecorderPopup::~ShortcutRecorderPopup() = default;

// Copies the recording's whole state into the widgets, so callers need not know what changed. It
// reads popover_ and must not run once closeEvent() has released it.
void ShortcutRecorderPopup::sync() {
    const ShortcutRecordingState& state = popover_->state();
    const bool invalid = state.phase() == ShortcutRecordingState::Phase::invalid;
    const auto keycaps = state.keycaps();
    keycaps_->setLabels(keycaps, invalid);
    // With no keys to show, the keyboard symbol stands in for the keycaps; exactly one of the two
    // is set visible.
    keycaps_->setVisible(!keycaps.empty());
    keyboardSymbol_->setVisible(keycaps.empty());
    status_->setText(text(state.statusTitle()));
    bindTextColour(status_, invalid                                                 ? TDPalette::Token::danger
                            : state.phase() == ShortcutRecordingState::Phase::ready ? TDPalette::Token::success
                                                                                    : TDPalette::Token::primaryText);
    message_->setText(plain(state.message()));
    // Saving is offered in the ready phase alone, so an invalid or unfinished chord has no button
    // to save it.
    save_->setVisible(state.phase() == ShortcutRecordingState::Phase::ready);
    if (layout()) {
        // Applies the text and visibility changes made above before the height is measured;
        // otherwise the old contents could be measured.
        layout()->activate();
        // A window does not follow its wrapped texts' height for its width by itself: the popup
        // grows to show a long message whole.
        const int needed = layout()->totalHeightForWidth(width());
        if (needed > 0) {
            // The popup grows but does not shrink. If 340 is needed at a height of 300, it becomes
            // 340; if the next message needs 300, the minimum drops to 300 and the height stays at
            // 340.
            setMinimumHeight(needed);
            if (height() < needed) resize(width(), needed);
        }
    }
}

bool ShortcutRecorderPopup::event(QEvent* event) {
    // Every key comes here as a key press rather than triggering a shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key as an ordinary press. Otherwise a chord
        // that already belongs to an action could run that action instead of being recorded.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void ShortcutRecorderPopup::keyPressEvent(QKeyEvent* event) {
    if (popover_->handleKeyEvent(recorderEvent(*event))) {
        event->accept();
        sync();
        return;
    }
    // Must come before the base handler: for a popup window, QWidget closes it on the cancel key,
    // and closeEvent() then destroys the popover_ that sync() reads.
    sync();
    QWidget::keyPressEvent(event);
}

// Releases go to the same recording as presses. The result is not needed, since the display is
// brought up to date either way.
void ShortcutRecorderPopup::keyReleaseEvent(QKeyEvent* event) {
    popover_->handleKeyEvent(recorderEvent(*event));
    sync();
}

void ShortcutRecorderPopup::closeEvent(QCloseEvent* event) {
    // Set before popover_ is released, so that a callback made during its destruction does not
    // queue another close.
    closing_ = true;
    QWidget::closeEvent(event);
    // Ends the recording (only while it still names this action) before the pane hears of it.
    popover_.reset();
    Q_EMIT closed();
}

// ---- pane ----

KeyboardShortcutsPane::KeyboardShortcutsPane(KeyboardShortcutStore& store, QWidget* parent)
    : QWidget(parent), store_(store) {
    setObjectName(QStringLiteral("keyboardShortcutsSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(24);
    auto* header = new QVBoxLayout;
    header->setSpacing(12);
    header->addWidget(label(text("Make Tandrel feel like second nature."), 15, QFont::Medium));
    header->addWidget(label(text("Click a shortcut, then press the keys you want to use."), 13, QFont::Normal, true));
    // The search field: padded 10 on a rounded panel.
    auto* searchCard = new CardFrame(8, [] { return TDPalette::color(TDPalette::Token::panelBackground); });
    searchCard->setObjectName(QStringLiteral("shortcuts.searchField"));
    auto* searchRow = new QHBoxLayout(searchCard);
    searchRow->setContentsMargins(10, 10, 10, 10);
    searchRow->setSpacing(8);
    auto* magnifier = new QLabel;
    magnifier->setPixmap(symbolIcon("magnifyingglass").pixmap(14, 14));
    searchRow->addWidget(magnifier);
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("shortcuts.search"));
    search_->setPlaceholderText(text("Search actions"));
    search_->setAccessibleName(QStringLiteral("Search keyboard shortcut actions"));
    search_->setFrame(false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    ringFocusOf(search_);  // its borderless style sheet shows no focus
    searchRow->addWidget(search_, 1);
    clear_ = new QToolButton;
    clear_->setObjectName(QStringLiteral("shortcuts.clearSearch"));
    clear_->setIcon(symbolIcon("xmark.circle.fill"));
    clear_->setAutoRaise(true);
    clear_->setAccessibleName(QStringLiteral("Clear search"));
    // The search starts empty and no textChanged has been sent yet, so the initial state is set by
    // hand.
    clear_->setVisible(false);
    connect(clear_, &QToolButton::clicked, this, [this] { search_->clear(); });
    searchRow->addWidget(clear_);
    header->addWidget(searchCard);
    layout->addLayout(header);
    // Typing, the clear button and setSearch() all arrive here through the field's signal, so the
    // rows and the clear button follow the text however it was changed.
    connect(search_, &QLineEdit::textChanged, this, [this] {
        clear_->setVisible(!search_->text().isEmpty());
        rebuild();
    });

    rowsHost_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rowsHost_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(24);
    layout->addWidget(rowsHost_);
    noResults_ = label({}, 13, QFont::Normal, true);
    noResults_->setObjectName(QStringLiteral("shortcuts.noResults"));
    noResults_->setAlignment(Qt::AlignCenter);
    noResults_->setMinimumHeight(160);
    layout->addWidget(noResults_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(16);
    auto* note = label(text("Standard desktop shortcuts stay reserved. Shortcuts set in the desktop\u2019s settings may take priority."),
                       11, QFont::Normal, true);
    note->setWordWrap(true);
    footer->addWidget(note, 1);
    restoreAll_ = new QPushButton(text("Restore Defaults\u2026"));
    restoreAll_->setObjectName(QStringLiteral("shortcuts.restoreDefaults"));
    connect(restoreAll_, &QPushButton::clicked, this, [this] {
        // open() returns at once, so nothing may be reset here; the answer comes later through the
        // finished signal.
        auto* box = makeAlertBox(QMessageBox::Warning, text("Restore all keyboard shortcuts?"),
                                 text("Your custom shortcuts will be replaced with Tandrel\u2019s defaults."),
                                 QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("shortcuts.restoreConfirmation"));
        box->addButton(text("Cancel"), QMessageBox::RejectRole);
        QPushButton* restore = box->addButton(text("Restore Defaults"), QMessageBox::DestructiveRole);
        restore->setObjectName(QStringLiteral("shortcuts.confirmRestore"));
        // The buttons are custom ones, so the choice is read by comparing the clicked button, not
        // from the result code. Cancel or closing the box leaves the store as it is.
        connect(box, &QMessageBox::finished, this, [this, box, restore](int) {
            if (box->clickedButton() == restore) restoreAllDefaults();
        });
        box->open();
    });
    footer->addWidget(restoreAll_, 0, Qt::AlignTop);
    layout->addLayout(footer);
    layout->addStretch(1);

    // Rebuilding replaces the chord buttons, including one marked as being edited, so changes to
    // other fields of the store are ignored.
    storeChanges_ = store_.didChange.subscribe([this](KeyboardShortcutStore::Field field) {
        if (field == KeyboardShortcutStore::Field::overrides) rebuild();
    });
    // Comes last because rebuild() uses the search field, the rows layout, the no-results label
    // and the restore button.
    rebuild();
}

// Goes through the field, so it filters the rows just as typing does.
void KeyboardShortcutsPane::setSearch(const QString& value) { search_->setText(value); }

void KeyboardShortcutsPane::rebuild() {
    // Deleted later: a row's own menu action may be what changed the store.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, so the old block is hidden at once. Detaching it
            // also keeps findChild() in openRecorder() from finding an old chord button with the
            // same object name as the new one.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt() hands the layout item over to the caller, and deleting the item does not delete
        // its widget.
        delete item;
    }
    const std::string search = search_->text().toStdString();
    const auto blocks = KeyboardShortcutsSection::blocks(store_, search);
    for (const auto& block : blocks) {
        auto* blockWidget = new QWidget;
        // The object name uses the category as stored, not its translation, so it stays the same
        // in every language.
        blockWidget->setObjectName(QStringLiteral("shortcuts.block.") +
                                   QString::fromUtf8(block.category.data(), int(block.category.size())));
        auto* blockLayout = new QVBoxLayout(blockWidget);
        blockLayout->setContentsMargins(0, 0, 0, 0);
        blockLayout->setSpacing(0);
        auto* head = new QHBoxLayout;
        head->setContentsMargins(12, 0, 12, 8);
        head->addWidget(label(text(block.category), 12, QFont::DemiBold));
        head->addStretch(1);
        auto* column = label(text("Shortcut"), 12, QFont::DemiBold, true);
        // The same width as the chord buttons below, and the 24 points after it equal the width of
        // the options button, which keeps the heading over its column.
        column->setFixedWidth(160);
        column->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        head->addWidget(column);
        head->addSpacing(24);
        blockLayout->addLayout(head);
        for (const auto& row : block.rows) {
            // The handlers below capture this copy by value, because `blocks` is gone by the time
            // they run.
            const std::string id = row.definition->id;
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::NoFrame);
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: rgba(128, 128, 128, 0.3);"));
            blockLayout->addWidget(divider);
            auto* rowWidget = new HoverRow;
            rowWidget->setObjectName(QStringLiteral("shortcuts.row.") + plain(id));
            auto* rowLayout = new QHBoxLayout(rowWidget);
            rowLayout->setContentsMargins(12, 8, 12, 8);
            rowLayout->setSpacing(12);
            auto* titles = new QVBoxLayout;
            titles->setSpacing(3);
            auto* title = label(plain(row.definition->title), 13, QFont::Medium);
            title->setWordWrap(true);
            titles->addWidget(title);
            if (id == "clearJobs") {
                titles->addWidget(label(text("Also clears completed entries in update progress."), 10, QFont::Normal, true));
            }
            rowLayout->addLayout(titles, 1);
            auto* chordButton = new ChordButton;
            chordButton->setObjectName(QStringLiteral("shortcuts.chord.") + plain(id));
            chordButton->setFlat(true);
            // openRecorder() places the popup by this button's width and height.
            chordButton->setFixedSize(160, 32);
            chordButton->setAccessibleName(QStringLiteral("Record shortcut for ") + plain(row.definition->title));
            // The chord is painted by a child widget, so its text is given to assistive tools
            // here.
            chordButton->setAccessibleDescription(row.chord ? plain(joined(row.chord->keycapLabels()))
                                                            : QStringLiteral("Not assigned"));
            auto* chordLayout = new QHBoxLayout(chordButton);
            chordLayout->setContentsMargins(4, 0, 4, 0);
            chordLayout->addStretch(1);
            if (row.chord) {
                auto* keycaps = new ShortcutKeycaps(row.chord->keycapLabels(), false, false);
                // Lets clicks on the keycaps reach the button beneath them; the placeholder gets
                // the same treatment.
                keycaps->setAttribute(Qt::WA_TransparentForMouseEvents);
                chordLayout->addWidget(keycaps);
            } else {
                auto* placeholder = label(text("Record shortcut"), 12, QFont::Normal, true);
                placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
                chordLayout->addWidget(placeholder);
            }
            connect(chordButton, &QPushButton::clicked, this, [this, id] { openRecorder(id); });
            rowLayout->addWidget(chordButton);
            auto* options = new QToolButton;
            options->setObjectName(QStringLiteral("shortcuts.options.") + plain(id));
            options->setIcon(symbolIcon("ellipsis"));
            options->setText(QStringLiteral("\u2026"));
            options->setAutoRaise(true);
            // A press opens the menu directly; the button has no action of its own.
            options->setPopupMode(QToolButton::InstantPopup);
            options->setFixedWidth(24);
            options->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
            ringFocusOf(options);  // its borderless style sheet shows no focus
            options->setAccessibleName(QStringLiteral("Shortcut options for ") + plain(row.definition->title));
            // Owned by the options button, so the menu and its actions go when the row is deleted.
            auto* menu = new QMenu(options);
            QAction* remove = menu->addAction(text("Remove Shortcut"));
            remove->setObjectName(QStringLiteral("remove"));
            // Enabled when there is a chord to remove, whereas the restore entry below asks
            // whether the row differs from its default.
            remove->setEnabled(row.chord.has_value());
            connect(remove, &QAction::triggered, this,
                    [this, id] { KeyboardShortcutsSection::removeShortcut(store_, id); });
            QAction* reset = menu->addAction(text("Restore Default"));
            reset->setObjectName(QStringLiteral("restore"));
            reset->setEnabled(row.isCustomized);
            connect(reset, &QAction::triggered, this, [this, id] { restoreDefault(id); });
            options->setMenu(menu);
            rowLayout->addWidget(options);
            blockLayout->addWidget(rowWidget);
        }
        rowsLayout_->addWidget(blockWidget);
    }
    noResults_->setVisible(blocks.empty());
    // The text is refreshed even while the label is hidden, so it always quotes the current
    // search.
    noResults_->setText(text("No Results for") + QStringLiteral(" \u201C") + search_->text() + QStringLiteral("\u201D"));
    // Stays correct because a change of the overrides leads to another rebuild.
    restoreAll_->setEnabled(!store_.overrides().empty());
}

void KeyboardShortcutsPane::openRecorder(const std::string& id) {
    const ShortcutDefinition* definition = ShortcutDefinition::lookup(id);
    // An id without a definition opens nothing and leaves a recorder that is already open alone.
    if (!definition) return;
    // closeEvent() ends the earlier recording here, before the new popup starts its own on the
    // same store.
    if (recorder_) recorder_->close();
    auto* popup = new ShortcutRecorderPopup(store_, *definition, this);
    recorder_ = popup;
    // The row may be filtered out by the search; the popup then opens without being placed or
    // marking a button.
    if (auto* button = findChild<ChordButton*>(QStringLiteral("shortcuts.chord.") + plain(id))) {
        // Lines up the right edges: with a 160-point button the popup starts 160 - 380 = -220 from
        // the button's left edge, directly below it. The 380 must match the popup's fixed width.
        popup->move(button->mapToGlobal(QPoint(button->width() - 380, button->height())));
        button->setEditing(true);
        // The button is the context object, so if a rebuild deletes it before the popup goes, the
        // connection ends and the handler never touches a deleted button.
        connect(popup, &QObject::destroyed, button, [button] { button->setEditing(false); });
    }
    popup->show();
    // The recording depends on key events, which go to the widget that has the focus.
    popup->setFocus();
}

void KeyboardShortcutsPane::restoreAllDefaults() { store_.resetAll(); }

void KeyboardShortcutsPane::restoreDefault(const std::string& id) {
    // An empty result means success, and the rows then follow through the store's change signal.
    // Otherwise the result is the message to show, and it is passed on without a lookup.
    const auto error = store_.restoreDefault(id);
    if (!error) return;
    auto* box = makeAlertBox(QMessageBox::Warning, text("Shortcut couldn\u2019t be restored"), plain(*error),
                             QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("shortcuts.restoreError"));
    box->open();
}

}  // namespace tandrel
