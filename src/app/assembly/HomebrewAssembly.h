#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "app/assembly/Graph.h"
#include "homebrew/VerifiedPackageCaskJobHandler.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

class BrewCommandExecutor;
class BrewLocator;
class BrewJobManager;
class HomebrewOutdatedPackagesViewModel;
class HomebrewPackagesViewModel;
class HomebrewUpgradeCoordinator;
class SourcesAssembly;
class UpdateEngine;
class WardkeepClient;

// Homebrew as the program uses it beside the update list: the job manager (its history and logs
// under Application Support, its own brew runner with the helper for privileged re-runs, the cask
// index's facts, the safety switches asked before each job), the upgrade coordinator, the
// installed packages and the two outdated lists. Built before the engine, which observes the jobs
// and preloads the lists; `connectEngine` then routes verified package casks to the engine.
// Main thread.
class HomebrewAssembly {
public:
    static constexpr std::string_view engineClosedMessage =
        "Tandrel closed before the verified package update could start.";

    HomebrewAssembly(const GraphServices& graph, const SourcesAssembly& sources, WardkeepClient& helper,
                     const ArchitectureContext& architecture);
    ~HomebrewAssembly();
    HomebrewAssembly(const HomebrewAssembly&) = delete;
    HomebrewAssembly& operator=(const HomebrewAssembly&) = delete;

    // The brew runner of the program: brew as the locator finds it, the helper for privileged
    // re-runs. The job manager and the Homebrew plan executor each have their own.
    static std::shared_ptr<BrewCommandExecutor> makeCommandExecutor(const GraphServices& graph,
                                                                    const ArchitectureContext& architecture,
                                                                    std::shared_ptr<const BrewLocator> locator,
                                                                    WardkeepClient& helper);
    // The handler the job manager gets: the engine's verified package update and its
    // cancellation, both holding the engine weakly.
    static VerifiedPackageCaskJobHandler makeVerifiedPackageCaskJobHandler(std::weak_ptr<UpdateEngine> engine);

    BrewJobManager& jobs() const { return *jobs_; }
    HomebrewUpgradeCoordinator& upgradeCoordinator() const { return *upgradeCoordinator_; }
    HomebrewPackagesViewModel& packages() const { return *packages_; }
    HomebrewOutdatedPackagesViewModel& outdatedFormulae() const { return *outdatedFormulae_; }
    HomebrewOutdatedPackagesViewModel& outdatedCasks() const { return *outdatedCasks_; }

    // The launch's preload of the installed packages: the inventory, then the packages' lists,
    // loaded on the main thread and waited for. Shutdown ends the wait as the lists' arrival does.
    std::function<void()> installedPackagesPreload() const;

    // Once the engine exists: verified package casks go to it, job history to the settings, the
    // outdated lists find applications in its list; then jobs an earlier run left running are
    // settled and the queue runs again.
    void connectEngine(const std::shared_ptr<UpdateEngine>& engine);

    // The program is ending: every wait on the lists ends.
    void shutDown();

private:
    void makePackageModels();

    const GraphServices graph_;
    const SourcesAssembly& sources_;
    std::unique_ptr<BrewJobManager> jobs_;
    std::unique_ptr<HomebrewUpgradeCoordinator> upgradeCoordinator_;
    std::unique_ptr<HomebrewPackagesViewModel> packages_;
    std::unique_ptr<HomebrewOutdatedPackagesViewModel> outdatedFormulae_;
    std::unique_ptr<HomebrewOutdatedPackagesViewModel> outdatedCasks_;
    std::stop_source shutdown_;
};

}  // namespace tandrel
