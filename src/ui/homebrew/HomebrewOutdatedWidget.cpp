/*
 * Lists the outdated packages of one kind, lets the user select and upgrade them, and shows
 * details beside the list when there is room. The selection is a set of names in selection_, not
 * the list widget's own state; clicks, checkboxes, Ctrl+A and pruning all change that set, and the
 * widgets are then redrawn from it. sync() redraws the list side after nearly every change, while
 * syncDetail() redraws the pane. Package details are requested for a single selected package and
 * arrive later through the packages model's change signal. Upgrades go through startUpgrade() to
 * the coordinator, whose changes lead back to sync().
 */
#include "ui/homebrew/HomebrewOutdatedWidget.h"
#include "ui/design/ThemeBinding.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/LocaleFormats.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/BrewInfoWidget.h"
#include "ui/homebrew/StatusSymbol.h"
#include "ui/homebrew/WindowSearchField.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {

namespace O = HomebrewOutdatedScreenModel;
using Token = TDPalette::Token;

namespace {

// Both names are keys in the stored user defaults. Renaming one would leave the value saved under
// the old name unread, so a guide already seen would count as unseen.
constexpr std::string_view kGuideSeenKey = "hasSeenHomebrewSelectionGuide";
constexpr std::string_view kOnboardingKey = "hasCompletedOnboarding";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A borderless text button, only as wide as its text.
QToolButton* flatButton(const std::string& title) {
    auto* button = new QToolButton;
    button->setText(qs(localized(title)));
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

// As plain text, a name or an error message is never read as markup. A colour of nullopt leaves
// the label with its inherited one.
QLabel* styled(const QString& value, int pixels, QFont::Weight weight, std::optional<ThemeColour> colour,
               bool monospaced = false) {
    auto* label = new QLabel(value);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    if (monospaced) font.setFamilies({QStringLiteral("monospace")});
    label->setFont(font);
    if (colour) bindTextColour(label, *colour);
    return label;
}

ThemeColour secondary() { return Token::secondaryText; }

// A free function without state, so it can be handed to selectionShortcutActions as it stands and
// called from a menu action without holding the widget.
void copyToClipboard(const std::vector<HomebrewOutdatedItem>& items) {
    QApplication::clipboard()->setText(qs(O::copiedNames(items)));
}

// The word for the kind that loadPackageInfo and BrewInfoWidget are given.
std::string kindWord(HomebrewOutdatedKind kind) { return kind == HomebrewOutdatedKind::cask ? "cask" : "formula"; }

}  // namespace

// Builds every page and control first, then subscribes, then draws once. The order matters because
// sync() and syncDetail() use the widget pointers without testing them, and a change signal may
// call either as soon as its subscription exists.
HomebrewOutdatedWidget::HomebrewOutdatedWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(std::move(dependencies)) {
    setObjectName(QStringLiteral("homebrewOutdated"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    search_ = new WindowSearchField(d_.appState, qs(localized("Search packages…")));
    root->addWidget(search_);
    states_ = new QStackedWidget;
    root->addWidget(states_, 1);

    // Loading: a spinner over the model's status.
    progressPage_ = new QWidget;
    {
        auto* stack = new QVBoxLayout(progressPage_);
        stack->setSpacing(12);
        stack->addStretch(1);
        stack->addWidget(new BusySpinner(24), 0, Qt::AlignHCenter);
        progress_ = styled({}, 13, QFont::Normal, secondary());
        progress_->setObjectName(QStringLiteral("loadingStatus"));
        progress_->setAlignment(Qt::AlignCenter);
        stack->addWidget(progress_);
        stack->addStretch(1);
    }
    states_->addWidget(progressPage_);
    // Error: the orange message with its symbol, and "Retry".
    {
        const ErrorPage page = makeErrorPage(14, 13, 0, [this] { d_.model.refresh(d_.kind, true); });
        errorPage_ = page.page;
        error_ = page.message;
    }
    states_->addWidget(errorPage_);
    // Only a frame with a layout; showEmptyState() puts the fitting content in it when the list
    // turns out empty.
    emptyPage_ = new QWidget;
    new QVBoxLayout(emptyPage_);
    emptyPage_->layout()->setContentsMargins(0, 0, 0, 0);
    states_->addWidget(emptyPage_);

    listPage_ = new QWidget;
    auto* row = new QHBoxLayout(listPage_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    column_ = new QWidget;
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    auto* headerBlock = new QVBoxLayout;
    headerBlock->setContentsMargins(12, 12, 12, 12);
    headerBlock->setSpacing(10);
    auto* titleRow = new QHBoxLayout;
    title_ = styled(d_.kind == HomebrewOutdatedKind::cask ? QStringLiteral("Outdated Casks")
                                                          : QStringLiteral("Outdated Formulae"),
                    13, QFont::DemiBold, std::nullopt);
    count_ = styled({}, 11, QFont::Normal, secondary());
    count_->setObjectName(QStringLiteral("count"));
    selectMode_ = flatButton("Select…");
    selectMode_->setObjectName(QStringLiteral("selectMode"));
    // Only the look changes: sync() makes the rows again with or without checkboxes, and the
    // selection is kept when the mode is left.
    connect(selectMode_, &QToolButton::clicked, this, [this] {
        selectionMode_ = !selectionMode_;
        sync();
    });
    auto* help = new QToolButton;
    help->setAutoRaise(true);
    help->setIcon(symbolIcon("questionmark.circle", secondary()));
    if (!hasSymbol("questionmark.circle")) help->setText(QStringLiteral("?"));
    help->setObjectName(QStringLiteral("guideHelp"));
    help->setToolTip(qs(localized("How to select packages")));
    help->setAccessibleName(qs(localized("How to select packages")));
    // Opening the guide by hand counts as having seen it. The key is written before the guide is
    // opened because that change leads to sync(), which reads the key in guideRuleHolds().
    connect(help, &QToolButton::clicked, this, [this] {
        (void)d_.defaults.setBool(kGuideSeenKey, true);
        d_.appState.setShowHomebrewSelectionGuide(true);
    });
    titleRow->addWidget(title_);
    titleRow->addWidget(count_);
    titleRow->addStretch(1);
    titleRow->addWidget(selectMode_);
    titleRow->addWidget(help);
    headerBlock->addLayout(titleRow);

    selectionBar_ = new QWidget;
    auto* bar = new QHBoxLayout(selectionBar_);
    bar->setContentsMargins(0, 0, 0, 0);
    upgradeSelected_ = new QPushButton;
    upgradeSelected_->setObjectName(QStringLiteral("upgradeSelected"));
    upgradeSelected_->setDefault(true);
    connect(upgradeSelected_, &QPushButton::clicked, this, &HomebrewOutdatedWidget::upgradeSelected);
    auto* clear = flatButton("Clear Selection");
    clear->setObjectName(QStringLiteral("clearSelection"));
    // The empty braces make an empty set, and setSelection() then also clears the loaded details
    // and hides this bar.
    connect(clear, &QToolButton::clicked, this, [this] { setSelection({}); });
    bar->addWidget(upgradeSelected_);
    bar->addStretch(1);
    bar->addWidget(clear);
    headerBlock->addWidget(selectionBar_);

    preparingRow_ = new QWidget;
    preparingRow_->setObjectName(QStringLiteral("preparingRow"));
    auto* preparing = new QHBoxLayout(preparingRow_);
    preparing->setContentsMargins(0, 0, 0, 0);
    preparing->addWidget(new BusySpinner(12));
    preparing->addWidget(styled(qs(localized("Preparing upgrades…")), 11, QFont::Normal, secondary()));
    preparing->addStretch(1);
    auto* cancel = flatButton("Cancel");
    // Cancels the preparation of this screen's kind only; the other kind may have one of its own.
    connect(cancel, &QToolButton::clicked, this, [this] { d_.upgrades.cancelPreparation(d_.kind); });
    preparing->addWidget(cancel);
    headerBlock->addWidget(preparingRow_);
    columnLayout->addLayout(headerBlock);

    list_ = new QListWidget;
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->installEventFilter(this);
    // Turns the widget's selection into names, which stay valid when the rows are made again.
    // While sync() refills the list, the widget emits this signal for its own clearing and
    // selecting; without the guard that would overwrite selection_ with a half-filled state and
    // start another sync().
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (syncing_) return;
        std::set<std::string> names;
        for (auto* item : list_->selectedItems()) names.insert(item->data(Qt::UserRole).toString().toStdString());
        setSelection(std::move(names));
    });
    // The row carries only a name, so the full item is looked up in the current visible list. A
    // click on empty space, or on a row whose package has gone from that list, opens no menu.
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        auto* item = list_->itemAt(at);
        if (!item) return;
        const std::string name = item->data(Qt::UserRole).toString().toStdString();
        const auto visible = visibleItems();
        const auto row = std::ranges::find(visible, name, &HomebrewOutdatedItem::name);
        if (row == visible.end()) return;
        // The menu gets the clicked row as well as the selection, and its `targets` are what both
        // Upgrade and Copy act on.
        const auto menu = O::contextMenu(*row, selection_, visible, busyNames());
        QMenu popup;
        QAction* upgrade = popup.addAction(qs(menu.upgradeTitle));
        upgrade->setEnabled(menu.upgradeEnabled);
        connect(upgrade, &QAction::triggered, this, [this, targets = menu.targets] { startUpgrade(targets); });
        if (menu.offersInstructions)
            connect(popup.addAction(qs(localized("Open instructions"))), &QAction::triggered, this,
                    [this, item = *row] { d_.model.openPublisherUpdater(item.name, item.homepageURL); });
        popup.addSeparator();
        connect(popup.addAction(qs(menu.copyTitle)), &QAction::triggered, this,
                [targets = menu.targets] { copyToClipboard(targets); });
        // exec() runs its own event loop, so sync() may remake the list while the menu is open.
        // The actions are unharmed because they hold copies of the targets and the item, not list
        // rows.
        popup.exec(list_->viewport()->mapToGlobal(at));
    });
    columnLayout->addWidget(list_, 1);
    row->addWidget(column_);

