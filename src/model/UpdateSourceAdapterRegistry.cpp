/*
 * Turns the string map stored with an update into a typed action, turns an action back into such a
 * map, and works out which artifacts the update offers. The provider's action policy picks the
 * rule, and each rule tries payload entries in a fixed order and takes the first usable one.
 * Artifact lookup prefers a list recorded in the payload, then Sparkle enclosures, and otherwise
 * derives one candidate from the action or the update's own download URL. The functions keep no
 * state between calls, so results depend only on the arguments.
 */
#include "model/UpdateSourceAdapterRegistry.h"

#include "base/Json.h"
#include "base/Text.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

namespace {

// Returns a copy, so callers may move the text out without touching the payload. The key is turned
// into a string because this map type has no lookup by string view.
std::optional<std::string> entry(const ActionPayload& payload, std::string_view key) {
    if (auto it = payload.find(std::string(key)); it != payload.end()) return it->second;
    return std::nullopt;
}

// A missing entry and one that does not parse both come back empty, so callers simply go on to
// their next choice.
std::optional<Url> urlEntry(const ActionPayload& payload, std::string_view key) {
    if (auto text = entry(payload, key)) return Url::parse(*text);
    return std::nullopt;
}

}  // namespace

namespace UpdateSourceAdapterRegistry {

UpdateAction updateAction(const std::optional<std::string>& providerIdentifier, const ActionPayload& payload) {
    switch (actionPolicy(providerIdentifier)) {
        case UpdateSourceAdapterActionPolicy::appStore: return appStoreAction(payload);
        case UpdateSourceAdapterActionPolicy::sparkle:
            if (auto url = urlEntry(payload, UpdatePayloadKey::downloadURL)) return UpdateAction::downloadAndInstall(std::move(*url));
            // The website entry is not consulted under this policy: without a usable download URL
            // the action is to open the app itself.
            return UpdateAction::openSparkleApp();
        case UpdateSourceAdapterActionPolicy::homebrew: return homebrewAction(payload);
        case UpdateSourceAdapterActionPolicy::downloadableOrWebsite: return downloadOrWebsiteAction(payload);
    }
    // Catches a policy value that matches none of the cases above and treats it like a
    // downloadable or website source.
    return downloadOrWebsiteAction(payload);
}

UpdateAction appStoreAction(const ActionPayload& payload) {
    std::optional<std::int64_t> identifier;
    // Missing text leaves the identifier empty, yet the result is still an App Store action.
    if (auto text = entry(payload, UpdatePayloadKey::appStoreID)) identifier = parseInt64(*text);
    return UpdateAction::appStore(identifier);
}

UpdateAction homebrewAction(const ActionPayload& payload) {
    // An absent entry compares unequal to "true", so it falls through. The match is exact, and
    // "True" does not count.
    if (entry(payload, UpdatePayloadKey::tableauMaintenance) == "true") return UpdateAction::manualUpdate();
    // Must come before the URL checks: a payload that meets a vendor rule and also has a download
    // URL has to end as a manual update.
    if (classifyHomebrewUpdate(payload)) return UpdateAction::manualUpdate();
    if (auto url = urlEntry(payload, UpdatePayloadKey::downloadURL)) return UpdateAction::downloadAndInstall(std::move(*url));
    if (auto url = urlEntry(payload, UpdatePayloadKey::websiteURL)) return UpdateAction::openWebsite(std::move(*url));
    // The token is the last resort, so a payload with both a website URL and the token "abc" opens
    // the website.
    if (auto token = entry(payload, UpdatePayloadKey::token); token && !token->empty() && *token != "unknown")
        return UpdateAction::runHomebrewCommand(std::move(*token));
    return UpdateAction::manualUpdate();
}

UpdateAction downloadOrWebsiteAction(const ActionPayload& payload) {
    if (auto url = urlEntry(payload, UpdatePayloadKey::downloadURL)) return UpdateAction::downloadAndInstall(std::move(*url));
    if (auto url = urlEntry(payload, UpdatePayloadKey::websiteURL)) return UpdateAction::openWebsite(std::move(*url));
    return UpdateAction::manualUpdate();
}

ActionPayload actionPayload(const UpdateAction& action, UpdateSourceAdapterActionPolicy policy) {
    ActionPayload payload;
    if (const auto* store = std::get_if<UpdateAction::AppStore>(&action.value)) {
        // The identifier is written only under the policy whose rule reads it back; an App Store
        // action under another policy gives an empty payload.
        if (store->appStoreID && policy == UpdateSourceAdapterActionPolicy::appStore)
            payload[std::string(UpdatePayloadKey::appStoreID)] = std::to_string(*store->appStoreID);
    } else if (const auto* brew = std::get_if<UpdateAction::RunHomebrewCommand>(&action.value)) {
        if (policy == UpdateSourceAdapterActionPolicy::homebrew) payload[std::string(UpdatePayloadKey::token)] = brew->token;
    } else if (const auto* download = std::get_if<UpdateAction::DownloadAndInstall>(&action.value)) {
        payload[std::string(UpdatePayloadKey::downloadURL)] = download->url.absoluteString();
    } else if (const auto* website = std::get_if<UpdateAction::OpenWebsite>(&action.value)) {
        payload[std::string(UpdatePayloadKey::websiteURL)] = website->url.absoluteString();
    }
    return payload;
}

std::pair<std::optional<std::string>, ActionPayload> discoveredSourceMetadata(AppSourceType type,
                                                                              const UpdateAction& action,
                                                                              const ActionPayload& extra) {
    ActionPayload payload = actionPayload(action, actionPolicy(type));
    // Runs after the action's own entries are in place, which is what lets an extra "downloadURL"
    // win over the one from the action.
    for (const auto& [key, value] : extra) payload[key] = value;
    return {assignedProviderIdentifier(type), std::move(payload)};
}

std::optional<std::vector<UpdateArtifactCandidate>> artifactCandidates(const AppUpdateInfo& update) {
    // A list that fails to decode or is empty does not end the search; control goes on to the
    // Sparkle check below.
    if (auto text = entry(update.actionPayload, UpdatePayloadKey::artifactCandidates))
        if (auto decoded = UpdateArtifactCandidate::decodeList(*text); decoded && !decoded->empty()) return decoded;
    if (actionPolicy(update.providerIdentifier) == UpdateSourceAdapterActionPolicy::sparkle)
        return sparkleEnclosureCandidates(entry(update.actionPayload, UpdatePayloadKey::sparkleEnclosures));
    return std::nullopt;
}

std::optional<std::vector<UpdateArtifactCandidate>> sparkleEnclosureCandidates(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto json = parseJson(*text);
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<ActionPayload> objects;
    for (const nlohmann::json& element : *json) {
        // One element of the wrong shape rejects the whole list, unlike a delta or an entry
        // without a URL, which only drops itself further down.
        if (!element.is_object()) return std::nullopt;
        ActionPayload object;
        for (const auto& [key, value] : element.items()) {
            // Values must be JSON strings. An enclosure with "delta": true as a boolean, rather
            // than "true", makes the whole text count as absent.
            if (!value.is_string()) return std::nullopt;
            object[key] = value.get<std::string>();
        }
        objects.push_back(std::move(object));
    }
    std::vector<UpdateArtifactCandidate> candidates;
    for (const ActionPayload& object : objects)
        if (auto candidate = sparkleEnclosureCandidate(object)) candidates.push_back(std::move(*candidate));
    // An empty result is reported as none, so updateArtifactCandidates goes on to the candidate
    // implied by the action.
    if (candidates.empty()) return std::nullopt;
    return candidates;
}

std::optional<UpdateArtifactCandidate> sparkleEnclosureCandidate(const ActionPayload& object) {
    auto url = urlEntry(object, "url");
    if (!url) return std::nullopt;
    if (entry(object, "delta") == "true") return std::nullopt;
    const std::string fileName = toLower(url->lastPathComponent());
    UpdateArtifactCandidate candidate;
    candidate.identifier = url->absoluteString();
    // The declared architecture wins; the file name decides only when that text is missing or
    // names nothing known.
    candidate.archHint = artifactArchitectureHint(entry(object, "arch")).value_or(inferArtifactArchHint(fileName));
    candidate.variantHint = detectReleaseChannelToken(fileName);
    candidate.containerType = inferArtifactType(*url);
    // The URL is moved out last because the identifier, file name and container type are all read
    // from it above.
    candidate.url = std::move(url);
    return candidate;
}

}  // namespace UpdateSourceAdapterRegistry

