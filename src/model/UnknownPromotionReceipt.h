#pragma once

#include <array>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// How an unknown-source artifact was found.
enum class UnknownArtifactDiscoveryOrigin {
    installedSparkleFeed,
    installedElectronConfiguration,
    boundedGitHubResolver,
    curatedPublisherFeed,
};

template <>
struct JsonEnumCases<UnknownArtifactDiscoveryOrigin> {
    static constexpr std::string_view typeName = "UnknownArtifactDiscoveryOrigin";
    static constexpr std::array cases = {
        std::pair{UnknownArtifactDiscoveryOrigin::installedSparkleFeed, std::string_view("installedSparkleFeed")},
        std::pair{UnknownArtifactDiscoveryOrigin::installedElectronConfiguration,
                  std::string_view("installedElectronConfiguration")},
        std::pair{UnknownArtifactDiscoveryOrigin::boundedGitHubResolver, std::string_view("boundedGitHubResolver")},
        std::pair{UnknownArtifactDiscoveryOrigin::curatedPublisherFeed, std::string_view("curatedPublisherFeed")},
    };
};

inline std::string_view rawValue(UnknownArtifactDiscoveryOrigin origin) { return enumRawValue(origin); }
// Exact comparison, no trimming; none for any other text.
inline std::optional<UnknownArtifactDiscoveryOrigin> unknownArtifactDiscoveryOrigin(std::string_view text) {
    return enumFromRawValue<UnknownArtifactDiscoveryOrigin>(text);
}

// What made a promoted artifact trustworthy.
enum class UnknownPromotionTrustMechanism {
    appleTeamContinuity,
    strictCodeValidation,
    notarizationContinuity,
    sparkleEd25519,
};

template <>
struct JsonEnumCases<UnknownPromotionTrustMechanism> {
    static constexpr std::string_view typeName = "UnknownPromotionTrustMechanism";
    static constexpr std::array cases = {
        std::pair{UnknownPromotionTrustMechanism::appleTeamContinuity, std::string_view("appleTeamContinuity")},
        std::pair{UnknownPromotionTrustMechanism::strictCodeValidation, std::string_view("strictCodeValidation")},
        std::pair{UnknownPromotionTrustMechanism::notarizationContinuity, std::string_view("notarizationContinuity")},
        std::pair{UnknownPromotionTrustMechanism::sparkleEd25519, std::string_view("sparkleEd25519")},
    };
};

// The proof that an artifact of a discovered (unknown) source was promoted to an installation:
// the artifact, its digest and the identities that were compared. Made by the custom executor's
// promotion step; kept in installed-state evidence and in the update history. JSON: keys are the
// field names, the mechanisms an array of raw values.
struct UnknownPromotionReceipt {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    std::string artifactIdentifier;
    UnknownArtifactDiscoveryOrigin discoveryOrigin = UnknownArtifactDiscoveryOrigin::installedSparkleFeed;
    std::string observedArtifactSHA256;
    std::string expectedBundleIdentifier;
    std::string observedBundleIdentifier;
    std::string expectedTeamIdentifier;
    std::string observedTeamIdentifier;
    std::set<UnknownPromotionTrustMechanism> trustMechanisms;
    double verifiedAt = 0;  // seconds since 1970

    bool operator==(const UnknownPromotionReceipt&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<UnknownPromotionReceipt, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
