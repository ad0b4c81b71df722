#pragma once

#include <compare>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/HttpClient.h"
#include "engine/ReleaseNotesFinding.h"

namespace tandrel {

class Clock;

// A failure of a summary, or of any query to the AI service. `description()` is shown to the user.
struct SummarizeError {
    enum class Kind {
        networkError,   // text: the transport's sentence
        apiError,       // code and text: the service's status and answer
        emptyResponse,  // the service answered without a usable summary
        unavailable,    // no service address is configured: nothing was sent
    };
    Kind kind = Kind::networkError;
    long code = 0;
    std::string text;

    static SummarizeError network(std::string text) { return {Kind::networkError, 0, std::move(text)}; }
    static SummarizeError api(long code, std::string text) { return {Kind::apiError, code, std::move(text)}; }
    std::string description() const;
    bool operator==(const SummarizeError&) const = default;
};

// A failure of the finder's answer handling. `description()` is shown to the user.
struct FinderError {
    enum class Kind { apiError, noResultsFound, emptyResponse };
    Kind kind = Kind::noResultsFound;
    long code = 0;
    std::string text;

    std::string description() const;
    bool operator==(const FinderError&) const = default;
};

// Release notes the AI service found on the web.
struct AIFinderResult {
    std::string notesText;                   // trimmed, never empty
    std::optional<std::string> sourceURL;    // as the service sent it: neither checked nor parsed
    std::optional<std::string> sourceTitle;

    bool operator==(const AIFinderResult&) const = default;
};

// A finder answer's failure: its own, or the query's.
using AIFinderFailure = std::variant<FinderError, SummarizeError>;
std::string description(const AIFinderFailure& failure);

struct TandrelAIOptions {
    // The host of the program's AI service; none (or empty): the AI features are unavailable and
    // send nothing. The queries carry no credential.
    std::optional<std::string> endpointHost;
    // The folder the two cache files live in (Application Support); none: caches in memory only.
    std::optional<std::filesystem::path> cacheFolder;
    HttpClient http;
    Clock* clock = nullptr;              // the waits between attempts; none: the boot-time clock
    std::function<double()> wallClock;   // seconds since 1970, for cache use dates; none: the system's
    std::size_t maxAnswerBytes = 1024 * 1024;
};

// The one client of the program's AI service: it summarises release notes and asks the service to
// find notes on the web, keeping both kinds of answers in files in Application Support. Calls for
// the same summary, or the same application and version, while one is under way share its request.
// Thread-safe; every call blocks until its answer is there (never on the main thread).
class TandrelAI final : public ReleaseNotesFinding {
public:
    using Options = TandrelAIOptions;

    struct CacheKey {
        std::string bundleId;
        std::string version;
        std::string contentHash;  // of the notes with their white space normalised

        auto operator<=>(const CacheKey&) const = default;
        bool operator==(const CacheKey&) const = default;
    };
    struct CacheEntry {
        std::string summary;
        double lastAccessedAt = 0;  // seconds since 1970

        bool operator==(const CacheEntry&) const = default;
    };
    struct FinderCacheKey {
        std::string bundleId;
        std::string version;

        auto operator<=>(const FinderCacheKey&) const = default;
        bool operator==(const FinderCacheKey&) const = default;
    };
    struct QueryResponse {
        std::string body;
        long status = 0;
        std::optional<std::string> cacheStatus;  // the "X-Cache" header
    };

    static constexpr std::string_view logCategory = "TandrelAI";
    static constexpr std::string_view endpointPath = "/functions/v1/ai-query";
    static constexpr std::string_view summaryCacheFileName = "ai-summary-cache.json";
    static constexpr std::string_view finderCacheFileName = "ai-finder-cache.json";
    static constexpr int maxRetries = 3;
    static constexpr std::size_t maxCacheEntries = 500;
    static constexpr double summaryTimeoutSeconds = 30;
    static constexpr double finderTimeoutSeconds = 60;
    // The earliest date the caches know: migrated summaries carry it, so they are pruned first.
    static constexpr double distantPastSince2001 = -63114076800.0;

    explicit TandrelAI(Options options);
    // Ends every wait and transfer under way; callers still blocked get their failure.
    ~TandrelAI() override;
    TandrelAI(const TandrelAI&) = delete;
    TandrelAI& operator=(const TandrelAI&) = delete;

