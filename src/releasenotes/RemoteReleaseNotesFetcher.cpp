/*
 * Downloads a release-notes page and reduces it to text, keeping each result for a limited time.
 * fetchText forms one key from the https address and uses it for the cache look-up, for joining a
 * running download and for storing the new text. fetchRemote does the download itself and reports
 * a failure by kind, and readableText strips markup from what arrived. mutex_ covers cache_ and is
 * not held during a download, so a slow page does not hold up look-ups of others.
 */
#include "releasenotes/RemoteReleaseNotesFetcher.h"

#include <algorithm>
#include <array>

#include "base/Dates.h"
#include "base/Text.h"
#include "releasenotes/ReleaseNotesFormatter.h"
#include "releasenotes/ReleaseNotesResolver.h"

namespace tandrel {

namespace {

constexpr std::string_view kAccept = "text/html,text/plain,application/xhtml+xml,*/*";
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";

// The fraction of a millisecond is cut off: 12 gives 12000, 0.0125 gives 12.
std::chrono::milliseconds milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

std::string RemoteReleaseNotesError::description() const {
    switch (kind) {
    case Kind::httpStatus:
        return "Release notes URL returned HTTP " + std::to_string(code) + ".";
    case Kind::unreadable:
        return "Could not read release notes from URL.";
    case Kind::transport:
        break;
    }
    return transportMessage;
}

std::string_view rawValue(RemoteReleaseNotesFetcher::Source source) {
    switch (source) {
    case RemoteReleaseNotesFetcher::Source::cache:
        return "cache";
    case RemoteReleaseNotesFetcher::Source::inFlightJoin:
        return "inFlightJoin";
    case RemoteReleaseNotesFetcher::Source::network:
        break;
    }
    return "network";
}

RemoteReleaseNotesFetcher::RemoteReleaseNotesFetcher(HttpClient http, std::function<double()> now, Options options)
    : http_(std::move(http)),
      now_(now ? std::move(now) : std::function<double()>([] { return nowSince1970(); })),
      options_(options) {}

Url RemoteReleaseNotesFetcher::secureURL(const Url& url) {
    if (toLower(url.scheme()) != "http") return url;
    const std::string& text = url.absoluteString();
    // Only the scheme is swapped; the rest of the text is taken over from the colon on. If the
    // result does not parse, the address is returned as given.
    return Url::parse("https" + text.substr(url.scheme().size())).value_or(url);
}

std::string RemoteReleaseNotesFetcher::readableText(std::string_view text) {
    std::string trimmed = trimWhitespace(text);
    // Markers are looked for in a lower-case copy so that upper-case tags count, while the text
    // returned keeps its case.
    const std::string lower = toLower(trimmed);
    static constexpr std::array<std::string_view, 5> markup = {"<html", "<body", "<p", "<li", "</"};
    const bool looksLikeMarkup = std::any_of(markup.begin(), markup.end(), [&](std::string_view marker) {
        return lower.find(marker) != std::string::npos;
    });
    if (!looksLikeMarkup) return trimmed;
    std::string converted = ReleaseNotesFormatter::htmlToText(trimmed);
    // A page that converts to nothing is returned as its trimmed markup.
    return converted.empty() ? trimmed : converted;
}

std::optional<std::string> RemoteReleaseNotesFetcher::cachedText(const std::string& key) {
    const double now = now_();
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(key);
    if (found == cache_.end()) return std::nullopt;
    // The limit is inclusive: with 900 seconds, a text stored at 1000 is served up to 1900, and a
    // look-up at 1901 erases it, which sends the caller on to a download.
    if (now - found->second.storedAt <= options_.ttlSeconds) return found->second.text;
    cache_.erase(found);
    return std::nullopt;
}

std::expected<RemoteReleaseNotesFetcher::Fetched, RemoteReleaseNotesError> RemoteReleaseNotesFetcher::fetchText(
    const Url& url) {
    const Url secured = secureURL(url);
    const std::string key = secured.absoluteString();
    if (auto text = cachedText(key)) return Fetched{std::move(*text), Source::cache};

    auto outcome = inFlight_.runReportingSharing(key, [&]() -> Outcome {
        // A download that finished between the look-up above and this flight has stored its text.
        if (auto text = cachedText(key)) return Fetched{std::move(*text), Source::cache};
        auto downloaded = fetchRemote(secured, options_.requestTimeoutSeconds);
        if (!downloaded) return std::unexpected(downloaded.error());
        {
            std::lock_guard lock(mutex_);
            // The cache gets a copy, since the same text is moved into the result below.
            cache_[key] = CacheEntry{*downloaded, now_()};
        }
        return Fetched{std::move(*downloaded), Source::network};
    });
    // The result of a shared download is relabelled; a shared failure has no source to set.
    if (outcome.shared && outcome.value) outcome.value->source = Source::inFlightJoin;
    return std::move(outcome.value);
}

std::size_t RemoteReleaseNotesFetcher::joinerCount(const Url& url) const {
    // Downloads are keyed by the secured address, so an http address must be converted here too or
    // the count would miss its download.
    return inFlight_.joinerCount(secureURL(url).absoluteString());
}

std::expected<std::string, RemoteReleaseNotesError> RemoteReleaseNotesFetcher::fetchRemote(
    const Url& url, double timeoutSeconds, std::stop_token stop) const {
    // Only web addresses without credentials are read (redirects likewise): a notes address comes
    // from outside and must never read a local file.
    if (!ReleaseNotesResolver::isWebURL(url) || url.user() || url.password()) {
        return std::unexpected(RemoteReleaseNotesError{RemoteReleaseNotesError::Kind::transport, 0,
                                                       "The release notes address is not a web address."});
    }
    HttpRequest request;
    request.url = url.absoluteString();
    request.headers = {{"Accept", std::string(kAccept)}, {"User-Agent", std::string(kUserAgent)}};
    request.totalTimeout = milliseconds(timeoutSeconds);
    // Both limits have the same value, so for a slow but steady server the limit on the whole
    // transfer is the one that counts.
    request.idleTimeout = milliseconds(timeoutSeconds);
    request.maxBodyBytes = options_.maxBodyBytes;
    request.redirectPolicy = RedirectPolicy::custom([](const RedirectHop& hop) {
        return ReleaseNotesResolver::isWebURL(hop.toUrl) && !hop.toUrl.user() && !hop.toUrl.password();
    });
    auto response = http_.send(request, stop);
    if (!response) {
        return std::unexpected(
            RemoteReleaseNotesError{RemoteReleaseNotesError::Kind::transport, 0, response.error().description()});
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(
            RemoteReleaseNotesError{RemoteReleaseNotesError::Kind::httpStatus, static_cast<int>(response->status), {}});
    }
    const std::string body = std::move(response->body);
    // The body has been moved out of the response by this point, so it is passed on its own beside
    // it.
    const auto text = ReleaseNotesResolver::decodePageText(body, *response);
    if (!text || trimWhitespace(*text).empty()) {
        return std::unexpected(RemoteReleaseNotesError{RemoteReleaseNotesError::Kind::unreadable, -1, {}});
    }
    std::string readable = readableText(*text);
    if (readable.empty()) return std::unexpected(RemoteReleaseNotesError{RemoteReleaseNotesError::Kind::unreadable, -1, {}});
    return readable;
}

std::string normalizeWhitespace(std::string_view text) {
    std::string out;
    for (const std::string& piece : splitOnWhitespace(text)) {
        if (piece.empty()) continue;
        // A space goes in only when something is already there, so none leads or trails: a tab,
        // "a", two spaces and "b" give "a b".
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace tandrel
