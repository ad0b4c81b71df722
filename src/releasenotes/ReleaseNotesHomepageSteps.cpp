/*
 * Looks for release notes starting from an app's homepage, in two independent steps. The feed step
 * downloads the homepage, tries the feeds it links to and the common feed addresses, and after
 * those follows its release-notes links. The fallback step never downloads the homepage; it
 * combines its address with a fixed list of paths. Both walk their candidates in order and return
 * at the first one that yields a usable entry or section, so the order of candidates is a ranking.
 * The caller's evidence list grows along the way and is copied into the result, and confidence
 * falls from 0.9 for a version-matched feed entry to 0.4 for an unmatched guessed page.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <set>

#include "base/Text.h"

namespace tandrel {

namespace {

constexpr std::string_view kPageAccept = "text/html,*/*";
constexpr std::string_view kFeedCandidateAccept =
    "application/rss+xml,application/atom+xml,application/xml,application/json,text/xml,*/*";

std::string_view flag(bool value) { return value ? "true" : "false"; }

// Evidence is copied, not referenced, so the result holds the trail as it stands at this call.
// Lines appended afterwards reach only the caller's list.
ReleaseNotesResult vendorResult(std::optional<std::string> text, std::optional<Url> url, bool matched,
                                double confidence, std::optional<std::string> failure,
                                const std::vector<std::string>& evidence) {
    ReleaseNotesResult result;
    result.notesText = std::move(text);
    result.notesURL = std::move(url);
    result.sourceType = ReleaseNotesSourceType::vendor;
    result.versionMatched = matched;
    result.confidence = confidence;
    result.evidence = evidence;
    result.failureReason = std::move(failure);
    return result;
}

}  // namespace

// Entries with a leading slash resolve from the host root, the others from the directory of the
// base. For a base directory /app/, "/changelog" gives /changelog and "changelog" gives
// /app/changelog. Candidates are fetched in list order.
const std::vector<std::string_view>& ReleaseNotesResolver::fallbackReleaseNotesPaths() {
    static const std::vector<std::string_view> paths = {
        "/releases", "/release-notes", "/release_notes", "/releasenotes", "/releasenotes.php",
        "/changelog", "/changes",      "/updates",       "/whatsnew",     "/whatsnew.php",
        "releasenotes.php", "whatsnew.php", "release-notes", "changelog", "updates",
    };
    return paths;
}

// Nothing for a failed fetch, an empty body or a body that cannot be read as text, so callers need
// only one test.
std::optional<std::string> ReleaseNotesResolver::pageText(const PageFetch& fetch) {
    if (!fetch.succeeded() || fetch.body.empty()) return std::nullopt;
    return decodePageText(fetch.body, fetch.response);
}

// An entry that mentions the target version in its title or content wins, the earliest first.
// Otherwise the first entry is returned with versionMatched false, which is also the outcome
// without a target version. Only an empty feed gives nothing.
std::optional<ReleaseNotesResolver::FeedEntryChoice> ReleaseNotesResolver::selectFeedEntry(
    const std::vector<ReleaseNotesFeedEntry>& entries, const std::optional<std::string>& targetVersion) {
    if (entries.empty()) return std::nullopt;
    if (targetVersion) {
        for (const ReleaseNotesFeedEntry& entry : entries) {
            if ((entry.title && textMentionsVersion(*targetVersion, *entry.title)) ||
                (entry.content && textMentionsVersion(*targetVersion, *entry.content))) {
                return FeedEntryChoice{entry, true};
            }
        }
    }
    return FeedEntryChoice{entries.front(), false};
}

