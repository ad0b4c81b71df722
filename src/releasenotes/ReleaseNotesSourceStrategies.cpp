/*
 * Finds release notes for applications that come from a Sparkle feed, the App Store or a Homebrew
 * cask. Each of the three strategies takes the update context, adds a line to the caller's
 * evidence list as it goes, and returns a result that carries either notes or a failure reason.
 * The App Store strategy falls back to the Sparkle one when the store gives no text. The Homebrew
 * strategy looks for a GitHub release first, then for a feed or notes page on the homepage.
 * Results copy the evidence when they are built, so a line has to be appended before the result
 * that should show it.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <algorithm>
#include <set>

#include "base/Json.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "library/ITunesLookup.h"
#include "model/SparkleAppcast.h"
#include "model/VersionComparator.h"
#include "releasenotes/HomebrewCaskInfoQuerying.h"

namespace tandrel {

namespace {

constexpr std::string_view kFeedAccept = "application/xml,application/rss+xml,text/xml,*/*";
constexpr std::string_view kNotesLinkAccept = "text/html,text/plain,*/*";

// The version used for sorting, the prerelease test and the stale test: the short version when the
// item has one, otherwise its build version.
std::string displayVersion(const SparkleAppcastItem& item) { return item.shortVersionString.value_or(item.version); }

std::string_view flag(bool value) { return value ? "true" : "false"; }

// First dot-separated number of a version: "3.2.1" gives 3. Text with no pieces, or whose first
// piece does not parse as a number, counts as 0, so it ranks below any real major version in the
// stale test.
std::int64_t majorNumber(std::string_view version) {
    const auto pieces = splitNonEmpty(version, '.');
    if (pieces.empty()) return 0;
    return parseInt64(pieces.front()).value_or(0);
}

}  // namespace

// Sets only the source, evidence and reason; the other fields keep their defaults. The evidence is
// copied, so lines appended after this call do not reach the returned result.
ReleaseNotesResult ReleaseNotesResolver::failureResult(std::string reason, const std::vector<std::string>& evidence) {
    ReleaseNotesResult result;
    result.sourceType = ReleaseNotesSourceType::none;
    result.evidence = evidence;
    result.failureReason = std::move(reason);
    return result;
}

// --- Sparkle ---

std::optional<Url> ReleaseNotesResolver::sparkleFeedURL(const AppUpdateContext& context) {
    // An address already in the metadata wins, and the bundle on disk is then not read at all.
    if (context.sourceMetadata.sparkleFeedURL) return context.sourceMetadata.sparkleFeedURL;
    if (!context.installLocation) return std::nullopt;
    const auto plist = readPropertyListFile(*context.installLocation / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    const auto* dictionary = plist->asDictionary();
    if (dictionary == nullptr || dictionary->empty()) return std::nullopt;
    const std::string* text = plist->stringAt("SUFeedURL");
    // The second key is read only when the first holds no string. A first key whose text does not
    // parse as a URL therefore gives nothing instead of moving on to the second.
    if (text == nullptr) text = plist->stringAt("SUOriginalFeedURL");
    if (text == nullptr) return std::nullopt;
    return Url::parse(*text);
}

// Sort order that puts the best item first: higher version, then a full update before a delta,
// then the later date. Dates count only when both items have one. Items still equal give false
// both ways, so the stable sort leaves them in feed order.
bool ReleaseNotesResolver::isNewerSparkleItem(const SparkleAppcastItem& a, const SparkleAppcastItem& b) {
    const int order = VersionComparator::compare(displayVersion(a), displayVersion(b));
    if (order != 0) return order == 1;
    if (a.isDelta != b.isDelta) return !a.isDelta;
    if (a.publishedDate && b.publishedDate) return *a.publishedDate > *b.publishedDate;
    return false;
}

// Looks for the target version first and otherwise takes the newest item allowed. With target
// "3.0" and a feed of 2.0 and 2.1, nothing matches, so 2.1 comes back with versionMatched false.
// Callers must check that flag before treating the notes as those of the target.
std::optional<ReleaseNotesResolver::SparkleChoice> ReleaseNotesResolver::selectSparkleItem(
    const std::vector<SparkleAppcastItem>& items, const std::optional<std::string>& targetVersion,
    bool allowsPrerelease) {
    // The first match in feed order wins, by short version or by build version. The prerelease
    // setting is not consulted here: a prerelease that is itself the target is returned even when
    // prereleases are not allowed.
    if (targetVersion && !targetVersion->empty()) {
        for (const SparkleAppcastItem& item : items) {
            const bool shortMatches = item.shortVersionString && versionMatches(*targetVersion, *item.shortVersionString);
            if (shortMatches || versionMatches(*targetVersion, item.version)) return SparkleChoice{item, true};
        }
    }
    std::vector<SparkleAppcastItem> candidates;
    for (const SparkleAppcastItem& item : items) {
        // An item counts as a prerelease if either the feed marks it so or its version text reads
        // like one; both tests must clear it when prereleases are not allowed.
        if (allowsPrerelease || (!item.isPreRelease && !VersionComparator::isPrerelease(displayVersion(item)))) {
            candidates.push_back(item);
        }
    }
    if (candidates.empty()) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(), isNewerSparkleItem);
    return SparkleChoice{std::move(candidates.front()), false};
}

