#include "ui/whatsnew/PremiumReleaseNotesWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/whatsnew/PremiumReleaseNotesView.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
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

// The parse's result, handed from the worker to the widget. `widget` is cleared by the widget's
// destructor under the mutex, so the worker posts to a live widget or to none.
struct PremiumReleaseNotesWidget::Parse {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::vector<ReleaseNoteSection>> sections;
    PremiumReleaseNotesWidget* widget = nullptr;
};

PremiumReleaseNotesWidget::PremiumReleaseNotesWidget(const std::string& markdown, QWidget* parent)
    : QWidget(parent), markdown_(markdown), parse_(std::make_shared<Parse>()) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
    parse_->widget = this;
    QThreadPool::globalInstance()->start([parse = parse_, markdown] {
        std::vector<ReleaseNoteSection> sections = PremiumReleaseNotesView::parseSections(markdown);
        std::lock_guard lock(parse->mutex);
        parse->sections = std::move(sections);
        parse->done.notify_all();
        if (parse->widget != nullptr) {
            QMetaObject::invokeMethod(
                parse->widget, [widget = parse->widget] { widget->waitForSections(); }, Qt::QueuedConnection);
        }
    });
}

PremiumReleaseNotesWidget::~PremiumReleaseNotesWidget() {
    std::lock_guard lock(parse_->mutex);
    parse_->widget = nullptr;
}

void PremiumReleaseNotesWidget::waitForSections() {
    if (built_) return;
    std::vector<ReleaseNoteSection> sections;
    {
        std::unique_lock lock(parse_->mutex);
        parse_->done.wait(lock, [&] { return parse_->sections.has_value(); });
        sections = std::move(*parse_->sections);
    }
    built_ = true;
    build(sections);
}

void PremiumReleaseNotesWidget::build(const std::vector<ReleaseNoteSection>& sections) {
    auto* stack = static_cast<QVBoxLayout*>(layout());
    const std::string& markdown = markdown_;
    if (sections.empty()) {
        auto* card = new CardFrame(12, [] { return TDPalette::color(TDPalette::Token::panelBackground); }, {}, this);
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* text = new NotesText(markdown, card);
        text->setFont(scaledFont(14, QFont::Normal));
        bindTextColour(text, TDPalette::Token::secondaryText);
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
        bindTextColour(title, TDPalette::Token::primaryText);
        layout->addWidget(title);
        auto* items = new QVBoxLayout;
        items->setSpacing(8);
        for (const std::string& item : section.items) {
            auto* row = new QHBoxLayout;
            row->setSpacing(10);
            row->addWidget(new Dot(card), 0, Qt::AlignTop);
            auto* text = new NotesText(item, card);
            text->setFont(scaledFont(13, QFont::Normal));
            bindTextColour(text, TDPalette::Token::secondaryText);
            row->addWidget(text, 1);
            items->addLayout(row);
        }
        layout->addLayout(items);
        stack->addWidget(card);
    }
}

}  // namespace tandrel
