#include "ui/homebrew/HomebrewScreens.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/TandrelApp.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"
#include "ui/homebrew/HomebrewOutdatedWidget.h"
#include "ui/homebrew/HomebrewPackagesWidget.h"
#include "ui/homebrew/TerminalPanelWidget.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindow.h"

namespace tandrel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The first-use guide to picking several packages.
void showSelectionGuide(QWidget* parent, AppState& appState) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("homebrewSelectionGuide"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(540);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(16);
    auto* title = new QLabel(qs(localized("Pick a few. Update together.")));
    QFont big = title->font();
    big.setPixelSize(26);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    auto text = [&](const std::string& english, bool secondary = false) {
        auto* label = new QLabel(qs(localized(english)));
        label->setWordWrap(true);
        if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(label);
    };
    text("Choose the formulae and casks you want to upgrade, in the way that feels natural to you.", true);
    text("<b>" + localized("Pick individual packages") + "</b><br>" +
         localized("Hold Ctrl and click to add or remove packages from your selection."));
    text("<b>" + localized("Select a range") + "</b><br>" +
         localized("Click a package, then hold Shift and click another to select everything between them."));
    text("<b>" + localized("Prefer just the mouse?") + "</b><br>" +
         localized("Choose Select… above the list to reveal checkboxes, then tick the packages you want."));
    text("Review your selection, then choose Upgrade Selected.", true);
    auto* gotIt = new QPushButton(qs(localized("Got it")));
    gotIt->setDefault(true);
    QObject::connect(gotIt, &QPushButton::clicked, sheet, &QDialog::accept);
    layout->addWidget(gotIt, 0, Qt::AlignRight);
    QObject::connect(sheet, &QDialog::finished, sheet, [&appState](int) { appState.setShowHomebrewSelectionGuide(false); });
    sheet->open();
}

}  // namespace

HomebrewListsState homebrewListsState(const TandrelApp& app) {
    HomebrewListsState state;
    if (const auto* formulae = app.outdatedFormulae()) {
        state.outdatedFormulae = formulae->items().size();
        state.formulaeLoading = formulae->isLoading();
        state.formulaeUpgradingAll = formulae->isUpgradingAll();
    }
    if (const auto* casks = app.outdatedCasks()) {
        state.outdatedCasks = casks->items().size();
        state.casksLoading = casks->isLoading();
        state.casksUpgradingAll = casks->isUpgradingAll();
    }
    if (const auto* packages = app.homebrewPackages()) {
        state.packagesLoading = packages->isLoading();
        state.installedFormulae = packages->formulae().size();
        state.installedCasks = packages->casks().size();
    }
    if (const auto* jobs = app.brewJobManager()) {
        state.jobs = jobs->jobs().size();
        state.terminalVisible = jobs->isTerminalVisible();
    }
    return state;
}

HomebrewListCommands homebrewListCommands(TandrelApp& app) {
    HomebrewListCommands commands;
    commands.upgradeAllFormulae = [&app] { app.outdatedFormulae()->upgradeAll(HomebrewOutdatedKind::formula); };
    commands.upgradeAllCasks = [&app] { app.outdatedCasks()->upgradeAll(HomebrewOutdatedKind::cask); };
    commands.refreshFormulae = [&app] { app.outdatedFormulae()->refresh(HomebrewOutdatedKind::formula, true); };
    commands.refreshCasks = [&app] { app.outdatedCasks()->refresh(HomebrewOutdatedKind::cask, true); };
    commands.loadPackages = [&app] { app.homebrewPackages()->loadPackages(true); };
    commands.toggleTerminal = [&app] {
        if (auto* jobs = app.brewJobManager()) jobs->setTerminalVisible(!jobs->isTerminalVisible());
    };
    return commands;
}

std::vector<SignalSubscription> installHomebrewScreens(MainWindow& window, TandrelApp& app, AppState& appState,
                                                       AppWorkspace& workspace) {
    if (!app.brewJobManager() || !app.outdatedFormulae()) return {};
    BrewJobManager& jobs = *app.brewJobManager();
    HomebrewUpgradeCoordinator& upgrades = *app.homebrewUpgradeCoordinator();
    HomebrewOutdatedPackagesViewModel& formulae = *app.outdatedFormulae();
    HomebrewOutdatedPackagesViewModel& casks = *app.outdatedCasks();
    HomebrewPackagesViewModel& packages = *app.homebrewPackages();
    UserDefaults& defaults = app.userDefaults();
    window.appList()->makeHomebrewScreen = [&, workspacePointer = &workspace](AppListView::Content content) -> QWidget* {
        switch (content) {
        case AppListView::Content::homebrewOutdatedFormulae:
        case AppListView::Content::homebrewOutdatedCasks: {
            const auto kind = content == AppListView::Content::homebrewOutdatedCasks ? HomebrewOutdatedKind::cask
                                                                                     : HomebrewOutdatedKind::formula;
            return new HomebrewOutdatedWidget({kind, kind == HomebrewOutdatedKind::cask ? casks : formulae, packages,
                                               jobs, upgrades, appState, defaults, workspacePointer, true});
        }
        case AppListView::Content::updatesCommandLine:
            return new HomebrewCombinedOutdatedWidget(
                {formulae, casks, packages, jobs, upgrades, appState, defaults, workspacePointer});
        default: return new HomebrewPackagesWidget(packages, workspacePointer);
        }
    };
    auto* panel = new TerminalPanelWidget(
        {jobs, upgrades, formulae, casks, appState, defaults, app.shortcutActions(), app.mainExecutor(), app.workerPool()});
    window.setBottomPanel(panel, [panel](double height) { panel->setMaximumPanelHeight(height); });
    std::vector<SignalSubscription> subscriptions;
    subscriptions.push_back(appState.didChange.subscribe([&appState, windowPointer = &window](AppState::Field field) {
        if (field == AppState::Field::showHomebrewSelectionGuide && appState.showHomebrewSelectionGuide())
            showSelectionGuide(windowPointer, appState);
    }));
    // The sidebar's counts, the toolbars and the window's actions follow the lists and the jobs.
    const auto changed = [windowPointer = &window](auto) { windowPointer->homebrewChanged(); };
    subscriptions.push_back(jobs.didChange.subscribe(changed));
    subscriptions.push_back(formulae.didChange.subscribe(changed));
    subscriptions.push_back(casks.didChange.subscribe(changed));
    subscriptions.push_back(packages.didChange.subscribe(changed));
    return subscriptions;
}

}  // namespace tandrel
