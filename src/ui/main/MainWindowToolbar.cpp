/*
 * Shows two groups of toolbar buttons and derives their look from the program's state.
 * MainWindowToolbar subscribes to the app state, the engine, the preferences and the shortcuts;
 * each change runs sync(), which computes what should be shown, compares it with the last shown
 * value and touches the widgets only if they differ. Clicks go the other way, to the engine, the
 * app state or the Homebrew commands, whose effects come back through those subscriptions or a
 * call of sync(). ListColumnToolbar has no subscriptions, so its owner must call sync() when the
 * Homebrew state changes.
 */
#include "ui/main/MainWindowToolbar.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>

#include "app/list/AppListEngine.h"
#include "app/list/AppListView.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"

namespace tandrel {

namespace {

QString text(const std::string& value) { return QString::fromStdString(localized(value)); }

// Returns a button without a parent; the caller must add it to a layout, which hands it to the
// layout's widget.
QToolButton* toolButton(const char* name, const char* symbol, const std::string& title) {
    auto* button = new QToolButton;
    button->setObjectName(QString::fromLatin1(name));
    button->setIcon(symbolIcon(symbol));
    button->setText(text(title));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

MainWindowToolbar::MainWindowToolbar(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(std::move(dependencies)) {
    setObjectName(QStringLiteral("toolbar.group"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 0, 0);
    layout->setSpacing(4);
    refresh_ = toolButton("toolbar.refresh", "arrow.clockwise", "Refresh");
    search_ = toolButton("toolbar.search", "magnifyingglass", "Search");
    updates_ = toolButton("toolbar.updates", "arrow.down.app", "Updates");
    menu_ = new QMenu(updates_);
    menu_->setObjectName(QStringLiteral("toolbar.updates.menu"));
    updates_->setMenu(menu_);
    // A click opens the menu at once, so this button needs no clicked handler.
    updates_->setPopupMode(QToolButton::InstantPopup);
    layout->addWidget(refresh_);
    layout->addWidget(search_);
    layout->addWidget(updates_);

    connect(refresh_, &QToolButton::clicked, this, [this] {
        // The filter is read at the click, not when the handler is connected, so the refresh fits
        // the list then selected.
        MainWindowShortcutContext::startRefreshTask(d_.appState.filter(), d_.engine, d_.homebrewCommands);
    });
    connect(search_, &QToolButton::clicked, this, [this] {
        // toggleSearch() is given a way to postpone work: a block passed to it runs 100 ms later
        // on the event loop. With this as the timer's context, the block is dropped if the toolbar
        // is destroyed first.
        MainWindowToolbarContent::toggleSearch(d_.appState, [this](std::function<void()> block) {
            QTimer::singleShot(100, this, std::move(block));
        });
    });

    // The generic parameter takes whatever each signal sends and ignores it, so one handler fits
    // all four. The Homebrew lists are not among them; after a change there, sync() has to be
    // called from outside.
    const auto resync = [this](auto) { sync(); };
    subscriptions_.push_back(d_.appState.didChange.subscribe(resync));
    subscriptions_.push_back(d_.engine.didChange.subscribe(resync));
    subscriptions_.push_back(d_.preferences.didChange.subscribe(resync));
    subscriptions_.push_back(d_.shortcuts.didChange.subscribe(resync));
    sync();
}

// An id that matches no branch does nothing, and so does a Homebrew command that was not set.
void MainWindowToolbar::runMenuEntry(const std::string& id) {
    const auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    if (id == "formulae") call(d_.homebrewCommands.upgradeAllFormulae);
    if (id == "casks") call(d_.homebrewCommands.upgradeAllCasks);
    // The rows are collected when the action runs.
    if (id == "updateAll") d_.engine.updateAll(MainWindowShortcutContext::updatableRows(d_.engine.apps()));
    if (id == "progress") d_.appState.setShowUpdateProgress(true);
}

void MainWindowToolbar::sync() {
    // Without a provider the group is derived from a default, empty-handed Homebrew state.
    const HomebrewListsState homebrew = d_.homebrew ? d_.homebrew() : HomebrewListsState{};
    const auto model = MainWindowToolbarContent::model(d_.appState.filter(), d_.appState.isSearchActive(),
                                                       d_.engine.apps(), d_.preferences.settings().ignoredAppIds,
                                                       homebrew, d_.engine.activeOperations().empty());
    // Refresh and Search stay where the user looks for them, also when the list is caught up or its
    // check failed (the states in which they are wanted most); only the Updates menu, which would
    // offer nothing, follows the group's presence. Inside a tool bar only the buttons themselves
    // can be shown and hidden.
    // The group follows every change of the state, the engine and the settings; most of them (a
    // search keystroke, a check batch) leave what it shows as it was, and then nothing is touched.
    Shown shown{model.present, model.refreshEnabled, model.searchSymbol,
                QString::fromStdString(d_.shortcuts.helpText("scan")),
                QString::fromStdString(d_.shortcuts.helpText("search")), {}};
    // An entry with an empty id stands for a separator and gets no title. Titles are translated
    // before the comparison, so a change of language counts as a difference and rebuilds the menu.
    for (const auto& entry : model.menu)
        shown.menu.push_back({entry.id, entry.id.empty() ? QString() : text(entry.title), entry.symbol, entry.enabled});
    // On the first call shown_ is empty, so the widgets are always filled once.
    if (shown_ && *shown_ == shown) return;
    refresh_->setVisible(true);
    search_->setVisible(true);
    updates_->setVisible(model.present);
    present_ = model.present;
    refresh_->setEnabled(model.refreshEnabled);
    refresh_->setToolTip(shown.refreshTip);
    refresh_->setIcon(symbolIcon("arrow.clockwise"));
    search_->setIcon(symbolIcon(model.searchSymbol));
    updates_->setIcon(symbolIcon("arrow.down.app"));
    search_->setToolTip(shown.searchTip);
    // Deletes the old actions that the menu owns, and their connections with them, so entries do
    // not pile up or fire twice.
    menu_->clear();
    for (const auto& entry : shown.menu) {
        if (entry.id.empty()) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(symbolIcon(entry.symbol), entry.title);
        action->setObjectName(QStringLiteral("toolbar.updates.") + QString::fromStdString(entry.id));
        action->setEnabled(entry.enabled);
        // Copied for the handler, because the entry belongs to a value that the next differing
        // sync() replaces.
        const std::string id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { runMenuEntry(id); });
    }
    // Comes last, since the loop above still reads shown and the move empties it.
    shown_ = std::move(shown);
}

ListColumnToolbar::ListColumnToolbar(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(std::move(dependencies)) {
    setObjectName(QStringLiteral("toolbar.listColumn"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 8, 0);
    layout->setSpacing(4);
    terminal_ = toolButton("toolbar.terminal", "terminal", "Terminal");
    settings_ = toolButton("toolbar.settings", "gearshape", "Settings");
    layout->addWidget(terminal_);
    layout->addWidget(settings_);
    connect(terminal_, &QToolButton::clicked, this, [this] {
        // Either function may be left unset, and the button then does nothing.
        if (d_.toggleTerminal) d_.toggleTerminal();
    });
    connect(settings_, &QToolButton::clicked, this, [this] {
        if (d_.openSettings) d_.openSettings();
    });
    sync();
}

void ListColumnToolbar::sync() {
    // No value means there is no toggle to show; the button is then hidden and keeps its last icon
    // and tip, which are set again before it reappears.
    const auto toggle = ListColumnToolbarContent::terminalToggle(d_.homebrew ? d_.homebrew() : HomebrewListsState{});
    terminal_->setVisible(toggle.has_value());
    if (toggle) {
        terminal_->setIcon(symbolIcon(toggle->symbol));
        terminal_->setToolTip(text(toggle->help));
    }
    // Set on each sync, so the captions follow a change of language.
    terminal_->setText(text("Terminal"));
    settings_->setText(text("Settings"));
    settings_->setIcon(symbolIcon("gearshape"));
}

}  // namespace tandrel
