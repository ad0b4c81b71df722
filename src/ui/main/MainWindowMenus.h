#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <string>

#include "app/main/MainWindowCommands.h"
#include "base/Observable.h"

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;

namespace tandrel {

// The program's menus on a window's menu bar: the application menu (About Tandrel, What’s New,
// Preferences, Export
// Diagnostic Logs…, Quit), Edit, View, Go, Sort, Updates, Item and Terminal, one action per
// shortcut id. Titles, enablement and shortcuts follow the published action sets and the shortcut
// store at once (a disabled action's shortcut does not fire). Main thread only.
class MainWindowMenus final : public QObject {
    Q_OBJECT
public:
    struct Extras {
        std::function<void()> openPreferences;  // "Open Preferences"
        std::function<void()> quit;              // "Quit Tandrel"
        std::function<void()> openAbout;         // "About Tandrel"; none: no item
        std::function<void()> openReleaseNotes;  // "What’s New"; none: no item
        // The current sort's raw value ("name", ...): the Sort menu marks its item; none: no marks.
        std::function<std::string()> currentSort;
    };

    MainWindowMenus(QMenuBar& bar, KeyboardShortcutStore& shortcuts, ShortcutActionHub& hub, Extras extras,
                    QObject* parent = nullptr);

    // The action of a shortcut id (also "preferences"), or nullptr.
    QAction* action(const std::string& id) const;
    QMenu* menu(const std::string& title) const;
    // Brings every action up to date (also done on every change of the store or the sets).
    void sync();
    // Moves the Sort menu's mark to the current sort; nothing else changes with the sort.
    void syncSortMarks();

private:
    KeyboardShortcutStore& shortcuts_;
    ShortcutActionHub& hub_;
    Extras extras_;
    std::map<std::string, QAction*> actions_;
    std::map<std::string, QMenu*> menus_;
    SignalSubscription storeChanges_;
    Signal<>::Subscription hubChanges_;
};

}  // namespace tandrel
