#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "model/ReplacedRows.h"

namespace tandrel {

class BackgroundScheduler;
class MainExecutor;
class NotificationManager;
class PreferencesStore;
class UpdateEngine;

// The engine's reactions to settings changes, each holding the engine weakly and doing nothing
// once it is gone. The two asynchronous ones call `done` on the main thread when they finish.
struct UpdateEnginePreferenceActions {
    std::function<void()> scheduleBackgroundCheck;
    std::function<void()> scheduleAutoInstall;
    std::function<void(std::function<void()> done)> setupProviders;
    std::function<void()> reapplyApps;
    std::function<void(std::function<void()> done)> clearLibraryCaches;
    std::function<void(const std::string& reason, bool force)> requestUpdateCheck;
};

// The engine's published application list as the binder sees it: its current value (shared, never
// copied), what the latest change replaced where it stood (read while `changed` is told; none when
// the list may have changed as a whole) and a signal emitted after every assignment.
struct AppListPublisher {
    std::function<std::shared_ptr<const std::vector<AppWithUpdate>>()> current;
    std::function<const std::optional<ReplacedRows>&()> replaced;
    Signal<>* changed = nullptr;
};

// Keeps the subscriptions alive; the engine holds one for its whole life.
struct PreferenceSubscriptions {
    std::vector<SignalSubscription> settings;
    std::vector<Signal<>::Subscription> apps;
    // The engine's list announcements turned into the binder's plain signal (bindEngine).
    std::shared_ptr<Signal<>> appsChanged;
    SignalSubscription engineApps;
};

// Rows that count for the badge: an update available within the installed edition, not ignored
// and not in Homebrew's Cellar; 0 when the badge is off.
std::int64_t dockBadgeCount(const std::vector<AppWithUpdate>& apps, bool showBadgeCount,
                            const std::set<Uuid>& ignoredAppIds);

// Turns settings changes into engine work: schedule settings re-arm the timers, the badge follows
// the count of available updates, beta and source switches rebuild the providers and start a
// fresh check, skipped updates re-apply the list. Reactions that do work run as new tasks on the
// main thread, so they see the settings after the change was stored.
class UpdateEnginePreferenceBinder {
public:
    // Call once, on the main thread. The badge goes to `notifications` (none: no badge).
    static void bind(PreferencesStore& preferences, AppListPublisher apps, UpdateEnginePreferenceActions actions,
                     MainExecutor& main, NotificationManager* notifications, PreferenceSubscriptions& cancellables);

    // The engine's six reactions, each holding the engine (and the scheduler) weakly: the
    // scheduler's two re-armings, the engine's provider set-up, the list applied again from its
    // unfiltered rows, the library cache cleared on the worker pool, and a check request.
    static UpdateEnginePreferenceActions engineActions(std::weak_ptr<UpdateEngine> engine,
                                                       std::weak_ptr<BackgroundScheduler> scheduler);

    // bind over the engine's store, list and main executor with engineActions. Call once, on the
    // main thread, right after the scheduler has armed its timers; the subscriptions must not
    // outlive the engine's store and main executor, nor `notifications`.
    static void bindEngine(UpdateEngine& engine, std::weak_ptr<BackgroundScheduler> scheduler,
                           NotificationManager* notifications, PreferenceSubscriptions& cancellables);
};

}  // namespace tandrel
