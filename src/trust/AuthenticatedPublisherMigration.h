#pragma once

#include <optional>
#include <string>

#include "base/Uuid.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// A publisher migration whose signed statement verified against the installed application's own
// update-signing key, bound to one candidate. Lives in memory with one prepared update; never
// stored. Team identifiers are upper case; `reason` is redacted and on one line.
struct AuthenticatedPublisherMigration {
    Uuid migrationIdentifier;
    std::string envelopeDigest;
    std::string existingBundleIdentifier;
    std::string replacementBundleIdentifier;
    std::optional<std::string> existingTeamIdentifier;
    std::optional<std::string> replacementTeamIdentifier;
    std::optional<std::string> replacementSourcePublicKey;
    std::optional<std::string> replacementDesignatedRequirement;
    std::string reason;
    UpdateCandidateFingerprint candidateFingerprint;
    double authenticatedAt = 0;  // seconds since 1970

    bool operator==(const AuthenticatedPublisherMigration&) const = default;
};

}  // namespace tandrel
