/*
 * Builds the window's menu bar from the menu model that TandrelKeyboardCommands::build() returns,
 * then keeps the resulting actions in step with it. The constructor creates the menus and actions
 * once and records them in two maps, actions by id and menus by untranslated title. After that,
 * each change of the shortcut store or the action hub runs sync(), which builds the model again
 * and copies titles, enablement and shortcuts onto the recorded actions. A triggered model item
 * goes back to TandrelKeyboardCommands::run() by its id, while the fixed application items call
 * the functions in extras_.
 */
#include "ui/main/MainWindowMenus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "settings/Localization.h"
#include "ui/main/ShortcutKeyMapping.h"

namespace tandrel {

namespace {

QString text(std::string_view value) { return QString::fromStdString(localized(value)); }

}  // namespace

MainWindowMenus::MainWindowMenus(QMenuBar& bar, KeyboardShortcutStore& shortcuts, ShortcutActionHub& hub,
                                 Extras extras, QObject* parent)
    : QObject(parent), shortcuts_(shortcuts), hub_(hub), extras_(std::move(extras)) {
    // Must stay alive until the loops below are done, because order holds pointers into it.
    const auto menus = TandrelKeyboardCommands::build(shortcuts_, hub_);
    // The application menu comes first in the bar, as the system's would.
    std::vector<const TandrelKeyboardCommands::Menu*> order;
    // Application menus are put at the front and the others keep their order, so a model of Edit,
    // application, View gives application, Edit, View.
    for (const auto& menu : menus) {
        if (menu.placement == TandrelKeyboardCommands::Placement::applicationMenu) order.insert(order.begin(), &menu);
        else order.push_back(&menu);
    }
    for (const TandrelKeyboardCommands::Menu* model : order) {
        QMenu* menu = bar.addMenu(text(model->title));
        menu->setObjectName(QStringLiteral("menu.") + QString::fromStdString(model->title));
        // Keyed by the model's title, not the translated one, so sync() still finds the menu after
        // the language has changed.
        menus_[model->title] = menu;
        if (model->placement == TandrelKeyboardCommands::Placement::applicationMenu) {
            // "What’s New" comes before "About Tandrel".
            if (extras_.openReleaseNotes) {
                QAction* whatsNew = menu->addAction(text("What\u2019s New"));
                whatsNew->setObjectName(QStringLiteral("menu.item.whatsNew"));
                // Without this, Qt may guess a role from the item's text and move it on macOS.
                whatsNew->setMenuRole(QAction::NoRole);
                // Needs no check of its own: the item exists only if the function was set, and
                // extras_ is not changed afterwards.
                connect(whatsNew, &QAction::triggered, this, [this] { extras_.openReleaseNotes(); });
                actions_["whatsNew"] = whatsNew;
            }
            if (extras_.openAbout) {
                QAction* about = menu->addAction(text("About Tandrel"));
                about->setObjectName(QStringLiteral("menu.item.about"));
                about->setMenuRole(QAction::AboutRole);
                connect(about, &QAction::triggered, this, [this] { extras_.openAbout(); });
                actions_["about"] = about;
            }
            // The separator closes the group above, so it is left out when neither item was added.
            if (extras_.openAbout || extras_.openReleaseNotes) menu->addSeparator();
            QAction* preferences = menu->addAction(text("Settings\u2026"));
            preferences->setObjectName(QStringLiteral("menu.item.preferences"));
            preferences->setMenuRole(QAction::PreferencesRole);
            // Unlike the two items above, this one is there even without a function, and then a
            // click does nothing.
            connect(preferences, &QAction::triggered, this, [this] {
                if (extras_.openPreferences) extras_.openPreferences();
            });
            actions_["preferences"] = preferences;
            menu->addSeparator();
        }
        for (const auto& item : model->items) {
            if (item.isSeparator()) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(text(item.title));
            action->setObjectName(QStringLiteral("menu.item.") + QString::fromStdString(item.id));
            // The window's commands answer only while the main window is the active one.
            action->setShortcutContext(Qt::WindowShortcut);
            // The handler needs its own copy of the id, as the model it comes from is gone once
            // the constructor returns.
            const std::string id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { TandrelKeyboardCommands::run(id, shortcuts_, hub_); });
            actions_[id] = action;
        }
        // The second visit to the application menu comes after its model items, which puts Quit at
        // the very end.
        if (model->placement == TandrelKeyboardCommands::Placement::applicationMenu) {
            menu->addSeparator();
            QAction* quit = menu->addAction(text("Quit Tandrel"));
            quit->setObjectName(QStringLiteral("menu.item.quit"));
            quit->setShortcut(QKeySequence::Quit);
            quit->setMenuRole(QAction::QuitRole);
            connect(quit, &QAction::triggered, this, [this] {
                if (extras_.quit) extras_.quit();
            });
        }
    }
    storeChanges_ = shortcuts_.didChange.subscribe([this](KeyboardShortcutStore::Field) { sync(); });
    hubChanges_ = hub_.changed.subscribe([this] { sync(); });
    // The model's actions have no shortcut or enabled state until this first run sets them.
    sync();
}

QAction* MainWindowMenus::action(const std::string& id) const {
    const auto found = actions_.find(id);
    return found == actions_.end() ? nullptr : found->second;
}

// Compares each sort action's id with "sort." plus the current sort, so "name" marks "sort.name"
// and clears the rest. It relies on sync() having made those actions checkable, and does nothing
// when no currentSort function was given.
void MainWindowMenus::syncSortMarks() {
    if (!extras_.currentSort) return;
    const std::string current = "sort." + extras_.currentSort();
    for (const auto& [id, action] : actions_)
        if (id.starts_with("sort.")) action->setChecked(id == current);
}

QMenu* MainWindowMenus::menu(const std::string& title) const {
    const auto found = menus_.find(title);
    return found == menus_.end() ? nullptr : found->second;
}

void MainWindowMenus::sync() {
    for (const auto& menu : TandrelKeyboardCommands::build(shortcuts_, hub_)) {
        // The loop variable hides the method of the same name, hence this->.
        if (QMenu* shown = this->menu(menu.title)) shown->setTitle(text(menu.title));
        for (const auto& item : menu.items) {
            QAction* action = this->action(item.id);
            // Separators have no action, and an id that was not in the model at construction has
            // none either: sync() updates items but never adds them.
            if (!action) continue;
            action->setText(text(item.title));
            action->setEnabled(item.enabled);
            // A missing or unmappable shortcut gives an empty sequence, which removes the one the
            // action had.
            action->setShortcut(keySequence(item.shortcut));
            if (extras_.currentSort && item.id.starts_with("sort.")) {
                action->setCheckable(true);
                action->setChecked(item.id == "sort." + extras_.currentSort());
            }
        }
    }
    // "What’s New" answers to its own configurable chord, as Settings lists it.
    if (QAction* whatsNew = action("whatsNew")) {
        whatsNew->setShortcut(keySequence(shortcuts_.configuredShortcut("releaseNotes")));
        // While a shortcut is being recorded the action is disabled, so that pressing its current
        // chord does not trigger it.
        whatsNew->setEnabled(!shortcuts_.recordingID());
    }
    if (QAction* preferences = action("preferences")) {
        preferences->setText(text("Settings\u2026"));
        preferences->setShortcut(keySequence(shortcuts_.configuredShortcut("preferences")));
        preferences->setEnabled(!shortcuts_.recordingID());
    }
}

}  // namespace tandrel
