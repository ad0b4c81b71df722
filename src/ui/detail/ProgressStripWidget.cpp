/*
 * Shows the state of one update operation as a compact row, with popups for its error or its log.
 * The constructor turns the operation into a content description once and creates only the widgets
 * that description asks for, so the row does not follow later changes by itself. Button clicks go
 * straight to the model, which does the retrying, dismissing, cancelling and copying. The popups
 * are built anew at each opening, filled first and then handed to showPopover(), which needs their
 * final size to place them.
 */
#include "ui/detail/ProgressStripWidget.h"
#include "ui/design/FocusRing.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "settings/Localization.h"
#include "ui/detail/DetailWidgets.h"

namespace tandrel {

namespace {

QString L(std::string_view english) { return qtext(localized(english)); }

// A small frame shown as a popup under a widget.
QFrame* popover(QWidget* anchor, int width) {
    auto* frame = new QFrame(anchor, Qt::Popup);
    // A popup closes on a click outside it, and this attribute then deletes it. Nothing may keep
    // the pointer after it has been shown.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFixedWidth(width);
    return frame;
}

// Under its anchor, kept inside the anchor's screen: a label near the window's right edge would
// otherwise put most of its text off the screen. Above the anchor when there is no room below.
// Placed once shown, when its frame (if the platform gives it one) is known.
void showPopover(QFrame* frame, QWidget* anchor) {
    // The size must be settled before placing, since the steps below compute from the frame's
    // width and height.
    frame->adjustSize();
    frame->move(anchor->mapToGlobal(QPoint(0, anchor->height() + 4)));
    frame->show();
    const QScreen* screen = anchor->screen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    QRect place = frame->frameGeometry();
    // On a screen whose right edge is 1439, a frame 300 wide starting at 1300 would end at 1599;
    // it is moved to start at 1140.
    if (place.right() > area.right()) place.moveRight(area.right());
    // Checked after the right edge, so a frame wider than the screen keeps its left side visible.
    if (place.left() < area.left()) place.moveLeft(area.left());
    // The same gap of 4 as below: an anchor at y 800 and a frame 300 high give 496. If that lies
    // above the screen's usable area, the frame stays below the anchor even though it is cut
    // there.
    const int above = anchor->mapToGlobal(QPoint(0, 0)).y() - 4 - place.height();
    if (place.bottom() > area.bottom() && above >= area.top()) place.moveTop(above);
    if (place.topLeft() != frame->frameGeometry().topLeft()) frame->move(place.topLeft());
}

}  // namespace

ProgressStripWidget::ProgressStripWidget(const DetailOperation& operation, const AppWithUpdate& app,
                                         MetadataUpdateProgress& model)
    : operation_(operation), app_(app), model_(model) {
    setObjectName(QStringLiteral("detail.progress"));
    const ProgressStripContent content = MetadataUpdateProgress::content(operation);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 0, 0);
    layout->setSpacing(8);
    using Group = ProgressStripContent::Group;
    if (content.group == Group::progress) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("progress.bar"));
        bar->setRange(0, 1000);
        // The fraction is clamped first, because QProgressBar ignores a value outside its range.
        // 0.457 becomes 457 of 1000, finer than whole percents.
        bar->setValue(int(std::clamp(content.progress, 0.0, 1.0) * 1000));
        bar->setTextVisible(false);
        bar->setFixedSize(80, 6);
        layout->addWidget(bar);
        auto* percent = new DetailTextLabel(qtext(content.percentText), DetailColor::secondary, detailFont(10));
        percent->setObjectName(QStringLiteral("progress.percent"));
        // A minimum width with right alignment keeps short and long percentages ending at the same
        // place.
        percent->setMinimumWidth(28);
        percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        layout->addWidget(percent);
        if (content.sizeText) {
            auto* size = new DetailTextLabel(qtext(*content.sizeText), DetailColor::secondary, detailFont(9));
            size->setOpacity(0.7);
            size->setObjectName(QStringLiteral("progress.size"));
            layout->addWidget(size);
        }
    } else if (content.group == Group::queued) {
        auto* queued = new DetailTextLabel(qtext(content.label.text), DetailColor::secondary, detailFont(10));
        queued->setObjectName(QStringLiteral("progress.label"));
        layout->addWidget(queued);
    } else {
        // Takes every group other than progress and queued, failures included.
        auto* label = new DetailSymbolLabel(content.label, 10, 10);
        label->setObjectName(QStringLiteral("progress.label"));
        if (const auto reason = MetadataUpdateProgress::failureReason(content))
            label->setToolTip(qtext(content.errorTitle) + QStringLiteral(": ") + qtext(*reason));
        if (content.labelOpensPopover) {
            label->setCursor(Qt::PointingHandCursor);
            // `content` is captured by value because it is a local of this constructor, while the
            // click comes long after it has returned.
            connect(label, &DetailSymbolLabel::clicked, this, [this, label, content] {
                // A failure opens the error text; the other groups that reach this branch open the
                // log.
                if (content.group == Group::failure) {
                    showErrorDetails(label, content);
                } else {
                    showLog(label);
                }
            });
        }
        layout->addWidget(label);
    }
    if (content.showsRetry) {
        auto* retry = new DetailIconButton("arrow.clockwise", DetailColor::secondary, 12, 18);
        retry->setObjectName(QStringLiteral("progress.retry"));
        retry->setToolTip(L("Retry Update"));
        // Retry starts from the app, while dismiss and cancel act on the operation.
        connect(retry, &QAbstractButton::clicked, this, [this] { model_.retry(app_); });
        layout->addWidget(retry);
    }
    if (content.showsDismiss) {
        auto* dismiss = new DetailIconButton("xmark", DetailColor::secondary, 12, 18);
        dismiss->setObjectName(QStringLiteral("progress.dismiss"));
        dismiss->setToolTip(L("Dismiss"));
        connect(dismiss, &QAbstractButton::clicked, this, [this] { model_.dismiss(operation_); });
        layout->addWidget(dismiss);
    }
    if (content.showsCancel) {
        auto* cancel = new DetailIconButton("xmark.circle.fill", DetailColor::secondary, 14, 20);
        cancel->setObjectName(QStringLiteral("progress.cancel"));
        cancel->setToolTip(L("Cancel Update"));
        connect(cancel, &QAbstractButton::clicked, this, [this] { model_.cancel(operation_); });
        layout->addWidget(cancel);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ProgressStripWidget::showErrorDetails(QWidget* anchor, const ProgressStripContent& content) {
    QFrame* frame = popover(anchor, 300);
    frame->setObjectName(QStringLiteral("progress.errorDetails"));
    auto* layout = new QVBoxLayout(frame);
    layout->setSpacing(12);
    layout->addWidget(new DetailSymbolLabel({content.errorTitle, "exclamationmark.triangle.fill", DetailColor::red}, 13,
                                            13, QFont::DemiBold));
    if (content.errorMessage) {
        auto* message = new DetailTextLabel(qtext(*content.errorMessage), DetailColor::secondary, detailFont(13));
        // DetailTextLabel sets automatic format detection in its constructor, so this has to come
        // afterwards. Otherwise an error text that looks like markup would be rendered as rich
        // text.
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        layout->addWidget(message);
        // The suggestion is shown only together with a message; without one the popup has just its
        // title and buttons.
        if (content.recoverySuggestion) {
            auto* suggestion =
                new DetailTextLabel(qtext(*content.recoverySuggestion), DetailColor::secondary, detailFont(11));
            suggestion->setTextFormat(Qt::PlainText);
            suggestion->setWordWrap(true);
            layout->addWidget(suggestion);
        }
    }
    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton(L("Copy Error"));
    copy->setObjectName(QStringLiteral("progress.copyError"));
    // The popup is the connection's context, so the connection ends with it. The popup is a child
    // of the anchor, which belongs to this strip, so `this` is still alive when the button is
    // clicked. Copying leaves the popup open.
    connect(copy, &QPushButton::clicked, frame, [this] { model_.copyError(operation_); });
    auto* close = new QPushButton(L("Close"));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, frame, &QWidget::close);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    showPopover(frame, anchor);
}