// A feed is stale when its chosen version has a lower major number than the target: 1.9.4 against
// 2.0 is stale, 2.0 against 2.5 is not. A matched item or a missing target can never be stale,
// since there is then nothing to doubt or to compare with.
bool ReleaseNotesResolver::isSparkleFeedStale(const SparkleChoice& choice, const AppUpdateContext& context,
                                              std::string_view latestFeedVersion) {
    if (choice.versionMatched || !context.targetVersion || context.targetVersion->empty()) return false;
    return majorNumber(latestFeedVersion) < majorNumber(*context.targetVersion);
}

// Fetches and parses the feed, picks an item, then takes the notes from the item's link or, if
// that fetch fails, from the text inside the feed. A failure before an item is chosen ends the
// strategy with its own reason.
ReleaseNotesResult ReleaseNotesResolver::resolveSparkle(const AppUpdateContext& context,
                                                        std::vector<std::string>& evidence,
                                                        std::stop_token stop) const {
    const auto feedURL = sparkleFeedURL(context);
    if (!feedURL) return failureResult("No Sparkle feed URL available", evidence);
    appendEvidence(evidence, "Sparkle feed: " + feedURL->absoluteString());
    const PageFetch feed = fetchPage(*feedURL, kFeedAccept, stop, /*keepScheme=*/true);
    if (!feed.succeeded()) {
        rejectEvidence(evidence, "Sparkle feed fetch failed or returned non-200.");
        return failureResult("Sparkle feed fetch failed", evidence);
    }
    // Relative addresses in the feed are relative to where it was finally read from.
    SparkleFeedContext feedContext{.feedURL = Url::parse(feed.response->finalUrl)};
    // If the final address does not parse, relative links are resolved against the address that
    // was asked for.
    if (!feedContext.feedURL) feedContext.feedURL = feedURL;
    const auto appcast = parseSparkleAppcast(feed.body, XmlLimits{}, feedContext);
    if (!appcast) {
        rejectEvidence(evidence, "Sparkle feed XML parse failed.");
        return failureResult("Sparkle feed parse failed", evidence);
    }
    const auto choice = selectSparkleItem(appcast->items, context.targetVersion, context.allowsPrerelease);
    if (!choice) {
        rejectEvidence(evidence, "Sparkle feed had no usable items.");
        return failureResult("Sparkle feed had no items", evidence);
    }
    const SparkleAppcastItem& item = choice->item;
    appendEvidence(evidence, "Sparkle item: shortVersion=" + item.shortVersionString.value_or("nil") +
                                 " build=" + item.version + " prerelease=" + std::string(flag(item.isPreRelease)));
    appendEvidence(evidence, "Sparkle version matched: " + std::string(flag(choice->versionMatched)));

    const std::string latest = displayVersion(item);
    // Confidence is 0.65 for the newest item without a match, 0.2 when the feed looks stale and
    // 0.95 for a match. Staleness lowers the confidence but does not discard the item, so its
    // notes can still be returned. The last two cases cannot meet, because a matched item is never
    // stale.
    double confidence = 0.65;
    if (isSparkleFeedStale(*choice, context, latest)) {
        rejectEvidence(evidence, "Sparkle feed appears stale: feed latest=" + latest +
                                     " target=" + context.targetVersion.value_or("") + ". Major version mismatch.");
        confidence = 0.2;
    }
    if (choice->versionMatched) confidence = 0.95;

    // Captures by reference, so it sees the evidence and confidence as they stand when it is
    // called. The item's link is kept in the result even when the text came from inside the feed.
    auto sparkleResult = [&](std::optional<std::string> text, std::optional<std::string> failure) {
        ReleaseNotesResult result;
        result.notesText = std::move(text);
        result.notesURL = item.releaseNotesURL;
        result.sourceType = ReleaseNotesSourceType::sparkle;
        result.versionMatched = choice->versionMatched;
        result.confidence = confidence;
        result.evidence = evidence;
        result.failureReason = std::move(failure);
        return result;
    };

    if (item.releaseNotesURL) {
        appendEvidence(evidence, "Sparkle release notes link: " + item.releaseNotesURL->absoluteString());
        const PageFetch page = fetchPage(*item.releaseNotesURL, kNotesLinkAccept, stop);
        // A successful fetch settles the result. If the body is empty or cannot be decoded, the
        // result has the link, no text and a failure reason, and the inline notes are not
        // consulted.
        if (page.succeeded()) {
            std::optional<std::string> text;
            if (!page.body.empty()) text = decodePageText(page.body, page.response);
            if (text) text = trimWhitespace(*text);
            const bool empty = !text;
            return sparkleResult(std::move(text),
                                 empty ? std::optional<std::string>("Release notes link returned empty content")
                                       : std::nullopt);
        }
        rejectEvidence(evidence, "Sparkle release notes link fetch failed.");
    }
    // Reached when the item has no link or its fetch failed. Inline notes made of whitespace alone
    // count as missing.
    if (item.releaseNotes) {
        if (std::string inline_ = trimWhitespace(*item.releaseNotes); !inline_.empty()) {
            return sparkleResult(std::move(inline_), std::nullopt);
        }
    }
    rejectEvidence(evidence, "Sparkle feed item had no release notes content.");
    return failureResult("Sparkle feed item had no release notes", evidence);
}

