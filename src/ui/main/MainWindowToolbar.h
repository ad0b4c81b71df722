#pragma once

#include <QWidget>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/main/MainWindowCommands.h"
#include "base/Observable.h"

class QMenu;
class QToolButton;

namespace tandrel {

class AppListEngine;
class PreferencesStore;

// The main toolbar group: Refresh, Search and the "Updates" menu. What it shows is derived anew
// from the state on every change; when the group is absent the widget hides itself.
class MainWindowToolbar final : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        AppState& appState;
        AppListEngine& engine;
        PreferencesStore& preferences;
        KeyboardShortcutStore& shortcuts;
        std::function<HomebrewListsState()> homebrew;
        HomebrewListCommands homebrewCommands;
    };

    explicit MainWindowToolbar(Dependencies dependencies, QWidget* parent = nullptr);

    // Re-derives the group (also after a change of the Homebrew lists).
    void sync();
    // Whether the group's Updates menu shows (Refresh and Search always do).
    bool isPresent() const { return present_; }

    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* searchButton() const { return search_; }
    QToolButton* updatesButton() const { return updates_; }
    QMenu* updatesMenu() const { return menu_; }

private:
    void runMenuEntry(const std::string& id);

    // What the group shows, in the words of the language in use.
    struct ShownEntry {
        std::string id;
        QString title;
        std::string symbol;
        bool enabled = false;
        bool operator==(const ShownEntry&) const = default;
    };
    struct Shown {
        bool present = false;
        bool refreshEnabled = true;
        std::string searchSymbol;
        QString refreshTip;
        QString searchTip;
        std::vector<ShownEntry> menu;
        bool operator==(const Shown&) const = default;
    };

    Dependencies d_;
    QToolButton* refresh_;
    QToolButton* search_;
    QToolButton* updates_;
    QMenu* menu_;
    bool present_ = false;
    std::optional<Shown> shown_;
    std::vector<SignalSubscription> subscriptions_;
};

// The list column's trailing toolbar buttons: the terminal toggle, shown while Homebrew has
// jobs, and Settings.
class ListColumnToolbar final : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        std::function<HomebrewListsState()> homebrew;
        std::function<void()> toggleTerminal;
        std::function<void()> openSettings;
    };

    explicit ListColumnToolbar(Dependencies dependencies, QWidget* parent = nullptr);

    // Re-derives the terminal toggle from the Homebrew state.
    void sync();

    QToolButton* terminalButton() const { return terminal_; }
    QToolButton* settingsButton() const { return settings_; }

private:
    Dependencies d_;
    QToolButton* terminal_;
    QToolButton* settings_;
};

}  // namespace tandrel
