/*
 * Joins an installation with its update candidate into one list row and derives the status that
 * row shows. make stores the base availability result once, and status() then lays later findings
 * over it on each call: payload markers, a failed check and a newer installed edition. The edition
 * mark comes from annotateNewerInstalledEditions, which needs the complete set of rows and must
 * run before status() can take editions into account. The same code words the messages for a
 * failed candidate refresh, reduces an update's origin to its freshness, and stores resolved
 * websites as JSON.
 */
#include "model/AppWithUpdate.h"

#include "model/RecordCoding.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

std::string_view displayName(CandidateRefreshFailureKind kind) {
    switch (kind) {
        case CandidateRefreshFailureKind::offline: return "Offline";
        case CandidateRefreshFailureKind::timedOut: return "Source timed out";
        case CandidateRefreshFailureKind::sourceUnavailable: return "Source unavailable";
    }
    return "Source unavailable";
}

std::string_view explanation(CandidateRefreshRequirement requirement) {
    switch (requirement) {
        case CandidateRefreshRequirement::metadataExpired:
            return "The cached update metadata expired and requires current source confirmation.";
        case CandidateRefreshRequirement::currentSourceTransactionRequired:
            return "This source requires a current transaction check before installation.";
        case CandidateRefreshRequirement::authenticatedEvidenceIncomplete:
            return "The cached update does not contain enough immutable authenticated evidence for offline "
                   "installation.";
    }
    return "";
}

// Each call gets a new random identifier, so two failures of the same application remain distinct.
// The installation's id and name are copied, so the presentation does not depend on the
// installation afterwards.
CandidateRefreshFailurePresentation CandidateRefreshFailurePresentation::make(const AppInstallation& installation,
                                                                              CandidateRefreshFailure failure) {
    return {Uuid::random(), installation.id, installation.name, std::move(failure)};
}

std::string CandidateRefreshFailurePresentation::message() const {
    return "Tandrel couldn't confirm that this update for " + appName + " is still current. Nothing was installed.";
}

std::string CandidateRefreshFailurePresentation::detail() const {
    std::string text;
    // The requirement is optional and goes in front as a sentence of its own. With metadataExpired
    // and offline the text is the expiry sentence, a space, then "Offline: " and the failure's
    // detail; without a requirement it starts at "Offline: ".
    if (failure.requirement) text.append(explanation(*failure.requirement)).append(" ");
    text.append(displayName(failure.kind)).append(": ").append(failure.detail);
    return text;
}

// Keeps only the creation time, plus the failure for a stale origin. An origin that is neither
// cached nor stale counts as current. The provenance is dereferenced without a test, so a cached
// or stale origin must hold one.
UpdateCandidateFreshness UpdateCandidateFreshness::from(const UpdateInfoOrigin& origin) {
    if (const auto* cached = std::get_if<UpdateInfoOrigin::Cached>(&origin.value))
        return {Cached{cached->provenance->createdAt}};
    if (const auto* stale = std::get_if<UpdateInfoOrigin::Stale>(&origin.value))
        return {Stale{stale->provenance->createdAt, stale->failure}};
    return {Current{}};
}

void ResolvedWebsite::toJson(JsonWriter& writer) const {
    writer.set("url", url.absoluteString()).set("sourceType", sourceType).set("confidence", confidence);
}

std::expected<ResolvedWebsite, JsonError> ResolvedWebsite::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(url, requiredUrl(reader, "url"));
    TANDREL_TRY_ASSIGN(sourceType, reader.required<SourceType>("sourceType"));
    TANDREL_TRY_ASSIGN(confidence, reader.required<double>("confidence"));
    return ResolvedWebsite{std::move(url), sourceType, confidence};
}

