#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "engine/AppFilterEngine.h"
#include "engine/AppListPublishing.h"
#include "engine/StartupRecovering.h"
#include "engine/UpdateEngineAppState.h"
#include "engine/UpdateProviderChecker.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"
#include "model/UpdatePreflightGates.h"
#include "sources/SourceAdapters.h"
#include "sources/SourceRegistry.h"

namespace tandrel {

class PreferencesStore;
class UpdateHealthMonitor;

// The one owner of the application list every view shows and of the state of every refresh.
//
// All state lives on the main thread: every read and write of it happens there (a call from
// another thread aborts), and work that blocks runs on the worker pool and posts its result back
// through the main executor (runInBackground). Observers are told a published property's name on
// willChange before it changes and on didChange after; the rows also come as a stream of new values
// (appsValues), announced before the property holds them.
//
// Created once by the composition root through create(); callbacks handed to other objects hold
// the engine weakly and give a neutral answer once it is gone. The engine is always destroyed on
// the main thread (dropping the last reference elsewhere posts the destruction there).
class UpdateEngine final : public AppListPublishing, public std::enable_shared_from_this<UpdateEngine> {
public:
    enum class RefreshPhase { scanning, checking };

    // What the engine is built over. The references must outlive the engine; the other members
    // are set after construction.
    struct Dependencies {
        Dependencies(PreferencesStore& preferences, MainExecutor& main, Clock& engineClock, WorkerPool& pool)
            : preferencesStore(preferences), mainExecutor(main), clock(engineClock), workerPool(pool) {}

        PreferencesStore& preferencesStore;
        MainExecutor& mainExecutor;
        Clock& clock;  // the boot-time clock in the program, a manual one in tests
        WorkerPool& workerPool;
        std::shared_ptr<SourceRegistry> sourceRegistry;  // none: the process's registry
        ArchitectureContext architectureContext;
        UpdatePlanBuilder planBuilder;  // annotates accepted candidates for this machine
        std::shared_ptr<StartupRecovering> startupRecoveryCoordinator;
        bool requiresStartupRecovery = true;
        UpdateHealthMonitor* healthMonitor = nullptr;  // none: the process-wide monitor
    };

    // Builds the engine on the main thread.
    static std::shared_ptr<UpdateEngine> create(Dependencies dependencies);

    ~UpdateEngine() override;
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    // "Checking for updates…" for checking, "Scanning" otherwise.
    static std::string statusText(RefreshPhase phase);

    // ---- observation ----
    Signal<std::string_view> willChange;
    Signal<std::string_view> didChange;
    Signal<const std::vector<AppWithUpdate>&> appsValues;

    // ---- published properties (main thread) ----
    const std::vector<AppWithUpdate>& apps() const;
    std::int64_t appsRevision() const;
    bool isScanning() const;
    bool isCheckingUpdates() const;
    const std::optional<RefreshPhase>& refreshPhase() const;
    bool hasCompletedInitialScan() const;
    const std::optional<double>& lastScanDate() const;       // seconds since 1970
    const std::optional<double>& lastAutoCheckDate() const;  // seconds since 1970
    const std::optional<std::string>& errorMessage() const;
    const std::optional<CandidateRefreshFailurePresentation>& candidateRefreshFailurePresentation() const;
    const std::set<Uuid>& checkingAppIds() const;
    const std::optional<double>& lastCheckFinishedAt() const;  // on the engine's clock
    bool isChangingVersionBranch() const;
    int pendingUpdateRequests() const;

    // Written by the background scheduler, and by the views that dismiss what they showed.
    void setLastAutoCheckDate(std::optional<double> date);
    void setErrorMessage(std::optional<std::string> message);
    void setCandidateRefreshFailurePresentation(std::optional<CandidateRefreshFailurePresentation> presentation);

    // ---- plain fields ----
    bool didStartInitialWork() const;
    bool isRunningStartupRecovery() const;
    bool startupRecoveryHasRun() const;
    std::int64_t refreshGeneration() const;
    bool providersAreReady() const;
    const ArchitectureContext& architectureContext() const { return architectureContext_; }
    const std::shared_ptr<SourceRegistry>& sourceRegistry() const { return sourceRegistry_; }
    const std::shared_ptr<UpdateEngineAppState>& appState() const { return appState_; }
    const AppFilterEngine& filterEngine() const { return filterEngine_; }
    PreferencesStore& preferencesStore() const { return preferencesStore_; }
    MainExecutor& mainExecutor() const { return main_; }
    Clock& clock() const { return clock_; }
    WorkerPool& workerPool() const { return pool_; }

    // What a provider question of this engine needs (registry, machine, plan builder, monitor).
    ProviderCheckContext providerCheckContext() const;

    // The settings every source adapter registers its provider with, read now.
    ProviderSettingsSnapshot sourceRegistrationSettings() const;

