#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/homebrew/HomebrewOutdatedParsing.h"
#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/WorkerPool.h"
#include "engine/UpdateEngineCheckCoordinator.h"
#include "homebrew/BrewJob.h"
#include "homebrew/BrewJobHistoryRecorder.h"
#include "process/ShellExecutor.h"

namespace tandrel {

class AlertPresenting;
class AppWorkspace;
class HomebrewUpgradeCoordinator;

// One list of outdated Homebrew packages (formulae or casks): "brew outdated … --verbose" parsed
// into rows, cask rows enriched from one "brew info --cask --json=v2" and the installed
// applications, a busy flag, a progress text and an error text for the views; Upgrade All through
// the upgrade coordinator; the publisher's updater for packages Homebrew cannot upgrade; and rows
// dropped when a job brings them up to date or an application update elsewhere does.
//
// Main thread only; commands run on the pool. `loadOutdated` (the engine's blocking form) is the
// one member called from another thread.
class HomebrewOutdatedPackagesViewModel final : public HomebrewOutdatedListLoading {
public:
    enum class Field { items, isLoading, isUpgradingAll, loadingStatus, errorMessage };

    static constexpr std::string_view kLogCategory = "HomebrewOutdated";
    static constexpr std::string_view kNotInstalled = "Homebrew is not installed or not in PATH.";

    struct Options {
        MainExecutor* main = nullptr;          // required
        WorkerPool* pool = nullptr;            // required
        std::shared_ptr<ShellExecutor> shell;  // required
        // The kind this list shows; none counts as both (which finished jobs affect it).
        std::optional<HomebrewOutdatedKind> observedKind;
        // Where the cask enrichment and the publisher's updater find installed applications.
        CaskApplicationLookup lookup;
        // Finished jobs drop the rows they brought up to date. None: not observed.
        BrewJobFinishedNotifications* notifications = nullptr;
        HomebrewUpgradeCoordinator* coordinator = nullptr;  // none: Upgrade All does nothing
        AppWorkspace* workspace = nullptr;                  // none: nothing is opened
        AlertPresenting* alerts = nullptr;                  // none: the alert is logged only
    };

    explicit HomebrewOutdatedPackagesViewModel(Options options);
    ~HomebrewOutdatedPackagesViewModel() override;
    HomebrewOutdatedPackagesViewModel(const HomebrewOutdatedPackagesViewModel&) = delete;
    HomebrewOutdatedPackagesViewModel& operator=(const HomebrewOutdatedPackagesViewModel&) = delete;

    const std::vector<HomebrewOutdatedItem>& items() const { return items_; }
    bool isLoading() const { return isLoading_; }
    bool isUpgradingAll() const { return isUpgradingAll_; }
    const std::optional<std::string>& loadingStatus() const { return loadingStatus_; }
    const std::optional<std::string>& currentErrorMessage() const { return errorMessage_; }
    bool hasPreloaded() const { return hasPreloaded_; }
    std::optional<HomebrewOutdatedKind> observedKind() const { return options_.observedKind; }

    // The rows whose names contain the search text, ignoring case; all rows for an empty text.
    std::vector<HomebrewOutdatedItem> filteredItems(std::string_view searchText) const;

    // The full refresh: "which brew", "brew update", "brew outdated". Skipped while a load runs, or
    // after the first load unless forced; `done` runs on the main thread when it has ended.
    void refresh(HomebrewOutdatedKind kind, bool force, std::function<void()> done = {});
    // The preload: "brew outdated" only; a failure keeps the previous rows.
    void loadOutdatedFormulae(bool force, std::function<void()> done = {}, std::stop_token stop = {});
    void loadOutdatedCasks(bool force, std::function<void()> done = {}, std::stop_token stop = {});
    // Drops the rows of the cask (any case) that an application update brought to `installedVersion`
    // (or whatever the versions say, with `force`).
    void reconcileCompletedAppUpdate(const std::string& caskToken, const std::string& installedVersion, bool force);
    // Hands a copy of every row to the upgrade coordinator, once at a time.
    void upgradeAll(HomebrewOutdatedKind kind);
    // Opens the publisher's updater application, else its http(s) home page, else tells the user.
    void openPublisherUpdater(const std::string& name, const std::optional<Url>& homepage);

    // ---- the engine's blocking form (worker thread) ----
    // Waits until the load has ended, the caller's stop, or shutDown().
    void loadOutdated(bool force, std::stop_token stop) override;
    // Where the publisher's updater finds an installed application by bundle identifier (the
    // library, once it exists).
    void setApplicationURLResolver(std::function<std::optional<std::filesystem::path>(const std::string&)> resolver) {
        options_.lookup.applicationURLResolver = std::move(resolver);
    }
    // Releases every caller of loadOutdated (the program is ending; any thread).
    void shutDown() { shutdown_.request_stop(); }
    std::optional<std::string> errorMessage() const override;

    Signal<Field> didChange;

    // The application named by a cask's "app" artifact in the first folder that holds it.
    static std::function<std::optional<std::filesystem::path>(const std::string&)> appArtifactResolverIn(
        std::vector<std::filesystem::path> folders);

private:
    void preload(HomebrewOutdatedKind kind, bool force, std::function<void()> done, std::stop_token stop);
    void runOnPool(std::string command, std::stop_token stop,
                   std::function<void(std::expected<ShellResult, ProcessRunnerError>)> then);
    void enrichCasks(std::function<void()> then);
    void setItems(std::vector<HomebrewOutdatedItem> items);
    void setError(std::optional<std::string> message);
    void endLoad();
    void handleFinishedBrewJob(const BrewJobFinishedNotification& notification);
    bool jobAffectsObservedKind(const BrewJob& job) const;

    Options options_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<HomebrewOutdatedItem> items_;
    std::vector<std::string> itemNamesLower_;
    bool isLoading_ = false;
    bool isUpgradingAll_ = false;
    std::optional<std::string> loadingStatus_;
    std::optional<std::string> errorMessage_;
    bool hasPreloaded_ = false;
    BrewJobFinishedNotifications::Subscription brewJobObserver_;
    std::stop_source shutdown_;
    mutable std::mutex lastErrorMutex_;
    std::optional<std::string> lastError_;  // errorMessage_ as the engine's threads read it
};

}  // namespace tandrel
