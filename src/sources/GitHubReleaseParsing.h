#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/Url.h"
#include "model/ArchitectureContext.h"
#include "model/UpdateArtifactCandidate.h"

namespace tandrel {

// One GitHub release as the GitHub path works with it.
struct ResolvedGitHubRelease {
    std::string tagName;        // exactly as GitHub gives it
    std::string latestVersion;  // the tag without one leading lower-case "v"
    std::optional<Url> downloadURL;   // the asset chosen for this Mac
    std::optional<std::string> releaseNotes;  // the release body, unchanged
    std::optional<Url> htmlURL;
    bool isPreRelease = false;
    std::optional<double> publishedDate;  // seconds since 1970
    std::optional<std::string> artifactPayload;  // the "artifactCandidates" payload text

    bool operator==(const ResolvedGitHubRelease&) const = default;
};

// Reading GitHub release objects and release pages, choosing the asset for this Mac and the newest
// of several releases. Pure functions; safe from any thread.
namespace GitHubReleaseParsing {

// The GitHub hosts: fixed values, not settings.
inline constexpr std::string_view restHost = "api.github.com";
inline constexpr std::string_view webHost = "github.com";
// The largest release page read.
inline constexpr std::size_t maxReleasePageBytes = 2'097'152;

enum class AssetArch { arm64, x86_64, universal, unknown };

// One usable asset of a release.
struct AssetCandidate {
    std::string name;  // unchanged
    Url url;
    AssetArch arch = AssetArch::unknown;
    std::string ext;  // lower-cased path extension of url

    bool operator==(const AssetCandidate&) const = default;
};

// The tag without one leading lower-case "v" ("V2" and "2" stay; "version-2" gives "ersion-2").
std::string versionFromTag(std::string_view tag);

// None for a draft or an object without a string "tag_name". Members of the wrong type count as
// missing.
std::optional<ResolvedGitHubRelease> parseRelease(const nlohmann::json& release, CPUArchitecture preferredArch);

// The newest release (a linear scan; ties keep the earlier one), or none for an empty list.
std::optional<ResolvedGitHubRelease> selectNewestRelease(const std::vector<ResolvedGitHubRelease>& releases);
// Versions with numbers before those without; then the version comparison; then the later date.
bool isNewerRelease(const ResolvedGitHubRelease& a, const ResolvedGitHubRelease& b);

// The download address for the preferred architecture, or none.
std::optional<Url> selectAsset(const nlohmann::json& assets, CPUArchitecture preferredArch);
// The macOS-looking assets with a name and an https download address, in asset order.
std::vector<AssetCandidate> buildAssetCandidates(const nlohmann::json& assets);
AssetArch assetArchitecture(std::string_view lowerCasedName);
// Extension rank plus ten times the architecture rank; lower is better.
int assetScore(const AssetCandidate& candidate, CPUArchitecture preferredArch);
bool assetPrecedes(const AssetCandidate& a, const AssetCandidate& b, CPUArchitecture preferredArch);
std::vector<UpdateArtifactCandidate> buildArtifactCandidates(const nlohmann::json& assets);

// The release a release page's expanded asset list describes: its download links below
// "/<owner>/<repo>/releases/download/<tag>/" (each once, no query, fragment or port, no nested
// path), read through parseRelease. None without such a link.
std::optional<ResolvedGitHubRelease> parseReleasePageLinks(std::string_view html, std::string_view owner,
                                                           std::string_view repo, std::string_view tag,
                                                           CPUArchitecture preferredArch);
// An https address on exactly the GitHub web host, without port, user, password, query, fragment
// or ".." path segment.
bool isGitHubWebURL(const Url& url);
// The path segment that follows the first "tag" segment.
std::optional<std::string> releaseTagFromURL(const Url& url);

// "https://github.com/<owner>/<repo><suffix>" with owner and repo as path segments; none when it
// does not form an address.
std::optional<Url> webURL(std::string_view owner, std::string_view repo, std::string_view suffix = {});

}  // namespace GitHubReleaseParsing

}  // namespace tandrel
