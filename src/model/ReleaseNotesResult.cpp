/*
 * Converts three release-notes records to and from JSON, and builds the evidence lines that
 * explain a result. Each toJson writes under the same literal keys its fromJson reads, so a key
 * changed on one side must change on the other. Reading fills one local per key, and the record is
 * built only after the last of them. AppUpdateContext carries a ReleaseNotesSourceMetadata nested
 * under its own key. The evidence functions feed the caller's list and the log together.
 */
#include "model/ReleaseNotesResult.h"

#include "model/RecordCoding.h"

namespace tandrel {

void ReleaseNotesResult::toJson(JsonWriter& writer) const {
    writer.set("notesText", notesText);
    setUrl(writer, "notesURL", notesURL);
    writer.set("sourceType", sourceType)
        .set("versionMatched", versionMatched)
        .set("confidence", confidence)
        .set("evidence", evidence)
        .set("failureReason", failureReason);
}

// The struct's defaults do not stand in for required keys: a record without "confidence" is
// refused with a JsonError, not read as 0.
std::expected<ReleaseNotesResult, JsonError> ReleaseNotesResult::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(notesText, reader.optional<std::string>("notesText"));
    TANDREL_TRY_ASSIGN(notesURL, optionalUrl(reader, "notesURL"));
    TANDREL_TRY_ASSIGN(sourceType, reader.required<ReleaseNotesSourceType>("sourceType"));
    TANDREL_TRY_ASSIGN(versionMatched, reader.required<bool>("versionMatched"));
    TANDREL_TRY_ASSIGN(confidence, reader.required<double>("confidence"));
    TANDREL_TRY_ASSIGN(evidence, reader.required<std::vector<std::string>>("evidence"));
    TANDREL_TRY_ASSIGN(failureReason, reader.optional<std::string>("failureReason"));
    // Values go in by position, in the order the members are declared. notesText and failureReason
    // share a type, so swapping them would compile and present a failure reason as notes.
    return ReleaseNotesResult{std::move(notesText), std::move(notesURL), sourceType, versionMatched,
                              confidence,           std::move(evidence), std::move(failureReason)};
}

void ReleaseNotesSourceMetadata::toJson(JsonWriter& writer) const {
    setUrl(writer, "sparkleFeedURL", sparkleFeedURL);
    writer.set("appStoreID", appStoreID);
    setUrl(writer, "appStoreURL", appStoreURL);
    writer.set("homebrewToken", homebrewToken);
    setUrl(writer, "customUpdateURL", customUpdateURL);
    setUrl(writer, "homepageURL", homepageURL);
    setUrl(writer, "downloadURL", downloadURL);
}

std::expected<ReleaseNotesSourceMetadata, JsonError> ReleaseNotesSourceMetadata::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(sparkleFeedURL, optionalUrl(reader, "sparkleFeedURL"));
    TANDREL_TRY_ASSIGN(appStoreID, reader.optional<std::int64_t>("appStoreID"));
    TANDREL_TRY_ASSIGN(appStoreURL, optionalUrl(reader, "appStoreURL"));
    TANDREL_TRY_ASSIGN(homebrewToken, reader.optional<std::string>("homebrewToken"));
    TANDREL_TRY_ASSIGN(customUpdateURL, optionalUrl(reader, "customUpdateURL"));
    TANDREL_TRY_ASSIGN(homepageURL, optionalUrl(reader, "homepageURL"));
    TANDREL_TRY_ASSIGN(downloadURL, optionalUrl(reader, "downloadURL"));
    // Five of the seven members are optional URLs, so a wrong order here would compile and file
    // one address under another's name.
    return ReleaseNotesSourceMetadata{std::move(sparkleFeedURL), appStoreID,
                                      std::move(appStoreURL),    std::move(homebrewToken),
                                      std::move(customUpdateURL), std::move(homepageURL),
                                      std::move(downloadURL)};
}

void AppUpdateContext::toJson(JsonWriter& writer) const {
    writer.set("appName", appName)
        .set("bundleId", bundleId)
        .set("teamId", teamId)
        .set("installedVersion", installedVersion)
        .set("targetVersion", targetVersion)
        .set("updateSourceType", updateSourceType);
    // setFileLocation takes a plain path, unlike setUrl, so the absent case is handled here by
    // leaving the key out.
    if (installLocation) setFileLocation(writer, "installLocation", *installLocation);
    writer.set("allowsPrerelease", allowsPrerelease).set("sourceMetadata", sourceMetadata);
}

std::expected<AppUpdateContext, JsonError> AppUpdateContext::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(appName, reader.required<std::string>("appName"));
    TANDREL_TRY_ASSIGN(bundleId, reader.required<std::string>("bundleId"));
    TANDREL_TRY_ASSIGN(teamId, reader.optional<std::string>("teamId"));
    TANDREL_TRY_ASSIGN(installedVersion, reader.optional<std::string>("installedVersion"));
    TANDREL_TRY_ASSIGN(targetVersion, reader.optional<std::string>("targetVersion"));
    TANDREL_TRY_ASSIGN(updateSourceType, reader.required<AppSourceType>("updateSourceType"));
    TANDREL_TRY_ASSIGN(installLocation, optionalFileLocation(reader, "installLocation"));
    TANDREL_TRY_ASSIGN(allowsPrerelease, reader.required<bool>("allowsPrerelease"));
    // The nested object itself is required even though each of its fields may be absent: a context
    // without hints still needs this key.
    TANDREL_TRY_ASSIGN(sourceMetadata, reader.required<ReleaseNotesSourceMetadata>("sourceMetadata"));
    return AppUpdateContext{std::move(appName),          std::move(bundleId),     std::move(teamId),
                            std::move(installedVersion), std::move(targetVersion), updateSourceType,
                            std::move(installLocation),  allowsPrerelease,        std::move(sourceMetadata)};
}

// The line is logged from the caller's view after the list has grown, so it must not point into a
// string held by the same list, which growth may move.
void appendEvidence(std::vector<std::string>& evidence, std::string_view line) {
    evidence.emplace_back(line);
    writeLog(line, UpdateLogLevel::info, kReleaseNotesLogCategory);
}

void recordEvidence(std::vector<std::string>& evidence, std::string_view text, std::string_view prefix,
                    UpdateLogLevel level) {
    std::string line;
    // The 2 is the length of ": ". Prefix "Accepted" and text "version 2.1" need 8 + 2 + 11 = 21
    // bytes.
    line.reserve(prefix.size() + 2 + text.size());
    line.append(prefix).append(": ").append(text);
    evidence.push_back(std::move(line));
    // line has been moved from by now, so the log reads the stored copy.
    writeLog(evidence.back(), level, kReleaseNotesLogCategory);
}

void acceptEvidence(std::vector<std::string>& evidence, std::string_view text) {
    recordEvidence(evidence, text, "Accepted", UpdateLogLevel::info);
}

// The level affects only the log; the list receives a rejection just as it does an acceptance.
void rejectEvidence(std::vector<std::string>& evidence, std::string_view text) {
    recordEvidence(evidence, text, "Rejected", UpdateLogLevel::debug);
}

}  // namespace tandrel
