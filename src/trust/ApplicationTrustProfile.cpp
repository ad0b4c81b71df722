/*
 * Turns an accepted trust profile and its nested source evidence into JSON and back. The profile
 * holds its evidence as a nested object, the evidence holds its authentications as an array, and
 * an authentication is an object with a single key naming its case. Reading follows the same
 * nesting, and the first field that fails to read ends it with an error, so a partly filled value
 * is not returned. Writer and reader repeat the same key texts, so a key changed on one side must
 * change on the other.
 */
#include "trust/ApplicationTrustProfile.h"

#include <array>
#include <vector>

#include "base/Expected.h"

namespace tandrel {

namespace {

using Kind = AcceptedSourceAuthentication::Kind;

// Indexed by the numeric value of Kind when writing and when reading, so the order must be that of
// the enum: artifactSHA256 is 2 and names the third entry. A new case needs its name at the
// matching place, or profiles would carry another case's name.
constexpr std::array<std::string_view, 6> kCaseNames = {"userApprovedArtifact", "signedManifest",      "artifactSHA256",
                                                         "sparkleEd25519",       "homebrewTransaction", "appStoreTransaction"};

// The label of the one text the case carries.
std::string_view valueLabel(Kind kind) {
    switch (kind) {
        case Kind::signedManifest:
        case Kind::sparkleEd25519: return "keyIdentifier";
        case Kind::artifactSHA256: return "_0";
        case Kind::homebrewTransaction: return "token";
        case Kind::appStoreTransaction: return "productIdentifier";
        // This case carries three texts rather than one, so callers handle it before asking for a
        // label.
        case Kind::userApprovedArtifact: break;
    }
    return "";
}

// The cases whose text may be absent.
bool valueIsOptional(Kind kind) { return kind == Kind::sparkleEd25519 || kind == Kind::appStoreTransaction; }

}  // namespace

void AcceptedSourceAuthentication::toJson(JsonWriter& writer) const {
    JsonWriter payload(writer.dateEncoding());
    if (kind == Kind::userApprovedArtifact) {
        payload.set("archiveSHA256", archiveSHA256).set("stagedSHA256", stagedSHA256).set("installedSHA256", installedSHA256);
    } else {
        payload.set(valueLabel(kind), value);
    }
    writer.set(kCaseNames[static_cast<std::size_t>(kind)], std::move(payload).json());
}

std::expected<AcceptedSourceAuthentication, JsonError> AcceptedSourceAuthentication::fromJson(const JsonReader& reader) {
    // The index is the position in kCaseNames, which is what makes the cast to Kind valid. For
    // example {"sparkleEd25519": {}} gives index 3, and since that case's text may be absent it
    // reads back with value as nullopt.
    TANDREL_TRY_ASSIGN(found, reader.singleCase(std::span<const std::string_view>(kCaseNames)));
    const auto kind = static_cast<Kind>(found.index);
    const JsonReader& payload = found.payload;
    if (kind == Kind::userApprovedArtifact) {
        TANDREL_TRY_ASSIGN(archive, payload.required<std::string>("archiveSHA256"));
        TANDREL_TRY_ASSIGN(staged, payload.required<std::string>("stagedSHA256"));
        TANDREL_TRY_ASSIGN(installed, payload.required<std::string>("installedSHA256"));
        return userApprovedArtifact(std::move(archive), std::move(staged), std::move(installed));
    }
    if (valueIsOptional(kind)) {
        TANDREL_TRY_ASSIGN(text, payload.optional<std::string>(valueLabel(kind)));
        return of(kind, std::move(text));
    }
    TANDREL_TRY_ASSIGN(text, payload.required<std::string>(valueLabel(kind)));
    return of(kind, std::move(text));
}

void AcceptedSourceEvidence::toJson(JsonWriter& writer) const {
    // The set iterates in the order of the defaulted comparison, kind first and then the texts, so
    // equal evidence gives the same array order.
    writer.set("usesHTTPSTransport", usesHTTPSTransport)
        .set("declaresUnauthenticatedMetadata", declaresUnauthenticatedMetadata)
        .set("authentication", std::vector<AcceptedSourceAuthentication>(authentication.begin(), authentication.end()));
}

std::expected<AcceptedSourceEvidence, JsonError> AcceptedSourceEvidence::fromJson(const JsonReader& reader) {
    AcceptedSourceEvidence evidence;
    TANDREL_TRY_SET(evidence.usesHTTPSTransport, reader.required<bool>("usesHTTPSTransport"));
    TANDREL_TRY_SET(evidence.declaresUnauthenticatedMetadata, reader.required<bool>("declaresUnauthenticatedMetadata"));
    TANDREL_TRY_ASSIGN(entries, reader.required<std::vector<AcceptedSourceAuthentication>>("authentication"));
    // Inserting into the set drops equal entries, so an array that lists the same authentication
    // twice reads back as one.
    evidence.authentication.insert(entries.begin(), entries.end());
    return evidence;
}

void ApplicationTrustProfile::toJson(JsonWriter& writer) const {
    writer.set("schemaVersion", schemaVersion)
        .set("applicationID", applicationID)
        .set("candidateID", candidateID)
        .set("candidateFingerprint", candidateFingerprint.rawValue)
        .set("source", source.rawValue)
        .set("installedFingerprint", installedFingerprint)
        .set("expectedBundleIdentifier", expectedBundleIdentifier)
        .set("installedCodeIdentity", installedCodeIdentity)
        .set("sourceEvidence", sourceEvidence);
}

std::expected<ApplicationTrustProfile, JsonError> ApplicationTrustProfile::fromJson(const JsonReader& reader) {
    ApplicationTrustProfile profile;
    // The version is read first, against the accepted list {1}, so a profile of another version is
    // refused before its other fields are interpreted.
    TANDREL_TRY_ASSIGN(version, reader.schemaVersion({1}));
    profile.schemaVersion = static_cast<int>(version);
    TANDREL_TRY_SET(profile.applicationID, reader.required<Uuid>("applicationID"));
    TANDREL_TRY_SET(profile.candidateID, reader.required<Uuid>("candidateID"));
    TANDREL_TRY_SET(profile.candidateFingerprint.rawValue, reader.required<std::string>("candidateFingerprint"));
    TANDREL_TRY_SET(profile.source.rawValue, reader.required<std::string>("source"));
    TANDREL_TRY_SET(profile.installedFingerprint, reader.required<InstalledAppFingerprint>("installedFingerprint"));
    TANDREL_TRY_SET(profile.expectedBundleIdentifier, reader.required<std::string>("expectedBundleIdentifier"));
    TANDREL_TRY_SET(profile.installedCodeIdentity, reader.required<InstalledCodeIdentity>("installedCodeIdentity"));
    TANDREL_TRY_SET(profile.sourceEvidence, reader.required<AcceptedSourceEvidence>("sourceEvidence"));
    return profile;
}

}  // namespace tandrel
