#include "ui/whatsnew/PremiumReleaseNotesWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/whatsnew/PremiumReleaseNotesView.h"
#include "ui/design/TDPalette.h"
#include "ui/whatsnew/CardFrame.h"
#include "ui/whatsnew/NotesText.h"

namespace tandrel {
namespace {

class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(6, 12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(TDPalette::color(TDPalette::Token::accentMuted));
        painter.drawEllipse(QRectF(0, 6, 6, 6));
    }
};

}  // namespace

PremiumReleaseNotesWidget::PremiumReleaseNotesWidget(const std::string& markdown, QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
    const std::vector<ReleaseNoteSection> sections = PremiumReleaseNotesView::parseSections(markdown);
    if (sections.empty()) {
        auto* card = new CardFrame(12, [] { return TDPalette::color(TDPalette::Token::panelBackground); }, {}, this);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* text = new NotesText(markdown, card);
        text->setFont(scaledFont(14, QFont::Normal));
        setTextColor(text, TDPalette::color(TDPalette::Token::secondaryText));
        layout->addWidget(text);
        stack->addWidget(card);
        return;
    }
    for (const ReleaseNoteSection& section : sections) {
        auto* card = new CardFrame(
            12,
            [] {
                QColor fill = TDPalette::color(TDPalette::Token::panelBackground);
                fill.setAlphaF(fill.alphaF() * 0.5);
                return fill;
            },
            [] { return TDPalette::color(TDPalette::Token::subtleFill); }, this);
        card->setObjectName(QStringLiteral("releaseNotes.section.%1").arg(QString::fromStdString(section.title)));
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(12);
        auto* title = new QLabel(QString::fromStdString(section.title), card);
        title->setTextFormat(Qt::PlainText);
        title->setFont(scaledFont(15, QFont::DemiBold));
        setTextColor(title, TDPalette::color(TDPalette::Token::primaryText));
        layout->addWidget(title);
        auto* items = new QVBoxLayout;
        items->setSpacing(8);
        for (const std::string& item : section.items) {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            row->addWidget(new Dot(card), 0, Qt::AlignTop);
            auto* text = new NotesText(item, card);
            text->setFont(scaledFont(13, QFont::Normal));
            setTextColor(text, TDPalette::color(TDPalette::Token::secondaryText));
            row->addWidget(text, 1);
            items->addLayout(row);
        }
        layout->addLayout(items);
        stack->addWidget(card);
    }
}

}  // namespace tandrel
