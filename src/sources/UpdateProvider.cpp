/*
 * Gives the update sources their common ground: capability bits, fixed identities, error texts and
 * categories, the JSON form of UpdateInfo and a default refresh. Apart from the refresh, these are
 * conversions that keep no state between calls. Several pairs must change together: the error
 * labels with the error texts, and the keys of encodeUpdateInfo with those of decodeUpdateInfo.
 * The default refreshCandidate runs the concrete source's checkForUpdate and rewraps its result.
 */
#include "sources/UpdateProvider.h"

#include <array>
#include <utility>

#include "model/RecordCoding.h"
#include "settings/Localization.h"

namespace tandrel {

// ---- SourceCapabilities ----

std::string SourceCapabilities::description() const {
    // Names appear in table order, lowest bit first. A rawValue of 19 is 1 + 2 + 16 and gives
    // "SourceCapabilities[canCheck, canUpdate, requiresRestart]"; 0 gives "SourceCapabilities[]".
    // Bits missing from the table are left out of the text without notice.
    static constexpr std::array<std::pair<std::int64_t, std::string_view>, 9> kNames = {{
        {1, "canCheck"},
        {2, "canUpdate"},
        {4, "canSilentUpdate"},
        {8, "requiresAuth"},
        {16, "requiresRestart"},
        {32, "supportsRollback"},
        {64, "hasReleaseNotes"},
        {128, "requiresPrivileges"},
        {256, "externalUpdate"},
    }};
    std::string text = "SourceCapabilities[";
    bool first = true;
    for (const auto& [bit, name] : kNames) {
        if ((rawValue & bit) == 0) continue;
        if (!first) text += ", ";
        text += name;
        first = false;
    }
    text += "]";
    return text;
}

// Writes the bare number, so bits without a name in the table above survive a round trip too.
void to_json(nlohmann::json& json, const SourceCapabilities& capabilities) { json = capabilities.rawValue; }

void from_json(const nlohmann::json& json, SourceCapabilities& capabilities) {
    // Accepts signed and unsigned integers, negative ones included. A floating-point 3.0, a string
    // or a boolean is refused.
    if (!json.is_number_integer()) throw std::invalid_argument("SourceCapabilities must be a whole number");
    // The library keeps large positive numbers as unsigned, and reading one as signed would wrap:
    // 9223372036854775808 would become -9223372036854775808. The signed maximum itself still
    // passes.
    if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw std::out_of_range("SourceCapabilities does not fit a signed 64-bit integer");
    capabilities.rawValue = json.get<std::int64_t>();
}

// ---- identities ----

namespace {

using Caps = SourceCapabilities;

}  // namespace

// By the bit table above, this set is 1 + 2 + 8 + 64 + 256 = 331. The closing numbers of the seven
// identities are all different, falling from 100 here to 10 for unknownFallback.
ProviderIdentity ProviderIdentity::appStore() {
    return {std::string(ProviderIdentifier::appStore), "App Store",
            Caps{Caps::canCheck, Caps::canUpdate, Caps::requiresAuth, Caps::hasReleaseNotes, Caps::externalUpdate}, 100};
}

ProviderIdentity ProviderIdentity::sparkle() {
    return {std::string(ProviderIdentifier::sparkle), "Sparkle",
            Caps{Caps::canCheck, Caps::canUpdate, Caps::requiresRestart, Caps::hasReleaseNotes}, 90};
}

// The display name is looked up through localized on each call, so identities are better told
// apart by their identifier, as forIdentifier does.
ProviderIdentity ProviderIdentity::googleUpdate() {
    return {std::string(ProviderIdentifier::googleUpdate), localized("Google Update"),
            Caps{Caps::canCheck, Caps::canUpdate}, 85};
}

// The only identity here with requiresPrivileges; its set is 1 + 2 + 16 + 128 = 147.
ProviderIdentity ProviderIdentity::homebrew() {
    return {std::string(ProviderIdentifier::homebrew), "Homebrew",
            Caps{Caps::canCheck, Caps::canUpdate, Caps::requiresRestart, Caps::requiresPrivileges}, 80};
}

ProviderIdentity ProviderIdentity::custom() {
    return {std::string(ProviderIdentifier::custom), localized("Custom"),
            Caps{Caps::canCheck, Caps::canUpdate, Caps::hasReleaseNotes}, 70};
}

ProviderIdentity ProviderIdentity::github() {
    return {std::string(ProviderIdentifier::github), localized("GitHub"),
            Caps{Caps::canCheck, Caps::canUpdate, Caps::hasReleaseNotes}, 60};
}

// Carries the two basic bits only, 1 + 2 = 3, the same set as googleUpdate.
ProviderIdentity ProviderIdentity::unknownFallback() {
    return {std::string(ProviderIdentifier::unknownFallback), localized("Other"), Caps{Caps::canCheck, Caps::canUpdate},
            10};
}

// The match is exact and case-sensitive, and each hit builds a fresh identity. A new identity has
// to be added here as well, or looking it up yields nothing.
std::optional<ProviderIdentity> ProviderIdentity::forIdentifier(std::string_view identifier) {
    if (identifier == ProviderIdentifier::appStore) return appStore();
    if (identifier == ProviderIdentifier::sparkle) return sparkle();
    if (identifier == ProviderIdentifier::googleUpdate) return googleUpdate();
    if (identifier == ProviderIdentifier::homebrew) return homebrew();
    if (identifier == ProviderIdentifier::custom) return custom();
    if (identifier == ProviderIdentifier::github) return github();
    if (identifier == ProviderIdentifier::unknownFallback) return unknownFallback();
    return std::nullopt;
}

// ---- errors ----

std::string UpdateProviderError::description() const {
    // There is no default case, so a compiler can warn when a new kind has no text. The last three
    // kinds return fixed texts and ignore detail.
    switch (kind) {
    case Kind::detectionFailed: return "Detection failed: " + detail;
    case Kind::checkFailed: return "Update check failed: " + detail;
    case Kind::updateFailed: return "Update failed: " + detail;
    case Kind::downloadFailed:
        // Without a url the address part is empty, giving "Download failed for : " followed by the
        // detail.
        return "Download failed for " + (url ? url->absoluteString() : std::string()) + ": " + detail;
    case Kind::installationFailed: return "Installation failed: " + detail;
    case Kind::unsupportedApp: return "App not supported: " + detail;
    case Kind::configurationMissing: return "Configuration missing: " + detail;
    case Kind::networkError: return "Network error: " + detail;
    case Kind::userActionRequired: return "User action required: " + detail;
    case Kind::authenticationRequired: return "Authentication required";
    case Kind::privilegesRequired: return "Administrator privileges required";
    case Kind::cancelled: return "Operation cancelled";
    }
    // Reached only when kind holds a value outside the cases above.
    return {};
}

// Recognises text that already starts with one of description()'s prefixes. The nine labels belong
// to the nine kinds that append a detail, and must stay identical to the texts there, trailing
// space included. The three fixed texts are not labels, so "Operation cancelled" gives false.
bool UpdateProviderError::beginsWithLabel(std::string_view text) {
    static constexpr std::string_view labels[] = {
        "Detection failed: ",      "Update check failed: ",   "Update failed: ",
        "Download failed for ",    "Installation failed: ",   "App not supported: ",
        "Configuration missing: ", "Network error: ",         "User action required: ",
    };
    for (std::string_view label : labels)
        if (text.starts_with(label)) return true;
    return false;
}

// Kinds not listed, such as checkFailed, unsupportedApp and authenticationRequired, fall into
// installationFailed. A newly added kind lands there too, without a compiler warning, until it
// gets its own case.
UpdateErrorCategory updateErrorCategory(const UpdateProviderError& error) {
    switch (error.kind) {
    case UpdateProviderError::Kind::cancelled: return UpdateErrorCategory::cancelled;
    case UpdateProviderError::Kind::networkError:
    case UpdateProviderError::Kind::downloadFailed: return UpdateErrorCategory::networkDownloadFailed;
    case UpdateProviderError::Kind::privilegesRequired: return UpdateErrorCategory::permissionDenied;
    default: return UpdateErrorCategory::installationFailed;
    }
}

std::string providerErrorDescription(const ProviderError& error) {
    // One overload for each kind of error that ProviderError can hold. std::visit must be able to
    // call the visitor with every alternative, so a type added to the variant needs an overload
    // here.
    struct Describe {
        std::string operator()(const UpdateProviderError& e) const { return e.description(); }
        std::string operator()(const ConfigError& e) const { return e.description(); }
        std::string operator()(const VersionBranchError& e) const { return e.description(); }
        std::string operator()(const ForeignError& e) const { return e.description(); }
    };
    return std::visit(Describe{}, error);
}

// ---- UpdateInfo coding ----

nlohmann::json encodeUpdateInfo(const UpdateInfo& info, DateEncoding dates) {
    // The caller chooses how dates are written; it matters only for publishedDate, the one field
    // written through date().
    JsonWriter writer(dates);
    writer.set("id", info.id)
        .set("appId", info.appId)
        .set("providerIdentifier", info.providerIdentifier)
        .set("latestVersion", info.latestVersion)
        .set("latestBuildNumber", info.latestBuildNumber)
        .set("releaseNotes", info.releaseNotes);
    setUrl(writer, "releaseNotesURL", info.releaseNotesURL);
    writer.set("releaseNotesResult", info.releaseNotesResult);
    setUrl(writer, "downloadURL", info.downloadURL);
    setUrl(writer, "homepageURL", info.homepageURL);
    writer.set("minimumOSVersion", info.minimumOSVersion)
        .date("publishedDate", info.publishedDate)
        .set("isPreRelease", info.isPreRelease)
        .set("actionPayload", info.actionPayload);
    // The writer is given up as an rvalue and must not be used after this.
    return std::move(writer).json();
}

std::expected<UpdateInfo, JsonError> decodeUpdateInfo(const JsonReader& reader) {
    // Six keys are required: id, appId, providerIdentifier, latestVersion, isPreRelease and
    // actionPayload. The other eight may be absent. An update without payload entries therefore
    // still needs an actionPayload object, if an empty one.
    UpdateInfo info;
    TANDREL_TRY_ASSIGN(id, reader.required<Uuid>("id"));
    TANDREL_TRY_ASSIGN(appId, reader.required<Uuid>("appId"));
    TANDREL_TRY_ASSIGN(providerIdentifier, reader.required<std::string>("providerIdentifier"));
    TANDREL_TRY_ASSIGN(latestVersion, reader.required<std::string>("latestVersion"));
    TANDREL_TRY_ASSIGN(latestBuildNumber, reader.optional<std::string>("latestBuildNumber"));
    TANDREL_TRY_ASSIGN(releaseNotes, reader.optional<std::string>("releaseNotes"));
    TANDREL_TRY_ASSIGN(releaseNotesURL, optionalUrl(reader, "releaseNotesURL"));
    TANDREL_TRY_ASSIGN(releaseNotesResult, reader.optional<ReleaseNotesResult>("releaseNotesResult"));
    TANDREL_TRY_ASSIGN(downloadURL, optionalUrl(reader, "downloadURL"));
    TANDREL_TRY_ASSIGN(homepageURL, optionalUrl(reader, "homepageURL"));
    TANDREL_TRY_ASSIGN(minimumOSVersion, reader.optional<std::string>("minimumOSVersion"));
    TANDREL_TRY_ASSIGN(publishedDate, reader.optionalDate("publishedDate"));
    TANDREL_TRY_ASSIGN(isPreRelease, reader.required<bool>("isPreRelease"));
    // The extra parentheses keep the comma inside std::map's template arguments from being taken
    // as a separator between macro arguments.
    TANDREL_TRY_ASSIGN(actionPayload, (reader.required<std::map<std::string, std::string>>("actionPayload")));
    // The record is filled only after all fields have been read. The locals are not needed again,
    // so the strings and the map are moved.
    info.id = id;
    info.appId = appId;
    info.providerIdentifier = std::move(providerIdentifier);
    info.latestVersion = std::move(latestVersion);
    info.latestBuildNumber = std::move(latestBuildNumber);
    info.releaseNotes = std::move(releaseNotes);
    info.releaseNotesURL = std::move(releaseNotesURL);
    info.releaseNotesResult = std::move(releaseNotesResult);
    info.downloadURL = std::move(downloadURL);
    info.homepageURL = std::move(homepageURL);
    info.minimumOSVersion = std::move(minimumOSVersion);
    info.publishedDate = publishedDate;
    info.isPreRelease = isPreRelease;
    info.actionPayload = std::move(actionPayload);
    return info;
}

// ---- default refresh ----

std::expected<ProviderCandidateRefreshResult, ProviderError> UpdateProvider::refreshCandidate(
    const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& /*evidence*/, std::stop_token stop) {
    // The evidence is ignored, so this default runs a full check each time. A source that can use
    // the evidence has to override the method.
    auto answer = checkForUpdate(app, std::move(stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // An empty answer is a success and becomes upToDate; failures have already left unchanged on
    // the line above.
    if (!*answer) return ProviderCandidateRefreshResult::upToDate();
    // The first dereference opens the expected, the second the optional; both were tested above.
    return ProviderCandidateRefreshResult::available(std::move(**answer));
}

}  // namespace tandrel