// --- App Store ---

bool ReleaseNotesResolver::appStoreVersionMatches(const AppUpdateContext& context, const ITunesLookup::Result& record) {
    // A missing version on either side is no match, so the result then gets the lower confidence.
    return context.targetVersion && record.version && versionMatches(*context.targetVersion, *record.version);
}

// Builds a result from a store record, possibly with a link but no text. That case carries a
// failure reason beside the link, and resolveAppStore uses the missing text as its cue to try
// Sparkle.
ReleaseNotesResult ReleaseNotesResolver::makeAppStoreResult(const AppUpdateContext& context,
                                                            const ITunesLookup::Result& record,
                                                            std::vector<std::string>& evidence) const {
    std::optional<std::string> notes;
    if (record.releaseNotes) {
        if (std::string trimmed = trimWhitespace(*record.releaseNotes); !trimmed.empty()) notes = std::move(trimmed);
    }
    // The link comes from the record, then from the metadata, and last is built from the numeric
    // store ID: an ID of 123 gives the path /app/id123 on the store's web host.
    std::optional<Url> url = record.trackViewUrl;
    if (!url) url = context.sourceMetadata.appStoreURL;
    if (!url && context.sourceMetadata.appStoreID) {
        url = Url::parse("https://" + services_.options.appStoreWebHost + "/app/id" +
                         std::to_string(*context.sourceMetadata.appStoreID));
    }
    const bool matched = appStoreVersionMatches(context, record);
    appendEvidence(evidence, "App Store version matched: " + std::string(flag(matched)));
    // Fails only when there is neither text nor link. The match line is appended above so that
    // this result shows it too.
    if (!notes && !url) return failureResult("App Store release notes unavailable", evidence);
    ReleaseNotesResult result;
    result.notesText = notes;
    result.notesURL = std::move(url);
    result.sourceType = ReleaseNotesSourceType::mas;
    result.versionMatched = matched;
    result.confidence = matched ? 0.95 : 0.75;
    result.evidence = evidence;
    if (!notes) result.failureReason = "App Store did not provide release notes";
    return result;
}

