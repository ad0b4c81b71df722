/*
 * Supports pinning an app to one major version from one provider. A pin holds a major number and a
 * provider identifier, and matching parses a version string down to its leading number and
 * compares both parts. checkVersionBranch applies that test to the installed and the candidate
 * version before an update may go on. The rest decides which rows can offer a branch, builds keys
 * for installations, converts pins to and from JSON, and supplies the error texts.
 */
#include "model/VersionBranchSelection.h"

#include <algorithm>

#include "base/Regex.h"
#include "base/Text.h"
#include "model/AppWithUpdate.h"
#include "model/RecordCoding.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

// The comparison is exact, so an identifier in different letter case is not branch capable.
bool isBranchCapableProvider(std::string_view providerIdentifier) {
    return std::find(kBranchCapableProviders.begin(), kBranchCapableProviders.end(), providerIdentifier) !=
           kBranchCapableProviders.end();
}

VersionBranchError VersionBranchError::installedMajorVersionChanged() {
    return {"The installed app is now on a different major version. Choose a branch again; Tandrel will not "
            "downgrade it."};
}
VersionBranchError VersionBranchError::feedHasNoUsableRelease() {
    return {"The publisher feed did not provide a usable release for the selected branch. The branch remains "
            "selected."};
}
VersionBranchError VersionBranchError::repositoryNotResolved() {
    return {"The GitHub repository for the selected branch could not be resolved."};
}
VersionBranchError VersionBranchError::noRecentRelease() {
    return {"GitHub did not provide a usable release for the selected branch in its recent release history. The "
            "branch remains selected."};
}
// The argument is ignored: each branch error falls in the same category, whatever its text.
UpdateErrorCategory updateErrorCategory(const VersionBranchError&) { return UpdateErrorCategory::installationFailed; }

VersionBranchError VersionBranchError::outsideSelectedBranch() {
    return {"The update is outside the selected version branch. Scan again before updating."};
}
VersionBranchError VersionBranchError::homebrewCannotPreserveBranch() {
    return {"Choose Latest version in Version branch before adopting this app with Homebrew. Homebrew cannot "
            "preserve the selected maintenance branch."};
}

// matches calls this first, so a pin with a negative major or a provider that cannot offer
// branches matches nothing.
bool VersionBranchSelection::isStorable() const {
    return majorVersion >= 0 && isBranchCapableProvider(providerIdentifier);
}

std::optional<std::int64_t> VersionBranchSelection::parseMajorVersion(std::string_view version) {
    const std::string trimmed = trimWhitespace(version);
    // The whole trimmed text must look like a version: "v12.3.1-beta.2" passes and yields 12,
    // while "12 beta" and "build12" are refused. The expression is built once and reused.
    static const Regex pattern = Regex::fromLiteral(R"(^[vV]?[0-9]+(?:\.[0-9]+)*(?:[-+][0-9A-Za-z.-]+)?$)");
    if (!pattern.matchesWhole(trimmed)) return std::nullopt;
    std::size_t start = 0;
    while (start < trimmed.size() && (trimmed[start] == 'v' || trimmed[start] == 'V')) ++start;
    std::size_t end = start;
    while (end < trimmed.size() && trimmed[end] >= '0' && trimmed[end] <= '9') ++end;
    if (end == start) return std::nullopt;
    // Only the first run of digits is parsed, so "10.4" gives 10.
    return parseInt64(std::string_view(trimmed).substr(start, end - start));
}

bool VersionBranchSelection::matches(std::string_view version,
                                     const std::optional<std::string>& providerIdentifier) const {
    if (!isStorable()) return false;
    // An unparsable version gives an empty optional, which is unequal to any number and so counts
    // as no match. With a pin on 5, "5.9" passes and "6.0" does not.
    if (parseMajorVersion(version) != majorVersion) return false;
    // A missing provider is a mismatch. The parameter hides the field of the same name, hence the
    // explicit this.
    return providerIdentifier && *providerIdentifier == this->providerIdentifier;
}

