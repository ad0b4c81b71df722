#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "homebrew/BrewJobManager.h"
#include "settings/Localization.h"

namespace tandrel {

namespace O = HomebrewOutdatedScreenModel;

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

HomebrewCombinedOutdatedWidget::HomebrewCombinedOutdatedWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(dependencies) {
    setObjectName(QStringLiteral("homebrewCombined"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    states_ = new QStackedWidget;
    root->addWidget(states_);
    auto* messagePage = new QWidget;
    auto* messageLayout = new QVBoxLayout(messagePage);
    messageLayout->addStretch(1);
    message_ = new QLabel;
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    messageLayout->addWidget(message_);
    auto* retry = new QPushButton(qs(localized("Retry")));
    retry_ = retry;
    retry->setObjectName(QStringLiteral("retry"));
    connect(retry, &QPushButton::clicked, this, [this] {
        d_.formulae.refresh(HomebrewOutdatedKind::formula, true,
                            [this] { d_.casks.refresh(HomebrewOutdatedKind::cask, true); });
    });
    messageLayout->addWidget(retry, 0, Qt::AlignHCenter);
    messageLayout->addStretch(1);
    states_->addWidget(messagePage);

    listPage_ = new QWidget;
    auto* listLayout = new QVBoxLayout(listPage_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabBar;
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

void HomebrewCombinedOutdatedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    d_.formulae.refresh(HomebrewOutdatedKind::formula, false,
                        [this] { d_.casks.refresh(HomebrewOutdatedKind::cask, false); });
}

void HomebrewCombinedOutdatedWidget::embed(HomebrewOutdatedKind kind) {
    if (embedded_ && embeddedKind_ == kind) return;
    delete embedded_;
    embeddedKind_ = kind;
    embedded_ = new HomebrewOutdatedWidget({kind, kind == HomebrewOutdatedKind::formula ? d_.formulae : d_.casks,
                                            d_.packages, d_.jobs, d_.upgrades, d_.appState, d_.defaults, d_.workspace,
                                            true});
    static_cast<QVBoxLayout*>(listPage_->layout())->addWidget(embedded_, 1);
}

void HomebrewCombinedOutdatedWidget::sync() {
    O::CombinedInputs in;
    in.formulaeLoading = d_.formulae.isLoading();
    in.casksLoading = d_.casks.isLoading();
    in.formulaeError = d_.formulae.currentErrorMessage();
    in.casksError = d_.casks.currentErrorMessage();
    in.formulae = d_.formulae.items().size();
    in.casks = d_.casks.items().size();
    in.formulaeBatch = !d_.jobs.batchJobs(HomebrewOutdatedKind::formula).empty();
    in.casksBatch = !d_.jobs.batchJobs(HomebrewOutdatedKind::cask).empty();
    const auto state = O::combinedState(in);
    retry_->setVisible(state == O::CombinedState::error);
    switch (state) {
    case O::CombinedState::loading:
        message_->setText(qs(d_.formulae.loadingStatus().value_or(
            d_.casks.loadingStatus().value_or("Checking for outdated packages\u2026"))));
        states_->setCurrentIndex(0);
        return;
    case O::CombinedState::error:
        message_->setText(qs(*O::combinedError(in)));
        states_->setCurrentIndex(0);
        return;
    case O::CombinedState::allCaughtUp:
        message_->setText(qs(localized("All caught up")));
        states_->setCurrentIndex(0);
        return;
    default: break;
    }
    states_->setCurrentWidget(listPage_);
    const bool both = state == O::CombinedState::bothKinds;
    tabs_->setVisible(both);
    syncingTabs_ = true;
    tabs_->setTabText(0, qs(localized("Formulae (")) + QString::number(in.formulae) + ")");
    tabs_->setTabText(1, qs(localized("Casks (")) + QString::number(in.casks) + ")");
    tabs_->setCurrentIndex(selectedTab_ == HomebrewOutdatedKind::formula ? 0 : 1);
    syncingTabs_ = false;
    embed(both ? selectedTab_
               : (state == O::CombinedState::formulaeOnly ? HomebrewOutdatedKind::formula : HomebrewOutdatedKind::cask));
}

}  // namespace tandrel
