/*
 * Turns a promotion receipt into keyed JSON and back. toJson and fromJson use the same key names
 * in the same order, so a field added to one must be added to the other and to the struct. The
 * fingerprint travels as its bare raw value, not as a nested object.
 */
#include "model/UnknownPromotionReceipt.h"

#include <vector>

#include "base/Expected.h"
#include "base/Json.h"

namespace tandrel {

void UnknownPromotionReceipt::toJson(JsonWriter& writer) const {
    writer.set("operationID", operationID);
    writer.set("candidateFingerprint", candidateFingerprint.rawValue);
    writer.set("artifactIdentifier", artifactIdentifier);
    writer.set("discoveryOrigin", discoveryOrigin);
    writer.set("observedArtifactSHA256", observedArtifactSHA256);
    writer.set("expectedBundleIdentifier", expectedBundleIdentifier);
    writer.set("observedBundleIdentifier", observedBundleIdentifier);
    writer.set("expectedTeamIdentifier", expectedTeamIdentifier);
    writer.set("observedTeamIdentifier", observedTeamIdentifier);
    // The set iterates in enumerator order, so equal receipts write the same array whatever the
    // insertion order: sparkleEd25519 added before appleTeamContinuity still comes out after it.
    writer.set("trustMechanisms",
               std::vector<UnknownPromotionTrustMechanism>(trustMechanisms.begin(), trustMechanisms.end()));
    writer.date("verifiedAt", verifiedAt);
}

// Reads into a default receipt whose discoveryOrigin is already installedSparkleFeed; reading that
// key as required keeps the default from standing in for a missing origin.
std::expected<UnknownPromotionReceipt, JsonError> UnknownPromotionReceipt::fromJson(const JsonReader& reader) {
    UnknownPromotionReceipt receipt;
    TANDREL_TRY_SET(receipt.operationID, reader.required<Uuid>("operationID"));
    TANDREL_TRY_SET(receipt.candidateFingerprint.rawValue, reader.required<std::string>("candidateFingerprint"));
    TANDREL_TRY_SET(receipt.artifactIdentifier, reader.required<std::string>("artifactIdentifier"));
    TANDREL_TRY_SET(receipt.discoveryOrigin, reader.required<UnknownArtifactDiscoveryOrigin>("discoveryOrigin"));
    TANDREL_TRY_SET(receipt.observedArtifactSHA256, reader.required<std::string>("observedArtifactSHA256"));
    TANDREL_TRY_SET(receipt.expectedBundleIdentifier, reader.required<std::string>("expectedBundleIdentifier"));
    TANDREL_TRY_SET(receipt.observedBundleIdentifier, reader.required<std::string>("observedBundleIdentifier"));
    TANDREL_TRY_SET(receipt.expectedTeamIdentifier, reader.required<std::string>("expectedTeamIdentifier"));
    TANDREL_TRY_SET(receipt.observedTeamIdentifier, reader.required<std::string>("observedTeamIdentifier"));
    TANDREL_TRY_ASSIGN(mechanisms, reader.required<std::vector<UnknownPromotionTrustMechanism>>("trustMechanisms"));
    // Inserting into the set drops repeats, so an array that names one mechanism twice yields a
    // single entry.
    receipt.trustMechanisms.insert(mechanisms.begin(), mechanisms.end());
    TANDREL_TRY_SET(receipt.verifiedAt, reader.date("verifiedAt"));
    return receipt;
}

}  // namespace tandrel
