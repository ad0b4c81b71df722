/*
 * Builds the Homebrew side of the program in one fixed order: the job manager first, then the
 * upgrade coordinator, the installed packages and the two outdated lists, which hold plain
 * pointers to it or to each other. Settings and safety switches reach the job manager as closures
 * that read the shared user defaults when called. Construction leaves the queue idle;
 * connectEngine hands over the engine and then starts it. The engine is held weakly throughout, so
 * nothing here prolongs its life. shutDown must run before destruction, because posted work checks
 * its stop token before touching the lists.
 */
#include "app/assembly/HomebrewAssembly.h"

#include "app/assembly/SourcesAssembly.h"
#include "app/homebrew/BrewUpgradeReviewPresenting.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "base/CompletionSignal.h"
#include "base/Log.h"
#include "engine/UpdateEngine.h"
#include "helper/WardkeepClient.h"
#include "homebrew/BrewCommandExecutor.h"
#include "homebrew/BrewCommandLineExecutor.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewInventory.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "install/AppProcessCleanup.h"
#include "model/UpdateMutationPolicy.h"
#include "platform/UserDefaults.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// The helper is used just to build the job manager's brew runner. The sources are kept by
// reference, so that assembly must outlive this one.
HomebrewAssembly::HomebrewAssembly(const GraphServices& graph, const SourcesAssembly& sources, WardkeepClient& helper,
                                   const ArchitectureContext& architecture)
    : graph_(graph), sources_(sources) {
    const TandrelAppOptions& options = graph.options;
    BrewJobManager::Options jobs;
    jobs.main = &graph.main();
    jobs.baseDirectory = options.paths.applicationSupport;
    jobs.executor.locations = options.homebrewLocations;
    jobs.executor.locator = sources.brewLocator();
    jobs.commandExecutor = makeCommandExecutor(graph, architecture, sources.brewLocator(), helper);
    jobs.caskFacts = sources.caskFacts();
    // The Caskroom roots are computed once, here, and copied into the closure.
    jobs.removeStaleCaskroomUpgrades = [roots = options.homebrewLocations.caskroomRoots()](
                                           std::string_view token, const std::function<void(const std::string&)>& report) {
        removeStaleCaskroomUpgrades(token, report, roots);
    };
    // With a home folder of /home/u and the default options this gives /Applications and
    // /home/u/Applications.
    jobs.applicationFolders = {options.applicationsFolder, options.homeFolder / "Applications"};
    jobs.storeTerminalPanelMinimized = [defaults = &graph.defaults](bool minimized) {
        defaults->setBool("terminalPanelMinimized", minimized);
    };
    jobs.wallClock = options.wallClock;
    // The safety switches, asked afresh before each job.
    jobs.safetyGate = [defaults = &graph.defaults] {
        // The policy is built anew on each call from the defaults and the process environment, so
        // a switch changed while jobs are queued counts for the next one. The reason travels with
        // the answer, so a refusal can be explained.
        const UpdateMutationDecision decision =
            UpdateMutationPolicy(*defaults, UpdateMutationPolicy::processEnvironment()).evaluate("homebrew", "Homebrew");
        return BrewJobGateAnswer{decision.isAllowed, decision.reason};
    };
    jobs_ = std::make_unique<BrewJobManager>(std::move(jobs));
    // Needs jobs_, and must come before setOutdatedCasks below, which takes the address of the
    // cask list made here.
    makePackageModels();
    // The outdated cask rows give the versions of cask history entries (read on the main thread).
    jobs_->setOutdatedCasks([casks = outdatedCasks_.get()] { return casks->items(); });
}

// Members go in reverse order of declaration, so the lists and the coordinator are gone before the
// job manager they point to.
HomebrewAssembly::~HomebrewAssembly() = default;

std::shared_ptr<BrewCommandExecutor> HomebrewAssembly::makeCommandExecutor(const GraphServices& graph,
                                                                           const ArchitectureContext& architecture,
                                                                           std::shared_ptr<const BrewLocator> locator,
                                                                           WardkeepClient& helper) {
    BrewCommandExecutor::Options brew;
    brew.architectureContext = architecture;
    brew.processRunner = graph.processRunner;
    brew.privileged = std::make_shared<WardkeepPrivilegedBrewRunner>(helper);
    brew.locator = std::move(locator);
    return std::make_shared<BrewCommandExecutor>(std::move(brew));
}

VerifiedPackageCaskJobHandler HomebrewAssembly::makeVerifiedPackageCaskJobHandler(std::weak_ptr<UpdateEngine> engine) {
    VerifiedPackageCaskJobHandler handler;
    handler.execute = [engine](const std::string& token, std::stop_token stop) {
        // A closed engine is reported as a failed outcome with a message for the user instead of
        // being called. The weak pointer itself is passed on, so a waiting job does not keep the
        // engine alive.
        if (engine.expired()) {
            return VerifiedPackageCaskJobOutcome{token, VerifiedPackageCaskJobOutcome::Status::failed,
                                                 std::string(engineClosedMessage)};
        }
        return UpdateEngine::performVerifiedPackageUpdate(engine, token, std::move(stop));
    };
    handler.cancel = [engine](const std::string& token) { UpdateEngine::cancelVerifiedPackageUpdate(engine, token); };
    return handler;
}

