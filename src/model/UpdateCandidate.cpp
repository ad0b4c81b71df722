/*
 * Builds, stores and fingerprints the record of an update that a source offers for an installed
 * app. Texts and metadata URLs are normalised first, while the smaller parts are made; the
 * candidate's make then checks that the finished parts agree with each other. Reading from JSON
 * takes the same route, so a stored record has to pass the same checks as a fresh one. The
 * fingerprint is computed on demand from the stored fields and from sorted copies of the lists, so
 * it depends on the earlier normalising to make equivalent input look the same.
 */
#include "model/UpdateCandidate.h"

#include <algorithm>
#include <set>

#include "base/Text.h"
#include "model/AppUpdateInfo.h"
#include "model/PlanURLRules.h"
#include "model/RecordCoding.h"
#include "model/VersionComparator.h"

namespace tandrel {

namespace {

// An absent text stays absent, while a text of nothing but whitespace becomes a present, empty
// string. The two differ under the defaulted ==, though the candidate fingerprint feeds both as
// empty text.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return trimWhitespace(*text);
}

std::optional<Url> sanitized(const std::optional<Url>& url) {
    if (!url) return std::nullopt;
    return sanitizedMetadataURL(*url);
}

// Dots go between the numbers and not at the ends: {1, 2, 3} gives "1.2.3", {7} gives "7" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::int64_t>& numbers) {
    std::string text;
    for (std::size_t index = 0; index < numbers.size(); ++index) {
        if (index > 0) text += ".";
        text += std::to_string(numbers[index]);
    }
    return text;
}

// The order used by every sort in the candidate fingerprint. Changing it can reorder the texts
// that are digested, and so change the fingerprint of a candidate whose content is the same.
bool textLess(const std::string& a, const std::string& b) { return canonicalCompare(a, b) < 0; }

}  // namespace

// ---- source identifier, version, minimum OS ----

SourceIdentifier SourceIdentifier::make(std::string_view text) { return {trimWhitespace(text)}; }

NormalizedVersion NormalizedVersion::make(std::string_view text) {
    std::string value = trimWhitespace(text);
    // Parsed before the return moves value away, so the components come from the same trimmed text
    // that is stored beside them.
    std::vector<std::int64_t> components = VersionComparator::parseComponents(value).components;
    return NormalizedVersion{std::move(value), std::move(components)};
}

// The components are left out because fromJson derives them again from the text. If the parser's
// rules change, versions read back from older JSON get components by the new rules.
void NormalizedVersion::toJson(JsonWriter& writer) const { writer.set("sourceValue", sourceValue); }

std::expected<NormalizedVersion, JsonError> NormalizedVersion::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(value, reader.required<std::string>("sourceValue"));
    return make(value);
}

MinimumOSRequirementEvidence MinimumOSRequirementEvidence::fromMinimumOSVersion(
    const std::optional<std::string>& text) {
    // Both a valid and a malformed text keep the raw value, so a requirement that could not be
    // understood stays distinct from one that was not stated.
    const MinimumOSMetadata metadata = MinimumOSMetadata::parse(text);
    switch (metadata.kind) {
    case MinimumOSMetadata::Kind::valid:
        return parsed(metadata.major, metadata.minor, metadata.patch, metadata.rawValue);
    case MinimumOSMetadata::Kind::malformed:
        return malformed(metadata.rawValue);
    case MinimumOSMetadata::Kind::absent:
        break;
    }
    return absent();
}

// Feeds the candidate fingerprint. The source text follows the numbers, so two requirements with
// equal numbers but different wording, such as "14.2" and "14.2.0", give different texts and
// therefore different digest input.
std::string MinimumOSRequirementEvidence::canonicalText() const {
    switch (kind) {
    case Kind::parsed:
        return "parsed:" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + ":" +
               sourceValue;
    case Kind::malformed:
        return "malformed:" + sourceValue;
    case Kind::absent:
        break;
    }
    return "absent";
}

