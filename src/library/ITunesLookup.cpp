/*
 * Asks the App Store's lookup service about a bundle identifier and turns its JSON answer into at
 * most one record. lookup() calls fetch() once or twice; fetch() builds the address with
 * lookupURL(), sends the request and hands the body to decodeFirstResult(). Three outcomes stay
 * distinct throughout: a record, an empty optional for "no answer", and an error for a failed
 * exchange or unreadable body.
 */
#include "library/ITunesLookup.h"

#include "model/RecordCoding.h"

namespace tandrel {

void ITunesLookup::Result::toJson(JsonWriter& writer) const {
    writer.set("trackId", trackId)
        .set("version", version)
        .set("kind", kind)
        .set("releaseNotes", releaseNotes);
    setUrl(writer, "trackViewUrl", trackViewUrl);
    setUrl(writer, "sellerUrl", sellerUrl);
    writer.date("currentVersionReleaseDate", currentVersionReleaseDate, DateEncoding::iso8601);
    writer.set("bundleId", bundleId);
}

std::expected<ITunesLookup::Result, JsonError> ITunesLookup::Result::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(trackId, reader.optional<std::int64_t>("trackId"));
    TANDREL_TRY_ASSIGN(version, reader.optional<std::string>("version"));
    TANDREL_TRY_ASSIGN(kind, reader.optional<std::string>("kind"));
    TANDREL_TRY_ASSIGN(releaseNotes, reader.optional<std::string>("releaseNotes"));
    TANDREL_TRY_ASSIGN(trackViewUrl, optionalUrl(reader, "trackViewUrl"));
    TANDREL_TRY_ASSIGN(sellerUrl, optionalUrl(reader, "sellerUrl"));
    TANDREL_TRY_ASSIGN(releaseDate, reader.optionalDate("currentVersionReleaseDate", DateEncoding::iso8601));
    TANDREL_TRY_ASSIGN(bundleId, reader.optional<std::string>("bundleId"));
    // The braces fill Result by position, so this order must follow the member declarations.
    // Several neighbours share a type, so swapping two of them would still compile.
    return Result{trackId, std::move(version), std::move(kind), std::move(releaseNotes),
                  std::move(trackViewUrl), std::move(sellerUrl), releaseDate, std::move(bundleId)};
}

std::expected<ITunesLookup::Response, JsonError> ITunesLookup::Response::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(results, reader.required<std::vector<Result>>("results"));
    return Response{std::move(results)};
}

ITunesLookup::ITunesLookup(HttpClient client, Options options)
    : client_(std::move(client)), options_(std::move(options)) {}

std::optional<Url> ITunesLookup::lookupURL(std::string_view bundleIdentifier,
                                           std::optional<std::string_view> entity) const {
    std::string text = "https://" + options_.host + "/lookup?bundleId=" + Url::percentEncodeQueryValue(bundleIdentifier);
    if (entity) text += "&entity=" + Url::percentEncodeQueryValue(*entity);
    return Url::parse(text);
}

std::expected<std::optional<ITunesLookup::Result>, ITunesLookupError> ITunesLookup::decodeFirstResult(
    std::string_view data) {
    auto response = decodeRecordText<Response>(data, DateEncoding::iso8601);
    if (!response) {
        return std::unexpected(ITunesLookupError{ITunesLookupError::Kind::decoding,
                                                 "The App Store\u2019s answer could not be read: " +
                                                     response.error().description(),
                                                 std::nullopt});
    }
    if (response->results.empty()) return std::optional<Result>{};
    return std::optional<Result>(std::move(response->results.front()));
}

std::expected<std::optional<ITunesLookup::Result>, ITunesLookupError> ITunesLookup::fetch(
    std::string_view bundleIdentifier, std::optional<std::string_view> entity, std::stop_token stop) const {
    auto url = lookupURL(bundleIdentifier, entity);
    // An address that cannot be built counts as no answer, not as an error, and no request is
    // sent.
    if (!url) return std::optional<Result>{};

    HttpRequest request;
    request.url = url->absoluteString();
    request.totalTimeout = options_.timeout;
    request.idleTimeout = options_.timeout;
    request.maxBodyBytes = options_.maxBodyBytes;
    // A redirect away from HTTPS is refused and surfaces below as a network error.
    request.redirectPolicy = RedirectPolicy::httpsOnly();
    auto response = client_.send(request, std::move(stop));
    if (!response) {
        return std::unexpected(ITunesLookupError{ITunesLookupError::Kind::network,
                                                 "The App Store could not be reached: " + response.error().description(),
                                                 response.error().kind});
    }
    // A 404 and a 503 look the same to the caller: success without a record.
    if (response->status < 200 || response->status > 299) return std::optional<Result>{};
    return decodeFirstResult(response->body);
}

std::expected<std::optional<ITunesLookup::Result>, ITunesLookupError> ITunesLookup::lookup(
    std::string_view bundleIdentifier, std::stop_token stop) const {
    // `stop` is copied here because the second request needs it too. Each request has its own
    // time-out, so with the default of 10 seconds a lookup can take about 20.
    auto mac = fetch(bundleIdentifier, kMacSoftwareEntity, stop);
    // A failure of the first request ends the lookup; the second is tried only after an answer.
    if (!mac) return mac;
    // An absent kind compares unequal, so such a record also leads to the second request. That
    // answer then replaces this one, even when it is empty.
    if (*mac && (*mac)->kind == kMacSoftwareKind) return mac;
    return fetch(bundleIdentifier, std::nullopt, stop);
}

}  // namespace tandrel
