/*
 * Turns GitHub release data into ResolvedGitHubRelease values and picks among them. parseRelease
 * reads one release object, choosing a single download with selectAsset and listing the wider set
 * of artifacts with buildArtifactCandidates; both draw on buildAssetCandidates, so they share its
 * filters. parseReleasePageLinks reads a release's web page instead, builds an object of the same
 * shape from its links and sends it through parseRelease. selectNewestRelease compares finished
 * results, and nothing is kept between calls apart from constant patterns and an empty list.
 */
#include "sources/GitHubReleaseParsing.h"

#include <algorithm>
#include <set>

#include "base/Dates.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/AppInstallation.h"
#include "model/ArtifactType.h"
#include "model/VersionComparator.h"

namespace tandrel::GitHubReleaseParsing {

namespace {

// The pointer leads into the given object, so it is usable only while that object lives unchanged.
// A non-object gives null, which lets callers pass any JSON value.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member of another type, including null, counts as absent.
std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The asset list: an array of objects, or nothing usable.
const nlohmann::json& assetList(const nlohmann::json& release) {
    // Static because the function returns a reference, which must outlive the call.
    static const nlohmann::json empty = nlohmann::json::array();
    const auto* assets = member(release, "assets");
    if (!assets || !assets->is_array()) return empty;
    for (const auto& element : *assets) {
        // One element that is not an object voids the whole list; the release is still parsed, but
        // without downloads.
        if (!element.is_object()) return empty;
    }
    return *assets;
}

// Lower is better. The result stays within 0 to 4, below the step of ten that assetScore gives to
// the architecture.
int extensionRank(std::string_view ext) {
    if (ext == "dmg") return 0;
    if (ext == "pkg" || ext == "mpkg") return 1;
    if (ext == "zip") return 2;
    if (ext == "gz" || ext == "tgz" || ext == "tar") return 3;
    return 4;
}

ArtifactArchHint archHint(AssetArch arch) {
    switch (arch) {
    case AssetArch::arm64: return ArtifactArchHint::arm64;
    case AssetArch::x86_64: return ArtifactArchHint::x86_64;
    case AssetArch::universal: return ArtifactArchHint::universal2;
    case AssetArch::unknown: break;
    }
    return ArtifactArchHint::unknown;
}

// Drops the leading slash but keeps empty segments: "/a//b/" gives "a", "", "b" and "". The result
// holds at least one segment, even for an empty path.
std::vector<std::string> pathSegments(const Url& url) {
    std::vector<std::string> segments;
    const std::string path = url.path();
    std::size_t start = path.starts_with('/') ? 1 : 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

}  // namespace

std::string versionFromTag(std::string_view tag) {
    // Removes one lower-case "v" at most: "v1.2" becomes "1.2", while "V1.2" and "release-1.2"
    // stay as they are.
    if (tag.starts_with('v')) tag.remove_prefix(1);
    return std::string(tag);
}

std::optional<ResolvedGitHubRelease> parseRelease(const nlohmann::json& release, CPUArchitecture preferredArch) {
    if (const auto* draft = member(release, "draft"); draft && draft->is_boolean() && draft->get<bool>())
        return std::nullopt;
    auto tag = stringMember(release, "tag_name");
    if (!tag) return std::nullopt;

    ResolvedGitHubRelease resolved;
    resolved.tagName = std::move(*tag);
    resolved.latestVersion = versionFromTag(resolved.tagName);
    const auto* prerelease = member(release, "prerelease");
    // Without a boolean flag the version text decides, which is the case for releases built by
    // parseReleasePageLinks.
    resolved.isPreRelease = prerelease && prerelease->is_boolean() ? prerelease->get<bool>()
                                                                   : VersionComparator::isPrerelease(resolved.latestVersion);
    const auto& assets = assetList(release);
    resolved.downloadURL = selectAsset(assets, preferredArch);
    resolved.releaseNotes = stringMember(release, "body");
    if (const auto html = stringMember(release, "html_url")) resolved.htmlURL = Url::parse(*html);
    if (const auto published = stringMember(release, "published_at"); published && !published->empty())
        resolved.publishedDate = parseISO8601(*published, FractionalSeconds::optional);
    // Uses the full asset list, so builds for other architectures appear here although selectAsset
    // leaves them out.
    resolved.artifactPayload = UpdateArtifactCandidate::encodeList(buildArtifactCandidates(assets));
    return resolved;
}

bool isNewerRelease(const ResolvedGitHubRelease& a, const ResolvedGitHubRelease& b) {
    const bool aNumeric = !VersionComparator::parseComponents(a.latestVersion).components.empty();
    const bool bNumeric = !VersionComparator::parseComponents(b.latestVersion).components.empty();
    // A version that yields no components loses to one that does, before any comparison of
    // versions or dates.
    if (aNumeric != bNumeric) return aNumeric;
    const int order = VersionComparator::compare(a.latestVersion, b.latestVersion);
    if (order != 0) return order > 0;
    // Dates only break a tie between equal versions, and only when both are known; otherwise
    // neither release is newer.
    if (a.publishedDate && b.publishedDate) return *a.publishedDate > *b.publishedDate;
    return false;
}

std::optional<ResolvedGitHubRelease> selectNewestRelease(const std::vector<ResolvedGitHubRelease>& releases) {
    // The version comparison is no strict weak ordering, so the newest is found by a scan.
    const ResolvedGitHubRelease* newest = nullptr;
    for (const auto& release : releases) {
        // Only a strictly newer release replaces the current one, so the earlier of two tied
        // releases in the list wins.
        if (!newest || isNewerRelease(release, *newest)) newest = &release;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

// Expects a lower-case name. "universal" is tested first, so "app-universal-arm64.dmg" counts as
// universal and not as arm64.
AssetArch assetArchitecture(std::string_view name) {
    if (name.find("universal") != std::string_view::npos) return AssetArch::universal;
    if (name.find("arm64") != std::string_view::npos || name.find("aarch64") != std::string_view::npos)
        return AssetArch::arm64;
    for (const std::string_view word : {"x86_64", "x64", "amd64", "intel"}) {
        if (name.find(word) != std::string_view::npos) return AssetArch::x86_64;
    }
    return AssetArch::unknown;
}

std::vector<AssetCandidate> buildAssetCandidates(const nlohmann::json& assets) {
    std::vector<AssetCandidate> candidates;
    if (!assets.is_array()) return candidates;
    for (const auto& asset : assets) {
        const auto name = stringMember(asset, "name");
        const auto address = stringMember(asset, "browser_download_url");
        if (!name || !address) continue;
        auto url = Url::parse(*address);
        // Whatever is chosen here is downloaded later: only https addresses are candidates.
        if (!url || toLower(url->scheme()) != "https") continue;
        const std::string lowered = toLower(*name);
        // Either a platform word or a known ending is enough: "tool-darwin-arm64" passes by its
        // word, "App.dmg" by its ending.
        const bool looksMac = std::ranges::any_of(std::array<std::string_view, 4>{"mac", "darwin", "osx", "macos"},
                                                  [&](std::string_view word) { return lowered.contains(word); }) ||
                              std::ranges::any_of(std::array<std::string_view, 5>{".dmg", ".pkg", ".zip", ".tar.gz", ".tgz"},
                                                  [&](std::string_view end) { return lowered.ends_with(end); });
        if (!looksMac) continue;
        // Taken from the address, whereas the platform and architecture tests read the asset's
        // name.
        const std::string ext = toLower(url->pathExtension());
        candidates.push_back(AssetCandidate{*name, std::move(*url), assetArchitecture(lowered), ext});
    }
    return candidates;
}

// Lower is better, and architecture outweighs file type. With arm64 preferred, a universal dmg
// scores 0, a universal zip 2, an arm64 dmg 10 and a zip of unknown architecture 22.
int assetScore(const AssetCandidate& candidate, CPUArchitecture preferredArch) {
    int archRank = 2;
    if (candidate.arch == AssetArch::universal) archRank = 0;
    else if ((candidate.arch == AssetArch::arm64 && preferredArch == CPUArchitecture::arm64) ||
             (candidate.arch == AssetArch::x86_64 && preferredArch == CPUArchitecture::x86_64))
        archRank = 1;
    return extensionRank(candidate.ext) + 10 * archRank;
}

bool assetPrecedes(const AssetCandidate& a, const AssetCandidate& b, CPUArchitecture preferredArch) {
    const int scoreA = assetScore(a, preferredArch);
    const int scoreB = assetScore(b, preferredArch);
    if (scoreA != scoreB) return scoreA < scoreB;
    // The name settles equal scores, so the choice between differently named assets does not
    // depend on the order in which they are listed.
    return a.name < b.name;
}

std::optional<Url> selectAsset(const nlohmann::json& assets, CPUArchitecture preferredArch) {
    auto candidates = buildAssetCandidates(assets);
    // The score would only place a build for the wrong architecture last, where it could still win
    // if it were alone, so it is removed here. Assets of unknown architecture stay as a fallback.
    std::erase_if(candidates, [preferredArch](const AssetCandidate& candidate) {
        return (candidate.arch == AssetArch::arm64 && preferredArch != CPUArchitecture::arm64) ||
               (candidate.arch == AssetArch::x86_64 && preferredArch != CPUArchitecture::x86_64);
    });
    if (candidates.empty()) return std::nullopt;
    std::ranges::stable_sort(candidates, [preferredArch](const AssetCandidate& a, const AssetCandidate& b) {
        return assetPrecedes(a, b, preferredArch);
    });
    return candidates.front().url;
}

std::vector<UpdateArtifactCandidate> buildArtifactCandidates(const nlohmann::json& assets) {
    std::vector<UpdateArtifactCandidate> artifacts;
    for (const auto& candidate : buildAssetCandidates(assets)) {
        UpdateArtifactCandidate artifact;
        artifact.identifier = candidate.url.absoluteString();
        artifact.url = candidate.url;
        artifact.archHint = archHint(candidate.arch);
        artifact.variantHint = detectReleaseChannelToken(toLower(candidate.name));
        artifact.containerType = artifactTypeFromExtension(candidate.url.pathExtension());
        artifacts.push_back(std::move(artifact));
    }
    return artifacts;
}

bool isGitHubWebURL(const Url& url) {
    if (url.scheme() != "https" || url.host() != std::string(webHost)) return false;
    if (url.port() || url.user() || url.password() || url.query() || url.fragment()) return false;
    // A ".." segment could lead out of the folder that parseReleasePageLinks checks by prefix.
    return std::ranges::none_of(pathSegments(url), [](const std::string& segment) { return segment == ".."; });
}

// Gives the segment after the first one that equals "tag": "/o/r/releases/tag/v1.2" gives "v1.2".
// When "tag" is the last segment there is no result.
std::optional<std::string> releaseTagFromURL(const Url& url) {
    const auto segments = pathSegments(url);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i] != "tag") continue;
        if (i + 1 >= segments.size()) return std::nullopt;
        return segments[i + 1];
    }
    return std::nullopt;
}

// Owner and repository are encoded here, but the suffix is appended as given, so callers must
// encode any variable part of it themselves.
std::optional<Url> webURL(std::string_view owner, std::string_view repo, std::string_view suffix) {
    return Url::parse("https://" + std::string(webHost) + "/" + Url::percentEncodePathSegment(owner) + "/" +
                      Url::percentEncodePathSegment(repo) + std::string(suffix));
}

std::optional<ResolvedGitHubRelease> parseReleasePageLinks(std::string_view html, std::string_view owner,
                                                           std::string_view repo, std::string_view tag,
                                                           CPUArchitecture preferredArch) {
    if (html.size() > maxReleasePageBytes) return std::nullopt;
    static const Regex linkPattern = Regex::fromLiteral(R"(<a\b[^>]*?\bhref\s*=\s*["']([^"']+)["'])",
                                                        RegexOptions{.caseInsensitive = true});
    static const Regex controlOrFormat = Regex::fromLiteral(R"([\p{Cc}\p{Cf}])");
    static const Regex escapedAmpersand = Regex::fromLiteral("&amp;");
    const auto base = Url::parse("https://" + std::string(webHost));
    if (!base) return std::nullopt;
    // The closing slash keeps tag "v1" from matching links of "v10". With owner "o", repository
    // "r" and tag "v1", the path "/o/r/releases/download/v1/App.dmg" leaves the name "App.dmg".
    const std::string prefix =
        "/" + std::string(owner) + "/" + std::string(repo) + "/releases/download/" + std::string(tag) + "/";