void MinimumOSRequirementEvidence::toJson(JsonWriter& writer) const {
    switch (kind) {
    case Kind::parsed: {
        // The nested writer takes over the outer writer's date encoding, so the whole document is
        // written under one setting. The finished payload then becomes the value under the case
        // key.
        JsonWriter payload(writer.dateEncoding());
        payload.set("major", major).set("minor", minor).set("patch", patch).set("sourceValue", sourceValue);
        writer.set("parsed", std::move(payload).json());
        break;
    }
    case Kind::malformed: {
        JsonWriter payload(writer.dateEncoding());
        payload.set("sourceValue", sourceValue);
        writer.set("malformed", std::move(payload).json());
        break;
    }
    case Kind::absent:
        // An empty object is written instead of nothing, because fromJson identifies the case by
        // its key and needs one even when there is no data.
        writer.set("absent", nlohmann::json::object());
        break;
    }
}

std::expected<MinimumOSRequirementEvidence, JsonError> MinimumOSRequirementEvidence::fromJson(
    const JsonReader& reader) {
    // The case is picked by name below, so the order of this list does not matter here, unlike in
    // SourceAuthenticationEvidence::fromJson, which uses the index.
    TANDREL_TRY_ASSIGN(found, reader.singleCase({"parsed", "absent", "malformed"}));
    const JsonReader& payload = found.payload;
    if (found.name == "parsed") {
        // The three numbers are taken as stored and not parsed again from sourceValue, so a
        // changed parser does not alter requirements that were already saved.
        TANDREL_TRY_ASSIGN(major, payload.required<std::int64_t>("major"));
        TANDREL_TRY_ASSIGN(minor, payload.required<std::int64_t>("minor"));
        TANDREL_TRY_ASSIGN(patch, payload.required<std::int64_t>("patch"));
        TANDREL_TRY_ASSIGN(value, payload.required<std::string>("sourceValue"));
        return parsed(major, minor, patch, std::move(value));
    }
    if (found.name == "malformed") {
        TANDREL_TRY_ASSIGN(value, payload.required<std::string>("sourceValue"));
        return malformed(std::move(value));
    }
    return absent();
}

// ---- authentication evidence ----

namespace {

// Indexed by the enum value when writing and turned back into it when reading, so the order must
// match SourceAuthenticationEvidence::Kind exactly. For instance signedManifest is 2 in the enum
// and sits at index 2 here. A new kind needs its name at the same position, or evidence would be
// stored under another case's name.
constexpr std::string_view kEvidenceCaseNames[] = {
    "unauthenticated", "httpsTransport",       "signedManifest",      "artifactSHA256",
    "sparkleEd25519",  "homebrewTransaction", "appStoreTransaction",
};

// The label of the case's value in its JSON payload; empty for cases without one.
std::string_view evidenceLabel(SourceAuthenticationEvidence::Kind kind) {
    using K = SourceAuthenticationEvidence::Kind;
    // toJson and fromJson both take their payload key from here, so renaming a label makes
    // previously stored values unreachable under the new key. An empty label tells both that there
    // is no value to handle.
    switch (kind) {
    case K::signedManifest:
    case K::sparkleEd25519:
        return "keyIdentifier";
    case K::artifactSHA256:
        return "_0";
    case K::homebrewTransaction:
        return "token";
    case K::appStoreTransaction:
        return "productIdentifier";
    case K::unauthenticated:
    case K::httpsTransport:
        break;
    }
    return {};
}

// Separates the kinds whose value must be there from sparkleEd25519 and appStoreTransaction, which
// may lack one. Reading fails when a required value is missing from the payload. The two kinds
// without a label also give false here, but callers have already set them apart by the empty
// label.
bool evidenceValueRequired(SourceAuthenticationEvidence::Kind kind) {
    using K = SourceAuthenticationEvidence::Kind;
    return kind == K::signedManifest || kind == K::artifactSHA256 || kind == K::homebrewTransaction;
}

}  // namespace