ReleaseNotesResult ReleaseNotesResolver::resolveAppStore(const AppUpdateContext& context,
                                                         std::vector<std::string>& evidence,
                                                         std::stop_token stop) const {
    appendEvidence(evidence, "App Store lookup for bundleId=" + context.bundleId);
    // Stays empty both when there is no lookup service and when the lookup gives no answer; the
    // two cases then share the fallback at the end.
    std::optional<ITunesLookup::Result> record;
    if (services_.appStoreLookup) {
        if (auto answer = services_.appStoreLookup->lookup(context.bundleId, stop)) record = std::move(*answer);
    }
    if (record) {
        ReleaseNotesResult storeResult = makeAppStoreResult(context, *record, evidence);
        if (storeResult.notesText) return storeResult;
        appendEvidence(evidence, "App Store had no release notes text; trying Sparkle fallback.");
        if (sparkleFeedURL(context)) {
            ReleaseNotesResult sparkle = resolveSparkle(context, evidence, stop);
            // Here Sparkle must bring text to replace the store result, which may already hold a
            // link of its own. Otherwise the store result stands, with its own failure reason.
            if (sparkle.notesText) return sparkle;
        }
        return storeResult;
    }
    appendEvidence(evidence, "App Store lookup failed; trying Sparkle fallback.");
    if (sparkleFeedURL(context)) {
        ReleaseNotesResult sparkle = resolveSparkle(context, evidence, stop);
        // With no store record to fall back on, a Sparkle link without text is accepted as well.
        if (sparkle.notesText || sparkle.notesURL) return sparkle;
    }
    return failureResult("App Store lookup failed and no Sparkle fallback", evidence);
}

// --- Homebrew and GitHub ---

std::optional<ReleaseNotesResolver::HomebrewMetadata> ReleaseNotesResolver::fetchHomebrewMetadata(
    std::string_view token) const {
    if (!services_.caskIndex) return std::nullopt;
    const auto info = services_.caskIndex->caskInfo(token);
    if (!info) return std::nullopt;
    HomebrewMetadata metadata;
    // An address that does not parse leaves its field empty without losing the other one. The
    // caller can then use the homepage from the context instead.
    if (info->homepage) metadata.homepageURL = Url::parse(*info->homepage);
    if (info->url) metadata.downloadURL = Url::parse(*info->url);
    return metadata;
}

// Reads a repository from a web address or a pages host. The host is lower-cased before it is
// compared; owner and repository names from the path keep their case.
std::optional<ReleaseNotesResolver::GitHubRepo> ReleaseNotesResolver::parseGitHubRepo(const std::optional<Url>& url) const {
    if (!url || !url->host()) return std::nullopt;
    const std::string host = toLower(*url->host());
    const Options& options = services_.options;
    if (host == options.gitHubWebHost) {
        // Only the first two path segments count, so /owner/tool/releases/download/x gives owner
        // "owner" and repository "tool". A path with fewer than two segments names no repository.
        const auto components = splitNonEmpty(url->path(), '/');
        if (components.size() < 2) return std::nullopt;
        std::string repo = components[1];
        // Clone addresses end in .git, which is not part of the repository name: "tool.git"
        // becomes "tool".
        if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
        return GitHubRepo{components[0], repo};
    }
    const std::string pagesSuffix = "." + options.gitHubPagesDomain;
    if (host.ends_with(pagesSuffix)) {
        std::string owner = host.substr(0, host.size() - pagesSuffix.size());
        if (owner.empty()) return std::nullopt;
        // For a pages host the label before the pages domain is the owner and the whole host name
        // is the repository, which is how GitHub names an owner's site repository. The path is not
        // looked at.
        return GitHubRepo{owner, host};
    }
    return std::nullopt;
}

