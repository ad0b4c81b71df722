#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <vector>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "library/AppDiscoveryService.h"
#include "library/AppLibraryCache.h"
#include "engine/StartupRecovering.h"
#include "engine/UpdateEngine.h"
#include "model/AppInstallation.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHealthMonitor.h"
#include "sources/SourceAdapters.h"
#include "sources/SourceRegistry.h"
#include "sources/UpdateProvider.h"
#include "support/TempDir.h"

namespace tandrel::test {

// A provider whose answers the test scripts. Counts its checks and the checks running at once.
class ScriptedProvider final : public UpdateProvider {
public:
    using CheckAnswer = std::expected<std::optional<UpdateInfo>, ProviderError>;
    using RefreshAnswer = std::expected<ProviderCandidateRefreshResult, ProviderError>;

    explicit ScriptedProvider(std::string identifier, SourceCapabilities capabilities = SourceCapabilities::canCheck);

    // The answer of checkForUpdate; by default no update.
    std::function<CheckAnswer(const AppInstallation&, std::stop_token)> onCheck;
    // The answer of refreshCandidate; none: the default (the check's answer).
    std::function<RefreshAnswer(const AppInstallation&, std::stop_token)> onRefresh;
    std::atomic<bool> handles{true};

    std::atomic<int> checks{0};
    std::atomic<int> running{0};
    std::atomic<int> peakRunning{0};

    bool canHandle(const AppInstallation&) override { return handles.load(); }
    CheckAnswer checkForUpdate(const AppInstallation& app, std::stop_token stop) override;
    RefreshAnswer refreshCandidate(const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence,
                                   std::stop_token stop) override;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                      const AppInstallation&,
                                                                                      double) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         std::stop_token) override;
};

// An answer of `identifier` for the installation with the given version.
UpdateInfo answerFor(const AppInstallation& app, const std::string& identifier, const std::string& latestVersion);

// A plan builder for the engine's checks: a compatible plan chosen for "the native build".
UpdatePlan fakePlan(const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&);
inline constexpr std::string_view kFakePlanReason = "Native build selected.";

// An engine over real parts in a temporary folder: a settings store, a registry, a worker pool,
// and the manual main executor and clock. Built on the thread that makes the harness.
struct EngineHarness {
    TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    UpdateHealthMonitor health;  // before the pool, whose tasks may still record into it
    // A check run holds one thread and its 20 checks up to 19 more (the run's thread is the 20th).
    WorkerPool pool{24};
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(dir / "config", "com.tandrel.pro");
    std::unique_ptr<PreferencesStore> preferences;
    std::shared_ptr<SourceRegistry> registry = std::make_shared<SourceRegistry>();
    std::shared_ptr<UpdateEngine> engine;

    // `configure` may add services and hooks before the engine is built.
    explicit EngineHarness(bool requiresStartupRecovery = false,
                           const std::function<void(UpdateEngine::Dependencies&)>& configure = {});
    ~EngineHarness();

    ProviderCheckContext context() const { return engine->providerCheckContext(); }
    std::shared_ptr<ScriptedProvider> addProvider(const std::string& identifier, std::int64_t priority,
                                                  SourceCapabilities capabilities = SourceCapabilities::canCheck);
};

// A real application library in a temporary folder for an engine: an Applications folder, the
// discovery service over it and the library cache (with a fixed key) beside it.
struct LibraryServices {
    TempDir dir;
    std::filesystem::path applications = dir / "Applications";
    std::filesystem::path cacheFolder = dir / "Support";
    WorkerPool pool{8};
    AppDiscoveryService discovery{pool, dir / "home"};
    std::shared_ptr<AppLibraryCache> cache;

    LibraryServices();
    // Hands the discovery service and the cache to the engine.
    void install(UpdateEngine::Dependencies& dependencies);
    // The scan folders setting naming the Applications folder.
    std::vector<Url> scanPaths() const;
};

// A gate that blocking actions wait at until the test opens it.
class Latch {
public:
    void wait();
    void open();
    bool hasWaiter();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// A real source adapter that notes every registration run in a shared journal (its source type's
// raw value), and can hold the first one at a latch.
class RecordingAdapter final : public UpdateSourceConstructionAdapter {
public:
    struct Journal {
        std::mutex mutex;
        std::vector<std::string> calls;
        Latch* holdFirst = nullptr;
        std::vector<std::string> snapshot();
    };
    RecordingAdapter(std::unique_ptr<UpdateSourceConstructionAdapter> inner, std::shared_ptr<Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}
    UpdateSourceAdapterDescriptor descriptor() const override { return inner_->descriptor(); }
    void registerProvider(const ProviderSettingsSnapshot& settings, const ArchitectureContext& architecture,
                          const std::shared_ptr<ConfigManager>& configManager, SourceRegistry& registry) const override;

private:
    std::unique_ptr<UpdateSourceConstructionAdapter> inner_;
    std::shared_ptr<Journal> journal_;
};

// Factories that make a ScriptedProvider under each source's own identifier; `made`, when given,
// receives every provider made.
SourceProviderFactories scriptedFactories(std::function<void(const std::shared_ptr<ScriptedProvider>&)> made = {});

// The seven real adapters over the factories, each behind a RecordingAdapter.
UpdateEngine::ProviderSetup recordingSetup(SourceProviderFactories factories, const std::shared_ptr<RecordingAdapter::Journal>& journal,
                                           std::shared_ptr<ConfigManager> configManager);

// Runs blocking engine work on its own thread while the calling (main) thread pumps `main`;
// answers the work's result. Fails the test when the work has not ended within the real-time bound.
template <class F>
std::invoke_result_t<F&> runOffMain(ManualMainExecutor& main, F work) {
    auto answer = std::async(std::launch::async, std::move(work));
    main.runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  std::chrono::seconds(30));
    return answer.get();
}

// Start-up recovery whose open issues the test sets; counts its inspections and can hold them until
// the test lets them go.
class FakeStartupRecovery final : public StartupRecovering {
public:
    std::vector<StartupRecoveryIssue> recoverInterruptedUpdates(std::stop_token stop) override;
    StartupRecoveryResult recover(std::stop_token stop) override;
    std::string userMessage(const std::vector<StartupRecoveryIssue>& issues) const override;
    void noticesShown(const std::vector<StartupRecoveryNotice>& notices) override;

    void setIssues(std::vector<StartupRecoveryIssue> issues);
    void setNotices(std::vector<StartupRecoveryNotice> notices);
    std::vector<StartupRecoveryNotice> shownNotices() const;  // as the engine acknowledged them
    void hold();     // later inspections wait for release()
    void release();  // lets every waiting inspection answer
    int inspections() const;
    // Waits (real time, bounded) until `count` inspections have started.
    bool waitForInspections(int count) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<StartupRecoveryIssue> issues_;
    std::vector<StartupRecoveryNotice> notices_;
    std::vector<StartupRecoveryNotice> shown_;
    bool held_ = false;
    int inspections_ = 0;
};

}  // namespace tandrel::test
