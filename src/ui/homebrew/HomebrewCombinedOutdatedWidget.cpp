/*
 * Shows outdated formulae and casks as one screen by switching a stacked widget between pages.
 * sync() is the centre: it gathers both models' loading flags, errors and counts and whether each
 * kind has batch jobs, lets combinedState choose, and fills and raises the page. Changes in either
 * model, in the jobs or of the tab all lead back to it, so the page is chosen nowhere else. When
 * there is something to list, embed() keeps or replaces the single HomebrewOutdatedWidget.
 */
#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"
#include "ui/design/ThemeBinding.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/LocaleFormats.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "homebrew/BrewJobManager.h"
#include "settings/Localization.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/StatusSymbol.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {

namespace O = HomebrewOutdatedScreenModel;

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

// All pages are built first, then the subscriptions are made, then sync() runs, because sync()
// uses the page pointers untested.
HomebrewCombinedOutdatedWidget::HomebrewCombinedOutdatedWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(dependencies) {
    setObjectName(QStringLiteral("homebrewCombined"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    states_ = new QStackedWidget;
    root->addWidget(states_);
    // Loading: a spinner over the first status text.
    loadingPage_ = new QWidget;
    {
        auto* stack = new QVBoxLayout(loadingPage_);
        stack->setSpacing(12);
        stack->addStretch(1);
        stack->addWidget(new BusySpinner(24), 0, Qt::AlignHCenter);
        loadingText_ = new QLabel;
        loadingText_->setObjectName(QStringLiteral("loadingStatus"));
        loadingText_->setAlignment(Qt::AlignCenter);
        bindTextColour(loadingText_, TDPalette::Token::secondaryText);
        stack->addWidget(loadingText_);
        stack->addStretch(1);
    }
    states_->addWidget(loadingPage_);
    // Error: the orange message with its symbol, and "Retry".
    {
        // The casks are refreshed from the completion callback of the formulae, so the two runs
        // follow each other.
        const ErrorPage page = makeErrorPage(14, std::nullopt, 0, [this] {
            d_.formulae.refresh(HomebrewOutdatedKind::formula, true,
                                [this] { d_.casks.refresh(HomebrewOutdatedKind::cask, true); });
        });
        errorPage_ = page.page;
        message_ = page.message;
        retry_ = page.retry;
    }
    states_->addWidget(errorPage_);
    // All caught up; its scan reloads both kinds at once.
    caughtUpPage_ = new AllCaughtUpWidget(
        [this] {
            d_.formulae.refresh(HomebrewOutdatedKind::formula, true);
            d_.casks.refresh(HomebrewOutdatedKind::cask, true);
        },
        ListPlaceholderMessages::systemRandom());
    states_->addWidget(caughtUpPage_);

    listPage_ = new QWidget;
    auto* listLayout = new QVBoxLayout(listPage_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabBar;
    // Index 0 is formulae and index 1 casks, here, in the handler below and in sync(). The texts
    // stay empty until sync() sets them with the counts.
    tabs_->addTab({});
    tabs_->addTab({});
    tabs_->setExpanding(false);
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        if (syncingTabs_) return;
        selectedTab_ = index == 0 ? HomebrewOutdatedKind::formula : HomebrewOutdatedKind::cask;
        sync();
    });
    listLayout->addWidget(tabs_, 0, Qt::AlignHCenter);
    states_->addWidget(listPage_);

    formulaeChanged_ = d_.formulae.didChange.subscribe([this](auto) { sync(); });
    casksChanged_ = d_.casks.didChange.subscribe([this](auto) { sync(); });
    // sync() asks the job manager only for each kind's batch jobs, so changes to its other fields
    // are ignored.
    jobsChanged_ = d_.jobs.didChange.subscribe([this](BrewJobManager::Field field) {
        if (field == BrewJobManager::Field::jobs) sync();
    });
    sync();
}

HomebrewCombinedOutdatedWidget::~HomebrewCombinedOutdatedWidget() {
    formulaeChanged_.reset();
    casksChanged_.reset();
    jobsChanged_.reset();
}

// Runs each time the screen is shown. The flag is false here and true for "Retry" and the
// caught-up page's scan.
void HomebrewCombinedOutdatedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    d_.formulae.refresh(HomebrewOutdatedKind::formula, false,
                        [this] { d_.casks.refresh(HomebrewOutdatedKind::cask, false); });
}