// The key names must stay in step with fromJson, which requires both.
void VersionBranchSelection::toJson(JsonWriter& writer) const {
    writer.set("majorVersion", majorVersion).set("providerIdentifier", providerIdentifier);
}

// Reads the two values without testing isStorable, so a pin that is not storable can still be
// decoded; matches then refuses it.
std::expected<VersionBranchSelection, JsonError> VersionBranchSelection::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(major, reader.required<std::int64_t>("majorVersion"));
    TANDREL_TRY_ASSIGN(provider, reader.required<std::string>("providerIdentifier"));
    return VersionBranchSelection{major, std::move(provider)};
}

nlohmann::json encodeVersionBranchSelections(const VersionBranchSelections& selections) {
    return JsonWriter().encodeValue(selections);
}

std::expected<VersionBranchSelections, JsonError> decodeVersionBranchSelections(const nlohmann::json& json) {
    // The empty object only serves to obtain a reader; the value decoded is the argument. Being
    // static, it outlives that reader.
    static const nlohmann::json holder = nlohmann::json::object();
    auto reader = JsonReader::of(holder);
    return reader->decodeValue<VersionBranchSelections>(json, "");
}

// The path is part of the key, so two copies of one app in different folders have separate keys,
// while letter case in the bundle identifier makes no difference.
std::string versionBranchInstallationKey(const AppInstallation& installation) {
    return toLower(installation.bundleIdentifier) + "|" +
           standardizedFilePath(installation.installLocation).string();
}

std::optional<std::string> versionBranchProvider(const AppWithUpdate& row) {
    if (row.installation.homebrewStatus.isAdopted()) return std::nullopt;
    if (!VersionBranchSelection::parseMajorVersion(row.installation.currentVersion)) return std::nullopt;
    std::optional<std::string> identifier;
    // The update's provider takes precedence over the installation's. The choice is final: if the
    // update names a provider that cannot offer branches, the installation's provider is not tried
    // instead.
    if (row.updateInfo && row.updateInfo->providerIdentifier)
        identifier = row.updateInfo->providerIdentifier;
    else
        identifier = row.installation.providerIdentifier;
    if (!identifier || !isBranchCapableProvider(*identifier)) return std::nullopt;
    return identifier;
}

AppUpdateInfo AppUpdateInfo::versionBranchUnavailable(const AppInstallation& installation,
                                                      std::optional<std::string> providerIdentifier) {
    AppUpdateInfo placeholder;
    placeholder.id = Uuid::random();
    placeholder.appInstallationId = installation.id;
    // Repeats the installed version, so the placeholder announces no newer one; the payload entry
    // set below is what marks it as a branch without an available release.
    placeholder.latestVersion = installation.currentVersion;
    placeholder.isPreRelease = false;
    placeholder.stability = UpdateStability::stable;
    placeholder.providerIdentifier = std::move(providerIdentifier);
    // Replaces the whole payload, leaving this marker as its only entry.
    placeholder.actionPayload = {{std::string(UpdatePayloadKey::versionBranchUnavailable), "true"}};
    return placeholder;
}

std::expected<void, VersionBranchError> checkVersionBranch(const std::optional<VersionBranchSelection>& pinned,
                                                           std::string_view installedVersion,
                                                           std::string_view candidateVersion,
                                                           const std::optional<std::string>& providerIdentifier) {
    // Without a pin there is no branch to keep to, so any version passes.
    if (!pinned) return {};
    // Both versions must fit the pin. With a pin on 5, going from 5.2 to 6.0 fails on the
    // candidate, and going from 6.0 to 5.9 fails on the installed version, which stops a
    // downgrade.
    if (!pinned->matches(installedVersion, providerIdentifier) || !pinned->matches(candidateVersion, providerIdentifier))
        return std::unexpected(VersionBranchError::outsideSelectedBranch());
    return {};
}

}  // namespace tandrel
