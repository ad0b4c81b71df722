/*
 * Joins the Homebrew view models to the main window in both directions. The models are flattened
 * into a plain state and their actions wrapped as commands, while the window receives a factory
 * for its Homebrew screens, a terminal panel and subscriptions that notify it when a list or the
 * jobs change. A flag in the app state drives the selection guide: a change to true opens the
 * sheet, and the sheet's end sets it back to false. The app may lack some of these objects, so
 * reading the state tests each one, and installing stops early without the job manager or the
 * formula list.
 */
#include "ui/homebrew/HomebrewScreens.h"
#include "ui/design/ThemeBinding.h"

#include "settings/PreferencesStore.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/TandrelApp.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"
#include "ui/homebrew/HomebrewOutdatedWidget.h"
#include "ui/homebrew/HomebrewPackagesWidget.h"
#include "ui/homebrew/TerminalPanelWidget.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindow.h"

namespace tandrel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The English text doubles as the lookup key for the translation. The label has no parent yet; the
// layout that takes it in hands it to the sheet. Only secondary text gets a theme-bound colour,
// the rest keeps the label's default.
QLabel* guideText(const std::string& english, int pixels, QFont::Weight weight, bool secondary) {
    auto* label = new QLabel(qs(localized(english)));
    // Keeps a translation that contains "<" or "&" from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary) {
        bindTextColour(label, TDPalette::Token::secondaryText);
    }
    return label;
}

// A symbol centred on a rounded square of `edge` points.
class SymbolTile final : public QWidget {
public:
    // The symbol's name is copied into a string because painting happens after the constructor's
    // view may have expired. Colours are kept as tokens and looked up in each paint, so a repaint
    // uses the palette of that moment.
    SymbolTile(std::string_view symbol, QString fallback, int edge, int radius, int symbolSize, TDPalette::Token fill,
               double fillOpacity, TDPalette::Token ink)
        : symbol_(symbol), fallback_(std::move(fallback)), radius_(radius), symbolSize_(symbolSize), fill_(fill),
          fillOpacity_(fillOpacity), ink_(ink) {
        setFixedSize(edge, edge);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = TDPalette::color(fill_);
        // Scales the token's own alpha instead of replacing it: an opaque colour at 0.12 ends at
        // 0.12, a half-transparent one at 0.06.
        fill.setAlphaF(float(fill.alphaF() * fillOpacity_));
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
        const QColor ink = TDPalette::color(ink_);
        if (hasSymbol(symbol_)) {
            const QPixmap pixmap = tintedSymbol(symbol_, symbolSize_, ink);
            // The size in logical pixels, since width() and height() are logical too. A pixmap 52
            // device pixels wide at a ratio of 2 counts as 26, so in a 56-point tile it starts at
            // (56 - 26) / 2 = 15.
            const QSizeF size = pixmap.deviceIndependentSize();
            painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), pixmap);
            return;
        }
        // Without an icon the fallback text is drawn at the icon's size and in the same ink, so
        // the tile is never left blank.
        QFont font = painter.font();
        font.setPixelSize(symbolSize_);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(rect(), Qt::AlignCenter, fallback_);
    }

private:
    std::string symbol_;
    QString fallback_;
    int radius_, symbolSize_;
    TDPalette::Token fill_;
    double fillOpacity_;
    TDPalette::Token ink_;
};

// The first-use guide to picking several packages: a heading, a card with the three ways to
// select (Ctrl-click, Shift-click, the checkboxes) and "Got it" (Return; Escape closes too).
}  // namespace

