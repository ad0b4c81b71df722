#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/HttpClient.h"
#include "base/SingleFlight.h"
#include "base/WorkerPool.h"
#include "process/ShellExecutor.h"
#include "homebrew/HomebrewCaskCatalog.h"
#include "library/HomebrewCaskCatalogQuerying.h"
#include "library/HomebrewCaskIndexing.h"
#include "homebrew/HomebrewCaskInfo.h"
#include "homebrew/HomebrewCaskMatching.h"
#include "homebrew/HomebrewCaskIndexLookup.h"
#include "homebrew/HomebrewCache.h"

namespace tandrel {

// The program's one picture of Homebrew casks: the catalogue (from Homebrew's cask catalogue,
// kept for a day in a cache file in the user's private temporary folder), the installed casks
// (from `brew list --cask` and `brew info`), the matching of applications to casks and the
// downloads of a cask by architecture. The composition root creates one and hands it to
// discovery, website resolution, the Homebrew provider and its cache, and the inventory.
//
// All maps are guarded by one mutex held only for synchronous stretches; downloads and brew runs
// happen outside it, so lookups keep answering from the previous maps while a load runs. Loads
// are shared: concurrent callers join the load in flight. Nothing here reports an error to its
// caller; what cannot be learnt is absent.
class HomebrewCaskIndex final : public HomebrewCaskIndexing,
                                public HomebrewCaskCatalogQuerying,
                                public HomebrewInstalledCaskListing,
                                public HomebrewCaskIndexLookup {
public:
    using CaskInfo = HomebrewCaskInfo;
    using CaskArchValues = HomebrewCaskArchValues;
    using CacheData = HomebrewCaskCatalog;

    static constexpr std::string_view kCacheFileName = "tandrel_cask_index_v13.json";
    static constexpr double kCacheTTLSeconds = 86400;
    static constexpr double kFreshnessSeconds = 3600;
    // A cache file dated further ahead than this counts as expired (a skewed clock or a planted
    // date must not keep it alive for ever).
    static constexpr double kFutureToleranceSeconds = 300;
    static constexpr std::string_view kCatalogHost = "formulae.brew.sh";
    static constexpr std::size_t kCatalogMaxBytes = 64 * 1024 * 1024;
    static constexpr std::size_t kCaskDocumentMaxBytes = 8 * 1024 * 1024;
    static constexpr int kInfoBatchSize = 40;
    static constexpr std::size_t kPrimeChunkSize = 8;

    struct Options {
        // The user's private temporary folder (Paths::temporary); the cache file lives there.
        std::filesystem::path temporaryFolder;
        HttpClient httpClient;
        // Runs the brew command lines (required).
        std::shared_ptr<ShellExecutor> shellExecutor;
        // The brew command: "brew" (found through the shell's PATH) or an absolute path.
        std::string brewCommand = "brew";
        // Ages the index (boot time). Absent: the shared boot clock.
        std::shared_ptr<Clock> clock;
        // Seconds since 1970, to age the cache file by its modification date. Empty: the system clock.
        std::function<double()> wallClock;
        // The running macOS major version, which picks a cask's download variation.
        std::int64_t macOSMajorVersion = 14;
        // Runs the live-version refreshes side by side. Absent: a small pool of the index's own.
        std::shared_ptr<WorkerPool> pool;
    };

    explicit HomebrewCaskIndex(Options options);
    HomebrewCaskIndex(const HomebrewCaskIndex&) = delete;
    HomebrewCaskIndex& operator=(const HomebrewCaskIndex&) = delete;

    std::filesystem::path cacheFile() const;

    // Loading. Returns at once when loaded less than an hour ago (unless forced); otherwise joins
    // the load in flight or runs one: the cache file, else the catalogue, then the installed casks.
    void ensureLoaded(bool force) override;
    bool isLoaded() override;
    // Waits for the first load (joining the one in flight, or running one); at once once loaded.
    void waitForLoad();

    // Matching and lookups; each waits for the first load.
    HomebrewStatus homebrewStatus(std::string_view bundleIdentifier, std::string_view appFileName) override;
    std::vector<HomebrewAdoptionCandidate> adoptionCandidates(const std::vector<std::string>& tokens,
                                                              const std::optional<std::string>& appName);
    std::optional<Url> homepageURL(std::string_view bundleIdentifier, std::string_view appName) override;
    std::optional<std::string> caskToken(std::string_view bundleIdentifier) override;
    std::optional<std::string> latestVersion(const std::string& token) override;
    std::optional<Url> homepageURLForToken(const std::string& token) override;

    // Installed casks and cask facts.
    HomebrewInstalledCasks installedCasks(bool force) override;
    std::optional<CaskInfo> caskInfo(const std::string& token);
    bool installsPackage(const std::string& lowercasedToken) override;
    bool isPackageBased(const std::string& lowercasedToken);
    // The bundle file names of an installed cask's "app" artifacts, first seen first.
    std::vector<std::string> appNames(const std::string& token);
    // Every cask token (lower case) with the application names its cask installs, as the index
    // holds them now (empty lists included); does not wait for a load.
    std::map<std::string, std::vector<std::string>> tokenToAppNames() const;

    // Refreshes the catalogue entries of the given casks from their own documents, 8 at a time in
    // ascending order; stops between chunks when `stop` is requested.
    void refreshCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop = {});
    // The same refresh on the index's own thread: returns once the tokens are marked pending, so
    // that waitUntilRefreshed holds a reader of their facts until their chunk has run. A refresh
    // started earlier and still running is stopped between its chunks first.
    void startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop = {});
    void waitUntilRefreshed(const std::string& token, std::stop_token stop) override;

    // Downloads for this Mac.
    std::optional<Url> downloadURL(const std::string& token, CPUArchitecture architecture) override;
    std::vector<UpdateArtifactCandidate> architectureArtifact(const std::string& token) override;

    // The steps of a load, public for the tests of each step.
    bool loadCacheFile();
    void downloadCatalog(std::stop_token stop = {});
    void primeLiveVersion(const std::string& token, std::stop_token stop = {});
    void refreshInstalledCasks(std::stop_token stop = {});

private:
    void load();
    double wallNow() const;
    // Lower-cases, sorts and drops repeats; each token counts as pending until runRefresh lets it go.
    std::vector<std::string> markRefreshPending(const std::vector<std::string>& tokens);
    void releaseRefreshPending(const std::vector<std::string>& tokens);
    void runRefresh(const std::vector<std::string>& pending, std::stop_token stop);

    Options options_;
    SingleFlight<int, bool> loadFlight_;

    mutable std::mutex mutex_;
    HomebrewCaskCatalog catalog_;
    HomebrewInstalledCaskMaps installed_;
    std::map<std::string, std::vector<std::string>> tokenToAppNames_;
    bool isLoaded_ = false;
    std::optional<double> lastRefresh_;
    std::map<std::string, int> refreshPending_;  // lower-cased token: refreshes still to reach it
    std::condition_variable_any refreshed_;

    std::mutex refreshThreadMutex_;
    // Last, so that it is stopped and joined before the state it uses goes.
    std::jthread refreshThread_;
};

}  // namespace tandrel
