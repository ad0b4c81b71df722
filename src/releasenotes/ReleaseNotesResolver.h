#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/HttpClient.h"
#include "model/AppSourceType.h"
#include "base/Url.h"
#include "library/ITunesLookup.h"
#include "model/ReleaseNotesResult.h"
#include "model/SparkleAppcast.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/ReleaseNotesFeedEntry.h"

namespace tandrel {

class HomebrewCaskCatalogQuerying;
class HomebrewCaskInfoQuerying;
class ReleaseNotesDiscoveryEngine;
class ShellExecutor;

// Hosts and limits of the release-notes strategies.
struct ReleaseNotesResolverOptions {
    // The web search engine's HTML results host and its own domain (redirect links).
    std::string searchHost = "html.duckduckgo.com";
    std::string searchEngineDomain = "duckduckgo.com";
    std::vector<std::string> excludedSearchDomains = {"google.com", "bing.com", "duckduckgo.com", "yahoo.com",
                                                      "search.yahoo.com"};
    std::string gitHubAPIBase = "https://api.github.com";
    std::string gitHubWebHost = "github.com";
    std::string gitHubPagesDomain = "github.io";
    std::string gitHubUserContentName = "githubusercontent";
    std::string appStoreWebHost = "apps.apple.com";
    std::chrono::milliseconds pageTimeout{10'000};
    std::chrono::milliseconds gitHubTimeout{60'000};
    std::size_t maxPageBytes = 8 * 1024 * 1024;
};

// What the strategies use of other services.
struct ReleaseNotesResolverServices {
    HttpClient http = HttpClient();
    std::shared_ptr<const ITunesLookup> appStoreLookup;  // made over `http` when empty
    std::shared_ptr<HomebrewCaskInfoQuerying> caskIndex;  // no cask metadata when empty
    ReleaseNotesResolverOptions options;
    std::shared_ptr<HomebrewCaskCatalogQuerying> caskCatalog;  // no cask homepage when empty
    std::shared_ptr<ReleaseNotesDiscoveryEngine> discoveryEngine;  // made over `http` when empty
};

// The one object that finds release notes. It keeps no state between resolutions (what persists
// is in the cache); its strategies run on the calling thread and block only on their own fetches,
// so several resolutions run at once without waiting on each other.
//
// The static operations are pure: version matching, and taking feeds and pages apart.
class ReleaseNotesResolver {
public:
    struct NormalizedVersion {
        std::string version;  // exactly three dot-separated numeric parts, as written ("2.01.0")
        std::optional<std::string> build;

        bool operator==(const NormalizedVersion&) const = default;
    };

    // A heading of a page: the byte range of the whole heading element and its trimmed inner text.
    struct Heading {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::string text;
    };

    struct VersionSection {
        std::string text;
        bool versionMatched = false;
    };

    using Options = ReleaseNotesResolverOptions;
    using Services = ReleaseNotesResolverServices;

    // One page download: the body (empty on failure) and the response (absent when the request
    // failed). Callers accept only 2xx answers.
    struct PageFetch {
        std::string body;
        std::optional<HttpResponse> response;

        bool succeeded() const;
    };

    struct SparkleChoice {
        SparkleAppcastItem item;
        bool versionMatched = false;
    };

    struct FeedEntryChoice {
        ReleaseNotesFeedEntry entry;
        bool versionMatched = false;
    };

    struct HomebrewMetadata {
        std::optional<Url> homepageURL;
        std::optional<Url> downloadURL;
    };

    struct GitHubRepo {
        std::string owner;
        std::string repo;

        bool operator==(const GitHubRepo&) const = default;
    };

    struct GitHubRelease {
        std::string tag;
        std::optional<std::string> body;  // trimmed
        std::optional<Url> htmlURL;
        bool versionMatched = false;
    };

    ReleaseNotesResolver(ReleaseNotesCache& cache, std::shared_ptr<ShellExecutor> shellExecutor,
                         Services services = {});

    ReleaseNotesCache& cache() const { return cache_; }
    const std::shared_ptr<ShellExecutor>& shellExecutor() const { return shellExecutor_; }

    // --- version rules ---
    static std::optional<NormalizedVersion> normalizedVersion(std::string_view text);
    static bool versionMatches(std::string_view a, std::string_view b);
    static std::vector<std::string> versionNumbers(std::string_view text);
    static bool textMentionsVersion(std::string_view version, std::string_view text);

    // --- addresses ---
    // An absolute http or https URL, or nothing: the only kind of address the resolver offers as
    // release notes or follows from a page or feed.
    static std::optional<Url> webURL(std::string_view text);
    static bool isWebURL(const Url& url);

    // --- feed and page extraction ---
    static const std::vector<std::string_view>& feedContentTypes();
    static std::vector<Url> feedLinks(std::string_view html, const Url& pageURL);
    static std::vector<Url> commonFeedURLs(const Url& homepage);
    static std::vector<Url> releaseNotesLinks(std::string_view html, const Url& pageURL);
    static int linkScore(std::string_view href, std::string_view linkText, std::string_view ariaLabel,
                         std::string_view title);
    static std::vector<Url> uniqueURLs(const std::vector<Url>& urls);
    static bool looksLikeJSON(std::string_view body, const std::optional<std::string>& contentType);
    static std::vector<ReleaseNotesFeedEntry> parseJSONFeed(std::string_view body);
    // JSON Feed when the body looks like JSON, else RSS or Atom.
    static std::vector<ReleaseNotesFeedEntry> parseFeed(std::string_view body,
                                                        const std::optional<std::string>& contentType);
    static bool looksLikeReleaseNotesPage(std::string_view html);
    static std::optional<VersionSection> versionSectionText(std::string_view html,
                                                            const std::optional<std::string>& targetVersion);
    static std::optional<std::string> firstTagText(std::string_view tag, std::string_view html);
    static std::vector<std::string> headingTexts(std::string_view html);
    static std::vector<Heading> headings(std::string_view html);
    static std::vector<Heading> pseudoHeadings(std::string_view html);
    static std::string sectionText(std::string_view html, const std::vector<Heading>& headings, std::size_t index);

    // --- page fetching and the web search ---
    // A GET with a browser User-Agent, the caller's Accept value, the page time-out and body cap.
    // Only http and https addresses without credentials are fetched (redirects likewise); anything
    // else, and every transport failure, gives an empty body and no response. With keepScheme, a
    // redirect from https to http is refused as well (feeds).
    PageFetch fetchPage(const Url& url, std::string_view accept, std::stop_token stop = {},
                        bool keepScheme = false) const;
    // The body as text: the declared charset, then UTF-8, UTF-16 (only with a byte-order mark or
    // NUL bytes in alternate places), Windows-1252 and ISO Latin 1, each decoded strictly. Nothing
    // for a body without readable text or a response whose type is not text.
    static std::optional<std::string> decodePageText(std::string_view body, const std::optional<HttpResponse>& response);
    // The text of a successful fetch with a body, or nothing.
    static std::optional<std::string> pageText(const PageFetch& fetch);

    std::optional<ReleaseNotesResult> webSearch(const AppUpdateContext& context, std::vector<std::string>& evidence,
                                                std::stop_token stop = {}) const;
    std::vector<std::string> webSearchQueries(const AppUpdateContext& context) const;
    std::vector<Url> searchResultURLs(std::string_view query, std::stop_token stop = {}) const;
    std::vector<Url> parseSearchResults(std::string_view page) const;
    // The links of the result titles, as the pattern
    // <a[^>]+class=['"][^'"]*result__a[^'"]*['"][^>]+href=['"]([^'"]+)['"] (any case) gives them,
    // read in time linear in the page instead of the pattern's nested backtracking.
    static std::vector<std::string> searchResultTitleLinks(std::string_view page);
    std::optional<Url> unwrapSearchResultLink(std::string_view link) const;
    std::optional<Url> absoluteSearchResultURL(std::string_view link) const;
    bool isExcludedSearchHost(std::string_view lowerCasedHost) const;

    // --- Sparkle and App Store ---
    ReleaseNotesResult resolveSparkle(const AppUpdateContext& context, std::vector<std::string>& evidence,
                                      std::stop_token stop = {}) const;
    static std::optional<Url> sparkleFeedURL(const AppUpdateContext& context);
    static std::optional<SparkleChoice> selectSparkleItem(const std::vector<SparkleAppcastItem>& items,
                                                          const std::optional<std::string>& targetVersion,
                                                          bool allowsPrerelease);
    static bool isSparkleFeedStale(const SparkleChoice& choice, const AppUpdateContext& context,
                                   std::string_view latestFeedVersion);
    static bool isNewerSparkleItem(const SparkleAppcastItem& a, const SparkleAppcastItem& b);

    ReleaseNotesResult resolveAppStore(const AppUpdateContext& context, std::vector<std::string>& evidence,
                                       std::stop_token stop = {}) const;
    ReleaseNotesResult makeAppStoreResult(const AppUpdateContext& context, const ITunesLookup::Result& record,
                                          std::vector<std::string>& evidence) const;
    static bool appStoreVersionMatches(const AppUpdateContext& context, const ITunesLookup::Result& record);

    // --- homepage feed and fallback pages ---
    std::optional<ReleaseNotesResult> resolveHomepageFeed(const Url& homepage,
                                                          const std::optional<std::string>& targetVersion,
                                                          std::vector<std::string>& evidence,
                                                          std::stop_token stop = {}) const;
    std::optional<ReleaseNotesResult> resolveHomepageFallback(const Url& homepage,
                                                              const std::optional<std::string>& targetVersion,
                                                              std::vector<std::string>& evidence,
                                                              std::stop_token stop = {}) const;
    static std::optional<FeedEntryChoice> selectFeedEntry(const std::vector<ReleaseNotesFeedEntry>& entries,
                                                          const std::optional<std::string>& targetVersion);
    static const std::vector<std::string_view>& fallbackReleaseNotesPaths();

    // --- Homebrew and GitHub ---
    ReleaseNotesResult resolveHomebrew(const AppUpdateContext& context, std::vector<std::string>& evidence,
                                       std::stop_token stop = {}) const;
    std::optional<HomebrewMetadata> fetchHomebrewMetadata(std::string_view token) const;
    std::optional<GitHubRepo> findGitHubRepo(const std::vector<std::optional<Url>>& urls) const;
    std::optional<GitHubRepo> parseGitHubRepo(const std::optional<Url>& url) const;
    std::optional<GitHubRelease> fetchGitHubRelease(std::string_view owner, std::string_view repo,
                                                    const std::optional<std::string>& targetVersion,
                                                    std::string_view token, std::vector<std::string>& evidence,
                                                    std::stop_token stop = {}) const;
    std::optional<GitHubRelease> fetchGitHubReleaseByTag(std::string_view owner, std::string_view repo,
                                                         std::string_view tag,
                                                         const std::optional<std::string>& targetVersion,
                                                         std::stop_token stop = {}) const;

    // --- resolution ---
    // Cache, the strategy of the application's source, the cross-source chain when that gave no
    // version-matched text, and the store. Every failure is carried inside the result.
    ReleaseNotesResult resolve(const AppUpdateContext& context, std::stop_token stop = {}) const;
    static ReleaseNotesSourceType sourceKey(AppSourceType type);

    // --- the cross-source chain ---
    // Hands one step's result to the chain: true when it ends the chain.
    using StepEvaluation = std::function<bool(std::optional<ReleaseNotesResult> result, std::string_view label)>;

    ReleaseNotesResult resolveUnknownApp(const AppUpdateContext& context, std::vector<std::string>& evidence,
                                         std::stop_token stop = {}) const;
    ReleaseNotesResult resolveCustom(const AppUpdateContext& context, std::vector<std::string>& evidence,
                                     std::stop_token stop = {}) const;
    std::optional<ReleaseNotesResult> lookupITunesNotes(const AppUpdateContext& context,
                                                        std::vector<std::string>& evidence,
                                                        std::stop_token stop = {}) const;
    void heuristicDiscovery(const AppUpdateContext& context, const std::optional<Url>& homepage,
                            std::vector<std::string>& evidence, const StepEvaluation& evaluate,
                            std::stop_token stop = {}) const;
    static bool hasUsableText(const ReleaseNotesResult& result);

    // No text, no address, source none, not matched, confidence 0, the evidence so far.
    static ReleaseNotesResult failureResult(std::string reason, const std::vector<std::string>& evidence);

private:
    ReleaseNotesCache& cache_;
    std::shared_ptr<ShellExecutor> shellExecutor_;
    Services services_;
};

}  // namespace tandrel
