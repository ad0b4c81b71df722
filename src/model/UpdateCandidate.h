#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "model/ArchitectureContext.h"
#include "model/ArtifactType.h"
#include "model/InstalledAppFingerprint.h"
#include "model/PublisherMigrationEnvelope.h"

namespace tandrel {

// The typed candidate model: what one update source offers for one installed application, with
// the evidence of how the source's answer was authenticated. Plain values; each is made by a
// normalising `make` (the candidate's also validates), and reading JSON ends in the same `make`.
// The plan builders make candidates; providers and the operation layer only carry them.

// The name of an update source ("homebrew", "sparkle", ...), trimmed; compared exactly.
struct SourceIdentifier {
    std::string rawValue;

    static SourceIdentifier make(std::string_view text);

    static SourceIdentifier appStore() { return {"appStore"}; }
    static SourceIdentifier sparkle() { return {"sparkle"}; }
    static SourceIdentifier homebrew() { return {"homebrew"}; }
    static SourceIdentifier googleUpdate() { return {"googleUpdate"}; }
    static SourceIdentifier github() { return {"github"}; }
    static SourceIdentifier custom() { return {"custom"}; }
    static SourceIdentifier unknownFallback() { return {"unknownFallback"}; }
    static SourceIdentifier selfUpdate() { return {"selfUpdate"}; }

    auto operator<=>(const SourceIdentifier&) const = default;
};

// A version as the source stated it (trimmed) and its numeric components. JSON: {"sourceValue"};
// the components are recomputed when read.
struct NormalizedVersion {
    std::string sourceValue;
    std::vector<std::int64_t> components;

    static NormalizedVersion make(std::string_view text);

    bool operator==(const NormalizedVersion&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<NormalizedVersion, JsonError> fromJson(const JsonReader& reader);
};

// What the source says about the lowest macOS it supports. JSON: one case key.
struct MinimumOSRequirementEvidence {
    enum class Kind { parsed, absent, malformed };
    Kind kind = Kind::absent;
    std::int64_t major = 0;  // parsed only
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::string sourceValue;  // parsed and malformed

    static MinimumOSRequirementEvidence parsed(std::int64_t major, std::int64_t minor, std::int64_t patch,
                                               std::string sourceValue) {
        return {Kind::parsed, major, minor, patch, std::move(sourceValue)};
    }
    static MinimumOSRequirementEvidence absent() { return {}; }
    static MinimumOSRequirementEvidence malformed(std::string sourceValue) {
        return {Kind::malformed, 0, 0, 0, std::move(sourceValue)};
    }
    // The evidence of a minimum-macOS text as the shared parser reads it, case for case.
    static MinimumOSRequirementEvidence fromMinimumOSVersion(const std::optional<std::string>& text);

    bool operator==(const MinimumOSRequirementEvidence&) const = default;

    // "parsed:14.2.0:14.2", "malformed:<text>" or "absent".
    std::string canonicalText() const;

    void toJson(JsonWriter& writer) const;
    static std::expected<MinimumOSRequirementEvidence, JsonError> fromJson(const JsonReader& reader);
};

// One piece of evidence for how the source's answer was authenticated. `value` holds the case's
// text: the key identifier (signedManifest; optional for sparkleEd25519), the digest
// (artifactSHA256), the token (homebrewTransaction) or the product identifier (appStoreTransaction,
// optional). JSON: one case key ("_0" for the digest).
struct SourceAuthenticationEvidence {
    enum class Kind {
        unauthenticated,
        httpsTransport,
        signedManifest,
        artifactSHA256,
        sparkleEd25519,
        homebrewTransaction,
        appStoreTransaction,
    };
    Kind kind = Kind::unauthenticated;
    std::optional<std::string> value;

    static SourceAuthenticationEvidence unauthenticated() { return {Kind::unauthenticated, std::nullopt}; }
    static SourceAuthenticationEvidence httpsTransport() { return {Kind::httpsTransport, std::nullopt}; }
    static SourceAuthenticationEvidence signedManifest(std::string keyIdentifier) {
        return {Kind::signedManifest, std::move(keyIdentifier)};
    }
    static SourceAuthenticationEvidence artifactSHA256(std::string digest) {
        return {Kind::artifactSHA256, std::move(digest)};
    }
    static SourceAuthenticationEvidence sparkleEd25519(std::optional<std::string> keyIdentifier = std::nullopt) {
        return {Kind::sparkleEd25519, std::move(keyIdentifier)};
    }
    static SourceAuthenticationEvidence homebrewTransaction(std::string token) {
        return {Kind::homebrewTransaction, std::move(token)};
    }
    static SourceAuthenticationEvidence appStoreTransaction(std::optional<std::string> productIdentifier) {
        return {Kind::appStoreTransaction, std::move(productIdentifier)};
    }

    bool operator==(const SourceAuthenticationEvidence&) const = default;