    nlohmann::json assets = nlohmann::json::array();
    std::set<std::string> taken;
    for (const auto& match : linkPattern.tagMatches(html, {.names = {"a"}, .wordBoundary = true})) {
        if (match.groups.size() < 2 || !match.groups[1]) continue;
        // HTML writes "&" inside an attribute as "&amp;", so this is undone before the text is
        // read as an address.
        const std::string link = escapedAmpersand.replaceAll(*match.groups[1], "&");
        const auto absolute = base->resolve(link);
        // Tested after resolving, because a relative link takes the base's host while an absolute
        // link brings its own.
        if (!absolute || !isGitHubWebURL(*absolute)) continue;
        const std::string path = absolute->path();
        if (!path.starts_with(prefix)) continue;
        const std::string name = path.substr(prefix.size());
        // An asset name must be one plain path segment. Control and format characters are refused
        // because they can make a name display differently from what it is.
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
            controlOrFormat.find(name))
            continue;
        // A page may link the same file more than once; insert reports false for a repeated
        // address, which is skipped.
        if (!taken.insert(absolute->absoluteString()).second) continue;
        // Uses the member names that buildAssetCandidates reads, so page links pass the same
        // https, platform and architecture rules as other assets.
        assets.push_back({{"name", name}, {"browser_download_url", absolute->absoluteString()}});
    }
    // A page without a matching link gives no result, rather than a release with nothing to
    // download.
    if (assets.empty()) return std::nullopt;
    const auto page = webURL(owner, repo, "/releases/tag/" + Url::percentEncodePathSegment(tag));
    if (!page) return std::nullopt;
    // Carries no notes, date or prerelease flag, so the first two stay empty and parseRelease
    // judges the third from the version.
    const nlohmann::json release = {
        {"tag_name", std::string(tag)}, {"html_url", page->absoluteString()}, {"assets", std::move(assets)}};
    return parseRelease(release, preferredArch);
}

}  // namespace tandrel::GitHubReleaseParsing
