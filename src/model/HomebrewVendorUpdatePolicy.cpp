/*
 * Decides whether a Homebrew update must be left to the vendor's own updater, and whether a cask
 * installs through a .pkg installer. classifyHomebrewUpdate works out the package question from a
 * payload's flag and candidate list, then hands the answer and the token to lookup, a fixed table.
 * caskInstallsPackage answers the same question from a cask's JSON record. Both go through
 * isHomebrewPackageInstallerURL, so the two paths agree on which URLs count.
 */
#include "model/HomebrewVendorUpdatePolicy.h"

#include <algorithm>
#include <vector>

#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/UpdateArtifactCandidate.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

std::expected<std::string, HomebrewTypedPlanError> normalizedHomebrewCaskToken(
    const std::optional<std::string>& token) {
    if (!token) return std::unexpected(HomebrewTypedPlanError::missingToken);
    static const Regex pattern = Regex::fromLiteral("[a-z0-9][a-z0-9@+._-]*");
    // Cleaning comes before matching, so " Some-App " gives "some-app". A blank token is present
    // but becomes empty, and so ends as invalidToken, not missingToken. The pattern has no "/", so
    // a tap-qualified token that lookup accepts is refused here.
    std::string normalized = toLower(trimWhitespace(*token));
    if (!pattern.matchesWhole(normalized)) return std::unexpected(HomebrewTypedPlanError::invalidToken);
    return normalized;
}

namespace HomebrewVendorUpdatePolicy {

std::optional<Updater> lookup(const std::optional<std::string>& token, bool installsPackage) {
    if (!token) return std::nullopt;
    // "homebrew/cask/EA" and "ea/" both end as "ea", because empty parts are dropped. "" and "/"
    // leave no parts, so the check below must come before back().
    const std::vector<std::string> parts = splitNonEmpty(*token, '/');
    if (parts.empty()) return std::nullopt;
    const std::string name = toLower(parts.back());
    if (name == "ea" && !installsPackage)
        return Updater{"com.ea.mac.eaapp", "EA app",
                       "EA updates itself after launch. Use EA\u2019s updater to install this version, then scan "
                       "again in Tandrel."};
    if (name == "logi-options+")
        return Updater{"com.logi.optionsplus", "Logi Options+",
                       "Logitech manages this update with its own updater. In Logi Options+, open Settings > "
                       "General, choose Check for Update if needed, then Install and Relaunch. Scan again in "
                       "Tandrel after it finishes."};
    return std::nullopt;
}

}  // namespace HomebrewVendorUpdatePolicy

bool isHomebrewPackageInstallerURL(bool hasPackageArtifact, const std::optional<Url>& url) {
    return hasPackageArtifact && url && toLower(url->scheme()) == "https" && toLower(url->pathExtension()) == "pkg";
}

std::optional<HomebrewVendorUpdatePolicy::Updater> classifyHomebrewUpdate(
    const std::map<std::string, std::string>& payload) {
    std::vector<UpdateArtifactCandidate> candidates;
    // A missing or undecodable list leaves no candidates, so the update counts as not installing a
    // package and the token "ea" then gets its vendor rule.
    if (auto it = payload.find(std::string(UpdatePayloadKey::artifactCandidates)); it != payload.end())
        if (auto decoded = UpdateArtifactCandidate::decodeList(it->second)) candidates = std::move(*decoded);
    const auto flag = payload.find(std::string(UpdatePayloadKey::homebrewInstallsPackage));
    const bool packageFlag = flag != payload.end() && flag->second == "true";
    bool installsPackage = false;
    for (const UpdateArtifactCandidate& candidate : candidates) {
        // One candidate must meet the type and the URL test together; a pkg candidate and another
        // candidate's .pkg URL do not add up.
        if (candidate.containerType == ArtifactType::pkg && packageFlag &&
            isHomebrewPackageInstallerURL(true, candidate.url)) {
            installsPackage = true;
            break;
        }
    }
    std::optional<std::string> token;
    if (auto it = payload.find(std::string(UpdatePayloadKey::token)); it != payload.end()) token = it->second;
    return HomebrewVendorUpdatePolicy::lookup(token, installsPackage);
}

bool caskInstallsPackage(const nlohmann::json& cask) {
    bool hasPackageArtifact = false;
    // A list that holds anything but objects counts as no list.
    if (const auto artifacts = cask.find("artifacts"); artifacts != cask.end() && artifacts->is_array() &&
                                                       std::ranges::all_of(*artifacts, &nlohmann::json::is_object))
        for (const auto& artifact : *artifacts)
            if (const auto pkg = artifact.find("pkg"); pkg != artifact.end() && pkg->is_array() && !pkg->empty())
                hasPackageArtifact = true;
    std::optional<Url> url;
    // A missing or non-text url stays empty, which makes the answer false even with a pkg
    // artifact.
    if (const auto text = cask.find("url"); text != cask.end() && text->is_string())
        url = Url::parse(text->get<std::string>());
    return isHomebrewPackageInstallerURL(hasPackageArtifact, url);
}

}  // namespace tandrel
