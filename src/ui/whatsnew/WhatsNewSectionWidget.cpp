/*
 * Draws a WhatsNewSection as a header with two tabs and a version label, above one content widget
 * chosen by the kind of the section's card. A click on a tab only tells the section; its changed
 * signal then runs render, which updates the header and replaces the content if the card or its
 * attribution differs from what is shown. Summary and notes cards sit in a scroll area that asks
 * for the height of its content up to a bound. The section hears appear once, at the first
 * showing, and disappear once, at destruction.
 */
#include "ui/whatsnew/WhatsNewSectionWidget.h"

#include "ui/design/CenteredText.h"

#include <algorithm>

#include <QDesktopServices>
#include <QEvent>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/whatsnew/CardFrame.h"
#include "ui/whatsnew/NotesText.h"
#include "ui/whatsnew/OriginalNotesWidget.h"
#include "ui/whatsnew/PremiumReleaseNotesWidget.h"
#include "ui/whatsnew/ReleaseNotesRemoteTextWidget.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {
namespace {

QColor token(TDPalette::Token t, double opacity = 1.0) {
    QColor color = TDPalette::color(t);
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

QColor secondary(double opacity) { return token(TDPalette::Token::secondaryText, opacity); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The notes card's frame: the panel fill, radius 12, a faint border.
CardFrame* notesFrame(QWidget* parent) {
    return new CardFrame(12, [] { return token(TDPalette::Token::panelBackground); }, [] { return secondary(0.12); },
                         parent);
}

// Inside the detail pane's own scrolling column a card asks for the height of its content, up to a
// bound past which it scrolls by itself. The content may fill in over several turns of the event
// loop (notes are rendered on a worker), so the least height follows it.
class FittingScrollArea final : public QScrollArea {
public:
    static constexpr int kMostHeight = 480;

    using QScrollArea::QScrollArea;

    // The hint and the least size use the same fitted height, so the surrounding column has no
    // reason to squeeze a short card into scrolling. The width stays as the base class gives it.
    QSize sizeHint() const override {
        QSize hint = QScrollArea::sizeHint();
        hint.setHeight(fittedHeight());
        return hint;
    }

    QSize minimumSizeHint() const override {
        QSize least = QScrollArea::minimumSizeHint();
        least.setHeight(fittedHeight());
        return least;
    }

protected:
    bool event(QEvent* event) override {
        // The base class handles the event first, so the height is measured after it has adjusted
        // to the content.
        const bool handled = QScrollArea::event(event);
        // The content's layout changed: a new least height tells the column around.
        if (event->type() == QEvent::LayoutRequest) refit();
        return handled;
    }

    bool viewportEvent(QEvent* event) override {
        const bool handled = QScrollArea::viewportEvent(event);
        if (event->type() == QEvent::LayoutRequest) refit();  // the content's, posted to the viewport
        return handled;
    }

    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // Text is as high as its width makes it.
        if (event->oldSize().width() != event->size().width()) refit();
    }

private:
    // Tells the column around when the least height is no longer the one it last heard of.
    void refit() {
        const int height = fittedHeight();
        // Content growing from 300 to 340 changes the fitted height from 302 to 342 and is
        // announced. Once the bound is reached the value stays at 480, so further growth causes no
        // new layout of the column.
        if (height == announced_) return;
        announced_ = height;
        updateGeometry();
    }

    // The content's height at the width it has (laid out for it already), framed, up to the bound.
    int fittedHeight() const {
        const QWidget* content = widget();
        // The size hints can be asked for before a content widget is set.
        if (!content) return 0;
        const int width = viewport()->width();
        // A viewport that has not been laid out may have no width yet; the content's own hint
        // stands in until a resize brings the real one.
        const int height = content->hasHeightForWidth() && width > 0 ? content->heightForWidth(width)
                                                                     : content->sizeHint().height();
        // The 2 is room for the frame and counts towards the bound: content of 300 gives 302,
        // while content of 478 or more gives 480 and scrolls beyond that.
        return std::min(height + 2, kMostHeight);
    }

    // Lies below the 0 of an area without content, so the first refit counts as a change.
    int announced_ = -1;
};

QScrollArea* scrolling(QWidget* content, QWidget* parent) {
    auto* scroll = new FittingScrollArea(parent);
    // The scroll area takes ownership of the content, so callers may create it without a parent.
    scroll->setWidget(content);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget, which turns the content's background filling on. With it off
    // here and on the viewport, the card behind shows through.
    content->setAutoFillBackground(false);
    return scroll;
}

QLabel* iconLabel(const QString& symbol, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    const QIcon icon = symbolIcon(symbol.toStdString());
    if (!icon.isNull()) label->setPixmap(icon.pixmap(size, size));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The colours are read when the function runs, but the selected flag is fixed at the call. A
// switch of tabs therefore needs another call, which render makes for both buttons.
void styleTab(QToolButton* button, bool selected) {
    bindStyleSheet(button, [selected] {
        const QColor fill = selected ? token(TDPalette::Token::accent) : QColor(Qt::transparent);
        const QColor text = selected ? QColor(Qt::white) : token(TDPalette::Token::primaryText);
        // The form with alpha is needed for the unselected tab, whose transparent fill would
        // otherwise be written as solid black.
        return QStringLiteral("QToolButton { border: none; border-radius: 6px; padding: 4px 0px;"
                              " background: %1; color: %2; }")
            .arg(fill.name(QColor::HexArgb), text.name(QColor::HexArgb));
    });
}

}  // namespace

WhatsNewSectionWidget::WhatsNewSectionWidget(std::shared_ptr<WhatsNewSection> section, QWidget* parent)
    : QWidget(parent), section_(std::move(section)) {
    setObjectName(QStringLiteral("whatsNew.section"));
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* title = new QLabel(QStringLiteral("What's New"), this);
    title->setObjectName(QStringLiteral("whatsNew.title"));
    title->setFont(scaledFont(13, QFont::DemiBold));
    bindTextColour(title, TDPalette::Token::primaryText);
    header->addWidget(title);

    tabControl_ = new CardFrame(8, [] { return token(TDPalette::Token::sidebarBackground); },
                                [] { return token(TDPalette::Token::subtleFill); }, this);
    tabControl_->setObjectName(QStringLiteral("whatsNew.tabs"));
    tabControl_->setFixedWidth(190);
    auto* tabs = new QHBoxLayout(tabControl_);
    tabs->setContentsMargins(2, 2, 2, 2);
    tabs->setSpacing(0);
    aiTab_ = new QToolButton(tabControl_);
    aiTab_->setObjectName(QStringLiteral("whatsNew.tab.ai"));
    aiTab_->setText(QStringLiteral("Tandrel AI"));
    aiTab_->setIcon(symbolIcon("sparkles"));
    aiTab_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    originalTab_ = new QToolButton(tabControl_);
    originalTab_->setObjectName(QStringLiteral("whatsNew.tab.original"));
    originalTab_->setText(QStringLiteral("Original"));
    // Both tabs may expand, so they share the control's fixed width: 190 less the margins of 2 on
    // each side leaves 186, or 93 each if neither needs more.
    for (QToolButton* tab : {aiTab_, originalTab_}) {
        tab->setFont(scaledFont(11, QFont::Medium));
        tab->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        tab->setCursor(Qt::PointingHandCursor);
        tabs->addWidget(tab);
    }
    // The buttons are not restyled here; they follow the section's state the next time render
    // runs.
    connect(aiTab_, &QToolButton::clicked, this, [this] { section_->selectTab(true); });
    connect(originalTab_, &QToolButton::clicked, this, [this] { section_->selectTab(false); });
    header->addWidget(tabControl_);
    header->addStretch(1);
    versionLabel_ = new QLabel(this);
    versionLabel_->setObjectName(QStringLiteral("whatsNew.version"));
    versionLabel_->setTextFormat(Qt::PlainText);
    versionLabel_->setFont(scaledFont(10));
    bindTextColour(versionLabel_, TDPalette::Token::secondaryText);
    header->addWidget(versionLabel_);
    body->addLayout(header);

    contentHolder_ = new QVBoxLayout;
    contentHolder_->setContentsMargins(0, 0, 0, 0);
    body->addLayout(contentHolder_, 1);

    // Subscribing and drawing come last because render uses the tabs, the version label and the
    // content layout made above.
    subscription_ = section_->changed.subscribe([this] { render(); });
    render();
}

// The subscription ends first, so a change signalled by disappear cannot draw into a widget being
// destroyed. A widget that was never shown sends no disappear, since the section never heard
// appear.
WhatsNewSectionWidget::~WhatsNewSectionWidget() {
    subscription_.reset();
    if (appeared_) section_->disappear();
}

void WhatsNewSectionWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Hiding does not clear the flag, so showing the widget again does not tell the section a
    // second time.
    if (appeared_) return;
    appeared_ = true;
    section_->appear();
}

// The header is updated on every call, while the content is replaced only when it has to be.
// Replacing it for each signal would lose the scroll position and make a summary start empty and
// be parsed again.
void WhatsNewSectionWidget::render() {
    tabControl_->setVisible(section_->showsTabControl());
    styleTab(aiTab_, section_->state().showingAISummary);
    styleTab(originalTab_, !section_->state().showingAISummary);
    const std::optional<std::string> version = section_->versionLabel();
    versionLabel_->setVisible(version.has_value());
    versionLabel_->setText(version ? qs(*version) : QString());

    const WhatsNewCard card = section_->content();
    // Only the summary card draws the attribution, so for other kinds it counts as absent. For a
    // summary it is compared separately, because it can arrive or go while the card itself stays
    // equal.
    const bool attribution = card.kind == WhatsNewCard::Kind::summary && section_->finderAttribution().has_value();
    if (content_ && shownCard_ == card && shownAttribution_ == attribution) return;
    if (content_) {
        contentHolder_->removeWidget(content_);
        // Hidden at once, so the old content does not stay on screen beside the new one until the
        // event loop deletes it.
        content_->hide();
        content_->deleteLater();
    }
    content_ = makeContent(card);
    contentHolder_->addWidget(content_);
    // A layout shows a widget added to a visible parent only in a later turn of the event loop;
    // this shows it now.
    if (isVisible()) content_->show();
    shownCard_ = card;
    shownAttribution_ = attribution;
}

// The caller makes and styles the message, so plain text and formatted notes can share this
// layout. Heading and message are both held to a width of 460.
QWidget* WhatsNewSectionWidget::makeEmptyState(const QString& symbol, const QString& title, QLabel* message) {
    auto* outer = new QWidget(this);
    auto* outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(0, 10, 0, 0);
    auto* card = new CardFrame(16, [] { return token(TDPalette::Token::panelBackground, 0.35); },
                               [] { return secondary(0.10); }, outer);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    QLabel* icon = iconLabel(symbol, 44, card);
    icon->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = new QLabel(title, card);
    heading->setObjectName(QStringLiteral("whatsNew.emptyTitle"));
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(scaledFont(15, QFont::DemiBold));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(centredWrappedText(heading, 460));
    layout->addWidget(centredWrappedText(message, 460));
    outerLayout->addWidget(card);
    // Takes up the spare height, so the card keeps its own height and stays at the top.
    outerLayout->addStretch(1);
    return outer;
}

// Builds a new widget for the card on each call and keeps no record of it; render stores the
// result and later removes it. What is returned already has this widget as its parent.
QWidget* WhatsNewSectionWidget::makeContent(const WhatsNewCard& card) {
    using Kind = WhatsNewCard::Kind;
    switch (card.kind) {
        case Kind::summary: {
            auto* inner = new QWidget;
            auto* layout = new QVBoxLayout(inner);
            layout->setContentsMargins(4, 4, 4, 4);
            layout->setSpacing(6);
            layout->addWidget(new PremiumReleaseNotesWidget(card.text, inner));
            if (const auto attribution = section_->finderAttribution()) {
                auto* row = new QHBoxLayout;
                row->setContentsMargins(4, 0, 4, 0);
                row->setSpacing(4);
                row->addWidget(iconLabel(QStringLiteral("sparkles"), 9, inner));
                QString line = QStringLiteral("Found by Tandrel AI");
                if (attribution->link) {
                    // With a link the line becomes rich text, so the address and the title are
                    // escaped: a title "A & B" is written as "A &amp; B". Both go into one arg
                    // call, which fills the markers in a single pass, so a "%20" in the address is
                    // not taken for a marker.
                    const QString href = qs(attribution->link->absoluteString()).toHtmlEscaped();
                    line = line.toHtmlEscaped() + QStringLiteral(" \u00B7 <a href=\"%1\">%2</a>")
                                                      .arg(href, qs(attribution->linkTitle).toHtmlEscaped());
                }
                auto* text = new QLabel(line, inner);
                text->setObjectName(QStringLiteral("whatsNew.attribution"));
                // The format follows the link, since only then was the line escaped as HTML.
                text->setTextFormat(attribution->link ? Qt::RichText : Qt::PlainText);
                text->setFont(scaledFont(10, QFont::Medium));
                bindTextColour(text, TDPalette::Token::secondaryText);
                // The label must not open links by itself, because it would then not emit
                // linkActivated and the check below would be passed over.
                text->setOpenExternalLinks(false);
                connect(text, &QLabel::linkActivated, text, [](const QString& link) {
                    if (NotesText::isOpenableLink(link)) QDesktopServices::openUrl(QUrl(link));
                });
                row->addWidget(text);
                row->addStretch(1);
                layout->addLayout(row);
            }
            layout->addStretch(1);
            return scrolling(inner, this);
        }
        case Kind::notes: {
            // The frame lies outside the scroll area, so its border and rounded corners stay in
            // place while the notes move inside it.
            CardFrame* frame = notesFrame(this);
            auto* layout = new QVBoxLayout(frame);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* inner = new QWidget;
            auto* innerLayout = new QVBoxLayout(inner);
            innerLayout->setContentsMargins(14, 14, 14, 14);
            auto* text = new OriginalNotesWidget(card.text, card.targetVersion, inner);
            text->setObjectName(QStringLiteral("whatsNew.notes"));
            innerLayout->addWidget(text);
            // When the area is taller than the notes, the spare height goes below them.
            innerLayout->addStretch(1);
            layout->addWidget(scrolling(inner, frame));
            return frame;
        }
        case Kind::remoteNotes: {
            CardFrame* frame = notesFrame(this);
            // Gives the card a steady least height while the page is loading and there is little
            // to show.
            frame->setMinimumHeight(160);
            auto* layout = new QVBoxLayout(frame);
            layout->setContentsMargins(0, 0, 0, 0);
            // Without an address the card stays an empty frame.
            if (card.url) {
                // Each build of this card makes a new view, which the notes widget then shares
                // ownership of and tells to appear when it is shown.
                auto* notes = new ReleaseNotesRemoteTextWidget(section_->makeRemoteNotesView(*card.url, card.majorVersionScope), frame);
                notes->setObjectName(QStringLiteral("whatsNew.remoteNotes"));
                layout->addWidget(notes);
            }
            return frame;
        }
        case Kind::loading: {
            CardFrame* frame = notesFrame(this);
            frame->setMinimumHeight(100);
            auto* layout = new QHBoxLayout(frame);
            layout->setSpacing(8);
            layout->addStretch(1);
            layout->addWidget(new BusySpinner(16, frame));
            auto* label = new QLabel(qs(card.text), frame);
            label->setObjectName(QStringLiteral("whatsNew.loading"));
            label->setFont(scaledFont(10));
            bindTextColour(label, TDPalette::Token::secondaryText);
            layout->addWidget(label);
            layout->addStretch(1);
            return frame;
        }
        case Kind::emptyState: {
            auto* message = new QLabel(qs(card.text));
            message->setObjectName(QStringLiteral("whatsNew.emptyState"));
            message->setTextFormat(Qt::PlainText);
            message->setWordWrap(true);
            message->setAlignment(Qt::AlignCenter);
            bindTextColour(message, TDPalette::Token::secondaryText);
            return makeEmptyState(qs(card.symbolName), qs(card.title), message);
        }
        case Kind::finderNotice: {
            // NotesText is used for the bold tab name in the sentence. The wording, the symbol and
            // the title are fixed here and do not come from the card.
            auto* message = new NotesText(
                "This app didn't include release notes, but Tandrel AI found them for you. Switch to the **Tandrel AI** "
                "tab to see what's new.");
            message->setObjectName(QStringLiteral("whatsNew.finderNotice"));
            message->setFont(scaledFont(12));
            message->setAlignment(Qt::AlignCenter);
            bindTextColour(message, TDPalette::Token::secondaryText);
            return makeEmptyState(QStringLiteral("sparkles"), QStringLiteral("No Release Notes Provided"), message);
        }
    }
    // Reached only by a kind without a case above. An empty widget is returned because render adds
    // the result to the layout without checking for null.
    return new QWidget(this);
}

}  // namespace tandrel