std::string SourceAuthenticationEvidence::fingerprintText() const {
    // An absent value and an empty one give the same text, so sparkleEd25519 without a key
    // identifier yields just "sparkle:". The prefix keeps equal values of different kinds apart.
    const std::string text = value.value_or("");
    switch (kind) {
    case Kind::signedManifest:
        return "manifest:" + text;
    case Kind::artifactSHA256:
        // Hexadecimal digits mean the same in either case, so "AB12" and "ab12" both become
        // "sha256:ab12". The stored value keeps its case, which means two pieces of evidence can
        // differ under == and still feed the same text.
        return "sha256:" + toLower(text);
    case Kind::sparkleEd25519:
        return "sparkle:" + text;
    case Kind::homebrewTransaction:
        return "homebrew:" + text;
    case Kind::appStoreTransaction:
        return "appstore:" + text;
    case Kind::unauthenticated:
        return "unauthenticated";
    case Kind::httpsTransport:
        break;
    }
    return "https";
}

void SourceAuthenticationEvidence::toJson(JsonWriter& writer) const {
    JsonWriter payload(writer.dateEncoding());
    const std::string_view label = evidenceLabel(kind);
    if (!label.empty()) {
        // A required kind writes an empty string when its value is absent, because fromJson would
        // refuse a payload without the key. The optional kinds hand over the optional itself.
        if (evidenceValueRequired(kind)) payload.set(label, value.value_or(""));
        else payload.set(label, value);
    }
    writer.set(kEvidenceCaseNames[static_cast<std::size_t>(kind)], std::move(payload).json());
}

std::expected<SourceAuthenticationEvidence, JsonError> SourceAuthenticationEvidence::fromJson(
    const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(found, reader.singleCase(std::span<const std::string_view>(kEvidenceCaseNames)));
    // The cast is valid because the index comes from a match within kEvidenceCaseNames, whose
    // positions mirror the enum.
    SourceAuthenticationEvidence evidence{static_cast<Kind>(found.index), std::nullopt};
    const std::string_view label = evidenceLabel(evidence.kind);
    if (label.empty()) return evidence;
    if (evidenceValueRequired(evidence.kind)) {
        TANDREL_TRY_ASSIGN(value, found.payload.required<std::string>(label));
        evidence.value = std::move(value);
    } else {
        TANDREL_TRY_ASSIGN(value, found.payload.optional<std::string>(label));
        evidence.value = std::move(value);
    }
    return evidence;
}

// ---- source evidence ----

SourceEvidence SourceEvidence::make(SourceIdentifier source, const std::optional<std::string>& releaseIdentifier,
                                    const std::optional<std::string>& metadataRevision,
                                    const std::optional<Url>& metadataOrigin,
                                    std::vector<SourceAuthenticationEvidence> authentication) {
    // The authentication list passes through unsorted and with its duplicates. The fingerprint
    // sorts its own copy of the texts, so the given order is kept here without affecting the
    // digest.
    return SourceEvidence{std::move(source), trimmed(releaseIdentifier), trimmed(metadataRevision),
                          sanitized(metadataOrigin), std::move(authentication)};
}

void SourceEvidence::toJson(JsonWriter& writer) const {
    writer.set("source", source.rawValue)
        .set("releaseIdentifier", releaseIdentifier)
        .set("metadataRevision", metadataRevision);
    setUrl(writer, "metadataOrigin", metadataOrigin);
    writer.set("authentication", authentication);
}

std::expected<SourceEvidence, JsonError> SourceEvidence::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(source, reader.required<std::string>("source"));
    TANDREL_TRY_ASSIGN(release, reader.optional<std::string>("releaseIdentifier"));
    TANDREL_TRY_ASSIGN(revision, reader.optional<std::string>("metadataRevision"));
    TANDREL_TRY_ASSIGN(origin, optionalUrl(reader, "metadataOrigin"));
    TANDREL_TRY_ASSIGN(authentication, reader.required<std::vector<SourceAuthenticationEvidence>>("authentication"));
    // The stored texts and origin are normalised again here, so JSON with stray whitespace yields
    // the same evidence as the trimmed form.
    return make(SourceIdentifier::make(source), release, revision, origin, std::move(authentication));
}

// ---- artifacts ----

