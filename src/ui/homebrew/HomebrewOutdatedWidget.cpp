#include "ui/homebrew/HomebrewOutdatedWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/homebrew/BrewInfoWidget.h"

namespace tandrel {

namespace O = HomebrewOutdatedScreenModel;

namespace {

constexpr std::string_view kGuideSeenKey = "hasSeenHomebrewSelectionGuide";
constexpr std::string_view kOnboardingKey = "hasCompletedOnboarding";

QString qs(const std::string& text) { return QString::fromStdString(text); }

QPushButton* flatButton(const std::string& title) {
    auto* button = new QPushButton(qs(localized(title)));
    button->setFlat(true);
    return button;
}

QLabel* centred(QLabel* label) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

}  // namespace

HomebrewOutdatedWidget::HomebrewOutdatedWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(dependencies) {
    setObjectName(QStringLiteral("homebrewOutdated"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    states_ = new QStackedWidget;
    root->addWidget(states_);

    progress_ = centred(new QLabel);
    states_->addWidget(progress_);
    auto* errorPage = new QWidget;
    auto* errorLayout = new QVBoxLayout(errorPage);
    errorLayout->addStretch(1);
    error_ = centred(new QLabel);
    error_->setStyleSheet(QStringLiteral("color: #ff9f0a;"));
    errorLayout->addWidget(error_);
    auto* retry = new QPushButton(qs(localized("Retry")));
    connect(retry, &QPushButton::clicked, this, [this] { d_.model.refresh(d_.kind, true); });
    errorLayout->addWidget(retry, 0, Qt::AlignHCenter);
    errorLayout->addStretch(1);
    states_->addWidget(errorPage);
    empty_ = centred(new QLabel);
    states_->addWidget(empty_);

    listPage_ = new QWidget;
    auto* row = new QHBoxLayout(listPage_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* column = new QWidget;
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(12, 12, 12, 0);
    auto* titleRow = new QHBoxLayout;
    title_ = new QLabel(d_.kind == HomebrewOutdatedKind::cask ? QStringLiteral("Outdated Casks")
                                                               : QStringLiteral("Outdated Formulae"));
    QFont titleFont = title_->font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    count_ = new QLabel;
    count_->setForegroundRole(QPalette::PlaceholderText);
    selectMode_ = flatButton("Select…");
    connect(selectMode_, &QPushButton::clicked, this, [this] {
        selectionMode_ = !selectionMode_;
        sync();
    });
    auto* help = new QPushButton(symbolIcon("questionmark.circle"), {});
    help->setFlat(true);
    help->setToolTip(qs(localized("How to select packages")));
    connect(help, &QPushButton::clicked, this, [this] {
        (void)d_.defaults.setBool(kGuideSeenKey, true);
        d_.appState.setShowHomebrewSelectionGuide(true);
    });
    titleRow->addWidget(title_);
    titleRow->addWidget(count_);
    titleRow->addStretch(1);
    titleRow->addWidget(selectMode_);
    titleRow->addWidget(help);
    columnLayout->addLayout(titleRow);

    selectionBar_ = new QWidget;
    auto* bar = new QHBoxLayout(selectionBar_);
    bar->setContentsMargins(0, 0, 0, 0);
    upgradeSelected_ = new QPushButton;
    upgradeSelected_->setDefault(true);
    connect(upgradeSelected_, &QPushButton::clicked, this, &HomebrewOutdatedWidget::upgradeSelected);
    auto* clear = flatButton("Clear Selection");
    connect(clear, &QPushButton::clicked, this, [this] { setSelection({}); });
    bar->addWidget(upgradeSelected_);
    bar->addStretch(1);
    bar->addWidget(clear);
    columnLayout->addWidget(selectionBar_);

    preparingRow_ = new QWidget;
    auto* preparing = new QHBoxLayout(preparingRow_);
    preparing->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setFixedWidth(40);
    spinner->setMaximumHeight(8);
    spinner->setTextVisible(false);
    auto* preparingText = new QLabel(qs(localized("Preparing upgrades…")));
    preparingText->setForegroundRole(QPalette::PlaceholderText);
    auto* cancel = flatButton("Cancel");
    connect(cancel, &QPushButton::clicked, this, [this] { d_.upgrades.cancelPreparation(d_.kind); });
    preparing->addWidget(spinner);
    preparing->addWidget(preparingText);
    preparing->addStretch(1);
    preparing->addWidget(cancel);
    columnLayout->addWidget(preparingRow_);

    list_ = new QListWidget;
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (syncing_) return;
        std::set<std::string> names;
        for (auto* item : list_->selectedItems()) names.insert(item->data(Qt::UserRole).toString().toStdString());
        selection_ = std::move(names);
        syncDetail();
        sync();
    });
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (syncing_ || !selectionMode_) return;
        const std::string name = item->data(Qt::UserRole).toString().toStdString();
        auto names = selection_;
        if (item->checkState() == Qt::Checked) names.insert(name); else names.erase(name);
        setSelection(std::move(names));
    });
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        auto* item = list_->itemAt(at);
        if (!item) return;
        const std::string name = item->data(Qt::UserRole).toString().toStdString();
        const auto visible = visibleItems();
        const auto row = std::ranges::find(visible, name, &HomebrewOutdatedItem::name);
        if (row == visible.end()) return;
        const auto menu = O::contextMenu(*row, selection_, visible, busyNames());
        QMenu popup;
        QAction* upgrade = popup.addAction(qs(menu.upgradeTitle));
        upgrade->setEnabled(menu.upgradeEnabled);
        connect(upgrade, &QAction::triggered, this, [this, targets = menu.targets] { d_.upgrades.upgrade(targets, d_.kind); });
        if (menu.offersInstructions)
            connect(popup.addAction(qs(localized("Open instructions"))), &QAction::triggered, this,
                    [this, item = *row] { d_.model.openPublisherUpdater(item.name, item.homepageURL); });
        popup.addSeparator();
        connect(popup.addAction(qs(menu.copyTitle)), &QAction::triggered, this,
                [targets = menu.targets] { QApplication::clipboard()->setText(qs(O::copiedNames(targets))); });
        popup.exec(list_->viewport()->mapToGlobal(at));
    });
    columnLayout->addWidget(list_, 1);
    row->addWidget(column);

    detail_ = new QScrollArea;
    static_cast<QScrollArea*>(detail_)->setWidgetResizable(true);
    detail_->setMinimumWidth(300);
    row->addWidget(detail_, 1);
    states_->addWidget(listPage_);

    modelChanged_ = d_.model.didChange.subscribe([this](auto) { sync(); });
    packagesChanged_ = d_.packages.didChange.subscribe([this](auto) { syncDetail(); });
    jobsChanged_ = d_.jobs.didChange.subscribe([this](auto) { sync(); });
    preparingChanged_ = d_.upgrades.didChange.subscribe([this](auto) { sync(); });
    searchChanged_ = d_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::searchText) sync();
    });
    sync();
    syncDetail();
}

