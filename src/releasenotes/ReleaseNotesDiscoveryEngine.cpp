/*
 * Looks for an application's release-notes page in steps that grow more expensive, and stops at
 * the first that yields one. discover tries a known address, then guessed addresses on the
 * publisher's site, then links found on its homepage. Guesses and links go through probe, which
 * fetches a page and has scorePage turn its address and text into points; the known address only
 * has to answer. All requests pass through send, which holds the address rules and limits. Guesses
 * are probed in parallel, sharing one best result under a lock, while links are probed one after
 * another.
 */
#include "releasenotes/ReleaseNotesDiscoveryEngine.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/Regex.h"
#include "base/TaskGroup.h"
#include "base/Text.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "Discovery";

void logInfo(const std::string& message) { writeLog(message, UpdateLogLevel::info, kCategory); }
// A debug line's text, or what builds it: the lines written for each application are built only
// when debug lines are written.
template <class Message>
void logDebug(Message&& message) {
    writeLog(std::forward<Message>(message), UpdateLogLevel::debug, kCategory);
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) { return contains(text, needle); });
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

constexpr std::array<std::string_view, 10> kFirstPaths = {
    "/changelog", "/changes", "/history", "/releases", "/release-notes",
    "/releasenotes", "/whatsnew", "/whats-new", "/news", "/updates",
};
constexpr std::array<std::string_view, 6> kSecondPaths = {
    "/support/releasenotes", "/support/release-notes", "/support/changelog",
    "/docs/changelog", "/docs/release-notes", "/blog",
};
constexpr std::array<std::string_view, 5> kSlugEndings = {
    "/releasenotes", "/release-notes", "/changelog", "/whatsnew", "/releases",
};
// Compared with lower-cased text, so every entry must be lower case. The trailing spaces matter:
// "version " does not match "versions", and "new " does not match "news".
constexpr std::array<std::string_view, 18> kContentKeywords = {
    "version ", "v1.", "v2.", "v3.", "v4.", "v5.", "build ", "fixed", "improved",
    "new ", "added", "bug fix", "release notes", "changelog", "what's new", "resolved", "enhancement", "update ",
};

// The byte length of the longest prefix of UTF-8 text that holds at most `units` UTF-16 code units.
std::size_t prefixOfUTF16Units(std::string_view text, std::size_t units) {
    std::size_t counted = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length of the character. A four-byte character takes two
        // UTF-16 units, so with one unit left the loop stops before it instead of splitting it.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t width = length == 4 ? 2 : 1;
        if (counted + width > units) break;
        counted += width;
        i = std::min(text.size(), i + length);
    }
    return i;
}

std::string siteRoot(const Url& url) {
    std::string host = *url.host();
    if (contains(host, ":")) host = "[" + host + "]";
    return url.scheme() + "://" + host;
}

bool hasSchemeAndHost(const Url& url) { return !url.scheme().empty() && url.host() && !url.host()->empty(); }

}  // namespace

std::string_view rawValue(DiscoverySource source) {
    switch (source) {
    case DiscoverySource::directCandidate:
        return "Direct Candidate Guess";
    case DiscoverySource::homepageLink:
        return "Homepage Link Extraction";
    case DiscoverySource::wellKnown:
        return "Well-Known Mapping";
    case DiscoverySource::fallbackSearch:
        break;
    }
    return "Search Fallback";
}

std::optional<DiscoverySource> discoverySourceFromRaw(std::string_view raw) {
    // Compares against the labels of rawValue, so the two directions cannot drift apart. The match
    // is exact, including case; a new enumerator has to be added to this list too.
    for (DiscoverySource source : {DiscoverySource::directCandidate, DiscoverySource::homepageLink,
                                   DiscoverySource::wellKnown, DiscoverySource::fallbackSearch}) {
        if (rawValue(source) == raw) return source;
    }
    return std::nullopt;
}

ReleaseNotesDiscoveryEngine::ReleaseNotesDiscoveryEngine(HttpClient http, Options options)
    : http_(std::move(http)), options_(std::move(options)),
      probePool_(std::make_unique<WorkerPool>(kProbesAtOnce - 1)) {}

