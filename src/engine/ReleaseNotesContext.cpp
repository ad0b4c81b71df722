/*
 * Joins an installation and its update candidate into the context used to look up release notes.
 * Hints that depend on the source come from the candidate's action payload, where a missing key
 * leaves its field empty. A separate test recognises text that is mostly the frame of a web page.
 */
#include "engine/ReleaseNotesContext.h"

#include <algorithm>
#include <array>

#include "base/Text.h"
#include "base/Url.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

namespace {

// Entries must be lower case, because the text is lowered before the search. They match inside
// words too: "design interface" contains "sign in".
constexpr std::array<std::string_view, 10> kPageFramePhrases = {
    "skip to content", "privacy policy", "terms of service", "cookie",    "all rights reserved",
    "footer",          "sign in",        "sign up",          "subscribe", "navigation",
};

std::optional<Url> payloadURL(const AppUpdateInfo& info, std::string_view key) {
    const auto value = info.actionPayload.find(std::string(key));
    if (value == info.actionPayload.end()) return std::nullopt;
    return Url::parse(value->second);
}

std::optional<std::string> payloadText(const AppUpdateInfo& info, std::string_view key) {
    const auto value = info.actionPayload.find(std::string(key));
    if (value == info.actionPayload.end()) return std::nullopt;
    return value->second;
}

}  // namespace

AppUpdateContext makeAppUpdateContext(const AppInstallation& installation, const AppUpdateInfo& info) {
    AppUpdateContext context;
    context.appName = installation.name;
    context.bundleId = installation.bundleIdentifier;
    context.teamId = installation.teamId;
    context.installedVersion = installation.currentVersion;
    context.installLocation = installation.installLocation;
    context.targetVersion = info.latestVersion;
    context.updateSourceType = UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom);
    context.allowsPrerelease = false;

    ReleaseNotesSourceMetadata& metadata = context.sourceMetadata;
    metadata.sparkleFeedURL = payloadURL(info, UpdatePayloadKey::sparkleFeedURL);
    if (auto id = payloadText(info, UpdatePayloadKey::appStoreID)) metadata.appStoreID = parseInt64(*id);
    metadata.appStoreURL = payloadURL(info, UpdatePayloadKey::appStoreURL);
    metadata.homebrewToken = payloadText(info, UpdatePayloadKey::token);
    // The first key that yields a valid address wins, so an unparsable customUpdateURL falls
    // through to updateURL and then to feedURL.
    for (std::string_view key : {UpdatePayloadKey::customUpdateURL, UpdatePayloadKey::updateURL, UpdatePayloadKey::feedURL}) {
        if (auto url = payloadURL(info, key)) {
            metadata.customUpdateURL = std::move(url);
            break;
        }
    }
    metadata.homepageURL = info.homepageURL;
    metadata.downloadURL = info.downloadURL;
    return context;
}

// Counts different phrases, not occurrences: "cookie" ten times is one. Three phrases in 1999
// characters are boilerplate; at 2000 the text passes, since long notes may well carry a page
// footer.
bool looksLikePageBoilerplate(std::string_view text) {
    const std::string lowered = toLower(text);
    const auto found = std::ranges::count_if(
        kPageFramePhrases, [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
    return found >= 3 && graphemeCount(text) < 2000;
}

}  // namespace tandrel
