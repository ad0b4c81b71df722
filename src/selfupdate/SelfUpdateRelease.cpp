/*
 * Decodes, checks and encodes the metadata of a self-update release, and decides whether a release
 * may replace the installed version. A channel pointer is validated first and names where the
 * manifest and its signature are. verifyManifestSignature then decodes the manifest, compares it
 * with its canonical form and checks times and signature. verifyRelease takes that pointer and
 * manifest, compares them with the installed version and yields a candidate, nothing, or an error.
 * The member readers at the top return an empty optional on bad input, and the public functions
 * turn that into typed errors.
 */
#include "selfupdate/SelfUpdateRelease.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <limits>
#include <set>

#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/VersionComparator.h"

namespace tandrel {

namespace {

// One table serves both directions, rawValue and selfUpdateChannelFromRaw. The texts also become
// folder names in the metadata and artifact paths checked below, so changing one changes which
// URLs are accepted.
constexpr std::array<std::pair<SelfUpdateChannel, std::string_view>, 2> kChannels{
    {{SelfUpdateChannel::stable, "stable"}, {SelfUpdateChannel::beta, "beta"}}};
constexpr std::array<std::pair<SelfUpdateArtifactArchitecture, std::string_view>, 3> kArchitectures{
    {{SelfUpdateArtifactArchitecture::arm64, "arm64"},
     {SelfUpdateArtifactArchitecture::x86_64, "x86_64"},
     {SelfUpdateArtifactArchitecture::universal2, "universal2"}}};

// The keys rejectUnknownFields accepts. A member that fromJson learns to read must be listed here
// too, or each manifest that carries it is refused with unknownFields.
constexpr std::array<std::string_view, 11> kManifestMembers{
    "schemaVersion", "releaseID", "sequence", "version",   "build",       "channel",
    "issuedAt",      "expiresAt", "minimumOS", "artifacts", "releaseNotes"};
constexpr std::array<std::string_view, 4> kArtifactMembers{"architecture", "url", "byteCount", "sha256"};
// The size of this list matters as well as its contents: the pointer check requires exactly this
// many members.
constexpr std::array<std::string_view, 4> kPointerMembers{"releaseID", "sequence", "manifestURL", "signatureURL"};

// One leading letter or digit plus 7 to 127 further characters gives identifiers of 8 to 128
// characters. Manifests and channel pointers share this rule, and the pattern is built once, on
// the first call.
const Regex& releaseIDPattern() {
    static const Regex pattern = Regex::fromLiteral(R"(^[A-Za-z0-9][A-Za-z0-9._-]{7,127}$)");
    return pattern;
}

template <std::size_t N>
bool isAllowed(const std::array<std::string_view, N>& members, std::string_view key) {
    return std::ranges::find(members, key) != members.end();
}

// A missing member, a null and a value of another type all give nullopt, so callers cannot tell
// them apart.
std::optional<std::string> stringMember(const nlohmann::json& json, std::string_view key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Absent for a missing or null member; a member of another type fails.
std::optional<std::optional<std::string>> optionalStringMember(const nlohmann::json& json, std::string_view key) {
    auto found = json.find(key);
    // The outer optional says whether the member was acceptable and the inner one holds the text.
    // Callers test only the outer one, so a manifest without notes still decodes.
    if (found == json.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return std::nullopt;
    return std::optional<std::string>(found->get<std::string>());
}

// The JSON library stores a parsed non-negative integer as unsigned, so 7 is accepted while -7 and
// 7.0 are refused.
std::optional<std::uint64_t> unsignedMember(const nlohmann::json& json, std::string_view key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

// The unsigned case has to come first, because is_number_integer is also true for unsigned values.
std::optional<std::int64_t> signedMember(const nlohmann::json& json, std::string_view key) {
    auto found = json.find(key);
    if (found == json.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        // Without this test 9223372036854775808, one above the signed maximum, would turn negative
        // in the cast.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return std::nullopt;
}

std::optional<Url> urlMember(const nlohmann::json& json, std::string_view key) {
    auto text = stringMember(json, key);
    if (!text) return std::nullopt;
    return Url::parse(*text);
}

bool hasCredentialsOrFragment(const Url& url) {
    return url.user().has_value() || url.password().has_value() || url.fragment().has_value();
}

// The whole host must match, ignoring case. A subdomain of the expected host is refused, and so is
// a URL with an empty host.
bool isOnHost(const Url& url, std::string_view expectedHost) {
    auto host = url.host();
    return host && !host->empty() && toLower(*host) == toLower(expectedHost);
}

// Checks presence and type only; the ranges are left to validate(). A byteCount of 0 passes here
// and fails there as invalidArtifactSize, which gives a more exact error than malformedJSON.
std::optional<SelfUpdateArtifactManifest> artifactFromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto architectureText = stringMember(json, "architecture");
    auto architecture = architectureText ? selfUpdateArchitectureFromRaw(*architectureText) : std::nullopt;
    auto url = urlMember(json, "url");
    auto byteCount = signedMember(json, "byteCount");
    auto sha = stringMember(json, "sha256");
    if (!architecture || !url || !byteCount || !sha) return std::nullopt;
    return SelfUpdateArtifactManifest{*architecture, *url, *byteCount, *sha};
}

}  // namespace

std::string_view rawValue(SelfUpdateChannel channel) {
    for (const auto& [value, raw] : kChannels)
        if (value == channel) return raw;
    // Reached only for a value that has no row in the table.
    return "stable";
}

// The match is exact and case-sensitive: "beta" is found, "Beta" is not, and a manifest with such
// a channel then fails to decode as malformedJSON.
std::optional<SelfUpdateChannel> selfUpdateChannelFromRaw(std::string_view raw) {
    for (const auto& [value, text] : kChannels)
        if (text == raw) return value;
    return std::nullopt;
}

std::string_view rawValue(SelfUpdateArtifactArchitecture architecture) {
    for (const auto& [value, raw] : kArchitectures)
        if (value == architecture) return raw;
    return "universal2";
}

// An unknown architecture makes artifactFromJson fail, and with it the whole manifest, rather than
// skipping that one artifact.
std::optional<SelfUpdateArtifactArchitecture> selfUpdateArchitectureFromRaw(std::string_view raw) {
    for (const auto& [value, text] : kArchitectures)
        if (text == raw) return value;
    return std::nullopt;
}

// Which members carry meaning depends on the kind: context and names for unknownFields, context
// alone for invalidDate, schema for unsupportedSchema, and architecture for the duplicate and
// invalid artifact kinds.
std::string SelfUpdateManifestError::description() const {
    const std::string arch(rawValue(architecture));
    switch (kind) {
        case Kind::unknownFields: {
            std::string joined;
            // The separator goes before each name except the first, so two names a and b read "a,
            // b".
            for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
            return "The release manifest contains unsupported fields in " + context + ": " + joined + ".";
        }
        case Kind::unsupportedSchema: return "Release manifest schema " + std::to_string(schema) + " is not supported.";
        case Kind::invalidDate: return "The release manifest has an invalid " + context + " timestamp.";
        case Kind::duplicateArchitecture: return "The release manifest contains more than one " + arch + " artifact.";
        case Kind::invalidArtifactURL: return "The " + arch + " release artifact URL is not an authenticated HTTPS URL.";
        case Kind::invalidArtifactSize: return "The " + arch + " release artifact has an invalid byte count.";
        case Kind::invalidArtifactDigest: return "The " + arch + " release artifact has an invalid SHA-256 digest.";
        case Kind::malformedJSON: return "The release manifest is not valid canonical JSON.";
        case Kind::invalidReleaseID: return "The release manifest has an invalid release identifier.";
        case Kind::invalidSequence: return "The release manifest sequence must be greater than zero.";
        case Kind::invalidVersion: return "The release manifest has an invalid version.";
        case Kind::invalidBuild: return "The release manifest has an invalid build number.";
        case Kind::invalidExpiry: return "The release manifest expires before it was issued.";
        case Kind::invalidMinimumOS: return "The release manifest has invalid minimum macOS metadata.";
        case Kind::missingArtifacts: return "The release manifest does not contain an update artifact.";
    }
    return {};
}

// Only channelMismatch uses both channels. invalidTrustRoot reports the channel whose key was
// looked up, which verifyManifestSignature passes as manifestChannel.
std::string SelfUpdateManifestVerificationError::description() const {
    switch (kind) {
        case Kind::channelMismatch:
            return "A " + std::string(rawValue(manifestChannel)) + " release cannot be installed on the " +
                   std::string(rawValue(installationChannel)) + " channel.";
        case Kind::invalidTrustRoot:
            return "Tandrel's " + std::string(rawValue(manifestChannel)) + " release verification key is unavailable.";
        case Kind::nonCanonicalManifest: return "The release manifest is not in its required canonical form.";
        case Kind::manifestNotYetValid: return "The release manifest is not valid yet. Check this computer's date and time.";
        case Kind::manifestExpired:
            return "The release manifest has expired. Tandrel will check for fresh release metadata.";
        case Kind::invalidSignatureEncoding: return "The release manifest signature is malformed.";
        case Kind::invalidSignature:
            return "The release manifest signature is invalid. The update was not downloaded or installed.";
    }
    return {};
}

// Only minimumOSNotMet adds a value, the minimumOS text from the manifest; the other kinds are
// fixed sentences.
std::string SelfUpdateSignedReleaseError::description() const {
    switch (kind) {
        case Kind::minimumOSNotMet: return "This Tandrel update requires a newer system (compatibility level " + minimumOS + " or later).";
        case Kind::malformedPointer:
            return "The self-update channel metadata is malformed. Nothing was downloaded or installed.";
        case Kind::unsafeMetadataURL:
            return "The self-update channel referenced an unauthenticated metadata location. Nothing was downloaded or "
                   "installed.";
        case Kind::pointerManifestMismatch:
            return "The signed release did not match the selected channel pointer. Nothing was downloaded or "
                   "installed.";
        case Kind::nonMonotonicSequence: return "The signed release sequence moved backwards. The update was blocked.";
        case Kind::downgradeBlocked: return "The signed release would downgrade Tandrel. The update was blocked.";
        case Kind::ambiguousVersion:
            return "The signed release version/build could not be ordered safely. The update was blocked.";
        case Kind::compatibleArtifactMissing: return "The signed release does not contain a compatible Tandrel artifact.";
        case Kind::mutableArtifactURL:
            return "The signed release referenced a mutable artifact location. Nothing was downloaded or installed.";
        case Kind::manifestRequired:
            return "Tandrel has no currently verified signed manifest for this update. Check again before installing.";
        case Kind::artifactSizeMismatch:
            return "The downloaded Tandrel update did not match the signed byte count. Nothing was installed.";
        case Kind::artifactDigestMismatch:
            return "The downloaded Tandrel update did not match the signed SHA-256 digest. Nothing was installed.";
        case Kind::installedMetadataMismatch:
            return "The staged Tandrel version/build did not match the signed release. Nothing was installed.";
    }
    return {};
}

std::string SelfUpdateError::description() const {
    switch (kind) {
        case Kind::downloadFailed: return "Download failed: " + detail;
        case Kind::installFailed: return "Installation failed: " + detail;
        case Kind::codeSignatureInvalid: return "Code signature verification failed: " + detail;
        case Kind::noAppInDMG: return "No application found in the disk image.";
    }
    return {};
}

// The generic lambda is compiled for each alternative of the variant, so an error type added to
// SelfUpdateFailure needs a description() too.
std::string describe(const SelfUpdateFailure& failure) {
    return std::visit([](const auto& error) { return error.description(); }, failure);
}

// ---- Records ----

std::optional<SelfUpdateReleaseManifest> SelfUpdateReleaseManifest::fromJson(const nlohmann::json& json) {
    // Converts shape and types only. Members it does not know are ignored, which is why
    // decodeValidated runs rejectUnknownFields on the raw JSON beforehand, and the values are
    // judged later by validate().
    if (!json.is_object()) return std::nullopt;
    auto schemaVersion = signedMember(json, "schemaVersion");
    auto releaseID = stringMember(json, "releaseID");
    auto sequence = unsignedMember(json, "sequence");
    auto version = stringMember(json, "version");
    auto build = stringMember(json, "build");
    auto channelText = stringMember(json, "channel");
    auto channel = channelText ? selfUpdateChannelFromRaw(*channelText) : std::nullopt;
    auto issuedAt = stringMember(json, "issuedAt");
    auto expiresAt = stringMember(json, "expiresAt");
    auto minimumOS = stringMember(json, "minimumOS");
    auto notes = optionalStringMember(json, "releaseNotes");
    auto artifactsJson = json.find("artifacts");
    // Here !notes means that releaseNotes had a wrong type; absent or null notes pass. Whichever
    // member fails, the caller learns only that decoding failed.
    if (!schemaVersion || !releaseID || !sequence || !version || !build || !channel || !issuedAt || !expiresAt ||
        !minimumOS || !notes || artifactsJson == json.end() || !artifactsJson->is_array())
        return std::nullopt;
    std::vector<SelfUpdateArtifactManifest> artifacts;
    for (const auto& element : *artifactsJson) {
        auto artifact = artifactFromJson(element);
        // One bad artifact fails the manifest, so a partly read list is never returned.
        if (!artifact) return std::nullopt;
        artifacts.push_back(std::move(*artifact));
    }
    return SelfUpdateReleaseManifest{*schemaVersion, *releaseID, *sequence,  *version,
                                     *build,         *channel,   *issuedAt,  *expiresAt,
                                     *minimumOS,     std::move(artifacts), *notes};
}

// Has to write each member that fromJson reads, under the same key and in the same form, because
// canonicalJSON builds on it and the signature check compares that text with the received bytes.
nlohmann::json SelfUpdateReleaseManifest::toJson() const {
    nlohmann::json artifactList = nlohmann::json::array();
    for (const auto& artifact : artifacts)
        artifactList.push_back({{"architecture", std::string(rawValue(artifact.architecture))},
                                {"url", artifact.url.absoluteString()},
                                {"byteCount", artifact.byteCount},
                                {"sha256", artifact.sha256}});
    nlohmann::json json{{"schemaVersion", schemaVersion}, {"releaseID", releaseID}, {"sequence", sequence},
                        {"version", version},             {"build", build},         {"channel", std::string(rawValue(channel))},
                        {"issuedAt", issuedAt},           {"expiresAt", expiresAt}, {"minimumOS", minimumOS},
                        {"artifacts", std::move(artifactList)}};
    // Absent notes are left out rather than written as null. A received manifest with
    // "releaseNotes": null therefore decodes, but its re-encoded text lacks the member and it is
    // refused as nonCanonicalManifest.
    if (releaseNotes) json["releaseNotes"] = *releaseNotes;
    return json;
}

// Works on the raw JSON because the decoded record no longer shows surplus members. The top level
// is checked before the artifacts, and the first object with surplus names is the one reported.
std::optional<SelfUpdateManifestError> SelfUpdateReleaseManifest::rejectUnknownFields(const nlohmann::json& json) {
    using Kind = SelfUpdateManifestError::Kind;
    if (!json.is_object()) return SelfUpdateManifestError(Kind::malformedJSON);
    auto surplus = [](const nlohmann::json& object, const auto& allowed) {
        std::vector<std::string> names;
        for (const auto& [key, value] : object.items())
            if (!isAllowed(allowed, key)) names.push_back(key);
        std::ranges::sort(names);
        return names;
    };
    if (auto names = surplus(json, kManifestMembers); !names.empty())
        return SelfUpdateManifestError(Kind::unknownFields, "manifest", std::move(names));
    auto artifacts = json.find("artifacts");
    // A missing or wrongly shaped artifacts member is no surplus field, so it passes here and
    // fromJson then fails it, which decodeValidated reports as malformedJSON.
    if (artifacts == json.end() || !artifacts->is_array() ||
        !std::ranges::all_of(*artifacts, [](const nlohmann::json& element) { return element.is_object(); }))
        return std::nullopt;
    // The index counts from zero, so a surplus field in the second artifact is reported under
    // "artifact 1".
    for (std::size_t index = 0; index < artifacts->size(); ++index)
        if (auto names = surplus((*artifacts)[index], kArtifactMembers); !names.empty())
            return SelfUpdateManifestError(Kind::unknownFields, "artifact " + std::to_string(index), std::move(names));
    return std::nullopt;
}

// Tests run in a fixed order and the first failure is returned, so a manifest with several faults
// reports only one. Later code leans on these rules: timestamps that parse, at least one artifact,
// one artifact per architecture, and HTTPS URLs.
std::optional<SelfUpdateManifestError> SelfUpdateReleaseManifest::validate() const {
    using Kind = SelfUpdateManifestError::Kind;
    // Exactly three numbers with an optional suffix that starts with a letter or digit: 1.2.3 and
    // 1.2.3-beta.1 match, 1.2 and 1.2.3- do not.
    static const Regex versionPattern = Regex::fromLiteral(R"(^\d+\.\d+\.\d+(?:-[0-9A-Za-z][0-9A-Za-z.-]*)?$)");
    // No leading zero, so 42 matches while 0 and 042 do not.
    static const Regex buildPattern = Regex::fromLiteral(R"(^[1-9]\d*$)");
    // One to three numbers: 14, 14.2 and 14.2.1 match. meetsMinimumOS fills the absent ones with
    // zero.
    static const Regex minimumOSPattern = Regex::fromLiteral(R"(^\d+(?:\.\d+){0,2}$)");
    // Upper-case hex is refused, so a digest has a single spelling; verifyRelease later expects
    // that same text inside the artifact path.
    static const Regex digestPattern = Regex::fromLiteral(R"(^[a-f0-9]{64}$)");
    // The lambda is called on the spot to set the schema member, which lets the message name the
    // version that was found.
    if (schemaVersion != 1) return [&] { SelfUpdateManifestError e(Kind::unsupportedSchema); e.schema = schemaVersion; return e; }();
    if (!releaseIDPattern().matchesWhole(releaseID)) return SelfUpdateManifestError(Kind::invalidReleaseID);
    if (sequence == 0) return SelfUpdateManifestError(Kind::invalidSequence);
    if (!versionPattern.matchesWhole(version)) return SelfUpdateManifestError(Kind::invalidVersion);
    if (!buildPattern.matchesWhole(build)) return SelfUpdateManifestError(Kind::invalidBuild);
    auto issued = parseTimestamp(issuedAt);
    if (!issued) return SelfUpdateManifestError(Kind::invalidDate, "issuedAt");
    auto expires = parseTimestamp(expiresAt);
    if (!expires) return SelfUpdateManifestError(Kind::invalidDate, "expiresAt");
    // Equal times fail as well: the manifest has to be valid for some span of time.
    if (!(*expires > *issued)) return SelfUpdateManifestError(Kind::invalidExpiry);
    if (!minimumOSPattern.matchesWhole(minimumOS)) return SelfUpdateManifestError(Kind::invalidMinimumOS);
    if (artifacts.empty()) return SelfUpdateManifestError(Kind::missingArtifacts);
    std::set<SelfUpdateArtifactArchitecture> seen;
    for (const auto& artifact : artifacts) {
        auto error = [&](Kind kind) { return SelfUpdateManifestError::forArtifact(kind, artifact.architecture); };
        // insert reports false when the architecture was already there. Because of this, the
        // search for the universal2 artifact in verifyRelease has at most one match.
        if (!seen.insert(artifact.architecture).second) return error(Kind::duplicateArchitecture);
        auto host = artifact.url.host();
        if (toLower(artifact.url.scheme()) != "https" || !host || host->empty() ||
            hasCredentialsOrFragment(artifact.url))
            return error(Kind::invalidArtifactURL);
        // byteCount is signed, so this refuses negative counts as well as zero.
        if (artifact.byteCount < 1) return error(Kind::invalidArtifactSize);
        if (!digestPattern.matchesWhole(artifact.sha256)) return error(Kind::invalidArtifactDigest);
    }
    return std::nullopt;
}

// The steps depend on their order: surplus fields must be looked for before fromJson drops them,
// and validate() needs the typed record. A manifest returned from here has passed all of them.
std::expected<SelfUpdateReleaseManifest, SelfUpdateManifestError> SelfUpdateReleaseManifest::decodeValidated(
    std::string_view bytes) {
    auto json = parseJson(bytes);
    if (!json) return std::unexpected(SelfUpdateManifestError(SelfUpdateManifestError::Kind::malformedJSON));
    if (auto error = rejectUnknownFields(*json)) return std::unexpected(std::move(*error));
    auto manifest = fromJson(*json);
    if (!manifest) return std::unexpected(SelfUpdateManifestError(SelfUpdateManifestError::Kind::malformedJSON));
    if (auto error = manifest->validate()) return std::unexpected(std::move(*error));
    return std::move(*manifest);
}

// Validates first, so a record filled in by code rather than decoded cannot be encoded when it
// breaks the rules.
std::expected<std::string, SelfUpdateManifestError> SelfUpdateReleaseManifest::canonicalJSON() const {
    if (auto error = validate()) return std::unexpected(std::move(*error));
    auto text = encodeJson(toJson());
    if (!text) return std::unexpected(SelfUpdateManifestError(SelfUpdateManifestError::Kind::malformedJSON));
    return std::move(*text);
}

// The pattern narrows what parseISO8601 gets to see: full date and time, an optional fraction and
// a capital Z. A time with an offset such as +00:00 is refused, even though it names the same
// moment.
std::optional<double> SelfUpdateReleaseManifest::parseTimestamp(std::string_view text) {
    static const Regex form = Regex::fromLiteral(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z$)");
    if (!form.matchesWhole(text)) return std::nullopt;
    return parseISO8601(text);
}

std::optional<SelfUpdateChannelPointer> SelfUpdateChannelPointer::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto releaseID = stringMember(json, "releaseID");
    auto sequence = unsignedMember(json, "sequence");
    auto manifestURL = urlMember(json, "manifestURL");
    auto signatureURL = urlMember(json, "signatureURL");
    // Sequence 0 still passes here; validate() refuses it afterwards together with a badly formed
    // release identifier.
    if (!releaseID || !sequence || !manifestURL || !signatureURL) return std::nullopt;
    return SelfUpdateChannelPointer{*releaseID, *sequence, *manifestURL, *signatureURL};
}

nlohmann::json SelfUpdateChannelPointer::toJson() const {
    return {{"releaseID", releaseID},
            {"sequence", sequence},
            {"manifestURL", manifestURL.absoluteString()},
            {"signatureURL", signatureURL.absoluteString()}};
}

// Shape faults all give malformedPointer, and only a pointer of sound shape has its URLs judged,
// where a failure gives unsafeMetadataURL. The channel is the one the caller asked for; the
// pointer itself does not name one.
std::expected<SelfUpdateChannelPointer, SelfUpdateSignedReleaseError> SelfUpdateChannelPointer::validate(
    std::string_view data, SelfUpdateChannel channel, std::string_view expectedHost) {
    using Kind = SelfUpdateSignedReleaseError::Kind;
    const auto malformed = std::unexpected(SelfUpdateSignedReleaseError(Kind::malformedPointer));
    // Oversized data is refused before any parsing is done on it.
    if (data.size() > maximumBytes) return malformed;
    auto json = parseJson(data, maximumBytes);
    // Keys in a JSON object are unique, so the right count together with the loop below, which
    // allows only listed keys, means that each of the four members is present.
    if (!json || !json->is_object() || json->size() != kPointerMembers.size()) return malformed;
    for (const auto& [key, value] : json->items())
        if (!isAllowed(kPointerMembers, key)) return malformed;
    auto pointer = fromJson(*json);
    if (!pointer || pointer->sequence == 0 || !releaseIDPattern().matchesWhole(pointer->releaseID)) return malformed;
    // For the stable channel this is "/manifests/stable/". Both URLs must contain it in their
    // path, so a pointer whose URLs lead to the beta folder is refused on stable.
    const std::string folder = "/manifests/" + std::string(rawValue(channel)) + "/";
    for (const Url* url : {&pointer->manifestURL, &pointer->signatureURL}) {
        if (toLower(url->scheme()) != "https" || !isOnHost(*url, expectedHost) || hasCredentialsOrFragment(*url) ||
            url->path().find(folder) == std::string::npos)
            return std::unexpected(SelfUpdateSignedReleaseError(Kind::unsafeMetadataURL));
    }
    return std::move(*pointer);
}

// The tag is the version with a leading v: version 1.2.3 gives v1.2.3.
TandrelRelease TandrelRelease::fromManifest(const SelfUpdateReleaseManifest& manifest) {
    return {"v" + manifest.version, manifest.releaseNotes};
}

std::optional<TandrelRelease> TandrelRelease::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto tag = stringMember(json, "tag_name");
    auto body = optionalStringMember(json, "body");
    // A missing or null body is accepted and stays empty; only a body of another type fails.
    // toJson then leaves an empty body out.
    if (!tag || !body) return std::nullopt;
    return TandrelRelease{*tag, *body};
}

nlohmann::json TandrelRelease::toJson() const {
    nlohmann::json json{{"tag_name", tag_name}};
    if (body) json["body"] = *body;
    return json;
}

// ---- Verification ----

namespace SelfUpdateVerification {

// The two keys are decoded independently. One that does not decode raises no error here; it shows
// up as invalidTrustRoot when a manifest of its channel is verified.
TrustRootKeys TrustRootKeys::fromBase64(std::string_view stableKey, std::string_view betaKey) {
    return {base64DecodeStrict(stableKey), base64DecodeStrict(betaKey)};
}

// The decoded manifest is handed out only after the last step, the signature check, has passed.
// The cheaper tests come first and so decide which error is seen when several things are wrong: a
// manifest that is expired and also badly signed reports manifestExpired.
SelfUpdateResult<SelfUpdateReleaseManifest> verifyManifestSignature(std::string_view manifestData,
                                                                     std::string_view signatureData,
                                                                     SelfUpdateChannel channel, double now,
                                                                     const TrustRootKeys& keys) {
    using Kind = SelfUpdateManifestVerificationError::Kind;
    // The channels default to stable because only channelMismatch and invalidTrustRoot put them in
    // their text.
    auto fail = [](Kind kind, SelfUpdateChannel manifestChannel = SelfUpdateChannel::stable,
                   SelfUpdateChannel installationChannel = SelfUpdateChannel::stable) {
        return std::unexpected(SelfUpdateFailure(SelfUpdateManifestVerificationError{kind, manifestChannel, installationChannel}));
    };
    auto manifest = SelfUpdateReleaseManifest::decodeValidated(manifestData);
    if (!manifest) return std::unexpected(SelfUpdateFailure(manifest.error()));
    auto canonical = manifest->canonicalJSON();
    // Encodes the decoded manifest again and compares byte for byte, so an extra space or another
    // key order is refused even if the data means the same.
    if (!canonical || *canonical != manifestData) return fail(Kind::nonCanonicalManifest);
    if (manifest->channel != channel) return fail(Kind::channelMismatch, manifest->channel, channel);
    // Both parse: validation has already tested them.
    const double issued = *SelfUpdateReleaseManifest::parseTimestamp(manifest->issuedAt);
    const double expires = *SelfUpdateReleaseManifest::parseTimestamp(manifest->expiresAt);
    // A manifest issued slightly ahead of this clock is accepted, up to and including
    // allowedClockSkewSeconds. Expiry has no such allowance: the moment now equals expires, the
    // manifest has expired.
    if (issued - now > allowedClockSkewSeconds) return fail(Kind::manifestNotYetValid);
    if (now >= expires) return fail(Kind::manifestExpired);
    if (!isValidUTF8(signatureData)) return fail(Kind::invalidSignatureEncoding);
    // Trimming lets the signature text end in a newline. Decoding must then give 64 bytes, the
    // length of an Ed25519 signature.
    auto signature = base64DecodeStrict(trimWhitespace(signatureData));
    if (!signature || signature->size() != 64) return fail(Kind::invalidSignatureEncoding);
    // The manifest's channel equals the requested one by now, so either would pick the same key. A
    // beta signature therefore does not verify on stable unless both channels share a key.
    const auto& key = channel == SelfUpdateChannel::beta ? keys.beta : keys.stable;
    // An Ed25519 public key has 32 bytes; a key that is absent or of another length is reported as
    // unavailable, not as a bad signature.
    if (!key || key->size() != 32) return fail(Kind::invalidTrustRoot, channel);
    // Checks the bytes as received, which the canonical comparison has shown to be identical to
    // the encoding of the returned manifest.
    if (!verifyEd25519(ByteView(*key), ByteView(manifestData), ByteView(*signature))) return fail(Kind::invalidSignature);
    return std::move(*manifest);
}

// Compares major, minor and patch in that order, with absent parts of minimumOS taken as zero. For
// "14.2" the requirement is 14, 2, 0: a system at 14.1.9 is refused and 14.2.0 passes.
bool meetsMinimumOS(OperatingSystemVersion version, std::string_view minimumOS) {
    std::vector<int> numbers;
    for (const auto& piece : splitNonEmpty(minimumOS, '.')) {
        int value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    // Text without a usable number counts as not met, so the update is blocked rather than
    // allowed.
    if (numbers.empty()) return false;
    const std::array<int, 3> required{numbers[0], numbers.size() > 1 ? numbers[1] : 0, numbers.size() > 2 ? numbers[2] : 0};
    const std::array<int, 3> running{version.major, version.minor, version.patch};
    return !(running < required);
}

// Has three outcomes: an error when the release is blocked, an empty optional when it is already
// installed, and a candidate when it may be installed. It does not look at the signature, so
// verifyManifestSignature has to have accepted the manifest first.
SelfUpdateResult<std::optional<SelfUpdateVerifiedCandidate>> verifyRelease(
    const SelfUpdateChannelPointer& pointer, const SelfUpdateReleaseManifest& manifest,
    std::string_view installedVersion, std::string_view installedBuild, std::uint64_t lastAcceptedSequence,
    OperatingSystemVersion operatingSystemVersion, std::string_view expectedHost) {
    using Kind = SelfUpdateSignedReleaseError::Kind;
    auto fail = [](Kind kind) { return std::unexpected(SelfUpdateFailure(SelfUpdateSignedReleaseError(kind))); };
    if (pointer.releaseID != manifest.releaseID || pointer.sequence != manifest.sequence)
        return fail(Kind::pointerManifestMismatch);
    // An equal sequence passes, so the release accepted last can be offered again: with 7
    // accepted, 7 and 8 go on and 6 is blocked.
    if (pointer.sequence < lastAcceptedSequence) return fail(Kind::nonMonotonicSequence);
    if (!meetsMinimumOS(operatingSystemVersion, manifest.minimumOS))
        return std::unexpected(
            SelfUpdateFailure(SelfUpdateSignedReleaseError(Kind::minimumOSNotMet, manifest.minimumOS)));

    // The version decision: accepted (nullopt), or the error that blocks it.
    const int cmp = VersionComparator::compare(installedVersion, manifest.version);
    // The same version and build is no error, just nothing to install. This has to come before
    // decide(), which would block equal builds as ambiguousVersion.
    if (cmp == 0 && installedBuild == manifest.build) return std::optional<SelfUpdateVerifiedCandidate>{};
    // Builds are compared only when the versions are equal. For different versions the order stays
    // empty, and buildRule then answers ambiguousVersion.
    const std::optional<int> buildOrder =
        cmp == 0 ? VersionComparator::compareNumericBuilds(std::string(installedBuild), manifest.build) : std::nullopt;
    auto decide = [&]() -> std::optional<Kind> {
        // With equal versions, installed build 41 against 42 is accepted and 43 against 42 is a
        // downgrade. Builds that compare equal or cannot be ordered are ambiguous.
        auto buildRule = [&]() -> std::optional<Kind> {
            if (buildOrder == -1) return std::nullopt;
            if (buildOrder == 1) return Kind::downgradeBlocked;
            return Kind::ambiguousVersion;
        };
        const std::string vi = trimWhitespace(installedVersion);
        const std::string vm = trimWhitespace(manifest.version);
        const auto ci = VersionComparator::parseComponents(vi).components;
        const auto cm = VersionComparator::parseComponents(vm).components;
        // A version that is empty, 0.0.0 or has no components says nothing about order, so only
        // the builds can decide. They do so only if the two versions compared equal; otherwise the
        // release is blocked.
        if (vi.empty() || vm.empty() || vi == "0.0.0" || vm == "0.0.0" || ci.empty() || cm.empty()) return buildRule();
        if (VersionComparator::hasScaleMismatch(vi, vm)) return cmp == 0 ? buildRule() : Kind::ambiguousVersion;
        const int comp = VersionComparator::compareComponents(ci, cm);
        const bool installedPrerelease = VersionComparator::isPrerelease(vi);
        // A beta manifest counts as a prerelease even when its version has no suffix.
        const bool releasePrerelease = manifest.channel == SelfUpdateChannel::beta || VersionComparator::isPrerelease(vm);
        // Ordered builds settle equal versions before the prerelease rule below, which would
        // otherwise let an older build through when the prerelease states differ.
        if (cmp == 0 && (buildOrder == -1 || buildOrder == 1)) return buildRule();
        if (comp == 1) return Kind::downgradeBlocked;
        // Higher components are accepted outright. With equal components a change of prerelease
        // state is accepted in both directions, for example from 1.2.0-beta.1 to a stable 1.2.0.
        if (comp == -1 || installedPrerelease != releasePrerelease) return std::nullopt;
        // Components and prerelease state are equal here, so the full comparison decides. A tie
        // means that neither version nor build gave an order, and the release is blocked as
        // ambiguous.
        const int general = VersionComparator::compare(vi, vm);
        if (general == -1) return std::nullopt;
        return general == 1 ? Kind::downgradeBlocked : Kind::ambiguousVersion;
    };
    if (auto blocked = decide()) return fail(*blocked);

    // Only a universal2 artifact is taken. A manifest may list just arm64 and x86_64 and still be
    // valid, but it ends here as compatibleArtifactMissing.
    auto artifact = std::ranges::find(manifest.artifacts, SelfUpdateArtifactArchitecture::universal2,
                                      &SelfUpdateArtifactManifest::architecture);
    if (artifact == manifest.artifacts.end()) return fail(Kind::compatibleArtifactMissing);
    // Version 1.2.3, build 45 on stable must end in /artifacts/stable/1.2.3/45/universal2/, the
    // digest, and /Tandrel-1.2.3-45-universal2.dmg. With the digest in the path, different content
    // needs a different location.
    const std::string suffix = "/artifacts/" + std::string(rawValue(manifest.channel)) + "/" + manifest.version + "/" +
                               manifest.build + "/universal2/" + artifact->sha256 + "/Tandrel-" + manifest.version + "-" +
                               manifest.build + "-universal2.dmg";
    const std::string path = artifact->url.path();
    // Only the end of the path is fixed, so folders may precede it on the expected host. The https
    // scheme and the absence of credentials were already tested by validate().
    if (!isOnHost(artifact->url, expectedHost) || !path.ends_with(suffix)) return fail(Kind::mutableArtifactURL);
    return std::optional<SelfUpdateVerifiedCandidate>(SelfUpdateVerifiedCandidate{manifest, *artifact});
}

}  // namespace SelfUpdateVerification

}  // namespace tandrel