std::expected<HttpResponse, HttpError> ReleaseNotesDiscoveryEngine::send(std::string_view method, const Url& url,
                                                                         std::stop_token stop) const {
    // Refused before any connection is made. Callers treat this error like a failed request, so
    // such an address ends as a score of 0, false or no result.
    if (!ReleaseNotesResolver::isWebURL(url) || url.user() || url.password()) {
        return std::unexpected(HttpError{HttpError::Kind::unsupportedScheme, "Not a web address."});
    }
    HttpRequest request;
    request.method = std::string(method);
    request.url = url.absoluteString();
    // No cookies, cache or credentials are kept between requests: each request stands alone.
    request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}};
    request.idleTimeout = options_.idleTimeout;
    request.totalTimeout = options_.totalTimeout;
    request.maxBodyBytes = options_.maxPageBytes;
    // Each redirect has to pass the same test as the first address; otherwise a page could lead
    // the request to an address that the check above refuses.
    request.redirectPolicy = RedirectPolicy::custom([](const RedirectHop& hop) {
        return ReleaseNotesResolver::isWebURL(hop.toUrl) && !hop.toUrl.user() && !hop.toUrl.password();
    });
    return http_.send(request, stop);
}

// --- the discovery run ---

std::optional<ReleaseNotesDiscoveryResult> ReleaseNotesDiscoveryEngine::discover(
    std::string_view appName, std::string_view bundleId, const std::optional<Url>& homepage,
    const ReleaseNotesSourceMetadata& metadata, std::stop_token stop) {
    logInfo("Starting heuristic discovery for " + std::string(appName) + " homepage=" +
            (homepage ? homepage->absoluteString() : std::string("nil")) + " bundleID=" + std::string(bundleId));

    // A known page that does not answer is no failure of the run: control falls through to the
    // guesses. Its content is not scored, hence the fixed confidence.
    if (auto known = wellKnownURL(std::string(bundleId), std::string(appName), homepage)) {
        if (isReachable(*known, stop)) {
            logInfo("Well-known mapping hit: " + known->absoluteString());
            return ReleaseNotesDiscoveryResult{*known, 0.95, DiscoverySource::wellKnown};
        }
    }

    // A given homepage wins; otherwise the site root of the feed address is tried before that of
    // the download address.
    std::optional<Url> base = homepage ? homepage : derivedHomepage(metadata.sparkleFeedURL, metadata.downloadURL);
    if (!base) {
        logInfo("No homepage derivable \u2014 skipping heuristic discovery");
        return std::nullopt;
    }

    const std::vector<Url> candidates = candidateURLs(*base, std::string(appName), "Mac");
    logInfo("Heuristic Candidates for " + std::string(appName) + ": " + std::to_string(candidates.size()) + " URLs");
    // The homepage is fetched for its links only when no guess reached the minimum score.
    if (auto direct = scoreCandidates(candidates, stop)) return direct;
    return homepageLinkCandidate(*base, stop);
}

// --- addresses ---

std::optional<Url> ReleaseNotesDiscoveryEngine::wellKnownURL(const std::optional<std::string>& bundleId,
                                                             const std::optional<std::string>& appName,
                                                             const std::optional<Url>& homepage) const {
    if (bundleId) {
        // A table entry settles the matter for its bundle identifier: if its address does not
        // parse, the result is empty and the templates below are not tried.
        if (const auto found = options_.wellKnownPages.find(*bundleId); found != options_.wellKnownPages.end()) {
            return Url::parse(found->second);
        }
    }
    if (!homepage || !homepage->host() || homepage->host()->empty() || !appName || appName->empty()) {
        return std::nullopt;
    }
    // The name is encoded as one query value, so it cannot add parameters to the address.
    const std::string encoded = Url::percentEncodeQueryValue(*appName);
    const std::string host = toLower(*homepage->host());
    for (const std::string& pageTemplate : options_.vendorTemplates) {
        if (!contains(host, options_.vendorMarker)) continue;
        std::string path = pageTemplate;
        // Replaces the five characters of the first %APP%: for "Demo", "?product=%APP%+for+Mac"
        // becomes "?product=Demo+for+Mac". The first template that parses is returned, so a later
        // one serves only when those before it do not parse.
        if (const auto at = path.find("%APP%"); at != std::string::npos) path.replace(at, 5, encoded);
        if (auto url = Url::parse(homepage->scheme() + "://" + host + path)) return url;
    }
    return std::nullopt;
}

