/*
 * Draws the outcome of one upgrade batch, and draws it again from nothing whenever the jobs or the
 * preparations change. The constructor makes a lasting outer layout and two subscriptions;
 * rebuild() then fills that layout with a throwaway content widget made from the job manager's
 * presented batch. No row state is kept between draws: symbol, text and follow-up action come from
 * resultRow for each job. The buttons call into the job manager, the coordinator, a packages model
 * or the app state, and what they change comes back through the same subscriptions.
 */
#include "ui/homebrew/BrewUpgradeResultsWidget.h"
#include "ui/design/ThemeBinding.h"
#include "ui/design/FocusRing.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/StatusSymbol.h"

namespace tandrel {

namespace O = HomebrewOutdatedScreenModel;

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }

// Plain text is forced because QLabel otherwise guesses the format, and job text with angle
// brackets could be taken for markup. Without `secondary` the label keeps its inherited colour.
QLabel* styled(const QString& text, int pixels, bool bold, bool secondary, bool monospaced = false) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    if (monospaced) font.setFamilies({QStringLiteral("monospace")});
    label->setFont(font);
    if (secondary) {
        bindTextColour(label, TDPalette::Token::secondaryText);
    }
    return label;
}
}  // namespace

// The layout must exist before the first rebuild(), which adds to it. The width is fixed at 560,
// so adjustSize() in rebuild() alters the height alone.
BrewUpgradeResultsWidget::BrewUpgradeResultsWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(std::move(dependencies)) {
    setObjectName(QStringLiteral("brewUpgradeResultsView"));
    setFixedWidth(560);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // What is drawn depends on the jobs, on which batch is presented and on which job is active.
    // Changes to the manager's other fields are passed over, since each redraw remakes every row.
    jobsChanged_ = d_.jobs.didChange.subscribe([this](BrewJobManager::Field field) {
        if (field == BrewJobManager::Field::jobs || field == BrewJobManager::Field::presentedBatchID ||
            field == BrewJobManager::Field::activeJobId)
            rebuild();
    });
    preparingChanged_ = d_.upgrades.didChange.subscribe([this](auto) { rebuild(); });
    rebuild();
}

// Both callbacks capture `this` and call rebuild(), so they are dropped before the members and
// child widgets go.
BrewUpgradeResultsWidget::~BrewUpgradeResultsWidget() {
    jobsChanged_.reset();
    preparingChanged_.reset();
}

void BrewUpgradeResultsWidget::rebuild() {
    // A row's own button may be what changed the jobs: the old rows go once the click is over.
    if (content_) {
        // Deletion waits for the event loop. The old content leaves the layout and is hidden at
        // once, or it would be seen beside the new one until then.
        layout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget;
    layout_->addWidget(content_);
    const auto batch = d_.jobs.presentedBatchJobs();
    if (batch.empty()) {  // no batch presented: blank
        content_->setFixedSize(0, 0);
        adjustSize();
        return;
    }
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    auto* header = new QHBoxLayout;
    auto* clipboard = new QLabel;
    clipboard->setObjectName(QStringLiteral("resultsSymbol"));
    showSymbol(clipboard, "list.bullet.clipboard", 14, TDPalette::Token::secondaryText);
    header->addWidget(clipboard);
    auto* summary = styled(qs(batchSummaryText(batch)), 11, false, false);
    summary->setObjectName(QStringLiteral("resultsSummary"));
    summary->setWordWrap(true);
    // At most two lines of text plus 2 pixels: a line spacing of 14 gives 2 * 14 + 2 = 30.
    summary->setMaximumHeight(2 * QFontMetrics(summary->font()).lineSpacing() + 2);
    header->addWidget(summary, 1);
    auto* done = new QPushButton(qs(localized("Done")));
    done->setFlat(true);
    // `close` may be unset, and calling an empty std::function throws.
    connect(done, &QPushButton::clicked, this, [this] { if (d_.close) d_.close(); });
    header->addWidget(done);
    stack->addLayout(header);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    stack->addWidget(divider);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(10);
    for (const auto& job : batch) {
        const auto kind = packageKind(job.type);
        const auto item = job.outdatedItem();
        // Asks about the package, not this job, so a finished row can tell that another job for
        // the same package is active. A job without a kind or an outdated item counts as not open.
        const bool open = kind && item && d_.jobs.hasActiveJob(*kind, item->name);
        const auto row = O::resultRow(job, d_.upgrades.preparing(), open);
        auto* rowWidget = new QWidget;
        rowWidget->setObjectName(QStringLiteral("resultRow"));
        auto* line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(0, 4, 0, 4);
        line->setSpacing(10);
        auto* symbol = new QLabel;
        setStatusSymbol(symbol, row.symbol, 16,
                        row.green ? ThemeColour(TDPalette::Token::success)
                                  : ThemeColour(TDPalette::Token::secondaryText));
        line->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        texts->addWidget(styled(qs(row.targets), 11, true, false, true));
        auto* label = styled(qs(row.label), 11, false, false);
        label->setObjectName(QStringLiteral("rowStatusLabel"));
        texts->addWidget(label);
        if (row.detail) {
            auto* detail = styled(qs(*row.detail), 11, false, true);
            detail->setWordWrap(true);
            detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
            texts->addWidget(detail);
        }
        line->addLayout(texts, 1);
        // One helper makes every follow-up button, so actionEnabled applies to each of them; "View
        // details" is made apart and stays enabled. It captures `row` and `line` by reference and
        // may be called only within this pass of the loop.
        auto button = [&](const char* title, std::function<void()> action) {
            auto* b = new QPushButton(qs(localized(title)));
            b->setFlat(true);
            b->setEnabled(row.actionEnabled);
            connect(b, &QPushButton::clicked, this, std::move(action));
            line->addWidget(b, 0, Qt::AlignTop);
        };
        // The handlers outlive `batch`, which is local to this call, so they hold the id or a copy
        // of the job.
        const Uuid id = job.id;
        switch (row.action) {
        case O::ResultRow::Action::cancel: button("Cancel", [this, id] { d_.jobs.cancelJob(id); }); break;
        case O::ResultRow::Action::openApps:
            button("Open Apps", [this] {
                if (d_.close) d_.close();
                d_.appState.setFilter(AppFilter::updatesApps);
            });
            break;
        case O::ResultRow::Action::openInstructions:
            // `item` is read without a test, so resultRow must give this action only to a job that
            // has an outdated item.
            button("Open instructions", [this, kind, item] {
                (kind == HomebrewOutdatedKind::cask ? d_.casks : d_.formulae)
                    .openPublisherUpdater(item->name, item->homepageURL);
            });
            break;
        case O::ResultRow::Action::retry: button("Retry", [this, job] { d_.upgrades.retry(job); }); break;
        case O::ResultRow::Action::none: break;
        }
        auto* details = new QPushButton(qs(localized("View details")));
        details->setFlat(true);
        connect(details, &QPushButton::clicked, this, [this, id] {
            if (d_.close) d_.close();
            d_.jobs.showJob(id);
        });
        line->addWidget(details, 0, Qt::AlignTop);
        rowsLayout->addWidget(rowWidget);
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    scroll->setMaximumHeight(320);
    // A short batch is shown whole and a long one scrolls: rows 180 high give a minimum of 180,
    // rows 500 high give 320, which is also the maximum.
    scroll->setMinimumHeight(std::min(320, rows->sizeHint().height()));
    stack->addWidget(scroll);
    adjustSize();
}

}  // namespace tandrel