HomebrewOutdatedWidget::~HomebrewOutdatedWidget() {
    modelChanged_.reset();
    packagesChanged_.reset();
    jobsChanged_.reset();
    preparingChanged_.reset();
    searchChanged_.reset();
}

std::vector<HomebrewOutdatedItem> HomebrewOutdatedWidget::visibleItems() const {
    return d_.model.filteredItems(d_.appState.searchText());
}

std::set<std::string> HomebrewOutdatedWidget::busyNames() const {
    return O::busyPackageNames(visibleItems(), d_.kind, d_.upgrades.preparing(), d_.jobs.jobs(), d_.jobs.activeJobId());
}

void HomebrewOutdatedWidget::setSelection(std::set<std::string> names) {
    selection_ = std::move(names);
    sync();
    syncDetail();
}

void HomebrewOutdatedWidget::upgradeSelected() {
    const auto items = O::selectedItems(visibleItems(), selection_);
    if (!items.empty()) d_.upgrades.upgrade(items, d_.kind);
}

void HomebrewOutdatedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The model outlives this screen (the list rebuilds its screens), so the load's end may come
    // after the screen is gone.
    if (d_.loadsOnAppear)
        d_.model.refresh(d_.kind, false, [screen = QPointer(this)] {
            if (screen) screen->maybeShowGuide();
        });
}

void HomebrewOutdatedWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sync();
}

void HomebrewOutdatedWidget::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_A && event->modifiers() == Qt::ControlModifier) {
        setSelection(O::selectAll(visibleItems(), busyNames()));
        return;
    }
    QWidget::keyPressEvent(event);
}

void HomebrewOutdatedWidget::maybeShowGuide() {
    bool anyOpenJob = std::ranges::any_of(d_.jobs.jobs(), [](const BrewJob& job) { return job.isActive(); });
    const O::GuideConditions conditions{d_.defaults.boolForKey(kGuideSeenKey), d_.defaults.boolForKey(kOnboardingKey),
                                        visibleItems().size(), d_.model.isLoading(), d_.upgrades.isPreparingAny(),
                                        anyOpenJob,
                                        d_.appState.showHomebrewSelectionGuide() || d_.appState.showReleaseNotes() ||
                                            d_.appState.showAbout() || d_.appState.showUpdateProgress() ||
                                            d_.appState.onboardingUpdateGuide().has_value()};
    if (!O::shouldShowSelectionGuide(conditions)) return;
    (void)d_.defaults.setBool(kGuideSeenKey, true);
    d_.appState.setShowHomebrewSelectionGuide(true);
}

void HomebrewOutdatedWidget::prune() {
    auto pruned = HomebrewUpgradeCoordinator::prunedSelection(selection_, visibleItems(), busyNames());
    if (pruned != selection_) {
        selection_ = std::move(pruned);
        syncDetail();
    }
}