std::optional<Url> ReleaseNotesDiscoveryEngine::derivedHomepage(const std::optional<Url>& first,
                                                                const std::optional<Url>& second) const {
    // Takes the first address that has a host, is not on an excluded host and gives a valid site
    // root. Markers match anywhere in the lower-cased host, so "github.com" also rules out
    // "gist.github.com".
    for (const auto* candidate : {&first, &second}) {
        if (!*candidate || !hasSchemeAndHost(**candidate)) continue;
        const std::string host = toLower(*(*candidate)->host());
        const bool excluded = std::any_of(options_.excludedHostMarkers.begin(), options_.excludedHostMarkers.end(),
                                          [&](const std::string& marker) { return contains(host, marker); });
        if (excluded) continue;
        if (auto root = Url::parse(siteRoot(**candidate))) return root;
    }
    return std::nullopt;
}

// Collects paths as text and turns them into addresses at the end. With the default options the
// lists add up to at most 1 + 10 + 6 + 7 + 5 + 3 = 32 entries. Duplicates are not removed, so a
// homepage path equal to the name's slug yields the same addresses twice.
std::vector<Url> ReleaseNotesDiscoveryEngine::candidateURLs(const Url& homepage,
                                                            const std::optional<std::string>& appName,
                                                            std::string_view platform) const {
    if (!hasSchemeAndHost(homepage)) return {};
    const auto base = Url::parse(siteRoot(homepage));
    if (!base) return {};
    const std::string host = toLower(*homepage.host());

    std::vector<std::string> paths;
    if (appName && contains(host, options_.googleDomain) && contains(toLower(*appName), "chrome")) {
        paths.push_back(options_.chromeReleaseBlog);
    }
    paths.insert(paths.end(), kFirstPaths.begin(), kFirstPaths.end());
    paths.insert(paths.end(), kSecondPaths.begin(), kSecondPaths.end());
    if (appName) {
        const std::string name = Url::percentEncodeQueryValue(*appName);
        const std::string word = Url::percentEncodeQueryValue(platform);
        paths.push_back("/support/releasenotes/?product=" + name + "+for+" + word);
        paths.push_back("/support/releasenotes/?product=" + name);
        // "Pixel Tool" becomes "pixel-tool" and gives "/pixel-tool/changelog" among others.
        // Hyphens have to go in before the encoding, which would otherwise turn the spaces into
        // escapes.
        std::string slug = toLower(*appName);
        std::replace(slug.begin(), slug.end(), ' ', '-');
        slug = Url::percentEncodePathSegment(slug);
        for (std::string_view ending : kSlugEndings) paths.push_back("/" + slug + std::string(ending));
    }
    std::string path = homepage.percentEncodedPath();
    const std::size_t first = path.find_first_not_of('/');
    // Strips the slashes at both ends, so "/apps/demo/" becomes "apps/demo" and later
    // "/apps/demo/changelog". A path of slashes only becomes empty and adds nothing; without that
    // test it would give addresses starting with two slashes.
    path = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('/') - first + 1);
    if (!path.empty()) {
        for (std::string_view ending : kSlugEndings) paths.push_back("/" + path + std::string(ending));
    }
    if (contains(host, options_.gitHubDomain)) {
        const std::vector<std::string> components = splitNonEmpty(homepage.percentEncodedPath(), '/');
        // The first two components are taken as owner and repository and the rest is ignored:
        // "/owner/tool/issues" gives "/owner/tool/releases". With fewer than two there is no
        // repository to point at.
        if (components.size() >= 2) {
            const std::string repository = "/" + components[0] + "/" + components[1];
            for (std::string_view ending : {"/releases", "/blob/main/CHANGELOG.md", "/blob/master/CHANGELOG.md"}) {
                paths.push_back(repository + std::string(ending));
            }
        }
    }

    std::vector<Url> urls;
    for (const std::string& candidate : paths) {
        // An entry starting with "http" is a full address, as the Chrome blog is by default. The
        // others start with a slash and so resolve from the site root, not from the homepage's own
        // path.
        auto url = candidate.starts_with("http") ? Url::parse(candidate) : base->resolve(candidate);
        if (url) urls.push_back(std::move(*url));
    }
    return urls;
}