AppWithUpdate AppWithUpdate::make(AppInstallation installation, std::optional<AppUpdateInfo> updateInfo,
                                  UpdateInfoOrigin origin, bool isCellarApp,
                                  const std::set<std::string>& knownCaskRevisionBundleIDs,
                                  const OSVersionInfo& runningMacOS) {
    // Must run before the moves below, which hand the installation and the candidate over to the
    // row and would leave this evaluation with emptied values.
    const AvailabilityResult base =
        AppUpdateInfo::evaluateAvailability(installation, updateInfo, knownCaskRevisionBundleIDs, runningMacOS);
    AppWithUpdate row;
    row.installation = std::move(installation);
    row.updateInfo = std::move(updateInfo);
    row.updateInfoOrigin = std::move(origin);
    row.baseStatus = base.status;
    row.baseIsUpdateAvailable = base.isUpdateAvailable;
    row.isCellarApp = isCellarApp;
    return row;
}

namespace {

// The payload entries the status reads, looked up by keys made once: the list derives the status
// of every row on each change, and a key text made per lookup cost more than the rest of it.
const std::string& versionBranchUnavailableKey() {
    static const std::string key(UpdatePayloadKey::versionBranchUnavailable);
    return key;
}

const std::string& tableauMaintenanceUnavailableKey() {
    static const std::string key(UpdatePayloadKey::tableauMaintenanceUnavailable);
    return key;
}

// Returns a pointer into the candidate's own map, or null when the key is missing. It avoids
// copying the value and is valid only as long as that entry exists.
const std::string* payloadEntry(const AppUpdateInfo& info, const std::string& key) {
    const auto found = info.actionPayload.find(key);
    return found == info.actionPayload.end() ? nullptr : &found->second;
}

}  // namespace

// The first matching rule wins. The markers that make a candidate unusable come before baseStatus,
// which was computed without looking at newerInstalledEdition or checkFailure.
AppStatus AppWithUpdate::status() const {
    // The presence of this key is enough, whatever its value, whereas the maintenance key further
    // down must hold exactly "true".
    if (updateInfo && payloadEntry(*updateInfo, versionBranchUnavailableKey())) return AppStatus::unknown;
    if (candidateOutsideInstalledEdition()) return AppStatus::unknown;
    // A failed check shows as an error only when there is no candidate; a row that still holds one
    // keeps the status derived from it.
    if (!updateInfo) return checkFailure ? AppStatus::error : baseStatus;
    if (const std::string* flag = payloadEntry(*updateInfo, tableauMaintenanceUnavailableKey()); flag && *flag == "true")
        return AppStatus::unknown;
    return baseStatus;
}

// Applies only to rows marked as having a newer edition installed beside them. For those, a
// candidate from another edition is not an update of this installation, and status() reports
// unknown.
bool AppWithUpdate::candidateOutsideInstalledEdition() const {
    if (!updateInfo || !newerInstalledEdition) return false;
    const auto edition = AppInstallation::editionVersion(installation);
    if (!edition) return false;
    const std::string& latest = updateInfo->latestVersion;
    if (latest == *edition) return false;
    // The added dot makes the match end at a whole component. For edition "2024.1", the candidate
    // "2024.1.3" is inside, while "2024.10" is outside although it begins with the same
    // characters.
    return !latest.starts_with(*edition + ".");
}

std::vector<AppWithUpdate> annotateNewerInstalledEditions(std::vector<AppWithUpdate> rows) {
    // Only installations of the edition product can be, or have, a newer edition.
    std::vector<AppInstallation> installations;
    // The list is completed before any row is marked, because a newer edition may stand later in
    // the rows than the older one.
    for (const auto& row : rows)
        if (row.installation.bundleIdentifier == kEditionProductBundleIdentifier) installations.push_back(row.installation);
    // Every row is assigned, including those of other products, so a mark left from an earlier
    // pass is replaced when the newer edition has gone.
    for (auto& row : rows)
        row.newerInstalledEdition = AppInstallation::newerInstalledEdition(row.installation, installations);
    return rows;
}

}  // namespace tandrel
