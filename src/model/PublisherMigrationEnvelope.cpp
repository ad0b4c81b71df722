/*
 * Carries a signed publisher migration from source metadata into a candidate and through JSON. The
 * two Base64 texts are neither decoded nor verified on the way.
 */
#include "model/PublisherMigrationEnvelope.h"

#include "base/Text.h"
#include "model/RecordCoding.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

std::optional<PublisherMigrationEnvelope> PublisherMigrationEnvelope::fromSourceMetadata(
    const std::map<std::string, std::string>& payload) {
    const auto payloadText = payload.find(std::string(UpdatePayloadKey::publisherMigrationPayload));
    const auto signature = payload.find(std::string(UpdatePayloadKey::publisherMigrationSignature));
    // Only the absence of both keys means no migration. With one present the envelope is still
    // made, its other half empty, so an incomplete statement stays visible to the later check
    // instead of passing for none.
    if (payloadText == payload.end() && signature == payload.end()) return std::nullopt;
    return PublisherMigrationEnvelope{
        payloadText == payload.end() ? std::string() : trimWhitespace(payloadText->second),
        signature == payload.end() ? std::string() : trimWhitespace(signature->second),
    };
}

void PublisherMigrationEnvelope::toJson(JsonWriter& writer) const {
    writer.set("canonicalPayloadBase64", canonicalPayloadBase64)
        .set("oldTrustRootSignatureBase64", oldTrustRootSignatureBase64);
}

// Unlike fromSourceMetadata, this needs both keys and does not trim.
std::expected<PublisherMigrationEnvelope, JsonError> PublisherMigrationEnvelope::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(payload, reader.required<std::string>("canonicalPayloadBase64"));
    TANDREL_TRY_ASSIGN(signature, reader.required<std::string>("oldTrustRootSignatureBase64"));
    return PublisherMigrationEnvelope{std::move(payload), std::move(signature)};
}

}  // namespace tandrel
