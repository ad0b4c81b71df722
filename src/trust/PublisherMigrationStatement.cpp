/*
 * Encodes, decodes and verifies the signed record by which an application's present publisher
 * hands it to a new bundle identifier or signing team. Verification limits the size of the two
 * base64 texts, checks the signature with the key found in the installed bundle, and only then
 * decodes the JSON and re-encodes it to prove that the signed bytes were canonical. The decoded
 * fields are then held against the trust profile and the artifact plan, and the first rule broken
 * decides the error. Encoding and decoding must cover the same fields: one handled on a single
 * side would make every record that carries it fail.
 */
#include "trust/PublisherMigrationStatement.h"

#include <cmath>

#include "base/Crypto.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/InstalledAppFingerprint.h"
#include "model/SparkleSignature.h"
#include "model/VersionComparator.h"
#include "platform/CodeRequirement.h"

namespace tandrel {

namespace {

using E = PublisherMigrationEvidenceError;

// A payload of 32768 bytes takes 43692 base64 characters, so this limit leaves room for the
// largest payload allowed below.
constexpr std::size_t kMaxPayloadTextBytes = 45056;
// The 64 bytes of a signature take 88 base64 characters; the exact length is checked after
// decoding.
constexpr std::size_t kMaxSignatureTextBytes = 256;
constexpr std::size_t kMaxPayloadBytes = 32768;
constexpr std::size_t kMaxRequirementBytes = 2048;
constexpr std::size_t kMaxReasonBytes = 400;

constexpr std::string_view kPayloadKey = "publisherMigrationPayload";
constexpr std::string_view kSignatureKey = "publisherMigrationSignature";

// Blank text comes back as none, so a team given as spaces compares equal to one left out.
std::optional<std::string> upperTrimmed(const std::optional<std::string>& text) {
    auto trimmed = trimmedNonEmpty(text);
    if (trimmed) *trimmed = toUpper(*trimmed);
    return trimmed;
}

bool isEd25519PublicKeyText(std::string_view base64) {
    // An Ed25519 public key is 32 raw bytes, which is 44 base64 characters with padding. Only
    // encoding and length are checked here.
    const auto raw = base64DecodeStrict(base64);
    return raw && raw->size() == 32;
}

// A text field: absent when the key is missing or null; false when present with another type.
bool readOptionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    const auto found = object.find(key);
    // `out` keeps its previous value here, so callers pass one that is still empty.
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

// The required form: a missing key, a null and a wrong type all fail. An empty string passes, and
// is left for the verification to refuse where it matters.
bool readText(const nlohmann::json& object, const char* key, std::string& out) {
    std::optional<std::string> value;
    if (!readOptionalText(object, key, value) || !value) return false;
    out = std::move(*value);
    return true;
}

bool readOptionalInteger(const nlohmann::json& object, const char* key, std::optional<std::int64_t>& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    // Only integer tokens count: 1.0 is stored as a floating-point number and is refused.
    if (found->is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so 9223372036854775808 would turn
        // negative in the conversion to int64 below.
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
        out = found->get<std::int64_t>();
        return true;
    }
    return false;
}

// The installed application's team as the migration rules read it.
std::optional<std::string> installedTeam(const InstalledCodeIdentity& identity) {
    // Other kinds of identity give none even if the signature names a team, so for them a
    // statement matches only when it states no existing team.
    if (identity.kind == InstalledCodeIdentity::Case::appleSigned) return upperTrimmed(identity.teamIdentifier);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> PublisherMigrationStatement::canonicalPayload() const {
    // This JSON type keeps its keys sorted, so the order of the assignments below has no effect on
    // the bytes.
    nlohmann::json object = nlohmann::json::object();
    object["schemaVersion"] = schemaVersion;
    object["migrationIdentifier"] = migrationIdentifier;
    object["existingBundleIdentifier"] = existingBundleIdentifier;
    object["replacementBundleIdentifier"] = replacementBundleIdentifier;
    // An absent optional is left out, not written as null. A payload holding
    // "existingTeamIdentifier":null therefore decodes but does not encode back to the same bytes.
    if (existingTeamIdentifier) object["existingTeamIdentifier"] = *existingTeamIdentifier;
    if (replacementTeamIdentifier) object["replacementTeamIdentifier"] = *replacementTeamIdentifier;
    object["firstEligibleVersion"] = firstEligibleVersion;
    if (firstEligibleBuild) object["firstEligibleBuild"] = *firstEligibleBuild;
    if (expiresAtUnixSeconds) object["expiresAtUnixSeconds"] = *expiresAtUnixSeconds;
    if (replacementSourcePublicKey) object["replacementSourcePublicKey"] = *replacementSourcePublicKey;
    if (replacementDesignatedRequirement) object["replacementDesignatedRequirement"] = *replacementDesignatedRequirement;
    object["reason"] = reason;
    auto encoded = encodeJson(object);
    if (!encoded) return std::nullopt;
    return std::move(*encoded);
}

// Lenient on purpose in what it ignores: an unknown key is dropped here, and the verification
// notices because the re-encoded text then lacks it.
std::optional<PublisherMigrationStatement> PublisherMigrationStatement::decode(std::string_view json) {
    auto parsed = parseJson(json, kMaxPayloadBytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& object = *parsed;
    PublisherMigrationStatement statement;
    std::optional<std::int64_t> schema;
    // The struct's schemaVersion starts at 1, so a missing key must be refused here or it would
    // pass as version 1.
    if (!readOptionalInteger(object, "schemaVersion", schema) || !schema) return std::nullopt;
    statement.schemaVersion = *schema;
    // The texts are stored exactly as written. Trimming or upper-casing them here would change
    // what canonicalPayload() produces and break the comparison with the signed bytes; the
    // verification normalises its own copies.
    if (!readText(object, "migrationIdentifier", statement.migrationIdentifier) ||
        !readText(object, "existingBundleIdentifier", statement.existingBundleIdentifier) ||
        !readText(object, "replacementBundleIdentifier", statement.replacementBundleIdentifier) ||
        !readText(object, "firstEligibleVersion", statement.firstEligibleVersion) ||
        !readText(object, "reason", statement.reason) ||
        !readOptionalText(object, "existingTeamIdentifier", statement.existingTeamIdentifier) ||
        !readOptionalText(object, "replacementTeamIdentifier", statement.replacementTeamIdentifier) ||
        !readOptionalText(object, "firstEligibleBuild", statement.firstEligibleBuild) ||
        !readOptionalInteger(object, "expiresAtUnixSeconds", statement.expiresAtUnixSeconds) ||
        !readOptionalText(object, "replacementSourcePublicKey", statement.replacementSourcePublicKey) ||
        !readOptionalText(object, "replacementDesignatedRequirement", statement.replacementDesignatedRequirement))
        return std::nullopt;
    return statement;
}

std::string_view description(PublisherMigrationEvidenceError error) {
    switch (error) {
        case E::incompleteEnvelope: return "The publisher migration record is incomplete. Nothing was installed.";
        case E::payloadTooLarge:
            return "The publisher migration record exceeds Tandrel's safety limit. Nothing was installed.";
        case E::invalidPayloadEncoding:
        case E::nonCanonicalPayload:
            return "The publisher migration record is malformed or non-canonical. Nothing was installed.";
        case E::invalidSignatureEncoding: return "The publisher migration signature is malformed. Nothing was installed.";
        case E::oldTrustRootUnavailable:
            return "The installed app has no pre-established publisher key that can authorize this identity change. "
                   "Nothing was installed.";
        case E::invalidOldTrustRoot:
            return "The installed app's publisher key is invalid, so the identity change could not be authenticated. "
                   "Nothing was installed.";
        case E::invalidOldTrustRootSignature:
            return "The existing publisher did not authenticate this identity change. Nothing was installed.";
        case E::unsupportedSchema:
            return "The publisher migration record uses an unsupported schema. Nothing was installed.";
        case E::invalidMigrationIdentifier:
            return "The publisher migration record has an invalid identifier. Nothing was installed.";
        case E::invalidBundleIdentifier:
        case E::existingBundleIdentifierMismatch:
            return "The publisher migration record does not match this installed application's identity. Nothing was "
                   "installed.";
        case E::migrationDoesNotChangeIdentity:
            return "The publisher migration record does not describe an identity change. Nothing was installed.";
        case E::existingTeamIdentifierMismatch:
            return "The publisher migration record does not match the installed app's current Team ID. Nothing was "
                   "installed.";
        case E::invalidReplacementTeamIdentifier:
            return "The publisher migration record has an invalid replacement Team ID. Nothing was installed.";
        case E::missingReplacementTrustRoot:
            return "The publisher migration record does not establish a replacement trust root. Nothing was installed.";
        case E::invalidReplacementSourcePublicKey:
            return "The publisher migration record has an invalid replacement source key. Nothing was installed.";
        case E::invalidReplacementDesignatedRequirement:
            return "The publisher migration record has an invalid replacement code requirement. Nothing was "
                   "installed.";
        case E::candidateNotEligible:
            return "This update version is outside the authenticated publisher migration scope. Nothing was installed.";
        case E::expired: return "The authenticated publisher migration record has expired. Nothing was installed.";
        case E::invalidReason:
            return "The publisher migration record does not contain a valid user-visible reason. Nothing was "
                   "installed.";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above. With
    // no default label, compilers can warn when a new enumerator has no sentence.
    return "The publisher migration record is malformed or non-canonical. Nothing was installed.";
}

bool hasPublisherMigrationMetadata(const std::map<std::string, std::string>& metadata) {
    // One key alone is enough, so half an envelope is not mistaken for a source that declares no
    // migration.
    return metadata.contains(std::string(kPayloadKey)) || metadata.contains(std::string(kSignatureKey));
}

bool isValidMigrationBundleIdentifier(std::string_view text) {
    static const Regex pattern = Regex::fromLiteral(R"([A-Za-z0-9][A-Za-z0-9.-]*[A-Za-z0-9])");
    // The length is tested first, so the pattern never runs on longer text. "com.example.app"
    // passes, "app" fails for want of a dot, and ".app" and "com.app-" fail on their outer
    // characters.
    return text.size() <= 255 && text.find('.') != std::string_view::npos && pattern.matchesWhole(text);
}

std::string publisherMigrationEnvelopeDigest(std::string_view payloadBase64, std::string_view signatureBase64) {
    // The length prefixes keep the boundary between the texts: "ab" with "c" and "a" with "bc"
    // give different digests. The base64 texts are hashed, not the decoded bytes.
    return lengthPrefixedSHA256Hex({std::string(payloadBase64), std::string(signatureBase64)});
}

std::expected<AuthenticatedPublisherMigration, PublisherMigrationEvidenceError> verifyPublisherMigrationEnvelope(
    std::string_view payloadBase64, std::string_view signatureBase64, const ArtifactExecutionPlan& plan,
    const ApplicationTrustProfile& profile, double now) {
    auto fail = [](E error) { return std::unexpected(error); };
    // Sizes first, so an oversized envelope costs no decoding and no cryptography.
    if (payloadBase64.empty() || signatureBase64.empty()) return fail(E::incompleteEnvelope);
    // An oversized signature is reported as payloadTooLarge as well.
    if (payloadBase64.size() > kMaxPayloadTextBytes || signatureBase64.size() > kMaxSignatureTextBytes)
        return fail(E::payloadTooLarge);
    const auto payload = base64DecodeStrict(payloadBase64);
    if (!payload) return fail(E::invalidPayloadEncoding);
    const auto signature = base64DecodeStrict(signatureBase64);
    if (!signature) return fail(E::invalidSignatureEncoding);
    // 45056 characters can decode to 33792 bytes, so the text limit alone would let through
    // payloads above 32768.
    if (payload->size() > kMaxPayloadBytes) return fail(E::payloadTooLarge);
    if (signature->size() != 64) return fail(E::invalidSignatureEncoding);

    // The existing trust root: the installed application's own update-signing key. A bundle whose
    // own signature fails (or cannot be read) could carry a planted key, so it has none.
    const auto identityKind = profile.installedCodeIdentity.kind;
    if (identityKind == InstalledCodeIdentity::Case::invalid || identityKind == InstalledCodeIdentity::Case::unavailable)
        return fail(E::oldTrustRootUnavailable);
    const auto keyText = installedSparklePublicKey(profile.installedFingerprint.canonicalPath);
    // Both layers of the result must hold a value. A key that is present but malformed is told
    // apart below as invalidOldTrustRoot.
    if (!keyText || !*keyText) return fail(E::oldTrustRootUnavailable);
    const auto key = base64DecodeStrict(**keyText);
    if (!key || key->size() != 32) return fail(E::invalidOldTrustRoot);
    // The signature covers the decoded payload bytes, not their base64 text.
    if (!verifyEd25519(*key, *payload, *signature)) return fail(E::invalidOldTrustRootSignature);

    // Only now, with the bytes authenticated, is the JSON read.
    const auto statement = PublisherMigrationStatement::decode(*payload);
    if (!statement) return fail(E::invalidPayloadEncoding);
    const auto canonical = statement->canonicalPayload();
    if (!canonical) return fail(E::invalidPayloadEncoding);
    // This closes what decode() tolerates: a space after a colon, keys in another order, an
    // unknown key or a null optional all give different bytes. One statement thus has exactly one
    // accepted payload.
    if (*canonical != *payload) return fail(E::nonCanonicalPayload);

    // A statement with schemaVersion 2 gets this far only if it uses no key unknown to decode();
    // an added one has already failed as nonCanonicalPayload.
    if (statement->schemaVersion != 1) return fail(E::unsupportedSchema);
    static const Regex uuidPattern =
        Regex::fromLiteral(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
    // The pattern admits only the hyphenated 8-4-4-4-12 form, whatever else the parser may accept.
    // The text is not trimmed, so a surrounding space fails.
    const auto migrationIdentifier = uuidPattern.matchesWhole(statement->migrationIdentifier)
                                         ? Uuid::parse(statement->migrationIdentifier)
                                         : std::nullopt;
    if (!migrationIdentifier) return fail(E::invalidMigrationIdentifier);

    const std::string existingBundle = trimWhitespace(statement->existingBundleIdentifier);
    const std::string replacementBundle = trimWhitespace(statement->replacementBundleIdentifier);
    if (!isValidMigrationBundleIdentifier(existingBundle) || !isValidMigrationBundleIdentifier(replacementBundle))
        return fail(E::invalidBundleIdentifier);
    // The comparison is exact, including letter case.
    if (existingBundle != profile.expectedBundleIdentifier) return fail(E::existingBundleIdentifierMismatch);

    const auto existingTeam = upperTrimmed(statement->existingTeamIdentifier);
    const auto replacementTeam = upperTrimmed(statement->replacementTeamIdentifier);
    // Both sides are optional, and two absent teams are equal. An installed team of ABCDE12345
    // matches a statement's " abcde12345 ", while a team on one side only is a mismatch.
    if (installedTeam(profile.installedCodeIdentity) != existingTeam) return fail(E::existingTeamIdentifierMismatch);
    static const Regex teamPattern = Regex::fromLiteral("[A-Z0-9]{10}");
    // Only the replacement needs a check of its form, since the existing team has just been found
    // equal to the installed one.
    if (replacementTeam && !teamPattern.matchesWhole(*replacementTeam)) return fail(E::invalidReplacementTeamIdentifier);
    // A new team under the same bundle identifier is a change, and so is leaving the team out. A
    // new source key alone is not.
    if (existingBundle == replacementBundle && existingTeam == replacementTeam)
        return fail(E::migrationDoesNotChangeIdentity);

    const auto replacementKey = trimmedNonEmpty(statement->replacementSourcePublicKey);
    if (replacementKey && !isEd25519PublicKeyText(*replacementKey)) return fail(E::invalidReplacementSourcePublicKey);
    const auto requirement = trimmedNonEmpty(statement->replacementDesignatedRequirement);
    // The length is tested before compiling, which bounds the text the compiler is given.
    if (requirement && (requirement->size() > kMaxRequirementBytes || !CodeRequirement::compile(*requirement)))
        return fail(E::invalidReplacementDesignatedRequirement);
    // A replacement source key is enough by itself. Without one, both a code requirement and a
    // replacement team are needed; either of them alone is refused.
    if (!replacementKey && (!requirement || !replacementTeam)) return fail(E::missingReplacementTrustRoot);

    const std::string firstVersion = trimWhitespace(statement->firstEligibleVersion);
    // The first eligible version itself is included: with "2.0" stated, a plan for 2.0 or 2.1
    // passes and one for 1.9 is refused.
    if (firstVersion.empty() || VersionComparator::compare(plan.expectedVersion.sourceValue, firstVersion) < 0)
        return fail(E::candidateNotEligible);
    if (const auto firstBuild = trimmedNonEmpty(statement->firstEligibleBuild)) {
        const auto planBuild = trimmedNonEmpty(plan.expectedBuild);
        // Once the statement names a build, a plan without one is refused, because its eligibility
        // cannot be shown.
        if (!planBuild || VersionComparator::compare(*planBuild, *firstBuild) < 0) return fail(E::candidateNotEligible);
    }
    // No expiry means no time limit. With 1000 stated, `now` of 1000.0 still passes and 1000.5
    // does not; zero and negative values count as expired.
    if (statement->expiresAtUnixSeconds &&
        (*statement->expiresAtUnixSeconds < 1 || now > double(*statement->expiresAtUnixSeconds)))
        return fail(E::expired);

    std::string reason = singleLineRedactedText(statement->reason);
    // The limit applies to the redacted single line, which is the text carried on, not to the
    // signed original.
    if (reason.empty() || reason.size() > kMaxReasonBytes) return fail(E::invalidReason);

    // The values are given by position, and neighbouring ones share a type, so a swapped existing
    // and replacement pair would still compile. The result carries the normalised copies, while
    // the digest is taken from the envelope texts as received. The plan's candidate fingerprint
    // and `now` record which candidate was checked and when.
    return AuthenticatedPublisherMigration{*migrationIdentifier,
                                           publisherMigrationEnvelopeDigest(payloadBase64, signatureBase64),
                                           existingBundle,
                                           replacementBundle,
                                           existingTeam,
                                           replacementTeam,
                                           replacementKey,
                                           requirement,
                                           std::move(reason),
                                           plan.identity.candidateFingerprint,
                                           now};
}

}  // namespace tandrel
