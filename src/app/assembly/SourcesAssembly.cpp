/*
 * Builds the update sources' shared services once and hands them out through adapters and
 * factories. The constructor makes the brew command runner, the caches around a single cask index
 * and then the release-notes chain, each step using what the earlier ones stored. Small adapters
 * give other parts narrow views of that index. The provider factories capture the shared services
 * but read the endpoint hosts only when a provider is made, so factories made early still pick up
 * a table loaded later.
 */
#include "app/assembly/SourcesAssembly.h"

#include "app/history/RecentlyUpdatedView.h"
#include "engine/UpdateCheckWorkflow.h"
#include "engine/UpdatePrewarmCoordinator.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewCache.h"
#include "homebrew/HomebrewCaskIndex.h"
#include "homebrew/HomebrewInventory.h"
#include "library/ITunesLookup.h"
#include "plan/AppStoreTypedPlanBuilder.h"
#include "plan/CustomRuleTypedPlanBuilder.h"
#include "plan/GitHubTypedPlanBuilder.h"
#include "plan/GoogleUpdateTypedPlanBuilder.h"
#include "plan/HomebrewTypedPlanBuilder.h"
#include "plan/SparkleTypedPlanBuilder.h"
#include "plan/UnknownTypedPlanBuilder.h"
#include "platform/UserDefaults.h"
#include "homebrew/BrewCommandLineExecutor.h"
#include "process/ShellExecutor.h"
#include "releasenotes/HomebrewCaskInfoQuerying.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesPipeline.h"
#include "releasenotes/ReleaseNotesRecorder.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "releasenotes/TandrelAI.h"
#include "settings/PreferencesStore.h"
#include "sources/AppStoreProvider.h"
#include "sources/ConfigManager.h"
#include "sources/CustomRuleProvider.h"
#include "sources/GitHubClassificationCache.h"
#include "sources/GitHubProvider.h"
#include "sources/GitHubReleaseService.h"
#include "sources/GitHubRepositoryEvidence.h"
#include "sources/GoogleUpdateProvider.h"
#include "sources/HomebrewProvider.h"
#include "sources/MasOutdatedCache.h"
#include "sources/SourceRegistry.h"
#include "sources/SparkleProvider.h"
#include "sources/TypedPlanHostTable.h"
#include "sources/UnknownFallbackCheckService.h"
#include "sources/VendorMaintenanceFeedCheck.h"

