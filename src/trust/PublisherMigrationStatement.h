#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/PublisherMigrationEnvelope.h"
#include "model/SourceExecutionPlan.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/AuthenticatedPublisherMigration.h"

namespace tandrel {

// The statement a publisher signs, with the installed application's own update-signing key, to
// move the application to a new bundle identifier or signing team. Its canonical JSON (compact,
// keys sorted, absent optionals left out, "/" and non-ASCII written as they are) is what is signed.
struct PublisherMigrationStatement {
    std::int64_t schemaVersion = 1;
    std::string migrationIdentifier;
    std::string existingBundleIdentifier;
    std::string replacementBundleIdentifier;
    std::optional<std::string> existingTeamIdentifier;
    std::optional<std::string> replacementTeamIdentifier;
    std::string firstEligibleVersion;
    std::optional<std::string> firstEligibleBuild;
    std::optional<std::int64_t> expiresAtUnixSeconds;
    std::optional<std::string> replacementSourcePublicKey;
    std::optional<std::string> replacementDesignatedRequirement;
    std::string reason;

    bool operator==(const PublisherMigrationStatement&) const = default;

    // The canonical bytes; none only when a text is not valid UTF-8.
    std::optional<std::string> canonicalPayload() const;
    // Any JSON object with the six required keys of the right types; unknown keys are ignored and
    // a null optional counts as absent. None otherwise.
    static std::optional<PublisherMigrationStatement> decode(std::string_view json);
};

// Why a publisher migration envelope was refused. Every case's sentence ends in "Nothing was
// installed."
enum class PublisherMigrationEvidenceError {
    incompleteEnvelope,
    payloadTooLarge,
    invalidPayloadEncoding,
    nonCanonicalPayload,
    invalidSignatureEncoding,
    oldTrustRootUnavailable,
    invalidOldTrustRoot,
    invalidOldTrustRootSignature,
    unsupportedSchema,
    invalidMigrationIdentifier,
    invalidBundleIdentifier,
    existingBundleIdentifierMismatch,
    migrationDoesNotChangeIdentity,
    existingTeamIdentifierMismatch,
    invalidReplacementTeamIdentifier,
    missingReplacementTrustRoot,
    invalidReplacementSourcePublicKey,
    invalidReplacementDesignatedRequirement,
    candidateNotEligible,
    expired,
    invalidReason,
};

std::string_view description(PublisherMigrationEvidenceError error);

// True when any of the two source-metadata keys of a migration is present, whatever its value.
bool hasPublisherMigrationMetadata(const std::map<std::string, std::string>& metadata);

// At most 255 UTF-8 bytes, "^[A-Za-z0-9][A-Za-z0-9.-]*[A-Za-z0-9]$", and at least one ".".
bool isValidMigrationBundleIdentifier(std::string_view text);

// The envelope digest: lengthPrefixedSHA256Hex over the payload text, then the signature text.
std::string publisherMigrationEnvelopeDigest(std::string_view payloadBase64, std::string_view signatureBase64);

// Checks an envelope against the artifact plan it came with and the prepared update's trust
// profile, at `now` (seconds since 1970). Size limits come before any decoding, the signature over
// the exact payload bytes before the JSON is parsed, and only the canonical form is accepted. The
// existing trust key is "SUPublicEDKey" of the installed bundle; an installed application whose
// own signature does not validate (or cannot be read) has no trusted key. Reads that one file.
std::expected<AuthenticatedPublisherMigration, PublisherMigrationEvidenceError> verifyPublisherMigrationEnvelope(
    std::string_view payloadBase64, std::string_view signatureBase64, const ArtifactExecutionPlan& plan,
    const ApplicationTrustProfile& profile, double now);

}  // namespace tandrel