    auto* divider = new QFrame;
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::VLine);
    row->addWidget(divider);
    detail_ = new QScrollArea;
    detail_->setObjectName(QStringLiteral("detailPane"));
    static_cast<QScrollArea*>(detail_)->setWidgetResizable(true);
    static_cast<QScrollArea*>(detail_)->setFrameShape(QFrame::NoFrame);
    ringFocusOf(static_cast<QScrollArea*>(detail_));  // its frameless style shows no focus
    // No least width: the screen turns narrow (and drops the pane) rather than hold the window wide.
    row->addWidget(detail_, 1);
    states_->addWidget(listPage_);

    // The list is redrawn on any change of the model, the jobs or the preparations, whichever
    // field it was, because rows, counts and busy states draw on all three.
    modelChanged_ = d_.model.didChange.subscribe([this](auto) { sync(); });
    // The details are drawn only while the screen is shown (a hidden or closing screen's window
    // may be going away).
    packagesChanged_ = d_.packages.didChange.subscribe([this](auto) {
        if (shown_) syncDetail();
    });
    jobsChanged_ = d_.jobs.didChange.subscribe([this](auto) { sync(); });
    preparingChanged_ = d_.upgrades.didChange.subscribe([this](auto) { sync(); });
    // The search text decides which items are visible. The other fields are those guideRuleHolds()
    // reads, so closing one of these panels can make the guide's rule hold; changes to the rest of
    // the app state do not redraw the list.
    searchChanged_ = d_.appState.didChange.subscribe([this](AppState::Field field) {
        using F = AppState::Field;
        if (field == F::searchText || field == F::showHomebrewSelectionGuide || field == F::showReleaseNotes ||
            field == F::showAbout || field == F::showUpdateProgress || field == F::onboardingUpdateGuide)
            sync();
    });
    sync();
    syncDetail();
}

