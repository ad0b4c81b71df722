/*
 * Connects settings changes and list changes to the engine's schedules, providers, list and Dock
 * badge. bindEngine wraps the engine in weakly held callbacks and a plain change signal, then
 * hands them to bind, which seeds the last seen values, arms the schedules, shows the first badge
 * and subscribes. From then on a changed field is matched to its reaction; beta, source and
 * skipped-update changes are compared with the last seen values, so repeats do nothing. The longer
 * reactions are chains in which each step starts the next through its `done` callback, so a step
 * that drops `done` ends the chain.
 */
#include "engine/UpdateEnginePreferenceBinder.h"

#include <array>
#include <memory>
#include <optional>
#include <tuple>

#include "base/MainExecutor.h"
#include "base/Log.h"
#include "engine/BackgroundScheduler.h"
#include "engine/UpdateEngine.h"
#include "library/AppLibraryCache.h"
#include "model/AvailableUpdateTally.h"
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

// Counts from scratch for a given list; the binder itself keeps a running tally instead. With the
// badge off the rows are not looked at.
std::int64_t dockBadgeCount(const std::vector<AppWithUpdate>& apps, bool showBadgeCount,
                            const std::set<Uuid>& ignoredAppIds) {
    return showBadgeCount ? AvailableUpdateTally::count(apps, ignoredAppIds) : 0;
}

namespace {

using PreferenceField = PreferencesStore::Field;
// A change to any one of these fields re-arms the whole check schedule, so a new field that
// affects its timing has to be added here as well.
constexpr std::array<PreferenceField, 6> kCheckScheduleKeys = {
    PreferenceField::autoCheckForUpdates, PreferenceField::updateCheckInterval, PreferenceField::updateCheckHour,
    PreferenceField::updateCheckMinute,   PreferenceField::updateCheckDay,      PreferenceField::useCustomCheckSchedule};
constexpr std::array<PreferenceField, 6> kInstallScheduleKeys = {
    PreferenceField::autoInstallUpdates, PreferenceField::autoInstallHour,     PreferenceField::autoInstallMinute,
    PreferenceField::autoInstallDay,     PreferenceField::autoInstallInterval, PreferenceField::useCustomInstallSchedule};
// Picks out the notifications worth a comparison; whether a switch really moved is decided by
// sourceSwitches.
constexpr std::array<PreferenceField, 4> kSourceKeys = {PreferenceField::enableAppStore, PreferenceField::enableSparkle,
                                                        PreferenceField::enableHomebrew, PreferenceField::enableGitHub};

template <std::size_t N>
bool contains(const std::array<PreferenceField, N>& keys, PreferenceField name) {
    for (PreferenceField key : keys)
        if (key == name) return true;
    return false;
}

using SourceSwitches = std::tuple<bool, bool, bool, bool>;

// The four switches are compared as one value: turning Homebrew off turns (true, true, true, true)
// into (true, true, false, true), which differs and triggers the reaction once.
SourceSwitches sourceSwitches(const Settings& s) {
    return {s.enableAppStore, s.enableSparkle, s.enableHomebrew, s.enableGitHub};
}

// The last values seen, for the subscriptions that drop repeats.
struct BinderState {
    // Empty until a count has been sent, so the first one goes out even when it is 0.
    std::optional<std::int64_t> badgeCount;
    bool showBetaUpdates = false;
    std::set<std::string> skippedUpdateIds;
    SourceSwitches sources;
};

}  // namespace