void ProgressStripWidget::showLog(QWidget* anchor) {
    QFrame* frame = popover(anchor, 400);
    frame->setObjectName(QStringLiteral("progress.log"));
    // The height is fixed however long the log is; the scroll area takes the overflow. The buttons
    // sit inside the scrolled content, after the last entry.
    frame->setFixedHeight(300);
    auto* outer = new QVBoxLayout(frame);
    auto* scroll = new QScrollArea;
    // Lets the content follow the width of the viewport, which the wrapped log lines need to break
    // at the right place.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(12);
    layout->addWidget(new DetailTextLabel(L("Update Log"), DetailColor::primary, detailFont(13, QFont::DemiBold)));
    // The entries are read when the popup opens, so messages that arrive while it is open are not
    // added.
    for (const auto& entry : operation_.logMessages) {
        auto* line = new QLabel(qtext(entry.message));
        // Log messages are shown literally, even if they contain something like a tag.
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        line->setFont(detailFont(10));
        if (entry.level == LogLevel::error) line->setStyleSheet(QStringLiteral("color: red;"));
        layout->addWidget(line);
    }
    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton(L("Copy Log"));
    copy->setObjectName(QStringLiteral("progress.copyLog"));
    connect(copy, &QPushButton::clicked, frame, [this] { model_.copyLog(operation_); });
    auto* close = new QPushButton(L("Close"));
    connect(close, &QPushButton::clicked, frame, &QWidget::close);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // Takes up the spare height of a short log, so its entries stay together at the top.
    layout->addStretch(1);
    // Comes after the content has its layout, as QScrollArea requires; a layout added later would
    // leave the content invisible. The scroll area now owns the content.
    scroll->setWidget(content);
    outer->addWidget(scroll);
    showPopover(frame, anchor);
}

}  // namespace tandrel