// Order settles texts that name several architectures: "Universal (arm64, x86_64)" gives
// universal2 because that test comes first. "aarch64" needs its own test since it does not contain
// "arm".
std::optional<ArtifactArchHint> artifactArchitectureHint(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const std::string lowered = toLower(*text);
    auto contains = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
    if (contains("universal")) return ArtifactArchHint::universal2;
    if (contains("arm") || contains("aarch64")) return ArtifactArchHint::arm64;
    if (contains("x86") || contains("intel") || contains("amd64")) return ArtifactArchHint::x86_64;
    return std::nullopt;
}

std::vector<UpdateArtifactCandidate> updateArtifactCandidates(const AppInstallation& installation,
                                                              const AppUpdateInfo& update) {
    if (auto recorded = UpdateSourceAdapterRegistry::artifactCandidates(update)) return std::move(*recorded);
    const UpdateAction action =
        UpdateSourceAdapterRegistry::updateAction(update.providerIdentifier, update.actionPayload);
    if (const auto* download = std::get_if<UpdateAction::DownloadAndInstall>(&action.value))
        return {UpdateArtifactCandidate::fromURL(download->url)};
    if (const auto* brew = std::get_if<UpdateAction::RunHomebrewCommand>(&action.value)) {
        UpdateArtifactCandidate candidate;
        candidate.identifier = "brew://" + brew->token;
        candidate.archHint = ArtifactArchHint::unknown;
        // No file name exists to read a variant from here, so the hint is taken from the installed
        // app when its identity is known.
        if (installation.identity) candidate.variantHint = installation.identity->variant;
        candidate.containerType = ArtifactType::unknown;
        return {std::move(candidate)};
    }
    // Reached for actions that carry neither a download nor a cask token, such as a manual update
    // or opening a website.
    if (update.downloadURL) return {UpdateArtifactCandidate::fromURL(*update.downloadURL)};
    return {};
}

}  // namespace tandrel