// Each callback captures `this`, so all are dropped before the members and widgets they use are
// destroyed.
HomebrewOutdatedWidget::~HomebrewOutdatedWidget() {
    modelChanged_.reset();
    packagesChanged_.reset();
    jobsChanged_.reset();
    preparingChanged_.reset();
    searchChanged_.reset();
}

// Filtered afresh on each call and not cached, so a caller that needs one consistent view across
// several steps should keep the result, as sync() does.
std::vector<HomebrewOutdatedItem> HomebrewOutdatedWidget::visibleItems() const {
    return d_.model.filteredItems(d_.appState.searchText());
}

// Names that cannot be picked for an upgrade now, judged from the preparations, the jobs and the
// active job. It looks only at visible items, so a busy package hidden by the search is not in the
// set.
std::set<std::string> HomebrewOutdatedWidget::busyNames() const {
    return O::busyPackageNames(visibleItems(), d_.kind, d_.upgrades.preparing(), d_.jobs.jobs(), d_.jobs.activeJobId());
}

// The way in for a selection made by the user. The set is stored before anything else runs, since
// the three calls after it read selection_. Details are requested only for a real change, but the
// redraw happens regardless, so the widget's rows match the set again even if it stayed the same.
void HomebrewOutdatedWidget::setSelection(std::set<std::string> names) {
    const bool changed = names != selection_;
    selection_ = std::move(names);
    if (changed) loadSelectedPackageInfo(false);
    sync();
    syncDetail();
}