void HomebrewOutdatedWidget::sync() {
    const auto visible = visibleItems();
    const auto state = O::listState(d_.model.isLoading(), !d_.model.items().empty(),
                                    d_.model.currentErrorMessage().has_value(), !visible.empty());
    prune();
    switch (state) {
    case O::ListState::loading:
        progress_->setText(qs(d_.model.loadingStatus().value_or(localized("Checking for updates…"))));
        states_->setCurrentWidget(progress_);
        return;
    case O::ListState::error:
        error_->setText(qs(*d_.model.currentErrorMessage()));
        states_->setCurrentIndex(1);
        return;
    case O::ListState::empty:
        empty_->setText(d_.appState.searchText().empty()
                            ? qs(localized("All caught up"))
                            : qs(localized("No results for \"%1\"")).arg(qs(d_.appState.searchText())));
        states_->setCurrentWidget(empty_);
        return;
    case O::ListState::list: states_->setCurrentWidget(listPage_); break;
    }
    const bool wide = width() >= 740;
    listPage_->layout()->itemAt(0)->widget()->setFixedWidth(wide ? 340 : std::max(width(), 200));
    detail_->setVisible(wide);
    count_->setText(QString::number(visible.size()));
    selectMode_->setText(qs(localized(selectionMode_ ? "Done" : "Select…")));
    const auto selected = O::selectedItems(visible, selection_);
    selectionBar_->setVisible(!selection_.empty());
    upgradeSelected_->setVisible(!wide);
    upgradeSelected_->setText(qs(localized("Upgrade Selected (")) + QString::number(selected.size()) + ")");
    preparingRow_->setVisible(std::ranges::any_of(d_.upgrades.preparing(),
                                                  [&](const BrewPackageID& id) { return id.kind == d_.kind; }));

    const auto busy = busyNames();
    syncing_ = true;
    list_->clear();
    for (const auto& item : visible) {
        const bool preparing = d_.upgrades.isPreparing(d_.kind, item.name);
        QString text = qs(item.name);
        if (const auto versions = O::versionLine(item)) text += QStringLiteral("\n") + qs(*versions);
        if (const auto status = O::rowStatus(preparing, d_.jobs.jobForPackage(d_.kind, item.name)))
            text += QStringLiteral("  ·  ") + qs(status->label);
        else if (busy.contains(item.name))
            text += QStringLiteral("  ·  …");
        else if (d_.kind == HomebrewOutdatedKind::cask && O::needsInstructions(item))
            text += QStringLiteral("  ·  ") + qs(localized("Instructions"));
        auto* row = new QListWidgetItem(symbolIcon(d_.kind == HomebrewOutdatedKind::cask ? "shippingbox.fill" : "testtube.2"),
                                        text);
        row->setData(Qt::UserRole, qs(item.name));
        if (selectionMode_) {
            row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
            row->setCheckState(selection_.contains(item.name) ? Qt::Checked : Qt::Unchecked);
        }
        list_->addItem(row);
        row->setSelected(selection_.contains(item.name));
    }
    syncing_ = false;
}

void HomebrewOutdatedWidget::syncDetail() {
    const auto selected = O::selectedItems(visibleItems(), selection_);
    std::string& loadedFor = infoLoadedFor_;
    if (selected.size() == 1) {
        if (loadedFor != selected.front().name) {
            loadedFor = selected.front().name;
            d_.packages.loadPackageInfo(loadedFor, d_.kind == HomebrewOutdatedKind::cask ? "cask" : "formula");
        }
    } else if (!loadedFor.empty()) {
        loadedFor.clear();
        d_.packages.clearPackageInfo();
    }
    QWidget* content = nullptr;
    if (selected.empty()) {
        content = centred(new QLabel(qs(localized("Select a package")) + "\n\n" +
                                     qs(localized("Use Ctrl-click or Shift-click to select several packages, or choose Select… for checkboxes."))));
    } else if (selected.size() == 1) {
        if (d_.packages.isLoadingInfo())
            content = centred(new QLabel(qs(localized("Fetching package info…"))));
        else if (d_.packages.packageInfo())
            content = new BrewInfoWidget(selected.front().name, d_.kind == HomebrewOutdatedKind::cask ? "cask" : "formula",
                                         *d_.packages.packageInfo(), d_.workspace);
        else
            content = centred(new QLabel(qs(localized("Package details unavailable")) + "\n" +
                                         qs(d_.packages.infoError().value_or(""))));
    } else {
        auto* summary = new QWidget;
        auto* layout = new QVBoxLayout(summary);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* count = new QLabel(QString::number(selected.size()) + qs(localized(" packages selected")));
        QFont big = count->font();
        big.setPixelSize(20);
        big.setBold(true);
        count->setFont(big);
        layout->addWidget(count);
        auto* text = new QLabel(qs(localized("Upgrade the packages you chose. Homebrew may also update required dependencies.")));
        text->setWordWrap(true);
        layout->addWidget(text);
        auto* upgrade = new QPushButton(qs(localized("Upgrade Selected (")) + QString::number(selected.size()) + ")");
        upgrade->setDefault(true);
        connect(upgrade, &QPushButton::clicked, this, &HomebrewOutdatedWidget::upgradeSelected);
        layout->addWidget(upgrade, 0, Qt::AlignLeft);
        layout->addStretch(1);
        content = summary;
    }
    auto* area = static_cast<QScrollArea*>(detail_);
    delete area->takeWidget();
    area->setWidget(content);
}

}  // namespace tandrel
