#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/HttpClient.h"
#include "library/ITunesLookup.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/SparkleAppcast.h"
#include "sources/CuratedPublisherFeed.h"
#include "sources/GitHubReleaseResolving.h"
#include "sources/SourceAdapters.h"
#include "sources/TimedAnswerCache.h"
#include "sources/UnknownFallbackChecking.h"
#include "sources/UnknownFallbackProvider.h"

namespace tandrel {

// What one detection service is built with, fixed for its life.
struct UnknownFallbackCheckServiceSettings {
    ArchitectureContext architectureContext;
    bool showBetaUpdates = false;
    bool enableGitHub = true;  // whether the service gets a GitHub release service of its own
};

// What the detection services of the process share.
struct UnknownFallbackCheckServiceDependencies {
    HttpClient http;
    // Builds the service's own GitHub release service (empty version-branch table). Required when
    // GitHub is enabled.
    GitHubReleaseServiceFactory makeGitHubService;
    // The App Store lookup; none: the App Store step finds nothing.
    std::shared_ptr<const ITunesLookup> appStoreLookup;
    std::shared_ptr<const ArchitectureOverrideReading> architectureOverrides;
    CuratedPublisherFeed curatedFeed;
    // Seconds since 1970; none: the system clock.
    std::function<double()> wallClock;
};

// Looks for update metadata of an application whose source is unknown: the curated publisher's
// feed for the one curated application, else the application's own Sparkle feed, its
// electron-updater feed, the App Store and GitHub, in that order, the first answer winning.
// Answers, answers of nothing included, are kept for 30 minutes per installation. A step that
// could not ask (transport failure, an answer outside 2xx, a rate limit) is logged and skipped;
// when no step found an update and one of them could not ask, nothing is cached, so the next
// detection asks again. When, besides, no source answered at all (the feeds, the App Store; a
// GitHub search that found nothing cannot tell whether it reached GitHub), the detection fails
// with the last failure: "no update" is only said by a source that was reached.
// Thread-safe: one lock guards the cache and is never held across a request.
class UnknownFallbackCheckService final : public UnknownFallbackChecking {
public:
    static constexpr std::string_view logCategory = "UnknownSource";
    static constexpr double cacheTTL = 1800;
    static constexpr std::size_t maxCachedResults = 200;
    static constexpr std::size_t maxFeedBytes = 8 * 1024 * 1024;
    static constexpr std::string_view browserUserAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";

    struct CacheKey {
        std::string bundleIdentifier;
        std::string version;
        std::optional<std::string> buildNumber;
        std::optional<double> lastModified;
        CPUArchitecture hardwareArch = CPUArchitecture::arm64;

        auto operator<=>(const CacheKey&) const = default;
        bool operator==(const CacheKey&) const = default;
    };
    using StepResult = std::expected<std::optional<AppUpdateInfo>, ProviderError>;

    UnknownFallbackCheckService(const UnknownFallbackCheckServiceSettings& settings,
                                UnknownFallbackCheckServiceDependencies dependencies);

    // The unknown-source adapter's factory: each registration gets a new provider over a new service
    // built from the adapter's arguments (architecture, beta setting, GitHub switch).
    static std::function<std::shared_ptr<UpdateProvider>(const UnknownFallbackProviderArguments&)> providerFactory(
        UnknownFallbackCheckServiceDependencies dependencies, std::shared_ptr<UnknownTypedPlanBuilding> planBuilder);

    StepResult detect(const AppInstallation& installation, std::stop_token stop) override;

    // ---- the steps ----
    StepResult checkCuratedPublisherFeed(const AppInstallation& installation, std::stop_token stop);
    static StepResult parseCuratedPublisherFeed(std::string_view body, const AppInstallation& installation,
                                                bool showBetaUpdates, const CuratedPublisherFeed& curated);
    // Each of these sets *reached (when given) once its source answered; a step with nothing to
    // ask (no feed, no configuration) leaves it alone.
    StepResult checkSparkleFeed(const AppInstallation& installation, std::stop_token stop, bool* reached = nullptr);
    std::optional<SparkleAppcastItem> selectAppcastItem(const std::vector<SparkleAppcastItem>& items) const;
    StepResult checkElectronUpdater(const AppInstallation& installation, std::stop_token stop,
                                    bool* reached = nullptr);
    StepResult checkAppStore(const AppInstallation& installation, std::stop_token stop, bool* reached = nullptr);
    static std::optional<AppUpdateInfo> makeAppStoreUpdateInfo(const AppInstallation& installation,
                                                               const ITunesLookup::Result& result);

    // ---- the answer cache ----
    CacheKey cacheKey(const AppInstallation& installation) const;
    std::optional<std::optional<AppUpdateInfo>> cachedResult(const CacheKey& key);
    void storeResult(const CacheKey& key, const std::optional<AppUpdateInfo>& info);

    bool hasGitHubService() const { return githubService_ != nullptr; }

private:
    double now() const;
    // A GET of a publisher's feed: the body of a 2xx answer, none for another success than 200,
    // a failure for a transport error or an answer outside 2xx. Redirects never go from https to
    // http; finalURL, when given, receives the address that answered.
    std::expected<std::optional<std::string>, ProviderError> fetchFeed(const Url& url, std::string_view accept,
                                                                       std::stop_token stop,
                                                                       std::optional<Url>* finalURL = nullptr) const;

    const UnknownFallbackCheckServiceSettings settings_;
    const UnknownFallbackCheckServiceDependencies dependencies_;
    const std::shared_ptr<GitHubReleaseResolving> githubService_;

    std::mutex mutex_;
    TimedAnswerCache<CacheKey> cachedResults_{cacheTTL, maxCachedResults};
};

}  // namespace tandrel