std::optional<ReleaseNotesResult> ReleaseNotesResolver::resolveHomepageFeed(const Url& homepage,
                                                                            const std::optional<std::string>& targetVersion,
                                                                            std::vector<std::string>& evidence,
                                                                            std::stop_token stop) const {
    appendEvidence(evidence, "Homepage feed discovery: " + homepage.absoluteString());
    const auto page = pageText(fetchPage(homepage, kPageAccept, stop));
    if (!page) {
        rejectEvidence(evidence, "Homepage fetch failed.");
        return std::nullopt;
    }
    // Feeds named by the page itself go ahead of the guessed addresses, because the first feed
    // with an entry ends the search.
    std::vector<Url> candidates = feedLinks(*page, homepage);
    for (Url& common : commonFeedURLs(homepage)) candidates.push_back(std::move(common));
    for (const Url& candidate : uniqueURLs(candidates)) {
        const std::string& address = candidate.absoluteString();
        appendEvidence(evidence, "Feed candidate: " + address);
        const PageFetch feed = fetchPage(candidate, kFeedCandidateAccept, stop);
        if (!feed.succeeded()) {
            rejectEvidence(evidence, "Feed fetch failed for " + address);
            continue;
        }
        // The response can be dereferenced here because succeeded() is false without one.
        const auto choice = selectFeedEntry(parseFeed(feed.body, feed.response->header("Content-Type")), targetVersion);
        if (!choice) continue;
        acceptEvidence(evidence, "Feed entry selected (versionMatched=" + std::string(flag(choice->versionMatched)) + ")");
        // An entry without content still ends the search: the result then carries the entry's
        // link, if it has one, and a failure reason in place of text.
        const bool hasContent = choice->entry.content.has_value();
        return vendorResult(choice->entry.content, choice->entry.link, choice->versionMatched,
                            choice->versionMatched ? 0.9 : 0.75,
                            hasContent ? std::nullopt : std::optional<std::string>("Feed entry missing content"),
                            evidence);
    }

    std::vector<Url> links = releaseNotesLinks(*page, homepage);
    // Each link may cost a page fetch, so a homepage with many matching links is held to the first
    // ten.
    if (links.size() > 10) links.erase(links.begin() + 10, links.end());
    for (const Url& link : links) {
        const std::string& address = link.absoluteString();
        appendEvidence(evidence, "Homepage release-notes link candidate: " + address);
        const auto linked = pageText(fetchPage(link, kPageAccept, stop));
        if (!linked) {
            rejectEvidence(evidence, "Linked release-notes page fetch failed for " + address);
            continue;
        }
        if (!looksLikeReleaseNotesPage(*linked)) {
            rejectEvidence(evidence, "Linked page validation failed for " + address);
            continue;
        }
        const auto section = versionSectionText(*linked, targetVersion);
        if (!section || section->text.empty()) {
            rejectEvidence(evidence, "Linked release-notes page had no extractable notes.");
            continue;
        }
        return vendorResult(section->text, link, section->versionMatched, section->versionMatched ? 0.88 : 0.7,
                            section->versionMatched
                                ? std::nullopt
                                : std::optional<std::string>("Version not matched on linked release-notes page"),
                            evidence);
    }
    return std::nullopt;
}

std::optional<ReleaseNotesResult> ReleaseNotesResolver::resolveHomepageFallback(
    const Url& homepage, const std::optional<std::string>& targetVersion, std::vector<std::string>& evidence,
    std::stop_token stop) const {
    if (homepage.scheme().empty() || !homepage.host() || homepage.host()->empty()) return std::nullopt;
    std::string host = *homepage.host();
    // A host containing a colon is an IPv6 address and needs brackets in a URL, or its colons
    // would read as a port separator: ::1 becomes [::1].
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const auto root = Url::parse(homepage.scheme() + "://" + host);
    if (!root) return std::nullopt;
    std::vector<Url> bases{*root};
    // Resolving "." drops the last path segment, so /app/index.html adds the base /app/ for the
    // paths without a leading slash.
    if (auto directory = homepage.resolve(".")) bases.push_back(std::move(*directory));

    std::vector<Url> candidates;
    for (const Url& base : uniqueURLs(bases)) {
        for (const std::string_view path : fallbackReleaseNotesPaths()) {
            if (auto candidate = base.resolve(path)) candidates.push_back(std::move(*candidate));
        }
    }
    // Paths with a leading slash come out the same for both bases, so the list is reduced again
    // before anything is fetched.
    for (const Url& candidate : uniqueURLs(candidates)) {
        const std::string& address = candidate.absoluteString();
        appendEvidence(evidence, "Fallback release-notes candidate: " + address);
        const auto page = pageText(fetchPage(candidate, kPageAccept, stop));
        if (!page) {
            rejectEvidence(evidence, "Fallback fetch failed for " + address);
            continue;
        }
        if (!looksLikeReleaseNotesPage(*page)) {
            rejectEvidence(evidence, "Fallback page validation failed for " + address);
            continue;
        }
        const auto section = versionSectionText(*page, targetVersion);
        if (!section || section->text.empty()) {
            rejectEvidence(evidence, "Fallback page had no extractable notes.");
            continue;
        }
        // The address was only guessed, so even a matched version scores below the unmatched
        // results of the homepage's own feeds and links.
        return vendorResult(section->text, candidate, section->versionMatched, section->versionMatched ? 0.5 : 0.4,
                            section->versionMatched ? std::nullopt
                                                    : std::optional<std::string>("Version not matched on fallback page"),
                            evidence);
    }
    return std::nullopt;
}

}  // namespace tandrel