    bool isAvailable() const;
    // Ends the waits and transfers under way for good (the program is quitting): their callers get
    // their failures at once, and later queries fail without waiting.
    void cancelRequests() { lifetime_.request_stop(); }

    // ---- summaries ----
    // The summary of the notes: from the cache (unless forced), from a request under way for the
    // same notes, or from a new request whose answer is kept.
    std::expected<std::string, SummarizeError> summarize(const std::string& appName, const std::string& bundleId,
                                                         const std::string& version, const std::string& notes,
                                                         bool forceRefresh);
    // One "summarize" query.
    std::expected<std::string, SummarizeError> requestSummary(const std::string& appName, const std::string& version,
                                                              const std::string& notes);
    static CacheKey summaryKey(const std::string& bundleId, const std::string& version, std::string_view notes);

    // ---- the finder ----
    // A request of its own ends early once `stop` is requested (a request joined is waited for).
    std::expected<AIFinderResult, AIFinderFailure> findReleaseNotes(const std::string& appName,
                                                                    const std::string& bundleId,
                                                                    const std::string& version,
                                                                    const std::optional<std::string>& homepage,
                                                                    std::stop_token stop = {});
    // A result found earlier; sends nothing.
    std::optional<AIFinderResult> cachedFinderResult(const std::string& bundleId, const std::string& version);
    // One "finder" query.
    std::expected<AIFinderResult, AIFinderFailure> requestFinder(const std::string& appName,
                                                                 const std::string& bundleId,
                                                                 const std::string& version,
                                                                 const std::optional<std::string>& homepage,
                                                                 std::stop_token stop = {});
    // The query object of a finder request.
    static nlohmann::json finderQuery(const std::string& appName, const std::string& bundleId,
                                      const std::string& version, const std::optional<std::string>& homepage);
    // Bundle identifier to the publisher's changelog page.
    static const std::map<std::string, std::string>& knownChangelogPages();

    // ---- the query ----
    // Sends the query (up to three attempts, 2 s and 4 s apart after transport failures and 5xx
    // answers); any answer below 500 is handed back. Ends early when the client goes away or
    // `stop` is requested.
    std::expected<QueryResponse, SummarizeError> postQuery(const nlohmann::json& query, double timeoutSeconds,
                                                           std::stop_token stop = {});

    // ---- the cache files ----
    std::optional<std::filesystem::path> summaryCacheURL() const;
    std::optional<std::filesystem::path> finderCacheURL() const;
    void loadSummaryCache();
    void saveSummaryCache();
    void loadFinderCache();
    void saveFinderCache();
    std::map<CacheKey, CacheEntry> summaryCacheSnapshot() const;

    // Whether the text is boilerplate: stock phrases such as "Bug fixes and improvements".
    static bool isGenericReleaseNotes(std::string_view text);

    // ReleaseNotesFinding
    bool looksGeneric(std::string_view text) const override { return isGenericReleaseNotes(text); }
    void prefetchReleaseNotes(const FinderCandidate& candidate, std::stop_token stop) override;

private:
    template <class T>
    struct Flight;
    using SummaryFlight = Flight<std::expected<std::string, SummarizeError>>;
    using FinderFlight = Flight<std::expected<AIFinderResult, AIFinderFailure>>;

    // The answer `lookup` finds under the lock, the answer of the request under way for the key,
    // or the answer of a new request, which `keep` stores under the lock before the callers that
    // joined get it.
    template <class Key, class Answer, class Lookup, class Request, class Keep>
    Answer shareRequest(std::map<Key, std::shared_ptr<Flight<Answer>>>& flights, const Key& key,
                        const std::string& joinLine, Lookup lookup, Request request, Keep keep);
    void loadSummaryCacheLocked();
    void saveSummaryCacheLocked();
    void loadFinderCacheLocked();
    void saveFinderCacheLocked();
    double now() const;

    Options options_;
    Clock& clock_;
    std::stop_source lifetime_;

    mutable std::mutex mutex_;
    std::map<CacheKey, CacheEntry> diskCache_;
    bool cacheLoaded_ = false;
    std::map<FinderCacheKey, AIFinderResult> finderDiskCache_;
    bool finderCacheLoaded_ = false;
    std::map<CacheKey, std::shared_ptr<SummaryFlight>> inFlight_;
    std::map<FinderCacheKey, std::shared_ptr<FinderFlight>> inFlightFinder_;
};

}  // namespace tandrel
