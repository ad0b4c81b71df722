/*
 * Asks an HTTP service for summaries of release notes and for notes found on the web, and keeps
 * the answers in memory and in two JSON files. summarize and findReleaseNotes both go through
 * shareRequest, which looks in the cache, joins a matching request or starts one, and stores a
 * success. Their requests meet in postQuery, which checks the host, retries, and gives back an
 * answer below status 500 for the caller to judge. mutex_ covers both caches and both tables of
 * running requests; it is released during network calls but held while cache files are read and
 * written.
 */
#include "releasenotes/TandrelAI.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "base/Url.h"
#include "releasenotes/ReleaseNotesCache.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"

namespace tandrel {

namespace {

constexpr std::uintmax_t kMaxCacheFileBytes = 64 * 1024 * 1024;

// A line's text, or what builds it (a line per application, built only when its level is written).
template <class Message>
void logAt(UpdateLogLevel level, Message&& message) {
    writeLog(std::forward<Message>(message), level, TandrelAI::logCategory);
}

std::string cacheStatusText(const std::optional<std::string>& header) { return header ? *header : "unknown"; }

// The answer as text, or the fallback when it is not UTF-8.
std::string bodyText(const std::string& body, std::string_view fallback) {
    return isValidUTF8(body) ? body : std::string(fallback);
}

// The trimmed string member, when the body is an object holding one that is not blank.
std::optional<std::string> nonBlankString(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    std::string text = trimWhitespace(found->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Unlike nonBlankString, this keeps the text as it is, so an empty or blank member counts as
// present.
std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A map with record keys is stored as one flat array: key, value, key, value, ...
template <class Key, class Value, class DecodeKey, class DecodeValue>
std::optional<std::map<Key, Value>> decodeFlatMap(const nlohmann::json& array, DecodeKey decodeKey,
                                                  DecodeValue decodeValue) {
    // An odd length means a key without a value. One bad key or value rejects the whole array, so
    // a caller gets the complete map or none and can try another shape. Four elements give two
    // entries; if their keys are equal, the later value replaces the earlier one.
    if (!array.is_array() || array.size() % 2 != 0) return std::nullopt;
    std::map<Key, Value> out;
    for (std::size_t i = 0; i < array.size(); i += 2) {
        std::optional<Key> key = decodeKey(array[i]);
        if (!key) return std::nullopt;
        std::optional<Value> value = decodeValue(array[i + 1]);
        if (!value) return std::nullopt;
        out.insert_or_assign(std::move(*key), std::move(*value));
    }
    return out;
}

std::optional<TandrelAI::CacheKey> decodeSummaryKey(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto bundleId = stringMember(json, "bundleId");
    auto version = stringMember(json, "version");
    auto hash = stringMember(json, "contentHash");
    if (!bundleId || !version || !hash) return std::nullopt;
    return TandrelAI::CacheKey{std::move(*bundleId), std::move(*version), std::move(*hash)};
}

std::optional<TandrelAI::CacheEntry> decodeSummaryEntry(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto summary = stringMember(json, "summary");
    const auto date = json.find("lastAccessedAt");
    if (!summary || date == json.end() || !date->is_number()) return std::nullopt;
    const double since2001 = date->get<double>();
    // The date is a sort key when entries are dropped, and a NaN would break the ordering that
    // sort needs.
    if (!std::isfinite(since2001)) return std::nullopt;
    return TandrelAI::CacheEntry{std::move(*summary), since1970From2001(since2001)};
}

// In the oldest shape the value is the bare summary string with no access time. All such entries
// get one fixed date, so age does not tell them apart until a look-up sets a new one.
std::optional<TandrelAI::CacheEntry> decodeLegacySummary(const nlohmann::json& json) {
    if (!json.is_string()) return std::nullopt;
    return TandrelAI::CacheEntry{json.get<std::string>(), since1970From2001(TandrelAI::distantPastSince2001)};
}

std::optional<TandrelAI::FinderCacheKey> decodeFinderKey(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto bundleId = stringMember(json, "bundleId");
    auto version = stringMember(json, "version");
    if (!bundleId || !version) return std::nullopt;
    return TandrelAI::FinderCacheKey{std::move(*bundleId), std::move(*version)};
}

// An optional member is absent or null; any other type fails the whole file.
std::optional<std::optional<std::string>> optionalStringMember(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return std::nullopt;
    return std::optional<std::string>(found->get<std::string>());
}

std::optional<AIFinderResult> decodeFinderResult(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto notes = stringMember(json, "notesText");
    auto url = optionalStringMember(json, "sourceURL");
    auto title = optionalStringMember(json, "sourceTitle");
    // There are two layers of optional here: an empty outer one means a member of the wrong type,
    // which fails the record; an empty inner one means the member was absent or null and is passed
    // on as such.
    if (!notes || !url || !title) return std::nullopt;
    return AIFinderResult{std::move(*notes), std::move(*url), std::move(*title)};
}

// The whole file, or none when it is missing or not ours to read.
std::optional<std::string> readCacheFile(const std::filesystem::path& path) {
    GuardedReadOptions options;
    options.refuseReadableByOthers = false;
    options.maxBytes = kMaxCacheFileBytes;
    auto bytes = guardedRead(path, options);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A file in none of the known shapes is kept beside the new one rather than overwritten.
void moveAside(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".unreadable";
    std::error_code error;
    std::filesystem::rename(path, aside, error);
    if (error) {
        logAt(UpdateLogLevel::error, "Failed to move aside unreadable AI cache " + path.filename().string() + ": " +
                                         error.message());
        return;
    }
    logAt(UpdateLogLevel::warning,
          "Moved aside unreadable AI cache " + path.filename().string() + " as " + aside.filename().string());
}

// The content is turned into bytes before the file is touched, so a failure to create the folder
// or to serialize leaves the old file as it was.
std::expected<void, std::string> writeCacheFile(const std::filesystem::path& path, const nlohmann::json& content) {
    if (auto folder = createPrivateFolder(path.parent_path()); !folder) return std::unexpected(folder.error().description());
    std::string bytes;
    try {
        // Invalid UTF-8 in a string becomes the replacement character instead of making dump
        // throw, so one odd answer does not stop the cache from being saved.
        bytes = content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    if (auto written = atomicWrite(path, bytes); !written) return std::unexpected(written.error().description());
    return {};
}

// isGenericReleaseNotes searches for these inside lower-cased text, so they must be lower case,
// with single spaces and no asterisks. The array size must equal the number of phrases: a spare
// slot would hold an empty string, which is found in any text, and then all notes shorter than 150
// characters would count as generic.
const std::array<std::string_view, 28> kGenericPhrases = {
    "bug fixes and improvements",
    "bug fixes and performance improvements",
    "bug fixes and small improvements",
    "bug fixes & improvements",
    "bug fixes and stability improvements",
    "bug fixes and minor improvements",
    "minor bug fixes and improvements",
    "general bug fixes and improvements",
    "various bug fixes and improvements",
    "this update includes bug fixes",
    "this update contains bug fixes",
    "this update includes small improvements",
    "this update includes improvements",
    "this update includes minor improvements",
    "stability and performance improvements",
    "performance and stability improvements",
    "minor improvements and bug fixes",
    "small improvements and bug fixes",
    "we regularly update",
    "we update the app regularly",
    "no specific release notes",
    "no specific version release notes",
    "no release notes were provided",
    "no official release notes",
    "release notes are not available",
    "release notes were not provided",
    "does not provide release notes",
    "no detailed release notes",
};

// These are compared with the whole text, not searched for, since words as short as these also
// occur in real notes. A phrase with and without its full stop needs an entry each. A spare slot
// here would match empty notes.
const std::array<std::string_view, 9> kGenericShortPhrases = {
    "bug fixes.",    "bug fixes",     "improvements.",           "improvements",           "minor fixes.",
    "minor fixes",   "stability improvements.", "performance improvements.", "general improvements.",
};

}  // namespace

// ---- errors ----

namespace {

std::string apiErrorMessage(long code, const std::string& text) {
    return "API error (" + std::to_string(code) + "): " + text;
}
constexpr std::string_view kEmptyResponseMessage = "The AI returned an empty response.";

}  // namespace

std::string SummarizeError::description() const {
    switch (kind) {
    case Kind::networkError:
        return "Network error: " + text;
    case Kind::apiError:
        return apiErrorMessage(code, text);
    case Kind::emptyResponse:
        return std::string(kEmptyResponseMessage);
    case Kind::unavailable:
        return "AI features are not available: no AI service is configured.";
    }
    return {};
}

std::string FinderError::description() const {
    switch (kind) {
    case Kind::apiError:
        return apiErrorMessage(code, text);
    case Kind::noResultsFound:
        return "No release notes found on the web for this app version.";
    case Kind::emptyResponse:
        return std::string(kEmptyResponseMessage);
    }
    return {};
}

std::string description(const AIFinderFailure& failure) {
    return std::visit([](const auto& error) { return error.description(); }, failure);
}

// ---- the client ----

// A request under way: its first caller publishes the answer, every caller that joined reads it.
template <class T>
struct TandrelAI::Flight {
    std::mutex mutex;
    std::condition_variable published;
    std::optional<T> value;

    // The value is set under the lock, because a waiter tests it under the same lock and could
    // otherwise miss the notification. Notifying after the unlock lets a woken waiter take the
    // mutex at once.
    void publish(const T& answer) {
        {
            std::lock_guard lock(mutex);
            value = answer;
        }
        published.notify_all();
    }
    T wait() {
        std::unique_lock lock(mutex);
        published.wait(lock, [&] { return value.has_value(); });
        return *value;
    }
};

TandrelAI::TandrelAI(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : BootClock::shared()) {}

// The stop reaches requests and pauses under way through the callback that postQuery registers on
// lifetime_.
TandrelAI::~TandrelAI() { lifetime_.request_stop(); }

bool TandrelAI::isAvailable() const { return options_.endpointHost && !options_.endpointHost->empty(); }

double TandrelAI::now() const { return options_.wallClock ? options_.wallClock() : nowSince1970(); }

// ---- summaries ----

TandrelAI::CacheKey TandrelAI::summaryKey(const std::string& bundleId, const std::string& version,
                                          std::string_view notes) {
    // The hash is taken over notes with their white space evened out, so a text that differs only
    // in line breaks or indentation maps to the same key: "a", a newline and "b" hash like "a b".
    return CacheKey{bundleId, version, ReleaseNotesCache::contentHash(normalizeWhitespace(notes))};
}

// The first caller for a key runs request on its own thread, and later ones wait for that answer,
// success or failure. lookup and keep run with mutex_ held, so they must not lock it again;
// request runs without it and may take as long as the network does.
template <class Key, class Answer, class Lookup, class Request, class Keep>
Answer TandrelAI::shareRequest(std::map<Key, std::shared_ptr<Flight<Answer>>>& flights, const Key& key,
                               const std::string& joinLine, Lookup lookup, Request request, Keep keep) {
    std::shared_ptr<Flight<Answer>> flight;
    {
        std::lock_guard lock(mutex_);
        // Cache and running requests are checked under one lock, so no other caller can slip in
        // between the look-up and the registration and start a second request for the key.
        if (std::optional<Answer> known = lookup()) return std::move(*known);
        if (auto running = flights.find(key); running != flights.end()) {
            logAt(UpdateLogLevel::debug, joinLine);
            flight = running->second;
        } else {
            flights.emplace(key, std::make_shared<Flight<Answer>>());
        }
    }
    // Waiting happens after the lock is released, or the starter could not take mutex_ to finish.
    // The shared pointer keeps the flight alive after it leaves the table.
    if (flight) return flight->wait();

    Answer answer = request();
    {
        std::lock_guard lock(mutex_);
        // The flight leaves the table and a success enters the cache in one locked step. With a
        // gap between them, a new caller could find neither and ask again. A failure is only
        // handed to those waiting, so the next call makes a new request.
        flight = flights.at(key);
        flights.erase(key);
        if (answer) keep(*answer);
    }
    flight->publish(answer);
    return answer;
}

std::expected<std::string, SummarizeError> TandrelAI::summarize(const std::string& appName,
                                                                const std::string& bundleId,
                                                                const std::string& version, const std::string& notes,
                                                                bool forceRefresh) {
    using Answer = std::expected<std::string, SummarizeError>;
    const CacheKey key = summaryKey(bundleId, version, notes);
    const auto lookup = [&]() -> std::optional<Answer> {
        // Loading comes before the forceRefresh test: keep later saves the whole map, and without
        // the load it would overwrite the file with the new entry alone.
        loadSummaryCacheLocked();
        // A forced call skips the cache only; it still joins a running request with the same key.
        if (forceRefresh) return std::nullopt;
        if (auto found = diskCache_.find(key); found != diskCache_.end()) {
            found->second.lastAccessedAt = now();
            logAt(UpdateLogLevel::debug, [&] { return "AI summary cache hit (local): " + appName + " v" + version; });
            return found->second.summary;
        }
        // With no exact match, a summary made from other notes for the same application and
        // version is reused. If version 2.0 was summarized and its notes then changed, the hash
        // differs but the old summary is returned, unless forceRefresh is set. With several
        // candidates, the first in key order is taken.
        for (auto& [cachedKey, entry] : diskCache_) {
            if (cachedKey.bundleId != bundleId || cachedKey.version != version) continue;
            entry.lastAccessedAt = now();
            logAt(UpdateLogLevel::debug, [&] { return "AI summary cache hit (local version match): " + appName + " v" + version; });
            return entry.summary;
        }
        return std::nullopt;
    };
    const auto keep = [&](const std::string& summary) {
        diskCache_.insert_or_assign(key, CacheEntry{summary, now()});
        saveSummaryCacheLocked();
        logAt(UpdateLogLevel::info, "AI summary generated: " + appName + " v" + version);
    };
    return shareRequest(inFlight_, key, "AI summary single-flight join: " + appName, lookup,
                        [&] { return requestSummary(appName, version, notes); }, keep);
}

std::expected<std::string, SummarizeError> TandrelAI::requestSummary(const std::string& appName,
                                                                     const std::string& version,
                                                                     const std::string& notes) {
    const nlohmann::json query = {
        {"query_type", "summarize"}, {"app_name", appName}, {"app_version", version},
        {"changelog", notes},        {"language", "en"},
    };
    logAt(UpdateLogLevel::info, "AI summarize via edge function: " + appName + " v" + version);
    auto response = postQuery(query, summaryTimeoutSeconds);
    if (!response) return std::unexpected(response.error());
    logAt(UpdateLogLevel::debug, [&] { return "AI summarize edge response: status=" + std::to_string(response->status) +
                                     ", cache=" + cacheStatusText(response->cacheStatus); });

    if (response->status >= 200 && response->status <= 299) {
        auto parsed = parseJson(response->body, options_.maxAnswerBytes);
        if (parsed && parsed->is_object()) {
            if (auto summary = nonBlankString(*parsed, "summary")) return *summary;
        }
        return std::unexpected(SummarizeError{SummarizeError::Kind::emptyResponse, 0, {}});
    }
    const std::string text = bodyText(response->body, "Unknown error");
    logAt(UpdateLogLevel::error, "AI summarize edge error " + std::to_string(response->status) + ": " + text);
    return std::unexpected(SummarizeError::api(response->status, text));
}

// ---- the finder ----

const std::map<std::string, std::string>& TandrelAI::knownChangelogPages() {
    static const std::map<std::string, std::string> pages = {
        {"com.raycast.macos", "https://www.raycast.com/changelog"},
        {"com.todesktop.230313mzl4w4u92", "https://www.cursor.com/changelog"},
        {"com.docker.docker", "https://docs.docker.com/desktop/release-notes/"},
        {"com.anthropic.claudefordesktop", "https://claude.ai/download"},
        {"com.microsoft.teams2", "https://learn.microsoft.com/en-us/officeupdates/teams-app-versioning"},
        {"com.spotify.client", "https://community.spotify.com/t5/Community-Blog/bd-p/spotify-blog"},
        {"com.1password.1password", "https://app-updates.agilebits.com/product_history/OPM8"},
        {"com.google.Chrome", "https://chromereleases.googleblog.com"},
        {"pl.maketheweb.cleanshotx", "https://cleanshot.com/changelog"},
        {"com.logi.optionsplus", "https://support.logi.com/hc/articles/4418863201559"},
    };
    return pages;
}

// Hints go from specific to guessed: the known page for the bundle identifier first, then four
// common paths under the homepage. A known application with a homepage gets five hints; an unknown
// one without a homepage gets none, and then the member is left out.
nlohmann::json TandrelAI::finderQuery(const std::string& appName, const std::string& bundleId,
                                      const std::string& version, const std::optional<std::string>& homepage) {
    nlohmann::json query = {
        {"query_type", "finder"}, {"app_name", appName}, {"app_version", version}, {"language", "en"}};
    const bool hasHomepage = homepage && !homepage->empty();
    if (hasHomepage) query["homepage_url"] = *homepage;

    std::vector<std::string> hints;
    if (auto known = knownChangelogPages().find(bundleId); known != knownChangelogPages().end()) {
        hints.push_back(known->second);
    }
    if (hasHomepage) {
        std::string base = *homepage;
        if (base.ends_with('/')) base.pop_back();
        for (std::string_view path : {"/changelog", "/release-notes", "/releases", "/whats-new"}) {
            hints.push_back(base + std::string(path));
        }
    }
    if (!hints.empty()) query["changelog_url_hints"] = hints;
    return query;
}

std::expected<AIFinderResult, AIFinderFailure> TandrelAI::findReleaseNotes(const std::string& appName,
                                                                           const std::string& bundleId,
                                                                           const std::string& version,
                                                                           const std::optional<std::string>& homepage,
                                                                           std::stop_token stop) {
    using Answer = std::expected<AIFinderResult, AIFinderFailure>;
    // Name and homepage are not part of the key, so a cached result is returned even if they have
    // changed since.
    const FinderCacheKey key{bundleId, version};
    const auto lookup = [&]() -> std::optional<Answer> {
        loadFinderCacheLocked();
        auto found = finderDiskCache_.find(key);
        if (found == finderDiskCache_.end()) return std::nullopt;
        logAt(UpdateLogLevel::debug, [&] { return "AI finder cache hit (local): " + appName + " v" + version; });
        return found->second;
    };
    const auto keep = [&](const AIFinderResult& result) {
        finderDiskCache_.insert_or_assign(key, result);
        saveFinderCacheLocked();
        logAt(UpdateLogLevel::info, "AI finder result: " + appName + " v" + version);
    };
    return shareRequest(inFlightFinder_, key, "AI finder single-flight join: " + appName, lookup,
                        [&] { return requestFinder(appName, bundleId, version, homepage, stop); }, keep);
}

// Reads the cache without sending a request. Failed searches are not kept, so an empty answer can
// mean that nothing was found or that nobody has asked yet.
std::optional<AIFinderResult> TandrelAI::cachedFinderResult(const std::string& bundleId, const std::string& version) {
    std::lock_guard lock(mutex_);
    loadFinderCacheLocked();
    auto found = finderDiskCache_.find(FinderCacheKey{bundleId, version});
    if (found == finderDiskCache_.end()) return std::nullopt;
    return found->second;
}

std::expected<AIFinderResult, AIFinderFailure> TandrelAI::requestFinder(const std::string& appName,
                                                                        const std::string& bundleId,
                                                                        const std::string& version,
                                                                        const std::optional<std::string>& homepage,
                                                                        std::stop_token stop) {
    const nlohmann::json query = finderQuery(appName, bundleId, version, homepage);
    logAt(UpdateLogLevel::info, "AI finder via edge function: " + appName + " v" + version);
    auto response = postQuery(query, finderTimeoutSeconds, std::move(stop));
    if (!response) return std::unexpected(AIFinderFailure(response.error()));
    logAt(UpdateLogLevel::debug, [&] { return "AI finder edge response: status=" + std::to_string(response->status) +
                                     ", cache=" + cacheStatusText(response->cacheStatus); });

    // 404 means that the search found nothing, so it is split off before the general status check.
    // Like other failures it is not cached, and the next call asks again.
    if (response->status == 404) {
        logAt(UpdateLogLevel::info, "AI finder: no results found (404)");
        return std::unexpected(AIFinderFailure(FinderError{FinderError::Kind::noResultsFound, 0, {}}));
    }
    if (response->status < 200 || response->status > 299) {
        const std::string text = bodyText(response->body, "Unknown error");
        logAt(UpdateLogLevel::error, "AI finder edge error " + std::to_string(response->status) + ": " + text);
        return std::unexpected(AIFinderFailure(FinderError{FinderError::Kind::apiError, response->status, text}));
    }
    auto parsed = parseJson(response->body, options_.maxAnswerBytes);
    std::optional<std::string> notes;
    if (parsed && parsed->is_object()) notes = nonBlankString(*parsed, "summary");
    if (!notes) return std::unexpected(AIFinderFailure(FinderError{FinderError::Kind::emptyResponse, 0, {}}));
    // notes is set only from a parsed object, so parsed can be dereferenced here. A source member
    // that is missing or not a string is left empty and does not fail the result.
    return AIFinderResult{std::move(*notes), stringMember(*parsed, "source_url"), stringMember(*parsed, "source_title")};
}

// The result is dropped because a success is already in the finder cache, where cachedFinderResult
// or a later findReleaseNotes gets it. The call returns only when the request has ended, so it
// belongs on a thread that may wait.
void TandrelAI::prefetchReleaseNotes(const FinderCandidate& candidate, std::stop_token stop) {
    (void)findReleaseNotes(candidate.appName, candidate.bundleId, candidate.version, candidate.homepageURL,
                           std::move(stop));
}

// ---- the query ----

std::expected<TandrelAI::QueryResponse, SummarizeError> TandrelAI::postQuery(const nlohmann::json& query,
                                                                             double timeoutSeconds,
                                                                             std::stop_token callerStop) {
    if (!isAvailable()) return std::unexpected(SummarizeError{SummarizeError::Kind::unavailable, 0, {}});
    // The configured text must be a host and nothing more: it cannot add a port, a path or a query.
    const std::string& host = *options_.endpointHost;
    const std::string address = "https://" + host + std::string(endpointPath);
    const auto url = Url::parse(address);
    // Text that is more than a host shows up as a difference after parsing: a name followed by
    // ":8443" yields a port, and a slash in it changes the path.
    if (!url || url->host() != host || url->port() || url->path() != endpointPath) {
        return std::unexpected(SummarizeError::network("Invalid edge function URL"));
    }

    HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.body = query.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Tandrel-AI/1.0"}};
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000));
    request.idleTimeout = timeout;
    // A server may stay silent for one timeout, while a slow but steady answer gets twice that: 30
    // seconds give 30 idle and 60 in total. The same request is sent in each attempt.
    request.totalTimeout = 2 * timeout;
    request.maxBodyBytes = options_.maxAnswerBytes;

    // The client's end and the caller's stop both end the request and its pauses.
    std::stop_source either;
    // The stop source is declared before the callbacks that refer to it, so they are destroyed,
    // and thereby unregistered, first. If a token has already been stopped, its callback runs on
    // construction and the first send gets a stopped token.
    const std::stop_callback byLifetime(lifetime_.get_token(), [&either] { either.request_stop(); });
    const std::stop_callback byCaller(callerStop, [&either] { either.request_stop(); });
    const std::stop_token stop = either.get_token();
    for (int attempt = 0; attempt < maxRetries; ++attempt) {
        const bool last = attempt == maxRetries - 1;
        // The pause doubles: 2 seconds after attempt 0, 4 after attempt 1, 8 after attempt 2, as
        // far as maxRetries, which counts the first attempt too, allows.
        const int delay = 2 << attempt;
        const std::string retry = "retry " + std::to_string(attempt + 1) + "/" + std::to_string(maxRetries) +
                                  " after " + std::to_string(delay) + "s";
        auto response = options_.http.send(request, stop);
        if (!response) {
            const std::string& message = response.error().description();
            // No pause follows the last attempt, and a stopped request is not repeated.
            if (last || stop.stop_requested()) return std::unexpected(SummarizeError::network(message));
            logAt(UpdateLogLevel::info, "Edge function network error, " + retry + ": " + message);
            if (!clock_.sleepFor(delay, stop)) return std::unexpected(SummarizeError::network(message));
            continue;
        }
        // Statuses below 500, errors such as 404 included, go back to the caller, which gives them
        // their meaning; only higher ones are tried again.
        if (response->status < 500) {
            return QueryResponse{std::move(response->body), response->status, response->header("X-Cache")};
        }
        if (last || stop.stop_requested()) {
            return std::unexpected(
                SummarizeError::api(response->status, bodyText(response->body, "Edge function unavailable")));
        }
        logAt(UpdateLogLevel::info, "Edge function " + std::to_string(response->status) + ", " + retry);
        if (!clock_.sleepFor(delay, stop)) {
            return std::unexpected(
                SummarizeError::api(response->status, bodyText(response->body, "Edge function unavailable")));
        }
    }
    return std::unexpected(SummarizeError::network("Edge function unavailable"));  // not reached
}

// ---- the cache files ----

std::optional<std::filesystem::path> TandrelAI::summaryCacheURL() const {
    // Without a folder the caches live in memory only: loading and saving both return early on an
    // empty path.
    if (!options_.cacheFolder) return std::nullopt;
    return *options_.cacheFolder / summaryCacheFileName;
}

std::optional<std::filesystem::path> TandrelAI::finderCacheURL() const {
    if (!options_.cacheFolder) return std::nullopt;
    return *options_.cacheFolder / finderCacheFileName;
}

void TandrelAI::loadSummaryCache() {
    std::lock_guard lock(mutex_);
    loadSummaryCacheLocked();
}

void TandrelAI::saveSummaryCache() {
    std::lock_guard lock(mutex_);
    saveSummaryCacheLocked();
}

void TandrelAI::loadFinderCache() {
    std::lock_guard lock(mutex_);
    loadFinderCacheLocked();
}

void TandrelAI::saveFinderCache() {
    std::lock_guard lock(mutex_);
    saveFinderCacheLocked();
}

std::map<TandrelAI::CacheKey, TandrelAI::CacheEntry> TandrelAI::summaryCacheSnapshot() const {
    std::lock_guard lock(mutex_);
    return diskCache_;
}

// Expects mutex_ to be held, like the other methods ending in Locked. It tries the shapes from
// newest to oldest: an object with version and entries, a bare array with access times, and a bare
// array with plain strings as values. Each attempt fills a separate map, so a shape that fails
// halfway leaves diskCache_ as it was.
void TandrelAI::loadSummaryCacheLocked() {
    if (cacheLoaded_) return;
    // Set before the read, so a missing or unreadable file is not tried again and a later call
    // cannot replace entries added since.
    cacheLoaded_ = true;
    const auto path = summaryCacheURL();
    if (!path) return;
    const auto bytes = readCacheFile(*path);
    if (!bytes) return;
    const auto parsed = parseJson(*bytes, kMaxCacheFileBytes);
    if (!parsed) {
        moveAside(*path);
        return;
    }
    const nlohmann::json& json = *parsed;

    if (json.is_object()) {
        const auto version = json.find("version");
        const auto entries = json.find("entries");
        // Any integer version is accepted and then only logged; whether the entries decode decides
        // the matter.
        if (version != json.end() && version->is_number_integer() && entries != json.end()) {
            if (auto map = decodeFlatMap<CacheKey, CacheEntry>(*entries, decodeSummaryKey, decodeSummaryEntry)) {
                diskCache_ = std::move(*map);
                logAt(UpdateLogLevel::debug, "Loaded AI summary cache (v" + std::to_string(version->get<std::int64_t>()) +
                                                 "): " + std::to_string(diskCache_.size()) + " entries");
                return;
            }
        }
    }
    // An object that failed above fails here as well, since only an array decodes, and ends up
    // moved aside. An empty array is taken as this shape, with no entries.
    if (auto map = decodeFlatMap<CacheKey, CacheEntry>(json, decodeSummaryKey, decodeSummaryEntry)) {
        diskCache_ = std::move(*map);
        logAt(UpdateLogLevel::debug,
              "Loaded AI summary cache (v2 bare): " + std::to_string(diskCache_.size()) + " entries");
        return;
    }
    if (auto map = decodeFlatMap<CacheKey, CacheEntry>(json, decodeSummaryKey, decodeLegacySummary)) {
        diskCache_ = std::move(*map);
        logAt(UpdateLogLevel::debug,
              "Migrated legacy AI summary cache (v1): " + std::to_string(diskCache_.size()) + " entries");
        return;
    }
    moveAside(*path);
}

void TandrelAI::saveSummaryCacheLocked() {
    // Over the limit, a fifth of the entries goes at once, those used longest ago first, so a full
    // map does not need a removal for each new entry. If 501 entries are over the limit, 100 go
    // and 401 stay.
    if (diskCache_.size() > maxCacheEntries) {
        std::vector<std::map<CacheKey, CacheEntry>::iterator> byAge;
        for (auto it = diskCache_.begin(); it != diskCache_.end(); ++it) byAge.push_back(it);
        // The sort is stable, so entries with equal dates, such as migrated ones, go in key order.
        std::ranges::stable_sort(byAge, {}, [](const auto& it) { return it->second.lastAccessedAt; });
        const std::size_t drop = diskCache_.size() / 5;
        // Erasing from a std::map leaves iterators to its other elements valid, so the collected
        // ones can be used one after another.
        for (std::size_t i = 0; i < drop; ++i) diskCache_.erase(byAge[i]);
    }
    const auto path = summaryCacheURL();
    if (!path) return;

    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [key, entry] : diskCache_) {
        entries.push_back({{"bundleId", key.bundleId}, {"version", key.version}, {"contentHash", key.contentHash}});
        entries.push_back({{"summary", entry.summary}, {"lastAccessedAt", since2001From1970(entry.lastAccessedAt)}});
    }
    const nlohmann::json envelope = {{"version", 3}, {"entries", std::move(entries)}};
    if (auto written = writeCacheFile(*path, envelope); !written) {
        logAt(UpdateLogLevel::error, "Failed to save AI summary cache: " + written.error());
    }
}

// Works like loadSummaryCacheLocked, but with one known shape, a bare flat array. A parse failure
// and a failed decode both end in moving the file aside.
void TandrelAI::loadFinderCacheLocked() {
    if (finderCacheLoaded_) return;
    finderCacheLoaded_ = true;
    const auto path = finderCacheURL();
    if (!path) return;
    const auto bytes = readCacheFile(*path);
    if (!bytes) return;
    const auto parsed = parseJson(*bytes, kMaxCacheFileBytes);
    std::optional<std::map<FinderCacheKey, AIFinderResult>> map;
    if (parsed) map = decodeFlatMap<FinderCacheKey, AIFinderResult>(*parsed, decodeFinderKey, decodeFinderResult);
    if (!map) {
        moveAside(*path);
        return;
    }
    finderDiskCache_ = std::move(*map);
    logAt(UpdateLogLevel::debug, "Loaded AI finder cache: " + std::to_string(finderDiskCache_.size()) + " entries");
}

void TandrelAI::saveFinderCacheLocked() {
    if (finderDiskCache_.size() > maxCacheEntries) {
        const std::size_t drop = finderDiskCache_.size() / 5;
        // No access time is stored for finder results, so the fifth to go is taken from the front,
        // in key order.
        finderDiskCache_.erase(finderDiskCache_.begin(), std::next(finderDiskCache_.begin(), static_cast<long>(drop)));
    }
    const auto path = finderCacheURL();
    if (!path) return;

    nlohmann::json content = nlohmann::json::array();
    for (const auto& [key, result] : finderDiskCache_) {
        content.push_back({{"bundleId", key.bundleId}, {"version", key.version}});
        nlohmann::json value = {{"notesText", result.notesText}};
        // An absent source is left out rather than written as null; optionalStringMember reads
        // both alike.
        if (result.sourceURL) value["sourceURL"] = *result.sourceURL;
        if (result.sourceTitle) value["sourceTitle"] = *result.sourceTitle;
        content.push_back(std::move(value));
    }
    if (auto written = writeCacheFile(*path, content); !written) {
        logAt(UpdateLogLevel::error, "Failed to save AI finder cache: " + written.error());
    }
}

// ---- boilerplate ----

bool TandrelAI::isGenericReleaseNotes(std::string_view text) {
    static const Regex asterisks = Regex::fromLiteral("\\*+");
    static const Regex spaces = Regex::fromLiteral("\\s+");
    // The order matters: tags become spaces, asterisks vanish without leaving one, and only then
    // are runs of white space reduced and the ends trimmed again. "Bug fixes" between double
    // asterisks, followed by " and improvements", becomes "bug fixes and improvements", 26
    // characters, and matches the first list.
    std::string normalized = toLower(trimWhitespace(text));
    normalized = replacingTags(normalized, " ");
    normalized = asterisks.replaceAll(normalized, "");
    normalized = trimWhitespace(spaces.replaceAll(normalized, " "));

    const std::size_t length = graphemeCount(normalized);
    // A longer text may hold such a phrase beside real news, so from 150 characters on it does not
    // count as generic.
    if (length < 150) {
        for (std::string_view phrase : kGenericPhrases) {
            if (normalized.find(phrase) != std::string::npos) return true;
        }
    }
    // "Bug fixes." inside tags is reduced to 10 characters and equals an entry of the short list,
    // while "Bug fixes for login" equals none and is not generic.
    if (length < 30) {
        for (std::string_view phrase : kGenericShortPhrases) {
            if (normalized == phrase) return true;
        }
    }
    // Blank notes end up here too, so a caller has to test for them separately.
    return false;
}

}  // namespace tandrel