// Keeps the present list when it already shows `kind`, so a sync() after a model or job change
// does not lose its selection or scroll position.
void HomebrewCombinedOutdatedWidget::embed(HomebrewOutdatedKind kind) {
    if (embedded_ && embeddedKind_ == kind) return;
    // The list withdraws its shortcuts in its own hideEvent, but deleting it does not reach that
    // override: the derived part is gone by the time QWidget's destructor runs.
    if (embedded_ && d_.publishShortcuts) d_.publishShortcuts(std::nullopt);  // they act on the old list
    delete embedded_;
    embeddedKind_ = kind;
    embedded_ = new HomebrewOutdatedWidget({kind, kind == HomebrewOutdatedKind::formula ? d_.formulae : d_.casks,
                                            d_.packages, d_.jobs, d_.upgrades, d_.appState, d_.defaults, d_.workspace,
                                            true, d_.publishShortcuts});
    // Adding it to the layout makes listPage_ its parent, and the stretch of 1 gives it the height
    // left under the tabs.
    static_cast<QVBoxLayout*>(listPage_->layout())->addWidget(embedded_, 1);
}

void HomebrewCombinedOutdatedWidget::sync() {
    O::CombinedInputs in;
    in.formulaeLoading = d_.formulae.isLoading();
    in.casksLoading = d_.casks.isLoading();
    in.formulaeError = d_.formulae.currentErrorMessage();
    in.casksError = d_.casks.currentErrorMessage();
    // These count all items, not those that match the search text, so typing in the search field
    // changes neither the tabs nor the chosen state.
    in.formulae = d_.formulae.items().size();
    in.casks = d_.casks.items().size();
    in.formulaeBatch = !d_.jobs.batchJobs(HomebrewOutdatedKind::formula).empty();
    in.casksBatch = !d_.jobs.batchJobs(HomebrewOutdatedKind::cask).empty();
    const auto state = O::combinedState(in);
    switch (state) {
    case O::CombinedState::loading:
        // The first status there is wins: that of the formulae, then that of the casks, then the
        // fixed text.
        loadingText_->setText(qs(d_.formulae.loadingStatus().value_or(
            d_.casks.loadingStatus().value_or("Checking for outdated packages\u2026"))));
        states_->setCurrentWidget(loadingPage_);
        return;
    case O::CombinedState::error:
        // Read without a test, so combinedError must hold a message whenever combinedState answers
        // `error`.
        message_->setText(qs(*O::combinedError(in)));
        states_->setCurrentWidget(errorPage_);
        return;
    case O::CombinedState::allCaughtUp: states_->setCurrentWidget(caughtUpPage_); return;
    default: break;
    }
    states_->setCurrentWidget(listPage_);
    const bool both = state == O::CombinedState::bothKinds;
    tabs_->setVisible(both);
    // setCurrentIndex emits currentChanged when it moves the bar. The flag keeps the handler from
    // taking that for a user's choice and calling sync() again from within itself.
    syncingTabs_ = true;
    // With 12 formulae and 3 casks the tabs read "Formulae (12)" and "Casks (3)".
    tabs_->setTabText(0, qs(localized("Formulae (")) + qs(formatCount(std::int64_t(in.formulae))) + ")");
    tabs_->setTabText(1, qs(localized("Casks (")) + qs(formatCount(std::int64_t(in.casks))) + ")");
    tabs_->setCurrentIndex(selectedTab_ == HomebrewOutdatedKind::formula ? 0 : 1);
    syncingTabs_ = false;
    // selectedTab_ is left alone while only one kind is listed, so the user's tab comes back once
    // both kinds have entries again.
    embed(both ? selectedTab_
               : (state == O::CombinedState::formulaeOnly ? HomebrewOutdatedKind::formula : HomebrewOutdatedKind::cask));
}

}  // namespace tandrel
