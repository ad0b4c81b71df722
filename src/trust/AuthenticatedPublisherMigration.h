#pragma once

#include <optional>
#include <string>

#include "base/Uuid.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// An authenticated change of publisher, as far as the replacement validation consults it.
struct AuthenticatedPublisherMigration {
    Uuid migrationIdentifier;
    UpdateCandidateFingerprint candidateFingerprint;
    std::string existingBundleIdentifier;
    std::optional<std::string> replacementTeamIdentifier;
    std::optional<std::string> replacementDesignatedRequirement;
    std::optional<std::string> replacementSourcePublicKey;
};

}  // namespace tandrel
