#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// The proof that one operation applied an authenticated publisher migration: which candidate,
// which signed statement (by its digest) and which identities it moved between. Made by the trust
// layer when the migration is authenticated; kept in installed-state evidence and in the update
// history. JSON: keys are the field names, absent team identifiers left out.
struct PublisherMigrationReceipt {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    Uuid migrationIdentifier;
    std::string envelopeDigest;
    std::string existingBundleIdentifier;
    std::string replacementBundleIdentifier;
    std::optional<std::string> existingTeamIdentifier;
    std::optional<std::string> replacementTeamIdentifier;
    double recordedAt = 0;  // seconds since 1970

    bool operator==(const PublisherMigrationReceipt&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<PublisherMigrationReceipt, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