ArtifactCandidate ArtifactCandidate::make(std::string_view identifier, std::optional<Url> url, ArtifactType kind,
                                          std::set<CPUArchitecture> architectures,
                                          std::optional<std::int64_t> expectedByteCount,
                                          const std::optional<std::string>& expectedSHA256,
                                          const std::optional<std::string>& sparkleEd25519Signature,
                                          const Url& metadataOrigin) {
    // Trimming and lower-casing make digests that differ only in letter case or surrounding
    // whitespace compare equal and feed the fingerprint identically. The length and the digits are
    // not checked, so a digest of the wrong form is stored like any other.
    std::optional<std::string> digest = trimmed(expectedSHA256);
    if (digest) digest = toLower(*digest);
    return ArtifactCandidate{trimWhitespace(identifier),        std::move(url), kind, std::move(architectures),
                             expectedByteCount,                 std::move(digest), trimmed(sparkleEd25519Signature),
                             sanitizedMetadataURL(metadataOrigin)};
}

void ArtifactCandidate::toJson(JsonWriter& writer) const {
    writer.set("identifier", identifier);
    // The key is left out when the URL may not be stored, so an artifact can come back from JSON
    // without its download URL and then differ from the original under ==. The candidate
    // fingerprint does not feed this URL, so the loss leaves the fingerprint unchanged.
    if (url && isPersistableArtifactURL(*url)) writer.set("url", url->absoluteString());
    writer.set("kind", kind)
        .set("architectures", std::vector<CPUArchitecture>(architectures.begin(), architectures.end()))
        .set("expectedByteCount", expectedByteCount)
        .set("expectedSHA256", expectedSHA256)
        .set("sparkleEd25519Signature", sparkleEd25519Signature)
        .set("metadataOrigin", metadataOrigin.absoluteString());
}

std::expected<ArtifactCandidate, JsonError> ArtifactCandidate::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(identifier, reader.required<std::string>("identifier"));
    TANDREL_TRY_ASSIGN(url, optionalUrl(reader, "url"));
    TANDREL_TRY_ASSIGN(kind, reader.required<ArtifactType>("kind"));
    TANDREL_TRY_ASSIGN(architectures, reader.required<std::vector<CPUArchitecture>>("architectures"));
    TANDREL_TRY_ASSIGN(byteCount, reader.optional<std::int64_t>("expectedByteCount"));
    TANDREL_TRY_ASSIGN(digest, reader.optional<std::string>("expectedSHA256"));
    TANDREL_TRY_ASSIGN(signature, reader.optional<std::string>("sparkleEd25519Signature"));
    TANDREL_TRY_ASSIGN(origin, requiredUrl(reader, "metadataOrigin"));
    // Building a set from the array drops repeated architectures and ignores the order in which
    // they were stored.
    return make(identifier, std::move(url), kind, std::set<CPUArchitecture>(architectures.begin(), architectures.end()),
                byteCount, digest, signature, origin);
}

// ---- the candidate ----

std::string UpdateCandidateValidationError::debugText() const {
    // The text ends up as the message of the JSON error when UpdateCandidate::fromJson meets a
    // candidate that make refuses.
    switch (kind) {
    case Kind::sourceEvidenceMismatch:
        return "sourceEvidenceMismatch(expected: " + first + ", actual: " + second + ")";
    case Kind::duplicateArtifactIdentifier:
        return "duplicateArtifactIdentifier(" + first + ")";
    case Kind::missingSourceIdentifier:
        return "missingSourceIdentifier";
    case Kind::invalidExpiration:
        break;
    }
    return "invalidExpiration";
}

