/*
 * Shows the guide's current title and message in a banner with its action buttons, and hides
 * itself when the guide has no text. Clicks go straight to the guide. Its changed signal brings
 * control back to refresh(), so what is on screen follows the guide's state and not the click
 * itself.
 */
#include "ui/onboarding/FirstUpdateGuideView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/onboarding/FirstUpdateGuide.h"
#include "settings/Localization.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"

namespace tandrel {

FirstUpdateGuideView::FirstUpdateGuideView(std::unique_ptr<FirstUpdateGuide> guide, QWidget* parent)
    : QWidget(parent), guide_(std::move(guide)), title_(new QLabel), message_(new QLabel),
      showApp_(new QPushButton(QString::fromStdString(localized("Show App")))),
      dismiss_(new QPushButton(QString::fromStdString(localized("Dismiss Guide")))), tryNext_(new QPushButton) {
    setObjectName(QStringLiteral("firstUpdateGuide"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TDComponentTokens::font(13, QFont::DemiBold));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setFont(TDComponentTokens::font(12));
    bindTextColour(message_, TDPalette::Token::secondaryText);
    texts->addWidget(title_);
    texts->addWidget(message_);
    row->addLayout(texts, 1);
    tryNext_->setObjectName(QStringLiteral("firstUpdateGuide.tryNext"));
    tryNext_->hide();
    row->addWidget(tryNext_, 0, Qt::AlignTop);
    row->addWidget(showApp_, 0, Qt::AlignTop);
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    connect(showApp_, &QPushButton::clicked, this, [this] { guide_->showApp(); });
    connect(dismiss_, &QPushButton::clicked, this, [this] { guide_->dismiss(); });
    connect(tryNext_, &QPushButton::clicked, this, [this] { guide_->tryNext(); });
    // Subscribing does not draw anything yet, so refresh() is called once by hand for the state
    // the guide already has.
    guideChanges_ = guide_->changed.subscribe([this] { refresh(); });
    refresh();
}

// Defined here, where FirstUpdateGuide is a complete type, as unique_ptr needs that to delete it.
// guideChanges_ is declared last and so goes before guide_, whose signal it listens to.
FirstUpdateGuideView::~FirstUpdateGuideView() = default;

void FirstUpdateGuideView::refresh() {
    const auto& text = guide_->text();
    // The labels keep their old text while hidden; the next refresh() with a text overwrites both
    // before show().
    if (!text) {
        hide();
        return;
    }
    title_->setText(QString::fromStdString(text->title));
    message_->setText(QString::fromStdString(text->message));
    if (const auto& next = guide_->nextOffer()) {
        tryNext_->setText(QString::fromStdString(localized("Try ") + next->installation.name));
        tryNext_->show();
    } else {
        tryNext_->hide();
    }
    show();
}

void FirstUpdateGuideView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBackground));
    // One-pixel bottom border inside the widget: at a height of 60 it fills row 59.
    painter.fillRect(QRect(0, height() - 1, width(), 1), TDPalette::color(TDPalette::Token::panelBorder));
}

}  // namespace tandrel
