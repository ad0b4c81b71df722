#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "base/JsonError.h"

namespace tandrel {

// A signed statement that an application's publisher identity moves. The candidate model only
// carries it; the trust layer checks it.
struct PublisherMigrationEnvelope {
    std::string canonicalPayloadBase64;
    std::string oldTrustRootSignatureBase64;

    bool operator==(const PublisherMigrationEnvelope&) const = default;

    // None when the payload has neither "publisherMigrationPayload" nor
    // "publisherMigrationSignature"; otherwise both values trimmed, a missing one empty.
    static std::optional<PublisherMigrationEnvelope> fromSourceMetadata(
        const std::map<std::string, std::string>& payload);

    void toJson(JsonWriter& writer) const;
    static std::expected<PublisherMigrationEnvelope, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