    // The text the candidate fingerprint feeds for this evidence ("sha256:<lower-case digest>", ...).
    std::string fingerprintText() const;

    void toJson(JsonWriter& writer) const;
    static std::expected<SourceAuthenticationEvidence, JsonError> fromJson(const JsonReader& reader);
};

// Where a candidate came from and how it was authenticated.
struct SourceEvidence {
    SourceIdentifier source;
    std::optional<std::string> releaseIdentifier;  // trimmed
    std::optional<std::string> metadataRevision;   // trimmed
    std::optional<Url> metadataOrigin;              // without user, password, query and fragment
    std::vector<SourceAuthenticationEvidence> authentication;  // as given, duplicates and all

    static SourceEvidence make(SourceIdentifier source, const std::optional<std::string>& releaseIdentifier,
                               const std::optional<std::string>& metadataRevision,
                               const std::optional<Url>& metadataOrigin,
                               std::vector<SourceAuthenticationEvidence> authentication);

    bool operator==(const SourceEvidence&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<SourceEvidence, JsonError> fromJson(const JsonReader& reader);
};

// One downloadable file of a candidate. The download URL is kept in memory as given but written
// to JSON only when it carries no credentials, query or fragment.
struct ArtifactCandidate {
    std::string identifier;  // trimmed; unique within a candidate
    std::optional<Url> url;
    ArtifactType kind = ArtifactType::unknown;
    std::set<CPUArchitecture> architectures;
    std::optional<std::int64_t> expectedByteCount;
    std::optional<std::string> expectedSHA256;  // trimmed, lower-cased
    std::optional<std::string> sparkleEd25519Signature;  // trimmed
    Url metadataOrigin;  // without user, password, query and fragment

    static ArtifactCandidate make(std::string_view identifier, std::optional<Url> url, ArtifactType kind,
                                  std::set<CPUArchitecture> architectures, std::optional<std::int64_t> expectedByteCount,
                                  const std::optional<std::string>& expectedSHA256,
                                  const std::optional<std::string>& sparkleEd25519Signature, const Url& metadataOrigin);

    bool operator==(const ArtifactCandidate&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<ArtifactCandidate, JsonError> fromJson(const JsonReader& reader);
};

// The refusal of an inconsistent candidate.
struct UpdateCandidateValidationError {
    enum class Kind { sourceEvidenceMismatch, duplicateArtifactIdentifier, missingSourceIdentifier, invalidExpiration };
    Kind kind;
    std::string first;   // sourceEvidenceMismatch: expected; duplicateArtifactIdentifier: the identifier
    std::string second;  // sourceEvidenceMismatch: actual

    bool operator==(const UpdateCandidateValidationError&) const = default;

    // The case with its values, as a developer reads it: "duplicateArtifactIdentifier(x)".
    std::string debugText() const;
};

// The content digest of a candidate: 64 lower-case hexadecimal digits when computed.
struct UpdateCandidateFingerprint {
    std::string rawValue;

    auto operator<=>(const UpdateCandidateFingerprint&) const = default;
};

// The typed statement that one source offers one version of one installed application.
// Dates are seconds since 1970.
struct UpdateCandidate {
    Uuid id;
    Uuid appID;
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;
    NormalizedVersion version;
    std::optional<std::string> build;  // trimmed
    MinimumOSRequirementEvidence minimumOSRequirement;
    std::optional<PublisherMigrationEnvelope> publisherMigrationEnvelope;
    std::optional<double> publishedAt;
    double checkedAt = 0;
    std::optional<double> expiresAt;
    std::optional<std::string> metadataRevision;  // trimmed
    std::vector<ArtifactCandidate> artifacts;
    SourceEvidence sourceEvidence;

    bool operator==(const UpdateCandidate&) const = default;

    // Checks in order: an empty source, the evidence's source differing from the candidate's, an
    // expiry before the check time, a repeated artifact identifier (the first repeat). Then stores
    // the fields with build and revision trimmed.
    static std::expected<UpdateCandidate, UpdateCandidateValidationError> make(
        Uuid id, Uuid appID, SourceIdentifier source, InstalledAppFingerprint installedFingerprint,
        NormalizedVersion version, const std::optional<std::string>& build,
        MinimumOSRequirementEvidence minimumOSRequirement,
        std::optional<PublisherMigrationEnvelope> publisherMigrationEnvelope, std::optional<double> publishedAt,
        double checkedAt, std::optional<double> expiresAt, const std::optional<std::string>& metadataRevision,
        std::vector<ArtifactCandidate> artifacts, SourceEvidence sourceEvidence);

    // Digest of the content (never the id, the evidence's source or the artifacts' download URLs):
    // fifteen texts, the sorted authentication texts, seven texts per artifact by identifier.
    UpdateCandidateFingerprint fingerprint() const;

    // Reading ends in make(); a candidate that breaks its rules reads as a dataCorrupted error
    // naming the case.
    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateCandidate, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