// --- probing and scoring ---

int ReleaseNotesDiscoveryEngine::probe(const Url& url, std::stop_token stop) const {
    // HEAD only saves work: a wrong content type, 404 or 410 ends the probe without a download. A
    // failed HEAD or any other status, such as 405 from a server that does not support the method,
    // proves nothing, so GET decides. A missing content type is let through as well.
    if (const auto head = send("HEAD", url, stop)) {
        if (isSuccess(head->status)) {
            if (const auto type = head->header("Content-Type")) {
                if (!containsAny(toLower(*type), {"text/html", "text/plain", "application/xhtml"})) return 0;
            }
        } else if (head->status == 404 || head->status == 410) {
            return 0;
        }
    }
    const auto get = send("GET", url, stop);
    if (!get || !isSuccess(get->status)) return 0;
    // ASCII is a subset of UTF-8: a body that is not UTF-8 is not ASCII either.
    if (!isValidUTF8(get->body)) return 0;
    return scorePage(get->body, url);
}

int ReleaseNotesDiscoveryEngine::scorePage(std::string_view text, const Url& url) {
    // Adds up independent signs from address, wording, version numbers and title. A page at
    // "/changelog" gets 5 for its address, and five different keywords add 7, which makes 12 and
    // is enough for the early exit in scoreCandidates. The whole address counts, host and query
    // included.
    int score = 0;
    const std::string address = toLower(url.absoluteString());
    if (contains(address, "changelog")) score += 5;
    if (containsAny(address, {"releasenotes", "release-notes"})) score += 5;
    if (containsAny(address, {"whatsnew", "whats-new"})) score += 4;
    if (contains(address, "releases")) score += 3;
    if (contains(address, "product=")) score += 2;

    const std::string lower = toLower(text);
    // Counts how many different keywords occur, not how often: a page that says "fixed" forty
    // times gets 1 here, and a single keyword earns no points.
    const auto keywords = std::count_if(kContentKeywords.begin(), kContentKeywords.end(),
                                        [&](std::string_view keyword) { return contains(lower, keyword); });
    if (keywords >= 5) {
        score += 7;
    } else if (keywords >= 3) {
        score += 5;
    } else if (keywords == 2) {
        score += 3;
    }

    static const Regex versionPattern = Regex::fromLiteral(R"(\bv?\d+\.\d+(\.\d+)?\b)");
    // Only the first 20,000 UTF-16 units are searched, which bounds the regular expression's work
    // on long pages. Repeats of one version count each time: three to five matches give 4 points,
    // six or more give 6.
    const std::string_view head = std::string_view(lower).substr(0, prefixOfUTF16Units(lower, 20'000));
    const std::size_t versions = versionPattern.allMatches(head).size();
    if (versions > 5) {
        score += 6;
    } else if (versions >= 3) {
        score += 4;
    }

    // Uses the last plain "<title>" tag; one with attributes is not found. Without a closing tag
    // the rest of the page is taken as the title.
    if (const auto open = lower.rfind("<title>"); open != std::string::npos) {
        const std::size_t start = open + 7;
        const std::size_t close = lower.find("</title>", start);
        const std::string_view title = std::string_view(lower).substr(start, close == std::string::npos ? std::string::npos : close - start);
        if (containsAny(title, {"release notes", "changelog", "what's new", "releases"})) score += 5;
    }
    return score;
}

std::optional<ReleaseNotesDiscoveryResult> ReleaseNotesDiscoveryEngine::scoreCandidates(
    const std::vector<Url>& candidates, std::stop_token stop) {
    if (candidates.empty()) return std::nullopt;
    // Requested by an early exit (or the caller): the probes still running end their requests.
    std::stop_source probes;
    // Forwards the caller's stop into the source the probes listen to, so one token covers both
    // reasons for stopping. If the caller has already stopped, the callback runs right here. It
    // refers to probes and so must be declared after it, to be destroyed first.
    std::stop_callback forward(stop, [&probes] { probes.request_stop(); });

    std::mutex mutex;
    std::optional<ReleaseNotesDiscoveryResult> early;
    std::optional<Url> bestURL;
    int bestScore = 0;
    TaskGroup group(*probePool_, kProbesAtOnce);
    // The lambda works on the locals above by reference, and the code after it reads them without
    // the lock; both rely on forEach returning only when no probe is running any more.
    group.forEach(candidates.size(), [&](std::size_t index, std::stop_token token) {
        const Url& url = candidates[index];
        // Probed outside the lock, so that the network waits overlap; only the bookkeeping below
        // is serialised.
        const int score = probe(url, token);
        std::lock_guard lock(mutex);
        // Answers that arrive after the early exit are those of cancelled probes.
        if (early || probes.stop_requested()) return;
        if (score >= 1) logDebug([&] { return "Candidate checked: " + url.absoluteString() + " -> Score: " + std::to_string(score); });
        if (score >= 10) {
            logInfo("Direct candidate EARLY EXIT: " + url.absoluteString() + " (Score: " + std::to_string(score) + ")");
            early = ReleaseNotesDiscoveryResult{url, 0.95, DiscoverySource::directCandidate};
            probes.request_stop();
            return;
        }
        // On a tie the answer that arrived first stays, whatever its place in the list. As the
        // best starts at 0, a page without points is never chosen.
        if (score > bestScore) {
            bestScore = score;
            bestURL = url;
        }
    }, probes.get_token());

    if (early) return early;
    // A stop by the caller discards the best so far, because the list was not fully probed; an
    // early result, returned above, survives it.
    if (stop.stop_requested() || !bestURL || bestScore < 4) return std::nullopt;
    logInfo("Found direct candidate (Best): " + bestURL->absoluteString() + " (Score: " + std::to_string(bestScore) + ")");
    // Scores of 10 or more have left by the early exit, so 4 to 9 remain here and give a
    // confidence of 0.4 to 0.9.
    return ReleaseNotesDiscoveryResult{*bestURL, std::min(bestScore / 10.0, 0.95), DiscoverySource::directCandidate};
}

std::optional<ReleaseNotesDiscoveryResult> ReleaseNotesDiscoveryEngine::homepageLinkCandidate(
    const Url& homepage, std::stop_token stop) const {
    const auto page = send("GET", homepage, stop);
    if (!page || !isSuccess(page->status) || !isValidUTF8(page->body)) return std::nullopt;
    std::vector<Url> links = ReleaseNotesResolver::releaseNotesLinks(page->body, homepage);
    // The links are probed in sequence, so three bounds the wait; the order of releaseNotesLinks
    // decides which are kept.
    if (links.size() > 3) links.erase(links.begin() + 3, links.end());
    for (const Url& link : links) {
        if (stop.stop_requested()) return std::nullopt;
        const int score = probe(link, stop);
        // Links need 3 points where guesses need 4. The first link to reach that is returned, even
        // if a later one would score higher.
        if (score < 3) continue;
        logInfo("Found homepage link candidate: " + link.absoluteString() + " (Score: " + std::to_string(score) + ")");
        // The clamp keeps the confidence between 0.7 and 0.9: a score of 3 gives 0.7, 8 gives 0.8
        // and 12 gives 0.9.
        return ReleaseNotesDiscoveryResult{link, std::clamp(score / 10.0, 0.7, 0.9), DiscoverySource::homepageLink};
    }
    return std::nullopt;
}

// Follows the same HEAD-then-GET order as probe but looks at the status alone, so content type and
// text play no part. Only success, 404 and 410 are believed from HEAD; anything else is asked
// again with GET.
bool ReleaseNotesDiscoveryEngine::isReachable(const Url& url, std::stop_token stop) const {
    if (const auto head = send("HEAD", url, stop)) {
        if (isSuccess(head->status)) return true;
        if (head->status == 404 || head->status == 410) return false;
    }
    const auto get = send("GET", url, stop);
    return get && isSuccess(get->status);
}

}  // namespace tandrel
