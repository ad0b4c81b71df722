#pragma once

#include <memory>

#include "app/assembly/Graph.h"
#include "base/HttpClient.h"
#include "homebrew/VerifiedPackageCaskJobHandler.h"
#include "model/TypedPlanHosts.h"
#include "sources/SourceAdapters.h"

namespace tandrel {

class CaskFactsRefreshing;
class ConfigManager;
class BrewCommandLineExecutor;
class BrewLocator;
class GitHubClassificationCache;
class HistoryCaskNames;
class HomebrewCache;
class HomebrewCaskIndex;
class HomebrewInventory;
class ITunesLookup;
class MasOutdatedCache;
class ReleaseNotesCache;
class ReleaseNotesPipeline;
class ReleaseNotesRecorder;
class ReleaseNotesResolver;
class RemoteReleaseNotesFetcher;
class SourceRegistry;
class TandrelAI;
class UpdatePrewarmCoordinator;
class VendorMaintenanceFeedCheck;
struct BrewJobCaskFacts;

// The update sources and what they share: the web client, the sources' brew and tool command
// lines, the Homebrew cask index, inventory and cache, the App Store, GitHub and maintenance
// caches, the release notes (resolver, fetcher, pipeline), the AI client with the pre-warm that
// follows every check run, the endpoint configuration and the providers' registry, and the
// providers' factories over all of them. Built before everything that checks or installs,
// destroyed after it. Main thread.
class SourcesAssembly {
public:
    // The user-defaults key naming the AI service's host (none: the AI features are unavailable).
    static constexpr std::string_view kAIServiceHostKey = "aiServiceHost";

    explicit SourcesAssembly(const GraphServices& graph);
    ~SourcesAssembly();
    SourcesAssembly(const SourcesAssembly&) = delete;
    SourcesAssembly& operator=(const SourcesAssembly&) = delete;

    const HttpClient& http() const { return http_; }
    // The one locator of brew (the configured prefixes, Linux Homebrew's, then PATH).
    const std::shared_ptr<const BrewLocator>& brewLocator() const { return brewLocator_; }
    // The brew command lines of the sources and the Homebrew lists, run without a shell (120 s each).
    const std::shared_ptr<BrewCommandLineExecutor>& shell() const { return shell_; }
    const std::shared_ptr<HomebrewCaskIndex>& caskIndex() const { return caskIndex_; }
    const std::shared_ptr<HomebrewInventory>& homebrewInventory() const { return homebrewInventory_; }
    const std::shared_ptr<MasOutdatedCache>& masOutdated() const { return masOutdated_; }
    const std::shared_ptr<const ITunesLookup>& appStoreLookup() const { return appStoreLookup_; }
    const std::shared_ptr<GitHubClassificationCache>& classificationCache() const { return classificationCache_; }
    const std::shared_ptr<ConfigManager>& configManager() const { return configManager_; }
    const std::shared_ptr<SourceRegistry>& registry() const { return registry_; }
    // The hosts the plan builders and the executors compare with, from the endpoint table as it
    // is loaded now.
    TypedPlanHosts planHosts() const;

    // The check run's refresh of the catalogue entries of the casks it checks.
    CaskFactsRefreshing& caskFactsRefresh() const { return *caskFactsRefresh_; }
    // What Homebrew jobs and plans ask of the cask index.
    BrewJobCaskFacts caskFacts() const;
    // The history view's cask names.
    HistoryCaskNames& historyCaskNames() const { return *historyCaskNames_; }

    ReleaseNotesResolver& releaseNotesResolver() const { return *releaseNotesResolver_; }
    ReleaseNotesPipeline& releaseNotesPipeline() const { return *releaseNotesPipeline_; }
    RemoteReleaseNotesFetcher& releaseNotesFetcher() const { return *releaseNotesFetcher_; }
    // The AI client (its host is a setting; the queries carry no credential) and the pre-warm
    // coordinator that follows every check run with the pipeline and, a minute later, the AI finder.
    TandrelAI& ai() const { return *ai_; }
    const std::shared_ptr<UpdatePrewarmCoordinator>& prewarm() const { return prewarm_; }

    // The factories of every provider the engine's set-up runs make.
    SourceProviderFactories providerFactories() const;

    // The release-notes work of the last check run ends: its pre-warms start nothing more and the
    // AI requests under way end at once.
    void cancelReleaseNotesWork();

private:
    void makeCaches();
    void makeReleaseNotes();
    void addGitHubFactories(SourceProviderFactories& factories) const;

    const GraphServices graph_;
    HttpClient http_;
    std::shared_ptr<const BrewLocator> brewLocator_;
    std::shared_ptr<BrewCommandLineExecutor> shell_;
    std::shared_ptr<ConfigManager> configManager_;
    std::shared_ptr<SourceRegistry> registry_;
    std::unique_ptr<ReleaseNotesCache> releaseNotesCache_;
    std::shared_ptr<HomebrewCaskIndex> caskIndex_;
    std::shared_ptr<HomebrewInventory> homebrewInventory_;
    std::shared_ptr<HomebrewCache> homebrewCache_;
    std::shared_ptr<VendorMaintenanceFeedCheck> maintenanceFeed_;
    std::shared_ptr<MasOutdatedCache> masOutdated_;
    std::shared_ptr<const ITunesLookup> appStoreLookup_;
    std::shared_ptr<GitHubClassificationCache> classificationCache_;
    std::shared_ptr<ReleaseNotesRecorder> releaseNotesRecorder_;
    std::unique_ptr<CaskFactsRefreshing> caskFactsRefresh_;
    std::unique_ptr<HistoryCaskNames> historyCaskNames_;
    std::unique_ptr<RemoteReleaseNotesFetcher> releaseNotesFetcher_;
    std::unique_ptr<ReleaseNotesResolver> releaseNotesResolver_;
    std::unique_ptr<ReleaseNotesPipeline> releaseNotesPipeline_;
    // Declared last: the pre-warm uses the pipeline and the AI client, so it ends before them.
    std::unique_ptr<TandrelAI> ai_;
    std::shared_ptr<UpdatePrewarmCoordinator> prewarm_;
};

}  // namespace tandrel