// Builds the whole sheet, shows it without blocking and returns while it is still open. The dialog
// deletes itself when closed, so a caller must not keep the returned pointer past that. The app
// state is captured by reference and has to outlive the sheet.
QDialog* showHomebrewSelectionGuide(QWidget* parent, AppState& appState) {
    auto* sheet = new QDialog(parent);
    sheet->setObjectName(QStringLiteral("homebrewSelectionGuide"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(540);
    sheet->setAutoFillBackground(true);
    {
        bindWindowColour(sheet, TDPalette::Token::windowBackground);
    }
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(24);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(12);
    heading->addWidget(new SymbolTile("checklist", QStringLiteral("\u2611"), 56, 16, 26, TDPalette::Token::accent, 0.12,
                                      TDPalette::Token::accent));
    auto* title = guideText("Pick a few. Update together.", 26, QFont::Bold, false);
    title->setObjectName(QStringLiteral("guideTitle"));
    heading->addWidget(title);
    heading->addWidget(guideText(
        "Choose the formulae and casks you want to upgrade, in the way that feels natural to you.", 13, QFont::Normal, true));
    layout->addLayout(heading);

    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("guideCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    const QColor cardFill = TDPalette::color(TDPalette::Token::controlBorder);
    // The id selector limits the rule to the card itself; without it the background and the
    // rounded corners would cascade to the labels and tiles inside.
    card->setStyleSheet(QStringLiteral("#guideCard { background: %1; border-radius: 16px; }").arg(cardFill.name()));
    auto* ways = new QVBoxLayout(card);
    ways->setContentsMargins(20, 20, 20, 20);
    ways->setSpacing(18);
    struct Way {
        const char* symbol;
        const char* fallback;
        const char* title;
        const char* detail;
    };
    const Way rows[] = {
        {"command", "Ctrl", "Pick individual packages",
         "Hold Control (Ctrl) and click to add or remove packages from your selection."},
        {"shift", "\u21E7", "Select a range",
         "Click a package, then hold Shift (\u21E7) and click another to select everything between them."},
        {"checkmark.square", "\u2611", "Prefer just the mouse?",
         "Choose Select\u2026 above the list to reveal checkboxes, then tick the packages you want."},
    };
    bool first = true;
    for (const Way& way : rows) {
        // A divider goes before each row but the first, so three rows get two dividers and none
        // hangs at either end of the card.
        if (!first) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            ways->addWidget(divider);
        }
        first = false;
        auto* row = new QHBoxLayout;
        row->setSpacing(16);
        // The four letters of "Ctrl" would not fit a 44-point tile at the 22 pixels used for
        // single characters, so that row drops to 13. The size applies to the icon as well, when
        // there is one.
        row->addWidget(new SymbolTile(way.symbol, QString::fromUtf8(way.fallback), 44, 10,
                                      std::string_view(way.fallback) == "Ctrl" ? 13 : 22,
                                      TDPalette::Token::windowBackground, 1.0, TDPalette::Token::primaryText),
                       0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(5);
        texts->addWidget(guideText(way.title, 13, QFont::DemiBold, false));
        auto* detail = guideText(way.detail, 12, QFont::Normal, true);
        detail->setObjectName(QStringLiteral("guideDetail"));
        texts->addWidget(detail);
        row->addLayout(texts, 1);
        ways->addLayout(row);
    }
    layout->addWidget(card);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(20);
    // The stretch of 1 gives the text all the spare width and so pushes the button to the right
    // edge.
    footer->addWidget(guideText("Review your selection, then choose Upgrade Selected.", 12, QFont::Normal, true), 1);
    auto* gotIt = new QPushButton(qs(localized("Got it")));
    gotIt->setDefault(true);
    gotIt->setMinimumHeight(32);
    QObject::connect(gotIt, &QPushButton::clicked, sheet, &QDialog::accept);
    footer->addWidget(gotIt);
    layout->addLayout(footer);
    // finished is emitted for "Got it" and for Escape alike, so either way of leaving the guide
    // clears the flag. Connecting only to accepted would leave it set after Escape.
    QObject::connect(sheet, &QDialog::finished, sheet, [&appState](int) { appState.setShowHomebrewSelectionGuide(false); });
    sheet->open();
    return sheet;
}

// Takes a snapshot: the values are copied out and do not follow later changes, so the state has to
// be read again after each notification. Where the app lacks an object, its fields keep their
// initial values.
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

// Each command looks its model up when it runs, not when it is built, so it acts on the object the
// app holds at that moment. The app is captured by reference and must outlive the commands.
HomebrewListCommands homebrewListCommands(TandrelApp& app) {
    HomebrewListCommands commands;
    commands.upgradeAllFormulae = [&app] { app.outdatedFormulae()->upgradeAll(HomebrewOutdatedKind::formula); };
    commands.upgradeAllCasks = [&app] { app.outdatedCasks()->upgradeAll(HomebrewOutdatedKind::cask); };
    commands.refreshFormulae = [&app] { app.outdatedFormulae()->refresh(HomebrewOutdatedKind::formula, true); };
    commands.refreshCasks = [&app] { app.outdatedCasks()->refresh(HomebrewOutdatedKind::cask, true); };
    commands.loadPackages = [&app] { app.homebrewPackages()->loadPackages(true); };
    commands.toggleTerminal = [&app] {
        // The new visibility is the opposite of the current one, read at the time of the call, so
        // the toggle stays right when the panel was shown or hidden by other means. Without a job
        // manager it does nothing.
        if (auto* jobs = app.brewJobManager()) jobs->setTerminalVisible(!jobs->isTerminalVisible());
    };
    return commands;
}

// Runs once the window has its app list, since the factory is stored there. The caller must keep
// the returned subscriptions: dropping them stops the window's updates and the guide's opening,
// while the factory and the panel stay in place.
std::vector<SignalSubscription> installHomebrewScreens(MainWindow& window, TandrelApp& app, AppState& appState,
                                                       AppWorkspace& workspace) {
    // Nothing is touched before this test, so without Homebrew support the window stays as it was
    // and the caller gets an empty vector.
    if (!app.brewJobManager() || !app.outdatedFormulae()) return {};
    BrewJobManager& jobs = *app.brewJobManager();
    HomebrewUpgradeCoordinator& upgrades = *app.homebrewUpgradeCoordinator();
    HomebrewOutdatedPackagesViewModel& formulae = *app.outdatedFormulae();
    HomebrewOutdatedPackagesViewModel& casks = *app.outdatedCasks();
    HomebrewPackagesViewModel& packages = *app.homebrewPackages();
    UserDefaults& defaults = app.userDefaults();
    AppListWidget* list = window.appList();
    // The factory is stored and called later, after this function has returned. Its reference
    // captures name objects owned outside the function, not locals, so those objects must live as
    // long as the list may ask for a screen. The list and the workspace are captured as pointers
    // by value.
    window.appList()->makeHomebrewScreen = [&, list, workspacePointer = &workspace](AppListView::Content content) -> QWidget* {
        // The screen's selection actions reach the menus through the list.
        auto publish = [list](std::optional<TandrelShortcutActions> set) { list->publishScreenShortcuts(std::move(set)); };
        switch (content) {
        // Both outdated lists share one widget class; the kind selects the matching model. For
        // homebrewOutdatedCasks that is the cask kind with the cask model, otherwise the formula
        // kind with the formula model.
        case AppListView::Content::homebrewOutdatedFormulae:
        case AppListView::Content::homebrewOutdatedCasks: {
            const auto kind = content == AppListView::Content::homebrewOutdatedCasks ? HomebrewOutdatedKind::cask
                                                                                     : HomebrewOutdatedKind::formula;
            return new HomebrewOutdatedWidget({kind, kind == HomebrewOutdatedKind::cask ? casks : formulae, packages,
                                               jobs, upgrades, appState, defaults, workspacePointer, true, publish});
        }
        case AppListView::Content::updatesCommandLine:
            return new HomebrewCombinedOutdatedWidget(
                {formulae, casks, packages, jobs, upgrades, appState, defaults, workspacePointer, publish});
        // Every content value without a case of its own ends up here, so a new Homebrew screen
        // needs its own case or it will show the installed packages.
        default: return new HomebrewPackagesWidget({packages, appState, workspacePointer, publish});
        }
    };
    auto* panel = new TerminalPanelWidget(
        {jobs, upgrades, formulae, casks, appState, defaults, app.shortcutActions(), app.mainExecutor(), app.workerPool(),
         *app.stateObjects().preferencesStore});
    // The window passes a height to the callback, which sets it as the panel's upper limit; the
    // panel does not have to know the window's layout.
    window.setBottomPanel(panel, [panel](double height) { panel->setMaximumPanelHeight(height); });
    std::vector<SignalSubscription> subscriptions;
    // Two tests are needed: the signal reports changes of other fields too, and closing the guide
    // sets this flag to false, which must not open a second sheet.
    subscriptions.push_back(appState.didChange.subscribe([&appState, windowPointer = &window](AppState::Field field) {
        if (field == AppState::Field::showHomebrewSelectionGuide && appState.showHomebrewSelectionGuide())
            showHomebrewSelectionGuide(windowPointer, appState);
    }));
    // The sidebar's counts, the toolbars and the window's actions follow the lists and the jobs.
    const auto changed = [windowPointer = &window](auto) { windowPointer->homebrewChanged(); };
    // One generic callback serves the four signals: its auto parameter accepts whatever each
    // passes and ignores it, since the window reads the state afresh.
    subscriptions.push_back(jobs.didChange.subscribe(changed));
    subscriptions.push_back(formulae.didChange.subscribe(changed));
    subscriptions.push_back(casks.didChange.subscribe(changed));
    subscriptions.push_back(packages.didChange.subscribe(changed));
    return subscriptions;
}

}  // namespace tandrel
