#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/HttpClient.h"
#include "base/SingleFlight.h"
#include "base/Url.h"

namespace tandrel {

// Why a notes page gave no text.
struct RemoteReleaseNotesError {
    enum class Kind {
        httpStatus,  // an answer outside 200 to 299 (code: the status)
        unreadable,  // the body held no readable text (code -1)
        transport,   // no answer at all: connection, time-out, cancellation, refused address
    };
    Kind kind = Kind::transport;
    int code = 0;
    std::string transportMessage;  // the client's sentence, for transport failures

    std::string description() const;
    bool operator==(const RemoteReleaseNotesError&) const = default;
};

struct RemoteReleaseNotesFetcherOptions {
    double ttlSeconds = 900;             // how long a fetched text is served from the cache
    double requestTimeoutSeconds = 12;   // one download, whole transfer
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
};

// Turns a release-notes address into plain text. Texts are kept for 15 minutes per address, and
// concurrent requests for one address share one download. An http address is fetched as https.
// Thread-safe.
class RemoteReleaseNotesFetcher {
public:
    enum class Source { cache, inFlightJoin, network };

    struct Fetched {
        std::string text;
        Source source = Source::network;
    };

    using Options = RemoteReleaseNotesFetcherOptions;

    // `now` gives the wall-clock time in seconds since 1970.
    explicit RemoteReleaseNotesFetcher(HttpClient http = HttpClient(), std::function<double()> now = {},
                                       Options options = {});

    // The cached text, the text of a download in progress, or a new download's. Failures are not
    // kept: the next call downloads again.
    std::expected<Fetched, RemoteReleaseNotesError> fetchText(const Url& url);

    // One download, no caching.
    std::expected<std::string, RemoteReleaseNotesError> fetchRemote(const Url& url, double timeoutSeconds,
                                                                     std::stop_token stop = {}) const;

    // An http address as https (from its components); anything else unchanged.
    static Url secureURL(const Url& url);
    // The trimmed text, converted from HTML when it looks like markup.
    static std::string readableText(std::string_view text);

    const Options& options() const { return options_; }
    // Callers waiting on the download in progress for the address (after securing it).
    std::size_t joinerCount(const Url& url) const;

private:
    using Outcome = std::expected<Fetched, RemoteReleaseNotesError>;

    struct CacheEntry {
        std::string text;
        double storedAt = 0;
    };

    std::optional<std::string> cachedText(const std::string& key);

    HttpClient http_;
    std::function<double()> now_;
    Options options_;
    std::mutex mutex_;
    std::map<std::string, CacheEntry> cache_;
    SingleFlight<std::string, Outcome> inFlight_;
};

std::string_view rawValue(RemoteReleaseNotesFetcher::Source source);

// The text trimmed, with every run of white space and line breaks inside it made one space.
std::string normalizeWhitespace(std::string_view text);

}  // namespace tandrel