std::expected<UpdateCandidate, UpdateCandidateValidationError> UpdateCandidate::make(
    Uuid id, Uuid appID, SourceIdentifier source, InstalledAppFingerprint installedFingerprint,
    NormalizedVersion version, const std::optional<std::string>& build,
    MinimumOSRequirementEvidence minimumOSRequirement,
    std::optional<PublisherMigrationEnvelope> publisherMigrationEnvelope, std::optional<double> publishedAt,
    double checkedAt, std::optional<double> expiresAt, const std::optional<std::string>& metadataRevision,
    std::vector<ArtifactCandidate> artifacts, SourceEvidence sourceEvidence) {
    using E = UpdateCandidateValidationError;
    // All checks run before the first move, since they read source, sourceEvidence and artifacts,
    // which the return statement empties. When several rules are broken, the earliest check
    // decides which error is reported.
    if (source.rawValue.empty()) return std::unexpected(E{E::Kind::missingSourceIdentifier, {}, {}});
    if (sourceEvidence.source != source)
        return std::unexpected(E{E::Kind::sourceEvidenceMismatch, source.rawValue, sourceEvidence.source.rawValue});
    // An expiry equal to the check time is accepted: with checkedAt 100, an expiresAt of 100
    // passes and 99 is refused. A candidate without an expiry skips this check.
    if (expiresAt && *expiresAt < checkedAt) return std::unexpected(E{E::Kind::invalidExpiration, {}, {}});
    // insert reports false in second when the identifier is already present, which finds the first
    // repeat in a single pass. The comparison is exact, so "app" and "App" count as different. An
    // empty list of artifacts passes.
    std::set<std::string> seen;
    for (const ArtifactCandidate& artifact : artifacts)
        if (!seen.insert(artifact.identifier).second)
            return std::unexpected(E{E::Kind::duplicateArtifactIdentifier, artifact.identifier, {}});
    return UpdateCandidate{id,
                           appID,
                           std::move(source),
                           std::move(installedFingerprint),
                           std::move(version),
                           trimmed(build),
                           std::move(minimumOSRequirement),
                           std::move(publisherMigrationEnvelope),
                           publishedAt,
                           checkedAt,
                           expiresAt,
                           trimmed(metadataRevision),
                           std::move(artifacts),
                           std::move(sourceEvidence)};
}

UpdateCandidateFingerprint UpdateCandidate::fingerprint() const {
    // Each field has a fixed position, and an absent one feeds an empty text instead of being
    // skipped, so a later field cannot slide into its place. Adding, removing or reordering an
    // entry changes the fingerprint of every candidate. The check time is part of the content, so
    // the same offer found at another time can get another fingerprint. The migration envelope is
    // reduced to a digest of its payload and signature, and so takes one position like the others.
    std::vector<std::string> texts{
        toLower(appID.text()),
        source.rawValue,
        installedFingerprint.canonicalDigest(),
        version.sourceValue,
        joined(version.components),
        build.value_or(""),
        minimumOSRequirement.canonicalText(),
        publisherMigrationEnvelope ? lengthPrefixedSHA256Hex({publisherMigrationEnvelope->canonicalPayloadBase64,
                                                              publisherMigrationEnvelope->oldTrustRootSignatureBase64})
                                   : "",
        publishedAt ? digestDateText(*publishedAt) : "",
        digestDateText(checkedAt),
        expiresAt ? digestDateText(*expiresAt) : "",
        metadataRevision.value_or(""),
        sourceEvidence.releaseIdentifier.value_or(""),
        sourceEvidence.metadataRevision.value_or(""),
        sourceEvidence.metadataOrigin ? sourceEvidence.metadataOrigin->absoluteString() : "",
    };

    std::vector<std::string> evidence;
    for (const auto& item : sourceEvidence.authentication) evidence.push_back(item.fingerprintText());
    // Sorting makes the result independent of the order in which the evidence was collected.
    // Duplicates stay in, so evidence listed twice gives different digest input from evidence
    // listed once. Texts that compare equal keep their given order.
    std::stable_sort(evidence.begin(), evidence.end(), textLess);
    texts.insert(texts.end(), evidence.begin(), evidence.end());

    // Pointers are sorted so that this const method neither reorders nor copies the artifacts.
    // They stay valid because the list is not changed while they are in use.
    std::vector<const ArtifactCandidate*> ordered;
    for (const auto& artifact : artifacts) ordered.push_back(&artifact);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return textLess(a->identifier, b->identifier); });
    for (const ArtifactCandidate* artifact : ordered) {
        std::vector<std::string> names;
        for (const CPUArchitecture architecture : artifact->architectures)
            names.emplace_back(enumRawValue(architecture));
        // Sorted by name and not by enum value, so that rearranging the enumerators of
        // CPUArchitecture leaves fingerprints as they are.
        std::sort(names.begin(), names.end(), textLess);
        std::string architectures;
        // The comma is added before each name but the first: names a and b give "a,b". An artifact
        // without architectures gives an empty text, which still fills its position.
        for (const auto& name : names) architectures += (architectures.empty() ? "" : ",") + name;
        // From here each artifact adds the same number of texts in the same order, with empty
        // texts for absent values, so the fields of one artifact cannot be mistaken for those of
        // the next.
        texts.push_back(artifact->identifier);
        texts.emplace_back(rawValue(artifact->kind));
        texts.push_back(std::move(architectures));
        texts.push_back(artifact->expectedByteCount ? std::to_string(*artifact->expectedByteCount) : "");
        texts.push_back(artifact->expectedSHA256.value_or(""));
        texts.push_back(artifact->sparkleEd25519Signature.value_or(""));
        texts.push_back(artifact->metadataOrigin.absoluteString());
    }
    return UpdateCandidateFingerprint{lengthPrefixedSHA256Hex(texts)};
}

