#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ApplicationWindows.h"
#include "app/shell/StatusItemHost.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class AppState;
class PreferencesStore;
class UpdateEngine;

// The program's item in the system menu bar (the tray): its icon, optionally with the number of
// available updates, hidden when there is nothing to update if the user asks for that, and a menu
// to bring the main window forward, open the settings or quit. One controller per process, made by
// the composition root; the application object binds it when the main window is shown. Main thread.
class MenuBarController {
public:
    MenuBarController(StatusItemHost& host, ApplicationControl& application);
    ~MenuBarController();
    MenuBarController(const MenuBarController&) = delete;
    MenuBarController& operator=(const MenuBarController&) = delete;

    // Creates the item with its icon and menu, unless it exists.
    void setupStatusItem();
    // Replaces all subscriptions (the two badge settings, and the pair of the engine's rows and the
    // ignored identifiers) and shows the current state.
    void bind(PreferencesStore& preferences, UpdateEngine& engine);
    // Drops all subscriptions and removes the item.
    void teardown();
    // Shows, hides or restyles the item for `count`.
    void updateBadge(std::int64_t count);

    // The rows announced as updates: an available update, the candidate inside the installed
    // edition, not ignored, not a Homebrew Cellar application.
    static std::int64_t availableUpdateCount(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds);

    // The four entries of the item's menu.
    std::vector<StatusMenuItem> makeMenu();
    void openTandrel();
    void openPreferences();
    void quit();

    // ---- state ----
    StatusItem* statusItem() const { return statusItem_.get(); }
    std::size_t subscriptionCount() const { return cancellables_.size(); }
    void setAppState(std::weak_ptr<AppState> appState) { appState_ = std::move(appState); }
    bool showBadgeCount() const { return showBadgeCount_; }
    bool onlyWithUpdates() const { return onlyWithUpdates_; }
    std::int64_t lastUpdateCount() const { return lastUpdateCount_; }
    // How many times updateBadge ran (each subscription delivery and each bind calls it).
    std::int64_t badgeUpdates() const { return badgeUpdates_; }

private:
    using Subscription = SignalSubscription;

    StatusItemHost& host_;
    ApplicationControl& application_;
    std::unique_ptr<StatusItem> statusItem_;
    std::vector<Subscription> cancellables_;
    std::weak_ptr<AppState> appState_;
    bool showBadgeCount_ = false;
    bool onlyWithUpdates_ = false;
    std::int64_t lastUpdateCount_ = 0;
    std::int64_t badgeUpdates_ = 0;
};

}  // namespace tandrel
