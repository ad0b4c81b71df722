/*
 * Draws one page for whatever content the shared view reports, and builds that page afresh on each
 * change the view signals. The widget passes its own showing and hiding on to the view as appear
 * and disappear, and the view's signal comes back through the subscription to render, which reads
 * the content and picks a page by its kind. The subscription's callback holds a bare pointer to
 * the widget, so it has to end before the widget does.
 */
#include "ui/whatsnew/ReleaseNotesRemoteTextWidget.h"
#include "ui/design/FocusRing.h"

#include <QHBoxLayout>
#include <cmath>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/whatsnew/ReleaseNotesRemoteTextView.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/whatsnew/CardFrame.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Returns a label without a parent; the layout it is added to gives it one once that layout
// belongs to a widget.
QLabel* centered(const QString& text, double size, QFont::Weight weight, TDPalette::Token colour, const QString& name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(scaledFont(size, weight));
    bindTextColour(label, colour);
    return label;
}

}  // namespace

ReleaseNotesRemoteTextWidget::ReleaseNotesRemoteTextWidget(std::shared_ptr<ReleaseNotesRemoteTextView> view,
                                                           QWidget* parent)
    : QWidget(parent), view_(std::move(view)) {
    setObjectName(QStringLiteral("remoteNotes"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    changes_ = view_->changed.subscribe([this] { render(); });
    render();
}

// The subscription goes first, so a change signalled by disappear cannot call render on a widget
// being destroyed. The call to disappear is needed here because a hide during the base class's
// destruction no longer reaches this class's hideEvent. After an earlier hide, the view gets
// disappear a second time.
ReleaseNotesRemoteTextWidget::~ReleaseNotesRemoteTextWidget() {
    changes_.reset();
    view_->disappear();
}

void ReleaseNotesRemoteTextWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    view_->appear();
}

void ReleaseNotesRemoteTextWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    view_->disappear();
}

void ReleaseNotesRemoteTextWidget::render() {
    // Deleting a layout item does not delete its widget, so both are let go here. The widget waits
    // for the event loop, which keeps the old page valid until the code now running has returned.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    using Kind = ReleaseNotesRemoteTextView::Content::Kind;
    const ReleaseNotesRemoteTextView::Content content = view_->content();
    switch (content.kind) {
        case Kind::loading: {
            auto* page = new QWidget;
            auto* column = new QVBoxLayout(page);
            column->setSpacing(10);
            // This stretch and the equal one at the end keep the column in the middle of the
            // height.
            column->addStretch(1);
            column->addWidget(new BusySpinner(16), 0, Qt::AlignHCenter);
            column->addWidget(centered(qs(localized(ReleaseNotesRemoteTextView::kLoadingText)), 10, QFont::Normal,
                                       TDPalette::Token::secondaryText, QStringLiteral("remoteNotes.loading")));
            column->addStretch(1);
            layout_->addWidget(page);
            break;
        }
        case Kind::failed: {
            auto* page = new QWidget;
            auto* column = new QVBoxLayout(page);
            column->setSpacing(10);
            column->addStretch(1);
            auto* symbol = new QLabel;
            // The symbol grows with the text scale and is rounded to whole pixels: at a scale of
            // 1.25, 34 becomes 42.5 and then 43.
            const int size = int(std::lround(34 * currentTextScale()));
            setSymbolPixmap(symbol, ReleaseNotesRemoteTextView::kFailedSymbol, size, TDPalette::Token::secondaryText);
            symbol->setAlignment(Qt::AlignHCenter);
            column->addWidget(symbol);
            column->addWidget(centered(qs(localized(ReleaseNotesRemoteTextView::kFailedTitle)), 13, QFont::DemiBold,
                                       TDPalette::Token::primaryText, QStringLiteral("remoteNotes.failedTitle")));
            column->addWidget(centered(qs(localized(ReleaseNotesRemoteTextView::kFailedMessage)), 11, QFont::Normal,
                                       TDPalette::Token::secondaryText, QStringLiteral("remoteNotes.failedMessage")));
            column->addStretch(1);
            layout_->addWidget(page);
            break;
        }
        case Kind::noNotes:
            layout_->addWidget(centered(qs(localized(ReleaseNotesRemoteTextView::kNoNotesText)), 11, QFont::Normal,
                                        TDPalette::Token::secondaryText, QStringLiteral("remoteNotes.none")));
            break;
        case Kind::text: {
            auto* scroll = new QScrollArea;
            // The label takes the width of the viewport and wraps to it, which is why no
            // horizontal bar is needed.
            scroll->setWidgetResizable(true);
            scroll->setFrameShape(QFrame::NoFrame);
            ringFocusOf(scroll);  // its frameless style shows no focus
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            // With the bar always there, the width the text wraps at does not depend on how long
            // the text is.
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            auto* text = new QLabel(QString::fromStdString(content.text));
            text->setObjectName(QStringLiteral("remoteNotes.text"));
            // The text is loaded from a page, so any markup in it is shown as characters and not
            // interpreted.
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            text->setContentsMargins(14, 14, 14, 14);
            text->setFont(scaledFont(12));
            bindTextColour(text, TDPalette::Token::primaryText);
            scroll->setWidget(text);
            scroll->setMinimumHeight(200);
            layout_->addWidget(scroll);
            break;
        }
    }
}

}  // namespace tandrel