// Returns a repository only if the addresses agree on exactly one. A download from owner/app with
// a homepage at owner/app gives owner/app; a homepage at owner/site makes two candidates and gives
// nothing, since the notes could then belong to another project.
std::optional<ReleaseNotesResolver::GitHubRepo> ReleaseNotesResolver::findGitHubRepo(
    const std::vector<std::optional<Url>>& urls) const {
    std::vector<GitHubRepo> found;
    for (const auto& url : urls) {
        if (auto repo = parseGitHubRepo(url)) found.push_back(std::move(*repo));
    }
    const std::string webSuffix = "." + services_.options.gitHubWebHost;
    for (const auto& url : urls) {
        if (!url || !url->host()) continue;
        const std::string host = toLower(*url->host());
        // A single label in front of the web host is taken as both owner and repository, so "tool"
        // gives tool/tool. User content hosts are skipped because their labels do not name a
        // repository, and so are labels that contain a further dot.
        if (!host.ends_with(webSuffix) || host.find(services_.options.gitHubUserContentName) != std::string::npos) continue;
        const std::string part = host.substr(0, host.size() - webSuffix.size());
        if (!part.empty() && part.find('.') == std::string::npos) found.push_back({part, part});
    }
    std::set<std::string> distinct;
    for (const GitHubRepo& repo : found) distinct.insert(repo.owner + "/" + repo.repo);
    // Repeats of one repository collapse in the set, so a size of one means all candidates are the
    // same and the first can stand for them. The check also covers an empty list, for which
    // front() would be invalid.
    if (distinct.size() != 1) return std::nullopt;
    return found.front();
}

// Asks the API for one exact tag. Every kind of failure gives nothing, which the caller reads as a
// sign to try its next tag.
std::optional<ReleaseNotesResolver::GitHubRelease> ReleaseNotesResolver::fetchGitHubReleaseByTag(
    std::string_view owner, std::string_view repo, std::string_view tag, const std::optional<std::string>& targetVersion,
    std::stop_token stop) const {
    // Owner, repository and tag come from catalogue addresses and version texts: each is one path
    // segment, escaped, so none of them can change which API path is asked for.
    auto isUsableSegment = [](std::string_view segment) {
        // Dot segments are refused by name because percent-encoding leaves dots as they are, and
        // "." or ".." would still act as path steps. The tag only has to be non-empty, since it
        // follows a fixed part of the path and is escaped.
        return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string_view::npos;
    };
    if (!isUsableSegment(owner) || !isUsableSegment(repo) || tag.empty()) return std::nullopt;
    const auto url = Url::parse(services_.options.gitHubAPIBase + "/repos/" + Url::percentEncodePathSegment(owner) +
                                "/" + Url::percentEncodePathSegment(repo) + "/releases/tags/" +
                                Url::percentEncodePathSegment(tag));
    if (!url) return std::nullopt;
    HttpRequest request;
    request.url = url->absoluteString();
    // The GitHub API turns down requests that have no User-Agent header.
    request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Tandrel/1.0"}};
    request.totalTimeout = services_.options.gitHubTimeout;
    request.idleTimeout = services_.options.gitHubTimeout;
    request.maxBodyBytes = services_.options.maxPageBytes;
    const auto response = services_.http.send(request, stop);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    const auto parsed = parseJson(response->body, response->body.size());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& document = *parsed;
    const auto tagName = document.find("tag_name");
    if (tagName == document.end() || !tagName->is_string()) return std::nullopt;
    GitHubRelease release;
    release.tag = tagName->get<std::string>();
    // A missing or null body is allowed and leaves the notes empty, but a value of another type
    // rejects the whole answer. The page address below follows the same rule.
    if (const auto body = document.find("body"); body != document.end() && !body->is_null()) {
        if (!body->is_string()) return std::nullopt;
        release.body = trimWhitespace(body->get<std::string>());
    }
    if (const auto html = document.find("html_url"); html != document.end() && !html->is_null()) {
        if (!html->is_string()) return std::nullopt;
        release.htmlURL = webURL(html->get<std::string>());
    }
    // The match is judged on the tag the server reports, not the one asked for, and stays false
    // without a target version.
    release.versionMatched = targetVersion && versionMatches(*targetVersion, release.tag);
    return release;
}

