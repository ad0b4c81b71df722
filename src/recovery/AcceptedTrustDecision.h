#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Uuid.h"

namespace tandrel {

struct ArtifactContentDigestError;

// What an accepted artifact may be used for.
enum class AcceptedTrustDecisionScope {
    applicationUpdate,  // replacing an installed application
    selfUpdate,         // replacing Tandrel itself
    wardkeepRepair,     // installing or repairing the privileged helper from the copy Tandrel ships
};

template <>
struct JsonEnumCases<AcceptedTrustDecisionScope> {
    static constexpr std::string_view typeName = "AcceptedTrustDecisionScope";
    static constexpr std::array cases = {
        std::pair{AcceptedTrustDecisionScope::applicationUpdate, std::string_view("applicationUpdate")},
        std::pair{AcceptedTrustDecisionScope::selfUpdate, std::string_view("selfUpdate")},
        std::pair{AcceptedTrustDecisionScope::wardkeepRepair, std::string_view("wardkeepRepair")},
    };
};

// The refusals of trust decisions and of the quarantine step that depends on them. Every text
// but the last tells the user that quarantine was left as it was.
struct AcceptedTrustDecisionError {
    enum class Kind {
        invalidDecision,
        applicationSupportUnavailable,
        persistenceFailed,
        persistenceVerificationFailed,
        artifactChangedAfterAcceptance,
        quarantineMutationFailed,
    };
    Kind kind;

    bool operator==(const AcceptedTrustDecisionError&) const = default;
    std::string description() const;

    // A failed content digest of the artifact: the artifact cannot be the subject of a valid
    // decision (missing, unreadable, or holding something that is no file, folder or link).
    static AcceptedTrustDecisionError fromDigestError(const ArtifactContentDigestError& error);
};

// The durable record that one artifact, by its content digest, was accepted for one target and
// one purpose. Written once, before quarantine is lifted from the artifact; dates are seconds
// since 1970 (stored as seconds since 2001). Made only through the three constructors below,
// which validate and normalise their input; equal when all ten fields are equal.
struct AcceptedTrustDecision {
    std::int64_t schemaVersion = 1;
    Uuid id;
    double acceptedAt = 0;
    AcceptedTrustDecisionScope scope = AcceptedTrustDecisionScope::applicationUpdate;
    std::string bundleIdentifier;          // trimmed, never empty
    std::string targetPathDigest;          // digest of the target's resolved path, 64 lower-case hex digits
    std::string artifactContentSHA256;     // the artifact's content digest, 64 lower-case hex digits
    std::string sourceIdentifier;          // trimmed, never empty
    std::optional<std::string> candidateFingerprint;  // trimmed, absent when blank
    std::optional<std::string> releaseIdentifier;     // trimmed, absent when blank

    bool operator==(const AcceptedTrustDecision&) const = default;

    // The validating constructor. Identifiers and the digest are trimmed of white space and line
    // breaks, the digest lower-cased; a blank bundle or source identifier, or a digest that is not
    // 64 hexadecimal digits, is invalidDecision. The target is standardised and its symbolic links
    // resolved before its path is digested (lengthPrefixedSHA256Hex of the path alone).
    static std::expected<AcceptedTrustDecision, AcceptedTrustDecisionError> applicationUpdate(
        const Uuid& id, double acceptedAt, AcceptedTrustDecisionScope scope, std::string_view bundleIdentifier,
        const std::filesystem::path& targetURL, std::string_view artifactContentSHA256,
        std::string_view sourceIdentifier, const std::optional<std::string>& candidateFingerprint,
        const std::optional<std::string>& releaseIdentifier);

    // A decision to replace Tandrel at targetURL with the artifact, made now with a new id: the
    // artifact's digest is computed first, and its failure ends the construction.
    static std::expected<AcceptedTrustDecision, AcceptedTrustDecisionError> selfUpdate(
        const std::optional<std::string>& releaseIdentifier, const std::filesystem::path& artifactURL,
        const std::filesystem::path& targetURL);

    // A decision to install the helper Tandrel ships, at its own location, made now with a new id.
    static std::expected<AcceptedTrustDecision, AcceptedTrustDecisionError> wardkeepRepair(
        const std::filesystem::path& artifactURL, const std::optional<std::string>& releaseIdentifier);

    // Keys are the field names; absent optionals are left out; acceptedAt follows the writer's
    // date encoding. Decoding checks nothing beyond the keys and their types.
    void toJson(JsonWriter& writer) const;
    static std::expected<AcceptedTrustDecision, JsonError> fromJson(const JsonReader& reader);
};

// The content of one decision file: the decision and the SHA-256 of its own encoding.
struct AcceptedTrustDecisionEnvelope {
    AcceptedTrustDecision decision;
    std::string decisionSHA256;

    bool operator==(const AcceptedTrustDecisionEnvelope&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<AcceptedTrustDecisionEnvelope, JsonError> fromJson(const JsonReader& reader);
};

// The proof, in memory only, that a decision was stored and read back intact. Quarantine is
// lifted only by a caller that holds one.
struct AcceptedTrustDecisionReceipt {
    Uuid decisionID;
    std::string decisionSHA256;
    std::filesystem::path persistedURL;

    bool operator==(const AcceptedTrustDecisionReceipt&) const = default;
};

// The check a caller makes immediately before it changes the quarantine of an accepted artifact:
// it holds the receipt of this very decision (persistenceVerificationFailed otherwise), the
// decision is for this purpose and this target (invalidDecision otherwise), and the artifact's
// content digest, computed now, is still the accepted one (artifactChangedAfterAcceptance
// otherwise, also when the artifact can no longer be digested). Reads only.
std::expected<void, AcceptedTrustDecisionError> verifyAcceptedArtifact(const AcceptedTrustDecision& decision,
                                                                       const AcceptedTrustDecisionReceipt& receipt,
                                                                       AcceptedTrustDecisionScope scope,
                                                                       const std::filesystem::path& artifactURL,
                                                                       const std::filesystem::path& targetURL);

}  // namespace tandrel
