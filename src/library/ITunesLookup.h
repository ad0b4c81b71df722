#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/HttpClient.h"
#include "base/JsonError.h"
#include "base/Url.h"

namespace tandrel {

struct ITunesLookupError {
    enum class Kind {
        network,   // no connection, the time-out, TLS, a refused redirect, an over-size body
        decoding,  // the body is not the lookup service's JSON
    };
    Kind kind;
    std::string message;
    std::optional<HttpError::Kind> httpKind;  // network only

    std::string description() const { return message; }
};

struct ITunesLookupOptions {
    std::string host = "itunes.apple.com";
    // Per request, for the whole exchange and for any stretch without data.
    std::chrono::milliseconds timeout{10'000};
    std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

// The public App Store record of an application, fetched by bundle identifier from the store's
// lookup service over HTTPS. The Mac edition is preferred: the first request asks for Mac software
// only and its answer is kept when it is Mac software; otherwise a second request asks without
// that restriction. Nothing is cached; there is no retry after a failure. Stateless apart from
// its configuration; lookups may run at once from any thread.
class ITunesLookup {
public:
    static constexpr std::string_view kMacSoftwareEntity = "macSoftware";
    static constexpr std::string_view kMacSoftwareKind = "mac-software";

    // One result; every field is optional (a missing or null key leaves it absent) and other keys
    // are ignored. currentVersionReleaseDate is ISO 8601 without fractional seconds.
    struct Result {
        std::optional<std::int64_t> trackId;
        std::optional<std::string> version;
        std::optional<std::string> kind;
        std::optional<std::string> releaseNotes;
        std::optional<Url> trackViewUrl;
        std::optional<Url> sellerUrl;
        std::optional<double> currentVersionReleaseDate;  // seconds since 1970
        std::optional<std::string> bundleId;

        bool operator==(const Result&) const = default;

        void toJson(JsonWriter& writer) const;
        static std::expected<Result, JsonError> fromJson(const JsonReader& reader);
    };

    // The response: "results" is required.
    struct Response {
        std::vector<Result> results;

        static std::expected<Response, JsonError> fromJson(const JsonReader& reader);
    };

    using Options = ITunesLookupOptions;

    explicit ITunesLookup(HttpClient client, Options options = Options());

    // The Mac edition's record, else whatever the unrestricted request answers. Nothing (without
    // failure) when the service answers a status outside 200-299 or an empty list.
    std::expected<std::optional<Result>, ITunesLookupError> lookup(std::string_view bundleIdentifier,
                                                                   std::stop_token stop = {}) const;

    // One request: the first result, or nothing.
    std::expected<std::optional<Result>, ITunesLookupError> fetch(std::string_view bundleIdentifier,
                                                                  std::optional<std::string_view> entity,
                                                                  std::stop_token stop = {}) const;

    // https://<host>/lookup?bundleId=<identifier>[&entity=<entity>], values percent-encoded.
    std::optional<Url> lookupURL(std::string_view bundleIdentifier, std::optional<std::string_view> entity) const;

    // The first element of "results", or nothing for an empty list.
    static std::expected<std::optional<Result>, ITunesLookupError> decodeFirstResult(std::string_view data);

private:
    HttpClient client_;
    Options options_;
};

}  // namespace tandrel