// Turns the target version into likely tag spellings and asks for them one by one until a release
// is found. There is no search through the release list, so without a target there is nothing to
// ask for.
std::optional<ReleaseNotesResolver::GitHubRelease> ReleaseNotesResolver::fetchGitHubRelease(
    std::string_view owner, std::string_view repo, const std::optional<std::string>& targetVersion,
    std::string_view token, std::vector<std::string>& evidence, std::stop_token stop) const {
    if (!targetVersion || targetVersion->empty()) {
        rejectEvidence(evidence, "Homebrew targetVersion missing; cannot match GitHub tags.");
        return std::nullopt;
    }
    const std::string& target = *targetVersion;
    // Cuts a trailing commit hash of seven or more hex digits: "1.4.0-3f2a9bc" becomes "1.4.0".
    // Digits alone fit the pattern too, so "1.4.0-20240115" is also cut; the full target stays
    // among the candidates for such versions.
    static const Regex commitSuffix = Regex::fromLiteral("-[0-9a-f]{7,}$");
    std::string base = target;
    if (auto match = commitSuffix.firstMatch(target); match && match->end == target.size()) base = target.substr(0, match->begin);

    const std::string prefix(token);
    std::vector<std::string> candidates;
    // The order sets the preference, as the first tag that exists ends the search. For token
    // "tool" and target "1.4.0-3f2a9bc" it tries 1.4.0, v1.4.0, release-1.4.0 and tool-1.4.0, then
    // the three spellings with the hash. Without a suffix the base equals the target, and dropping
    // duplicates leaves four tags, which saves repeated requests.
    for (std::string candidate : {base, "v" + base, "release-" + base, prefix + "-" + base, target, "v" + target,
                                  prefix + "-" + target}) {
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(std::move(candidate));
        }
    }
    for (const std::string& candidate : candidates) {
        appendEvidence(evidence, "GitHub tag attempt: " + candidate);
        if (auto release = fetchGitHubReleaseByTag(owner, repo, candidate, targetVersion, stop)) {
            acceptEvidence(evidence, "GitHub release found for tag " + candidate);
            return release;
        }
    }
    rejectEvidence(evidence, "No matching GitHub release tags found.");
    return std::nullopt;
}

// Needs a cask token and its metadata; without either it fails at once. After that, a missing
// repository or release is only noted in the evidence, and the search moves on to the homepage.
ReleaseNotesResult ReleaseNotesResolver::resolveHomebrew(const AppUpdateContext& context,
                                                         std::vector<std::string>& evidence,
                                                         std::stop_token stop) const {
    const auto& token = context.sourceMetadata.homebrewToken;
    if (!token || token->empty()) return failureResult("Homebrew token unavailable", evidence);
    appendEvidence(evidence, "Homebrew token: " + *token);
    const auto metadata = fetchHomebrewMetadata(*token);
    if (!metadata) return failureResult("Homebrew metadata unavailable", evidence);
    // The homepage from the cask metadata comes before the one in the context.
    const std::optional<Url> homepage = metadata->homepageURL ? metadata->homepageURL : context.sourceMetadata.homepageURL;

    if (const auto repo = findGitHubRepo({metadata->downloadURL, homepage})) {
        appendEvidence(evidence, "Homebrew GitHub repo: " + repo->owner + "/" + repo->repo);
        if (auto release = fetchGitHubRelease(repo->owner, repo->repo, context.targetVersion, *token, evidence, stop)) {
            ReleaseNotesResult result;
            result.notesText = release->body;
            result.notesURL = release->htmlURL;
            result.sourceType = ReleaseNotesSourceType::homebrew;
            result.versionMatched = release->versionMatched;
            // A release whose tag does not pass the version test still rates 0.9, because it was
            // found under a tag built from the target version.
            result.confidence = release->versionMatched ? 0.95 : 0.9;
            result.evidence = evidence;
            if (!release->body) result.failureReason = "GitHub release notes empty";
            return result;
        }
    } else {
        rejectEvidence(evidence, "No unambiguous GitHub repo found.");
    }
    if (!homepage) {
        rejectEvidence(evidence, "Homebrew metadata had no homepage URL.");
        return failureResult("No homebrew release notes found", evidence);
    }
    // The feed is tried before the fallback pages, and the first result either gives is returned
    // as it is.
    if (auto feed = resolveHomepageFeed(*homepage, context.targetVersion, evidence, stop)) return *feed;
    if (auto fallback = resolveHomepageFallback(*homepage, context.targetVersion, evidence, stop)) return *fallback;
    return failureResult("No homebrew release notes found", evidence);
}

}  // namespace tandrel
