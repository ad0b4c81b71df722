/*
 * Builds, encodes and rechecks the record that ties an accepted artifact's content digest to one
 * target and one purpose. The self-update and helper-repair constructors digest the artifact
 * themselves, then pass through the general constructor, which normalises and validates the
 * fields. The JSON functions carry the finished decision, and the envelope that pairs it with a
 * digest, to and from storage. Before quarantine is changed, the final check recomputes the
 * record, target and artifact digests and compares them with what was accepted. No state is shared
 * between calls, so the caller must keep the decision and its receipt together.
 */
#include "recovery/AcceptedTrustDecision.h"

#include "base/Dates.h"
#include "base/Expected.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Text.h"
#include "model/InstalledAppFingerprint.h"
#include "platform/ArtifactContentDigest.h"
#include "recovery/SealedRecordJson.h"

namespace tandrel {

std::string AcceptedTrustDecisionError::description() const {
    switch (kind) {
        case Kind::invalidDecision:
            return "Tandrel could not create a valid trust decision for this artifact. Its download mark was not changed.";
        case Kind::applicationSupportUnavailable:
            return "Tandrel could not locate its protected trust-decision storage. Its download mark was not changed.";
        case Kind::persistenceFailed:
            return "Tandrel could not durably record the accepted trust decision. Its download mark was not changed.";
        case Kind::persistenceVerificationFailed:
            return "Tandrel could not verify the saved trust decision. Its download mark was not changed.";
        case Kind::artifactChangedAfterAcceptance:
            return "The accepted artifact changed before its download mark could be cleared. Its download mark was not changed.";
        case Kind::quarantineMutationFailed:
            return "The artifact passed trust validation, but Tandrel could not safely clear its download mark.";
    }
    // Reached only if kind holds a value outside the enumerators. With no default case above, a
    // compiler can warn when a new kind has no text.
    return {};
}

AcceptedTrustDecisionError AcceptedTrustDecisionError::fromDigestError(const ArtifactContentDigestError& error) {
    // The decision's error carries no detail; the log keeps what the digest found.
    writeLog("The content digest of an artifact to accept failed: " + error.description(), UpdateLogLevel::error,
             "TrustDecision");
    return {Kind::invalidDecision};
}

namespace {

// std::unexpected converts to an std::expected of any value type with this error, so the same
// helper serves functions that return a decision and those that return void.
std::unexpected<AcceptedTrustDecisionError> refuse(AcceptedTrustDecisionError::Kind kind) {
    return std::unexpected(AcceptedTrustDecisionError{kind});
}

std::unexpected<AcceptedTrustDecisionError> invalid() { return refuse(AcceptedTrustDecisionError::Kind::invalidDecision); }

// Construction and verification both take the target digest from here. They must keep using the
// same path form, or an unchanged target would no longer match its decision.
std::string targetPathDigestOf(const std::filesystem::path& target) {
    return lengthPrefixedSHA256Hex({canonicalBundlePath(target.native())});
}

}  // namespace

// The scope comes from the caller, so despite its name this builds decisions for all three
// purposes.
std::expected<AcceptedTrustDecision, AcceptedTrustDecisionError> AcceptedTrustDecision::applicationUpdate(
    const Uuid& id, double acceptedAt, AcceptedTrustDecisionScope scope, std::string_view bundleIdentifier,
    const std::filesystem::path& targetURL, std::string_view artifactContentSHA256, std::string_view sourceIdentifier,
    const std::optional<std::string>& candidateFingerprint, const std::optional<std::string>& releaseIdentifier) {
    AcceptedTrustDecision decision;
    decision.bundleIdentifier = trimWhitespace(bundleIdentifier);
    decision.sourceIdentifier = trimWhitespace(sourceIdentifier);
    // Normalising comes before the check, so 64 upper-case digits followed by a line break are
    // accepted and stored as 64 lower-case digits. Verification later compares this string
    // character by character, so the stored form matters.
    decision.artifactContentSHA256 = toLower(trimWhitespace(artifactContentSHA256));
    if (decision.bundleIdentifier.empty() || decision.sourceIdentifier.empty() ||
        !isLowerHexSHA256(decision.artifactContentSHA256)) {
        return invalid();
    }
    decision.targetPathDigest = targetPathDigestOf(targetURL);
    // A blank value becomes absent, so a decision given "  " and one given nothing hold equal
    // fields here and encode alike.
    decision.candidateFingerprint = trimmedNonEmpty(candidateFingerprint);
    decision.releaseIdentifier = trimmedNonEmpty(releaseIdentifier);
    decision.schemaVersion = 1;
    decision.id = id;
    decision.acceptedAt = acceptedAt;
    decision.scope = scope;
    return decision;
}

std::expected<AcceptedTrustDecision, AcceptedTrustDecisionError> AcceptedTrustDecision::selfUpdate(
    const std::optional<std::string>& releaseIdentifier, const std::filesystem::path& artifactURL,
    const std::filesystem::path& targetURL) {
    // The tandrel:: qualifier is needed: inside this struct the plain name finds the data member
    // artifactContentSHA256, not the free function.
    auto digest = tandrel::artifactContentSHA256(artifactURL);
    if (!digest) return std::unexpected(AcceptedTrustDecisionError::fromDigestError(digest.error()));
    // Both identifiers are fixed and not blank, so only the digest's form could still make the
    // validation refuse.
    return applicationUpdate(Uuid::random(), nowSince1970(), AcceptedTrustDecisionScope::selfUpdate, "com.tandrel.pro",
                             targetURL, *digest, "selfUpdate", std::nullopt, releaseIdentifier);
}

std::expected<AcceptedTrustDecision, AcceptedTrustDecisionError> AcceptedTrustDecision::wardkeepRepair(
    const std::filesystem::path& artifactURL, const std::optional<std::string>& releaseIdentifier) {
    auto digest = tandrel::artifactContentSHA256(artifactURL);
    if (!digest) return std::unexpected(AcceptedTrustDecisionError::fromDigestError(digest.error()));
    // The artifact's path is also passed as the target. A later verifyAcceptedArtifact call
    // therefore needs a targetURL that resolves to this same location.
    return applicationUpdate(Uuid::random(), nowSince1970(), AcceptedTrustDecisionScope::wardkeepRepair,
                             "com.tandrel.pro.Wardkeep", artifactURL, *digest, "embeddedWardkeep", std::nullopt,
                             releaseIdentifier);
}

// A decision's digest is taken over its encoding, so renaming a key or changing how a value is
// written gives an otherwise equal decision a different decisionSHA256.
void AcceptedTrustDecision::toJson(JsonWriter& writer) const {
    writer.date("acceptedAt", acceptedAt);
    writer.set("artifactContentSHA256", artifactContentSHA256);
    writer.set("bundleIdentifier", bundleIdentifier);
    writer.set("candidateFingerprint", candidateFingerprint);
    writer.set("id", id);
    writer.set("releaseIdentifier", releaseIdentifier);
    writer.set("schemaVersion", schemaVersion);
    writer.set("scope", scope);
    writer.set("sourceIdentifier", sourceIdentifier);
    writer.set("targetPathDigest", targetPathDigest);
}

std::expected<AcceptedTrustDecision, JsonError> AcceptedTrustDecision::fromJson(const JsonReader& reader) {
    // The fields are filled directly rather than through applicationUpdate, so text is kept
    // exactly as read, without trimming or lower-casing. Altering it here would change the
    // encoding that the stored digest covers.
    AcceptedTrustDecision decision;
    TANDREL_TRY_SET(decision.acceptedAt, reader.date("acceptedAt"));
    TANDREL_TRY_SET(decision.artifactContentSHA256, reader.required<std::string>("artifactContentSHA256"));
    TANDREL_TRY_SET(decision.bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_SET(decision.candidateFingerprint, reader.optional<std::string>("candidateFingerprint"));
    TANDREL_TRY_SET(decision.id, reader.required<Uuid>("id"));
    TANDREL_TRY_SET(decision.releaseIdentifier, reader.optional<std::string>("releaseIdentifier"));
    TANDREL_TRY_SET(decision.schemaVersion, reader.required<std::int64_t>("schemaVersion"));
    TANDREL_TRY_SET(decision.scope, reader.required<AcceptedTrustDecisionScope>("scope"));
    TANDREL_TRY_SET(decision.sourceIdentifier, reader.required<std::string>("sourceIdentifier"));
    TANDREL_TRY_SET(decision.targetPathDigest, reader.required<std::string>("targetPathDigest"));
    return decision;
}

void AcceptedTrustDecisionEnvelope::toJson(JsonWriter& writer) const {
    writer.set("decision", decision);
    writer.set("decisionSHA256", decisionSHA256);
}

std::expected<AcceptedTrustDecisionEnvelope, JsonError> AcceptedTrustDecisionEnvelope::fromJson(
    const JsonReader& reader) {
    // The digest is carried along without being compared with the decision, so a successful decode
    // does not show that the two belong together.
    auto decision = reader.required<AcceptedTrustDecision>("decision");
    if (!decision) return std::unexpected(decision.error());
    auto digest = reader.required<std::string>("decisionSHA256");
    if (!digest) return std::unexpected(digest.error());
    return AcceptedTrustDecisionEnvelope{std::move(*decision), std::move(*digest)};
}

std::expected<void, AcceptedTrustDecisionError> verifyAcceptedArtifact(const AcceptedTrustDecision& decision,
                                                                       const AcceptedTrustDecisionReceipt& receipt,
                                                                       AcceptedTrustDecisionScope scope,
                                                                       const std::filesystem::path& artifactURL,
                                                                       const std::filesystem::path& targetURL) {
    using Kind = AcceptedTrustDecisionError::Kind;
    // The decision is encoded again instead of relying on its id. If acceptedAt changed but the id
    // stayed the same, the id test would pass and the digest test would refuse it. The test of
    // sealed must stay ahead of its dereference, which is undefined when it holds an error.
    auto sealed = sealedRecordJSON(decision);
    if (receipt.decisionID != decision.id || !sealed || receipt.decisionSHA256 != sealedRecordSHA256(*sealed)) {
        return refuse(Kind::persistenceVerificationFailed);
    }
    // The target is resolved again now, so a symbolic link in its path that has since been pointed
    // elsewhere gives another digest and is refused.
    if (decision.scope != scope || decision.targetPathDigest != targetPathDigestOf(targetURL)) return invalid();
    // The artifact is digested last: the checks above need none of its content, and the result is
    // then as recent as possible when the caller acts on it.
    auto digest = tandrel::artifactContentSHA256(artifactURL);
    if (!digest || *digest != decision.artifactContentSHA256) return refuse(Kind::artifactChangedAfterAcceptance);
    return {};
}

}  // namespace tandrel