void UpdateEnginePreferenceBinder::bind(PreferencesStore& preferences, AppListPublisher apps,
                                        UpdateEnginePreferenceActions actions, MainExecutor& main,
                                        NotificationManager* notifications, PreferenceSubscriptions& cancellables) {
    // State and actions are shared because the closures made here live on in the subscriptions
    // after bind has returned.
    auto state = std::make_shared<BinderState>();
    auto shared = std::make_shared<UpdateEnginePreferenceActions>(std::move(actions));
    const Settings& initial = preferences.settings();
    // Seeded before subscribing, so the first notification is compared with the settings in force
    // now rather than with defaults.
    state->showBetaUpdates = initial.showBetaUpdates;
    state->skippedUpdateIds = initial.skippedUpdateIds;
    state->sources = sourceSwitches(initial);

    // The badge's count follows the list by the rows each change replaced: a check batch costs the
    // batch, not the list. A new list or new ignored applications count every row again.
    auto tally = std::make_shared<AvailableUpdateTally>();
    // Sends the count only when it differs from the last one sent: going from 3 to 3 is silent,
    // and switching the badge off sends 0. It uses `notifications` unchecked, so its callers test
    // for null first.
    auto showBadge = [state, &preferences, notifications, tally] {
        const std::int64_t count = preferences.settings().showBadgeCount ? tally->value() : 0;
        if (state->badgeCount == count) return;
        state->badgeCount = count;
        notifications->setDockBadgeCount(count);
    };
    // Gives an empty list in place of null, so the tally can dereference the result even after the
    // engine is gone.
    auto currentRows = [current = apps.current] {
        std::shared_ptr<const std::vector<AppWithUpdate>> rows = current ? current() : nullptr;
        return rows ? rows : std::make_shared<const std::vector<AppWithUpdate>>();
    };
    // The full recount, for the start and for settings that can alter how any row counts.
    auto updateBadge = [&preferences, notifications, tally, showBadge, currentRows] {
        if (!notifications) return;
        tally->recount(*currentRows(), preferences.settings().ignoredAppIds);
        showBadge();
    };
    auto appsChanged = [&preferences, notifications, tally, showBadge, currentRows, replaced = apps.replaced] {
        if (!notifications) return;
        // A lasting object, so that both arms of the conditional below are references and the
        // replaced rows are not copied.
        static const std::optional<ReplacedRows> none;
        tally->listChanged(*currentRows(), replaced ? replaced() : none, preferences.settings().ignoredAppIds);
        showBadge();
    };

    // Schedules re-arm at once and on every assignment, also of an unchanged value.
    main.post([shared] {
        if (shared->scheduleBackgroundCheck) shared->scheduleBackgroundCheck();
    });
    main.post([shared] {
        if (shared->scheduleAutoInstall) shared->scheduleAutoInstall();
    });
    // Runs directly rather than as a posted task, so the first badge is set before bind returns.
    updateBadge();

    // The order is providers, list, caches, check. The forced check is requested from the callback
    // of the cache clearing, so it starts after the old entries are gone. Where an action is not
    // supplied, the next step is posted directly and the chain goes on.
    auto betaChanged = [shared, &main] {
        main.post([shared, &main] {
            writeLog("Beta preference changed, forcing refresh...", UpdateLogLevel::info, "UpdateEngine");
            auto afterSetup = [shared, &main] {
                if (shared->reapplyApps) shared->reapplyApps();
                auto afterClear = [shared] {
                    if (shared->requestUpdateCheck) shared->requestUpdateCheck("preference.beta", true);
                };
                if (shared->clearLibraryCaches)
                    shared->clearLibraryCaches(afterClear);
                else
                    main.post(afterClear);
            };
            if (shared->setupProviders)
                shared->setupProviders(afterSetup);
            else
                main.post(afterSetup);
        });
    };
    // The same chain without clearing the library caches: the providers are set up, the list is
    // applied again and a forced check is requested.
    auto sourcesChanged = [shared, &main] {
        main.post([shared, &main] {
            auto afterSetup = [shared] {
                if (shared->reapplyApps) shared->reapplyApps();
                if (shared->requestUpdateCheck) shared->requestUpdateCheck("preference.sources", true);
            };
            if (shared->setupProviders)
                shared->setupProviders(afterSetup);
            else
                main.post(afterSetup);
        });
    };

    // A notification names a field but does not prove that its value changed. The schedule fields
    // act on it regardless; beta, skipped updates and sources compare values first.
    cancellables.settings.push_back(preferences.didChange.subscribe(
        [state, shared, &preferences, &main, updateBadge, betaChanged, sourcesChanged](PreferencesStore::Field name) {
            const Settings& s = preferences.settings();
            if (contains(kCheckScheduleKeys, name)) {
                main.post([shared] {
                    if (shared->scheduleBackgroundCheck) shared->scheduleBackgroundCheck();
                });
            }
            if (contains(kInstallScheduleKeys, name)) {
                main.post([shared] {
                    if (shared->scheduleAutoInstall) shared->scheduleAutoInstall();
                });
            }
            // Recounts at once instead of posting. Newly ignored applications can affect rows
            // anywhere in the list, so the running tally cannot simply be adjusted.
            if (name == PreferencesStore::Field::showBadgeCount || name == PreferencesStore::Field::ignoredAppIds) updateBadge();
            if (name == PreferencesStore::Field::showBetaUpdates && s.showBetaUpdates != state->showBetaUpdates) {
                // Recorded before the reaction is queued, so a second notification with the same
                // value does not start another chain.
                state->showBetaUpdates = s.showBetaUpdates;
                betaChanged();
            }
            if (name == PreferencesStore::Field::skippedUpdateIds && s.skippedUpdateIds != state->skippedUpdateIds) {
                state->skippedUpdateIds = s.skippedUpdateIds;
                main.post([shared] {
                    if (shared->reapplyApps) shared->reapplyApps();
                });
            }
            // The field test comes first, so the tuples are built just for source fields. Two
            // switches changed one after the other each start their own chain.
            if (contains(kSourceKeys, name) && sourceSwitches(s) != state->sources) {
                state->sources = sourceSwitches(s);
                sourcesChanged();
            }
        }));
    // Without a signal the badge still follows the settings, but not the list.
    if (apps.changed) cancellables.apps.push_back(apps.changed->subscribe(appsChanged));
}

