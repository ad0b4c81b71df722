/*
 * Builds and paints the placeholder columns that stand in for the application list: busy states,
 * messages and an error view. The base class constructor creates a vertical stack held between two
 * equal stretches, and each subclass constructor appends its symbol, texts and buttons to it from
 * top to bottom. Texts, symbols and fonts take the language and text scale in force while they are
 * built, whereas the painted figures read their colours again at each paint. The spinner turns on
 * its own timer, which runs between its show and hide events.
 */
#include "ui/list/ListStatusWidgets.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/TDPalette.h"
#include "ui/design/CenteredText.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/ThemeBinding.h"

namespace tandrel {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// Starts from the widget's own font and reads the text scale at the moment of the call, so the
// result is a fixed font and not a live link to the setting.
QFont scaled(QFont font, double size, QFont::Weight weight) {
    return TDComponentTokens::font(size, weight, currentTextScale(), std::move(font));
}

// The empty category's tray: an open inbox drawn as a line figure in the secondary colour, with
// its floor at 25 %, resolved at every paint so it follows the theme.
class TraySymbol final : public QWidget {
public:
    explicit TraySymbol(double points) {
        setObjectName(QStringLiteral("placeholder.tray"));
        // The edge is rounded to whole pixels once, here: 44 points at a scale of 1.25 give 55.
        // The figure itself is drawn in fractions of the width and height, so it fits whatever
        // edge results.
        const int edge = int(std::lround(points * currentTextScale()));
        setFixedSize(edge, edge);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double w = width();
        const double h = height();
        const QColor line = TDPalette::color(TDPalette::Token::secondaryText);
        QColor floor = line;
        // Multiplies the alpha the colour already has instead of setting 0.25 outright, so a
        // translucent theme colour keeps its proportion to the line.
        floor.setAlphaF(floor.alphaF() * 0.25f);
        QPainterPath well;  // the floor with its notch
        well.moveTo(0.08 * w, 0.56 * h);
        well.lineTo(0.34 * w, 0.56 * h);
        well.lineTo(0.40 * w, 0.66 * h);
        well.lineTo(0.60 * w, 0.66 * h);
        well.lineTo(0.66 * w, 0.56 * h);
        well.lineTo(0.92 * w, 0.56 * h);
        well.lineTo(0.92 * w, 0.78 * h);
        well.quadTo(0.92 * w, 0.86 * h, 0.84 * w, 0.86 * h);
        well.lineTo(0.16 * w, 0.86 * h);
        well.quadTo(0.08 * w, 0.86 * h, 0.08 * w, 0.78 * h);
        well.closeSubpath();
        // The fill goes down before the stroke, so that the translucent floor does not tint the
        // inner half of the line.
        painter.fillPath(well, floor);
        QPainterPath outline;  // the slanted walls and the rim
        outline.moveTo(0.08 * w, 0.56 * h);
        outline.lineTo(0.22 * w, 0.22 * h);
        outline.lineTo(0.78 * w, 0.22 * h);
        outline.lineTo(0.92 * w, 0.56 * h);
        // Adding the closed well to the open wall path lets one stroke draw both, with the same
        // pen and round joins.
        outline.addPath(well);
        // The line is a sixteenth of the width, 2.75 for a 44 pixel tray; below 24 pixels the
        // floor of 1.5 takes over so that it stays visible.
        painter.setPen(QPen(line, std::max(1.5, w / 16), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(outline);
    }
};

}  // namespace

BusySpinner::BusySpinner(int edge, QWidget* parent) : QWidget(parent) {
    setFixedSize(edge, edge);
    // Twelve steps of 80 ms make one turn in 960 ms. The timer is only configured here; the show
    // event starts it.
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
}

void BusySpinner::showEvent(QShowEvent*) { timer_.start(); }
// A hidden spinner causes no timer wake-ups. The step is kept, so the ring resumes from the same
// position when shown again.
void BusySpinner::hideEvent(QHideEvent*) { timer_.stop(); }

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double edge = std::min(width(), height());
    const QPointF centre = rect().center() + QPointF(0.5, 0.5);
    const QColor base = TDPalette::color(TDPalette::Token::secondaryText);
    for (int i = 0; i < 12; ++i) {
        QColor colour = base;
        // Opacity climbs around the ring from 0.15 to 1.0. At step 0, spoke 0 gets 0.15 and spoke
        // 11 gets 1.0; at step 1, spoke 0 gets 1.0, so the bright spoke moves clockwise. Adding 12
        // keeps the remainder from going negative: spoke 0 at step 11 gives 1, not -11.
        colour.setAlphaF(float(0.15 + 0.85 * double((i - step_ + 12) % 12) / 11.0));
        painter.save();
        painter.translate(centre);
        painter.rotate(30.0 * i);
        painter.setPen(QPen(colour, std::max(1.5, edge / 10), Qt::SolidLine, Qt::RoundCap));
        // Each spoke is drawn pointing up and placed by the rotation, covering 25 to 45 % of the
        // edge from the centre, which leaves room inside the widget for the round caps.
        painter.drawLine(QPointF(0, -edge * 0.25), QPointF(0, -edge * 0.45));
        painter.restore();
    }
}

PlaceholderWidget::PlaceholderWidget(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    // The stack takes the whole width: short items centre themselves, wrapped texts fill a
    // centred column of their own.
    stack_ = new QVBoxLayout;
    stack_->setSpacing(14);
    // Attached before anything is put into it, so widgets added to the stack later without a
    // parent become children of this widget and are deleted with it.
    outer->addLayout(stack_);
    outer->addStretch(1);
}

QLabel* PlaceholderWidget::addSymbol(const QString& glyph, double size, const ThemeColour& colour) {
    auto* label = new QLabel(glyph);
    label->setObjectName(QStringLiteral("placeholder.symbol"));
    label->setFont(scaled(label->font(), size, QFont::DemiBold));
    label->setAlignment(Qt::AlignCenter);
    bindTextColour(label, colour);
    label->setContentsMargins(0, 0, 0, 4);
    stack_->addWidget(label, 0, Qt::AlignHCenter);
    return label;
}

// Returns the label itself even when it is wrapped and sits inside another widget, so callers can
// name or recolour the text directly. The wrapped form gets a column of 420; the other stays on
// its natural width, centred.
QLabel* PlaceholderWidget::addText(const QString& content, double size, QFont::Weight weight, bool secondary,
                                 bool wrap) {
    auto* label = new QLabel(content);
    label->setFont(scaled(label->font(), size, weight));
    label->setAlignment(Qt::AlignCenter);
    bindTextColour(label, secondary ? TDPalette::Token::secondaryText : TDPalette::Token::primaryText);
    if (wrap) {
        stack_->addWidget(centredWrappedText(label, 420));
    } else {
        stack_->addWidget(label, 0, Qt::AlignHCenter);
    }
    return label;
}

QPushButton* PlaceholderWidget::addButton(const QString& title, std::function<void()> action) {
    auto* button = new QPushButton(title);
    button->setCursor(Qt::PointingHandCursor);
    // The connection owns the action. An empty function is allowed and makes the click do nothing,
    // where calling it would throw.
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    stack_->addWidget(button, 0, Qt::AlignHCenter);
    return button;
}

// The phase is read once for the status text, so showing another phase takes a new widget.
UpdatesRefreshingWidget::UpdatesRefreshingWidget(RefreshPhase phase, QWidget* parent)
    : PlaceholderWidget(parent) {
    setObjectName(QStringLiteral("updatesRefreshing"));
    auto* spinner = new BusySpinner(32);
    stack_->addWidget(spinner, 0, Qt::AlignHCenter);
    addText(text(refreshStatusText(phase)), 15, QFont::Medium, true)->setObjectName(QStringLiteral("status"));
}

AllCaughtUpWidget::AllCaughtUpWidget(std::function<void()> scanAction, const ListPlaceholderMessages::RandomIndex& random,
                                 QWidget* parent)
    : PlaceholderWidget(parent), messageIndex_(random(ListPlaceholderMessages::allCaughtUp.size())) {
    setObjectName(QStringLiteral("allCaughtUp"));
    // The index comes from a caller's function, so one outside the table falls back to the first
    // message: with twelve messages, 12 becomes 0. This must come before the table is read below.
    if (messageIndex_ >= ListPlaceholderMessages::allCaughtUp.size()) messageIndex_ = 0;
    addSymbol(QStringLiteral("\u2714"), 44, TDPalette::Token::success);
    addText(text(localized("All Caught Up")), 17, QFont::DemiBold, false)->setObjectName(QStringLiteral("title"));
    addText(text(localized(ListPlaceholderMessages::allCaughtUp[messageIndex_])), 13, QFont::Normal, true, true)
        ->setObjectName(QStringLiteral("message"));
    // Without an action there is no button at all, rather than one that does nothing.
    if (scanAction) {
        auto* button = addButton(QStringLiteral("\u21BB ") + text(localized("Scan for Updates")), std::move(scanAction));
        button->setObjectName(QStringLiteral("scanForUpdates"));
        button->setFont(scaled(button->font(), 11, QFont::Normal));
    }
}

EmptyCategoryWidget::EmptyCategoryWidget(AppFilter filter, const ListPlaceholderMessages::RandomIndex& random,
                                     QWidget* parent)
    : PlaceholderWidget(parent), messageIndex_(random(ListPlaceholderMessages::emptyCategory.size())) {
    setObjectName(QStringLiteral("emptyCategory"));
    if (messageIndex_ >= ListPlaceholderMessages::emptyCategory.size()) messageIndex_ = 0;
    auto* tray = new TraySymbol(44);
    tray->setContentsMargins(0, 0, 0, 4);
    stack_->addWidget(tray, 0, Qt::AlignHCenter);
    std::string title = localized("No Apps in %@");
    // The filter's name replaces the two characters of the marker wherever the translation puts
    // it; a translation without the marker is shown unchanged. The namespace is spelled out
    // because the local string hides the function of the same name.
    if (const auto at = title.find("%@"); at != std::string::npos) title.replace(at, 2, tandrel::title(filter));
    addText(text(title), 17, QFont::DemiBold, false)->setObjectName(QStringLiteral("title"));
    addText(text(localized(ListPlaceholderMessages::emptyCategory[messageIndex_])), 13, QFont::Normal, true, true)
        ->setObjectName(QStringLiteral("message"));
}

UnavailableContentWidget::UnavailableContentWidget(const QString& glyph, const QString& title, const QString& description,
                                               QWidget* parent)
    : PlaceholderWidget(parent) {
    setObjectName(QStringLiteral("unavailable"));
    addSymbol(glyph, 40, TDPalette::Token::tertiaryText);
    addText(title, 17, QFont::DemiBold, false)->setObjectName(QStringLiteral("title"));
    // An empty description gets no label, as an empty one would still take up a line and the
    // spacing around it.
    if (!description.isEmpty())
        addText(description, 13, QFont::Normal, true, true)->setObjectName(QStringLiteral("description"));
}

void UnavailableContentWidget::addErrorLine(const QString& message) {
    auto* label = addText(QStringLiteral("Error: ") + message, 10, QFont::Normal, false, true);
    label->setObjectName(QStringLiteral("error"));
    // addText has just bound the primary colour, so the danger colour has to be bound after it.
    bindTextColour(label, TDPalette::Token::danger);
}

ScanningWidget::ScanningWidget(QWidget* parent) : PlaceholderWidget(parent) {
    setObjectName(QStringLiteral("scanning"));
    stack_->addWidget(new BusySpinner(28), 0, Qt::AlignHCenter);
    addText(text(localized("Scanning for apps\u2026")), 13, QFont::Normal, true);
}

}  // namespace tandrel