namespace tandrel {

namespace {

// The release-notes resolver's view of the cask index: the catalogue record of one cask.
class CaskIndexInfo final : public HomebrewCaskInfoQuerying {
public:
    explicit CaskIndexInfo(std::shared_ptr<HomebrewCaskIndex> index) : index_(std::move(index)) {}
    std::optional<CaskInfo> caskInfo(std::string_view token) override {
        auto info = index_->caskInfo(std::string(token));
        // A cask the index has no record of yields no value, not a record with empty fields. For a
        // known cask only the homepage and the download URL are passed on.
        if (!info) return std::nullopt;
        return CaskInfo{info->homepage, info->url};
    }

private:
    std::shared_ptr<HomebrewCaskIndex> index_;
};

// The check run's refresh of the catalogue entries of the casks it checks.
class CaskIndexFacts final : public CaskFactsRefreshing {
public:
    explicit CaskIndexFacts(std::shared_ptr<HomebrewCaskIndex> index) : index_(std::move(index)) {}
    void startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) override {
        // The caller's stop token goes along with the request, so ending the check run also
        // reaches the refresh it started.
        index_->startRefreshingCaskInfos(tokens, stop);
    }
    void awaitCatalogue() override { index_->waitForLoad(); }

private:
    std::shared_ptr<HomebrewCaskIndex> index_;
};

// The history view's cask names: the cask index's token map.
class CaskIndexHistoryNames final : public HistoryCaskNames {
public:
    explicit CaskIndexHistoryNames(std::shared_ptr<HomebrewCaskIndex> index) : index_(std::move(index)) {}
    bool isLoaded() override { return index_->isLoaded(); }
    // The caller decides whether to force the load, unlike the job facts in caskFacts(), which
    // pass false.
    void ensureLoaded(bool force) override { index_->ensureLoaded(force); }
    std::map<std::string, std::vector<std::string>> tokenToAppNames() override { return index_->tokenToAppNames(); }

private:
    std::shared_ptr<HomebrewCaskIndex> index_;
};

// A shared reference to an object the graph owns for longer than every holder of the reference.
template <class T>
std::shared_ptr<T> unowned(T& object) {
    // The aliasing constructor with an empty owner gives a pointer that is not null but has no
    // control block: its use count is 0 and dropping the last copy deletes nothing. The object
    // must therefore outlive every copy, and a weak_ptr made from one counts as expired from the
    // start.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

// The hosts the plan builders compare with, from the endpoint table as loaded when a provider is made.
std::function<TypedPlanHosts()> planHostsOf(std::shared_ptr<ConfigManager> config) {
    // The function owns a share of the configuration manager, so it can be stored in factories and
    // called at any later time. Each call reads the table again; nothing is remembered between
    // calls.
    return [config = std::move(config)] {
        TypedPlanHosts hosts;
        // With no endpoint table the hosts stay as default-constructed, and the caller still gets
        // a value to build with.
        if (auto endpoints = config->endpoints()) hosts = typedPlanHosts(*endpoints);
        return hosts;
    };
}

}  // namespace

// The members are initialised in the order the header declares them, not in the order written
// here. brewLocator_ has to stay declared before shell_, which is constructed from it.
SourcesAssembly::SourcesAssembly(const GraphServices& graph)
    : graph_(graph), http_(graph.options.http),
      brewLocator_(std::make_shared<const BrewLocator>(graph.options.homebrewLocations)),
      shell_(std::make_shared<BrewCommandLineExecutor>(graph.processRunner, brewLocator_)),
      configManager_(std::make_shared<ConfigManager>()), registry_(std::make_shared<SourceRegistry>()) {
    // This has to run first: makeReleaseNotes() copies caskIndex_ and appStoreLookup_, which are
    // still null until makeCaches() has set them.
    makeCaches();
    makeReleaseNotes();
}

// Defaulted here and not in the header, where the types held by unique_ptr are only
// forward-declared; deleting them needs their full definitions, which this file includes.
SourcesAssembly::~SourcesAssembly() = default;

void SourcesAssembly::makeCaches() {
    const TandrelAppOptions& options = graph_.options;
    // The graph keeps ownership of the clock. This non-owning pointer serves the index, the
    // inventory and the Homebrew cache, whose options take a shared_ptr.
    const std::shared_ptr<Clock> clock = unowned(graph_.clock);
    HomebrewCaskIndex::Options indexOptions;
    indexOptions.temporaryFolder = options.paths.temporary;
    indexOptions.httpClient = http_;
    indexOptions.shellExecutor = shell_;
    indexOptions.brewCommand = options.brewCommand;
    indexOptions.clock = clock;
    indexOptions.wallClock = options.wallClock;
    // The index comes before the inventory, the cache and the two adapters below, because each of
    // them is given this pointer when it is made. Moving it further down would hand them null.
    caskIndex_ = std::make_shared<HomebrewCaskIndex>(std::move(indexOptions));
    homebrewInventory_ = std::make_shared<HomebrewInventory>(
        HomebrewInventory::Options{caskIndex_, shell_, options.brewCommand, clock});
    HomebrewCache::Options cacheOptions;
    cacheOptions.index = caskIndex_;
    cacheOptions.clock = clock;
    cacheOptions.brewPath = options.brewCommand;
    cacheOptions.processRunner = graph_.processRunner;
    cacheOptions.shell = shell_;
    // One cache serves every Homebrew provider, so the architecture set through
    // homebrewCacheArchitecture applies to all of them and not to a single provider.
    homebrewCache_ = std::make_shared<HomebrewCache>(std::move(cacheOptions));
    maintenanceFeed_ = std::make_shared<VendorMaintenanceFeedCheck>(http_);
    masOutdated_ = std::make_shared<MasOutdatedCache>(MasToolConfiguration::standard(), graph_.processRunner, graph_.clock);
    appStoreLookup_ = std::make_shared<ITunesLookup>(http_);
    classificationCache_ =
        std::make_shared<GitHubClassificationCache>(options.paths.applicationSupport, options.wallClock);
    // Both adapters are owned here and handed out by reference, so those references are valid only
    // as long as this assembly.
    caskFactsRefresh_ = std::make_unique<CaskIndexFacts>(caskIndex_);
    historyCaskNames_ = std::make_unique<CaskIndexHistoryNames>(caskIndex_);
}

// The release notes of the views, resolved with the cask catalogue's homepages; the AI client and
// the pre-warm after every check run.
void SourcesAssembly::makeReleaseNotes() {
    const TandrelAppOptions& options = graph_.options;
    releaseNotesCache_ = std::make_unique<ReleaseNotesCache>(options.wallClock);
    // The recorder and the resolver below work on the same cache object. The recorder is what the
    // GitHub release services receive, so notes they record land where the resolver looks.
    releaseNotesRecorder_ = std::make_shared<ReleaseNotesRecorder>(*releaseNotesCache_);
    ReleaseNotesResolver::Services notes;
    notes.http = http_;
    notes.appStoreLookup = appStoreLookup_;
    // The resolver gets the index twice: through the adapter for a single cask's homepage and URL,
    // and directly as the catalogue.
    notes.caskIndex = std::make_shared<CaskIndexInfo>(caskIndex_);
    notes.caskCatalog = caskIndex_;
    releaseNotesResolver_ = std::make_unique<ReleaseNotesResolver>(*releaseNotesCache_, shell_, std::move(notes));
    releaseNotesFetcher_ = std::make_unique<RemoteReleaseNotesFetcher>(http_, options.wallClock);
    // The pipeline is built from references to the resolver and the fetcher, so both must exist
    // before this line.
    releaseNotesPipeline_ = std::make_unique<ReleaseNotesPipeline>(*releaseNotesResolver_, *releaseNotesFetcher_);

    TandrelAI::Options aiOptions;
    // The host is read from the user defaults once, while the assembly is being built.
    aiOptions.endpointHost = graph_.defaults.stringForKey(kAIServiceHostKey);
    aiOptions.cacheFolder = options.paths.applicationSupport;
    aiOptions.http = http_;
    aiOptions.clock = &graph_.clock;
    aiOptions.wallClock = options.wallClock;
    ai_ = std::make_unique<TandrelAI>(std::move(aiOptions));
    // Made last because it takes the pipeline and the AI client by dereferencing their pointers,
    // which must already be set.
    prewarm_ = UpdatePrewarmCoordinator::create(UpdatePrewarmCoordinator::Dependencies{
        *graph_.preferences, graph_.main(), graph_.clock, *releaseNotesPipeline_, *ai_});
}

void SourcesAssembly::cancelReleaseNotesWork() {
    // The pre-warm is stopped before the AI requests. In the opposite order, a pre-warm still
    // running could start a new request just after the current ones were cancelled.
    prewarm_->cancelAll();
    ai_->cancelRequests();
}

// Builds the same reader the factories use and calls it at once, so the result follows the same
// rules as a provider's hosts, including the defaults when no table is loaded.
TypedPlanHosts SourcesAssembly::planHosts() const { return planHostsOf(configManager_)(); }

BrewJobCaskFacts SourcesAssembly::caskFacts() const {
    BrewJobCaskFacts facts;
    // Each function holds its own share of the index instead of a pointer to this assembly, so the
    // facts can be copied into jobs and keep the index alive.
    facts.isLoaded = [index = caskIndex_] { return index->isLoaded(); };
    // Passing false asks only for a catalogue that is loaded, without forcing a new load.
    facts.ensureLoaded = [index = caskIndex_] { index->ensureLoaded(false); };
    facts.isPackageInstaller = [index = caskIndex_](const std::string& token) { return index->installsPackage(token); };
    facts.isPackageBased = [index = caskIndex_](const std::string& token) { return index->isPackageBased(token); };
    return facts;
}

SourceProviderFactories SourcesAssembly::providerFactories() const {
    SourceProviderFactories factories;
    factories.processRunner = graph_.processRunner;
    // Local copies are made so that the lambdas below capture values and shared pointers, not
    // this.
    const HttpClient http = http_;
    const auto hostsOf = planHostsOf(configManager_);
    factories.appStore = [http, hostsOf, masOutdated = masOutdated_, runner = graph_.processRunner](
                             const AppStoreProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        AppStoreProviderServices appStore;
        appStore.outdatedCache = masOutdated;
        appStore.processRunner = runner;
        appStore.httpClient = http;
        // hostsOf() is called inside the factory, so it runs for each provider. Calling it outside
        // and capturing the result would freeze the hosts at the moment providerFactories() ran: a
        // table loaded afterwards would never reach the plan builders.
        appStore.planBuilder = std::make_shared<AppStoreTypedPlanBuilder>(hostsOf());
        return std::make_shared<AppStoreProvider>(arguments, std::move(appStore));
    };
    factories.sparkle = [http, hostsOf](const SparkleProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<SparkleProvider>(arguments, http, std::make_shared<SparkleTypedPlanBuilder>(hostsOf()));
    };
    factories.homebrew = [http, hostsOf, index = caskIndex_, cache = homebrewCache_, maintenance = maintenanceFeed_](
                             const HomebrewProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        HomebrewProvider::Dependencies dependencies;
        dependencies.cache = cache;
        dependencies.index = index;
        dependencies.planBuilder = std::make_shared<HomebrewTypedPlanBuilder>(hostsOf());
        // The provider sees the maintenance feed only as this function, which shares ownership of
        // the one feed check, so all Homebrew providers use the same instance.
        dependencies.maintenance = [maintenance](const AppInstallation& installation, std::string_view token,
                                                 std::stop_token stop) {
            return maintenance->checkTableauMaintenanceOrUnavailable(installation, token, stop);
        };
        dependencies.httpClient = http;
        return std::make_shared<HomebrewProvider>(arguments.architectureContext, std::move(dependencies),
                                                  arguments.identity);
    };
    factories.homebrewCacheArchitecture = [cache = homebrewCache_](const ArchitectureContext& architecture) {
        // Changes the shared cache and makes no provider; it captures the same cache object that
        // the homebrew factory hands to its providers.
        cache->setArchitectureContext(architecture);
    };
    factories.custom = [http, hostsOf](const CustomRuleProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return CustomRuleProvider::make(arguments, http, std::make_shared<CustomRuleTypedPlanBuilder>(hostsOf()));
    };
    factories.googleUpdate = [http, hostsOf, index = caskIndex_](
                                 const GoogleUpdateProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<GoogleUpdateProvider>(
            arguments, GoogleUpdateProviderDependencies{
                           .httpClient = http,
                           .homepageForToken = [index](std::string_view token) {
                               // The index takes an owned string here, so the view is copied for
                               // the lookup.
                               return index->homepageURLForToken(std::string(token));
                           },
                           .planBuilder = std::make_shared<GoogleUpdateTypedPlanBuilder>(hostsOf()),
                       });
    };
    // Fills in the two remaining factories, github and unknownFallback, in the same struct before
    // it is returned.
    addGitHubFactories(factories);
    return factories;
}

// The GitHub provider's and the unknown-source fallback's factories.
void SourcesAssembly::addGitHubFactories(SourceProviderFactories& factories) const {
    const auto hostsOf = planHostsOf(configManager_);
    // Every GitHub release service of the process (the provider's, and the fallback's own) shares
    // the classification cache, the rate limit in the user defaults, the release-notes recorder
    // and the cask index's homepages.
    GitHubReleaseServiceDependencies gitHub;
    gitHub.http = http_;
    // Non-owning, as with the clock: the graph's defaults must outlive every release service made
    // from these dependencies.
    gitHub.defaults = unowned(graph_.defaults);
    gitHub.classificationCache = classificationCache_;
    gitHub.releaseNotes = releaseNotesRecorder_;
    // The homepage is looked up by bundle identifier and name together, while the token lookup
    // below goes by bundle identifier alone.
    gitHub.caskHomepage = [index = caskIndex_](std::string_view bundleIdentifier, std::string_view name) {
        return index->homepageURL(bundleIdentifier, name);
    };
    gitHub.caskToken = [index = caskIndex_](std::string_view bundleIdentifier) { return index->caskToken(bundleIdentifier); };
    gitHub.wallClock = graph_.options.wallClock;
    // The per-application architecture overrides come from the settings store.
    gitHub.architectureOverrides = graph_.preferences;
    // Called once, after all the dependencies are filled in. The resulting factory goes to both
    // the GitHub provider and the fallback, which is how their services come to share the same
    // caches and recorder.
    const GitHubReleaseServiceFactory gitHubServices = GitHubReleaseService::factory(gitHub);
    factories.github = [gitHubServices, hostsOf](const GitHubProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        return std::make_shared<GitHubProvider>(
            arguments, GitHubProviderDependencies{
                           .makeReleaseService = gitHubServices,
                           .electronUpdaterRepository = electronUpdaterRepository,
                           .planBuilder = std::make_shared<GitHubTypedPlanBuilder>(hostsOf()),
                       });
    };

    UnknownFallbackCheckServiceDependencies fallback;
    fallback.http = http_;
    fallback.makeGitHubService = gitHubServices;
    fallback.appStoreLookup = appStoreLookup_;
    fallback.wallClock = graph_.options.wallClock;
    fallback.architectureOverrides = graph_.preferences;
    // The plan builder takes the hosts as loaded when the provider is made, like the others.
    factories.unknownFallback = [hostsOf, dependencies = std::move(fallback)](
                                    const UnknownFallbackProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        // Two calls in one: providerFactory() returns a function, which is invoked immediately
        // with the arguments. It is rebuilt for each provider so that the plan builder gets
        // current hosts, while the captured dependencies are reused and so must not be moved from.
        return UnknownFallbackCheckService::providerFactory(dependencies,
                                                            std::make_shared<UnknownTypedPlanBuilder>(hostsOf()))(arguments);
    };
}

}  // namespace tandrel
