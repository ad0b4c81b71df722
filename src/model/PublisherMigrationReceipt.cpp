/*
 * Stores a publisher migration receipt as a flat JSON object and restores it. Writer and reader
 * must agree on each key and on which fields may be missing: only the two team identifiers are
 * optional, and the lack of another key fails the whole read.
 */
#include "model/PublisherMigrationReceipt.h"

#include "base/Expected.h"
#include "base/Json.h"

namespace tandrel {

void PublisherMigrationReceipt::toJson(JsonWriter& writer) const {
    writer.set("operationID", operationID);
    // The fingerprint is written as its bare string, not as a nested object, and fromJson fills
    // rawValue directly to match.
    writer.set("candidateFingerprint", candidateFingerprint.rawValue);
    writer.set("migrationIdentifier", migrationIdentifier);
    writer.set("envelopeDigest", envelopeDigest);
    writer.set("existingBundleIdentifier", existingBundleIdentifier);
    writer.set("replacementBundleIdentifier", replacementBundleIdentifier);
    writer.set("existingTeamIdentifier", existingTeamIdentifier);
    writer.set("replacementTeamIdentifier", replacementTeamIdentifier);
    // The date takes the form the writer is set to, so the reader has to be set to the same one.
    writer.date("recordedAt", recordedAt);
}

std::expected<PublisherMigrationReceipt, JsonError> PublisherMigrationReceipt::fromJson(const JsonReader& reader) {
    PublisherMigrationReceipt receipt;
    TANDREL_TRY_SET(receipt.operationID, reader.required<Uuid>("operationID"));
    TANDREL_TRY_SET(receipt.candidateFingerprint.rawValue, reader.required<std::string>("candidateFingerprint"));
    TANDREL_TRY_SET(receipt.migrationIdentifier, reader.required<Uuid>("migrationIdentifier"));
    TANDREL_TRY_SET(receipt.envelopeDigest, reader.required<std::string>("envelopeDigest"));
    TANDREL_TRY_SET(receipt.existingBundleIdentifier, reader.required<std::string>("existingBundleIdentifier"));
    TANDREL_TRY_SET(receipt.replacementBundleIdentifier, reader.required<std::string>("replacementBundleIdentifier"));
    // A publisher without a team stays an empty optional, distinct from an empty text.
    TANDREL_TRY_SET(receipt.existingTeamIdentifier, reader.optional<std::string>("existingTeamIdentifier"));
    TANDREL_TRY_SET(receipt.replacementTeamIdentifier, reader.optional<std::string>("replacementTeamIdentifier"));
    TANDREL_TRY_SET(receipt.recordedAt, reader.date("recordedAt"));
    return receipt;
}

}  // namespace tandrel