    // No new update work may start while start-up recovery has not finished cleanly or runs now.
    bool permitsNewUpdateWork() const;

    // The rows the engine knows now: the unfiltered rows once any were applied, else apps.
    std::vector<AppWithUpdate> currentAppsSnapshot() const;

    // ---- the application list ----
    bool isAppListEmpty() const override;
    // Every change of the list goes through here: each row annotated for its pinned version branch,
    // newer editions recomputed, the rows kept unfiltered, the filtered rows published, and the
    // revision counted (also when nothing changed). Answers the published rows.
    std::vector<AppWithUpdate> applyAppsReturningRows(std::vector<AppWithUpdate> rows);
    void applyApps(std::vector<AppWithUpdate> rows) override { applyAppsReturningRows(std::move(rows)); }
    // The row unchanged, or with its candidate replaced by the branch placeholder when the user
    // pinned it to a branch the candidate (or the installed version) is not on.
    AppWithUpdate annotateApp(const AppWithUpdate& row) const;

    // ---- checking marks ----
    // Counts one check more (less) for each identifier; the identifiers with a count form
    // checkingAppIds, published when the engine is still there. Unmarking an identifier that has no
    // count changes and publishes nothing. Main thread only.
    static void markChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                             const std::weak_ptr<UpdateEngine>& engine);
    static void unmarkChecking(const std::vector<Uuid>& ids, UpdateEngineAppState& appState,
                               const std::weak_ptr<UpdateEngine>& engine);
    void markChecking(const std::vector<Uuid>& ids);
    void unmarkChecking(const std::vector<Uuid>& ids);

    // ---- callbacks for other objects (hold the engine weakly) ----
    // False once the engine is gone.
    std::function<bool()> isAppListEmptyCallback() const;
    // An empty list once the engine is gone.
    std::function<std::vector<AppWithUpdate>()> currentAppsSnapshotCallback() const;

    // Runs `work()` on the worker pool and then `done(engine, result)` on the main thread, unless
    // the engine is gone by then. Called on the main thread.
    template <class Work, class Done>
    void runInBackground(Work work, Done done);

private:
    explicit UpdateEngine(Dependencies dependencies);

    void requireMainThread(const char* operation) const;
    template <class T, class V>
    void publish(T& field, V&& value, std::string_view name) {
        requireMainThread(name.data());
        willChange.emit(name);
        field = std::forward<V>(value);
        didChange.emit(name);
    }
    void publishCheckingAppIds();

    PreferencesStore& preferencesStore_;
    MainExecutor& main_;
    Clock& clock_;
    WorkerPool& pool_;
    UpdatePlanBuilder planBuilder_;
    UpdateHealthMonitor* healthMonitor_;

    // Published.
    std::vector<AppWithUpdate> apps_;
    std::int64_t appsRevision_ = 0;
    bool isScanning_ = false;
    bool isCheckingUpdates_ = false;
    std::optional<RefreshPhase> refreshPhase_;
    bool hasCompletedInitialScan_ = false;
    std::optional<double> lastScanDate_;
    std::optional<double> lastAutoCheckDate_;
    std::optional<std::string> errorMessage_;
    std::optional<CandidateRefreshFailurePresentation> candidateRefreshFailurePresentation_;
    std::set<Uuid> checkingAppIds_;
    std::optional<double> lastCheckFinishedAt_;
    bool isChangingVersionBranch_ = false;
    int pendingUpdateRequests_ = 0;

    // Plain.
    std::shared_ptr<UpdateEngineAppState> appState_ = std::make_shared<UpdateEngineAppState>();
    AppFilterEngine filterEngine_;
    bool didStartInitialWork_ = false;
    bool isRunningStartupRecovery_ = false;
    bool startupRecoveryHasRun_;
    std::shared_ptr<StartupRecovering> startupRecoveryCoordinator_;
    std::int64_t refreshGeneration_ = 0;
    std::shared_ptr<SourceRegistry> sourceRegistry_;
    bool providersAreReady_ = false;
    ArchitectureContext architectureContext_;
};

template <class Work, class Done>
void UpdateEngine::runInBackground(Work work, Done done) {
    requireMainThread("runInBackground");
    std::weak_ptr<UpdateEngine> weak = weak_from_this();
    MainExecutor* main = &main_;
    pool_.submit([weak, main, work = std::move(work), done = std::move(done)]() mutable {
        // Shared so that the posted task stays copyable whatever the result type is.
        auto result = std::make_shared<decltype(work())>(work());
        auto finish = std::make_shared<Done>(std::move(done));
        main->post([weak, finish, result] {
            if (auto engine = weak.lock()) (*finish)(*engine, std::move(*result));
        });
    });
}

}  // namespace tandrel
