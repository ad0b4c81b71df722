/*
 * Runs the welcome sheet, which switches between a results page and an optional setup page. The
 * results page is not updated in place: signals from the results, preferences, app state and judge
 * queue one redraw, and buildResults() then makes a new page from a fresh summary and swaps it in.
 * offeredUpdate() keeps the suggested first update steady across these rebuilds by remembering its
 * id in offered_. Leaving for the library or for the suggested update starts the first-update
 * guide and then accepts the dialog.
 */
#include "ui/onboarding/OnboardingView.h"
#include "ui/design/FocusRing.h"

#include <algorithm>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/detail/AppUpgradeDetailPresentation.h"
#include "app/onboarding/OnboardingModel.h"
#include "app/onboarding/OnboardingResults.h"
#include "base/LocaleFormats.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/list/AppIconProvider.h"
#include "ui/design/ThemeBinding.h"
#include "ui/onboarding/RequirementsPage.h"

namespace tandrel {

namespace {

// Texts are plain because application names and error messages pass through here and must not be
// read as markup. The colour is bound to a token instead of being set once.
QLabel* text(const std::string& value, double size, QFont::Weight weight, TDPalette::Token token, bool wrap = true) {
    auto* label = new QLabel(QString::fromStdString(value));
    label->setTextFormat(Qt::PlainText);
    label->setFont(TDComponentTokens::font(size, weight));
    label->setWordWrap(wrap);
    bindTextColour(label, token);
    return label;
}

QPushButton* pushButton(const std::string& title) {
    auto* button = new QPushButton(QString::fromStdString(title));
    // Push buttons in a QDialog are auto-default, so Enter could press whichever one Qt picks.
    // With this off, Enter is left to the button that is explicitly made the default.
    button->setAutoDefault(false);
    return button;
}

// A rounded area filled with a faint fill (the counts row and the first-update card).
class RoundedFill final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        QColor fill = TDPalette::color(TDPalette::Token::subtleFill);
        painter.fillPath(shape, fill);
    }
};

// The 1-point line between a page and its footer.
QWidget* separator() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    bindWindowColour(line, TDPalette::Token::panelBorder);
    return line;
}

QWidget* count(std::int64_t value, const std::string& caption) {
    auto* box = new QWidget;
    // The box carries number and caption as one accessible name, such as "12 Updates found", since
    // the two labels are separate widgets.
    box->setAccessibleName(QString::fromStdString(formatCount(value) + " " + caption));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* number = text(formatCount(value), 28, QFont::Bold, TDPalette::Token::primaryText, false);
    number->setObjectName(QStringLiteral("count"));
    column->addWidget(number);
    column->addWidget(text(caption, 12, QFont::Normal, TDPalette::Token::secondaryText));
    return box;
}

}  // namespace

OnboardingView::OnboardingView(Dependencies dependencies, QWidget* parent)
    : QDialog(parent), d_(std::move(dependencies)), layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("tandrel.onboarding"));
    setWindowTitle(QString::fromStdString(localized("Welcome to Tandrel")));
    setWindowModality(Qt::WindowModal);
    setFixedSize(width, height);
    setAutoFillBackground(true);
    layout_->setContentsMargins(1, 1, 1, 1);  // inside the outline
    layout_->setSpacing(0);

    // These subscriptions only queue a redraw. A single user action or scan step can raise several
    // signals, and building a page for each would be wasted work.
    resultsChanges_ = d_.results->changed.subscribe([this] { scheduleRedraw(); });
    storeChanges_ = d_.preferences.didChange.subscribe([this](PreferencesStore::Field) { scheduleRedraw(); });
    stateChanges_ = d_.appState.didChange.subscribe([this](AppState::Field) { scheduleRedraw(); });
    // The judge is optional. Without one there are no late answers to wait for, and
    // offeredUpdate() accepts each row.
    if (d_.judge) judgements_ = d_.judge->judged.subscribe([this] { scheduleRedraw(); });
    buildResults();
}

// Picks the update for the card and remembers its id, so the card does not jump to another
// application when the list is rebuilt. An earlier offer is tried first; a new one is looked for
// only if that fails and no refresh is running. Being stateful, it can change offered_ on each
// call.
std::optional<AppWithUpdate> OnboardingView::offeredUpdate(const OnboardingLibrarySummary& summary, bool refreshing) {
    // Has three answers: true, false, or nullopt while the judge has none for this row.
    const auto accepts = [this](const AppWithUpdate& row) -> std::optional<bool> {
        if (!d_.judge) return true;
        return d_.judge->answer(row);
    };
    if (offered_) {
        const auto kept = std::ranges::find_if(summary.updates, [&](const AppWithUpdate& row) {
            return row.installation.id == *offered_;
        });
        // A missing answer counts as yes here, so an offer is withdrawn only on a clear no or when
        // its row has left the updates. For example, with offered_ naming a listed row, nullopt
        // returns that row, while false clears offered_ and goes on to the search below.
        if (kept != summary.updates.end() && accepts(*kept).value_or(true)) return *kept;
        offered_.reset();
    }
    // A check's rows come in as it runs; the offer is made once it is done.
    if (refreshing) return std::nullopt;
    auto candidate = firstUpdateCandidate(summary.updates, accepts);
    // Nothing is stored when no candidate is found, so the next redraw searches again.
    if (candidate) offered_ = candidate->installation.id;
    return candidate;
}

