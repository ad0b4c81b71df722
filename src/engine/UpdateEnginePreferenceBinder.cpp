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
#include "settings/NotificationManager.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

std::int64_t dockBadgeCount(const std::vector<AppWithUpdate>& apps, bool showBadgeCount,
                            const std::set<Uuid>& ignoredAppIds) {
    if (!showBadgeCount) return 0;
    std::int64_t count = 0;
    for (const AppWithUpdate& row : apps) {
        if (!row.baseIsUpdateAvailable || row.candidateOutsideInstalledEdition() || row.isCellarApp) continue;
        if (ignoredAppIds.contains(row.installation.id)) continue;
        ++count;
    }
    return count;
}

namespace {

using PreferenceField = PreferencesStore::Field;
constexpr std::array<PreferenceField, 6> kCheckScheduleKeys = {
    PreferenceField::autoCheckForUpdates, PreferenceField::updateCheckInterval, PreferenceField::updateCheckHour,
    PreferenceField::updateCheckMinute,   PreferenceField::updateCheckDay,      PreferenceField::useCustomCheckSchedule};
constexpr std::array<PreferenceField, 6> kInstallScheduleKeys = {
    PreferenceField::autoInstallUpdates, PreferenceField::autoInstallHour,     PreferenceField::autoInstallMinute,
    PreferenceField::autoInstallDay,     PreferenceField::autoInstallInterval, PreferenceField::useCustomInstallSchedule};
constexpr std::array<PreferenceField, 4> kSourceKeys = {PreferenceField::enableAppStore, PreferenceField::enableSparkle,
                                                        PreferenceField::enableHomebrew, PreferenceField::enableGitHub};

template <std::size_t N>
bool contains(const std::array<PreferenceField, N>& keys, PreferenceField name) {
    for (PreferenceField key : keys)
        if (key == name) return true;
    return false;
}

using SourceSwitches = std::tuple<bool, bool, bool, bool>;

SourceSwitches sourceSwitches(const Settings& s) {
    return {s.enableAppStore, s.enableSparkle, s.enableHomebrew, s.enableGitHub};
}

// The last values seen, for the subscriptions that drop repeats.
struct BinderState {
    std::optional<std::int64_t> badgeCount;
    bool showBetaUpdates = false;
    std::set<std::string> skippedUpdateIds;
    SourceSwitches sources;
};

}  // namespace

void UpdateEnginePreferenceBinder::bind(PreferencesStore& preferences, AppListPublisher apps,
                                        UpdateEnginePreferenceActions actions, MainExecutor& main,
                                        NotificationManager* notifications, PreferenceSubscriptions& cancellables) {
    auto state = std::make_shared<BinderState>();
    auto shared = std::make_shared<UpdateEnginePreferenceActions>(std::move(actions));
    const Settings& initial = preferences.settings();
    state->showBetaUpdates = initial.showBetaUpdates;
    state->skippedUpdateIds = initial.skippedUpdateIds;
    state->sources = sourceSwitches(initial);

    auto currentApps = apps.current;
    auto updateBadge = [state, &preferences, notifications, currentApps] {
        if (!notifications) return;
        const Settings& s = preferences.settings();
        const std::int64_t count =
            dockBadgeCount(currentApps ? currentApps() : std::vector<AppWithUpdate>{}, s.showBadgeCount, s.ignoredAppIds);
        if (state->badgeCount == count) return;
        state->badgeCount = count;
        notifications->setDockBadgeCount(count);
    };

    // Schedules re-arm at once and on every assignment, also of an unchanged value.
    main.post([shared] {
        if (shared->scheduleBackgroundCheck) shared->scheduleBackgroundCheck();
    });
    main.post([shared] {
        if (shared->scheduleAutoInstall) shared->scheduleAutoInstall();
    });
    updateBadge();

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
            if (name == PreferencesStore::Field::showBadgeCount || name == PreferencesStore::Field::ignoredAppIds) updateBadge();
            if (name == PreferencesStore::Field::showBetaUpdates && s.showBetaUpdates != state->showBetaUpdates) {
                state->showBetaUpdates = s.showBetaUpdates;
                betaChanged();
            }
            if (name == PreferencesStore::Field::skippedUpdateIds && s.skippedUpdateIds != state->skippedUpdateIds) {
                state->skippedUpdateIds = s.skippedUpdateIds;
                main.post([shared] {
                    if (shared->reapplyApps) shared->reapplyApps();
                });
            }
            if (contains(kSourceKeys, name) && sourceSwitches(s) != state->sources) {
                state->sources = sourceSwitches(s);
                sourcesChanged();
            }
        }));
    if (apps.changed) cancellables.apps.push_back(apps.changed->subscribe(updateBadge));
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
    actions.setupProviders = [engine](std::function<void()> done) {
        if (auto e = engine.lock()) e->setupProviders(std::move(done));
    };
    actions.reapplyApps = [engine] {
        if (auto e = engine.lock()) e->applyApps(e->currentAppsSnapshot());
    };
    actions.clearLibraryCaches = [engine](std::function<void()> done) {
        const auto e = engine.lock();
        if (!e) return;
        e->runInBackground(
            [cache = e->libraryCache()] {
                if (cache) cache->clear();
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
    cancellables.appsChanged = std::make_shared<Signal<>>();
    cancellables.engineApps = engine.didChange.subscribe([changed = cancellables.appsChanged](UpdateEngine::Field name) {
        if (name == UpdateEngine::Field::apps) changed->emit();
    });
    std::weak_ptr<UpdateEngine> weak = engine.weak_from_this();
    AppListPublisher apps{[weak] {
                              const auto e = weak.lock();
                              return e ? e->apps() : std::vector<AppWithUpdate>{};
                          },
                          cancellables.appsChanged.get()};
    bind(engine.preferencesStore(), std::move(apps), engineActions(weak, std::move(scheduler)), engine.mainExecutor(),
         notifications, cancellables);
}

}  // namespace tandrel