UpdateEnginePreferenceActions UpdateEnginePreferenceBinder::engineActions(std::weak_ptr<UpdateEngine> engine,
                                                                           std::weak_ptr<BackgroundScheduler> scheduler) {
    UpdateEnginePreferenceActions actions;
    actions.scheduleBackgroundCheck = [scheduler] {
        if (auto s = scheduler.lock()) s->scheduleBackgroundCheck();
    };
    actions.scheduleAutoInstall = [scheduler] {
        if (auto s = scheduler.lock()) s->scheduleAutoInstall();
    };
    // With the engine gone `done` is dropped, which ends the chain that was waiting for it.
    actions.setupProviders = [engine](std::function<void()> done) {
        if (auto e = engine.lock()) e->setupProviders(std::move(done));
    };
    actions.reapplyApps = [engine] {
        // Sends the current snapshot through applyApps once more, so the list is worked out again
        // under the changed settings without a scan or a check.
        if (auto e = engine.lock()) e->applyApps(e->currentAppsSnapshot());
    };
    actions.clearLibraryCaches = [engine](std::function<void()> done) {
        const auto e = engine.lock();
        if (!e) return;
        // The worker gets its own hold on the cache and does not touch the engine; `done` runs in
        // the second function, after the clearing.
        e->runInBackground(
            [cache = e->libraryCache()] {
                // Having no cache counts as cleared, so the chain continues to the check.
                if (cache) cache->clear();
                // The value carries no meaning; the second function ignores it.
                return true;
            },
            [done = std::move(done)](UpdateEngine&, bool) {
                if (done) done();
            });
    };
    actions.requestUpdateCheck = [engine](const std::string& reason, bool force) {
        if (auto e = engine.lock()) e->requestUpdateCheck(reason, force);
    };
    return actions;
}

void UpdateEnginePreferenceBinder::bindEngine(UpdateEngine& engine, std::weak_ptr<BackgroundScheduler> scheduler,
                                              NotificationManager* notifications, PreferenceSubscriptions& cancellables) {
    // Created first because both the engine subscription and the publisher below use it. The
    // publisher gets a bare pointer, so the ownership kept in `cancellables` is what keeps the
    // signal alive.
    cancellables.appsChanged = std::make_shared<Signal<>>();
    // Passes on changes of the list alone; the engine's other fields would otherwise cause
    // needless tallying.
    cancellables.engineApps = engine.didChange.subscribe([changed = cancellables.appsChanged](UpdateEngine::Field name) {
        if (name == UpdateEngine::Field::apps) changed->emit();
    });
    std::weak_ptr<UpdateEngine> weak = engine.weak_from_this();
    AppListPublisher apps{[weak] {
                              const auto e = weak.lock();
                              return e ? e->sharedApps() : nullptr;
                          },
                          [weak]() -> const std::optional<ReplacedRows>& {
                              // Returned by reference, so it has to outlast the call when there is
                              // no engine to ask.
                              static const std::optional<ReplacedRows> none;
                              const auto e = weak.lock();
                              return e ? e->replacedRows() : none;
                          },
                          cancellables.appsChanged.get()};
    bind(engine.preferencesStore(), std::move(apps), engineActions(weak, std::move(scheduler)), engine.mainExecutor(),
         notifications, cancellables);
}

}  // namespace tandrel