OnboardingView::~OnboardingView() = default;

// Merges bursts of changes: three signals in one event-loop turn set the flag once and start one
// timer, giving one rebuild. Changes during setup are dropped without loss, since going back
// builds the results anew from current data.
void OnboardingView::scheduleRedraw() {
    if (redrawPending_ || showSetup_) return;
    redrawPending_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

// Does nothing unless a redraw is queued. The page is checked again because the user may have
// opened setup between the queueing and the timer; rebuilding then would replace the setup page
// under them.
void OnboardingView::flush() {
    if (!redrawPending_) return;
    redrawPending_ = false;
    if (!showSetup_) buildResults();
}

// Asking for the page already shown returns early, which keeps its widgets. showSetup_ is set
// before building, so signals raised meanwhile are judged against the new page.
void OnboardingView::setShowSetup(bool show) {
    if (show == showSetup_) return;
    showSetup_ = show;
    if (show)
        buildSetup();
    else
        buildResults();
}

// Matches the displayed text, so the title must be given in its localized form. Visibility is
// measured relative to the page, which lets it find buttons before the dialog itself is shown. A
// replaced page awaiting deletion is not searched.
QPushButton* OnboardingView::button(const std::string& title) const {
    if (!page_) return nullptr;
    for (QPushButton* candidate : page_->findChildren<QPushButton*>())
        if (candidate->text().toStdString() == title && candidate->isVisibleTo(page_)) return candidate;
    return nullptr;
}

void OnboardingView::buildResults() {
    const auto& settings = d_.preferences.settings();
    const OnboardingLibrarySummary summary = d_.results->summary(settings);
    // Two separate conditions: busy selects the spinner and leaves out "Scan Again", while a
    // refresh phase holds back a new offer.
    const bool busy = d_.results->isBusy();
    const std::optional<AppWithUpdate> candidate = offeredUpdate(summary, d_.results->refreshPhase().has_value());

    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new QWidget;
    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(22);

    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(text(localized("Welcome to Tandrel"), 22, QFont::Bold, TDPalette::Token::primaryText));
    header->addWidget(text(localized("Let\u2019s start with your apps"), 28, QFont::Bold, TDPalette::Token::primaryText));
    header->addWidget(text(localized("Review what Tandrel finds, then choose an update to install."), 13, QFont::Normal,
                           TDPalette::Token::secondaryText));
    column->addLayout(header);

    auto* status = new QHBoxLayout;
    status->setSpacing(12);
    if (busy) {
        auto* spinner = new QProgressBar;
        // An empty range makes QProgressBar show an endless busy animation, as no percentage is
        // known here.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(60, 8);
        status->addWidget(spinner);
        const auto phase = d_.results->refreshPhase();
        // Work can be under way with no refresh phase to describe; the general sentence covers
        // that case.
        auto* line = text(phase ? refreshStatusText(*phase) : localized("Finding your apps\u2026"), 13, QFont::Normal,
                          TDPalette::Token::primaryText);
        line->setObjectName(QStringLiteral("statusLine"));
        // The line takes the row's width beside the bar, so it wraps only when it must.
        status->addWidget(line, 1);
    } else {
        auto* symbol = new QLabel;
        setSymbolPixmap(symbol, "app.badge.checkmark", 16, TDPalette::Token::primaryText);
        status->addWidget(symbol);
        auto* line = text(localized("Scan results"), 13, QFont::DemiBold, TDPalette::Token::primaryText);
        line->setObjectName(QStringLiteral("statusLine"));
        status->addWidget(line, 1);
    }
    column->addLayout(status);

    auto* counts = new RoundedFill;
    counts->setObjectName(QStringLiteral("counts"));
    auto* countsRow = new QHBoxLayout(counts);
    countsRow->setContentsMargins(18, 18, 18, 18);
    countsRow->setSpacing(20);
    countsRow->addWidget(count(std::int64_t(summary.apps.size()), localized("In your library")), 1);
    countsRow->addWidget(count(std::int64_t(summary.updates.size()), localized("Updates found")), 1);
    countsRow->addWidget(count(summary.upToDateCount, localized("Up to date")), 1);
    column->addWidget(counts);

    if (const auto error = d_.results->errorMessage()) {
        auto* row = new QHBoxLayout;
        auto* symbol = new QLabel;
        setSymbolPixmap(symbol, "exclamationmark.triangle", 16, TDPalette::Token::warning);
        row->addWidget(symbol, 0, Qt::AlignTop);
        auto* message = text(*error, 13, QFont::Normal, TDPalette::Token::warning);
        message->setObjectName(QStringLiteral("engineError"));
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(message, 1);
        column->addLayout(row);
    }

    if (const auto outcome = onboardingOutcome(summary, busy)) {
        auto* sentence = text(outcome->text, 13, QFont::Normal, TDPalette::Token::secondaryText);
        sentence->setObjectName(QStringLiteral("outcome"));
        column->addWidget(sentence);
        if (outcome->showsScanLocations) {
            auto* locations = pushButton(localized("Check Scan Locations"));
            connect(locations, &QPushButton::clicked, this, [this] { openScanLocations(); });
            column->addWidget(locations, 0, Qt::AlignLeft);
        }
    }

    if (candidate) {
        auto* card = new RoundedFill;
        card->setObjectName(QStringLiteral("firstUpdateCard"));
        auto* cardColumn = new QVBoxLayout(card);
        cardColumn->setContentsMargins(16, 16, 16, 16);
        cardColumn->setSpacing(12);
        cardColumn->addWidget(text(localized("Try your first update"), 15, QFont::DemiBold, TDPalette::Token::primaryText));
        auto* identity = new QHBoxLayout;
        identity->setSpacing(12);
        // The application's own icon from its bundle; the generic symbol when it has none.
        auto* icon = new QLabel;
        icon->setObjectName(QStringLiteral("firstUpdateCard.icon"));
        const QImage own = AppIconProvider::bundleIcon(candidate->installation.installLocation);
        if (own.isNull()) {
            setSymbolPixmap(icon, "app.badge", 40, TDPalette::Token::secondaryText);
        } else {
            // Scaled to 80 pixels at a pixel ratio of 2, so it fills the 40-point label and stays
            // sharp on dense screens. The aspect ratio is kept: a 512 by 256 icon becomes 80 by 40
            // pixels, drawn as 40 by 20 points.
            QImage scaled = own.scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            scaled.setDevicePixelRatio(2);
            icon->setPixmap(QPixmap::fromImage(scaled));
            icon->setProperty("ownIcon", true);
        }
        icon->setFixedSize(40, 40);
        identity->addWidget(icon);
        auto* names = new QVBoxLayout;
        names->setSpacing(4);
        names->addWidget(text(candidate->installation.name, 15, QFont::DemiBold, TDPalette::Token::primaryText));
        // The row may carry no update info; the label is then made from the current version alone.
        names->addWidget(text(versionTransitionLabel(candidate->installation.currentVersion,
                                                     candidate->updateInfo ? std::optional<std::string>(candidate->updateInfo->latestVersion)
                                                                           : std::nullopt),
                              13, QFont::Normal, TDPalette::Token::secondaryText));
        identity->addLayout(names, 1);
        cardColumn->addLayout(identity);
        cardColumn->addWidget(text(localized("Read what\u2019s changed and review any requirements before installing. Tandrel "
                                             "will show the result after the update finishes."),
                                   13, QFont::Normal, TDPalette::Token::secondaryText));
        auto* review = pushButton(localized("Review This Update"));
        review->setAccessibleName(QString::fromStdString(localized("Review update for ") + candidate->installation.name));
        // The one default button of the page, so Enter starts the review.
        review->setDefault(true);
        connect(review, &QPushButton::clicked, this, [this] { reviewFirstUpdate(); });
        cardColumn->addWidget(review, 0, Qt::AlignLeft);
        column->addWidget(card);
    } else if (!summary.updates.empty()) {
        // Updates exist but none is offered: either no row qualified as a first update or a
        // refresh is still running.
        auto* none = text(localized("Updates are available. Open your library to see where each update comes from and any "
                                    "steps it needs."),
                          13, QFont::Normal, TDPalette::Token::secondaryText);
        none->setObjectName(QStringLiteral("updatesElsewhere"));
        column->addWidget(none);
    }

    column->addWidget(text(localized("Results reflect the apps and sources enabled in your library. Some apps use their own "
                                     "updater or need additional setup."),
                           12, QFont::Normal, TDPalette::Token::secondaryText));
    column->addStretch(1);
    scroll->setWidget(canvas);
    outer->addWidget(scroll, 1);

    outer->addWidget(separator());
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(24, 24, 24, 24);
    footer->setSpacing(8);
    auto* setup = pushButton(localized("Optional Setup"));
    connect(setup, &QPushButton::clicked, this, [this] { setShowSetup(true); });
    footer->addWidget(setup);
    if (!busy) {
        auto* again = pushButton(localized("Scan Again"));
        connect(again, &QPushButton::clicked, this, [this] { scanAgain(); });
        footer->addWidget(again);
    }
    footer->addStretch(1);
    auto* library = pushButton(localized("Open My Library"));
    connect(library, &QPushButton::clicked, this, [this] { finishToLibrary(); });
    footer->addWidget(library);
    outer->addLayout(footer);

    // The old page may hold the button whose click led here, as with "Back to My Apps", so it is
    // deleted later and not during its own signal. Hiding it at once takes it out of the layout's
    // space. On the first build there is no old page.
    if (page_) {
        page_->hide();
        page_->deleteLater();
    }
    page_ = results_ = page;
    // The requirements page dies with the old page, so its pointer must not outlive this swap.
    setup_ = nullptr;
    layout_->addWidget(page);
}

// Builds the setup page anew at each visit, with the same swap as buildResults(). results_ is
// cleared because the results page is on its way out.
void OnboardingView::buildSetup() {
    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    setup_ = new RequirementsPage(d_.preferences, d_.setup);
    outer->addWidget(setup_, 1);
    outer->addWidget(separator());
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(24, 24, 24, 24);
    footer->setSpacing(8);
    auto* back = pushButton(localized("Back to My Apps"));
    connect(back, &QPushButton::clicked, this, [this] { setShowSetup(false); });
    footer->addWidget(back);
    footer->addStretch(1);
    auto* library = pushButton(localized("Continue to Library"));
    connect(library, &QPushButton::clicked, this, [this] { finishToLibrary(); });
    footer->addWidget(library);
    outer->addLayout(footer);

    if (page_) {
        page_->hide();
        page_->deleteLater();
    }
    page_ = page;
    results_ = nullptr;
    layout_->addWidget(page);
}

void OnboardingView::scanAgain() {
    d_.results->scanAgain(d_.startLibraryRefresh);
}

void OnboardingView::finishToLibrary() {
    // A null update starts the guide without a chosen application.
    startFirstUpdateGuide(nullptr, d_.appState, d_.preferences);
    accept();
}

// Fixing the scan locations is part of getting started, not the end of it: the sheet stays open,
// unfinished, beside Settings' Locations tab, so "Scan Again" can show what the new folders hold.
void OnboardingView::openScanLocations() {
    // The tab is stored before the window is asked for. Without an openPreferences callback, the
    // choice of tab is all that happens.
    d_.appState.setSelectedPreferencesTab(PreferencesTab::locations);
    if (d_.openPreferences) d_.openPreferences();
}

// Asks for the offer again instead of keeping the card's copy, so the guide gets the row as it
// stands at the click. If nothing is on offer any more, it gets null, just as in
// finishToLibrary(). The pointer refers to a local value and is good only during this method.
void OnboardingView::reviewFirstUpdate() {
    const auto& settings = d_.preferences.settings();
    const auto summary = d_.results->summary(settings);
    const auto candidate = offeredUpdate(summary, d_.results->refreshPhase().has_value());
    startFirstUpdateGuide(candidate ? &*candidate : nullptr, d_.appState, d_.preferences);
    accept();
}

// The base reject() is not called, so this path never ends the dialog as rejected. From the setup
// page it takes two presses of Escape to leave: one back to the results, one to the library.
void OnboardingView::reject() {
    // Escape: "Open My Library" on the results, "Back to My Apps" on the setup page.
    if (showSetup_)
        setShowSetup(false);
    else
        finishToLibrary();
}

void OnboardingView::paintEvent(QPaintEvent*) {
    // The window background with an outline, so the sheet stands out over the main window.
    QPainter painter(this);
    painter.fillRect(rect(), TDPalette::color(TDPalette::Token::windowBackground));
    painter.setPen(QPen(TDPalette::color(TDPalette::Token::controlBorder), 1));
    // A one-unit pen is centred on its path, so the half-unit inset keeps the line inside the
    // widget. At a width of 100 the sides run at 0.5 and 99.5, covering 0 to 1 and 99 to 100,
    // which is the margin the layout leaves free.
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// accept() sets the Accepted result, which lets a close through; a close request on the visible
// sheet before that is ignored.
void OnboardingView::closeEvent(QCloseEvent* event) {
    // Only the window's own buttons close it.
    if (isVisible() && result() != QDialog::Accepted) event->ignore();
}

}  // namespace tandrel