// Every upgrade from this screen passes here. An empty list is dropped, so the coordinator is not
// asked to upgrade nothing.
void HomebrewOutdatedWidget::startUpgrade(const std::vector<HomebrewOutdatedItem>& items) {
    if (!items.empty()) d_.upgrades.upgrade(items, d_.kind);
}

// Works from the visible items, so a selected name that the search hides is not upgraded.
void HomebrewOutdatedWidget::upgradeSelected() { startUpgrade(O::selectedItems(visibleItems(), selection_)); }

void HomebrewOutdatedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The model outlives this screen (the list rebuilds its screens), so the load's end may come
    // after the screen is gone.
    if (d_.loadsOnAppear)
        d_.model.refresh(d_.kind, false, [screen = QPointer(this)] {
            if (screen) screen->maybeShowGuide();
        });
    else
        maybeShowGuide();
    // Set before the two redraws, since sync() publishes the shortcuts only for a shown screen.
    shown_ = true;
    sync();
    syncDetail();
}

void HomebrewOutdatedWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Cleared before clearPackageInfo(), whose change signal would otherwise redraw the detail
    // pane of a screen that is going away.
    shown_ = false;
    // The screen went: its package's details are dropped with it.
    infoLoadedFor_.clear();
    d_.packages.clearPackageInfo();
    if (d_.publishShortcuts) d_.publishShortcuts(std::nullopt);
}

// The choice between one and two columns depends on the width, and sync() makes it.
void HomebrewOutdatedWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sync();
}

void HomebrewOutdatedWidget::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }

// Installed on the list, so it sees the key before the list's own Ctrl+A, which would take busy
// rows too; returning true keeps the key from the list. The modifiers must match exactly, so
// Ctrl+Shift+A passes through.
bool HomebrewOutdatedWidget::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+A on the focused list selects every visible package that is not busy.
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_A && key->modifiers() == Qt::ControlModifier) {
            setSelection(O::selectAll(visibleItems(), busyNames()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Gathers what the rule needs and changes nothing: the two stored flags, the number of visible
// packages, whether loading, preparing or a job is going on, and whether the guide or another
// panel is already open.
bool HomebrewOutdatedWidget::guideRuleHolds() const {
    const bool anyOpenJob = std::ranges::any_of(d_.jobs.jobs(), [](const BrewJob& job) { return job.isActive(); });
    const O::GuideConditions conditions{d_.defaults.boolForKey(kGuideSeenKey), d_.defaults.boolForKey(kOnboardingKey),
                                        visibleItems().size(), d_.model.isLoading(), d_.upgrades.isPreparingAny(),
                                        anyOpenJob,
                                        d_.appState.showHomebrewSelectionGuide() || d_.appState.showReleaseNotes() ||
                                            d_.appState.showAbout() || d_.appState.showUpdateProgress() ||
                                            d_.appState.onboardingUpdateGuide().has_value()};
    return O::shouldShowSelectionGuide(conditions);
}

// Tests the rule again because the call may come late, from a finished load or from the event
// queue, when another panel has opened meanwhile. The key is written before the guide opens, so
// the change that follows finds it already marked as seen.
void HomebrewOutdatedWidget::maybeShowGuide() {
    if (!guideRuleHolds()) return;
    (void)d_.defaults.setBool(kGuideSeenKey, true);
    d_.appState.setShowHomebrewSelectionGuide(true);
}

// Keeps the loaded details in step with a selection of exactly one. infoLoadedFor_ names the
// package last asked for: selecting "wget" loads it, a later call for "wget" does nothing unless
// `again` is set, and adding a second package clears the details. With no single selection and
// nothing loaded, nothing is called.
void HomebrewOutdatedWidget::loadSelectedPackageInfo(bool again) {
    const auto selected = O::selectedItems(visibleItems(), selection_);
    if (selected.size() == 1) {
        if (again || infoLoadedFor_ != selected.front().name) {
            infoLoadedFor_ = selected.front().name;
            d_.packages.loadPackageInfo(infoLoadedFor_, kindWord(d_.kind));
        }
    } else if (!infoLoadedFor_.empty()) {
        infoLoadedFor_.clear();
        d_.packages.clearPackageInfo();
    }
}

// Reduces the selection to what prunedSelection allows, given the visible and the busy names. It
// assigns selection_ directly and leaves sync() out, because sync() is its caller and
// setSelection() would call back into it.
void HomebrewOutdatedWidget::prune() {
    auto pruned = HomebrewUpgradeCoordinator::prunedSelection(selection_, visibleItems(), busyNames());
    if (pruned != selection_) {
        selection_ = std::move(pruned);
        loadSelectedPackageInfo(false);
        syncDetail();
    }
}

// Fills the empty page with one of three messages: no search results, the note about casks, or all
// caught up.
void HomebrewOutdatedWidget::showEmptyState(bool searching) {
    // A page without a search is kept as it is across redraws. A search page is made anew on each
    // call because its title quotes the search text, which may have changed by a letter since.
    if (emptyShowsSearch_ == searching && empty_ && !searching) return;
    delete empty_;
    if (searching) {
        auto* view = new UnavailableContentWidget(
            QStringLiteral("\u2315"), qs(localized("No Results for \u201C%1\u201D")).arg(qs(d_.appState.searchText())),
            qs(localized("Check the spelling or try a new search.")));
        view->setObjectName(QStringLiteral("noResults"));
        empty_ = view;
    } else if (d_.kind == HomebrewOutdatedKind::cask) {
        auto* view = new UnavailableContentWidget(QStringLiteral("\u2139"), qs(localized(O::kCasksOnLinuxTitle)),
                                                  qs(localized(O::kCasksOnLinuxNote)));
        view->setObjectName(QStringLiteral("casksOnLinux"));
        empty_ = view;
    } else {
        empty_ = new AllCaughtUpWidget([this] { d_.model.refresh(d_.kind, true); },
                                       ListPlaceholderMessages::systemRandom());
    }
    emptyShowsSearch_ = searching;
    emptyPage_->layout()->addWidget(empty_);
}

// Builds the widget for one row from current state. It is not updated later: the next sync() makes
// a new one. `busy` comes from the caller, which works out the busy names once for the whole list.
QWidget* HomebrewOutdatedWidget::makeRow(const HomebrewOutdatedItem& item, bool busy) {
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("packageRow"));
    auto* line = new QHBoxLayout(rowWidget);
    line->setContentsMargins(6, 5, 6, 5);
    line->setSpacing(8);
    if (selectionMode_) {
        auto* check = new QCheckBox;
        check->setObjectName(QStringLiteral("rowCheck"));
        check->setChecked(selection_.contains(item.name));
        check->setEnabled(!busy);
        check->setAccessibleName(qs(localized("Select ")) + qs(item.name));
        // Connected after setChecked(), so the first state does not count as a toggle. The new set
        // is the old one with this name added or removed: with {a} selected, ticking b gives {a,
        // b}.
        connect(check, &QCheckBox::toggled, this, [this, name = item.name](bool on) {
            auto names = selection_;
            if (on) names.insert(name); else names.erase(name);
            // The row is drawn again by the selection change: leave the click first.
            QMetaObject::invokeMethod(this, [this, names] { setSelection(names); }, Qt::QueuedConnection);
        });
        line->addWidget(check);
    }
    auto* kindSymbol = new QLabel;
    kindSymbol->setFixedWidth(16);
    setStatusSymbol(kindSymbol, d_.kind == HomebrewOutdatedKind::cask ? "shippingbox.fill" : "testtube.2", 14,
                    secondary());
    line->addWidget(kindSymbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* name = styled(qs(item.name), 13, QFont::Medium, std::nullopt, true);
    name->setToolTip(qs(item.name));
    texts->addWidget(name);
    if (const auto versions = O::versionLine(item)) texts->addWidget(styled(qs(*versions), 10, QFont::Normal, secondary()));
    // The status line draws on the preparation and on the package's job, and is left out when
    // rowStatus has nothing to tell.
    if (const auto status = O::rowStatus(d_.upgrades.isPreparing(d_.kind, item.name),
                                         d_.jobs.jobForPackage(d_.kind, item.name))) {
        const ThemeColour colour = status->orange ? ThemeColour(Token::warning) : secondary();
        auto* statusLine = new QHBoxLayout;
        statusLine->setSpacing(4);
        if (!status->symbol.empty()) {
            auto* symbol = new QLabel;
            setStatusSymbol(symbol, status->symbol, 10, colour);
            statusLine->addWidget(symbol);
        }
        auto* label = styled(qs(status->label), 10, QFont::Normal, colour);
        label->setObjectName(QStringLiteral("rowStatus"));
        statusLine->addWidget(label);
        statusLine->addStretch(1);
        texts->addLayout(statusLine);
    }
    line->addLayout(texts, 1);
    // The right end of the row holds exactly one thing: a spinner while busy, "Instructions" for a
    // cask that needs its publisher's updater, or else "Upgrade". Busy is tested first, so a
    // running package offers no second start.
    if (busy) {
        auto* spinner = new BusySpinner(14);
        spinner->setObjectName(QStringLiteral("rowSpinner"));
        spinner->setAccessibleName(qs(localized("Upgrade in progress for ")) + qs(item.name));
        line->addWidget(spinner);
    } else if (d_.kind == HomebrewOutdatedKind::cask && O::needsInstructions(item)) {
        auto* instructions = flatButton("Instructions");
        instructions->setObjectName(QStringLiteral("rowInstructions"));
        connect(instructions, &QToolButton::clicked, this,
                [this, item] { d_.model.openPublisherUpdater(item.name, item.homepageURL); });
        line->addWidget(instructions);
    } else {
        auto* upgrade = flatButton("Upgrade");
        upgrade->setObjectName(QStringLiteral("rowUpgrade"));
        upgrade->setAccessibleName(qs(localized("Upgrade ")) + qs(item.name));
        connect(upgrade, &QToolButton::clicked, this, [this, item] { startUpgrade({item}); });
        line->addWidget(upgrade);
    }
    return rowWidget;
}

// Draws everything but the detail pane. It prunes the selection, publishes the shortcuts and
// checks the guide's rule in every state, then raises the page for the state; only the list state
// goes on to the header and the rows.
void HomebrewOutdatedWidget::sync() {
    const auto visible = visibleItems();
    const auto state = O::listState(d_.model.isLoading(), !d_.model.items().empty(),
                                    d_.model.currentErrorMessage().has_value(), !visible.empty());
    // Must come before `selected` is worked out, or the shortcuts and the count below would still
    // include packages that have just become busy or vanished.
    prune();
    const auto selected = O::selectedItems(visible, selection_);
    if (d_.publishShortcuts && shown_)
        d_.publishShortcuts(O::selectionShortcutActions(
            selected, [this](const auto& items) { startUpgrade(items); }, copyToClipboard));
    // The guide opens by itself when its rule comes to hold while the screen is shown.
    const bool ruleHolds = guideRuleHolds();
    const bool ruleBecameTrue = ruleHolds && !guideRuleHeld_;
    guideRuleHeld_ = ruleHolds;
    if (ruleBecameTrue && shown_) {
        QMetaObject::invokeMethod(this, [this] { maybeShowGuide(); }, Qt::QueuedConnection);
    }
    // The three other states return early, which leaves the rows of the hidden list page as they
    // were until the list state comes back.
    switch (state) {
    case O::ListState::loading:
        progress_->setText(qs(d_.model.loadingStatus().value_or(localized("Checking for updates…"))));
        states_->setCurrentWidget(progressPage_);
        return;
    case O::ListState::error:
        // listState was told whether a message exists, and it must answer `error` only when one
        // does, as the message is read here without a test.
        error_->setText(qs(*d_.model.currentErrorMessage()));
        states_->setCurrentWidget(errorPage_);
        return;
    case O::ListState::empty:
        showEmptyState(!d_.appState.searchText().empty());
        states_->setCurrentWidget(emptyPage_);
        return;
    case O::ListState::list: states_->setCurrentWidget(listPage_); break;
    }
    const bool wide = O::isWideList(width());
    // A wide screen gives the list 340 pixels and the rest to the details. For a narrow one both
    // limits must be undone, since setFixedWidth() sets minimum and maximum alike, and the stretch
    // then lets the column fill the width.
    if (wide) column_->setFixedWidth(340);
    else {
        column_->setMinimumWidth(0);
        column_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    static_cast<QHBoxLayout*>(listPage_->layout())->setStretchFactor(column_, wide ? 0 : 1);
    listPage_->findChild<QFrame*>(QStringLiteral("divider"))->setVisible(wide);
    detail_->setVisible(wide);
    count_->setText(qs(formatCount(std::int64_t(visible.size()))));
    selectMode_->setText(qs(localized(selectionMode_ ? "Done" : "Select…")));
    selectMode_->setAccessibleName(
        qs(localized(selectionMode_ ? "Hide package checkboxes" : "Select packages using checkboxes")));
    selectionBar_->setVisible(!selection_.empty());
    // When wide, the detail pane has its own upgrade button for the selection, so this one is for
    // the narrow layout, where the pane is hidden.
    upgradeSelected_->setVisible(!wide);
    upgradeSelected_->setText(qs(localized("Upgrade Selected (")) + qs(formatCount(std::int64_t(selected.size()))) + ")");
    // Looks for this kind alone, since the coordinator's set holds preparations of both kinds.
    preparingRow_->setVisible(std::ranges::any_of(d_.upgrades.preparing(),
                                                  [&](const BrewPackageID& id) { return id.kind == d_.kind; }));

    const auto busy = busyNames();
    // Read before clear() empties the list and set again after the refill, so a redraw caused by a
    // job does not throw the user back to the top.
    const int scrolled = list_->verticalScrollBar()->value();
    // From here to the reset below, the list's selection signals come from this code and not from
    // the user.
    syncing_ = true;
    list_->clear();
    for (const auto& item : visible) {
        auto* row = new QListWidgetItem;
        row->setData(Qt::UserRole, qs(item.name));
        auto* rowWidget = makeRow(item, busy.contains(item.name));
        // The list does not measure an item's widget by itself, so the row gets its height from
        // this hint.
        row->setSizeHint(rowWidget->sizeHint());
        // The item has to be in the list first: both setItemWidget() and setSelected() act through
        // the list that owns it.
        list_->addItem(row);
        list_->setItemWidget(row, rowWidget);
        row->setSelected(selection_.contains(item.name));
    }
    list_->verticalScrollBar()->setValue(scrolled);
    syncing_ = false;
}

// The pane for one selected package: its name and "Upgrade" on top, and below them whatever the
// packages model has at this moment. As with rows, nothing is updated in place; syncDetail() makes
// a new pane when the details arrive.
QWidget* HomebrewOutdatedWidget::makeDetail(const HomebrewOutdatedItem& item) {
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("packageDetail"));
    auto* stack = new QVBoxLayout(pane);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    auto* name = styled(qs(item.name), 17, QFont::Bold, std::nullopt);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(name);
    header->addStretch(1);
    auto* upgrade = new QPushButton(qs(localized("Upgrade")));
    upgrade->setObjectName(QStringLiteral("detailUpgrade"));
    upgrade->setDefault(true);
    // Disabled while the package is busy or being prepared, so the pane cannot start a second
    // upgrade of it.
    upgrade->setEnabled(!busyNames().contains(item.name) && !d_.upgrades.isPreparing(d_.kind, item.name));
    connect(upgrade, &QPushButton::clicked, this, [this, item] { startUpgrade({item}); });
    header->addWidget(upgrade);
    stack->addLayout(header);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    stack->addWidget(divider);
    // infoBody gets only the three flags. The `info` and `error` branches read their optional
    // without a test, so each may be chosen only when its own flag was true.
    switch (O::infoBody(d_.packages.isLoadingInfo(), d_.packages.packageInfo().has_value(),
                        d_.packages.infoError().has_value())) {
    case O::InfoBody::loading: {
        auto* loading = new QHBoxLayout;
        loading->setContentsMargins(40, 40, 40, 40);
        loading->addWidget(new BusySpinner(16));
        loading->addWidget(styled(qs(localized("Fetching package info…")), 13, QFont::Normal, secondary()));
        loading->addStretch(1);
        stack->addLayout(loading);
        break;
    }
    case O::InfoBody::info:
        stack->addWidget(new BrewInfoWidget(item.name, kindWord(d_.kind), *d_.packages.packageInfo(), d_.workspace));
        break;
    // Missing details do not block the upgrade: the button in the header stays, and the text says
    // so.
    case O::InfoBody::error: {
        auto* block = new QVBoxLayout;
        block->setContentsMargins(24, 24, 24, 24);
        block->setSpacing(12);
        auto centredText = [&](const QString& value, int pixels, QFont::Weight weight, std::optional<QColor> colour) {
            auto* label = styled(value, pixels, weight, colour);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignCenter);
            block->addWidget(label);
            return label;
        };
        centredText(qs(localized("Package details unavailable")), 13, QFont::DemiBold, std::nullopt);
        centredText(qs(*d_.packages.infoError()), 11, QFont::Normal, secondary())->setObjectName(QStringLiteral("infoError"));
        centredText(qs(localized("You can still upgrade this package using the button above.")), 11, QFont::Normal,
                    std::nullopt);
        auto* retry = new QPushButton(qs(localized("Retry Details")));
        retry->setObjectName(QStringLiteral("retryDetails"));
        // Passes true because infoLoadedFor_ still names this package after the failure, and
        // without it the request would be taken for a repeat and skipped.
        connect(retry, &QPushButton::clicked, this, [this] { loadSelectedPackageInfo(true); });
        block->addWidget(retry, 0, Qt::AlignHCenter);
        stack->addLayout(block);
        break;
    }
    case O::InfoBody::nothing: break;
    }
    stack->addStretch(1);
    return pane;
}

// Chooses the pane by the number of selected visible packages: a hint for none, the package's
// details for one, a summary for several. It is separate from sync() because the details change on
// their own, and the list need not be made again for that.
void HomebrewOutdatedWidget::syncDetail() {
    const auto selected = O::selectedItems(visibleItems(), selection_);
    QWidget* content = nullptr;
    if (selected.empty()) {
        content = new UnavailableContentWidget(
            d_.kind == HomebrewOutdatedKind::cask ? QStringLiteral("\u25A3") : QStringLiteral("\u2697"),
            qs(localized("Select a package")),
            qs(localized("Use Ctrl-click or Shift-click to select several packages, or choose Select… for checkboxes.")));
    } else if (selected.size() == 1) {
        content = makeDetail(selected.front());
    } else {
        // Several packages get no details, only their count, one upgrade button and their names,
        // so the user can check the choice before starting. The button runs upgradeSelected(),
        // which reads the selection at the time of the click and not the one drawn here.
        auto* summary = new QWidget;
        summary->setObjectName(QStringLiteral("selectionSummary"));
        auto* layout = new QVBoxLayout(summary);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(16);
        auto* heading = new QHBoxLayout;
        auto* checklist = new QLabel;
        checklist->setObjectName(QStringLiteral("selectionSymbol"));
        showSymbol(checklist, "checklist", 20, Token::primaryText);
        heading->addWidget(checklist);
        heading->addWidget(styled(qs(formatCount(std::int64_t(selected.size()))) + qs(localized(" packages selected")), 20, QFont::Bold,
                                  std::nullopt));
        heading->addStretch(1);
        layout->addLayout(heading);
        auto* text = styled(qs(localized("Upgrade the packages you chose. Homebrew may also update required dependencies.")),
                            13, QFont::Normal, secondary());
        text->setWordWrap(true);
        layout->addWidget(text);
        auto* upgrade = new QPushButton(qs(localized("Upgrade Selected (")) + qs(formatCount(std::int64_t(selected.size()))) + ")");
        upgrade->setDefault(true);
        connect(upgrade, &QPushButton::clicked, this, &HomebrewOutdatedWidget::upgradeSelected);
        layout->addWidget(upgrade, 0, Qt::AlignLeft);
        for (const auto& item : selected) layout->addWidget(styled(qs(item.name), 13, QFont::Normal, std::nullopt, true));
        layout->addStretch(1);
        content = summary;
    }
    auto* area = static_cast<QScrollArea*>(detail_);
    delete area->takeWidget();
    area->setWidget(content);
}

}  // namespace tandrel