// The upgrade coordinator (its review as a sheet on the window; none: every batch is cancelled),
// the installed packages and the two outdated lists over the job manager.
void HomebrewAssembly::makePackageModels() {
    MainExecutor& main = graph_.main();
    const std::vector<std::filesystem::path> applicationFolders = {graph_.options.applicationsFolder};
    HomebrewUpgradeCoordinator::Options coordinator;
    coordinator.jobs = jobs_.get();
    coordinator.main = &main;
    coordinator.pool = &graph_.pool;
    coordinator.wallClock = graph_.options.wallClock;
    // The shell and the folders are captured by value, since the closure outlives this method.
    // Each item gets a preflight of its own.
    coordinator.prepare = [shell = sources_.shell(), applicationFolders](
                              const HomebrewOutdatedItem& item, HomebrewOutdatedKind kind, std::stop_token stop) {
        const HomebrewUpgradePreflight preflight{
            shell, HomebrewOutdatedPackagesViewModel::appArtifactResolverIn(applicationFolders)};
        return preflight.prepare(item, kind, stop);
    };
    coordinator.review = [presenter = graph_.platform.brewUpgradeReviews](std::vector<PreparedBrewUpgrade> prepared,
                                                                           std::function<void(bool)> answer) {
        // The callback has to be answered on this path too, or the batch would wait for a review
        // that cannot appear. False cancels it.
        if (!presenter) {
            writeLog("No window to review the Homebrew upgrade batch; it is cancelled.", UpdateLogLevel::warning,
                     HomebrewUpgradeCoordinator::kLogCategory);
            return answer(false);
        }
        presenter->presentReview(BrewUpgradeReviewText::make(prepared), std::move(answer));
    };
    upgradeCoordinator_ = std::make_unique<HomebrewUpgradeCoordinator>(std::move(coordinator));

    packages_ = std::make_unique<HomebrewPackagesViewModel>(
        HomebrewPackagesViewModel::Options{&main, &graph_.pool, sources_.shell()});

    // Both lists differ in their kind alone. They share one coordinator and listen to the job
    // manager's finish notification through its address, so neither may outlive jobs_.
    const auto makeOutdated = [&](HomebrewOutdatedKind kind) {
        HomebrewOutdatedPackagesViewModel::Options options;
        options.main = &main;
        options.pool = &graph_.pool;
        options.shell = sources_.shell();
        options.observedKind = kind;
        options.lookup.appArtifactURLResolver = HomebrewOutdatedPackagesViewModel::appArtifactResolverIn(applicationFolders);
        options.notifications = &jobs_->didFinishBrewJob;
        options.coordinator = upgradeCoordinator_.get();
        options.workspace = graph_.platform.workspace;
        options.alerts = graph_.platform.alerts;
        return std::make_unique<HomebrewOutdatedPackagesViewModel>(std::move(options));
    };
    outdatedFormulae_ = makeOutdated(HomebrewOutdatedKind::formula);
    outdatedCasks_ = makeOutdated(HomebrewOutdatedKind::cask);
}

std::function<void()> HomebrewAssembly::installedPackagesPreload() const {
    // The returned function blocks until the main thread has run its task, so calling it on the
    // main thread would wait for itself. It captures plain pointers and a stop token, not this
    // object.
    return [inventory = sources_.homebrewInventory(), packages = packages_.get(), main = &graph_.main(),
            shutdown = shutdown_.get_token()] {
        inventory->refreshIfNeeded(false);
        const CompletionSignal loaded;
        main->post([packages, loaded, shutdown] {
            // After shutdown the packages are not touched and no signal is sent; the wait below
            // then ends through the stop token instead.
            if (!shutdown.stop_requested()) packages->loadPackages(false, [loaded] { loaded.signal(); });
        });
        loaded.wait({shutdown});
    };
}

void HomebrewAssembly::connectEngine(const std::shared_ptr<UpdateEngine>& engine) {
    jobs_->setVerifiedPackageCaskJobHandler(makeVerifiedPackageCaskJobHandler(engine));
    jobs_->setPreferencesStoreForHistory(graph_.preferences.get());
    // An application by bundle identifier: the library's row (main thread, where the lists run).
    const auto resolver = [weak = std::weak_ptr<UpdateEngine>(engine)](
                              const std::string& identifier) -> std::optional<std::filesystem::path> {
        // Locked per lookup, so the lists do not keep the engine alive. A closed engine and an
        // unknown identifier both give no path; with several rows of one identifier the first
        // wins.
        const auto engine = weak.lock();
        if (!engine) return std::nullopt;
        for (const auto& row : engine->apps())
            if (row.installation.bundleIdentifier == identifier) return row.installation.installLocation;
        return std::nullopt;
    };
    outdatedFormulae_->setApplicationURLResolver(resolver);
    outdatedCasks_->setApplicationURLResolver(resolver);
    // Last on purpose: restarted jobs may need the package handler and the history store set
    // above.
    jobs_->startUp();
}

void HomebrewAssembly::shutDown() {
    // Requested first, so that a preload still waiting, or its task still queued on the main
    // thread, gives up before the lists close.
    shutdown_.request_stop();
    outdatedFormulae_->shutDown();
    outdatedCasks_->shutDown();
}

}  // namespace tandrel