void UpdateCandidate::toJson(JsonWriter& writer) const {
    // These keys must match the ones fromJson reads. The dates go through date() so that the
    // writer's date encoding applies to them. The candidate's own fingerprint is not stored; it
    // can be computed again after reading.
    writer.set("id", id)
        .set("appID", appID)
        .set("source", source.rawValue)
        .set("installedFingerprint", installedFingerprint)
        .set("version", version)
        .set("build", build)
        .set("minimumOSRequirement", minimumOSRequirement)
        .set("publisherMigrationEnvelope", publisherMigrationEnvelope)
        .date("publishedAt", publishedAt)
        .date("checkedAt", checkedAt)
        .date("expiresAt", expiresAt)
        .set("metadataRevision", metadataRevision)
        .set("artifacts", artifacts)
        .set("sourceEvidence", sourceEvidence);
}

std::expected<UpdateCandidate, JsonError> UpdateCandidate::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(id, reader.required<Uuid>("id"));
    TANDREL_TRY_ASSIGN(appID, reader.required<Uuid>("appID"));
    TANDREL_TRY_ASSIGN(source, reader.required<std::string>("source"));
    // This is the fingerprint of the installed app that the offer was made for, not the
    // candidate's own digest.
    TANDREL_TRY_ASSIGN(fingerprint, reader.required<InstalledAppFingerprint>("installedFingerprint"));
    TANDREL_TRY_ASSIGN(version, reader.required<NormalizedVersion>("version"));
    TANDREL_TRY_ASSIGN(build, reader.optional<std::string>("build"));
    TANDREL_TRY_ASSIGN(minimumOS, reader.required<MinimumOSRequirementEvidence>("minimumOSRequirement"));
    TANDREL_TRY_ASSIGN(envelope, reader.optional<PublisherMigrationEnvelope>("publisherMigrationEnvelope"));
    TANDREL_TRY_ASSIGN(publishedAt, reader.optionalDate("publishedAt"));
    TANDREL_TRY_ASSIGN(checkedAt, reader.date("checkedAt"));
    TANDREL_TRY_ASSIGN(expiresAt, reader.optionalDate("expiresAt"));
    TANDREL_TRY_ASSIGN(revision, reader.optional<std::string>("metadataRevision"));
    TANDREL_TRY_ASSIGN(artifacts, reader.required<std::vector<ArtifactCandidate>>("artifacts"));
    TANDREL_TRY_ASSIGN(evidence, reader.required<SourceEvidence>("sourceEvidence"));
    auto candidate = make(id, appID, SourceIdentifier::make(source), std::move(fingerprint), std::move(version), build,
                          std::move(minimumOS), std::move(envelope), publishedAt, checkedAt, expiresAt, revision,
                          std::move(artifacts), std::move(evidence));
    // The refusal is turned into a JSON error carrying the reader's path, so a caller decoding a
    // larger document can tell which candidate was inconsistent.
    if (!candidate)
        return std::unexpected(JsonError{candidate.error().debugText(), JsonError::Kind::dataCorrupted, reader.path()});
    // Moves the candidate out of the local result, which avoids copying its strings and lists.
    return std::move(*candidate);
}

}  // namespace tandrel
