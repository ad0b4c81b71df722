/*
 * Flattens one row into plain values and words its freshness and version change as text. The
 * builder copies the installation's facts first, then adds what the optional candidate offers, so
 * a row without a candidate still gives a usable result with the optional parts empty. Dates and
 * their locale enter at the text functions alone, which keeps the built value independent of
 * formatting. The functions share no state and can be called in any order.
 */
#include "app/detail/AppUpgradeDetailPresentation.h"

#include "base/Dates.h"
#include "base/Text.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionComparator.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

// A missing key gives none; a key that is present gives whatever parsing its text yields.
std::optional<Url> payloadURL(const AppUpdateInfo& info, std::string_view key) {
    const auto found = info.actionPayload.find(std::string(key));
    if (found == info.actionPayload.end()) return std::nullopt;
    return Url::parse(found->second);
}

// Collects what a later release notes search can start from; without a candidate the result keeps
// its defaults.
ReleaseNotesSourceMetadata sourceMetadataOf(const std::optional<AppUpdateInfo>& candidate) {
    ReleaseNotesSourceMetadata metadata;
    if (!candidate) return metadata;
    const auto& payload = candidate->actionPayload;
    metadata.sparkleFeedURL = payloadURL(*candidate, UpdatePayloadKey::sparkleFeedURL);
    if (const auto id = payload.find(std::string(UpdatePayloadKey::appStoreID)); id != payload.end()) metadata.appStoreID = parseInt64(id->second);
    metadata.appStoreURL = payloadURL(*candidate, UpdatePayloadKey::appStoreURL);
    if (const auto token = payload.find(std::string(UpdatePayloadKey::token)); token != payload.end()) metadata.homebrewToken = token->second;
    metadata.homepageURL = candidate->homepageURL;
    metadata.downloadURL = candidate->downloadURL;
    return metadata;
}

std::string formattedDate(double instant, const DetailDateFormatting& formatting) {
    std::optional<std::string_view> zone;
    // The view points into the caller's formatting, which outlives the call below.
    if (formatting.timeZoneId) zone = *formatting.timeZoneId;
    return formatDateWithStyles(instant, DateFormatStyle::medium, DateFormatStyle::shortStyle, formatting.locale, zone);
}

// Replaces the first "%@" of a localised text with the value.
std::string inserting(std::string text, std::string_view value) {
    // A translation without the placeholder comes back unchanged, without the value.
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

AppUpgradeDetailPresentation AppUpgradeDetailPresentation::make(const AppWithUpdate& row) {
    const AppInstallation& installation = row.installation;
    const std::optional<AppUpdateInfo>& candidate = row.updateInfo;
    AppUpgradeDetailPresentation presentation;
    presentation.appName = installation.name;
    presentation.bundleIdentifier = installation.bundleIdentifier;
    presentation.installedVersion = installation.currentVersion;

    if (candidate && candidate->releaseNotes) {
        // Notes made of whitespace alone count as none, so the field never holds an empty string.
        std::string notes = trimWhitespace(*candidate->releaseNotes);
        if (!notes.empty()) presentation.releaseNotesText = std::move(notes);
    }

    // Both version fields stay empty unless an update is on offer within the installed edition. A
    // candidate outside that edition still supplies its notes and links, but no version to move
    // to.
    if (row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition() && candidate) {
        std::string latest = trimWhitespace(candidate->latestVersion);
        if (!latest.empty()) {
            // The notes target is the newer of the two versions: installed 1.0 with latest 1.2
            // gives 1.2, installed 1.3 with latest 1.2 gives 1.3. This has to run before `latest`
            // is moved from below.
            presentation.releaseNotesTargetVersion =
                VersionComparator::compare(installation.currentVersion, latest) == -1 ? latest
                                                                                      : installation.currentVersion;
            presentation.latestVersion = std::move(latest);
        }
    }

    presentation.sourceMetadata = sourceMetadataOf(candidate);
    presentation.candidateFreshness = UpdateCandidateFreshness::from(row.updateInfoOrigin);
    presentation.status = row.status();
    // The source comes from the installation's provider, while the action label below comes from
    // the candidate's, so the two may differ.
    presentation.sourceType = UpdateSourceAdapterRegistry::sourceType(installation.providerIdentifier, AppSourceType::unknown);
    if (candidate) {
        presentation.publishedDate = candidate->publishedDate;
        presentation.releaseNotesURL = candidate->releaseNotesURL;
        // Without a notes result the flag keeps its default of true.
        if (candidate->releaseNotesResult) presentation.releaseNotesVersionMatched = candidate->releaseNotesResult->versionMatched;
        presentation.updateActionLabel = std::string(
            UpdateSourceAdapterRegistry::updateAction(candidate->providerIdentifier, candidate->actionPayload).displayName());
    }
    presentation.installLocation = installation.installLocation;
    return presentation;
}

std::string AppUpgradeDetailPresentation::freshnessText(const UpdateCandidateFreshness& freshness,
                                                        const DetailDateFormatting& formatting) {
    // A cached or stale freshness carries its own check time; whatever is neither falls through to
    // the last line, which needs no date.
    if (const auto* cached = std::get_if<UpdateCandidateFreshness::Cached>(&freshness.value))
        return inserting(localized("Last checked %@"), formattedDate(cached->lastChecked, formatting));
    if (const auto* stale = std::get_if<UpdateCandidateFreshness::Stale>(&freshness.value)) {
        return localized(displayName(stale->failure.kind)) + " \u00B7 " +
               inserting(localized("checked %@"), formattedDate(stale->lastChecked, formatting));
    }
    return localized("Checked just now");
}

// Installed 1.0 gives "Installed 1.0" with no latest version and "1.0 → 1.2" with latest 1.2.
// Installed 1.3 with latest 1.2 gives "Latest 1.3", since the label never points to an older
// version.
std::string versionTransitionLabel(std::string_view installedVersion, const std::optional<std::string>& latestVersion) {
    if (!latestVersion) return "Installed " + std::string(installedVersion);
    if (*latestVersion == installedVersion) return "Latest " + *latestVersion;
    if (VersionComparator::compare(installedVersion, *latestVersion) == -1)
        return std::string(installedVersion) + " \u2192 " + *latestVersion;
    return "Latest " + std::string(installedVersion);
}

}  // namespace tandrel
